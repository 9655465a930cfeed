# Proves that a release build has no environment overrides of the updater's endpoint, key and CA, nor
# its installation's fault points: configures a Release tree of the sources and compiles
# app/update/settings.cpp and app/update/fault_points.cpp with their own commands, then looks for each
# one's variable name in the object. The same command with the debug-only macro added must show the
# name, so the probe itself is known to see it.
#   cmake -DSOURCE_DIR=… -DWORK_DIR=… -P release_overrides.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}" -G Ninja -DCMAKE_BUILD_TYPE=Release
          -DONDREL_BUILD_TESTS=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
  OUTPUT_QUIET RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring the release tree failed: ${err}")
endif()

file(READ "${WORK_DIR}/compile_commands.json" commands)
string(JSON count LENGTH "${commands}")
math(EXPR last "${count} - 1")

# Compiles with `extra` flags into `object`, and sets `found` to whether the object names `name`.
function(compile object extra)
  set(flags ${args})
  list(FIND flags -o at)
  math(EXPR at "${at} + 1")
  list(REMOVE_AT flags ${at})
  list(INSERT flags ${at} "${object}")
  execute_process(COMMAND ${flags} ${extra} WORKING_DIRECTORY "${directory}" RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "compiling ${source} failed: ${err}")
  endif()
  file(STRINGS "${object}" hits REGEX "${name}")
  if(hits)
    set(found TRUE PARENT_SCOPE)
  else()
    set(found FALSE PARENT_SCOPE)
  endif()
endfunction()

foreach(pair "settings.cpp;ONDREL_UPDATE_TEST_ENDPOINT" "fault_points.cpp;ONDREL_UPDATE_TEST_FAULT")
  list(GET pair 0 source)
  list(GET pair 1 name)
  set(command "")
  foreach(i RANGE ${last})
    string(JSON file GET "${commands}" ${i} file)
    if(file STREQUAL "${SOURCE_DIR}/app/update/${source}")
      string(JSON command GET "${commands}" ${i} command)
      string(JSON directory GET "${commands}" ${i} directory)
    endif()
  endforeach()
  if(command STREQUAL "")
    message(FATAL_ERROR "no compile command for app/update/${source}")
  endif()
  separate_arguments(args UNIX_COMMAND "${command}")
  compile("${WORK_DIR}/with_macro.o" -DONDREL_UPDATE_TEST_OVERRIDES=1)
  if(NOT found)
    message(FATAL_ERROR "the probe does not see ${name} even with the debug-only macro")
  endif()
  compile("${WORK_DIR}/release.o" "")
  if(found)
    message(FATAL_ERROR "the release build of ${source} reads ${name}")
  endif()
  message(STATUS "release ${source} has no ${name}")
endforeach()
