// The image's entry point and its unload handler.
#pragma once

#include <Uefi/UefiTables.h>

extern "C" EFI_STATUS EFIAPI DriverImageEntry(EFI_HANDLE ImageHandle,
                                              EFI_SYSTEM_TABLE *SystemTable);
extern "C" EFI_STATUS EFIAPI DriverImageUnload(EFI_HANDLE ImageHandle);
