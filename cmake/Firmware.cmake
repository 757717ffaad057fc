# The image: clang for x86_64-unknown-windows, freestanding, linked by lld-link as an EFI
# boot-service driver. CMake only compiles; the link is a plain lld-link command so that no
# platform linker logic gets in the way.
find_program(LLD_LINK NAMES lld-link lld-link-14 REQUIRED)
find_program(LLVM_READOBJ NAMES llvm-readobj llvm-readobj-14)

set(QUORVEL_FIRMWARE_FLAGS
    --target=x86_64-unknown-windows
    -ffreestanding -fno-exceptions -fno-rtti -fno-stack-protector -mno-red-zone
    -mno-stack-arg-probe -fno-threadsafe-statics -fno-asynchronous-unwind-tables
    -fno-unwind-tables -fno-builtin -mno-sse -mno-mmx -mno-80387 -mgeneral-regs-only
    -Oz -ffunction-sections -Wall -Wextra -Werror)
option(QUORVEL_FIRMWARE_DEBUG "Image with debug information (for gdb)" OFF)
if(QUORVEL_FIRMWARE_DEBUG)
  list(APPEND QUORVEL_FIRMWARE_FLAGS -g -gdwarf-4)
endif()

function(quorvel_efi_image NAME SUBSYSTEM ENTRY)
  # quorvel_efi_image(<target> <subsystem> <entry> SOURCES ... INCLUDES ... [FOLDER <dir>]
  #                   [FILE <image name>] [WHOLE_IMAGE]): <dir>/<image name>.efi and its map,
  #                   by default the build folder and the target's name. WHOLE_IMAGE compiles
  #                   to LLVM bitcode and lets lld-link optimise the image as one unit.
  cmake_parse_arguments(IMG "WHOLE_IMAGE" "FOLDER;FILE" "SOURCES;INCLUDES" ${ARGN})
  if(NOT IMG_FOLDER)
    set(IMG_FOLDER ${CMAKE_BINARY_DIR})
  endif()
  if(NOT IMG_FILE)
    set(IMG_FILE ${NAME})
  endif()
  add_library(${NAME}_objects OBJECT ${IMG_SOURCES})
  target_include_directories(${NAME}_objects PRIVATE ${IMG_INCLUDES})
  target_compile_options(${NAME}_objects PRIVATE ${QUORVEL_FIRMWARE_FLAGS})
  if(IMG_WHOLE_IMAGE)
    target_compile_options(${NAME}_objects PRIVATE -flto)
  endif()
  set(out ${IMG_FOLDER}/${IMG_FILE}.efi)
  set(map ${IMG_FOLDER}/${IMG_FILE}.map)
  set(debug_flags "")
  if(QUORVEL_FIRMWARE_DEBUG)
    set(debug_flags /debug:dwarf)
  endif()
  # /align:32 lays the sections out in memory as they sit in the file: the loaded driver takes
  # 7968 bytes instead of 20 KiB at the default 4 KiB alignment, and the firmware's loader
  # (OVMF's, in the e2e boots) takes any power-of-two alignment. lld-link warns that an
  # operating system's loader may refuse such an image unless /driver marks it as not meant
  # for one. /driver is the honest mark here, and it changes no byte of these images: the
  # headers, characteristics and sections are the same with and without it.
  add_custom_command(
    OUTPUT ${out} ${map}
    COMMAND ${LLD_LINK} /nologo /subsystem:${SUBSYSTEM} /entry:${ENTRY} /nodefaultlib
            /machine:x64 /Brepro /opt:ref /opt:icf /merge:.rdata=.text /align:32 /driver
            /filealign:32 /map:${map} ${debug_flags}
            /out:${out} $<TARGET_OBJECTS:${NAME}_objects>
    DEPENDS $<TARGET_OBJECTS:${NAME}_objects> ${NAME}_objects
    COMMAND_EXPAND_LISTS
    COMMENT "Linking ${out}")
  add_custom_target(${NAME} ALL DEPENDS ${out})
endfunction()

# The seam's firmware backend: its instructions, and its include root, where the seam finds
# SeamBackend/DeadLoopHook.h and SeamBackend/SettingsBinding.h.
file(GLOB QUORVEL_FIRMWARE_BACKEND CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Product/Kit/Firmware/*.cpp)
include(${CMAKE_SOURCE_DIR}/cmake/AutoGen.cmake)

# The driver, once for the board of this build (QUORVEL_BOARD and QUORVEL_SET: build/firmware/
# Quorvel.efi, the image every runner boots by default) and once for each board of Boards/, in
# a folder of its own (build/firmware/boards/NAME/Quorvel.efi), each with its settings report.
include(${CMAKE_SOURCE_DIR}/cmake/Boards.cmake)
function(quorvel_driver_image TARGET FOLDER)
  # Whole-image optimisation: the driver's small functions are called from one or two places
  # each across the objects (the kit's PCI and I/O helpers, the console's register access,
  # the generated glue), and only at link time can they be inlined where they are used and
  # their unused paths dropped. It takes some 1.7 KiB off the image; every function keeps its
  # minsize (-Oz) attribute in the bitcode, so the link-time code generator sizes as -Oz does.
  quorvel_efi_image(${TARGET} efi_boot_service_driver DriverImageEntry FOLDER ${FOLDER}
    FILE Quorvel WHOLE_IMAGE
    SOURCES ${QUORVEL_LOGIC_SOURCES} ${QUORVEL_FIRMWARE_BACKEND}
    INCLUDES ${QUORVEL_LOGIC_INCLUDES} ${CMAKE_SOURCE_DIR}/Product/Kit/Firmware/Include
             ${FOLDER}/include)
endfunction()
quorvel_generate_board(${QUORVEL_BOARD_ARGUMENT} ${CMAKE_BINARY_DIR} ${QUORVEL_SET})
quorvel_driver_image(Quorvel ${CMAKE_BINARY_DIR})
set(QUORVEL_BOARDS "")
foreach(file IN LISTS QUORVEL_BOARD_FILES)
  get_filename_component(board ${file} NAME_WE)
  quorvel_generate_board(${file} ${CMAKE_BINARY_DIR}/boards/${board})
  quorvel_driver_image(Quorvel-${board} ${CMAKE_BINARY_DIR}/boards/${board})
  list(APPEND QUORVEL_BOARDS ${board})
endforeach()
message(STATUS "Board ${QUORVEL_BOARD}: build/firmware/Quorvel.efi; every board: ${QUORVEL_BOARDS}")

if(EXISTS ${CMAKE_SOURCE_DIR}/FirmwareChain/BootHarness/CMakeLists.txt)
  add_subdirectory(FirmwareChain/BootHarness)
endif()
if(EXISTS ${CMAKE_SOURCE_DIR}/FirmwareChain/KcsTransport/CMakeLists.txt)
  add_subdirectory(FirmwareChain/KcsTransport)
endif()
# The 32-bit PEI module that leaves the system UUID HOB in the real PEI phase.
if(EXISTS ${CMAKE_SOURCE_DIR}/FirmwareChain/QuorvelPei/CMakeLists.txt)
  add_subdirectory(FirmwareChain/QuorvelPei)
endif()
# FFS files of our modules, for the platform image.
include(${CMAKE_SOURCE_DIR}/cmake/Ffs.cmake OPTIONAL)
