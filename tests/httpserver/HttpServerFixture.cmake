# The local HTTP test server (server.py) as one ctest fixture for every
# library's tests that talk to it.
#
# ds_http_server_fixture(<test>...)
#   Makes each test need the server: ctest starts it (ctest_fixture.py)
#   before the first of them and stops it after the last. Each test's
#   environment names the server's folder (DS_HTTP_SERVER_DIR: port file,
#   request log, ping log, served root; a Z:\ path for the Windows exes under
#   Wine) and
#   the credentials its forward proxy wants (DS_HTTP_PROXY_USER / _PASS).
set(DS_HTTP_SERVER_STATE ${CMAKE_BINARY_DIR}/tests/httpserver)
set(DS_HTTP_SERVER_DIR_SCRIPTS ${CMAKE_CURRENT_LIST_DIR})
set(DS_HTTP_PROXY_USER proxyuser)
set(DS_HTTP_PROXY_PASS "s3cr:et")

function(ds_http_server_fixture)
  get_property(registered GLOBAL PROPERTY DS_HTTP_SERVER_FIXTURE)
  if(NOT registered)
    set_property(GLOBAL PROPERTY DS_HTTP_SERVER_FIXTURE ON)
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    set(script ${DS_HTTP_SERVER_DIR_SCRIPTS}/ctest_fixture.py)
    add_test(NAME http_server_start
             COMMAND ${Python3_EXECUTABLE} ${script} start ${DS_HTTP_SERVER_STATE}
                     --proxy-user ${DS_HTTP_PROXY_USER} --proxy-pass ${DS_HTTP_PROXY_PASS})
    add_test(NAME http_server_stop COMMAND ${Python3_EXECUTABLE} ${script} stop ${DS_HTTP_SERVER_STATE})
    set_tests_properties(http_server_start PROPERTIES FIXTURES_SETUP http_server)
    set_tests_properties(http_server_stop PROPERTIES FIXTURES_CLEANUP http_server)
  endif()
  set(dir ${DS_HTTP_SERVER_STATE})
  if(DS_WINDOWS)
    string(REPLACE "/" "\\" dir "Z:${dir}")  # Wine shows the Unix root as drive Z:
  endif()
  # Appended, not set: a test may need other fixtures too, made before or
  # after this one (the TLS and proxy fixtures call this one themselves).
  set_property(TEST ${ARGN} APPEND PROPERTY FIXTURES_REQUIRED http_server)
  set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT
    "DS_HTTP_SERVER_DIR=${dir}" "DS_HTTP_PROXY_USER=${DS_HTTP_PROXY_USER}" "DS_HTTP_PROXY_PASS=${DS_HTTP_PROXY_PASS}")
endfunction()
