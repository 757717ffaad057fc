// One whole boot of the real driver logic on the simulated machine and the fake firmware:
// builds the world a scenario describes, runs DriverImageEntry, then the later installs of the
// Variable Write Architectural Protocol, and gathers what the driver did into a RunResult.
//
// Firmware service calls are put on the same time line as the hardware accesses: the runner
// places a thin forwarder in every service slot of the fake's tables (and in the IPMI
// transport's SendIpmiCommand) that notes how many accesses the machine had recorded when the
// call began. That is the position the call takes in --trace. The forwarders also apply the
// scenario's "fail call N of service S" plan just before forwarding.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/QuorvelSim/Recording.h"
#include "tools/QuorvelSim/Scenario.h"

namespace qsim {

// A point in the run: the number of machine accesses recorded so far (so an event at index i
// came after trace entry i - 1 and before entry i), the simulated time, and a sequence number
// that orders events at the same index.
struct Mark {
  uint64_t TraceIndex = 0;
  uint64_t TimeNs = 0;
  uint64_t Sequence = 0;
};

enum class TimelineKind { FirmwareCall, Ipmi, Runner };

struct TimelineEvent {
  TimelineKind Kind = TimelineKind::Runner;
  Mark At;
  unsigned Depth = 0;  // nesting: a call made by a notification inside another call
  std::string Text;
  uint64_t Tpl = TPL_APPLICATION;  // the firmware's TPL when it began
  std::optional<uint64_t> EndNs;   // when it returned, for calls that passed a forwarder
};

struct UartResult {
  std::string Name;
  std::string Where;  // "I/O 0x3F8", "PCI 02:00.0 BAR0 I/O 0x2000", "absent"
  bool Present = true;
  uint8_t Lcr = 0, Mcr = 0;
  std::optional<uint8_t> Fcr;
  uint16_t Divisor = 0;
  uint32_t Baud = 0;
  unsigned FifoDepth = 1;
  std::vector<uint8_t> Accepted;     // everything THR took
  std::vector<uint8_t> Transmitted;  // on the wire once the transmitter drained
  size_t Pending = 0;                // never left (a stuck transmitter)
  uint64_t Overruns = 0;
  uint64_t DrainNs = 0;  // simulated time allowed after the run for the FIFO to empty

  // Line time: the bytes at the programmed frame and baud, against the span from the first
  // THR write to the moment the last byte left the shift register.
  unsigned FrameHalfBits = 0;  // bits per character x 2 (1.5 stop bits stay exact)
  uint64_t ByteTimeNs = 0;
  uint64_t WireBusyNs = 0;
  uint64_t LineTimeNs = 0;  // Transmitted.size() x ByteTimeNs
  std::optional<uint64_t> FirstByteNs, LastByteDoneNs;
  std::string SpanNote;  // why the span could not be measured, if it could not
};

struct IpmiRequestResult {
  Mark At;
  uint8_t NetFunction = 0, Lun = 0, Command = 0;
  std::vector<uint8_t> Data;
  uint8_t DataSize = 0;
  std::optional<uint8_t> ResponseCapacity;
  bool DataPointsIntoHob = false;  // the request points at the UUID HOB's own bytes
  EFI_STATUS Status = EFI_SUCCESS;
};

struct VariableState {
  bool Present = false;
  uint32_t Attributes = 0;
  std::vector<uint8_t> Data;
};

struct ProtocolEntry {
  std::string Guid;
  std::string Name;
};

struct MaskResult {
  uint32_t Value = 0;
  bool Settled = false;
  // "initial-setting", "hob", "preset-word", "cmos", "unsettled", or "other"
  std::string Source;
  std::string SourceText;  // for people
  bool ProtocolInstalled = false;
};

struct AssertionRecord {
  std::string Module, File, Condition;
  unsigned Line = 0;
  std::string Status;  // the %r text of a preceding ASSERT_EFI_ERROR line, if any
};

struct BreakpointRecord {
  Mark At;
  std::string During;    // the firmware call or runner step it happened in or after
  std::string LastLine;  // the last line UART0 had been given before it, if any
};

struct PortE8Write {
  uint32_t Value = 0;
  uint64_t TimeNs = 0;
};

struct EventResult {
  uint32_t Type = 0;
  uint64_t NotifyTpl = 0;
  std::string Function;
  unsigned SignalCount = 0, NotifyCount = 0;
  bool Closed = false;
};

struct CallResult {
  std::string Service;
  std::string Text;
  EFI_STATUS Status = EFI_SUCCESS;
  Mark At;
  unsigned Depth = 0;
  uint64_t Tpl = TPL_APPLICATION;
  std::optional<uint64_t> EndNs;  // when it returned; none for a call the fake made itself
};

struct SettingChange {
  std::string Name, Value, BuildValue;
  std::string From;  // where the value came from, when a board is the run's base
  std::string Over;  // the board's own value's origin, when the scenario or a flag replaced it
};

// A device of the PCI path after the boot, where configuration cycles then find it.
struct PciPathDevice {
  uint8_t Bus = 0, Device = 0, Function = 0;
  bool Bridge = false;
  uint16_t Command = 0;
  uint8_t Secondary = 0, Subordinate = 0, IoBase = 0, IoLimit = 0;  // a bridge's
  uint32_t IoUpper = 0;  // I/O Base and Limit Upper 16 Bits (0x30)
  uint32_t Bar0 = 0;     // the UART's
};

// A configuration write that reached a device of the path.
struct PciConfigWrite {
  uint8_t Bus = 0, Device = 0, Function = 0;
  uint16_t Offset = 0;
  unsigned Width = 0;
  uint32_t Value = 0;
};

struct RunResult {
  Scenario Setup;

  bool Completed = false;
  std::string StopKind;  // "wait-guard", or "simulation" for a refusal inside the fake world
  std::string StopMessage;
  std::string StopDuring;  // the step that was running
  std::string StopAfter;   // the last firmware call or IPMI send before the stop
  std::optional<EFI_STATUS> EntryStatus;
  uint64_t EntryReturnNs = 0;
  uint64_t EndNs = 0;

  std::vector<SettingChange> Settings;
  std::vector<UartResult> Uarts;  // UART0, UART1, then a PCI UART
  bool UartsIdentical = false;    // UART0 and UART1 received the same bytes
  std::vector<IpmiRequestResult> Ipmi;
  VariableState VariableBefore, VariableAfter;
  std::vector<ProtocolEntry> ImageProtocols;
  MaskResult Mask;
  std::vector<AssertionRecord> Assertions;
  std::vector<BreakpointRecord> Breakpoints;
  uint64_t DeadLoopsEntered = 0, DeadLoopsReleased = 0, DeadLoopPasses = 0;
  std::vector<PortE8Write> PortE8;
  std::vector<EventResult> Events;
  std::vector<CallResult> Calls;
  std::vector<std::string> FirmwareFaults;
  std::vector<TimelineEvent> Timeline;  // firmware calls, IPMI sends and runner steps, in order
  std::vector<sim::Access> Trace;
  uint64_t TraceDropped = 0;
  std::vector<sim::Access> Unclaimed;
  std::vector<PciPathDevice> PciPath;  // empty without a path
  std::vector<PciConfigWrite> PciPathWrites;
  uint64_t PciPathReads = 0;
  std::optional<uint32_t> LastCf8;  // the last dword written to 0xCF8
};

// Runs one boot. Throws ScenarioError for a scenario the simulated world cannot be built from
// (e.g. two devices at one PCI address); the driver's own stops end up in the result.
// With a Recording, the device models report their events into it for the whole run, and each
// IPMI request is also run through a KCS interface (KcsExchange.h) whose exchange takes
// simulated time: what follows a request happens that much later than in a run without a
// Recording (the driver does the same things, the bytes, statuses and calls are the same).
// Without one the models report nothing.
RunResult RunScenario(const Scenario &Setup, Recording *Record = nullptr);

// "Loaded Image", "Debug Mask", ... for the GUIDs the report names; "" for others.
std::string ProtocolName(const EFI_GUID &Guid);

}  // namespace qsim
