# Shared build rules for the product libraries.

if(WIN32)
  set(DS_WINDOWS ON)
  add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
                          _WIN32_WINNT=0x0501 WINVER=0x0501 _WIN32_IE=0x0600)
  add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-cast-function-type)
  # One self-contained exe: no libgcc/libstdc++/winpthread DLLs beside it.
  add_link_options(-static -static-libgcc -static-libstdc++)
else()
  set(DS_WINDOWS OFF)
  add_compile_options(-Wall -Wextra -Wno-unused-parameter)
  option(DS_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" ON)
  if(DS_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
  endif()
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    set(DS_FUZZ ON)
  endif()
endif()

include(${CMAKE_CURRENT_LIST_DIR}/Fuzz.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/Resources.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/DelayLoad.cmake)

# ds_library(name
#   PURE  sources that include no Windows header (built on both configurations)
#   WIN   Windows-only sources
#   NATIVE native-only stand-ins for what WIN provides
#   DEPS  libraries this one uses
#   WIN_LIBS Windows system libraries it uses
#   TESTS pure test sources (run natively and under Wine)
#   WIN_TESTS tests that need Windows
#   TEST_DEPS extra libraries for the test exe
#   FUZZ  libFuzzer targets of the native clang build: for each NAME, the
#         target <name>_fuzz_NAME built from fuzz/NAME_fuzz.cpp with the seeds
#         in fuzz/corpus/NAME, against a copy of the PURE and NATIVE sources
#         compiled with coverage instrumentation, so the fuzzer sees them)
function(ds_library name)
  cmake_parse_arguments(A "" "" "PURE;WIN;NATIVE;DEPS;TESTS;WIN_TESTS;TEST_DEPS;WIN_LIBS;FUZZ" ${ARGN})
  if(DS_WINDOWS)
    set(srcs ${A_PURE} ${A_WIN})
    set(tests ${A_TESTS} ${A_WIN_TESTS})
  else()
    set(srcs ${A_PURE} ${A_NATIVE})
    set(tests ${A_TESTS})
  endif()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${A_DEPS})
    if(DS_WINDOWS AND A_WIN_LIBS)
      target_link_libraries(${name} PUBLIC ${A_WIN_LIBS})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
  if(tests)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${name} ${A_TEST_DEPS} ds_testmain gmock gtest)
    ds_add_test(${name}_tests)
  endif()
  if(DS_FUZZ AND A_FUZZ)
    set(instrumented ${A_PURE} ${A_NATIVE})
    list(TRANSFORM instrumented PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    add_library(${name}_fuzzing STATIC ${instrumented})
    target_include_directories(${name}_fuzzing PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name}_fuzzing PUBLIC ${A_DEPS})
    target_compile_options(${name}_fuzzing PRIVATE -fsanitize=fuzzer-no-link)
    foreach(target IN LISTS A_FUZZ)
      ds_fuzz_target(${name}_fuzz_${target} SOURCES fuzz/${target}_fuzz.cpp DEPS ${name}_fuzzing
                     CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${target})
    endforeach()
  endif()
endfunction()

# Registers a test exe; on the Windows configuration ctest runs it through Wine
# (CMAKE_CROSSCOMPILING_EMULATOR).
function(ds_add_test target)
  add_test(NAME ${target} COMMAND ${target} --gtest_color=no)
  set_tests_properties(${target} PROPERTIES TIMEOUT 900)
endfunction()
