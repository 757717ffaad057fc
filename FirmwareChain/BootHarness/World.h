// The world the harness builds around one load of the driver, in real firmware: HOBs in front
// of the firmware's own list, a recording IPMI transport, the MfgSystemUuid variable, the
// Variable Write Architectural Protocol taken away and given back, and a breakpoint hook.
#pragma once

#include <Protocol/IpmiTransport.h>
#include <Uefi/UefiTables.h>

#include "FirmwareChain/BootHarness/HarnessUefi.h"

extern EFI_HANDLE gImageHandle;
extern EFI_SYSTEM_TABLE *gST;
extern EFI_BOOT_SERVICES *gBS;
extern EFI_RUNTIME_SERVICES *gRT;

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B);

// ---- HOBs ----------------------------------------------------------------------------------
// Finds the firmware's HOB list; call once, before any scenario replaces it.
EFI_STATUS CaptureFirmwareHobList();
// Installs, under the HOB list GUID, a fresh copy of the firmware's list with the scenario's
// GUID HOBs in front. *UuidData receives the address of the system UUID HOB's data in that
// copy (null without one): the driver must hand exactly that address to the transport.
EFI_STATUS InstallScenarioHobList(bool WithUuidHob, const UINT8 *Uuid, bool WithMaskHob,
                                  UINT32 Mask, const UINT8 **UuidData);
// Puts the firmware's own list back. The copy is not freed: a resident driver image keeps a
// pointer to the list it started with.
void RestoreFirmwareHobList();

// ---- IPMI transport ------------------------------------------------------------------------
constexpr UINTN IPMI_DATA_CAPTURE = 32;
struct IPMI_RECORD {
  UINTN Calls;
  IPMI_TRANSPORT *This;
  UINT8 NetFunction;
  UINT8 Lun;
  UINT8 Command;
  UINT8 *CommandData;
  UINT8 CommandDataSize;
  UINT8 Bytes[IPMI_DATA_CAPTURE];  // what CommandData pointed at, up to IPMI_DATA_CAPTURE bytes
  UINT8 *ResponseData;
  bool ResponseSizeNull;
  UINT8 ResponseCapacity;  // *ResponseDataSize as the caller preset it
};
EFI_STATUS InstallRecordingIpmiTransport();
// Takes the recording transport away (the KCS scenarios install the real one instead); a later
// InstallRecordingIpmiTransport puts it back on a new handle.
EFI_STATUS WithdrawRecordingIpmiTransport();
IPMI_TRANSPORT *RecordingIpmiTransport();
// Clears the record and sets the status the next SendIpmiCommand returns.
void ArmIpmiTransport(EFI_STATUS Reply);
const IPMI_RECORD &IpmiRecord();

// ---- The MfgSystemUuid variable -------------------------------------------------------------
// Writes the variable with Size pattern bytes (attributes 7), or deletes it for Size 0.
EFI_STATUS WriteMfgSystemUuid(UINTN Size);
// The variable's size, 0 when it does not exist.
UINTN MfgSystemUuidSize();

// ---- Variable Write Architectural Protocol --------------------------------------------------
// Uninstalls every instance; returns how many there were.
UINTN RemoveVariableWriteArch();
// Installs one more instance (NULL interface, as the variable driver does) on a new handle.
EFI_STATUS InstallVariableWriteArch();

// ---- Breakpoints ----------------------------------------------------------------------------
EFI_STATUS HookBreakpoints();
// Turns a processor fault (divide error, invalid opcode, general protection, page fault) into
// a CRASH line on the debug console and a failed QEMU exit, instead of a hang until the
// runner's time-out. The line names the scenario and the offset in the driver image.
EFI_STATUS HookFaults();
void SetCrashContext(const CHAR8 *Scenario, UINT64 DriverBase, UINT64 DriverSize);
void ResetBreakpoints();
UINTN BreakpointCount();
UINT64 LastBreakpointRip();

// ---- Loading the driver ---------------------------------------------------------------------
// The device path of the harness's own volume with a file-path node for Name appended.
EFI_STATUS BuildFilePath(const CHAR16 *Name, EFI_DEVICE_PATH_PROTOCOL **Path);
// Reads a small file from the harness's own volume into Buffer; *Size in: capacity, out: read.
EFI_STATUS ReadVolumeFile(const CHAR16 *Name, CHAR8 *Buffer, UINTN *Size);
