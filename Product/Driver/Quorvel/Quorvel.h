// The driver: the system GUID hand-off to the BMC and the removal of MfgSystemUuid.
#pragma once

#include <Protocol/IpmiTransport.h>
#include <Uefi/UefiTables.h>

// OEM request that carries the system GUID to the BMC.
constexpr UINT8 IPMI_NETFN_OEM_SYSTEM_GUID = 0x30;
constexpr UINT8 IPMI_LUN_BMC = 0;
constexpr UINT8 IPMI_CMD_SET_SYSTEM_GUID = 0x41;
constexpr UINT8 SYSTEM_UUID_SIZE = 16;

// Attributes carried by the deletion request: NV | BS | RT.
constexpr UINT32 MFG_SYSTEM_UUID_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

inline constexpr CHAR16 MFG_SYSTEM_UUID_NAME[] = u"MfgSystemUuid";

EFI_STATUS SendSystemGuidToBmc();
void RemoveMfgSystemUuid();
void DeleteMfgSystemUuid();
VOID EFIAPI VariableWriteReadyNotify(EFI_EVENT Event, VOID *Context);
EFI_STATUS EFIAPI SystemGuidDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// The module's unload step: closes the variable-write notification event, if one is open.
EFI_STATUS EFIAPI SystemGuidDriverUnload(EFI_HANDLE ImageHandle);

// Forgets the transport and the deferred deletion's event, as a fresh load of the image finds
// them. For a host that runs the start-up code more than once in one process.
void SystemGuidDriverResetState();
