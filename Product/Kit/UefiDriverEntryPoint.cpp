// The image entry of a DXE driver: revision test, constructors, optional unload handler,
// driver entry, and the destructors when the entry fails.
#include <Guid/ModuleGuids.h>
#include <ModuleSettings.h>

#include "Product/Kit/DebugLib.h"
#include "Product/Kit/UefiDriverEntryPoint.h"
#include "Product/Kit/UefiServicesTableLib.h"

// After a successful unload the image's memory is freed, so nothing it installed may stay
// behind: an unload that cannot remove everything refuses, and the image stays resident.
// The destructors run first: removing the debug mask protocol is the step another agent can
// refuse (it holds the protocol open), and its removal is all or nothing, so a refusal there
// leaves the image exactly as it was, notification event included.
extern "C" EFI_STATUS EFIAPI DriverImageUnload(EFI_HANDLE ImageHandle) {
  EFI_STATUS Status = RunDestructorList(ImageHandle, gST);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return RunUnloadList(ImageHandle);
}

extern "C" EFI_STATUS EFIAPI DriverImageEntry(EFI_HANDLE ImageHandle,
                                              EFI_SYSTEM_TABLE *SystemTable) {
  if (gSettings.RequiredFirmwareRevision != 0 &&
      SystemTable->Hdr.Revision < gSettings.RequiredFirmwareRevision) {
    return EFI_INCOMPATIBLE_VERSION;
  }

  RunConstructorList(ImageHandle, SystemTable);

  if (gSettings.UnloadSupported != 0) {
    EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
    EFI_STATUS Status = gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid,
                                            reinterpret_cast<VOID **>(&LoadedImage));
    ASSERT_EFI_ERROR(Status);
    // A lookup that succeeds without an interface leaves nothing to attach the handler to.
    if (!EFI_ERROR(Status) && LoadedImage != nullptr) {
      LoadedImage->Unload = DriverImageUnload;
    }
  }

  EFI_STATUS Status = RunEntryList(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) {
    RunDestructorList(ImageHandle, SystemTable);
  }
  return Status;
}
