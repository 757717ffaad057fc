// Configuration-table lookup and the (empty) UEFI library constructor.
#pragma once

#include <Uefi/UefiTables.h>

// Sets *Table to nullptr, then to the VendorTable of the first entry of SystemTable whose
// VendorGuid is TableGuid: EFI_SUCCESS; no such entry, or no table array at all: EFI_NOT_FOUND.
// Takes the table as an argument for the constructors that run before gST is set.
EFI_STATUS EfiGetConfigurationTable(const EFI_SYSTEM_TABLE *SystemTable, const EFI_GUID *TableGuid,
                                    VOID **Table);

// The same lookup in gST.
EFI_STATUS EfiGetSystemConfigurationTable(const EFI_GUID *TableGuid, VOID **Table);

EFI_STATUS EFIAPI UefiLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
