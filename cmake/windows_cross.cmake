# The Windows cross-check (preset windows-cross): what mingw-w64 builds here without the libraries
# that have no Windows build on this machine (OpenSSL, libcurl). It builds the platform
# layer, every core file that needs only it and header-only libraries, the app's log file writer, the
# program file's resources, and a test program that runs under Wine.
if(NOT WIN32)
  message(FATAL_ERROR "ONDREL_WINDOWS_CROSS needs the mingw-w64 toolchain: use the windows-cross preset")
endif()
enable_language(RC)
find_package(Threads REQUIRED)

# Programs and DLLs carry their C and C++ runtimes, so that Wine runs them without mingw's DLLs. With
# the static C++ library, g++ 12 in C++23 mode defines std::type_info::operator== twice
# (https://gcc.gnu.org/bugzilla/show_bug.cgi?id=110572); both definitions are the same function.
string(APPEND CMAKE_EXE_LINKER_FLAGS " -static -Wl,--allow-multiple-definition")
string(APPEND CMAKE_SHARED_LINKER_FLAGS " -static")

# Header-only libraries come from the host through a folder of links to them alone, so that no other
# host header can reach the Windows build.
set(ONDREL_HOST_INCLUDE_DIR /usr/include CACHE PATH "Host folder of the header-only libraries")
set(header_links ${CMAKE_BINARY_DIR}/header-only)
file(MAKE_DIRECTORY ${header_links}/p11-kit)
foreach(entry fmt nlohmann toml++ spdlog asio asio.hpp p11-kit-1/p11-kit/pkcs11.h)
  if(NOT EXISTS ${ONDREL_HOST_INCLUDE_DIR}/${entry})
    message(FATAL_ERROR "${ONDREL_HOST_INCLUDE_DIR}/${entry} is missing (scripts/setup installs it)")
  endif()
  string(REPLACE "p11-kit-1/" "" link ${entry})
  file(CREATE_LINK ${ONDREL_HOST_INCLUDE_DIR}/${entry} ${header_links}/${link} SYMBOLIC)
endforeach()
add_library(ondrel_header_only INTERFACE)
target_include_directories(ondrel_header_only SYSTEM INTERFACE ${header_links})
target_compile_definitions(ondrel_header_only INTERFACE FMT_HEADER_ONLY _WIN32_WINNT=0x0A00 WINVER=0x0A00)
# Known folders (shell32, ole32, their GUIDs in uuid) and asio's sockets (ws2_32, mswsock).
target_link_libraries(ondrel_header_only INTERFACE shell32 ole32 uuid ws2_32 mswsock)

add_subdirectory(core)

add_library(ondrel_app_windows STATIC app/logging.cpp)
target_link_libraries(ondrel_app_windows PUBLIC ondrel_sign_core PRIVATE ondrel_warnings)

include(app/windows/resources.cmake)
ondrel_windows_rc(${CMAKE_BINARY_DIR}/agent.rc rc_deps)
set_source_files_properties(${CMAKE_BINARY_DIR}/agent.rc PROPERTIES OBJECT_DEPENDS "${rc_deps}")
add_library(ondrel_windows_resources OBJECT ${CMAKE_BINARY_DIR}/agent.rc ${rc_deps})

if(ONDREL_BUILD_TESTS)
  enable_testing()
  add_subdirectory(tests/windows)
endif()
