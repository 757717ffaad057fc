// The harness's two modes for a platform image, where the firmware itself dispatched the driver
// from flash during DXE and the harness only looks afterwards, at boot-manager time.
//
//   observe      changes nothing: no HOB list of its own, no protocol taken away or added, no
//                image loaded. It reports on the debug console what the DXE phase left behind:
//                the MfgSystemUuid variable, every handle with the debug mask protocol and what
//                its Get returns, the system UUID and mask HOBs in the firmware's HOB list, the
//                LPC decode dword the driver's serial bring-up programs, the handles with the
//                IPMI transport and the Variable Write Architectural Protocol, and the loaded
//                images with their file paths, which tell a driver dispatched from a firmware
//                volume from one loaded from a file.
//   manufacture  writes MfgSystemUuid through the real variable services, as the factory's
//                boot does, and reports the status; the next boot on the same variable store
//                finds it.
//
// The runner (FirmwareChain/Qemu/platform_run.py) reads the "OBSERVE" and "MANUFACTURE" lines.
#pragma once

// Each returns true when the harness could do its own part (the report is complete, the
// variable written); what the firmware did is for the runner to judge.
bool RunObserver();
bool RunManufacture();
