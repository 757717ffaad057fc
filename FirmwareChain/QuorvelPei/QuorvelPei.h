// The PEI module that leaves the system identity for the DXE phase: the system UUID GUID HOB,
// and on request the debug print mask HOB, both from fw_cfg files of the virtual machine; and,
// when the machine names the PCI path to its console UART, the bus numbers and I/O window of
// the bridges on it (SerialPciPath.h).
#pragma once

#include <Uefi/PiHob.h>

#include "FirmwareChain/QuorvelPei/PeiServices.h"

// 16 bytes, copied into the system UUID HOB as they are (no change of byte order).
inline constexpr CHAR8 SYSTEM_UUID_FILE[] = "opt/quorvel/system-uuid";
// 4 bytes, the 32-bit mask little-endian, copied into the debug print mask HOB.
inline constexpr CHAR8 DEBUG_MASK_FILE[] = "opt/quorvel/debug-mask";

constexpr UINT32 SYSTEM_UUID_BYTES = 16;
constexpr UINT32 DEBUG_MASK_BYTES = 4;

// Creates one GUID-extension HOB named Name holding Size bytes of Data, through the PEI
// services' CreateHob; the HOB's length is rounded up to 8 and the padding is zero. Nothing
// is written when CreateHob fails or returns no HOB; that status (or EFI_OUT_OF_RESOURCES)
// is returned.
EFI_STATUS BuildGuidDataHob(const EFI_PEI_SERVICES **PeiServices, const EFI_GUID &Name,
                            const VOID *Data, UINT16 Size);

// The module's entry point. Runs before or after permanent memory alike: it uses the stack,
// the fw_cfg and PCI configuration ports, the debug console port and CreateHob only, and
// writes no module data. A missing device, a missing file or a file of the wrong size leaves
// that HOB out; a path file that does not hold leaves every bridge alone. Returns EFI_SUCCESS,
// or the failure of a CreateHob call.
extern "C" EFI_STATUS EFIAPI QuorvelPeiEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                             const EFI_PEI_SERVICES **PeiServices);
