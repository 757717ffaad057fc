# The driver's start-up glue, generated from its module description by cmake/autogen.py.
#
# quorvel_autogen(<module file>): adds the rule that writes <build dir>/<module dir>/AutoGen.cpp
# and puts that file into QUORVEL_LOGIC_SOURCES, ahead of the module's own sources: the image
# links its objects in that order, so the glue keeps its place in the image's layout. Its
# __FILE__ is mapped like the source tree's, so an assertion in the glue prints the module's
# folder (Product/Driver/Quorvel/AutoGen.cpp) whatever the build folder is called.
#
# Included by the host and the firmware builds, from the top directory: a generated source
# gets its rule only in the directory whose targets list it.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

function(quorvel_autogen MODULE)
  get_filename_component(module_dir ${MODULE} DIRECTORY)
  file(RELATIVE_PATH module_rel ${CMAKE_SOURCE_DIR} ${module_dir})
  set(out ${CMAKE_BINARY_DIR}/${module_rel}/AutoGen.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/autogen.py --module ${MODULE}
            --source-root ${CMAKE_SOURCE_DIR} --output ${out}
    DEPENDS ${MODULE} ${CMAKE_SOURCE_DIR}/cmake/autogen.py ${CMAKE_SOURCE_DIR}/cmake/module_file.py
            ${CMAKE_SOURCE_DIR}/tools/lib/text_input.py
    COMMENT "Generating ${module_rel}/AutoGen.cpp from its module description")
  set_source_files_properties(${out} PROPERTIES GENERATED TRUE COMPILE_OPTIONS
                                                "-fmacro-prefix-map=${CMAKE_BINARY_DIR}/=")
  set(sources ${QUORVEL_LOGIC_SOURCES})
  set(at -1)
  foreach(source IN LISTS sources)
    get_filename_component(source_dir ${source} DIRECTORY)
    if(source_dir STREQUAL module_dir)
      list(FIND sources ${source} at)
      break()
    endif()
  endforeach()
  if(at EQUAL -1)
    list(APPEND sources ${out})
  else()
    list(INSERT sources ${at} ${out})
  endif()
  set(QUORVEL_LOGIC_SOURCES ${sources} PARENT_SCOPE)
endfunction()

quorvel_autogen(${CMAKE_SOURCE_DIR}/Product/Driver/Quorvel/Quorvel.module)
