# Two throwaway code-signing certificates, A and B, and the local service
# that signs with them (signing_service.py), as one ctest fixture.
#
# ds_signing_fixture(<test>...)
#   Makes each test need the service: ctest starts it before the first of
#   them (making the certificates; their keys stay in a private temporary
#   folder outside the build folder) and stops it after the last (deleting
#   the keys). Each test's environment names the service's folder
#   (DS_SIGNING_DIR: port, A.pem, B.pem and the spool the service signs in;
#   a Z:\ path for the Windows exes under Wine). Call it after
#   ds_http_server_fixture, whose environment it adds to.
set(DS_SIGNING_STATE ${CMAKE_BINARY_DIR}/tests/signing)
set(DS_SIGNING_SCRIPTS ${CMAKE_CURRENT_LIST_DIR})

function(ds_signing_fixture)
  get_property(registered GLOBAL PROPERTY DS_SIGNING_FIXTURE)
  if(NOT registered)
    set_property(GLOBAL PROPERTY DS_SIGNING_FIXTURE ON)
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    find_program(DS_OPENSSL openssl REQUIRED)
    find_program(DS_OSSLSIGNCODE osslsigncode REQUIRED)
    set(script ${DS_SIGNING_SCRIPTS}/signing_service.py)
    add_test(NAME signing_service_start
             COMMAND ${Python3_EXECUTABLE} ${script} start ${DS_SIGNING_STATE}
                     --openssl ${DS_OPENSSL} --osslsigncode ${DS_OSSLSIGNCODE})
    add_test(NAME signing_service_stop COMMAND ${Python3_EXECUTABLE} ${script} stop ${DS_SIGNING_STATE})
    set_tests_properties(signing_service_start PROPERTIES FIXTURES_SETUP test_signers)
    set_tests_properties(signing_service_stop PROPERTIES FIXTURES_CLEANUP test_signers)
  endif()
  set(dir ${DS_SIGNING_STATE})
  if(DS_WINDOWS)
    string(REPLACE "/" "\\" dir "Z:${dir}")  # Wine shows the Unix root as drive Z:
  endif()
  set_property(TEST ${ARGN} APPEND PROPERTY FIXTURES_REQUIRED test_signers)
  set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT "DS_SIGNING_DIR=${dir}")
endfunction()
