# The host build: the logic as a library, the simulated machine and fake firmware as its
# backend, and the tests and tools on top.
find_package(GTest REQUIRED)
include(GoogleTest)
enable_testing()

set(QUORVEL_HOST_WARNINGS -Wall -Wextra -Werror)

# The start-up glue, generated from the module description, is one of the logic sources.
include(${CMAKE_SOURCE_DIR}/cmake/AutoGen.cmake)
# The logic sees the seam's host backend only through its include root, where the seam finds
# SeamBackend/DeadLoopHook.h and SeamBackend/SettingsBinding.h.
# The host build starts from the reference board's values (ScopedSettings replaces them for a
# test; quorvel-sim --board loads another board's).
include(${CMAKE_SOURCE_DIR}/cmake/Boards.cmake)
set(QUORVEL_HOST_BOARD_FOLDER ${CMAKE_BINARY_DIR}/boards/reference)
quorvel_generate_board(reference ${QUORVEL_HOST_BOARD_FOLDER})
# Every host target that includes the settings record sees the reference board's values.
include_directories(${QUORVEL_HOST_BOARD_FOLDER}/include)
add_library(quorvel_logic STATIC ${QUORVEL_LOGIC_SOURCES})
target_include_directories(quorvel_logic PUBLIC ${QUORVEL_LOGIC_INCLUDES}
                                                ${CMAKE_SOURCE_DIR}/Simulation/Include)
target_compile_options(quorvel_logic PRIVATE ${QUORVEL_HOST_WARNINGS})

# The kit builds alone: its sources compiled against an include root that holds only the kit's
# own headers (linked in from Product/Kit), the records and the seam's backend root. A kit
# file that includes a library's header, the driver's or the simulation's fails to compile
# here; the kit knows its debug facade and the start-up lists it calls, nothing above it.
file(GLOB kit_headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Product/Kit/*.h)
file(GLOB kit_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Product/Kit/*.cpp)
set(kit_root ${CMAKE_BINARY_DIR}/KitAlone)
file(REMOVE_RECURSE ${kit_root})
file(MAKE_DIRECTORY ${kit_root}/Product/Kit)
foreach(header IN LISTS kit_headers)
  get_filename_component(name ${header} NAME)
  file(CREATE_LINK ${header} ${kit_root}/Product/Kit/${name} SYMBOLIC)
endforeach()
add_library(quorvel_kit_alone OBJECT ${kit_sources})
target_include_directories(quorvel_kit_alone PRIVATE ${kit_root} ${CMAKE_SOURCE_DIR}/Product/Include
                                                     ${CMAKE_SOURCE_DIR}/Simulation/Include)
target_compile_options(quorvel_kit_alone PRIVATE ${QUORVEL_HOST_WARNINGS})

# The simulated machine, the fake firmware and the host half of the seam.
add_subdirectory(Simulation)
target_link_libraries(quorvel_logic PUBLIC quorvel_host_backend)
# The machine invariants every test program and fuzz target is held to.
add_subdirectory(Simulation/Invariants)

# quorvel_add_test(<name> sources...): a GoogleTest program linked with the logic and the
# simulated platform.
function(quorvel_add_test NAME)
  add_executable(${NAME} ${ARGN})
  target_link_libraries(${NAME} PRIVATE quorvel_logic quorvel_host_backend quorvel_test_invariants
                                        GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_options(${NAME} PRIVATE ${QUORVEL_HOST_WARNINGS})
  gtest_discover_tests(${NAME} DISCOVERY_TIMEOUT 60)
endfunction()

foreach(dir Simulation/Test Product/Kit/Test Product/Library/DebugPrintMask/Test
            Product/Library/DebugOutput/Test Product/Library/DualUartConsole/Test
            Product/Library/PlatformSerialBringUp/Test Product/Driver/Quorvel/Test
            tools/Board tools/QuorvelSim tools/ImageCheck tools/Benchmarks
            FirmwareChain/Qemu FirmwareChain/Bmc FirmwareChain/KcsTransport FirmwareChain/QuorvelPei
            FirmwareChain/BootHarness
            FirmwareChain/PlatformImage)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endforeach()

# The start-up glue generator: module descriptions in, the four lists out, and refusals.
add_test(NAME AutoGenGenerator COMMAND ${Python3_EXECUTABLE} -B
                                       ${CMAKE_SOURCE_DIR}/cmake/Test/test_autogen.py)
# Both readers of module descriptions (the glue generator, the platform-image tool) give every
# hostile file the same verdict: they read through cmake/module_file.py.
add_test(NAME ModuleFileReaders COMMAND ${Python3_EXECUTABLE} -B
                                        ${CMAKE_SOURCE_DIR}/cmake/Test/test_module_readers.py)

# libFuzzer targets over the outside inputs (the fuzz preset).
option(QUORVEL_FUZZ "Build the libFuzzer targets of tools/FuzzTargets" OFF)
if(QUORVEL_FUZZ)
  add_subdirectory(tools/FuzzTargets)
endif()
