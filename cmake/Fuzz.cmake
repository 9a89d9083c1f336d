# libFuzzer targets of the native clang build.
#
# ds_fuzz_target(name SOURCES <fuzz sources> DEPS <libraries> CORPUS <seed folder>)
# builds ${CMAKE_BINARY_DIR}/fuzz/<name> and writes <name>.corpus beside it
# naming its committed seed folder; scripts/fuzz runs every target it finds
# there from a copy of that folder. The code under test must be compiled with
# -fsanitize=fuzzer-no-link or the fuzzer runs blind: ds_library's FUZZ
# keyword (cmake/DownloadStub.cmake) sees to that.
function(ds_fuzz_target name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz/${name}.corpus "${A_CORPUS}\n")
endfunction()
