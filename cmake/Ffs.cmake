# FFS files of our modules, ready for a firmware volume: <name>.ffs beside <name>.efi, made by
# FirmwareChain/PlatformImage/platform-image from the module description (UI name, FILE_GUID, the
# dependency expression in [Depex]) and the linked image.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(QUORVEL_PLATFORM_IMAGE_TOOL ${CMAKE_SOURCE_DIR}/FirmwareChain/PlatformImage/platform-image)
file(GLOB QUORVEL_PLATFORM_IMAGE_SOURCES CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/FirmwareChain/PlatformImage/platform_image/*.py)

function(quorvel_ffs NAME MODULE)
  set(image ${CMAKE_BINARY_DIR}/${NAME}.efi)
  set(out ${CMAKE_BINARY_DIR}/${NAME}.ffs)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${Python3_EXECUTABLE} ${QUORVEL_PLATFORM_IMAGE_TOOL} ffs --module ${MODULE}
            --pe ${image} -o ${out}
    DEPENDS ${MODULE} ${image} ${NAME} ${QUORVEL_PLATFORM_IMAGE_TOOL}
            ${QUORVEL_PLATFORM_IMAGE_SOURCES}
            # The depex may name GUIDs of the project's headers.
            ${CMAKE_SOURCE_DIR}/Product/Include/Guid/ModuleGuids.h
    COMMENT "Packaging ${NAME}.ffs"
    VERBATIM)
  add_custom_target(${NAME}Ffs ALL DEPENDS ${out})
endfunction()

quorvel_ffs(Quorvel ${CMAKE_SOURCE_DIR}/Product/Driver/Quorvel/Quorvel.module)
if(TARGET KcsTransport)
  quorvel_ffs(KcsTransport ${CMAKE_SOURCE_DIR}/FirmwareChain/KcsTransport/KcsTransport.module)
endif()
if(TARGET QuorvelPei)
  quorvel_ffs(QuorvelPei ${CMAKE_SOURCE_DIR}/FirmwareChain/QuorvelPei/QuorvelPei.module)
endif()
