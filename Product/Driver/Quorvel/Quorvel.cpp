// The driver entry: hand the system UUID to the BMC, then remove the manufacturing UUID
// variable as soon as variable writes are possible. Neither outcome stops the other, and
// the entry always succeeds so the image (and its debug mask protocol) stays resident.
#include "Product/Driver/Quorvel/Quorvel.h"

#include <Guid/ModuleGuids.h>

#include "Product/Kit/HobLib.h"
#include "Product/Kit/UefiServicesTableLib.h"
#include "Product/Library/DebugOutput/DebugLib.h"

static IPMI_TRANSPORT *mIpmiTransport = nullptr;
static EFI_EVENT mVariableWriteEvent = nullptr;
static VOID *mVariableWriteRegistration = nullptr;

EFI_STATUS SendSystemGuidToBmc() {
  VOID *GuidHob = GetFirstGuidHob(&gSystemUuidHobGuid);
  ASSERT(GuidHob != NULL);
  if (GuidHob == nullptr) {
    return EFI_NOT_FOUND;
  }

  // The request points into the HOB itself. A HOB too short to hold a whole UUID would make
  // the BMC store bytes that lie past it, so it is passed over and the walk goes on to the
  // next UUID HOB, as the mask walk does; only when none is long enough is the hand-off refused.
  while (GetGuidHobDataSize(GuidHob) < SYSTEM_UUID_SIZE) {
    GuidHob = GetNextGuidHob(&gSystemUuidHobGuid,
                             NextHob(static_cast<const EFI_HOB_GENERIC_HEADER *>(GuidHob)));
    if (GuidHob == nullptr) {
      return EFI_BAD_BUFFER_SIZE;
    }
  }
  UINT8 *Data = static_cast<UINT8 *>(GetGuidHobData(GuidHob));

  EFI_STATUS Status = gBS->LocateProtocol(&gIpmiTransportProtocolGuid, nullptr,
                                          reinterpret_cast<VOID **>(&mIpmiTransport));
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  if (mIpmiTransport == nullptr) {
    return EFI_SUCCESS;
  }

  UINT8 Response = 0;
  UINT8 ResponseSize = sizeof(Response);
  Status = mIpmiTransport->SendIpmiCommand(mIpmiTransport, IPMI_NETFN_OEM_SYSTEM_GUID, IPMI_LUN_BMC,
                                           IPMI_CMD_SET_SYSTEM_GUID, Data, SYSTEM_UUID_SIZE,
                                           &Response, &ResponseSize);
  // Warnings count as failures here: the BMC must have taken the GUID as it is.
  if (Status != EFI_SUCCESS) {
    DEBUG(DEBUG_LEVEL_ERROR, "[IPMI] Set System GUID (Tavex OEM Command 0x41) to BMC Failed.\n");
  }
  return Status;
}

void DeleteMfgSystemUuid() {
  UINT8 Buffer[SYSTEM_UUID_SIZE];
  UINTN DataSize = sizeof(Buffer);
  // Only a variable that exists and fits the 16 bytes of a UUID is the one to delete; a
  // larger one is something else and stays.
  EFI_STATUS Status =
      gRT->GetVariable(MFG_SYSTEM_UUID_NAME, &gMfgSystemUuidVendorGuid, nullptr, &DataSize, Buffer);
  if (!EFI_ERROR(Status)) {
    gRT->SetVariable(MFG_SYSTEM_UUID_NAME, &gMfgSystemUuidVendorGuid, MFG_SYSTEM_UUID_ATTRIBUTES, 0,
                     nullptr);
  }
}

VOID EFIAPI VariableWriteReadyNotify(EFI_EVENT, VOID *) { DeleteMfgSystemUuid(); }

void RemoveMfgSystemUuid() {
  VOID *Interface = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gEfiVariableWriteArchProtocolGuid, nullptr, &Interface);
  if (!EFI_ERROR(Status)) {
    DeleteMfgSystemUuid();
    return;
  }

  // Variable writes are not possible yet: delete from a notification on each installation
  // of the write protocol. The event stays registered until the end of boot services.
  Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, VariableWriteReadyNotify, nullptr,
                            &mVariableWriteEvent);
  ASSERT_EFI_ERROR(Status);
  Status = gBS->RegisterProtocolNotify(&gEfiVariableWriteArchProtocolGuid, mVariableWriteEvent,
                                       &mVariableWriteRegistration);
  ASSERT_EFI_ERROR(Status);
}

EFI_STATUS EFIAPI SystemGuidDriverEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  SendSystemGuidToBmc();
  RemoveMfgSystemUuid();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SystemGuidDriverUnload(EFI_HANDLE) {
  // The notification function lives in this image: its event must not outlive it. Closing
  // the event also ends its registration for the write protocol.
  if (mVariableWriteEvent != nullptr) {
    EFI_STATUS Status = gBS->CloseEvent(mVariableWriteEvent);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    mVariableWriteEvent = nullptr;
    mVariableWriteRegistration = nullptr;
  }
  return EFI_SUCCESS;
}

void SystemGuidDriverResetState() {
  mIpmiTransport = nullptr;
  mVariableWriteEvent = nullptr;
  mVariableWriteRegistration = nullptr;
}
