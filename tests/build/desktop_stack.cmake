# Proves that only the program and the GUI test programs load the desktop stack: the programs given as
# WITHOUT must not load GTK or WebKit (each test process would otherwise pay for loading the whole
# stack under the sanitizers), and the program given as WITH must, so the probe is known to see it.
#   cmake -DWITH=program -DWITHOUT="test1;test2" -P desktop_stack.cmake
cmake_minimum_required(VERSION 3.25)
set(stack "libgtk-3\\.so|libwebkit2gtk-4\\.1\\.so|libjavascriptcoregtk")

function(loaded_stack program out)
  execute_process(COMMAND ldd "${program}" OUTPUT_VARIABLE libs RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "ldd ${program} failed: ${err}")
  endif()
  string(REGEX MATCHALL "(${stack})" found "${libs}")
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

loaded_stack("${WITH}" found)
if(found STREQUAL "")
  message(FATAL_ERROR "${WITH} loads none of GTK and WebKit: the probe cannot see the stack")
endif()
foreach(program IN LISTS WITHOUT)
  loaded_stack("${program}" found)
  if(NOT found STREQUAL "")
    message(FATAL_ERROR "${program} loads the desktop stack: ${found}")
  endif()
endforeach()
