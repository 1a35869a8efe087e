# The release key's build setting as the configuration checks it (cmake/release_key.cmake):
# empty or a real Ed25519 public key passes, anything else stops the configuration.
#   cmake -DSOURCE=<source folder> -P tests/update/release_key_setting_test.cmake
# With -DKEY=... it checks that one value (the run that a case starts).
include(${SOURCE}/cmake/release_key.cmake)
if(DEFINED KEY)
  orvanta_check_release_key("${KEY}")
  return()
endif()

set(_failures 0)
# Runs the check on `key` in a process of its own; `want` is 0 (accepted) or 1 (refused).
function(expect key want)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE=${SOURCE} "-DKEY=${key}" -P ${CMAKE_CURRENT_LIST_FILE}
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if((want EQUAL 0 AND NOT rc EQUAL 0) OR (want EQUAL 1 AND rc EQUAL 0))
    message(SEND_ERROR "key '${key}': expected ${want}, the check gave ${rc}")
    math(EXPR n "${_failures} + 1")
    set(_failures ${n} PARENT_SCOPE)
  endif()
endfunction()

expect("" 0)                                              # no key: updates off
expect("DoqhYe9qfA/xRE+++l6VBVaVsp/+IUHuUZMEN7/MpxQ=" 0)  # well formed (the lost old default)
expect("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=" 0)
expect("DoqhYe9qfA/xRE+++l6VBVaVsp/+IUHuUZMEN7/MpxQ" 1)   # no padding: 43 characters
expect("DoqhYe9qfA/xRE+++l6VBVaVsp/+IUHuUZMEN7/MpxQ==" 1) # 45 characters
expect("DoqhYe9qfA/xRE+++l6VBVaVsp/+IUHuUZMEN7/MpxR=" 1)  # stray bits in the last character
expect("DoqhYe9qfA/xRE+++l6VBVaVsp/+IUHuUZMEN7/Mp-Q=" 1)  # URL-safe alphabet
expect("DoqhYe9qfA/xRE+++l6VBVaVsp/+IUHuUZMEN7 MpxQ=" 1)  # a space
expect("chiave" 1)
if(_failures GREATER 0)
  message(FATAL_ERROR "${_failures} case(s) wrong")
endif()
message(STATUS "release key setting: every case as expected")
