# Real servers as ctest fixtures (realservers.py): nginx with TLS in front of
# the Python test server, and squid as a forward proxy.
#
# ds_tls_server_fixture(<test>...)
#   The tests need the test server, nginx with its certificate cases, and the
#   test CA in the Wine prefix's machine Root store (trust_root). Their
#   environment names nginx's folder (DS_TLS_SERVER_DIR: "ports" with one
#   "case port" line per certificate case) besides the test server's.
# ds_proxy_server_fixture(<test>...)
#   The tests need squid too (DS_PROXY_SERVER_DIR: "ports" with "open" and
#   "auth", "credentials" with "user pass" for the auth port, access.log;
#   http://127.0.0.1:1/ reaches the test server only through squid).
set(DS_TLS_SERVER_STATE ${CMAKE_BINARY_DIR}/tests/tlsserver)
set(DS_PROXY_SERVER_STATE ${CMAKE_BINARY_DIR}/tests/proxyserver)
set(DS_REAL_SERVERS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/realservers.py)

function(ds_wine_dir out dir)
  if(DS_WINDOWS)
    string(REPLACE "/" "\\" dir "Z:${dir}")  # Wine shows the Unix root as drive Z:
  endif()
  set(${out} ${dir} PARENT_SCOPE)
endfunction()

function(ds_tls_server_fixture)
  ds_http_server_fixture(${ARGN})
  get_property(registered GLOBAL PROPERTY DS_TLS_SERVER_FIXTURE)
  if(NOT registered)
    set_property(GLOBAL PROPERTY DS_TLS_SERVER_FIXTURE ON)
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    add_test(NAME tls_server_start
             COMMAND ${Python3_EXECUTABLE} ${DS_REAL_SERVERS_SCRIPT} tls-start ${DS_TLS_SERVER_STATE}
                     --origin-dir ${DS_HTTP_SERVER_STATE})
    add_test(NAME tls_server_stop COMMAND ${Python3_EXECUTABLE} ${DS_REAL_SERVERS_SCRIPT} stop ${DS_TLS_SERVER_STATE})
    set_tests_properties(tls_server_start PROPERTIES FIXTURES_SETUP tls_server FIXTURES_REQUIRED http_server)
    set_tests_properties(tls_server_stop PROPERTIES FIXTURES_CLEANUP tls_server)
    ds_wine_dir(ca ${DS_TLS_SERVER_STATE}/ca.der)
    add_test(NAME tls_trust_root COMMAND trust_root ${ca})
    set_tests_properties(tls_trust_root PROPERTIES FIXTURES_SETUP tls_trust FIXTURES_REQUIRED tls_server)
  endif()
  ds_wine_dir(dir ${DS_TLS_SERVER_STATE})
  set_property(TEST ${ARGN} APPEND PROPERTY FIXTURES_REQUIRED tls_server tls_trust)
  set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT "DS_TLS_SERVER_DIR=${dir}")
endfunction()

function(ds_proxy_server_fixture)
  ds_tls_server_fixture(${ARGN})
  get_property(registered GLOBAL PROPERTY DS_PROXY_SERVER_FIXTURE)
  if(NOT registered)
    set_property(GLOBAL PROPERTY DS_PROXY_SERVER_FIXTURE ON)
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    add_test(NAME proxy_server_start
             COMMAND ${Python3_EXECUTABLE} ${DS_REAL_SERVERS_SCRIPT} proxy-start ${DS_PROXY_SERVER_STATE}
                     --origin-dir ${DS_HTTP_SERVER_STATE})
    add_test(NAME proxy_server_stop
             COMMAND ${Python3_EXECUTABLE} ${DS_REAL_SERVERS_SCRIPT} stop ${DS_PROXY_SERVER_STATE})
    set_tests_properties(proxy_server_start PROPERTIES FIXTURES_SETUP proxy_server FIXTURES_REQUIRED http_server)
    set_tests_properties(proxy_server_stop PROPERTIES FIXTURES_CLEANUP proxy_server)
  endif()
  ds_wine_dir(dir ${DS_PROXY_SERVER_STATE})
  set_property(TEST ${ARGN} APPEND PROPERTY FIXTURES_REQUIRED proxy_server)
  set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT "DS_PROXY_SERVER_DIR=${dir}")
endfunction()
