# Boards: the module's settings come from a board file (Boards/NAME.toml), read by the one board
# reader (tools/board, tools/Board/board_file.py) at configure time. A refused board stops the
# configure with the reader's message: the file, the line, the setting, the value and the
# expected form.
#
# quorvel_generate_board(<board name or file> <folder> [overrides...]) writes into <folder>:
#   include/BoardSettings.h  the settings record, which Product/Include/ModuleSettings.h includes
#   settings.txt             the settings report: each value and where it came from
#   settings.json            the same, for the tools (tools/board show --json)
#   settings.ffs.bin         the settings record the module's FFS file carries
# The folder is made only for a board the reader accepts.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(QUORVEL_BOARD_TOOL ${CMAKE_SOURCE_DIR}/tools/board)
file(GLOB QUORVEL_BOARD_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Boards/*.toml)
list(SORT QUORVEL_BOARD_FILES)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${QUORVEL_BOARD_TOOL} ${CMAKE_SOURCE_DIR}/tools/Board/board_file.py
             ${CMAKE_SOURCE_DIR}/tools/lib/text_input.py
             ${QUORVEL_BOARD_FILES})

function(quorvel_generate_board BOARD FOLDER)
  set(sets "")
  foreach(override IN LISTS ARGN)
    list(APPEND sets --set ${override})
  endforeach()
  execute_process(
    COMMAND ${Python3_EXECUTABLE} ${QUORVEL_BOARD_TOOL} generate ${BOARD} ${sets}
            --header ${FOLDER}/include/BoardSettings.h --report ${FOLDER}/settings.txt
            --json ${FOLDER}/settings.json --embed ${FOLDER}/settings.ffs.bin
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    RESULT_VARIABLE status
    ERROR_VARIABLE message
    ERROR_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    # Indented, so that cmake prints the one line as it is instead of wrapping it.
    message(FATAL_ERROR "  ${message}")
  endif()
  if(EXISTS ${BOARD})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${BOARD})
  endif()
endfunction()

# The board of this build: a name from Boards/ or a file, and overrides on top of it.
set(QUORVEL_BOARD "reference" CACHE STRING "the board: a name of Boards/ or a .toml file")
set(QUORVEL_SET "" CACHE STRING "settings over the board's, NAME=VALUE;NAME=VALUE")
if(IS_ABSOLUTE "${QUORVEL_BOARD}" OR NOT QUORVEL_BOARD MATCHES "/|\\.toml$")
  set(QUORVEL_BOARD_ARGUMENT ${QUORVEL_BOARD})
else()
  # A relative file is taken from where cmake was started, as a user would expect.
  get_filename_component(QUORVEL_BOARD_ARGUMENT ${QUORVEL_BOARD} ABSOLUTE BASE_DIR $ENV{PWD})
endif()
