# FFS files of our modules, ready for a firmware volume: <name>.ffs beside <name>.efi, made by
# FirmwareChain/PlatformImage/platform-image from the module description (UI name, FILE_GUID, the
# dependency expression in [Depex]) and the linked image. The driver's files also carry the
# settings of their board (settings.ffs.bin, written by cmake/Boards.cmake) in a section of their
# own beside the image, so that `platform-image list` tells from a flash dump which board and
# settings a driver was built with: build/firmware/Quorvel.ffs for the board of this build, and
# build/firmware/boards/NAME/Quorvel.ffs for each board of Boards/ (QUORVEL_BOARDS, set by
# cmake/Firmware.cmake).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(QUORVEL_PLATFORM_IMAGE_TOOL ${CMAKE_SOURCE_DIR}/FirmwareChain/PlatformImage/platform-image)
file(GLOB QUORVEL_PLATFORM_IMAGE_SOURCES CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/FirmwareChain/PlatformImage/platform_image/*.py)

# quorvel_ffs(<target> <module file> <image target> <folder> <file name> [SETTINGS <file>]):
# <folder>/<file name>.ffs from <folder>/<file name>.efi, which <image target> links.
function(quorvel_ffs TARGET MODULE IMAGE_TARGET FOLDER FILE)
  cmake_parse_arguments(FFS "" "SETTINGS" "" ${ARGN})
  set(image ${FOLDER}/${FILE}.efi)
  set(out ${FOLDER}/${FILE}.ffs)
  set(settings "")
  if(FFS_SETTINGS)
    set(settings --settings ${FFS_SETTINGS})
  endif()
  file(RELATIVE_PATH shown ${CMAKE_BINARY_DIR} ${out})
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${Python3_EXECUTABLE} ${QUORVEL_PLATFORM_IMAGE_TOOL} ffs --module ${MODULE}
            --pe ${image} ${settings} -o ${out}
    DEPENDS ${MODULE} ${image} ${IMAGE_TARGET} ${FFS_SETTINGS} ${QUORVEL_PLATFORM_IMAGE_TOOL}
            ${QUORVEL_PLATFORM_IMAGE_SOURCES}
            # The depex may name GUIDs of the project's headers.
            ${CMAKE_SOURCE_DIR}/Product/Include/Guid/ModuleGuids.h
    COMMENT "Packaging ${shown}"
    VERBATIM)
  add_custom_target(${TARGET} ALL DEPENDS ${out})
endfunction()

set(quorvel_module ${CMAKE_SOURCE_DIR}/Product/Driver/Quorvel/Quorvel.module)
quorvel_ffs(QuorvelFfs ${quorvel_module} Quorvel ${CMAKE_BINARY_DIR} Quorvel
            SETTINGS ${CMAKE_BINARY_DIR}/settings.ffs.bin)
foreach(board IN LISTS QUORVEL_BOARDS)
  set(folder ${CMAKE_BINARY_DIR}/boards/${board})
  quorvel_ffs(Quorvel-${board}-Ffs ${quorvel_module} Quorvel-${board} ${folder} Quorvel
              SETTINGS ${folder}/settings.ffs.bin)
endforeach()
if(TARGET KcsTransport)
  quorvel_ffs(KcsTransportFfs ${CMAKE_SOURCE_DIR}/FirmwareChain/KcsTransport/KcsTransport.module
              KcsTransport ${CMAKE_BINARY_DIR} KcsTransport)
endif()
if(TARGET QuorvelPei)
  quorvel_ffs(QuorvelPeiFfs ${CMAKE_SOURCE_DIR}/FirmwareChain/QuorvelPei/QuorvelPei.module
              QuorvelPei ${CMAKE_BINARY_DIR} QuorvelPei)
endif()
