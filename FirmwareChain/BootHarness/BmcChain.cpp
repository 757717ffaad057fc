#include "FirmwareChain/BootHarness/BmcChain.h"

#include <Guid/ModuleGuids.h>

#include "FirmwareChain/BootHarness/HarnessIo.h"
#include "FirmwareChain/BootHarness/World.h"
#include "FirmwareChain/KcsTransport/KcsRegisters.h"

namespace {

constexpr UINT8 kNetFnSimulator = 0x3E;
constexpr UINT8 kCmdSimArmFault = 0x01;
constexpr UINT8 kCmdSimLabel = 0x02;

constexpr UINTN kMaxLabel = 48;

UINT64 mTicksPerMicrosecond = 1;

UINT64 ReadTimeStamp() {
  UINT32 Low;
  UINT32 High;
  __asm__ __volatile__("rdtsc" : "=a"(Low), "=d"(High));
  return static_cast<UINT64>(High) << 32 | Low;
}

}  // namespace

void CalibrateClock() {
  constexpr UINTN kCalibrationUs = 20'000;
  UINT64 Start = ReadTimeStamp();
  gBS->Stall(kCalibrationUs);
  UINT64 Ticks = ReadTimeStamp() - Start;
  mTicksPerMicrosecond = Ticks / kCalibrationUs != 0 ? Ticks / kCalibrationUs : 1;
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
    Loaded->LoadOptions = const_cast<CHAR16 *>(Options);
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
  if (Transport->Signature != kKcsIpmiTransportSignature) {
    return EFI_INCOMPATIBLE_VERSION;
  }
  Chain->Handle = Handle;
  Chain->Record = reinterpret_cast<KCS_IPMI_TRANSPORT *>(Transport);
  return EFI_SUCCESS;
}

EFI_STATUS WithdrawKcsTransport(KCS_CHAIN *Chain) {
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
  UINT8 Data[kMaxLabel];
  UINT8 Length = 0;
  const CHAR8 *Parts[] = {Name, Suffix};
  for (const CHAR8 *Part : Parts) {
    for (; *Part != '\0' && Length < kMaxLabel; Part++) {
      Data[Length++] = static_cast<UINT8>(*Part);
    }
  }
  UINT8 Response[4];
  UINT8 Size = sizeof(Response);
  return KcsRequest(Chain, kNetFnSimulator, kCmdSimLabel, Data, Length, Response, &Size);
}

EFI_STATUS BmcArmFault(const KCS_CHAIN &Chain, BMC_FAULT Fault, UINT8 CompletionCode,
                       UINT8 NetFunction, UINT8 Command) {
  UINT8 Data[] = {static_cast<UINT8>(Fault), CompletionCode, NetFunction, Command};
  UINT8 Response[4];
  UINT8 Size = sizeof(Response);
  return KcsRequest(Chain, kNetFnSimulator, kCmdSimArmFault, Data, sizeof(Data), Response, &Size);
}

EFI_STATUS BmcReadGuid(const KCS_CHAIN &Chain, UINT8 Guid[16], UINT8 *CompletionCode) {
  UINT8 Response[1 + 16];
  UINT8 Size = sizeof(Response);
  EFI_STATUS Status =
      KcsRequest(Chain, kIpmiNetFnApp, kIpmiCmdGetSystemGuid, nullptr, 0, Response, &Size);
  *CompletionCode = Size >= 1 ? Response[0] : 0xFF;
  for (UINTN Index = 0; Index < 16; Index++) {
    Guid[Index] = Index + 1 < Size ? Response[Index + 1] : 0;
  }
  if (!EFI_ERROR(Status) && Size != sizeof(Response)) {
    return EFI_BAD_BUFFER_SIZE;
  }
  return Status;
}

EFI_STATUS BmcWriteGuid(const KCS_CHAIN &Chain, const UINT8 Guid[16]) {
  UINT8 Response[1];
  UINT8 Size = sizeof(Response);
  return KcsRequest(Chain, kIpmiNetFnOem, kIpmiCmdOemSetSystemGuid, Guid, 16, Response, &Size);
}

UINT64 DrainLateAnswer(const KCS_CHAIN &Chain, UINT64 LimitUs) {
  const KCS_INTERFACE &Kcs = Chain.Record->Kcs;
  UINT64 Start = NowUs();
  while (NowUs() - Start < LimitUs) {
    // QEMU holds IBF for as long as it waits for the BMC; its own answer clears it.
    if ((PortIn8(Kcs.StatusPort) & kKcsStatusIbf) == 0) {
      UINT64 Waited = NowUs() - Start;
      return Waited != 0 ? Waited : 1;
    }
    gBS->Stall(1000);
  }
  return 0;
}
