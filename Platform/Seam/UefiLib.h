// Configuration-table lookup and the (empty) UEFI library constructor.
#pragma once

#include <Uefi/UefiTables.h>

// Sets *Table to nullptr, then to the VendorTable of the first entry of gST whose VendorGuid
// is TableGuid: EFI_SUCCESS; no such entry: EFI_NOT_FOUND.
EFI_STATUS EfiGetSystemConfigurationTable(const EFI_GUID *TableGuid, VOID **Table);

EFI_STATUS EFIAPI UefiLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
