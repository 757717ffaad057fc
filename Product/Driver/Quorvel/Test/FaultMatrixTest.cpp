// Every firmware service the driver calls, made to fail in each way firmware can fail, one at
// a time, on an otherwise good boot. For each cell: the image entry's status, the text on both
// UARTs (status names included), what became of MfgSystemUuid and whether the debug mask
// protocol is on the image handle.
//
// The rows are generated: services x outcomes, and the expectation of each cell comes from
// the rules of the driver below, one rule per service, not from a written-out table.
#include <map>
#include <regex>
#include <set>
#include <string>

#include "Product/Driver/Quorvel/Test/BootWorld.h"
#include "Product/Library/DebugPrintMask/DebugPrintMask.h"
#include "Simulation/ScopedSettings.h"

namespace quorvel_test {
namespace {

// The services the driver calls. LocateProtocol appears once per GUID it is asked for, and
// RaiseTPL/RestoreTPL as the pair the mask query makes.
enum class Call {
  LocateIpmiTransport,
  LocateVariableWrite,
  CreateEvent,
  RegisterProtocolNotify,
  GetVariable,
  SetVariable,
  InstallMultipleProtocolInterfaces,
  UninstallMultipleProtocolInterfaces,
  HandleProtocol,
  RaiseRestoreTpl,
  SendIpmiCommand,
};

constexpr Call CALLS[] = {Call::LocateIpmiTransport,
                          Call::LocateVariableWrite,
                          Call::CreateEvent,
                          Call::RegisterProtocolNotify,
                          Call::GetVariable,
                          Call::SetVariable,
                          Call::InstallMultipleProtocolInterfaces,
                          Call::UninstallMultipleProtocolInterfaces,
                          Call::HandleProtocol,
                          Call::RaiseRestoreTpl,
                          Call::SendIpmiCommand};

const char *CallName(Call Which) {
  switch (Which) {
    case Call::LocateIpmiTransport:
      return "LocateProtocolIpmiTransport";
    case Call::LocateVariableWrite:
      return "LocateProtocolVariableWrite";
    case Call::CreateEvent:
      return "CreateEvent";
    case Call::RegisterProtocolNotify:
      return "RegisterProtocolNotify";
    case Call::GetVariable:
      return "GetVariable";
    case Call::SetVariable:
      return "SetVariable";
    case Call::InstallMultipleProtocolInterfaces:
      return "InstallMultipleProtocolInterfaces";
    case Call::UninstallMultipleProtocolInterfaces:
      return "UninstallMultipleProtocolInterfaces";
    case Call::HandleProtocol:
      return "HandleProtocol";
    case Call::RaiseRestoreTpl:
      return "RaiseRestoreTpl";
    case Call::SendIpmiCommand:
      return "SendIpmiCommand";
  }
  return "?";
}

// How a call goes wrong. RaiseTPL and RestoreTPL return no status: what they can get "wrong"
// for the driver is the TPL they report, so their outcomes are the caller's TPL.
struct Outcome {
  const char *Name;
  EFI_STATUS Status;
  const char *StatusText;  // as %r prints it
  bool NullOut;            // success that hands back no interface or event
  EFI_TPL Tpl;             // RaiseTPL/RestoreTPL only
};

constexpr Outcome STATUSES[] = {
    {"NotFound", EFI_NOT_FOUND, "Not Found", false, 0},
    {"DeviceError", EFI_DEVICE_ERROR, "Device Error", false, 0},
    {"OutOfResources", EFI_OUT_OF_RESOURCES, "Out of Resources", false, 0},
    {"WarningStaleData", EFI_WARN_STALE_DATA, "Warning Stale Data", false, 0},
    {"SuccessWithNullOut", EFI_SUCCESS, "Success", true, 0},
};

constexpr Outcome TPLS[] = {
    {"AtApplication", EFI_SUCCESS, "", false, TPL_APPLICATION},
    {"AtCallback", EFI_SUCCESS, "", false, TPL_CALLBACK},
    {"AtNotify", EFI_SUCCESS, "", false, TPL_NOTIFY},
};

// Calls that hand back an interface or an event through a pointer: those can succeed with
// nothing in it.
bool HasOutPointer(Call Which) {
  return Which == Call::LocateIpmiTransport || Which == Call::LocateVariableWrite ||
         Which == Call::CreateEvent || Which == Call::HandleProtocol;
}

struct Cell {
  Call Which;
  Outcome How;
};

// Names the cell in test listings instead of dumping its bytes.
void PrintTo(const Cell &C, std::ostream *Os) { *Os << CallName(C.Which) << " " << C.How.Name; }

std::vector<Cell> AllCells() {
  std::vector<Cell> Cells;
  for (Call Which : CALLS) {
    if (Which == Call::RaiseRestoreTpl) {
      for (const Outcome &How : TPLS) {
        Cells.push_back({Which, How});
      }
      continue;
    }
    for (const Outcome &How : STATUSES) {
      // SendIpmiCommand hands back only bytes in the driver's own buffer.
      if (!How.NullOut || HasOutPointer(Which)) {
        Cells.push_back({Which, How});
      }
    }
  }
  return Cells;
}

// ---- Where the status assertions are ----

// A status assertion site: the service whose failure the driver asserts on there, and the file
// the assertion names. Which line of that file it names is the build's: the test takes it from
// what the product printed in a run of its own in which that service alone failed, with a
// status no cell of the matrix uses (the witness run, below), and holds every cell that
// asserts at the site to the same line.
struct Site {
  Call Witness;
  const char *File;  // the last component of the path the assertion line names
};

const Site CREATE_EVENT = {Call::CreateEvent, "Quorvel.cpp"};
const Site REGISTER_NOTIFY = {Call::RegisterProtocolNotify, "Quorvel.cpp"};
const Site MASK_DESTRUCTOR = {Call::UninstallMultipleProtocolInterfaces, "AutoGen.cpp"};
const Site HANDLE_PROTOCOL = {Call::HandleProtocol, "UefiDriverEntryPoint.cpp"};
const Site SITES[] = {CREATE_EVENT, REGISTER_NOTIFY, MASK_DESTRUCTOR, HANDLE_PROTOCOL};

constexpr Outcome WITNESS_OUTCOME = {"AccessDenied", EFI_ACCESS_DENIED, "Access Denied", false, 0};

std::string StatusLine(const char *StatusText) {
  return std::string("\r\nASSERT_EFI_ERROR (Status = ") + StatusText + ")\r\n";
}

// The assertion line the witness run for Where printed: "ASSERT [Quorvel] <path>(<line>):
// !EFI_ERROR (Status)" and its line end. Defined with the world below.
std::string WitnessSiteLine(const Site &Where);

// The same, from one witness run per site for the whole matrix.
const std::string &SiteLine(const Site &Where) {
  static std::map<Call, std::string> Lines;
  auto Found = Lines.find(Where.Witness);
  if (Found == Lines.end()) {
    Found = Lines.emplace(Where.Witness, WitnessSiteLine(Where)).first;
  }
  return Found->second;
}

// What a failed status assertion sends: the status line at DEBUG_LEVEL_ERROR, then the
// assertion line with its site.
std::string StatusAssertion(const char *StatusText, const Site &Where) {
  return StatusLine(StatusText) + SiteLine(Where);
}

const char IPMI_FAILURE[] = "[IPMI] Set System GUID (Tavex OEM Command 0x41) to BMC Failed.\r\n";

// ---- What the driver's rules say a cell does ----

struct Expected {
  std::string Text;          // on each UART
  unsigned Breakpoints = 0;  // one per failed assertion, printed or not
  bool VariableDeleted = true;
  bool MaskProtocolInstalled = true;
  bool UnloadAttached = false;  // only with UnloadSupported
  bool RegisterProtocolNotifyCalled = false;
  bool GuidSent = true;  // the one IPMI request was made (whatever the BMC answered)
};

bool IsError(EFI_STATUS Status) { return (Status >> 63) != 0; }

Expected Expect(const Cell &C) {
  Expected E;
  const EFI_STATUS S = C.How.Status;
  switch (C.Which) {
    case Call::LocateIpmiTransport:
      // Any status but success, and success without an interface, end the hand-off quietly.
      E.GuidSent = false;
      break;
    case Call::LocateVariableWrite:
      if (IsError(S)) {
        // Deferred: the event is registered, and the protocol already installed never
        // signals it in this boot.
        E.VariableDeleted = false;
        E.RegisterProtocolNotifyCalled = true;
      }
      break;
    case Call::CreateEvent:
      E.RegisterProtocolNotifyCalled = true;
      E.VariableDeleted = false;
      if (IsError(S)) {
        E.Text += StatusAssertion(C.How.StatusText, CREATE_EVENT);
        ++E.Breakpoints;
      }
      // No event came back, so the registration is refused for want of one.
      E.Text += StatusAssertion("Invalid Parameter", REGISTER_NOTIFY);
      ++E.Breakpoints;
      break;
    case Call::RegisterProtocolNotify:
      E.RegisterProtocolNotifyCalled = true;
      // Not registered (an error, or a warning from a call that did nothing): the later
      // installation of the protocol does not signal the event.
      E.VariableDeleted = false;
      if (IsError(S)) {
        E.Text += StatusAssertion(C.How.StatusText, REGISTER_NOTIFY);
        ++E.Breakpoints;
      }
      break;
    case Call::GetVariable:
      // Only an error keeps the variable; a warning is taken as a read that fitted.
      E.VariableDeleted = !IsError(S);
      break;
    case Call::SetVariable:
      E.VariableDeleted = false;
      break;
    case Call::InstallMultipleProtocolInterfaces:
      E.MaskProtocolInstalled = false;
      if (IsError(S)) {
        // Asserted before the console is set up: the UARTs still have no FIFOs, so the
        // console refuses the text, and only the breakpoint shows it.
        ++E.Breakpoints;
      }
      break;
    case Call::UninstallMultipleProtocolInterfaces:
      // The unload ran the destructor, which failed: the protocol stays.
      E.UnloadAttached = true;
      if (IsError(S)) {
        E.Text += StatusAssertion(C.How.StatusText, MASK_DESTRUCTOR);
        ++E.Breakpoints;
      }
      break;
    case Call::HandleProtocol:
      if (IsError(S)) {
        E.Text += StatusAssertion(C.How.StatusText, HANDLE_PROTOCOL);
        ++E.Breakpoints;
      }
      // A warning or a success without the loaded image leaves nothing to attach to.
      break;
    case Call::RaiseRestoreTpl:
      // This world's BMC refuses the GUID. The mask settles (from CMOS) only when the query
      // finds the TPL at TPL_CALLBACK or below; above it the mask stays 0, and DEBUG lines
      // are dropped.
      if (C.How.Tpl <= TPL_CALLBACK) {
        E.Text = IPMI_FAILURE;
      }
      break;
    case Call::SendIpmiCommand:
      E.Text = IPMI_FAILURE;
      break;
  }
  return E;
}

// ---- The world ----

// LocateProtocol failing for one GUID only; every other lookup goes to the firmware.
struct LocateFault {
  const EFI_GUID *Guid = nullptr;
  EFI_STATUS Status = EFI_SUCCESS;
  EFI_LOCATE_PROTOCOL Firmware = nullptr;
};
LocateFault gLocateFault;

EFI_STATUS EFIAPI LocateProtocolFailingOneGuid(const EFI_GUID *Protocol, VOID *Registration,
                                               VOID **Interface) {
  if (fake::SameGuid(*Protocol, *gLocateFault.Guid)) {
    *Interface = nullptr;
    return gLocateFault.Status;
  }
  return gLocateFault.Firmware(Protocol, Registration, Interface);
}

fake::Service InjectedService(Call Which) {
  switch (Which) {
    case Call::CreateEvent:
      return fake::Service::CreateEvent;
    case Call::RegisterProtocolNotify:
      return fake::Service::RegisterProtocolNotify;
    case Call::GetVariable:
      return fake::Service::GetVariable;
    case Call::SetVariable:
      return fake::Service::SetVariable;
    case Call::InstallMultipleProtocolInterfaces:
      return fake::Service::InstallMultipleProtocolInterfaces;
    case Call::UninstallMultipleProtocolInterfaces:
      return fake::Service::UninstallMultipleProtocolInterfaces;
    case Call::HandleProtocol:
      return fake::Service::HandleProtocol;
    default:
      throw std::logic_error("no single service to inject into");
  }
}

// One cell's boot: a good boot with the cell's fault armed, then, for the unload row, the
// unload with the destructor's call failing.
class CellWorld : public BootWorld {
 public:
  void TestBody() override {}

  void Run(const Cell &C) {
    const bool Deferred = C.Which == Call::CreateEvent || C.Which == Call::RegisterProtocolNotify;
    Settings->UnloadSupported = Unloadable(C) ? 1 : 0;
    PublishHobs();
    Ipmi.Install(Firmware);
    if (!Deferred) {
      InstallVariableWriteProtocol();
    }
    StoreMfgSystemUuid(16);
    Machine->Cmos().Write(0x7D, 0x80);  // mask 0x80000000: error lines are printed

    switch (C.Which) {
      case Call::LocateIpmiTransport:
      case Call::LocateVariableWrite:
        gLocateFault.Guid = C.Which == Call::LocateIpmiTransport
                                ? &gIpmiTransportProtocolGuid
                                : &gEfiVariableWriteArchProtocolGuid;
        gLocateFault.Status = C.How.Status;
        gLocateFault.Firmware = Firmware.BootServices()->LocateProtocol;
        Firmware.BootServices()->LocateProtocol = LocateProtocolFailingOneGuid;
        break;
      case Call::RaiseRestoreTpl:
        Ipmi.SetStatus(EFI_DEVICE_ERROR);
        Firmware.SetCurrentTpl(C.How.Tpl);
        break;
      case Call::SendIpmiCommand:
        Ipmi.SetStatus(C.How.Status);
        break;
      case Call::UninstallMultipleProtocolInterfaces:
        break;  // armed after the boot, for the unload
      default:
        Firmware.FailNext(InjectedService(C.Which), C.How.Status);
        break;
    }

    EXPECT_EQ(Boot(), EFI_SUCCESS);

    if (C.Which == Call::RaiseRestoreTpl) {
      Firmware.SetCurrentTpl(TPL_APPLICATION);
    }
    if (Deferred) {
      // Variable writes become possible after the entry: the notification, if registered,
      // runs.
      InstallVariableWriteProtocol();
    }
    if (C.Which == Call::UninstallMultipleProtocolInterfaces) {
      ASSERT_NE(Firmware.LoadedImage()->Unload, nullptr);
      Firmware.FailNext(fake::Service::UninstallMultipleProtocolInterfaces, C.How.Status);
      // A warning is a removal that went through; an error refuses the unload with its status.
      const bool Refused = EFI_ERROR(C.How.Status);
      EXPECT_EQ(Firmware.LoadedImage()->Unload(Firmware.ImageHandle()),
                Refused ? C.How.Status : EFI_SUCCESS)
          << "an unload that cannot remove the mask protocol refuses with that status";
      if (Refused) {
        EXPECT_NE(Firmware.InterfaceOn(Firmware.ImageHandle(), gDebugMaskProtocolGuid), nullptr)
            << "a refused unload leaves the protocol installed";
      }
    }
  }

  static bool Unloadable(const Cell &C) {
    return C.Which == Call::HandleProtocol || C.Which == Call::UninstallMultipleProtocolInterfaces;
  }

  using BootWorld::Firmware;
  using BootWorld::Ipmi;
  using BootWorld::Machine;
  using BootWorld::MfgSystemUuidPresent;
  using BootWorld::Sent;

 private:
  ScopedSettings Settings;
};

std::string WitnessSiteLine(const Site &Where) {
  CellWorld World;
  World.Run({Where.Witness, WITNESS_OUTCOME});
  const std::string Text = World.Sent(0);
  EXPECT_EQ(World.Sent(1), Text) << "both UARTs carry the same text";

  const std::string Status = StatusLine(WITNESS_OUTCOME.StatusText);
  const size_t At = Text.find(Status);
  const size_t End = At == std::string::npos ? At : Text.find("\r\n", At + Status.size());
  if (End == std::string::npos) {
    ADD_FAILURE() << "no status assertion after " << CallName(Where.Witness) << " failed with "
                  << Status << "; the UART text: " << Text;
    return "(no assertion line)";
  }
  const std::string Line = Text.substr(At + Status.size(), End + 2 - At - Status.size());

  // The form of the line, and the file it names.
  static const std::regex ASSERTION_LINE(
      R"(ASSERT \[Quorvel\] (?:[^\r\n]*/)?([^/\r\n]+)\([1-9][0-9]*\): !EFI_ERROR \(Status\)\r\n)");
  std::smatch Parts;
  if (!std::regex_match(Line, Parts, ASSERTION_LINE)) {
    ADD_FAILURE() << "not an assertion line: " << Line;
  } else {
    EXPECT_EQ(Parts[1].str(), Where.File) << Line;
  }
  return Line;
}

// The witnesses name four different assertions: a cell that asserts at the wrong site cannot
// match the line of the right one.
TEST(FaultMatrixSites, EachSiteHasAnAssertionLineOfItsOwn) {
  std::set<std::string> Lines;
  for (const Site &Where : SITES) {
    SCOPED_TRACE(CallName(Where.Witness));
    const std::string Line = WitnessSiteLine(Where);
    EXPECT_TRUE(Lines.insert(Line).second) << "shared with another site: " << Line;
  }
}

class FaultMatrix : public ::testing::TestWithParam<Cell> {};

TEST_P(FaultMatrix, OneFailingServiceOnAGoodBoot) {
  const Cell C = GetParam();
  const Expected E = Expect(C);  // before this cell's world: the witness runs have their own

  CellWorld World;
  World.Run(C);
  fake::Firmware &Firmware = World.Firmware;

  EXPECT_EQ(World.Sent(0), E.Text);
  EXPECT_EQ(World.Sent(1), E.Text);
  EXPECT_EQ(World.Machine->Debugger().Breakpoints(), E.Breakpoints);
  EXPECT_EQ(!World.MfgSystemUuidPresent(), E.VariableDeleted);
  const auto *MaskInterface = static_cast<const DEBUG_MASK_INTERFACE *>(
      Firmware.InterfaceOn(Firmware.ImageHandle(), gDebugMaskProtocolGuid));
  EXPECT_EQ(MaskInterface != nullptr && MaskInterface->DebugMaskGet == DebugMaskGet,
            E.MaskProtocolInstalled);
  if (CellWorld::Unloadable(C)) {
    EXPECT_EQ(Firmware.LoadedImage()->Unload != nullptr, E.UnloadAttached);
  }
  EXPECT_EQ(Firmware.Count(fake::Service::RegisterProtocolNotify) > 0,
            E.RegisterProtocolNotifyCalled);
  EXPECT_EQ(World.Ipmi.Requests().size(), E.GuidSent ? 1u : 0u);
  EXPECT_TRUE(Firmware.Faults().empty()) << Firmware.Faults().front();
}

INSTANTIATE_TEST_SUITE_P(EveryServiceEveryWay, FaultMatrix, ::testing::ValuesIn(AllCells()),
                         [](const ::testing::TestParamInfo<Cell> &Info) {
                           return std::string(CallName(Info.param.Which)) + "_" +
                                  Info.param.How.Name;
                         });

}  // namespace
}  // namespace quorvel_test
