# The host build: the logic as a library, the simulated machine and fake firmware as its
# backend, and the tests and tools on top.
find_package(GTest REQUIRED)
include(GoogleTest)
enable_testing()

set(QUORVEL_HOST_WARNINGS -Wall -Wextra -Werror)

add_library(quorvel_logic STATIC ${QUORVEL_LOGIC_SOURCES})
target_include_directories(quorvel_logic PUBLIC ${QUORVEL_LOGIC_INCLUDES}
                                                ${CMAKE_SOURCE_DIR}/Platform/Seam/Host)
target_compile_options(quorvel_logic PRIVATE ${QUORVEL_HOST_WARNINGS})

# The simulated machine, the fake firmware and the host half of the seam.
add_subdirectory(Platform/Seam/Host)
target_link_libraries(quorvel_logic PUBLIC quorvel_host_backend)
# The machine invariants every test program and fuzz target is held to.
add_subdirectory(Platform/Seam/Host/Testing)

# quorvel_add_test(<name> sources...): a GoogleTest program linked with the logic and the
# simulated platform.
function(quorvel_add_test NAME)
  add_executable(${NAME} ${ARGN})
  target_link_libraries(${NAME} PRIVATE quorvel_logic quorvel_host_backend quorvel_test_invariants
                                        GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_options(${NAME} PRIVATE ${QUORVEL_HOST_WARNINGS})
  gtest_discover_tests(${NAME} DISCOVERY_TIMEOUT 60)
endfunction()

foreach(dir Platform/Seam/Host/Test Platform/Seam/Test Library/DebugPrintMask/Test
            Library/DebugOutput/Test Library/DualUartConsole/Test
            Library/PlatformSerialBringUp/Test Platform/Dxe/Quorvel/Test Tools/QuorvelSim Tools/Qemu
            Tools/ImageCheck
            Tools/Bench
            Tools/Bmc Tools/KcsTransport Tools/QuorvelPei Tools/PlatformImage)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endforeach()

# libFuzzer targets over the outside inputs (the fuzz preset).
option(QUORVEL_FUZZ "Build the libFuzzer targets of Tools/Fuzz" OFF)
if(QUORVEL_FUZZ)
  add_subdirectory(Tools/Fuzz)
endif()
