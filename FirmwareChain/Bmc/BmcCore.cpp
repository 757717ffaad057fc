#include "FirmwareChain/Bmc/BmcCore.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "FirmwareChain/Bmc/TextEscape.h"

namespace bmc {

namespace {

// Get Device ID data: device 0x20, revision 1, firmware 1.00 in normal operation, IPMI 2.0,
// no optional device functions, manufacturer 0 (none), product "QV".
const Bytes DEVICE_ID = {0x20, 0x01, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x51, 0x56};

// Chassis Control's first data byte.
constexpr uint8_t CHASSIS_POWER_DOWN = 0x00;
constexpr uint8_t CHASSIS_POWER_UP = 0x01;
constexpr uint8_t CHASSIS_POWER_CYCLE = 0x02;
constexpr uint8_t CHASSIS_HARD_RESET = 0x03;

std::string Byte(uint8_t Value) {
  char Text[8];
  std::snprintf(Text, sizeof(Text), "0x%02X", Value);
  return Text;
}

// Code matters only for CompletionCode; the other modes ignore it.
std::string FaultName(FaultMode Mode, uint8_t Code) {
  switch (Mode) {
    case FaultMode::CompletionCode:
      return "completion code " + Byte(Code);
    case FaultMode::Busy:
      return "busy";
    case FaultMode::NoAnswer:
      return "no answer";
    case FaultMode::None:
      break;
  }
  return "none";
}

}  // namespace

// The first three fields are stored little-endian, hence the reversed indices: bytes 00 11 22 33
// 44 55 66 77 print as 33221100-5544-7766, and the last eight follow in stored order. The text is
// 36 characters plus the terminating null.
std::string FormatGuid(const Guid &V) {
  char Text[40];
  std::snprintf(Text, sizeof(Text),
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", V[3], V[2],
                V[1], V[0], V[5], V[4], V[7], V[6], V[8], V[9], V[10], V[11], V[12], V[13], V[14],
                V[15]);
  return Text;
}

Bmc::Bmc() = default;

// The earliest added fault that fits wins, and an unset field fits any value. *Index is written
// only on a match. The pointer refers into mFaults, so it is valid only until that vector changes.
const Fault *Bmc::Matching(const Request &Req, size_t *Index) const {
  for (size_t At = 0; At < mFaults.size(); ++At) {
    const Fault &F = mFaults[At];
    bool AnyRequest = !F.netFn.has_value() && !F.cmd.has_value();
    // Arming through Control sets both fields, so a fault armed for NetFn 0x3E itself is not
    // skipped here and can hit a control.
    if (AnyRequest && Req.netFn == NET_FN_SIMULATOR) {
      continue;  // a fault for every request must not lock the harness out of the controls
    }
    if ((F.netFn && *F.netFn != Req.netFn) || (F.cmd && *F.cmd != Req.cmd)) {
      continue;
    }
    *Index = At;
    return &F;
  }
  return nullptr;
}

// Each call appends exactly one Exchange, on every path, so a caller can read Log().back() for the
// request it just passed in.
std::optional<Response> Bmc::Handle(const Request &Req, double AtMs,
                                    std::vector<Bytes> *LinkCommands) {
  Exchange E;
  E.label = mLabel;
  E.atMs = AtMs;
  E.request = Req;

  size_t Index = 0;
  if (const Fault *F = Matching(Req, &Index)) {
    // Copied because the erase below invalidates F, while the mode and code are still needed.
    Fault Applied = *F;
    if (Applied.once) {
      mFaults.erase(mFaults.begin() + static_cast<std::ptrdiff_t>(Index));
    }
    E.note = "fault: " + FaultName(Applied.mode, Applied.completionCode);
    if (Applied.mode == FaultMode::NoAnswer) {
      mLog.push_back(E);
      return std::nullopt;
    }
    uint8_t Code = Applied.mode == FaultMode::Busy ? CC_BUSY : Applied.completionCode;
    E.answered = true;
    // A fault takes the place of the command: Answer is not called, so a Set System GUID answered
    // busy leaves the GUID and its write count as they were, and no link command is queued.
    E.response = AnswerTo(Req, Code);
    mLog.push_back(E);
    return E.response;
  }

  // E goes in by reference so that the handler can fill in its note, and it is logged only
  // afterwards.
  E.response = Answer(Req, E, LinkCommands);
  E.answered = true;
  mLog.push_back(E);
  return E.response;
}

// NetFn and Cmd are compared together because command numbers repeat across NetFns: 0x01 is Get
// Device ID under 0x06 and arm fault under 0x3E.
Response Bmc::Answer(const Request &Req, Exchange &E, std::vector<Bytes> *LinkCommands) {
  if (Req.netFn == NET_FN_APP && Req.cmd == CMD_GET_DEVICE_ID) {
    E.note = "get device id";
    return AnswerTo(Req, CC_NORMAL, DEVICE_ID);
  }
  if (Req.netFn == NET_FN_APP && Req.cmd == CMD_GET_SYSTEM_GUID) {
    E.note = "get system GUID " + FormatGuid(mGuid);
    return AnswerTo(Req, CC_NORMAL, Bytes(mGuid.begin(), mGuid.end()));
  }
  if (Req.netFn == NET_FN_OEM && Req.cmd == CMD_OEM_SET_SYSTEM_GUID) {
    // The length is checked before anything is stored, since the copy below writes as many bytes
    // as the request holds into a 16-byte array.
    if (Req.data.size() != mGuid.size()) {
      E.note = "set system GUID with " + std::to_string(Req.data.size()) + " bytes: refused";
      return AnswerTo(Req, CC_REQUEST_LENGTH);
    }
    std::copy(Req.data.begin(), Req.data.end(), mGuid.begin());
    mGuidWrites++;
    E.note = "set system GUID " + FormatGuid(mGuid);
    return AnswerTo(Req, CC_NORMAL);
  }
  if (Req.netFn == NET_FN_CHASSIS && Req.cmd == CMD_CHASSIS_CONTROL) {
    if (Req.data.size() != 1) {
      E.note = "chassis control without its one data byte";
      return AnswerTo(Req, CC_REQUEST_LENGTH);
    }
    // The action is the low four bits; the upper four are ignored, so 0x13 acts as 0x03, a hard
    // reset.
    uint8_t Action = Req.data[0] & 0x0F;
    if (Action == CHASSIS_POWER_DOWN) {
      E.note = "chassis power down";
      // Only queued here: the simulator's loop sends the response first and the link commands
      // after it. A caller that passes no list still gets the normal answer.
      if (LinkCommands) LinkCommands->push_back({CONTROL_POWER_OFF});
    } else if (Action == CHASSIS_POWER_CYCLE || Action == CHASSIS_HARD_RESET) {
      E.note = "chassis reset";
      if (LinkCommands) LinkCommands->push_back({CONTROL_RESET});
    } else if (Action == CHASSIS_POWER_UP) {
      E.note = "chassis power up (already on)";
    } else {
      E.note = "chassis control " + Byte(Action) + ": not supported";
      return AnswerTo(Req, CC_INVALID_DATA);
    }
    return AnswerTo(Req, CC_NORMAL);
  }
  if (Req.netFn == NET_FN_SIMULATOR) {
    return Control(Req, E);
  }
  E.note = "unknown command";
  return AnswerTo(Req, CC_INVALID_COMMAND);
}

Response Bmc::Control(const Request &Req, Exchange &E) {
  switch (Req.cmd) {
    case CMD_SIM_ARM_FAULT: {
      if (Req.data.size() != 4 || Req.data[0] < 1 || Req.data[0] > 3) {
        E.note = "arm fault: bad data";
        return AnswerTo(Req, CC_INVALID_DATA);
      }
      Fault F;
      F.mode = static_cast<FaultMode>(Req.data[0]);
      F.completionCode = Req.data[1];
      F.netFn = Req.data[2];
      F.cmd = Req.data[3];
      F.once = true;
      mFaults.push_back(F);
      E.note = "armed: " + FaultName(F.mode, F.completionCode) + " for the next " + Byte(*F.netFn) +
               "/" + Byte(*F.cmd);
      return AnswerTo(Req, CC_NORMAL);
    }
    case CMD_SIM_LABEL:
      // As the ipmi_sim module: a label longer than any the harness sends is refused whole,
      // never kept cut, and the label in force stays.
      if (Req.data.size() > MAX_LABEL_BYTES) {
        E.note = "label of " + std::to_string(Req.data.size()) + " bytes: refused, at most " +
                 std::to_string(MAX_LABEL_BYTES);
        return AnswerTo(Req, CC_DATA_TOO_LONG);
      }
      mLabel.assign(Req.data.begin(), Req.data.end());
      E.label = mLabel;
      E.note = "label " + mLabel;
      return AnswerTo(Req, CC_NORMAL);
    case CMD_SIM_CLEAR:
      mFaults.clear();
      E.note = "faults cleared";
      return AnswerTo(Req, CC_NORMAL);
    default:
      E.note = "unknown simulator control";
      return AnswerTo(Req, CC_INVALID_COMMAND);
  }
}

std::string Bmc::Describe(const Exchange &E) {
  std::ostringstream Out;
  char Time[32];
  std::snprintf(Time, sizeof(Time), "%10.3f ms", E.atMs);
  Out << Time << "  seq " << Byte(E.request.seq) << "  NetFn " << Byte(E.request.netFn) << " LUN "
      << int(E.request.lun) << " Cmd " << Byte(E.request.cmd);
  if (!E.request.data.empty()) {
    Out << "  data [" << Hex(E.request.data) << "]";
  }
  // Without an answer the response holds only its defaults, so its fields are not printed.
  if (E.answered) {
    Out << "  -> cc " << Byte(E.response.completionCode);
    if (!E.response.data.empty()) {
      Out << " [" << Hex(E.response.data) << "]";
    }
  } else {
    Out << "  -> (no answer)";
  }
  // The note and the label may hold what a guest sent as a label: escaped, so that the line
  // stays one line of printable text.
  if (!E.note.empty()) {
    Out << "  ; " << LogText(E.note);
  }
  if (!E.label.empty()) {
    Out << "  {" << LogText(E.label) << "}";
  }
  return Out.str();
}

// The JSON is assembled by hand, so each text value has to go through JsonString. The whole log is
// rendered on every call, which makes the cost grow with the run.
std::string Bmc::StateJson() const {
  std::ostringstream Out;
  Out << "{\n  \"system_guid\": " << JsonString(FormatGuid(mGuid))
      << ",\n  \"system_guid_bytes\": " << JsonString(Hex(Bytes(mGuid.begin(), mGuid.end())))
      << ",\n  \"guid_writes\": " << mGuidWrites << ",\n  \"armed_faults\": " << mFaults.size()
      << ",\n  \"exchanges\": [";
  for (size_t Index = 0; Index < mLog.size(); ++Index) {
    const Exchange &E = mLog[Index];
    char At[32];
    std::snprintf(At, sizeof(At), "%.3f", E.atMs);
    // The int casts matter: a stream would write a uint8_t as a character, not as a number.
    Out << (Index == 0 ? "\n" : ",\n") << "    {\"label\": " << JsonString(E.label)
        << ", \"at_ms\": " << At << ", \"seq\": " << int(E.request.seq)
        << ", \"netfn\": " << int(E.request.netFn) << ", \"lun\": " << int(E.request.lun)
        << ", \"cmd\": " << int(E.request.cmd) << ", \"data\": " << JsonString(Hex(E.request.data))
        << ", \"answered\": " << (E.answered ? "true" : "false");
    // An unanswered exchange has no completion_code or response_data key at all, so readers must
    // check answered first.
    if (E.answered) {
      Out << ", \"completion_code\": " << int(E.response.completionCode)
          << ", \"response_data\": " << JsonString(Hex(E.response.data));
    }
    Out << ", \"note\": " << JsonString(E.note) << "}";
  }
  // An empty log closes as [] on one line; otherwise the bracket goes on its own line after the
  // last entry.
  Out << (mLog.empty() ? "]\n}\n" : "\n  ]\n}\n");
  return Out.str();
}

}  // namespace bmc
