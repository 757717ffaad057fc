// What the simulated BMC holds and how it answers, apart from any link: the simulator program
// feeds it the requests that arrive from QEMU, and host tests feed it directly.
//
// It answers
//   Get Device ID      NetFn 0x06 Cmd 0x01
//   Get System GUID    NetFn 0x06 Cmd 0x37   the 16 bytes it holds
//   Chassis Control    NetFn 0x00 Cmd 0x02   power down -> link command 03, reset/cycle -> 04
//   Set System GUID    NetFn 0x30 Cmd 0x41   (OEM) 16 bytes stored, completion code 0; any
//                                            other length 0xC7
//   simulator control  NetFn 0x3E            see below
// and anything else with 0xC1 (invalid command).
//
// Faults make it misbehave for the failure scenarios: answer a chosen completion code, answer
// busy (0xC0), or not answer at all. A fault given on the command line lasts for the whole run;
// one armed through the control commands applies once, to the next request it matches.
//
// Control commands (NetFn 0x3E), so that a boot harness in the guest can stage each scenario
// through the same KCS path it tests:
//   Cmd 0x01 arm fault   data: mode, completion code, NetFn, Cmd
//                        mode 1 answer the code, 2 answer busy, 3 do not answer
//   Cmd 0x02 label       data: ASCII text that names what follows in the log, at most 64
//                        bytes (a longer one: 0xC8, and the label in force stays)
//   Cmd 0x03 clear       drops every armed fault
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FirmwareChain/Bmc/BmcWire.h"

namespace bmc {

constexpr uint8_t NET_FN_CHASSIS = 0x00;
constexpr uint8_t NET_FN_APP = 0x06;
constexpr uint8_t NET_FN_OEM = 0x30;
constexpr uint8_t NET_FN_SIMULATOR = 0x3E;

constexpr uint8_t CMD_CHASSIS_CONTROL = 0x02;
constexpr uint8_t CMD_GET_DEVICE_ID = 0x01;
constexpr uint8_t CMD_GET_SYSTEM_GUID = 0x37;
constexpr uint8_t CMD_OEM_SET_SYSTEM_GUID = 0x41;
constexpr uint8_t CMD_SIM_ARM_FAULT = 0x01;
constexpr uint8_t CMD_SIM_LABEL = 0x02;
constexpr uint8_t CMD_SIM_CLEAR = 0x03;

constexpr uint8_t CC_NORMAL = 0x00;
constexpr uint8_t CC_BUSY = 0xC0;
constexpr uint8_t CC_INVALID_COMMAND = 0xC1;
constexpr uint8_t CC_TIMEOUT = 0xC3;
constexpr uint8_t CC_REQUEST_LENGTH = 0xC7;
constexpr uint8_t CC_DATA_TOO_LONG = 0xC8;  // request data field length limit exceeded
constexpr uint8_t CC_INVALID_DATA = 0xCC;
constexpr uint8_t CC_NOT_PRESENT_YET = 0xD2;  // what QEMU answers when no BMC is connected

using Guid = std::array<uint8_t, 16>;

// The longest label taken (the boot harness sends at most 48 bytes).
constexpr size_t MAX_LABEL_BYTES = 64;

enum class FaultMode : uint8_t { None = 0, CompletionCode = 1, Busy = 2, NoAnswer = 3 };

struct Fault {
  FaultMode mode = FaultMode::None;
  uint8_t completionCode = 0;
  // Which requests it applies to; unset: every request except the simulator's own controls.
  std::optional<uint8_t> netFn;
  std::optional<uint8_t> cmd;
  bool once = false;
};

// One request and what became of it.
struct Exchange {
  std::string label;
  double atMs = 0;  // since the link came up
  Request request;
  bool answered = false;
  Response response;
  std::string note;  // "set system GUID", "armed: busy for 30/41", "fault: no answer" ...
};

class Bmc {
 public:
  Bmc();

  // The answer to Req, or nothing when a fault holds it back. Link commands that the answer
  // asks for (power off, reset) are appended to *LinkCommands.
  std::optional<Response> Handle(const Request &Req, double AtMs,
                                 std::vector<Bytes> *LinkCommands = nullptr);

  void AddFault(const Fault &F) { mFaults.push_back(F); }
  void SetGuid(const Guid &Value) { mGuid = Value; }
  const Guid &SystemGuid() const { return mGuid; }
  unsigned GuidWrites() const { return mGuidWrites; }
  const std::vector<Exchange> &Log() const { return mLog; }
  const std::string &Label() const { return mLabel; }

  // One readable line per exchange, as the simulator logs them: printable ASCII only, whatever
  // the label held.
  static std::string Describe(const Exchange &E);
  // Everything it holds and every exchange, as a JSON object (valid JSON whatever the labels
  // held; see JsonString).
  std::string StateJson() const;

 private:
  Response Answer(const Request &Req, Exchange &E, std::vector<Bytes> *LinkCommands);
  Response Control(const Request &Req, Exchange &E);
  const Fault *Matching(const Request &Req, size_t *Index) const;

  Guid mGuid{};
  unsigned mGuidWrites = 0;
  std::vector<Fault> mFaults;
  std::vector<Exchange> mLog;
  std::string mLabel;
};

// 8-4-4-4-12 text of a GUID stored in its usual byte order (three little-endian fields, then
// eight bytes as written).
std::string FormatGuid(const Guid &Value);

}  // namespace bmc
