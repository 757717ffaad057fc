/*
 * Starts the KCS transport driver, keeps its handle and interface in a KCS_CHAIN, and sends
 * requests to the BMC through that interface. The label, fault and GUID helpers all build their
 * bytes and go through KcsRequest, so they need a chain that LoadKcsTransport filled and
 * WithdrawKcsTransport has not yet cleared. DrainLateAnswer bypasses the transport and polls the
 * status port, timed by the clock that CalibrateClock must set first.
 */
#include "FirmwareChain/BootHarness/BmcChain.h"

#include <Guid/ModuleGuids.h>

#include "FirmwareChain/BootHarness/HarnessIo.h"
#include "FirmwareChain/BootHarness/World.h"
#include "FirmwareChain/KcsTransport/KcsRegisters.h"

namespace {

constexpr UINT8 NET_FN_SIMULATOR = 0x3E;
constexpr UINT8 CMD_SIM_ARM_FAULT = 0x01;
constexpr UINT8 CMD_SIM_LABEL = 0x02;

constexpr UINTN MAX_LABEL = 48;

// Until CalibrateClock runs, the divisor of 1 makes NowUs return raw ticks.
UINT64 mTicksPerMicrosecond = 1;

UINT64 ReadTimeStamp() {
  UINT32 Low;
  UINT32 High;
  __asm__ __volatile__("rdtsc" : "=a"(Low), "=d"(High));
  return static_cast<UINT64>(High) << 32 | Low;
}

}  // namespace

void CalibrateClock() {
  constexpr UINTN CALIBRATION_US = 20'000;
  UINT64 Start = ReadTimeStamp();
  gBS->Stall(CALIBRATION_US);
  UINT64 Ticks = ReadTimeStamp() - Start;
  // The quotient is kept at 1 or more because NowUs divides by it.
  mTicksPerMicrosecond = Ticks / CALIBRATION_US != 0 ? Ticks / CALIBRATION_US : 1;
}

UINT64 NowUs() { return ReadTimeStamp() / mTicksPerMicrosecond; }

EFI_STATUS LoadKcsTransport(const CHAR16 *Options, KCS_CHAIN *Chain) {
  *Chain = KCS_CHAIN{};
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  EFI_STATUS Status = BuildFilePath(u"\\KcsTransport.efi", &Path);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_HANDLE Handle = nullptr;
  Status = gBS->LoadImage(FALSE, gImageHandle, Path, nullptr, 0, &Handle);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Options != nullptr) {
    EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
    Status = gBS->HandleProtocol(Handle, &gEfiLoadedImageProtocolGuid,
                                 reinterpret_cast<VOID **>(&Loaded));
    if (EFI_ERROR(Status)) {
      return Status;
    }
    UINTN Length = 0;
    while (Options[Length] != 0) {
      Length++;
    }
    // The image gets the caller's pointer, not a copy, so Options must stay valid for as long as
    // the driver may read it. It is set before StartImage, which runs the entry point.
    Loaded->LoadOptions = const_cast<CHAR16 *>(Options);
    // The size is in bytes and includes the terminator: two characters give (2 + 1) * 2 = 6.
    Loaded->LoadOptionsSize = static_cast<UINT32>((Length + 1) * sizeof(CHAR16));
  }
  Status = gBS->StartImage(Handle, nullptr, nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  IPMI_TRANSPORT *Transport = nullptr;
  Status = gBS->HandleProtocol(Handle, &gIpmiTransportProtocolGuid,
                               reinterpret_cast<VOID **>(&Transport));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The signature is checked before the cast below, since another producer of this protocol would
  // not have the KCS record around it.
  if (Transport->Signature != KCS_IPMI_TRANSPORT_SIGNATURE) {
    return EFI_INCOMPATIBLE_VERSION;
  }
  Chain->Handle = Handle;
  Chain->Record = reinterpret_cast<KCS_IPMI_TRANSPORT *>(Transport);
  return EFI_SUCCESS;
}

EFI_STATUS WithdrawKcsTransport(KCS_CHAIN *Chain) {
  // A chain that never loaded or was already withdrawn counts as success, so a repeated call is
  // harmless.
  if (Chain->Record == nullptr) {
    return EFI_SUCCESS;
  }
  EFI_STATUS Status = gBS->UninstallProtocolInterface(Chain->Handle, &gIpmiTransportProtocolGuid,
                                                      &Chain->Record->Transport);
  *Chain = KCS_CHAIN{};
  return Status;
}

EFI_STATUS KcsRequest(const KCS_CHAIN &Chain, UINT8 NetFunction, UINT8 Command, const UINT8 *Data,
                      UINT8 DataSize, UINT8 *Response, UINT8 *Size) {
  IPMI_TRANSPORT *Transport = &Chain.Record->Transport;
  return Transport->SendIpmiCommand(Transport, NetFunction, 0, Command, const_cast<UINT8 *>(Data),
                                    DataSize, Response, Size);
}

EFI_STATUS BmcLabel(const KCS_CHAIN &Chain, const CHAR8 *Name, const CHAR8 *Suffix) {
  UINT8 Data[MAX_LABEL];
  UINT8 Length = 0;
  const CHAR8 *Parts[] = {Name, Suffix};
  for (const CHAR8 *Part : Parts) {
    // The limit covers both parts together: a Name of 45 bytes leaves room for 3 of Suffix, and
    // the rest is dropped. No terminator is sent; Length alone marks the end.
    for (; *Part != '\0' && Length < MAX_LABEL; Part++) {
      Data[Length++] = static_cast<UINT8>(*Part);
    }
  }
  UINT8 Response[4];
  UINT8 Size = sizeof(Response);
  return KcsRequest(Chain, NET_FN_SIMULATOR, CMD_SIM_LABEL, Data, Length, Response, &Size);
}

EFI_STATUS BmcArmFault(const KCS_CHAIN &Chain, BMC_FAULT Fault, UINT8 CompletionCode,
                       UINT8 NetFunction, UINT8 Command) {
  UINT8 Data[] = {static_cast<UINT8>(Fault), CompletionCode, NetFunction, Command};
  UINT8 Response[4];
  UINT8 Size = sizeof(Response);
  return KcsRequest(Chain, NET_FN_SIMULATOR, CMD_SIM_ARM_FAULT, Data, sizeof(Data), Response,
                    &Size);
}

EFI_STATUS BmcReadGuid(const KCS_CHAIN &Chain, UINT8 Guid[16], UINT8 *CompletionCode) {
  UINT8 Response[1 + 16];
  UINT8 Size = sizeof(Response);
  EFI_STATUS Status =
      KcsRequest(Chain, IPMI_NET_FN_APP, IPMI_CMD_GET_SYSTEM_GUID, nullptr, 0, Response, &Size);
  *CompletionCode = Size >= 1 ? Response[0] : 0xFF;
  // Response[0] is the completion code, so the GUID starts at index 1. With Size 9, eight bytes
  // are copied and the other eight become zero, leaving nothing stale in Guid.
  for (UINTN Index = 0; Index < 16; Index++) {
    Guid[Index] = Index + 1 < Size ? Response[Index + 1] : 0;
  }
  // A short answer is an error even when the transfer succeeded; a transport error takes
  // precedence and is returned unchanged.
  if (!EFI_ERROR(Status) && Size != sizeof(Response)) {
    return EFI_BAD_BUFFER_SIZE;
  }
  return Status;
}

EFI_STATUS BmcWriteGuid(const KCS_CHAIN &Chain, const UINT8 Guid[16]) {
  UINT8 Response[1];
  UINT8 Size = sizeof(Response);
  return KcsRequest(Chain, IPMI_NET_FN_OEM, IPMI_CMD_OEM_SET_SYSTEM_GUID, Guid, 16, Response,
                    &Size);
}

UINT64 DrainLateAnswer(const KCS_CHAIN &Chain, UINT64 LimitUs) {
  const KCS_INTERFACE &Kcs = Chain.Record->Kcs;
  UINT64 Start = NowUs();
  // Unsigned subtraction gives the elapsed time, and the 1 ms stall sets the polling pace, so the
  // wait can overrun LimitUs slightly.
  while (NowUs() - Start < LimitUs) {
    // QEMU holds IBF for as long as it waits for the BMC; its own answer clears it.
    if ((PortIn8(Kcs.StatusPort) & KCS_STATUS_IBF) == 0) {
      UINT64 Waited = NowUs() - Start;
      // An answer found within the first microsecond is reported as 1, because 0 means the limit
      // passed.
      return Waited != 0 ? Waited : 1;
    }
    gBS->Stall(1000);
  }
  return 0;
}
