// The service globals, set by the third and fourth start-up constructors.
#pragma once

#include <Uefi/UefiTables.h>

extern EFI_HANDLE gImageHandle;
extern EFI_SYSTEM_TABLE *gST;
extern EFI_BOOT_SERVICES *gBS;
extern EFI_RUNTIME_SERVICES *gRT;

// Set gImageHandle, gST and gBS, asserting each non-null; EFI_SUCCESS.
EFI_STATUS EFIAPI UefiBootServicesTableLibConstructor(EFI_HANDLE ImageHandle,
                                                      EFI_SYSTEM_TABLE *SystemTable);
// Set gRT, asserting it non-null; EFI_SUCCESS.
EFI_STATUS EFIAPI UefiRuntimeServicesTableLibConstructor(EFI_HANDLE ImageHandle,
                                                         EFI_SYSTEM_TABLE *SystemTable);

// Clears the four globals, as a fresh load of the image finds them. For a host that runs the
// start-up code more than once in one process.
void UefiServicesTableLibResetState();
