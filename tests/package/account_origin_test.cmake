# cmake -P: the origin the page policy allows for each account base, and the
# bases the configure refuses (run in a child, since a refusal stops cmake).
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/AccountService.cmake)

set(failures 0)
macro(expect base want)
  corvella_account_origin("${base}" got)
  if(NOT got STREQUAL "${want}")
    message(SEND_ERROR "\"${base}\" gave \"${got}\", expected \"${want}\"")
    math(EXPR failures "${failures} + 1")
  endif()
endmacro()

expect("" "https://accounts.corvella.app")
expect("   " "https://accounts.corvella.app")
expect("/api/" "https://accounts.corvella.app")
expect("https://accounts.corvella.app/api" "https://accounts.corvella.app")
expect("http://127.0.0.1:8011/api" "http://127.0.0.1:8011")
expect("http://localhost:8011" "http://localhost:8011")
expect("http://[::1]:8011/api" "http://[::1]:8011")
expect("HTTPS://Accounts.Example.org:8443/base/api/" "https://accounts.example.org:8443")

if(NOT DEFINED refused)
  foreach(bad "http://accounts.example.org/api" "ftp://accounts.example.org" "https://a.example.org 'unsafe-inline'"
              "https://user@accounts.example.org" "accounts.example.org/api")
    execute_process(COMMAND ${CMAKE_COMMAND} -Drefused=1 -Dbase=${bad} -P ${CMAKE_CURRENT_LIST_FILE}
                    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
    if(rc EQUAL 0 OR NOT err MATCHES "CORVELLA_ACCOUNT_API_BASE")
      message(SEND_ERROR "\"${bad}\" was not refused with a clear line (exit ${rc}): ${err}")
      math(EXPR failures "${failures} + 1")
    endif()
  endforeach()
else()
  corvella_account_origin("${base}" got)
endif()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} account origin case(s) failed")
endif()
