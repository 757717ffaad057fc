// Our commands inside OpenIPMI's BMC simulator (ipmi_sim), loaded with
//   loadlib "/path/quorvel-ipmi-sim.so" "OPTIONS"
// It gives the MC at 0x20 what our platform's BMC has:
//   NetFn 0x30 Cmd 0x41  set the system GUID: 16 data bytes are stored (0x00), any other
//                        length is refused with 0xC7 (request data length invalid)
//   NetFn 0x30 Cmd 0x42  read the stored GUID back: 16 bytes. Over the LAN, Get System GUID is
//                        answered by ipmi_sim's LAN code from its configuration, never by the
//                        MC, so a LAN client reads what the guest stored through this one.
//                        With a label as data: the GUID held when that label last ended (the
//                        next label came), so that once the boot is over a LAN client can read
//                        what each scenario left, although later ones wrote over it; 0xCB
//                        (requested data not present) for a label that never ended.
//   NetFn 0x06 Cmd 0x37  Get System GUID on the system interface: the stored bytes
// and the requests the boot harness sends to label its scenarios (NetFn 0x3E), so that each
// exchange is recorded under the scenario that made it:
//   NetFn 0x3E Cmd 0x02  label: ASCII text naming what follows in the record
//   NetFn 0x3E Cmd 0x01  arm a fault (mode, completion code, NetFn, Cmd). Only mode 1 with
//                        0xC1 is served here: the next matching request is handed to ipmi_sim's
//                        own invalid-command answer, as if the command were not there. Other
//                        faults (busy, a chosen code, no answer) are refused with 0xCC; our own
//                        simulator (FirmwareChain/Bmc) serves them.
//   NetFn 0x3E Cmd 0x03  clear every armed fault
//
// OPTIONS, space separated:
//   record=PATH   one JSON object per line for every exchange above: label, NetFn, LUN, Cmd,
//                 the request data, the completion code and the response data
//   guid=HEX      32 hex digits: what the GUID reads as before anything is stored
//                 (default: 16 zero bytes)
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <OpenIPMI/mcserv.h>
#include <OpenIPMI/serv.h>
}

// The simulator looks these two up by name in the module and calls them after it has read
// its configuration; no installed header declares them. Declared here as OpenIPMI 2.0.33
// (ipmi_sim 1.0.13) calls them, checked against that version by the tests in Test/: init
// returns 0, or an errno value, which stops ipmi_sim with the reason in its log.
extern "C" {
__attribute__((visibility("default"))) int ipmi_sim_module_init(sys_data_t *sys,
                                                                const char *options);
__attribute__((visibility("default"))) int ipmi_sim_module_print_version(sys_data_t *sys,
                                                                         char *options);
// Exported by ipmi_sim (a dynamic symbol of the program) but declared in no header that
// libopenipmi-dev installs: sets an MC's GUID (force: even when the MC already has one).
// Declared as it works with OpenIPMI 2.0.33, the version checked against.
int ipmi_emu_set_mc_guid(lmc_data_t *mc, unsigned char guid[16], int force);
}

namespace {

// The simulator has a version of its own: OpenIPMI 2.0.33 ships ipmi_sim 1.0.13. The runner
// checks the package's version before it starts ipmi_sim; this is the same check made from
// inside, for a module loaded by hand into another build.
constexpr const char *CHECKED_OPEN_IPMI = "2.0.33";
constexpr const char *CHECKED_SIMULATOR = "1.0.13";

constexpr unsigned char NET_FN_APP = 0x06;
constexpr unsigned char CMD_GET_SYSTEM_GUID = 0x37;
constexpr unsigned char NET_FN_OEM = 0x30;
constexpr unsigned char CMD_SET_SYSTEM_GUID = 0x41;
constexpr unsigned char CMD_READ_SYSTEM_GUID = 0x42;
constexpr unsigned char NET_FN_HARNESS = 0x3E;
constexpr unsigned char CMD_ARM_FAULT = 0x01;
constexpr unsigned char CMD_LABEL = 0x02;
constexpr unsigned char CMD_CLEAR_FAULTS = 0x03;

constexpr unsigned char CC_OK = 0x00;
constexpr unsigned char CC_INVALID_COMMAND = 0xC1;
constexpr unsigned char CC_INVALID_DATA = 0xCC;
constexpr unsigned char CC_BAD_LENGTH = 0xC7;
constexpr unsigned char CC_NOT_PRESENT = 0xCB;
constexpr unsigned char FAULT_COMPLETION_CODE = 0x01;

// The harness's labels are short; a longer one is cut, as our simulator cuts it.
constexpr size_t MAX_LABEL = 64;

struct Fault {
  unsigned char netFn;
  unsigned char cmd;
};

struct State {
  sys_data_t *sys = nullptr;
  unsigned char guid[16] = {};
  std::string label;
  // For each label that has ended, the GUID held then (the latest time it ended).
  std::vector<std::pair<std::string, std::vector<unsigned char>>> heldAfter;
  std::vector<Fault> faults;
  std::string recordPath;
  FILE *record = nullptr;
  std::chrono::steady_clock::time_point started;
};

State gState;

std::string Hex(const unsigned char *Data, size_t Size) {
  std::string Out;
  char Byte[4];
  for (size_t I = 0; I < Size; I++) {
    snprintf(Byte, sizeof(Byte), I == 0 ? "%02x" : " %02x", Data[I]);
    Out += Byte;
  }
  return Out;
}

// A JSON string of arbitrary bytes: printable ASCII as it is, everything else as \u00XX.
std::string JsonString(const std::string &Text) {
  std::string Out = "\"";
  for (unsigned char C : Text) {
    if (C == '"' || C == '\\') {
      Out += '\\';
      Out += static_cast<char>(C);
    } else if (C >= 0x20 && C < 0x7F) {
      Out += static_cast<char>(C);
    } else {
      char Escaped[8];
      snprintf(Escaped, sizeof(Escaped), "\\u%04x", C);
      Out += Escaped;
    }
  }
  return Out + "\"";
}

void Record(const msg_t *Msg, const unsigned char *Rdata, unsigned int RdataLen, const char *Note) {
  if (gState.record == nullptr) {
    return;
  }
  double AtMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - gState.started)
          .count();
  fprintf(gState.record,
          "{\"label\": %s, \"channel\": %u, \"seq\": %u, \"netfn\": %u, \"lun\": %u, "
          "\"cmd\": %u, \"data\": \"%s\", \"answered\": true, \"completion_code\": %u, "
          "\"response_data\": \"%s\", \"note\": %s, \"at_ms\": %.3f}\n",
          JsonString(gState.label).c_str(), Msg->channel, Msg->rq_seq, Msg->netfn, Msg->rs_lun,
          Msg->cmd, Hex(Msg->data, Msg->len).c_str(), RdataLen > 0 ? Rdata[0] : 0,
          RdataLen > 1 ? Hex(Rdata + 1, RdataLen - 1).c_str() : "", JsonString(Note).c_str(), AtMs);
  fflush(gState.record);
}

// An armed fault for this request, taken off the list: it holds for one request.
bool TakeFault(const msg_t *Msg) {
  for (auto It = gState.faults.begin(); It != gState.faults.end(); ++It) {
    if (It->netFn == Msg->netfn && It->cmd == Msg->cmd) {
      gState.faults.erase(It);
      return true;
    }
  }
  return false;
}

void Answer(unsigned char *Rdata, unsigned int *RdataLen, unsigned char Code,
            const unsigned char *Data = nullptr, unsigned int Size = 0) {
  Rdata[0] = Code;
  if (Size > 0) {
    memcpy(Rdata + 1, Data, Size);
  }
  *RdataLen = 1 + Size;
}

void SetSystemGuid(lmc_data_t *Mc, msg_t *Msg, unsigned char *Rdata, unsigned int *RdataLen,
                   void *) {
  if (TakeFault(Msg)) {
    handle_invalid_cmd(Mc, Rdata, RdataLen);
    Record(Msg, Rdata, *RdataLen, "fault: handed to the invalid-command answer");
    return;
  }
  if (Msg->len != sizeof(gState.guid)) {
    Answer(Rdata, RdataLen, CC_BAD_LENGTH);
    Record(Msg, Rdata, *RdataLen, "refused: not 16 bytes");
    return;
  }
  memcpy(gState.guid, Msg->data, sizeof(gState.guid));
  // The MC's own GUID follows, so that whatever ipmi_sim itself reports from the MC agrees.
  ipmi_emu_set_mc_guid(Mc, gState.guid, 1);
  Answer(Rdata, RdataLen, CC_OK);
  Record(Msg, Rdata, *RdataLen, "set system GUID");
}

void ReadSystemGuid(lmc_data_t *Mc, msg_t *Msg, unsigned char *Rdata, unsigned int *RdataLen,
                    void *) {
  if (TakeFault(Msg)) {
    handle_invalid_cmd(Mc, Rdata, RdataLen);
    Record(Msg, Rdata, *RdataLen, "fault: handed to the invalid-command answer");
    return;
  }
  if (Msg->netfn == NET_FN_OEM && Msg->len > 0) {
    std::string Label(reinterpret_cast<const char *>(Msg->data), Msg->len);
    for (const auto &[Name, Guid] : gState.heldAfter) {
      if (Name == Label) {
        Answer(Rdata, RdataLen, CC_OK, Guid.data(), static_cast<unsigned int>(Guid.size()));
        Record(Msg, Rdata, *RdataLen, "read back what the label left");
        return;
      }
    }
    Answer(Rdata, RdataLen, CC_NOT_PRESENT);
    Record(Msg, Rdata, *RdataLen, "refused: no such label has ended");
    return;
  }
  Answer(Rdata, RdataLen, CC_OK, gState.guid, sizeof(gState.guid));
  Record(Msg, Rdata, *RdataLen,
         Msg->netfn == NET_FN_APP ? "get system GUID" : "read system GUID back");
}

void Harness(lmc_data_t *, msg_t *Msg, unsigned char *Rdata, unsigned int *RdataLen, void *) {
  const char *Note = "";
  switch (Msg->cmd) {
    case CMD_LABEL:
      if (!gState.label.empty()) {
        std::vector<unsigned char> Held(gState.guid, gState.guid + sizeof(gState.guid));
        bool Known = false;
        for (auto &[Name, Guid] : gState.heldAfter) {
          if (Name == gState.label) {
            Guid = Held;
            Known = true;
          }
        }
        if (!Known) {
          gState.heldAfter.emplace_back(gState.label, Held);
        }
      }
      gState.label.assign(reinterpret_cast<const char *>(Msg->data),
                          Msg->len < MAX_LABEL ? Msg->len : MAX_LABEL);
      Answer(Rdata, RdataLen, CC_OK);
      Note = "label";
      break;
    case CMD_ARM_FAULT:
      if (Msg->len != 4) {
        Answer(Rdata, RdataLen, CC_BAD_LENGTH);
        Note = "refused: arm fault takes 4 bytes";
      } else if (Msg->data[0] != FAULT_COMPLETION_CODE || Msg->data[1] != CC_INVALID_COMMAND) {
        Answer(Rdata, RdataLen, CC_INVALID_DATA);
        Note = "refused: only the invalid-command fault is served here";
      } else {
        gState.faults.push_back({Msg->data[2], Msg->data[3]});
        Answer(Rdata, RdataLen, CC_OK);
        Note = "armed: invalid command";
      }
      break;
    case CMD_CLEAR_FAULTS:
      gState.faults.clear();
      Answer(Rdata, RdataLen, CC_OK);
      Note = "faults cleared";
      break;
    default:
      Answer(Rdata, RdataLen, CC_INVALID_COMMAND);
      Note = "unknown harness command";
      break;
  }
  Record(Msg, Rdata, *RdataLen, Note);
}

int FromHex(char C) {
  if (C >= '0' && C <= '9') {
    return C - '0';
  }
  if (C >= 'a' && C <= 'f') {
    return C - 'a' + 10;
  }
  if (C >= 'A' && C <= 'F') {
    return C - 'A' + 10;
  }
  return -1;
}

void Log(int Type, const std::string &Text) {
  if (gState.sys != nullptr && gState.sys->log != nullptr) {
    gState.sys->log(gState.sys, Type, nullptr, "quorvel module: %s", Text.c_str());
  } else {
    fprintf(stderr, "quorvel module: %s\n", Text.c_str());
  }
}

// Reads OPTIONS; on a bad one logs why and returns false.
bool ParseOptions(const char *Options) {
  std::string Text = Options != nullptr ? Options : "";
  size_t At = 0;
  while (At < Text.size()) {
    if (Text[At] == ' ') {
      At++;
      continue;
    }
    size_t End = Text.find(' ', At);
    std::string Word = Text.substr(At, End == std::string::npos ? std::string::npos : End - At);
    At = End == std::string::npos ? Text.size() : End;
    if (Word.rfind("record=", 0) == 0 && Word.size() > 7) {
      gState.recordPath = Word.substr(7);
    } else if (Word.rfind("guid=", 0) == 0) {
      std::string Digits = Word.substr(5);
      bool Good = Digits.size() == 32;
      for (size_t I = 0; Good && I < 16; I++) {
        int High = FromHex(Digits[2 * I]);
        int Low = FromHex(Digits[2 * I + 1]);
        Good = High >= 0 && Low >= 0;
        gState.guid[I] = static_cast<unsigned char>(High << 4 | Low);
      }
      if (!Good) {
        Log(SETUP_ERROR, "guid= needs 32 hex digits, got '" + Digits + "'");
        return false;
      }
    } else {
      Log(SETUP_ERROR, "unknown option '" + Word + "' (known: record=PATH guid=HEX)");
      return false;
    }
  }
  return true;
}

}  // namespace

int ipmi_sim_module_print_version(sys_data_t *, char *) {
  printf("Quorvel module, checked against OpenIPMI %s (ipmi_sim %s); this ipmi_sim is %s\n",
         CHECKED_OPEN_IPMI, CHECKED_SIMULATOR, get_lanserv_version());
  return 0;
}

int ipmi_sim_module_init(sys_data_t *sys, const char *options) {
  gState = State{};
  gState.sys = sys;
  gState.started = std::chrono::steady_clock::now();
  const char *Running = get_lanserv_version();
  if (Running == nullptr || strcmp(Running, CHECKED_SIMULATOR) != 0) {
    Log(SETUP_ERROR, std::string("checked against OpenIPMI ") + CHECKED_OPEN_IPMI + " (ipmi_sim " +
                         CHECKED_SIMULATOR + "), this ipmi_sim is " +
                         (Running != nullptr ? Running : "unknown"));
    return EINVAL;
  }
  if (!ParseOptions(options)) {
    return EINVAL;
  }
  if (!gState.recordPath.empty()) {
    gState.record = fopen(gState.recordPath.c_str(), "a");
    if (gState.record == nullptr) {
      int Error = errno;
      Log(SETUP_ERROR, "cannot open " + gState.recordPath + ": " + strerror(Error));
      return Error;
    }
  }
  struct {
    unsigned char netFn;
    unsigned char cmd;
    cmd_handler_f handler;
  } const HANDLERS[] = {
      {NET_FN_OEM, CMD_SET_SYSTEM_GUID, SetSystemGuid},
      {NET_FN_OEM, CMD_READ_SYSTEM_GUID, ReadSystemGuid},
      {NET_FN_APP, CMD_GET_SYSTEM_GUID, ReadSystemGuid},
      {NET_FN_HARNESS, CMD_LABEL, Harness},
      {NET_FN_HARNESS, CMD_ARM_FAULT, Harness},
      {NET_FN_HARNESS, CMD_CLEAR_FAULTS, Harness},
  };
  for (const auto &H : HANDLERS) {
    int Error = ipmi_emu_register_cmd_handler(H.netFn, H.cmd, H.handler, nullptr);
    if (Error != 0) {
      char Text[96];
      snprintf(Text, sizeof(Text), "registering NetFn 0x%02x Cmd 0x%02x failed: %s", H.netFn, H.cmd,
               strerror(Error));
      Log(SETUP_ERROR, Text);
      return Error;
    }
  }
  Log(INFO, "loaded: NetFn 0x30 Cmd 0x41/0x42, Get System GUID, harness NetFn 0x3E");
  return 0;
}
