# The platform image in real firmware: Debian's OVMF with our modules inside its flash volumes
# (FirmwareChain/PlatformImage), the PEI module making the system UUID HOB from QEMU fw_cfg
# files, the driver dispatched by the DXE core, and the boot harness only observing at
# boot-manager time.
# Every platform scenario of Scenarios/ (platform-*.json), boots in parallel, images cached under
# build/firmware/platform-cache; platform-to-bmc with ipmi_sim and this build's module for it on QEMU's
# BMC link. Skipped (77) where QEMU, OVMF, the image tool, ipmi_sim or ipmitool is missing,
# except under CI, which installs them.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_FOUND)
  add_test(NAME e2e.platform
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/platform_run.py --build
                   --build-dir ${CMAKE_SOURCE_DIR}/build/firmware
                   --work-dir ${CMAKE_BINARY_DIR}/platform-run
                   --ipmi-sim-module $<TARGET_FILE:quorvel_ipmi_sim_module>)
  set_tests_properties(e2e.platform PROPERTIES LABELS e2e TIMEOUT 300 SKIP_RETURN_CODE 77)

  # The runner's judging without firmware: a good boot's report passes, and each fault put
  # into it fails exactly the checks that name it.
  add_test(NAME platform_run.judging
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/Test/platform_run_test.py)
  set_tests_properties(platform_run.judging PROPERTIES LABELS tools TIMEOUT 60)

  # The console UART's PCI path: the fw_cfg file a board's path makes, the requests refused,
  # the path's QEMU devices, and the judging of the PEI module's report.
  add_test(NAME platform_run.serial_pci_path
           COMMAND ${Python3_EXECUTABLE} -B ${CMAKE_CURRENT_LIST_DIR}/Test/serial_pci_path_test.py)
  set_tests_properties(platform_run.serial_pci_path PROPERTIES LABELS tools TIMEOUT 60)
endif()
