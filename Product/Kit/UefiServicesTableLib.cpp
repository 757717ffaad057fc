/*
 * Holds the image handle and service table pointers that other code reads as globals. Two
 * constructors fill them from the system table; code that uses a global must run after the one
 * that sets it.
 */
#include "Product/Kit/UefiServicesTableLib.h"

#include "Product/Kit/DebugLib.h"

EFI_HANDLE gImageHandle = nullptr;
EFI_SYSTEM_TABLE *gST = nullptr;
EFI_BOOT_SERVICES *gBS = nullptr;
EFI_RUNTIME_SERVICES *gRT = nullptr;

EFI_STATUS EFIAPI UefiBootServicesTableLibConstructor(EFI_HANDLE ImageHandle,
                                                      EFI_SYSTEM_TABLE *SystemTable) {
  gImageHandle = ImageHandle;
  ASSERT(gImageHandle != NULL);
  gST = SystemTable;
  ASSERT(gST != NULL);
  // ASSERT can return, so a null SystemTable may get this far and must not be dereferenced.
  gBS = SystemTable != nullptr ? SystemTable->BootServices : nullptr;
  ASSERT(gBS != NULL);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UefiRuntimeServicesTableLibConstructor(EFI_HANDLE,
                                                         EFI_SYSTEM_TABLE *SystemTable) {
  gRT = SystemTable != nullptr ? SystemTable->RuntimeServices : nullptr;
  ASSERT(gRT != NULL);
  return EFI_SUCCESS;
}

void UefiServicesTableLibResetState() {
  gImageHandle = nullptr;
  gST = nullptr;
  gBS = nullptr;
  gRT = nullptr;
}
