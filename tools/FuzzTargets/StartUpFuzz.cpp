// Fuzz target: the whole start-up, DriverImageEntry to the resident image and the later
// notifications, on a platform the input picks: the HOB list, CMOS, the variables, which
// protocols are there and what they and the firmware services return, the Super I/O, the
// sideband bridge, the LPC bridge and the environment marker.
//
// Invariants: DriverImageEntry returns EFI_SUCCESS, or EFI_INCOMPATIBLE_VERSION having done
// nothing when the revision test refuses the table; and every effect is one the driver may
// have: at most one IPMI request and only the right one, only MfgSystemUuid deleted and only
// when it fits 16 bytes, only the debug mask protocol installed and only on the image handle,
// at most the one notification event, the chipset and Super I/O set-up and nothing else on
// the bus, both UARTs given the same text made only of the module's own lines.
#include <algorithm>
#include <cstring>
#include <set>

#include <Guid/ModuleGuids.h>
#include <ModuleSettings.h>

#include "Product/Driver/Quorvel/Quorvel.h"
#include "Product/Kit/UefiDriverEntryPoint.h"
#include "Product/Library/DebugPrintMask/DebugPrintMask.h"
#include "Simulation/FakeFirmware/FakeFirmware.h"
#include "Simulation/FreshImage.h"
#include "Simulation/Invariants/InvariantChecks.h"
#include "Simulation/ScopedSettings.h"
#include "tools/FuzzTargets/FuzzSupport.h"

namespace {

// The mask library's record: its two functions.
bool IsDebugMaskInterface(const VOID *Interface) {
  const auto *Mask = static_cast<const DEBUG_MASK_INTERFACE *>(Interface);
  return Mask != nullptr && Mask->DebugMaskGet == DebugMaskGet &&
         Mask->DebugMaskSet == DebugMaskSet;
}

using fake::Service;

constexpr EFI_GUID OTHER_VENDOR_GUID = {0x0BADF00D, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

constexpr Service FAILABLE[] = {Service::LocateProtocol,
                                Service::CreateEvent,
                                Service::RegisterProtocolNotify,
                                Service::GetVariable,
                                Service::SetVariable,
                                Service::InstallMultipleProtocolInterfaces,
                                Service::HandleProtocol,
                                Service::UninstallMultipleProtocolInterfaces};

// What an assertion line may say after its location.
const char *const CONDITIONS[] = {"!EFI_ERROR (Status)",      "GuidHob != ((void *) 0)",
                                  "mHobList != ((void *) 0)", "gImageHandle != ((void *) 0)",
                                  "gST != ((void *) 0)",      "gBS != ((void *) 0)",
                                  "gRT != ((void *) 0)"};

bool StartsWith(const std::string &Text, size_t At, const std::string &Prefix) {
  return Text.compare(At, Prefix.size(), Prefix) == 0;
}

// The console text must be a run of the module's own lines; returns the assertion lines.
size_t CheckText(const std::string &Text) {
  const std::string Ipmi = "[IPMI] Set System GUID (Tavex OEM Command 0x41) to BMC Failed.\r\n";
  const std::string Status = "\r\nASSERT_EFI_ERROR (Status = ";
  const std::string Assert = "ASSERT [Quorvel] ";
  size_t At = 0, Assertions = 0;
  while (At < Text.size()) {
    if (StartsWith(Text, At, Ipmi)) {
      At += Ipmi.size();
    } else if (StartsWith(Text, At, Status)) {
      const size_t End = Text.find(")\r\n", At + Status.size());
      FUZZ_CHECK(End != std::string::npos, "an unfinished status line at " + std::to_string(At));
      At = End + 3;
    } else if (StartsWith(Text, At, Assert)) {
      const size_t End = Text.find("\r\n", At);
      FUZZ_CHECK(End != std::string::npos, "an unfinished assertion line");
      const std::string Line = Text.substr(At + Assert.size(), End - At - Assert.size());
      const size_t Colon = Line.find("): ");
      FUZZ_CHECK(Colon != std::string::npos, "an assertion line without a location: " + Line);
      const std::string Condition = Line.substr(Colon + 3);
      FUZZ_CHECK(std::find(std::begin(CONDITIONS), std::end(CONDITIONS), Condition) !=
                     std::end(CONDITIONS),
                 "an assertion the driver does not make: " + Line);
      ++Assertions;
      At = End + 2;
    } else {
      fuzz::Fail("text that is none of the module's lines at " + std::to_string(At) + ": \"" +
                 Text.substr(At, 60) + "\"");
    }
  }
  return Assertions;
}

struct Plan {
  UINT32 Required = 0;
  UINT32 Revision = fake::Firmware::DEFAULT_REVISION;
  bool Unload = false;
  bool HobList = true;
  uint8_t BaudByte = 0;
  uint32_t CmosMask = 0;
  int Variable = -1;  // MfgSystemUuid data size, -1 for none
  UINT32 VariableAttributes = 7;
  bool WriteProtocolAtEntry = false;
  int LaterInstalls = 0;
  int Ipmi = 0;  // 0 none, 1 a transport, 2 a null interface
  EFI_STATUS SendStatus = EFI_SUCCESS;
  std::vector<std::pair<Service, EFI_STATUS>> Failures;
  std::set<Service> Failed;
  bool SuperIoAbsent = false;
  uint8_t Activation3 = 0, Activation2 = 0;
  bool SidebandAbsent = false;
  uint32_t SidebandBar = 0xFD000004;
  uint32_t SidebandDecode = 0, SidebandEnable = 0;
  uint32_t LpcDword = 0;
  uint8_t Marker = 0;
  uint8_t Lcr[2] = {}, Dll[2] = {}, Iir = 0xC1;
};

Plan ReadPlan(FuzzedDataProvider &Input) {
  Plan P;
  if (Input.ConsumeIntegralInRange<int>(0, 7) == 0) {
    P.Required = Input.ConsumeIntegral<UINT32>();
    P.Revision = Input.ConsumeIntegral<UINT32>();
  }
  P.Unload = Input.ConsumeIntegralInRange<int>(0, 7) == 0;
  P.HobList = Input.ConsumeIntegralInRange<int>(0, 15) != 0;
  P.BaudByte = Input.ConsumeIntegral<uint8_t>();
  P.CmosMask = Input.ConsumeBool() ? 0x80000000 : Input.ConsumeIntegral<uint32_t>();
  P.Variable = Input.ConsumeIntegralInRange<int>(-1, 40);
  P.VariableAttributes =
      Input.ConsumeIntegralInRange<int>(0, 3) != 0 ? 7 : Input.ConsumeIntegral<uint8_t>();
  P.WriteProtocolAtEntry = Input.ConsumeBool();
  P.LaterInstalls = Input.ConsumeIntegralInRange<int>(0, 2);
  P.Ipmi = Input.ConsumeIntegralInRange<int>(0, 2);
  P.SendStatus = Input.ConsumeBool() ? EFI_SUCCESS : fuzz::PickStatus(Input);
  const int Failures = Input.ConsumeIntegralInRange<int>(0, 3);
  for (int Index = 0; Index < Failures; ++Index) {
    const Service Which =
        FAILABLE[Input.ConsumeIntegralInRange<size_t>(0, sizeof FAILABLE / sizeof FAILABLE[0] - 1)];
    P.Failures.push_back({Which, fuzz::PickStatus(Input)});
    P.Failed.insert(Which);
  }
  P.SuperIoAbsent = Input.ConsumeIntegralInRange<int>(0, 7) == 0;
  P.Activation3 = Input.ConsumeIntegral<uint8_t>();
  P.Activation2 = Input.ConsumeIntegral<uint8_t>();
  P.SidebandAbsent = Input.ConsumeIntegralInRange<int>(0, 7) == 0;
  if (Input.ConsumeBool()) {
    P.SidebandBar = Input.ConsumeIntegral<uint32_t>();
  }
  P.SidebandDecode = Input.ConsumeIntegral<uint32_t>();
  P.SidebandEnable = Input.ConsumeIntegral<uint32_t>();
  P.LpcDword = Input.ConsumeIntegral<uint32_t>();
  P.Marker = Input.ConsumeBool() ? 0 : Input.ConsumeIntegral<uint8_t>();
  for (int Uart = 0; Uart < 2; ++Uart) {
    P.Lcr[Uart] = Input.ConsumeIntegral<uint8_t>() & 0x7F;
    P.Dll[Uart] = Input.ConsumeIntegral<uint8_t>();
  }
  P.Iir = Input.ConsumeBool() ? 0xC1 : Input.ConsumeIntegral<uint8_t>();
  return P;
}

// The bus: ports, memory and configuration writes that the start-up may make.
void CheckBus(const sim::Machine &Machine, const Plan &P) {
  const bool SidebandUsed =
      !P.SidebandAbsent && P.SidebandBar != 0xFFFFFFFF && (P.SidebandBar & 0xFFFFFF00) != 0;
  const uint64_t Sideband = P.SidebandBar & 0xFFFFFF00;
  for (const sim::Access &Access : Machine.Trace()) {
    switch (Access.kind) {
      case sim::Access::Kind::IoWrite: {
        const uint64_t Port = Access.address;
        const bool Allowed = (Port >= 0x3F8 && Port <= 0x3FF) || (Port >= 0x2F8 && Port <= 0x2FF) ||
                             Port == 0x70 || Port == 0xCF8 || (Port >= 0xCFC && Port <= 0xCFF) ||
                             Port == 0x4E || Port == 0x4F;
        FUZZ_CHECK(Allowed, "start-up wrote " + Access.Describe());
        break;
      }
      case sim::Access::Kind::MmioRead:
      case sim::Access::Kind::MmioWrite:
        FUZZ_CHECK(SidebandUsed && (Access.address == Sideband + 0xEF2770 ||
                                    Access.address == Sideband + 0xEF2774),
                   "start-up touched memory: " + Access.Describe());
        break;
      case sim::Access::Kind::PciWrite:
        FUZZ_CHECK(Access.address == (uint64_t(0x1F) << 15 | 0x80),
                   "a configuration write besides the LPC decode dword: " + Access.Describe());
        break;
      default:
        break;
    }
  }
  FUZZ_CHECK(Machine.TraceDropped() == 0, "the trace overflowed");
}

void CheckChipset(sim::Machine &Machine, const Plan &P) {
  FUZZ_CHECK(Machine.LpcDecodeDword() == 0x340B1010, "the LPC decode dword");
  const bool SidebandUsed =
      !P.SidebandAbsent && P.SidebandBar != 0xFFFFFFFF && (P.SidebandBar & 0xFFFFFF00) != 0;
  const uint32_t Decode = SidebandUsed ? (P.SidebandDecode & ~0x1377u) | 0x1010 : P.SidebandDecode;
  const uint32_t Enable = SidebandUsed ? (P.SidebandEnable & ~0xFu) | 0xB : P.SidebandEnable;
  FUZZ_CHECK(Machine.Sideband().Decode() == Decode && Machine.Sideband().Enable() == Enable,
             "the sideband decode and enable registers");
  if (P.SuperIoAbsent) {
    return;
  }
  const auto &Writes = Machine.SuperIo().Writes();
  const bool Active = P.Activation3 == 0x01 || P.Activation2 == 0x01;
  FUZZ_CHECK(Writes.size() == (Active ? 2u : 12u),
             "Super I/O data writes: " + std::to_string(Writes.size()));
  FUZZ_CHECK(Writes[0].index == 0x07 && Writes[0].value == 0x03 && Writes[1].index == 0x07 &&
                 Writes[1].value == 0x02,
             "the activation probes select devices 3 and 2");
  if (!Active) {
    FUZZ_CHECK(Machine.SuperIo().IoBase(3) == 0x3F8 && Machine.SuperIo().IoBase(2) == 0x2F8 &&
                   Machine.SuperIo().Active(3) && Machine.SuperIo().Active(2),
               "both Super I/O UARTs set up");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::ArmMachineInvariants();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  FuzzedDataProvider Input(Data, Size);
  const Plan P = ReadPlan(Input);
  const std::vector<uint8_t> HobBytes = Input.ConsumeRemainingBytes<uint8_t>();
  const fuzz::FramedHobList List = fuzz::FrameHobList(HobBytes.data(), HobBytes.size());

  fuzz::Guarded([&] {
    ResetModuleGlobalsToLoadState();
    ScopedSettings Settings;
    Settings->RequiredFirmwareRevision = P.Required;
    Settings->UnloadSupported = P.Unload ? 1 : 0;

    sim::ScopedMachine Machine;
    Machine->Cmos().Write(0x6F, P.BaudByte);
    for (int Byte = 0; Byte < 4; ++Byte) {
      Machine->Cmos().Write(uint8_t(0x7A + Byte), uint8_t(P.CmosMask >> (8 * Byte)));
    }
    std::unique_ptr<sim::ExpectUnclaimedAccesses> NoSuperIo;
    if (P.SuperIoAbsent) {
      Machine->SuperIo().SetAbsent(true);
      NoSuperIo = std::make_unique<sim::ExpectUnclaimedAccesses>(0x4E, 0x4F);
    } else {
      Machine->SuperIo().SetRegister(3, 0x30, P.Activation3);
      Machine->SuperIo().SetRegister(2, 0x30, P.Activation2);
    }
    if (P.SidebandAbsent) {
      Machine->Sideband().SetAbsent(true);
    } else {
      Machine->Sideband().SetBar(P.SidebandBar);
    }
    Machine->Sideband().SetDecode(P.SidebandDecode);
    Machine->Sideband().SetEnable(P.SidebandEnable);
    Machine->FindPciFunction(0, 0x1F, 0)->Write32(0x80, P.LpcDword);
    Machine->SetEnvironmentMarker(P.Marker);
    fuzz::ScriptedUart Uarts[2] = {fuzz::ScriptedUart(0, 0x3F8, nullptr),
                                   fuzz::ScriptedUart(1, 0x2F8, nullptr)};
    for (int Uart = 0; Uart < 2; ++Uart) {
      Uarts[Uart].Attach(*Machine);
      Uarts[Uart].Lcr = P.Lcr[Uart];
      Uarts[Uart].Dll = P.Dll[Uart];
      Uarts[Uart].Iir.Steady = P.Iir;
    }

    fake::Firmware Firmware;
    Firmware.SetRevision(P.Revision);
    if (P.HobList) {
      Firmware.SetConfigurationTable(gEfiHobListGuid, List.Start());
    }
    if (P.Variable >= 0) {
      Firmware.SetVariableData(MFG_SYSTEM_UUID_NAME, gMfgSystemUuidVendorGuid, P.VariableAttributes,
                               std::vector<uint8_t>(size_t(P.Variable), 0x5A));
    }
    // Neighbours that must survive: the same name under another vendor, another name.
    Firmware.SetVariableData(MFG_SYSTEM_UUID_NAME, OTHER_VENDOR_GUID, 7, {1, 2, 3});
    Firmware.SetVariableData(u"MfgSystemUuid2", gMfgSystemUuidVendorGuid, 7, {4});
    if (P.WriteProtocolAtEntry) {
      Firmware.InstallProtocol(gEfiVariableWriteArchProtocolGuid, nullptr);
    }
    fake::RecordingIpmiTransport Ipmi;
    Ipmi.SetStatus(P.SendStatus);
    if (P.Ipmi == 1) {
      Ipmi.Install(Firmware);
    } else if (P.Ipmi == 2) {
      Firmware.InstallProtocol(gIpmiTransportProtocolGuid, nullptr);
    }
    for (const auto &[Which, Status] : P.Failures) {
      Firmware.FailNext(Which, Status);
    }
    const size_t HandlesBefore = Firmware.HandleCount();
    Machine->ClearTrace();
    Firmware.ClearCalls();

    const EFI_STATUS Status = DriverImageEntry(Firmware.ImageHandle(), Firmware.SystemTable());

    const bool Refused = P.Required != 0 && P.Revision < P.Required;
    if (Refused) {
      FUZZ_CHECK(Status == EFI_INCOMPATIBLE_VERSION, "refused: " + fake::StatusName(Status));
      FUZZ_CHECK(Firmware.Calls().empty() && Machine->Trace().empty() && Ipmi.Requests().empty(),
                 "a refused image does nothing");
      ResetModuleGlobalsToLoadState();
      return;
    }
    FUZZ_CHECK(Status == EFI_SUCCESS, "DriverImageEntry returned " + fake::StatusName(Status));
    FUZZ_CHECK(Firmware.Faults().empty(), "firmware would assert: " + Firmware.Faults()[0]);

    // The hand-off: one request at most, and only the 16 bytes of the first UUID HOB long
    // enough to hold them (a shorter one is passed over).
    const uint8_t *UuidHob = P.HobList ? List.FirstGuidHob(&gSystemUuidHobGuid, 40) : nullptr;
    const bool UuidUsable = UuidHob != nullptr;
    const auto &Requests = Ipmi.Requests();
    FUZZ_CHECK(Requests.size() <= 1, std::to_string(Requests.size()) + " IPMI requests");
    if (!Requests.empty()) {
      FUZZ_CHECK(UuidUsable && P.Ipmi == 1, "a request without a usable UUID HOB and transport");
      FUZZ_CHECK(Requests[0].CommandData == UuidHob + 24 && Requests[0].CommandDataSize == 16 &&
                     Requests[0].NetFunction == 0x30 && Requests[0].Lun == 0 &&
                     Requests[0].Command == 0x41 && Requests[0].This == Ipmi.Transport(),
                 "the request is the OEM Set System GUID of the first UUID HOB long enough");
    } else {
      FUZZ_CHECK(!(UuidUsable && P.Ipmi == 1 && P.Failures.empty()),
                 "a usable UUID HOB and transport, and nothing sent");
    }

    // Later installs of the variable write protocol run the notification, if there is one.
    for (int Install = 0; Install < P.LaterInstalls; ++Install) {
      Firmware.InstallProtocol(gEfiVariableWriteArchProtocolGuid, nullptr);
    }

    // Variables: only MfgSystemUuid may go, and only when it fits 16 bytes.
    const bool Deleted =
        P.Variable >= 0 && !Firmware.FindVariable(MFG_SYSTEM_UUID_NAME, gMfgSystemUuidVendorGuid);
    // A GetVariable made to answer without an error (and without reading anything) is taken
    // at its word: the variable is then deleted whatever its size.
    bool GetVariableLied = false;
    for (const auto &[Which, Injected] : P.Failures) {
      GetVariableLied |= Which == Service::GetVariable && (Injected >> 63) == 0;
    }
    FUZZ_CHECK(!Deleted || P.Variable <= 16 || GetVariableLied,
               "a variable of " + std::to_string(P.Variable) + " bytes was deleted");
    // Only once variable writes are possible: the protocol was there, was installed later, or
    // a lookup made to answer without an error said it was there.
    bool LocateLied = false;
    for (const auto &[Which, Injected] : P.Failures) {
      LocateLied |= Which == Service::LocateProtocol && (Injected >> 63) == 0;
    }
    FUZZ_CHECK(!Deleted || P.WriteProtocolAtEntry || P.LaterInstalls > 0 || LocateLied,
               "MfgSystemUuid was deleted before variable writes were possible");
    FUZZ_CHECK(Firmware.FindVariable(MFG_SYSTEM_UUID_NAME, OTHER_VENDOR_GUID).has_value() &&
                   Firmware.FindVariable(u"MfgSystemUuid2", gMfgSystemUuidVendorGuid).has_value(),
               "another variable was deleted");
    const bool Reachable = P.WriteProtocolAtEntry || P.LaterInstalls > 0;
    if (P.Variable >= 0 && P.Variable <= 16 && P.VariableAttributes == 7 && Reachable &&
        P.Failures.empty()) {
      FUZZ_CHECK(Deleted, "MfgSystemUuid of " + std::to_string(P.Variable) + " bytes survived");
    }

    // Protocols: the mask protocol, on the image handle, is all the driver installs.
    for (EFI_HANDLE Handle : Firmware.HandlesWith(gDebugMaskProtocolGuid)) {
      FUZZ_CHECK(Handle == Firmware.ImageHandle() &&
                     IsDebugMaskInterface(Firmware.InterfaceOn(Handle, gDebugMaskProtocolGuid)),
                 "the debug mask protocol elsewhere than on the image handle");
    }
    if (P.Failures.empty()) {
      FUZZ_CHECK(IsDebugMaskInterface(
                     Firmware.InterfaceOn(Firmware.ImageHandle(), gDebugMaskProtocolGuid)),
                 "the debug mask protocol is not installed");
    }
    FUZZ_CHECK(Firmware.HandleCount() == HandlesBefore + size_t(P.LaterInstalls),
               "the driver created handles");
    const auto Events = Firmware.Events();
    FUZZ_CHECK(Events.size() <= 1, std::to_string(Events.size()) + " events");
    for (const fake::EventRecord &Event : Events) {
      FUZZ_CHECK(Event.Type == EVT_NOTIFY_SIGNAL && Event.NotifyTpl == TPL_CALLBACK &&
                     Event.Context == nullptr && !Event.Closed,
                 "the notification event is EVT_NOTIFY_SIGNAL at TPL_CALLBACK, never closed");
      FUZZ_CHECK(!P.WriteProtocolAtEntry || P.Failed.count(Service::LocateProtocol) == 1,
                 "an event although variable writes were possible");
    }

    CheckBus(*Machine, P);
    CheckChipset(*Machine, P);
    const std::string Text0(Uarts[0].Thr.begin(), Uarts[0].Thr.end());
    const std::string Text1(Uarts[1].Thr.begin(), Uarts[1].Thr.end());
    FUZZ_CHECK(Text0 == Text1, "the UARTs got different text");
    const size_t Assertions = CheckText(Text0);
    FUZZ_CHECK(Assertions <= Machine->Debugger().Breakpoints(),
               "an assertion line without its breakpoint");

    if (P.Unload && Firmware.LoadedImage()->Unload != nullptr) {
      // An unload either removes everything the image installed, or refuses and leaves the
      // image as it was: nothing may stay behind that points into a freed image.
      const bool MaskBefore = IsDebugMaskInterface(
          Firmware.InterfaceOn(Firmware.ImageHandle(), gDebugMaskProtocolGuid));
      const EFI_STATUS Status = Firmware.LoadedImage()->Unload(Firmware.ImageHandle());
      const bool MaskAfter = IsDebugMaskInterface(
          Firmware.InterfaceOn(Firmware.ImageHandle(), gDebugMaskProtocolGuid));
      if (EFI_ERROR(Status)) {
        FUZZ_CHECK(MaskAfter == MaskBefore, "a refused unload changed the mask protocol");
      } else {
        // Firmware's uninstall removes the protocol when it reports success; only a status
        // that the fake was told to return without doing the work (success or a warning) can
        // leave the protocol behind an uninstall that "succeeded".
        bool UninstallWarned = false;
        for (const auto &[Which, Injected] : P.Failures) {
          UninstallWarned |=
              Which == Service::UninstallMultipleProtocolInterfaces && !EFI_ERROR(Injected);
        }
        FUZZ_CHECK(
            !MaskAfter || UninstallWarned,
            "an unload left the debug mask protocol installed (unload " + fake::StatusName(Status) +
                ", mask before: " + (MaskBefore ? "yes" : "no") + ", uninstalls " +
                std::to_string(Firmware.Count(Service::UninstallMultipleProtocolInterfaces)) + ")");
        for (const fake::EventRecord &Event : Firmware.Events()) {
          FUZZ_CHECK(Event.Closed, "an unload left the notification event open");
        }
      }
    }
    ResetModuleGlobalsToLoadState();
  });
  return 0;
}
