// Fuzz target: arbitrary bytes as the HOB list, walked by the GUID HOB lookup, by the system
// UUID hand-off and by the debug print mask constructor.
//
// Invariants: no read outside the list (AddressSanitizer, see FrameHobList), every walk ends,
// each lookup finds exactly the first GUID HOB of that name that is long enough to carry one,
// and a UUID HOB shorter than 16 data bytes or a mask HOB shorter than 4 is never used.
#include <cstring>

#include <Guid/ModuleGuids.h>

#include "Product/Driver/Quorvel/Quorvel.h"
#include "Product/Kit/HobLib.h"
#include "Product/Kit/UefiServicesTableLib.h"
#include "Product/Library/DebugPrintMask/DebugPrintMask.h"
#include "Simulation/FakeFirmware/FakeFirmware.h"
#include "Simulation/FreshImage.h"
#include "tools/FuzzTargets/FuzzSupport.h"

namespace {

constexpr uint16_t UUID_HOB_MIN_LENGTH = 24 + 16;
constexpr uint16_t MASK_HOB_MIN_LENGTH = 24 + 4;
constexpr uint16_t NAMED_HOB_MIN_LENGTH = 24;

std::string At(const fuzz::FramedHobList &List, const void *Hob) {
  return Hob == nullptr
             ? "none"
             : "offset " + std::to_string(static_cast<const uint8_t *>(Hob) - List.Start());
}

void CheckLookups(const fuzz::FramedHobList &List, const EFI_GUID &Other) {
  for (const EFI_GUID *Guid : {&gSystemUuidHobGuid, &gGenericVariableGuid, &Other}) {
    const uint8_t *Expected = List.FirstGuidHob(Guid, NAMED_HOB_MIN_LENGTH);
    const VOID *Found = GetNextGuidHob(Guid, List.Start());
    FUZZ_CHECK(Found == Expected, "GetNextGuidHob found " + At(List, Found) + ", the first " +
                                      "GUID HOB of that name is at " + At(List, Expected));
    FUZZ_CHECK(GetFirstGuidHob(Guid) == Found, "GetFirstGuidHob differs from GetNextGuidHob");
  }
}

void CheckHandOff(const fuzz::FramedHobList &List, sim::Machine &Machine, fake::Firmware &Firmware,
                  fake::RecordingIpmiTransport &Ipmi, EFI_STATUS SendStatus) {
  const uint64_t BreakpointsBefore = Machine.Debugger().Breakpoints();
  const EFI_STATUS Status = SendSystemGuidToBmc();
  const uint8_t *Named = List.FirstGuidHob(&gSystemUuidHobGuid, NAMED_HOB_MIN_LENGTH);
  // A UUID HOB too short for its 16 bytes is passed over; the first long enough is sent.
  const uint8_t *Hob = List.FirstGuidHob(&gSystemUuidHobGuid, UUID_HOB_MIN_LENGTH);
  const auto &Requests = Ipmi.Requests();
  if (Named == nullptr) {
    FUZZ_CHECK(Status == EFI_NOT_FOUND, "no UUID HOB: " + fake::StatusName(Status));
    FUZZ_CHECK(Requests.empty(), "a request without a UUID HOB");
    FUZZ_CHECK(Firmware.Count(fake::Service::LocateProtocol) == 0,
               "the transport is located without a UUID HOB");
    FUZZ_CHECK(Machine.Debugger().Breakpoints() == BreakpointsBefore + 1,
               "the missing HOB must be asserted once");
    return;
  }
  if (Hob == nullptr) {
    FUZZ_CHECK(Status == EFI_BAD_BUFFER_SIZE,
               "every UUID HOB is short: " + fake::StatusName(Status));
    FUZZ_CHECK(Requests.empty(),
               "a UUID HOB too short for its UUID was sent: its UUID would "
               "run past the HOB");
    FUZZ_CHECK(Firmware.Count(fake::Service::LocateProtocol) == 0,
               "the transport is located although every UUID HOB is refused");
    return;
  }
  FUZZ_CHECK(Status == SendStatus, "the send status must come back: " + fake::StatusName(Status));
  FUZZ_CHECK(Requests.size() == 1, std::to_string(Requests.size()) + " requests");
  const auto &Request = Requests[0];
  FUZZ_CHECK(Request.CommandData == Hob + 24,
             "the request must point at the data of the first UUID HOB long enough");
  FUZZ_CHECK(Request.CommandDataSize == 16 && Request.Bytes.size() == 16 &&
                 std::memcmp(Request.Bytes.data(), Hob + 24, 16) == 0,
             "the 16 UUID bytes as they lie in the HOB");
  FUZZ_CHECK(Request.NetFunction == 0x30 && Request.Lun == 0 && Request.Command == 0x41,
             "the OEM Set System GUID request");
  FUZZ_CHECK(Request.ResponseSize == std::optional<UINT8>(1), "a response capacity of 1");
}

void CheckMask(const fuzz::FramedHobList &List, fake::Firmware &Firmware, uint32_t CmosMask) {
  DebugPrintMaskResetState();
  DebugPrintMaskConstructor(Firmware.ImageHandle(), Firmware.SystemTable());
  const uint8_t *Hob = List.FirstGuidHob(&gGenericVariableGuid, MASK_HOB_MIN_LENGTH);
  const uint32_t Expected =
      Hob == nullptr ? CmosMask
                     : uint32_t(Hob[24] | Hob[25] << 8 | Hob[26] << 16 | uint32_t(Hob[27]) << 24);
  UINT64 Mask = 0;
  DebugMaskGet(nullptr, &Mask);
  FUZZ_CHECK(DebugLevelMaskSettled() == TRUE,
             "the constructor must settle the mask at TPL_APPLICATION");
  const std::string From =
      Hob == nullptr ? " from CMOS (no usable mask HOB)" : " from the mask HOB at " + At(List, Hob);
  FUZZ_CHECK(Mask == Expected,
             "mask " + std::to_string(Mask) + ", expected " + std::to_string(Expected) + From);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::ArmMachineInvariants();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  FuzzedDataProvider Input(Data, Size);
  // The choices come from the end of the input, the list from its front.
  const EFI_STATUS SendStatus = fuzz::PickStatus(Input);
  const uint32_t CmosMask = Input.ConsumeIntegral<uint32_t>();
  EFI_GUID Other{};
  const uint64_t OtherHalves[2] = {Input.ConsumeIntegral<uint64_t>(),
                                   Input.ConsumeIntegral<uint64_t>()};
  std::memcpy(&Other, OtherHalves, sizeof Other);
  const std::vector<uint8_t> Bytes = Input.ConsumeRemainingBytes<uint8_t>();
  const fuzz::FramedHobList List = fuzz::FrameHobList(Bytes.data(), Bytes.size());

  fuzz::Guarded([&] {
    ResetModuleGlobalsToLoadState();
    sim::ScopedMachine Machine;
    Machine->SetTraceLimit(0);
    for (int Byte = 0; Byte < 4; ++Byte) {
      Machine->Cmos().Write(uint8_t(0x7A + Byte), uint8_t(CmosMask >> (8 * Byte)));
    }
    fake::Firmware Firmware;
    Firmware.SetConfigurationTable(gEfiHobListGuid, List.Start());
    fake::RecordingIpmiTransport Ipmi;
    Ipmi.Install(Firmware);
    Ipmi.SetStatus(SendStatus);

    // The service globals and the HOB list's start, as the start-up constructors leave them.
    UefiBootServicesTableLibConstructor(Firmware.ImageHandle(), Firmware.SystemTable());
    UefiRuntimeServicesTableLibConstructor(Firmware.ImageHandle(), Firmware.SystemTable());
    HobLibConstructor(Firmware.ImageHandle(), Firmware.SystemTable());

    CheckLookups(List, Other);
    CheckHandOff(List, *Machine, Firmware, Ipmi, SendStatus);
    CheckMask(List, Firmware, CmosMask);
    ResetModuleGlobalsToLoadState();
  });
  return 0;
}
