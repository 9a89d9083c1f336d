# The system libraries the shipped programs use that Windows does not pin to
# System32 (they are no KnownDLLs): imported at start, each would be looked
# for in the program's own folder first, a Downloads folder others write to.
# The programs load them late instead, from System32 only
# (foundation/systemlibraries_win.h). tests/e2e/planting_test.cpp reads the
# built programs' import tables and plants libraries under these names.
set(DS_DELAY_LOADED_LIBRARIES comctl32 dbghelp userenv version winhttp wininet wintrust)

if(WIN32)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  # Delay-load import libraries under the toolchain's own names, in a folder
  # the shipped programs' links search first: "-lwinhttp" finds them there.
  set(DS_DELAY_IMPORT_LIB_DIR ${CMAKE_BINARY_DIR}/delayload)
  set(DS_DELAY_IMPORT_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/delay_import.py)
  set(DS_DELAY_IMPORT_LIBS)
  set(DS_DELAY_IMPORT_DEFS)
  foreach(library IN LISTS DS_DELAY_LOADED_LIBRARIES)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=lib${library}.a
                    OUTPUT_VARIABLE import_lib OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(out ${DS_DELAY_IMPORT_LIB_DIR}/lib${library}.a)
    add_custom_command(
      OUTPUT ${out} ${out}.def
      COMMAND ${CMAKE_COMMAND} -E make_directory ${DS_DELAY_IMPORT_LIB_DIR}
      COMMAND ${Python3_EXECUTABLE} ${DS_DELAY_IMPORT_SCRIPT} lib --nm ${CMAKE_NM} --dlltool ${CMAKE_DLLTOOL}
              --import-lib ${import_lib} --dll ${library}.dll --out ${out}
      DEPENDS ${DS_DELAY_IMPORT_SCRIPT} ${import_lib}
      COMMENT "Making the delay-load import library of ${library}.dll"
      VERBATIM)
    list(APPEND DS_DELAY_IMPORT_LIBS ${out})
    list(APPEND DS_DELAY_IMPORT_DEFS ${out}.def)
  endforeach()
  # A custom command is built only for a target of its own folder: this one
  # owns the libraries, and the programs' targets wait for it.
  add_custom_target(ds_delay_import_libs DEPENDS ${DS_DELAY_IMPORT_LIBS} ${DS_DELAY_IMPORT_DEFS})
endif()

# The static libraries `target` links, directly or through others.
function(ds_static_libraries target out)
  set(found)
  set(pending ${target})
  while(pending)
    list(POP_FRONT pending current)
    get_target_property(links ${current} LINK_LIBRARIES)
    foreach(link IN LISTS links)
      if(TARGET ${link} AND NOT link IN_LIST found)
        get_target_property(type ${link} TYPE)
        if(type STREQUAL "STATIC_LIBRARY")
          list(APPEND found ${link})
          list(APPEND pending ${link})
        endif()
      endif()
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# ds_system_libraries_only(target): a shipped program that imports at start
# only KnownDLLs, loads the libraries above late from System32, and whose
# entry point restricts the library search before anything else runs. Call
# it after the target's target_link_libraries.
function(ds_system_libraries_only target)
  ds_static_libraries(${target} libraries)
  set(files)
  foreach(library IN LISTS libraries)
    list(APPEND files $<TARGET_FILE:${library}>)
  endforeach()
  set(uses ${DS_DELAY_IMPORT_LIB_DIR}/${target}-uses.rsp)
  add_custom_command(
    OUTPUT ${uses}
    COMMAND ${Python3_EXECUTABLE} ${DS_DELAY_IMPORT_SCRIPT} uses --nm ${CMAKE_NM} --out ${uses}
            --defs ${DS_DELAY_IMPORT_DEFS} --libs ${files}
    DEPENDS ${DS_DELAY_IMPORT_SCRIPT} ${DS_DELAY_IMPORT_DEFS} ${libraries}
    COMMENT "Listing the delay-loaded functions ${target} calls"
    VERBATIM)
  add_custom_target(${target}_delay_imports DEPENDS ${uses})
  add_dependencies(${target}_delay_imports ds_delay_import_libs)
  add_dependencies(${target} ${target}_delay_imports)
  target_link_directories(${target} BEFORE PRIVATE ${DS_DELAY_IMPORT_LIB_DIR})
  target_link_options(${target} PRIVATE -Wl,--entry=_SystemLibrariesOnlyEntry @${uses})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${uses} ${DS_DELAY_IMPORT_LIBS})
endfunction()
