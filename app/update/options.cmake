# The updater's build options, the one source of its endpoint and key: the updater (settings.cpp) and
# the application configuration (app/shell/config.cpp) both read them from the generated header
# app/update/build_options.hpp of target ondrel_update_options.

# Decodes standard Base64 (RFC 4648 section 4, "=" padding) holding printable ASCII and line feeds
# into `out_var`; sets it to "" when the text is not that.
function(ondrel_base64_decode_text text out_var)
  set(${out_var} "" PARENT_SCOPE)
  string(LENGTH "${text}" length)
  math(EXPR rest "${length} % 4")
  if(length EQUAL 0 OR NOT rest EQUAL 0 OR NOT text MATCHES "^[A-Za-z0-9+/]+=?=?$")
    return()
  endif()
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(REGEX REPLACE "=+$" "" body "${text}")
  string(LENGTH "${body}" length)
  math(EXPR last "${length} - 1")
  set(bits 0)
  set(count 0)
  set(result "")
  foreach(i RANGE ${last})
    string(SUBSTRING "${body}" ${i} 1 c)
    string(FIND "${alphabet}" "${c}" value)
    math(EXPR bits "((${bits} << 6) | ${value}) & 4095")
    math(EXPR count "${count} + 6")
    if(count GREATER_EQUAL 8)
      math(EXPR count "${count} - 8")
      math(EXPR byte "(${bits} >> ${count}) & 255")
      if(NOT (byte EQUAL 10 OR (byte GREATER_EQUAL 32 AND byte LESS 127)) OR byte EQUAL 59 OR byte EQUAL 92)
        return()  # also refuses ";" and "\", which CMake lists and regexes would misread
      endif()
      string(ASCII ${byte} char)
      string(APPEND result "${char}")
    endif()
  endforeach()
  math(EXPR leftover "${bits} & ((1 << ${count}) - 1)")
  if(NOT leftover EQUAL 0)
    return()
  endif()
  set(${out_var} "${result}" PARENT_SCOPE)
endfunction()

# The key that proves update packages genuine: the Base64 text of a minisign public-key file
# ("base64 -w0 minisign.pub"). The default's private half was discarded when it was made, so a build
# that keeps it accepts no update at all; makers set their own (README).
set(ONDREL_UPDATE_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNjhFMzE2MTdGQjNDMUQ5ClJXVFp3Yk4vWVRHT0JpKzFrOVViazhYd3pnTmpuZjV3NkVtc1dmckFjUW4rOVYrbVU4amVqOG1LCg=="
    CACHE STRING "Update signing key: Base64 of a minisign public-key file")
ondrel_base64_decode_text("${ONDREL_UPDATE_PUBKEY}" pubkey_file)
# A minisign public-key file: an untrusted comment line, then 42 bytes in Base64 ("Ed", the 8-byte
# key id, the 32-byte Ed25519 key), whose first three characters are therefore "RW" and one of Q-T.
if(NOT pubkey_file MATCHES "^untrusted comment: [^\n]*\n(RW[Q-T][A-Za-z0-9+/]+)\n?$")
  message(FATAL_ERROR "ONDREL_UPDATE_PUBKEY is not the Base64 text of a minisign public-key file")
endif()
string(LENGTH "${CMAKE_MATCH_1}" key_line_length)
if(NOT key_line_length EQUAL 56)
  message(FATAL_ERROR "ONDREL_UPDATE_PUBKEY holds a key line of ${key_line_length} characters, not 56")
endif()

# The manifest's address: the same for every installed version.
set(ONDREL_UPDATE_ENDPOINT "https://atualizacoes.ondrel.example/agent/latest.json" CACHE STRING
    "Update manifest address (https, path /agent/latest.json)")
if(NOT ONDREL_UPDATE_ENDPOINT MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?/agent/latest\\.json$")
  message(FATAL_ERROR "ONDREL_UPDATE_ENDPOINT must be https://host/agent/latest.json, got '${ONDREL_UPDATE_ENDPOINT}'")
endif()

set(ONDREL_UPDATE_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_options.hpp.in
               ${ONDREL_UPDATE_GENERATED_DIR}/app/update/build_options.hpp @ONLY)
add_library(ondrel_update_options INTERFACE)
target_include_directories(ondrel_update_options INTERFACE ${ONDREL_UPDATE_GENERATED_DIR})
