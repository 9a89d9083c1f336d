# Resource files that the build derives from the sources.
#
# ds_utf16_resource(<in> <out> [BOM])
#   Adds a build rule writing <out> (a path in the build folder) as the
#   UTF-16LE form of the UTF-8 file <in>, with a byte-order mark when BOM is
#   given. The manifests are kept as UTF-8 in the repository; the program
#   reads its manifest resources as UTF-16LE and drops their first two bytes
#   (the language manifest carries a byte-order mark there, the product
#   manifest the first character of its declaration line, which is dropped
#   anyway). ds_embed_manifests below makes a resource script depend on the
#   converted files and find them.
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

# ds_embed_manifests(<target> <rc> [DEPENDS <other files the rc embeds>])
#   Adds the resource script <rc> to <target> with the product and language
#   manifests (ui/res) in the UTF-16LE form the program reads, converted into
#   the target's build folder (res/), where <rc> finds them by name.
function(ds_embed_manifests target rc)
  cmake_parse_arguments(A "" "" "DEPENDS" ${ARGN})
  set(res ${CMAKE_CURRENT_BINARY_DIR}/res)
  set(manifests ${res}/product_manifest.utf16.xml ${res}/language_manifest.utf16.xml)
  ds_utf16_resource(${PROJECT_SOURCE_DIR}/ui/res/product_manifest.xml ${res}/product_manifest.utf16.xml)
  ds_utf16_resource(${PROJECT_SOURCE_DIR}/ui/res/language_manifest.xml ${res}/language_manifest.utf16.xml BOM)
  target_sources(${target} PRIVATE ${rc} ${manifests})
  target_include_directories(${target} PRIVATE ${res})
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS "${A_DEPENDS};${manifests}")
endfunction()
