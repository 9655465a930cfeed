# The program file's Windows resources (.rc), configured with the project's version and the icon set.

# Configures agent.rc into `out_rc` and sets `out_deps` to the files it reads. The icon is
# app/icons/icon.ico (32, 16, 24, 48, 64 and 256 pixels, PNG); until that file is in the repository, an
# icon made in the build folder by tests/windows/make_test_icon.py stands in, for the resource checks only.
function(ondrel_windows_rc out_rc out_deps)
  set(ONDREL_RC_MANIFEST ${CMAKE_SOURCE_DIR}/app/windows/agent.manifest)
  set(ONDREL_RC_ICON ${CMAKE_SOURCE_DIR}/app/icons/icon.ico)
  if(NOT EXISTS ${ONDREL_RC_ICON})
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    set(ONDREL_RC_ICON ${CMAKE_CURRENT_BINARY_DIR}/test-icon/icon.ico)
    add_custom_command(OUTPUT ${ONDREL_RC_ICON}
      COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/windows/make_test_icon.py ${ONDREL_RC_ICON}
      DEPENDS ${CMAKE_SOURCE_DIR}/tests/windows/make_test_icon.py
      COMMENT "No app/icons/icon.ico yet: making a test icon for the resource checks")
    message(STATUS "app/icons/icon.ico is missing: the Windows resources use a test icon made in the build folder")
  endif()
  configure_file(${CMAKE_SOURCE_DIR}/app/windows/agent.rc.in ${out_rc} @ONLY)
  set(${out_deps} ${ONDREL_RC_ICON} ${ONDREL_RC_MANIFEST} PARENT_SCOPE)
endfunction()
