// The IPMI KCS transport as an EFI boot-service driver. Its entry reads the load options,
// fills in one transport record for the interface and installs it under
// gIpmiTransportProtocolGuid on the driver's own image handle, then stays resident. The
// record's port access is the CPU's in/out instructions; its delays are the firmware's Stall.
#include <Guid/ModuleGuids.h>
#include <Uefi/UefiTables.h>

#include "FirmwareChain/KcsTransport/KcsIpmiTransport.h"
#include "FirmwareChain/KcsTransport/KcsOptions.h"

namespace {

EFI_BOOT_SERVICES *mBootServices = nullptr;

UINT8 PortRead8(VOID *, UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

void PortWrite8(VOID *, UINT16 Port, UINT8 Value) {
  __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"(Port));
}

void FirmwareStall(VOID *, UINT32 Microseconds) { mBootServices->Stall(Microseconds); }

// Constant data: no code runs to set the record up before the entry fills it in.
KCS_IPMI_TRANSPORT mTransport = {};

}  // namespace

extern "C" EFI_STATUS EFIAPI KcsTransportEntry(EFI_HANDLE ImageHandle,
                                               EFI_SYSTEM_TABLE *SystemTable) {
  mBootServices = SystemTable->BootServices;

  EFI_LOADED_IMAGE_PROTOCOL *Self = nullptr;
  EFI_STATUS Status = mBootServices->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid,
                                                    reinterpret_cast<VOID **>(&Self));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  KCS_OPTIONS Options = KcsParseOptions(static_cast<const CHAR16 *>(Self->LoadOptions),
                                        Self->LoadOptions != nullptr ? Self->LoadOptionsSize : 0);
  if (!Options.Valid) {
    return EFI_INVALID_PARAMETER;
  }

  KCS_PORT_IO Io = {nullptr, PortRead8, PortWrite8, FirmwareStall};
  KcsIpmiTransportInitialize(&mTransport, Io, Options.DataPort, Options.WaitLimitUs);
  // An error return unloads the image, and the record with it, so nothing stays installed.
  return mBootServices->InstallProtocolInterface(&ImageHandle, &gIpmiTransportProtocolGuid,
                                                 EFI_NATIVE_INTERFACE, &mTransport.Transport);
}
