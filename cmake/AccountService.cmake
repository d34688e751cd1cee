# Where the front end and the shell's page policy reach Corvella's account service.
# An empty base means the hosted service; a base relative to the page ("/api")
# would reach the mail back end, so it means the hosted service too.
set(CORVELLA_HOSTED_ACCOUNT_ORIGIN "https://accounts.corvella.app")

# corvella_account_origin(<base> <out var>): the origin ("scheme://host[:port]")
# the page policy must allow for <base>. Stops the configure with a clear line
# for a base the front end would refuse: not http(s), or plain http that leaves
# this computer.
function(corvella_account_origin base out)
  string(STRIP "${base}" base)
  if(base STREQUAL "" OR base MATCHES "^/")
    set(${out} "${CORVELLA_HOSTED_ACCOUNT_ORIGIN}" PARENT_SCOPE)
    return()
  endif()
  if(NOT base MATCHES "^([Hh][Tt][Tt][Pp][Ss]?://([A-Za-z0-9.-]+|\\[[0-9A-Fa-f:.]+\\])(:[0-9]+)?)([/?#].*)?$")
    message(FATAL_ERROR "CORVELLA_ACCOUNT_API_BASE must be an http:// or https:// address such as https://accounts.example.org/api; got \"${base}\".")
  endif()
  string(TOLOWER "${CMAKE_MATCH_1}" origin)
  if(origin MATCHES "^http://" AND NOT origin MATCHES "^http://(127\\.[0-9]+\\.[0-9]+\\.[0-9]+|localhost|\\[::1\\])(:[0-9]+)?$")
    message(FATAL_ERROR "CORVELLA_ACCOUNT_API_BASE uses plain http to another computer (${origin}); account data goes only over https, or plain http to 127.0.0.1, localhost or [::1].")
  endif()
  set(${out} "${origin}" PARENT_SCOPE)
endfunction()
