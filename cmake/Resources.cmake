# Resource files that the build derives from the sources.
#
# ds_utf16_resource(<in> <out> [BOM])
#   Adds a build rule writing <out> (a path in the build folder) as the
#   UTF-16LE form of the UTF-8 file <in>, with a byte-order mark when BOM is
#   given. The manifests are kept as UTF-8 in the repository; the program
#   reads its manifest resources as UTF-16LE and drops their first two bytes
#   (the language manifest carries a byte-order mark there, the product
#   manifest the first character of its declaration line, which is dropped
#   anyway). Make the resource script depend on <out>, e.g.
#     set_source_files_properties(app.rc PROPERTIES OBJECT_DEPENDS <out>)
#   and add the folder of <out> to the resource compiler's include path.
set(DS_RESOURCES_DIR ${CMAKE_CURRENT_LIST_DIR})

function(ds_utf16_resource in out)
  set(bom "")
  if("BOM" IN_LIST ARGN)
    set(bom bom)
  endif()
  get_filename_component(dir ${out} DIRECTORY)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND sh ${DS_RESOURCES_DIR}/to_utf16le.sh ${in} ${out} ${bom}
    DEPENDS ${in} ${DS_RESOURCES_DIR}/to_utf16le.sh
    COMMENT "UTF-16LE ${out}"
    VERBATIM)
endfunction()
