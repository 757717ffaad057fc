// Builds the scenario's world, boots the driver in it, and gathers the facts.
#include "tools/QuorvelSim/Runner.h"

#include <Guid/ModuleGuids.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <regex>
#include <stdexcept>

#include "Product/Driver/Quorvel/Quorvel.h"
#include "Product/Kit/UefiDriverEntryPoint.h"
#include "Product/Library/DebugPrintMask/DebugPrintMask.h"
#include "Simulation/FreshImage.h"
#include "Simulation/ScopedSettings.h"
#include "tools/QuorvelSim/HexText.h"
#include "tools/QuorvelSim/KcsExchange.h"
#include "tools/QuorvelSim/ScenarioJson.h"

namespace qsim {
namespace {

using fake::Service;

// ---- Placing firmware calls on the machine's time line ----

class Recorder {
 public:
  // Only references are kept, so the machine, the firmware and the scenario must outlive the
  // recorder.
  Recorder(sim::Machine &Machine, fake::Firmware &Firmware, const Scenario &Setup)
      : mMachine(Machine), mFirmware(Firmware), mSetup(Setup) {}

  // Dropped accesses are counted too, so the trace index stays a true position after the trace has
  // filled up. Each call takes a fresh sequence number; that number, not the time, orders the
  // events, since several can begin at the same nanosecond.
  Mark Now() {
    return {mMachine.Trace().size() + mMachine.TraceDropped(), mMachine.NowNs(), ++mSequence};
  }

  // A service call is starting: note where, and arm a planned failure for it. Returns the
  // call's place in the fake's log, for AfterCall.
  size_t BeforeCall(Service Which) {
    // The log's length before the call is the index its own entry will get, which is how Timeline
    // later matches a log entry to its mark.
    const size_t Index = mFirmware.Calls().size();
    // The TPL is read before the service runs, so a RaiseTPL call is listed at the level it was
    // made from. EndNs stays empty until AfterCall fills it in.
    mCallMarks[Index] = {Now(), mDepth, mFirmware.CurrentTpl(), std::nullopt};
    // Counting is per service and starts at 0. With Skip 2 and Count 1, calls 0 and 1 go through,
    // call 2 fails and call 3 goes through again; with Always, every call from number 2 on fails.
    const unsigned Number = mCounts[Which]++;
    for (const FailureSetup &Failure : mSetup.Failures) {
      if (Failure.Which == Which && Number >= Failure.Skip &&
          (Failure.Always || Number < Failure.Skip + Failure.Count)) {
        // The failure is armed for one call at a time, just before that call. The first matching
        // plan wins and ends the search, so overlapping plans do not arm two failures for the same
        // call.
        mFirmware.FailNext(Which, Failure.Status, 1);
        break;
      }
    }
    return Index;
  }
  void AfterCall(size_t Index) { mCallMarks[Index].EndNs = mMachine.NowNs(); }
  sim::Machine &Machine() { return mMachine; }

  // Returns an index and not a reference, because a later note may make the vector reallocate.
  // SendForwarder uses the index to complete its note once the transport has answered.
  size_t Note(TimelineKind Kind, std::string Text) {
    mOwn.push_back({Kind, Now(), mDepth, std::move(Text), mFirmware.CurrentTpl(), std::nullopt});
    return mOwn.size() - 1;
  }
  // The reference holds until the next Note; fetch it again after anything that may add one.
  TimelineEvent &Own(size_t Index) { return mOwn[Index]; }

  // Firmware calls (from the fake's own log) and the runner's notes, in the order they began.
  // A logged call that did not pass a forwarder (one the fake makes inside another service)
  // sits right after the call before it.
  std::vector<TimelineEvent> Timeline(std::vector<CallResult> *Calls) const {
    // The sort key: Sequence places the event, and Sub orders the unmarked calls that share the
    // mark of the call before them.
    struct Keyed {
      uint64_t Sequence;
      unsigned Sub;
      TimelineEvent Event;
    };
    std::vector<Keyed> All;
    Mark Previous;
    unsigned PreviousDepth = 0;
    EFI_TPL PreviousTpl = TPL_APPLICATION;
    unsigned Sub = 0;
    const std::vector<fake::ServiceCall> &Log = mFirmware.Calls();
    for (size_t I = 0; I < Log.size(); ++I) {
      auto Found = mCallMarks.find(I);
      // A log entry without a mark borrows the place and TPL of the last marked call and is shown
      // one level deeper, with no end time. If a call with sequence 7 is followed by two unmarked
      // ones, their keys are (7,0), (7,1) and (7,2).
      Mark At = Previous;
      unsigned Depth = PreviousDepth + 1;
      EFI_TPL Tpl = PreviousTpl;
      std::optional<uint64_t> EndNs;
      if (Found != mCallMarks.end()) {
        EndNs = Found->second.EndNs;
        At = Found->second.At;
        Depth = Found->second.Depth;
        Tpl = Found->second.Tpl;
        Previous = At;
        PreviousDepth = Depth;
        PreviousTpl = Tpl;
        Sub = 0;
      } else {
        ++Sub;
      }
      All.push_back(
          {At.Sequence, Sub, {TimelineKind::FirmwareCall, At, Depth, Log[I].Text, Tpl, EndNs}});
      // Calls is filled in the order of the fake's log, before the sort, so its order can differ
      // from that of the returned events. The pointer must not be null.
      Calls->push_back(
          {fake::ServiceName(Log[I].Which), Log[I].Text, Log[I].Status, At, Depth, Tpl, EndNs});
    }
    // Notes draw their numbers from the same counter as the marked calls, so a note and a marked
    // call cannot share a sequence number and Sub 0 is enough here.
    for (const TimelineEvent &Event : mOwn) {
      All.push_back({Event.At.Sequence, 0, Event});
    }
    std::stable_sort(All.begin(), All.end(), [](const Keyed &A, const Keyed &B) {
      return A.Sequence != B.Sequence ? A.Sequence < B.Sequence : A.Sub < B.Sub;
    });
    std::vector<TimelineEvent> Events;
    for (Keyed &K : All) Events.push_back(std::move(K.Event));
    return Events;
  }

  // How many forwarded calls are open right now. Nested raises and lowers it, and BeforeCall and
  // Note copy it into what they record.
  unsigned mDepth = 0;
  // Set by ForwardedTables when the run has a transport; SendForwarder calls through it, and the
  // destructor of ForwardedTables puts it back.
  IPMI_SEND_COMMAND mOriginalSend = nullptr;
  // Null when the run is not being recorded; SendForwarder then neither writes a KCS exchange nor
  // moves the machine's time on for it.
  Recording *mRecording = nullptr;
  // One entry for each send that returned, in order. GatherFirmware pairs these by position with
  // the requests the fake transport logged.
  std::vector<std::pair<size_t, EFI_STATUS>> mSends;  // note index, status returned

 private:
  sim::Machine &mMachine;
  fake::Firmware &mFirmware;
  const Scenario &mSetup;
  uint64_t mSequence = 0;
  struct CallMark {
    Mark At;
    unsigned Depth;
    EFI_TPL Tpl;
    std::optional<uint64_t> EndNs;
  };
  // Keyed by index in the fake's log. An entry that is missing here tells Timeline that the call
  // did not come through a forwarder.
  std::map<size_t, CallMark> mCallMarks;
  std::map<Service, unsigned> mCounts;
  std::vector<TimelineEvent> mOwn;
};

// The service functions have fixed signatures with no room for a context pointer, so the
// forwarders find the recorder here. It is set while a ForwardedTables object lives, which also
// means that one such object may exist at a time.
Recorder *gRecorder = nullptr;

// Puts whatever is recorded during its lifetime one level deeper; the destructor undoes this when
// an exception unwinds the call as well.
struct Nested {
  Nested() { ++gRecorder->mDepth; }
  ~Nested() { --gRecorder->mDepth; }
  Nested(const Nested &) = delete;
  Nested &operator=(const Nested &) = delete;
};

// A forwarded service call from its start to its return (also when it throws).
struct Call {
  explicit Call(Service Which) : Index(gRecorder->BeforeCall(Which)) {}
  ~Call() { gRecorder->AfterCall(Index); }
  Call(const Call &) = delete;
  Call &operator=(const Call &) = delete;
  // The order of these two members matters. Index is initialised first, so BeforeCall records the
  // call at its caller's depth, and only then does Inside raise the depth for what happens within
  // the call. Swapped, each call would be listed one level too deep.
  size_t Index;
  Nested Inside;
};

// Keyed by the service as well as by the function type, so that two services with the same
// signature still get an Original of their own.
template <Service Which, typename Function>
struct Forwarder;

template <Service Which, typename Result, typename... Arguments>
struct Forwarder<Which, Result(EFIAPI *)(Arguments...)> {
  static inline Result(EFIAPI *Original)(Arguments...) = nullptr;
  static Result EFIAPI Call(Arguments... Args) {
    // The word struct is needed, since inside this class the plain name Call means the static
    // function. Span lives until the original has returned, so the end time covers the whole
    // service.
    const struct Call Span(Which);
    return Original(Args...);
  }
};

// Saves the slot before replacing it. Run on a slot that already holds this forwarder, it would
// store the forwarder as its own original and the next call would recurse without end, so the
// tables must be restored between two uses.
template <Service Which, typename Function>
void Forward(Function &Slot) {
  Forwarder<Which, Function>::Original = Slot;
  Slot = &Forwarder<Which, Function>::Call;
}

// The two variadic services: read the (GUID, interface) pairs up to the terminating null and
// pass them on explicitly.
constexpr size_t MAX_PAIRS = 4;

// C++ cannot pass on a variable argument list whose length is known only at run time, hence one
// call per count. The default case stands for exactly four pairs and relies on QSIM_READ_PAIRS
// refusing more; raising MAX_PAIRS needs further cases here.
template <typename Function, typename Handle>
EFI_STATUS ForwardPairs(Function Original, Handle H, void *const *P, size_t Pairs) {
  switch (Pairs) {
    case 0:
      return Original(H, nullptr);
    case 1:
      return Original(H, P[0], P[1], nullptr);
    case 2:
      return Original(H, P[0], P[1], P[2], P[3], nullptr);
    case 3:
      return Original(H, P[0], P[1], P[2], P[3], P[4], P[5], nullptr);
    default:
      return Original(H, P[0], P[1], P[2], P[3], P[4], P[5], P[6], P[7], nullptr);
  }
}

// Kept by hand, because the Forwarder template matches function types with a fixed argument list
// and these two are variadic.
EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES gOriginalInstallMultiple = nullptr;
EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES gOriginalUninstallMultiple = nullptr;

// A macro and not a function, because va_start has to run in the variadic function itself. EFIAPI
// uses the Microsoft calling convention, hence the ms_va_list builtins. Pair N lands in P[2N] and
// P[2N+1]. Only the GUID position is tested for the terminating null, so a pair may carry a null
// interface. A fifth pair throws, which RecordedBoot reports as a stop of kind "simulation".
#define QSIM_READ_PAIRS(Last)                                                      \
  void *P[2 * MAX_PAIRS] = {};                                                     \
  size_t Pairs = 0;                                                                \
  __builtin_ms_va_list Args;                                                       \
  __builtin_ms_va_start(Args, Last);                                               \
  for (;;) {                                                                       \
    void *Guid = __builtin_va_arg(Args, void *);                                   \
    if (Guid == nullptr) break;                                                    \
    if (Pairs == MAX_PAIRS) {                                                      \
      __builtin_ms_va_end(Args);                                                   \
      throw std::logic_error("quorvel-sim forwards at most four interface pairs"); \
    }                                                                              \
    P[2 * Pairs] = Guid;                                                           \
    P[2 * Pairs + 1] = __builtin_va_arg(Args, void *);                             \
    ++Pairs;                                                                       \
  }                                                                                \
  __builtin_ms_va_end(Args)

// Span comes before the arguments are read, so the mark is taken at the moment the driver made the
// call.
EFI_STATUS EFIAPI InstallMultipleForwarder(EFI_HANDLE *Handle, ...) {
  const Call Span(Service::InstallMultipleProtocolInterfaces);
  QSIM_READ_PAIRS(Handle);
  return ForwardPairs(gOriginalInstallMultiple, Handle, P, Pairs);
}

// Differs from the install side in taking the handle by value; ForwardPairs is a template over the
// handle type for this reason.
EFI_STATUS EFIAPI UninstallMultipleForwarder(EFI_HANDLE Handle, ...) {
  const Call Span(Service::UninstallMultipleProtocolInterfaces);
  QSIM_READ_PAIRS(Handle);
  return ForwardPairs(gOriginalUninstallMultiple, Handle, P, Pairs);
}

#undef QSIM_READ_PAIRS

// Stands in for the transport's send function: notes the request, lets the real transport answer,
// records the exchange if asked to, then completes the note with the end time and status. If the
// transport throws, the note keeps its opening text without a status, and mSends gets no entry.
EFI_STATUS EFIAPI SendForwarder(IPMI_TRANSPORT *This, UINT8 NetFunction, UINT8 Lun, UINT8 Command,
                                UINT8 *CommandData, UINT8 CommandDataSize, UINT8 *ResponseData,
                                UINT8 *ResponseDataSize) {
  Recorder &R = *gRecorder;
  // Made before Inside raises the depth, so the send is listed at the driver's level and the calls
  // made within it one level below.
  const size_t Note =
      R.Note(TimelineKind::Ipmi, "SendIpmiCommand(NetFn " + Hex(NetFunction, 2) + ", LUN " +
                                     std::to_string(Lun) + ", Cmd " + Hex(Command, 2) + ", " +
                                     std::to_string(CommandDataSize) + " bytes)");
  Nested Inside;
  // The request as it stood when the driver made it (the transport may write the response
  // over the same buffer).
  KcsRequest Kcs;
  std::vector<UINT8> Sent;
  if (CommandData != nullptr) Sent.assign(CommandData, CommandData + CommandDataSize);
  Kcs.NetFunction = NetFunction;
  Kcs.Lun = Lun;
  Kcs.Command = Command;
  Kcs.Data = CommandData != nullptr ? Sent.data() : nullptr;
  Kcs.DataSize = CommandDataSize;
  // Read before the send, because the same variable is where the transport may store the length of
  // the actual response.
  if (ResponseDataSize != nullptr) Kcs.ResponseCapacity = *ResponseDataSize;
  const EFI_STATUS Status = R.mOriginalSend(This, NetFunction, Lun, Command, CommandData,
                                            CommandDataSize, ResponseData, ResponseDataSize);
  if (R.mRecording != nullptr) {
    // The CPU spends the exchange in the transport: the machine's time moves on by its length,
    // so that what the driver does next (the failure line, say) comes after the answer, as on
    // a board. The UARTs keep draining meanwhile.
    const uint64_t Took = RecordKcsExchange(Kcs, Status, R.Own(Note).At.TimeNs, *R.mRecording);
    R.Machine().Advance(Took);
  }
  // Read after the time has been moved on, so the span of the note includes the KCS exchange when
  // there is a recording.
  R.Own(Note).EndNs = R.Machine().NowNs();
  R.Own(Note).Text += " -> " + fake::StatusName(Status);
  R.mSends.push_back({Note, Status});
  return Status;
}

// Puts the forwarders into the tables for the run, and the originals back afterwards.
class ForwardedTables {
 public:
  // The initialisers copy both service tables whole before the body changes a slot; those copies
  // are what the destructor puts back. Ipmi is null when the scenario has no working transport,
  // and the send function is then left alone.
  ForwardedTables(fake::Firmware &Firmware, Recorder &R, fake::RecordingIpmiTransport *Ipmi)
      : mFirmware(Firmware),
        mBoot(*Firmware.BootServices()),
        mRuntime(*Firmware.RuntimeServices()),
        mIpmi(Ipmi) {
    // Set before the first slot is replaced, since each forwarder goes straight to this pointer
    // without a test for null.
    gRecorder = &R;
    EFI_BOOT_SERVICES &Bs = *Firmware.BootServices();
    Forward<Service::RaiseTpl>(Bs.RaiseTPL);
    Forward<Service::RestoreTpl>(Bs.RestoreTPL);
    Forward<Service::AllocatePool>(Bs.AllocatePool);
    Forward<Service::FreePool>(Bs.FreePool);
    Forward<Service::CreateEvent>(Bs.CreateEvent);
    Forward<Service::SignalEvent>(Bs.SignalEvent);
    Forward<Service::CloseEvent>(Bs.CloseEvent);
    Forward<Service::InstallProtocolInterface>(Bs.InstallProtocolInterface);
    Forward<Service::UninstallProtocolInterface>(Bs.UninstallProtocolInterface);
    Forward<Service::HandleProtocol>(Bs.HandleProtocol);
    Forward<Service::RegisterProtocolNotify>(Bs.RegisterProtocolNotify);
    Forward<Service::LocateHandle>(Bs.LocateHandle);
    Forward<Service::InstallConfigurationTable>(Bs.InstallConfigurationTable);
    Forward<Service::Stall>(Bs.Stall);
    Forward<Service::LocateProtocol>(Bs.LocateProtocol);
    gOriginalInstallMultiple = Bs.InstallMultipleProtocolInterfaces;
    Bs.InstallMultipleProtocolInterfaces = &InstallMultipleForwarder;
    gOriginalUninstallMultiple = Bs.UninstallMultipleProtocolInterfaces;
    Bs.UninstallMultipleProtocolInterfaces = &UninstallMultipleForwarder;
    EFI_RUNTIME_SERVICES &Rt = *Firmware.RuntimeServices();
    Forward<Service::GetVariable>(Rt.GetVariable);
    Forward<Service::GetNextVariableName>(Rt.GetNextVariableName);
    Forward<Service::SetVariable>(Rt.SetVariable);
    if (mIpmi != nullptr) {
      R.mOriginalSend = mIpmi->Transport()->SendIpmiCommand;
      mIpmi->Transport()->SendIpmiCommand = &SendForwarder;
    }
  }
  // Whole tables are written back, so a change made to a slot during the run is undone too. The
  // send function must be restored before gRecorder is cleared, because its original is kept in
  // the recorder; the recorder must therefore still be alive here.
  ~ForwardedTables() {
    *mFirmware.BootServices() = mBoot;
    *mFirmware.RuntimeServices() = mRuntime;
    if (mIpmi != nullptr) {
      mIpmi->Transport()->SendIpmiCommand = gRecorder->mOriginalSend;
    }
    gRecorder = nullptr;
  }
  ForwardedTables(const ForwardedTables &) = delete;
  ForwardedTables &operator=(const ForwardedTables &) = delete;

 private:
  fake::Firmware &mFirmware;
  EFI_BOOT_SERVICES mBoot;
  EFI_RUNTIME_SERVICES mRuntime;
  fake::RecordingIpmiTransport *mIpmi;
};

// ---- Building the world ----

std::string PciAddressText(uint8_t Bus, uint8_t Device, uint8_t Function) {
  // Bus 0, device 0x1F, function 3 gives "00:1f.3".
  char Text[16];
  std::snprintf(Text, sizeof(Text), "%02x:%02x.%x", Bus, Device, Function);
  return Text;
}

// The machine's messages speak to the authors of host tests; a user of this tool sets the
// same thing in the scenario.
std::string ForThisTool(std::string Message) {
  // The text must match the machine's message exactly. A message without it is returned unchanged,
  // so rewording it on the machine's side means changing it here as well.
  const std::string Internal = "(Debugger().SetDeadLoopRelease(0) means never)";
  const size_t At = Message.find(Internal);
  if (At != std::string::npos) {
    Message.replace(At, Internal.size(),
                    "(debugger.deadLoopRelease, or --dead-loop-release, sets the passes after "
                    "which it does; 0 means never)");
  }
  return Message;
}

// The platform around the UARTs: the guards, CMOS, the Super I/O, the sideband and the
// environment marker.
void BuildPlatform(const Scenario &S, sim::Machine &M) {
  M.SetWaitGuard(S.WaitGuard);
  M.Debugger().SetDeadLoopRelease(S.DeadLoopRelease);
  for (const auto &[Offset, Value] : S.Cmos) {
    M.Cmos().Write(Offset, Value);
  }
  M.SuperIo().SetAbsent(!S.SuperIo.Present);
  // Optional values are written only where the scenario gives them; otherwise the model keeps the
  // value it starts with. The same holds for the sideband BAR and the environment marker below.
  if (S.SuperIo.Activation3) M.SuperIo().SetRegister(3, 0x30, *S.SuperIo.Activation3);
  if (S.SuperIo.Activation2) M.SuperIo().SetRegister(2, 0x30, *S.SuperIo.Activation2);
  // With the sideband absent, its BAR, decode and enable settings in the scenario have no effect.
  if (!S.Sideband.Present) {
    M.Sideband().SetAbsent(true);
  } else {
    if (S.Sideband.Bar) M.Sideband().SetBar(*S.Sideband.Bar);
    M.Sideband().SetDecode(S.Sideband.Decode);
    M.Sideband().SetEnable(S.Sideband.Enable);
  }
  if (S.EnvironmentMarker) M.SetEnvironmentMarker(*S.EnvironmentMarker);
}

// The two Super I/O UARTs, as present, preprogrammed and wired as the scenario says.
void BuildUarts(const Scenario &S, sim::Machine &M) {
  for (int I = 0; I < 2; ++I) {
    const UartSetup &U = S.Uarts[size_t(I)];
    // An absent UART is taken out of the machine and the rest of its settings are ignored.
    // GatherUarts later lists it as missing.
    if (!U.Present) {
      M.RemoveUart(I);
      continue;
    }
    sim::Uart16550 &Uart = M.Uart(I);
    Uart.SetFifo64Capable(U.Fifo64Capable);
    if (U.Preprogram) {
      Uart.Preprogram(U.Preprogram->Lcr, U.Preprogram->Divisor, U.Preprogram->Fcr,
                      U.Preprogram->Mcr);
    }
    if (U.IirFifoBits) Uart.ForceIirFifoBits(*U.IirFifoBits);
    if (U.Lines) Uart.SetModemLines(*U.Lines);
    // Value means a point in time for AtTime and a number of MSR reads for the other kind.
    for (const ModemLinesChange &Change : U.Later) {
      if (Change.Kind == ModemLinesChange::When::AtTime) {
        Uart.SetModemLinesAt(Change.Value, Change.Lines);
      } else {
        Uart.SetModemLinesAfterMsrReads(Change.Value, Change.Lines);
      }
    }
    Uart.SetTransmitterStuck(U.Stuck);
  }
}

constexpr uint16_t PCI_COMMAND = 0x04;

// The bridge an entry on `Bus` sits behind, among the first `Count` bridges of the list: the
// last one whose secondary bus is `Bus`, else the last one on a bus below it (the chain as the
// firmware numbered it, before the scenario's bus numbers were written over); none on bus 0.
const sim::PciFunction *BridgeAbove(const PciUartDescription &P, size_t Count, uint8_t Bus,
                                    const std::vector<const sim::PciFunction *> &Built) {
  if (Bus == 0) return nullptr;
  for (size_t I = Count; I-- > 0;) {
    if (P.Bridges[I].Secondary == Bus) return Built[I];
  }
  for (size_t I = Count; I-- > 0;) {
    if (P.Bridges[I].Bus < Bus) return Built[I];
  }
  return nullptr;
}

// The PCI UART and the bridges in front of it, each at an address of its own. The functions
// form a tree, from the places the entries give ("bus"); configuration cycles then find them
// by the bridges' bus numbers as the scenario sets them.
void BuildPciUart(const PciUartDescription &P, sim::Machine &M) {
  std::vector<const sim::PciFunction *> Built;
  // The places entries took, as the scenario gives them: a bridge's later bus numbers may
  // move what sits behind it away from them.
  std::vector<sim::PciLocation> Places;
  auto Taken = [&](uint8_t Bus, uint8_t Device, uint8_t Function) {
    for (const sim::PciLocation &At : Places) {
      if (At.bus == Bus && At.device == Device && At.function == Function) return true;
    }
    Places.push_back({Bus, Device, Function});
    return M.FindPciFunction(Bus, Device, Function) != nullptr;
  };
  auto Place = [&](sim::PciFunction &F, uint8_t Bus, size_t Count) {
    if (const sim::PciFunction *Above = BridgeAbove(P, Count, Bus, Built)) {
      M.MovePciFunction(F, Above);
    }
  };
  for (size_t I = 0; I < P.Bridges.size(); ++I) {
    const BridgeSetup &B = P.Bridges[I];
    if (Taken(B.Bus, B.Device, B.Function)) {
      throw ScenarioError("pciUart.bridges[" + std::to_string(I) + "]",
                          "a free PCI address (another function is already there)",
                          PciAddressText(B.Bus, B.Device, B.Function));
    }
    sim::PciFunction &Bridge = M.AddPciBridge(B.Bus, B.Device, B.Function);
    Bridge.SetBusNumbers(B.Bus, B.Secondary, B.Subordinate);
    if (B.IoWindow) Bridge.SetIoWindow(B.IoWindow->first, B.IoWindow->second);
    if (B.MemoryWindow) Bridge.SetMemoryWindow(B.MemoryWindow->first, B.MemoryWindow->second);
    if (B.PmcsrOffset) Bridge.AddPowerManagement(*B.PmcsrOffset, B.PowerState);
    if (B.Command) Bridge.Write16(PCI_COMMAND, *B.Command);
    Place(Bridge, B.Bus, I);
    Built.push_back(&Bridge);
  }
  if (Taken(P.Bus, P.Device, P.Function)) {
    throw ScenarioError("pciUart", "a free PCI address for the UART",
                        PciAddressText(P.Bus, P.Device, P.Function));
  }
  sim::PciUartSetup Setup;
  Setup.bars = P.Bars;
  Setup.uartBar = P.UartBar;
  Setup.pmcsrOffset = P.PmcsrOffset;
  Setup.powerState = P.PowerState;
  M.AddPciUart(P.Bus, P.Device, P.Function, Setup);
  sim::PciFunction &Uart = *M.FindPciFunction(P.Bus, P.Device, P.Function);
  if (P.Command) Uart.Write16(PCI_COMMAND, *P.Command);
  Place(Uart, P.Bus, P.Bridges.size());
}

// A ScenarioError from here is not caught in RunScenario but reaches its caller: a scenario that
// cannot be built is no result of a run.
void BuildMachine(const Scenario &S, sim::Machine &M) {
  BuildPlatform(S, M);
  BuildUarts(S, M);
  if (S.PciUart) BuildPciUart(*S.PciUart, M);
}

// Lowest byte first: 0x1234 in 2 bytes gives 34 12. Bytes above the requested count are dropped,
// which lets a scenario offer a mask HOB that is too short.
std::vector<uint8_t> LittleEndian(uint32_t Value, unsigned Bytes) {
  std::vector<uint8_t> Data;
  for (unsigned I = 0; I < Bytes; ++I) Data.push_back(uint8_t(Value >> (8 * I)));
  return Data;
}

// Returns the address of the first UUID HOB's data, if there is one.
const UINT8 *BuildFirmware(const Scenario &S, fake::Firmware &Fw,
                           fake::RecordingIpmiTransport &Ipmi) {
  if (S.SystemTableRevision) Fw.SetRevision(*S.SystemTableRevision);
  const UINT8 *UuidData = nullptr;
  // The HOB list is published together with the configuration tables, so without them the
  // scenario's mask and UUID HOBs are not built and the returned address is null.
  if (S.ConfigurationTables) {
    fake::HobListBuilder Hobs;
    if (S.Mask.Present) {
      std::vector<uint8_t> Data = LittleEndian(S.Mask.Value, S.Mask.DataBytes);
      // Any size but the regular 4 bytes states its HOB length outright: 24 bytes of header and
      // GUID plus the data, so 2 data bytes give 26.
      if (S.Mask.DataBytes == 4) {
        Hobs.AddGuidHob(gGenericVariableGuid, Data);
      } else {
        Hobs.AddGuidHobWithLength(gGenericVariableGuid, Data, uint16_t(24 + S.Mask.DataBytes));
      }
    }
    size_t UuidOffset = 0;
    // Shared by the first UUID HOB and its duplicate, so both carry the same number of data bytes.
    auto AddUuid = [&](const Bytes16 &Value) {
      std::vector<uint8_t> Data(Value.begin(), Value.begin() + S.Uuid.DataBytes);
      if (S.Uuid.DataBytes == 16) {
        Hobs.AddGuidHob(gSystemUuidHobGuid, Data);
      } else {
        Hobs.AddGuidHobWithLength(gSystemUuidHobGuid, Data, uint16_t(24 + S.Uuid.DataBytes));
      }
    };
    if (S.Uuid.Present) {
      // Taken before the HOB is added, as that moves the next offset on. The duplicate follows the
      // first one, so the offset keeps pointing at the first.
      UuidOffset = Hobs.NextOffset();
      AddUuid(S.Uuid.Value);
      if (S.Uuid.Duplicate) AddUuid(*S.Uuid.Duplicate);
    }
    Hobs.End();
    auto *List = static_cast<const UINT8 *>(Fw.PublishHobList(Hobs));
    // The address exists only once the list has been published. The 24 bytes skipped are the HOB
    // header (8) and the GUID (16). GatherFirmware compares this address with the pointer the
    // driver sent.
    if (S.Uuid.Present) UuidData = List + UuidOffset + 24;
  } else {
    Fw.ClearConfigurationTables();
  }
  if (S.Variable.Present) {
    Fw.SetVariableData(MFG_SYSTEM_UUID_NAME, gMfgSystemUuidVendorGuid, S.Variable.Attributes,
                       S.Variable.Data);
  }
  // NullInterface installs the protocol GUID with no interface behind it, so the driver can find
  // the protocol and still have nothing to call. No send can be recorded in that mode or in
  // Absent.
  switch (S.Ipmi.Mode) {
    case IpmiMode::Present:
      Ipmi.SetStatus(S.Ipmi.Status);
      Ipmi.Install(Fw);
      break;
    case IpmiMode::NullInterface:
      Fw.InstallProtocol(gIpmiTransportProtocolGuid, nullptr);
      break;
    case IpmiMode::Absent:
      break;
  }
  if (S.VariableWrite.AtEntry) {
    Fw.InstallProtocol(gEfiVariableWriteArchProtocolGuid, nullptr);
  }
  return UuidData;
}

// ---- Gathering ----

VariableState ReadVariable(const fake::Firmware &Fw) {
  // Asks the fake directly and not through the GetVariable slot. When the variable does not exist,
  // Present, Attributes and Data keep their defaults.
  VariableState State;
  if (auto Found = Fw.FindVariable(MFG_SYSTEM_UUID_NAME, gMfgSystemUuidVendorGuid)) {
    State.Present = true;
    State.Attributes = Found->Attributes;
    State.Data = Found->Data;
  }
  return State;
}

// Counted in half bits because 5 data bits with the long stop setting use 1.5 stop bits. Lcr 0x03
// (8 data bits, no parity, 1 stop) gives 2 * 9 + 2 = 20, or 10 bits; Lcr 0x04 gives 2 * 6 + 3 =
// 15, or 7.5 bits.
unsigned FrameHalfBits(uint8_t Lcr) {
  const unsigned DataBits = 5 + (Lcr & 0x03);
  unsigned Half = 2 * (1 + DataBits + ((Lcr & 0x08) ? 1 : 0));
  Half += (Lcr & 0x04) ? (DataBits == 5 ? 3 : 4) : 2;
  return Half;
}

bool IsThrWrite(const sim::Access &A, const std::string &Uart) {
  return A.IsWrite() && A.device == Uart && A.reg == "THR" &&
         (A.kind == sim::Access::Kind::IoWrite || A.kind == sim::Access::Kind::MmioWrite);
}

// The span of the output: the transmitter is a FIFO in front of a shift register, so with the
// THR write times and the byte time every byte's end follows (each starts when it was written
// or when the one before it finished, whichever is later). The model's own count of bytes on
// the wire at the end of the run checks the replay.
void MeasureSpan(UartResult &U, const std::vector<sim::Access> &Trace, uint64_t TraceDropped,
                 uint64_t EndNs, size_t TransmittedAtEnd, bool Stuck) {
  // A UART that took no bytes gets neither a span nor a note. Each check after this one rules out
  // a case the replay cannot reproduce and leaves the reason in SpanNote instead of times.
  if (U.Accepted.empty()) return;
  if (Stuck) {
    U.SpanNote = "the transmitter is stuck";
    return;
  }
  if (TraceDropped != 0) {
    U.SpanNote = "the trace is incomplete";
    return;
  }
  if (U.Overruns != 0) {
    U.SpanNote = "bytes were lost to a full FIFO";
    return;
  }
  if (U.ByteTimeNs == 0) {
    U.SpanNote = "the divisor is 0, so the transmitter does not clock";
    return;
  }
  // With a byte time of 100 ns and writes at 0, 10 and 500, the bytes end at 100, 200 and 600. If
  // the run ended at 250, DoneByEnd is 2, and the model must have had 2 bytes on the wire by then.
  uint64_t End = 0;
  size_t Written = 0, DoneByEnd = 0;
  std::optional<uint64_t> First;
  for (const sim::Access &A : Trace) {
    if (!IsThrWrite(A, U.Name)) continue;
    const uint64_t Start = std::max(A.timeNs, End);
    End = Start + U.ByteTimeNs;
    if (!First) First = A.timeNs;
    ++Written;
    if (End <= EndNs) ++DoneByEnd;
  }
  // The replay uses the byte time in force at the end of the run for all bytes. If the line
  // settings changed on the way, its counts can differ from the model's, and no span is given
  // then.
  if (Written != U.Accepted.size() || DoneByEnd != TransmittedAtEnd) {
    U.SpanNote = "the line settings changed while bytes were going out";
    return;
  }
  // The span runs from the moment the first byte was written to the moment the last one has left
  // the shift register, which may be later than the end of the run.
  U.FirstByteNs = First;
  U.LastByteDoneNs = End;
}

// Where the settled mask came from. A CMOS read of the mask bytes is seen on the bus; the
// other sources leave no trace there, so they are told apart by what the scenario provided,
// in the order the module consults them.
std::string MaskSourceAndText(const Scenario &S, const RunResult &R, MaskResult &M) {
  // Returns the short key for scripts and leaves the sentence for people in M.SourceText.
  // M.Settled must be set before the call, and the result's trace must be filled in.
  bool CmosRead = false;
  for (const sim::Access &A : R.Trace) {
    if (A.device == "CMOS" && A.reg == "INDEX" && A.IsWrite() && A.value == 0x7A) {
      CmosRead = true;
      break;
    }
  }
  // A mask HOB counts as offered only along with configuration tables, since BuildFirmware builds
  // no HOB list without them.
  const bool HobOffered = S.ConfigurationTables && S.Mask.Present;
  if (!M.Settled) {
    M.SourceText = "not settled yet (no query at TPL_CALLBACK or below)";
    return "unsettled";
  }
  // Tested ahead of the other sources because a bus access is direct evidence, whereas the tests
  // below infer the source from the scenario.
  if (CmosRead) {
    std::string Bytes;
    // Bytes the scenario does not set are shown as 00: with 0x7A = 42 and 0x7D = 80 the text is
    // "42 00 00 80".
    for (uint8_t I = 0x7A; I <= 0x7D; ++I) {
      auto Found = S.Cmos.find(I);
      char B[4];
      std::snprintf(B, sizeof(B), "%02X", Found == S.Cmos.end() ? 0 : Found->second);
      Bytes += (Bytes.empty() ? "" : " ") + std::string(B);
    }
    M.SourceText = "CMOS bytes 0x7A..0x7D (" + Bytes + ", 0x7A least significant)";
    if (HobOffered) {
      M.SourceText +=
          "; the mask HOB (" + std::to_string(S.Mask.DataBytes) + " data bytes) was not taken";
    } else if (!S.ConfigurationTables) {
      M.SourceText += "; no configuration tables and preset word bit 63 clear";
    } else {
      M.SourceText += "; no mask HOB in the list";
    }
    return "cmos";
  }
  if (S.Settings.DebugLevelInitialMask != 0) {
    M.SourceText = "the DebugLevelInitialMask setting";
    return "initial-setting";
  }
  if (HobOffered) {
    M.SourceText = "the mask HOB {" + fake::FormatGuid(gGenericVariableGuid) + "}";
    return "hob";
  }
  if (!S.ConfigurationTables && (S.Settings.DebugLevelPresetWord >> 63) != 0) {
    M.SourceText = "the DebugLevelPresetWord setting (no configuration tables, bit 63 set)";
    return "preset-word";
  }
  M.SourceText = "no source the scenario provided (the debug mask protocol may have set it)";
  return "other";
}

std::vector<AssertionRecord> ParseAssertions(const std::vector<uint8_t> &Bytes) {
  std::vector<AssertionRecord> Found;
  const std::string Text(Bytes.begin(), Bytes.end());
  static const std::regex ASSERT_LINE_PATTERN(R"(^ASSERT \[([^\]]*)\] (.*)\((\d+)\): (.*)$)");
  static const std::regex STATUS(R"(^ASSERT_EFI_ERROR \(Status = (.*)\)$)");
  std::string Previous;
  size_t Start = 0;
  while (Start < Text.size()) {
    size_t End = Text.find('\n', Start);
    std::string Line =
        Text.substr(Start, End == std::string::npos ? std::string::npos : End - Start);
    // The split is at "\n", so the "\r" of a "\r\n" line end has to go before the patterns, which
    // match whole lines, are tried.
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    std::smatch Match;
    if (std::regex_match(Line, Match, ASSERT_LINE_PATTERN)) {
      AssertionRecord A;
      A.Module = Match[1];
      A.File = Match[2];
      A.Line = unsigned(std::stoul(Match[3]));
      A.Condition = Match[4];
      std::smatch StatusMatch;
      if (std::regex_match(Previous, StatusMatch, STATUS)) A.Status = StatusMatch[1];
      Found.push_back(A);
    }
    // Blank lines do not replace Previous, so a status line still belongs to the assertion when an
    // empty line stands between them.
    if (!Line.empty()) Previous = Line;
    // Leaves only after the rest of the text has been examined, so a last line without a line end
    // counts too.
    if (End == std::string::npos) break;
    Start = End + 1;
  }
  return Found;
}

// Line ends at the close of the text are removed first, so "a\r\nb\r\n" gives "b" and not an empty
// line. Text that is empty or holds nothing but line ends gives an empty string.
std::string LastLine(const std::string &Text) {
  std::string Trimmed = Text;
  while (!Trimmed.empty() && (Trimmed.back() == '\n' || Trimmed.back() == '\r')) {
    Trimmed.pop_back();
  }
  const size_t Break = Trimmed.find_last_of('\n');
  std::string Line = Break == std::string::npos ? Trimmed : Trimmed.substr(Break + 1);
  if (!Line.empty() && Line.back() == '\r') Line.pop_back();
  return Line;
}

// Device 0x1C, function 0 and offset 0x44 give "{1C 00 0044}"; further entries follow after a
// space.
std::string PathText(const std::vector<SERIAL_PCI_PATH_ENTRY> &Path) {
  std::string Text;
  for (const SERIAL_PCI_PATH_ENTRY &E : Path) {
    char Entry[40];
    std::snprintf(Entry, sizeof(Entry), "{%02X %02X %04X}", E.Device, E.Function,
                  E.PowerControlOffset);
    Text += (Text.empty() ? "" : " ") + std::string(Entry);
  }
  return Text;
}

std::vector<SERIAL_PCI_PATH_ENTRY> BuildPciPath() {
  std::vector<SERIAL_PCI_PATH_ENTRY> Path;
  for (const SERIAL_PCI_PATH_ENTRY *E = BUILD_SERIAL_PCI_DEVICE_PATH;; ++E) {
    Path.push_back(*E);
    if (E->Device == SERIAL_PCI_PATH_END) return Path;
  }
}

// The entries up to the end entry, as the driver walks them.
bool SamePath(const std::vector<SERIAL_PCI_PATH_ENTRY> &A,
              const std::vector<SERIAL_PCI_PATH_ENTRY> &B) {
  for (size_t I = 0; I < A.size() && I < B.size(); ++I) {
    if (A[I].Device != B[I].Device) return false;
    if (A[I].Device == SERIAL_PCI_PATH_END) return true;
    if (A[I].Function != B[I].Function || A[I].PowerControlOffset != B[I].PowerControlOffset) {
      return false;
    }
  }
  return false;
}

// Every setting whose value differs from the build's (the reference board's), and, when a
// board is the run's base, where the value came from: the board file and line, the scenario's
// settings or a flag. A value of the board's own that the scenario or a flag replaced is listed
// even when the replacement is the build's value, so that no override of the board goes
// unreported.
std::vector<SettingChange> SettingChanges(const Scenario &S) {
  std::vector<SettingChange> Changes;
  const auto Add = [&S, &Changes](const std::string &Name, bool Differs, std::string Value,
                                  std::string BuildValue) {
    SettingChange C{Name, std::move(Value), std::move(BuildValue), "", ""};
    if (S.Board) {
      auto From = S.SettingsFrom.find(Name);
      if (From != S.SettingsFrom.end()) C.From = From->second;
      auto Gave = S.BoardGave.find(Name);
      if (Gave != S.BoardGave.end() && Gave->second != C.From) C.Over = Gave->second;
    }
    if (Differs || !C.Over.empty()) Changes.push_back(std::move(C));
  };
  const std::vector<SettingValue> Now = NumericSettingValues(S.Settings);
  const std::vector<SettingValue> Build = NumericSettingValues(BUILD_SETTINGS);
  for (size_t Index = 0; Index < Now.size(); ++Index) {
    Add(Now[Index].Name, Now[Index].Text != Build[Index].Text, Now[Index].Text, Build[Index].Text);
  }
  Add("ModuleBaseName", S.ModuleBaseName != BUILD_SETTINGS.ModuleBaseName,
      "\"" + S.ModuleBaseName + "\"", "\"" + std::string(BUILD_SETTINGS.ModuleBaseName) + "\"");
  const std::vector<SERIAL_PCI_PATH_ENTRY> BuildPath = BuildPciPath();
  Add("SerialPciDevicePath", !S.PciPath.empty() && !SamePath(S.PciPath, BuildPath),
      PathText(S.PciPath.empty() ? BuildPath : S.PciPath), PathText(BuildPath));
  return Changes;
}

// A function not known here is shown by its address, so that text may differ from one run of the
// tool to the next.
std::string EventFunctionName(EFI_EVENT_NOTIFY Function) {
  if (Function == &VariableWriteReadyNotify) return "VariableWriteReadyNotify";
  char Text[32];
  std::snprintf(Text, sizeof(Text), "%p", reinterpret_cast<void *>(Function));
  return Text;
}

// Reads the registers and counters as they stand; the UART must exist, which GatherUarts checks
// first. What depends on the drain or on the trace is filled in by GatherUarts afterwards.
UartResult GatherUart(sim::Machine &M, int Index, const std::string &Where) {
  UartResult U;
  sim::Uart16550 &Uart = M.Uart(Index);
  U.Name = Uart.Name();
  U.Where = Where;
  U.Lcr = Uart.Lcr();
  U.Mcr = Uart.Mcr();
  U.Fcr = Uart.Fcr();
  U.Divisor = Uart.Divisor();
  U.Baud = Uart.BaudRate();
  U.FifoDepth = Uart.TxFifoDepth();
  U.Accepted = Uart.AcceptedBytes();
  U.Overruns = Uart.Overruns();
  U.ByteTimeNs = Uart.ByteTimeNs();
  U.FrameHalfBits = FrameHalfBits(U.Lcr);
  return U;
}

}  // namespace

// An unknown GUID gives an empty name. GatherFirmware stores the formatted GUID next to the name,
// so the protocol can still be identified.
std::string ProtocolName(const EFI_GUID &Guid) {
  struct Named {
    const EFI_GUID *Guid;
    const char *Name;
  };
  static const Named NAMES[] = {
      {&gEfiLoadedImageProtocolGuid, "Loaded Image"},
      {&gDebugMaskProtocolGuid, "Debug Mask"},
      {&gIpmiTransportProtocolGuid, "IPMI Transport"},
      {&gEfiVariableWriteArchProtocolGuid, "Variable Write Architectural"},
  };
  for (const Named &N : NAMES) {
    if (fake::SameGuid(*N.Guid, Guid)) return N.Name;
  }
  return "";
}

namespace {

// ---- The run, step by step ----

// The boot as the dispatcher and the other drivers drive it: the entry point, then each later
// install of the Variable Write Architectural Protocol. Step names the part that is running.
void Boot(const Scenario &Setup, fake::Firmware &Firmware, sim::Machine &Machine, Recorder &Rec,
          std::string &Step, RunResult &R) {
  // Each note is made before the action it describes, so that all the driver does in response is
  // placed after it on the time line.
  Rec.Note(TimelineKind::Runner, "dispatcher calls DriverImageEntry at TPL_APPLICATION");
  // If the driver is stopped inside its entry point, this assignment does not happen and
  // EntryStatus stays empty.
  R.EntryStatus = DriverImageEntry(Firmware.ImageHandle(), Firmware.SystemTable());
  R.EntryReturnNs = Machine.NowNs();
  Rec.Note(TimelineKind::Runner, "DriverImageEntry returned " + fake::StatusName(*R.EntryStatus));
  const unsigned Later = Setup.VariableWrite.InstallLater;
  for (unsigned K = 1; K <= Later; ++K) {
    // Set before the install starts, so that a stop during it is reported under the right step.
    // With InstallLater 2 the steps read "install 1 of 2" and "install 2 of 2"; with 0 the loop
    // does not run.
    Step = "install " + std::to_string(K) + " of " + std::to_string(Later) +
           " of the Variable Write Architectural Protocol";
    if (Setup.VariableWrite.RewriteVariableBeforeEach && Setup.Variable.Present) {
      Firmware.SetVariableData(MFG_SYSTEM_UUID_NAME, gMfgSystemUuidVendorGuid,
                               Setup.Variable.Attributes, Setup.Variable.Data);
      Rec.Note(TimelineKind::Runner, "another driver stores MfgSystemUuid again (" +
                                         std::to_string(Setup.Variable.Data.size()) + " bytes)");
    }
    Rec.Note(TimelineKind::Runner,
             "variable driver installs the Variable Write "
             "Architectural Protocol (" +
                 std::to_string(K) + " of " + std::to_string(Later) + ")");
    Firmware.InstallProtocol(gEfiVariableWriteArchProtocolGuid, nullptr);
  }
}

// The message is moved into the result first, so the note has to read it from there and not from
// the parameter.
void NoteStop(RunResult &R, Recorder &Rec, const char *Kind, std::string Message,
              const std::string &Step) {
  R.StopKind = Kind;
  R.StopMessage = std::move(Message);
  R.StopDuring = Step;
  Rec.Note(TimelineKind::Runner, "stopped: " + R.StopMessage);
}

// Boots with the forwarders in the service tables, so that every call lands on the time line;
// a stop of the driver (the wait guard) or of the fake world ends the boot and is noted.
void RecordedBoot(const Scenario &Setup, fake::Firmware &Firmware, sim::Machine &Machine,
                  fake::RecordingIpmiTransport &Ipmi, Recorder &Rec, RunResult &R) {
  // Declared outside the try block so that the handlers can still read which part was running when
  // the exception came.
  std::string Step = "DriverImageEntry";
  // Lives until this function returns, so the tables are back to their originals before
  // RunScenario starts gathering.
  ForwardedTables Forwarded(Firmware, Rec, Setup.Ipmi.Mode == IpmiMode::Present ? &Ipmi : nullptr);
  try {
    Boot(Setup, Firmware, Machine, Rec, Step, R);
    // Reached only when Boot returns; Completed therefore tells a finished boot from a stopped
    // one.
    R.Completed = true;
  } catch (const sim::WaitGuardTripped &Stop) {
    NoteStop(R, Rec, "wait-guard", ForThisTool(Stop.what()), Step);
  } catch (const std::logic_error &Stop) {
    NoteStop(R, Rec, "simulation", Stop.what(), Step);
  }
  R.Timeline = Rec.Timeline(&R.Calls);
  if (!R.Completed) {
    // Searched from the end, passing over the runner's own notes, since NoteStop has just added
    // one. What remains is the last firmware call or IPMI send that began before the stop.
    for (auto It = R.Timeline.rbegin(); It != R.Timeline.rend(); ++It) {
      if (It->Kind != TimelineKind::Runner) {
        R.StopAfter = It->Text;
        break;
      }
    }
  }
}

bool TransmitterStuck(const Scenario &Setup, int Index) {
  // The index test also guards the array: index 2 is the PCI UART, for which the scenario has no
  // entry in Uarts.
  return Index < 2 && Setup.Uarts[size_t(Index)].Stuck;
}

// The UARTs the report lists, by machine index, and where each one is.
std::vector<std::pair<int, std::string>> UartPlaces(const Scenario &Setup, sim::Machine &Machine) {
  // The two Super I/O UARTs are listed even when absent, so the result has at least two entries;
  // GatherUarts and GatherStops index 0 and 1 on the strength of this.
  std::vector<std::pair<int, std::string>> Uarts;
  for (int I = 0; I < 2; ++I) {
    Uarts.push_back({I, I == 0 ? "I/O 0x3F8" : "I/O 0x2F8"});
  }
  if (Setup.PciUart) {
    const PciUartDescription &P = *Setup.PciUart;
    char Where[64];
    std::snprintf(Where, sizeof(Where), "PCI %02x:%02x.%x BAR%u", P.Bus, P.Device, P.Function,
                  P.UartBar);
    std::string Text = Where;
    // Asked after the boot, so it gives the address the PCI UART decodes in the state the driver
    // left it in.
    if (auto Base = Machine.UartBase(2)) {
      Text += ", registers at " + Hex(*Base);
    } else {
      Text += ", not decoding";
    }
    Uarts.push_back({2, Text});
  }
  return Uarts;
}

// Lets the transmitters finish what the driver left in their FIFOs, and gathers each UART.
void GatherUarts(const Scenario &Setup, sim::Machine &Machine, RunResult &R) {
  const std::vector<std::pair<int, std::string>> Uarts = UartPlaces(Setup, Machine);
  std::map<int, size_t> TransmittedAtEnd;
  uint64_t Drain = 0;
  for (const auto &[Index, Where] : Uarts) {
    if (!Machine.HasUart(Index)) continue;
    sim::Uart16550 &Uart = Machine.Uart(Index);
    // Must be read before the time is moved on. MeasureSpan checks its replay against the bytes
    // sent by the end of the run, not after the drain.
    TransmittedAtEnd[Index] = Uart.Transmitted().size();
    const size_t Pending = Uart.PendingBytes().size();
    // A stuck transmitter, or one with a zero byte time, would not empty however long the wait, so
    // it does not add to the drain time.
    if (Pending != 0 && !TransmitterStuck(Setup, Index) && Uart.ByteTimeNs() != 0) {
      // One byte time more than the bytes pending, to cover a byte already on its way out: 3
      // pending bytes at 100 ns each ask for 400 ns. The slowest UART sets the wait for all of
      // them.
      Drain = std::max<uint64_t>(Drain, (Pending + 1) * Uart.ByteTimeNs());
    }
  }
  Machine.Advance(Drain);
  for (const auto &[Index, Where] : Uarts) {
    if (!Machine.HasUart(Index)) {
      UartResult Missing;
      Missing.Name = "UART" + std::to_string(Index);
      Missing.Where = Where + " (absent: reads 0xFF)";
      Missing.Present = false;
      R.Uarts.push_back(Missing);
      continue;
    }
    UartResult U = GatherUart(Machine, Index, Where);
    sim::Uart16550 &Uart = Machine.Uart(Index);
    U.Transmitted = Uart.Transmitted();
    U.Pending = Uart.PendingBytes().size();
    U.DrainNs = Drain;
    U.WireBusyNs = Uart.WireBusyNs();
    U.LineTimeNs = U.Transmitted.size() * U.ByteTimeNs;
    MeasureSpan(U, R.Trace, R.TraceDropped, R.EndNs, TransmittedAtEnd[Index],
                TransmitterStuck(Setup, Index));
    R.Uarts.push_back(U);
  }
  // Compares the bytes accepted, not those transmitted, so a stuck transmitter does not by itself
  // make the two differ. Two present UARTs that received nothing count as identical.
  R.UartsIdentical =
      R.Uarts[0].Present && R.Uarts[1].Present && R.Uarts[0].Accepted == R.Uarts[1].Accepted;
}

// What the driver told the firmware and the BMC.
void GatherFirmware(const fake::Firmware &Firmware, const fake::RecordingIpmiTransport &Ipmi,
                    Recorder &Rec, const UINT8 *UuidData, RunResult &R) {
  const auto &Requests = Ipmi.Requests();
  // Stops at the shorter of the two lists, since a send that threw has no entry in mSends.
  for (size_t I = 0; I < Requests.size() && I < Rec.mSends.size(); ++I) {
    IpmiRequestResult Q;
    Q.At = Rec.Own(Rec.mSends[I].first).At;
    Q.Status = Rec.mSends[I].second;
    Q.NetFunction = Requests[I].NetFunction;
    Q.Lun = Requests[I].Lun;
    Q.Command = Requests[I].Command;
    Q.Data = Requests[I].Bytes;
    Q.DataSize = Requests[I].CommandDataSize;
    Q.ResponseCapacity = Requests[I].ResponseSize;
    // Compares addresses, not contents: it is true when the driver handed over the HOB's own
    // memory, and false for a copy holding the same bytes.
    Q.DataPointsIntoHob = UuidData != nullptr && Requests[I].CommandData == UuidData;
    R.Ipmi.push_back(Q);
  }
  R.VariableAfter = ReadVariable(Firmware);
  for (const EFI_GUID &Guid : Firmware.ProtocolsOn(Firmware.ImageHandle())) {
    R.ImageProtocols.push_back({fake::FormatGuid(Guid), ProtocolName(Guid)});
  }
  for (const fake::EventRecord &E : Firmware.Events()) {
    R.Events.push_back({E.Type, E.NotifyTpl, EventFunctionName(E.Function), E.SignalCount,
                        E.NotifyCount, E.Closed});
  }
  R.FirmwareFaults = Firmware.Faults();
}

// The mask, as the module holds it now.
void GatherMask(const Scenario &Setup, const fake::Firmware &Firmware, RunResult &R) {
  UINT64 MaskValue = 0;
  // Calls the driver's own function and not the installed protocol, so the mask can be read even
  // when the protocol was not installed.
  DebugMaskGet(nullptr, &MaskValue);
  R.Mask.Value = uint32_t(MaskValue);
  R.Mask.Settled = DebugLevelMaskSettled() != FALSE;
  const auto *Installed = static_cast<const DEBUG_MASK_INTERFACE *>(
      Firmware.InterfaceOn(Firmware.ImageHandle(), gDebugMaskProtocolGuid));
  // True only if the interface on the image handle leads to this driver's function, not merely
  // because some interface is there.
  R.Mask.ProtocolInstalled = Installed != nullptr && Installed->DebugMaskGet == DebugMaskGet;
  // Comes last, as it reads the Settled flag set above and the trace that RunScenario has already
  // copied.
  R.Mask.Source = MaskSourceAndText(Setup, R, R.Mask);
}

// Assertions, breakpoints, the dead loop and its markers.
void GatherStops(sim::Machine &Machine, RunResult &R) {
  // When neither UART is present this is the record of an absent one, whose accepted bytes are
  // empty, so no assertions are found.
  const UartResult &Console = R.Uarts[0].Present ? R.Uarts[0] : R.Uarts[1];
  R.Assertions = ParseAssertions(Console.Accepted);
  std::string Written;
  size_t NextEvent = 0;
  std::string During = "before DriverImageEntry";
  for (size_t I = 0; I < R.Trace.size(); ++I) {
    const sim::Access &A = R.Trace[I];
    // An event's TraceIndex is the number of accesses made before it, so an event with index 5
    // comes before access 5. Both lists are in order, which lets one pass keep During at the
    // latest event begun.
    while (NextEvent < R.Timeline.size() && R.Timeline[NextEvent].At.TraceIndex <= I) {
      During = "after " + R.Timeline[NextEvent].Text;
      ++NextEvent;
    }
    // Collects the console text up to the current access, so a breakpoint is stored with the last
    // line printed before it.
    if (IsThrWrite(A, Console.Name)) Written += char(A.value);
    if (A.kind == sim::Access::Kind::Breakpoint) {
      R.Breakpoints.push_back({{I, A.timeNs, 0}, During, LastLine(Written)});
    }
    if (A.kind == sim::Access::Kind::IoWrite && A.address == 0xE8) {
      R.PortE8.push_back({uint32_t(A.value), A.timeNs});
    }
  }
  if (R.TraceDropped != 0) {
    // The trace is full: take the counts from the models themselves.
    const uint64_t Seen = R.Breakpoints.size();
    for (uint64_t I = Seen; I < Machine.Debugger().Breakpoints(); ++I) {
      R.Breakpoints.push_back({{0, 0, 0}, "(beyond the trace limit)", ""});
    }
    const std::vector<uint32_t> &E8 = Machine.PortE8Writes();
    // The traced writes are the first ones in the model's list, so filling in starts after them.
    // These entries have their value but no known time, hence the 0.
    for (size_t I = R.PortE8.size(); I < E8.size(); ++I) R.PortE8.push_back({E8[I], 0});
  }
  R.DeadLoopsEntered = Machine.Debugger().DeadLoopsEntered();
  R.DeadLoopsReleased = Machine.Debugger().DeadLoopsReleased();
  R.DeadLoopPasses = Machine.Debugger().DeadLoopPasses();
}

// The path's devices after the boot, found as configuration cycles find them: from bus 0,
// each bridge's secondary bus as it is now leads to the next entry. An address nothing answers
// reads all ones. Then the configuration writes that reached the path's devices, in order, and
// the address the driver left in 0xCF8.
void GatherPciPath(const std::vector<SERIAL_PCI_PATH_ENTRY> &Path, sim::Machine &Machine,
                   RunResult &R) {
  constexpr uint16_t BAR0 = 0x10, BUS_NUMBERS = 0x18, IO_BASE = 0x1C, IO_BASE_UPPER = 0x30;
  constexpr uint16_t PCI_ADDRESS_PORT = 0xCF8;
  uint8_t Bus = 0;
  std::vector<sim::PciLocation> Places;
  for (size_t I = 0; I < Path.size() && Path[I].Device != SERIAL_PCI_PATH_END; ++I) {
    const bool Bridge = I + 1 < Path.size() && Path[I + 1].Device != SERIAL_PCI_PATH_END;
    const sim::PciLocation At{Bus, uint8_t(Path[I].Device & 0x1F), uint8_t(Path[I].Function & 7)};
    Places.push_back(At);
    const sim::PciFunction *F = Machine.PciFunctionReached(At.bus, At.device, At.function);
    auto Read = [F](uint16_t Offset, unsigned Width) {
      return F != nullptr ? F->ConfigRead(Offset, Width) : (uint32_t(-1) >> (32 - 8 * Width));
    };
    PciPathDevice D;
    D.Bus = At.bus, D.Device = At.device, D.Function = At.function;
    D.Bridge = Bridge;
    D.Command = uint16_t(Read(PCI_COMMAND, 2));
    if (Bridge) {
      D.Secondary = uint8_t(Read(BUS_NUMBERS + 1, 1));
      D.Subordinate = uint8_t(Read(BUS_NUMBERS + 2, 1));
      D.IoBase = uint8_t(Read(IO_BASE, 1));
      D.IoLimit = uint8_t(Read(IO_BASE + 1, 1));
      D.IoUpper = Read(IO_BASE_UPPER, 4);
      Bus = D.Secondary;
    } else {
      D.Bar0 = Read(BAR0, 4);
    }
    R.PciPath.push_back(D);
  }
  for (const sim::Access &A : R.Trace) {
    if (A.kind == sim::Access::Kind::IoWrite && A.address == PCI_ADDRESS_PORT && A.width == 4) {
      R.LastCf8 = uint32_t(A.value);
    }
    if (A.kind != sim::Access::Kind::PciWrite && A.kind != sim::Access::Kind::PciRead) continue;
    const sim::PciLocation At{uint8_t(A.address >> 20), uint8_t((A.address >> 15) & 0x1F),
                              uint8_t((A.address >> 12) & 7)};
    for (const sim::PciLocation &P : Places) {
      if (P.bus == At.bus && P.device == At.device && P.function == At.function) {
        if (A.kind == sim::Access::Kind::PciRead) {
          ++R.PciPathReads;
        } else {
          R.PciPathWrites.push_back({At.bus, At.device, At.function, uint16_t(A.address & 0xFFF),
                                     A.width, uint32_t(A.value)});
        }
      }
    }
  }
}

}  // namespace

RunResult RunScenario(const Scenario &Setup, Recording *Record) {
  RunResult R;
  R.Setup = Setup;
  R.Settings = SettingChanges(Setup);

  // The module starts as a fresh load finds it, with the scenario's settings; the path and
  // the base name live here for the whole run.
  ResetModuleGlobalsToLoadState();
  const std::vector<SERIAL_PCI_PATH_ENTRY> Path = Setup.PciPath;
  const std::string BaseName = Setup.ModuleBaseName;
  ScopedSettings Settings(Setup.Settings);
  Settings->SerialPciDevicePath = Path.empty() ? BUILD_SERIAL_PCI_DEVICE_PATH : Path.data();
  Settings->ModuleBaseName = BaseName.c_str();

  sim::ScopedMachine Machine;
  // Before the world is built, so that the UARTs' set-up is recorded at time 0.
  Machine->SetEventSink(Record);
  fake::Firmware Firmware;
  fake::RecordingIpmiTransport Ipmi;
  BuildMachine(Setup, *Machine);
  const UINT8 *UuidData = BuildFirmware(Setup, Firmware, Ipmi);
  R.VariableBefore = ReadVariable(Firmware);

  Recorder Rec(*Machine, Firmware, Setup);
  Rec.mRecording = Record;
  RecordedBoot(Setup, Firmware, *Machine, Ipmi, Rec, R);
  R.EndNs = Machine->NowNs();
  R.Trace = Machine->Trace();
  R.TraceDropped = Machine->TraceDropped();
  R.Unclaimed = Machine->Unclaimed();

  GatherUarts(Setup, *Machine, R);
  GatherFirmware(Firmware, Ipmi, Rec, UuidData, R);
  GatherMask(Setup, Firmware, R);
  GatherStops(*Machine, R);
  GatherPciPath(Path.empty() ? BuildPciPath() : Path, *Machine, R);
  Machine->SetEventSink(nullptr);

  ResetModuleGlobalsToLoadState();
  return R;
}

}  // namespace qsim
