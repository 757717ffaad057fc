// The start-up glue, written out from the library list of Quorvel.module in its order. Each
// constructor's status is asserted at its own site, and start-up goes on whatever it was:
// a broken debug path must not keep the identity tasks from running.
#include "Platform/Dxe/Quorvel/AutoGen.h"

#include "Library/DebugOutput/DebugLib.h"
#include "Library/DebugPrintMask/DebugPrintMask.h"
#include "Platform/Dxe/Quorvel/Quorvel.h"
#include "Platform/Seam/HobLib.h"
#include "Platform/Seam/UefiLib.h"
#include "Platform/Seam/UefiServicesTableLib.h"

void RunConstructorList(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status;

  // The first two run before the service globals exist: the mask works from SystemTable and
  // the console from port, MMIO and PCI configuration access alone.
  Status = DebugPrintMaskConstructor(ImageHandle, SystemTable);
  ASSERT_EFI_ERROR(Status);
  Status = DebugLibConstructor();
  ASSERT_EFI_ERROR(Status);
  Status = UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  ASSERT_EFI_ERROR(Status);
  Status = UefiRuntimeServicesTableLibConstructor(ImageHandle, SystemTable);
  ASSERT_EFI_ERROR(Status);
  Status = UefiLibConstructor(ImageHandle, SystemTable);
  ASSERT_EFI_ERROR(Status);
  Status = HobLibConstructor(ImageHandle, SystemTable);
  ASSERT_EFI_ERROR(Status);
}

EFI_STATUS RunEntryList(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return SystemGuidDriverEntry(ImageHandle, SystemTable);
}

void RunDestructorList(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = DebugPrintMaskDestructor(ImageHandle, SystemTable);
  ASSERT_EFI_ERROR(Status);
}

// The module has no unload handlers of its own.
EFI_STATUS RunUnloadList(EFI_HANDLE) { return EFI_SUCCESS; }
