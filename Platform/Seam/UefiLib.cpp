/*
 * Looks up configuration tables by scanning gST afresh on each call, with no cached result to go
 * stale.
 */
#include "Platform/Seam/UefiLib.h"

#include "Platform/Seam/BaseLib.h"
#include "Platform/Seam/UefiServicesTableLib.h"

EFI_STATUS EfiGetSystemConfigurationTable(const EFI_GUID *TableGuid, VOID **Table) {
  *Table = nullptr;
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    if (CompareGuid(TableGuid, &gST->ConfigurationTable[Index].VendorGuid)) {
      *Table = gST->ConfigurationTable[Index].VendorTable;
      // A matching entry counts as found even when its VendorTable is null.
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI UefiLibConstructor(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }
