/*
 * Finds a vendor table by its GUID with a linear scan of the configuration table array. The
 * variant without a table argument passes gST, so it needs the boot services constructor to have
 * run first.
 */
#include "Product/Kit/UefiLib.h"

#include "Product/Kit/BaseLib.h"
#include "Product/Kit/UefiServicesTableLib.h"

EFI_STATUS EfiGetConfigurationTable(const EFI_SYSTEM_TABLE *SystemTable, const EFI_GUID *TableGuid,
                                    VOID **Table) {
  *Table = nullptr;
  // A count without an array is a broken table, not one to index.
  if (SystemTable->ConfigurationTable == nullptr) {
    return EFI_NOT_FOUND;
  }
  for (UINTN Index = 0; Index < SystemTable->NumberOfTableEntries; Index++) {
    if (CompareGuid(TableGuid, &SystemTable->ConfigurationTable[Index].VendorGuid)) {
      *Table = SystemTable->ConfigurationTable[Index].VendorTable;
      // An entry whose VendorTable is null still counts as found, so success does not promise a
      // non-null *Table.
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EfiGetSystemConfigurationTable(const EFI_GUID *TableGuid, VOID **Table) {
  return EfiGetConfigurationTable(gST, TableGuid, Table);
}

EFI_STATUS EFIAPI UefiLibConstructor(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }
