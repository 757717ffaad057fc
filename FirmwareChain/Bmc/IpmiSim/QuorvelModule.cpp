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
//                        (requested data not present) for a label that never ended, 0xC8
//                        (request data field length limit exceeded) for one longer than any
//                        label can be (64 bytes).
//   NetFn 0x06 Cmd 0x37  Get System GUID on the system interface: the stored bytes
// and the requests the boot harness sends to label its scenarios (NetFn 0x3E), so that each
// exchange is recorded under the scenario that made it:
//   NetFn 0x3E Cmd 0x02  label: ASCII text naming what follows in the record, at most 64
//                        bytes; a longer one is refused with 0xC8 and the label stays, so
//                        that a read-back by the full text can never miss a label stored cut
//   NetFn 0x3E Cmd 0x01  arm a fault (mode, completion code, NetFn, Cmd). Only mode 1 with
//                        0xC1 is served here: the next matching request is handed to ipmi_sim's
//                        own invalid-command answer, as if the command were not there. Other
//                        faults (busy, a chosen code, no answer) are refused with 0xCC; our own
//                        simulator (FirmwareChain/Bmc) serves them.
//   NetFn 0x3E Cmd 0x03  clear every armed fault
//
// The harness commands come from the guest, through the system interface QEMU connects to
// (channel 15): the boot harness stages its scenarios over the KCS path it tests, and the
// runners use the LAN only to read the GUID back once the boot is over (0x30 0x42, see
// FirmwareChain/Qemu/qemu_run.py). On any other channel they are refused with 0xD5 (not
// supported in present state) and change nothing, so that a LAN session cannot arm a fault for
// the host's next request nor relabel its exchanges. What the module keeps is bounded whoever
// asks: a 64-byte label, at most 256 ended labels with their GUIDs (0xC4, out of space, for a
// label that would be the 257th) and at most 16 armed faults (0xC4 beyond).
//
// OPTIONS, space separated:
//   record=PATH   one JSON object per line for every exchange above: label, NetFn, LUN, Cmd,
//                 the request data, the completion code and the response data. PATH is a
//                 regular file (appended to) or a new one, never a device node, FIFO, folder
//                 or symbolic link.
//   record-limit=BYTES
//                 the most the record file may hold, its earlier contents included, from 4096
//                 to 1073741824 (default 4194304, 4 MiB: about 20,000 exchanges, some hundred
//                 times what a run of every scenario makes). The exchange that would take it
//                 past the limit is not recorded; instead one last line says the record is full
//                 ("record_full": true, with the fields of an exchange under NetFn 0x3E so that
//                 a reader taking each line as one skips it as a harness line), and ipmi_sim's
//                 log says so once. Nothing is recorded after it. The beginning is kept rather
//                 than rotated away: the runners look up each scenario's exchanges by label from
//                 the first boot step on, and a record missing its start would make the early
//                 scenarios fail for a reason that no longer shows.
//   guid=HEX      32 hex digits: what the GUID reads as before anything is stored
//                 (default: 16 zero bytes)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
constexpr unsigned char CC_OUT_OF_SPACE = 0xC4;
constexpr unsigned char CC_DATA_TOO_LONG = 0xC8;      // request data field length limit exceeded
constexpr unsigned char CC_NOT_IN_THIS_STATE = 0xD5;  // not supported in present state
constexpr unsigned char FAULT_COMPLETION_CODE = 0x01;

// The harness's labels are short (it sends at most 48 bytes); a longer one is refused.
constexpr size_t MAX_LABEL = 64;
// The ended labels kept for read-back, and the faults armed at once.
constexpr size_t MAX_LABELS = 256;
constexpr size_t MAX_FAULTS = 16;
// The channel of the system interface (QEMU's link); the LAN is channel 1.
constexpr unsigned SYSTEM_INTERFACE_CHANNEL = 15;
// The record's size limit: the default, and the range an option may give.
constexpr unsigned long long DEFAULT_RECORD_LIMIT = 4ull << 20;
constexpr unsigned long long MIN_RECORD_LIMIT = 4096;
constexpr unsigned long long MAX_RECORD_LIMIT = 1ull << 30;
// Room kept below the limit for the line that says the record is full.
constexpr size_t FULL_LINE_ROOM = 512;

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
  unsigned long long recordLimit = DEFAULT_RECORD_LIMIT;
  unsigned long long recordSize = 0;  // the file's size, its earlier contents included
  bool recordFull = false;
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

void Log(int Type, const std::string &Text);

// Text from outside (an option, a path) in a log line: printable ASCII, every other byte as
// \xNN, at most 80 bytes of it.
std::string Shown(const std::string &Text) {
  std::string Out;
  for (size_t I = 0; I < Text.size() && I < 80; I++) {
    unsigned char C = static_cast<unsigned char>(Text[I]);
    if (C >= 0x20 && C < 0x7F && C != '\\') {
      Out += static_cast<char>(C);
    } else {
      char Escaped[8];
      snprintf(Escaped, sizeof(Escaped), "\\x%02x", C);
      Out += Escaped;
    }
  }
  return "'" + Out + (Text.size() > 80 ? "...'" : "'");
}

void WriteRecordLine(const std::string &Line) {
  if (fputs(Line.c_str(), gState.record) >= 0) {
    gState.recordSize += Line.size();
  }
  fflush(gState.record);
}

std::string RecordLine(const msg_t *Msg, const unsigned char *Rdata, unsigned int RdataLen,
                       const char *Note, double AtMs) {
  std::string Data = Hex(Msg->data, Msg->len);
  std::string ResponseData = RdataLen > 1 ? Hex(Rdata + 1, RdataLen - 1) : "";
  std::string Label = JsonString(gState.label);
  std::string NoteText = JsonString(Note);
  std::vector<char> Line(Data.size() + ResponseData.size() + Label.size() + NoteText.size() + 256);
  snprintf(Line.data(), Line.size(),
           "{\"label\": %s, \"channel\": %u, \"seq\": %u, \"netfn\": %u, \"lun\": %u, "
           "\"cmd\": %u, \"data\": \"%s\", \"answered\": true, \"completion_code\": %u, "
           "\"response_data\": \"%s\", \"note\": %s, \"at_ms\": %.3f}\n",
           Label.c_str(), Msg->channel, Msg->rq_seq, Msg->netfn, Msg->rs_lun, Msg->cmd,
           Data.c_str(), RdataLen > 0 ? Rdata[0] : 0, ResponseData.c_str(), NoteText.c_str(), AtMs);
  return Line.data();
}

void Record(const msg_t *Msg, const unsigned char *Rdata, unsigned int RdataLen, const char *Note) {
  if (gState.record == nullptr || gState.recordFull) {
    return;
  }
  double AtMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - gState.started)
          .count();
  std::string Line = RecordLine(Msg, Rdata, RdataLen, Note, AtMs);
  if (gState.recordSize + Line.size() + FULL_LINE_ROOM <= gState.recordLimit) {
    WriteRecordLine(Line);
    return;
  }
  gState.recordFull = true;
  std::string Why = "record full: " + std::to_string(gState.recordSize) + " bytes, the limit is " +
                    std::to_string(gState.recordLimit) +
                    " (record-limit=); nothing after this "
                    "is recorded";
  char Full[FULL_LINE_ROOM];
  snprintf(Full, sizeof(Full),
           "{\"label\": %s, \"channel\": 0, \"seq\": 0, \"netfn\": %u, \"lun\": 0, "
           "\"cmd\": 0, \"data\": \"\", \"answered\": false, \"completion_code\": 0, "
           "\"response_data\": \"\", \"note\": %s, \"at_ms\": %.3f, \"record_full\": true}\n",
           JsonString(gState.label.substr(0, MAX_LABEL)).c_str(), NET_FN_HARNESS,
           JsonString(Why).c_str(), AtMs);
  // A file that held more than the limit before the start gets no line of its own either.
  if (gState.recordSize + strlen(Full) <= gState.recordLimit) {
    WriteRecordLine(Full);
  }
  Log(OS_ERROR, Why);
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
  if (Msg->netfn == NET_FN_OEM && Msg->len > MAX_LABEL) {
    Answer(Rdata, RdataLen, CC_DATA_TOO_LONG);
    Record(Msg, Rdata, *RdataLen, "refused: longer than any label (64 bytes)");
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

// The label command: the label that ends keeps the GUID held now, and the new one follows.
const char *Relabel(msg_t *Msg, unsigned char *Rdata, unsigned int *RdataLen) {
  if (Msg->len > MAX_LABEL) {
    Answer(Rdata, RdataLen, CC_DATA_TOO_LONG);
    return "refused: a label is at most 64 bytes";
  }
  if (!gState.label.empty()) {
    std::vector<unsigned char> Held(gState.guid, gState.guid + sizeof(gState.guid));
    bool Known = false;
    for (auto &[Name, Guid] : gState.heldAfter) {
      if (Name == gState.label) {
        Guid = Held;
        Known = true;
      }
    }
    if (!Known && gState.heldAfter.size() >= MAX_LABELS) {
      Answer(Rdata, RdataLen, CC_OUT_OF_SPACE);
      return "refused: 256 ended labels are held, the most kept";
    }
    if (!Known) {
      gState.heldAfter.emplace_back(gState.label, Held);
    }
  }
  gState.label.assign(reinterpret_cast<const char *>(Msg->data), Msg->len);
  Answer(Rdata, RdataLen, CC_OK);
  return "label";
}

void Harness(lmc_data_t *, msg_t *Msg, unsigned char *Rdata, unsigned int *RdataLen, void *) {
  const char *Note = "";
  if (Msg->channel != SYSTEM_INTERFACE_CHANNEL) {
    Answer(Rdata, RdataLen, CC_NOT_IN_THIS_STATE);
    Record(Msg, Rdata, *RdataLen, "refused: harness commands come only from the system interface");
    return;
  }
  switch (Msg->cmd) {
    case CMD_LABEL:
      Note = Relabel(Msg, Rdata, RdataLen);
      break;
    case CMD_ARM_FAULT:
      if (Msg->len != 4) {
        Answer(Rdata, RdataLen, CC_BAD_LENGTH);
        Note = "refused: arm fault takes 4 bytes";
      } else if (Msg->data[0] != FAULT_COMPLETION_CODE || Msg->data[1] != CC_INVALID_COMMAND) {
        Answer(Rdata, RdataLen, CC_INVALID_DATA);
        Note = "refused: only the invalid-command fault is served here";
      } else if (gState.faults.size() >= MAX_FAULTS) {
        Answer(Rdata, RdataLen, CC_OUT_OF_SPACE);
        Note = "refused: 16 faults are armed, the most kept";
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
    } else if (Word.rfind("record-limit=", 0) == 0) {
      std::string Digits = Word.substr(13);
      bool Good = !Digits.empty() && Digits.size() <= 10 && Digits[0] != '0' &&
                  Digits.find_first_not_of("0123456789") == std::string::npos;
      unsigned long long Value = Good ? std::stoull(Digits) : 0;
      if (!Good || Value < MIN_RECORD_LIMIT || Value > MAX_RECORD_LIMIT) {
        Log(SETUP_ERROR, "record-limit= " + Shown(Digits) +
                             ": expected bytes, a decimal number from 4096 to 1073741824");
        return false;
      }
      gState.recordLimit = Value;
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
        Log(SETUP_ERROR, "guid= needs 32 hex digits, got " + Shown(Digits));
        return false;
      }
    } else {
      Log(SETUP_ERROR,
          "unknown option " + Shown(Word) + " (known: record=PATH record-limit=BYTES guid=HEX)");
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
    // Appended to, and only ever a regular file: O_NOFOLLOW refuses a symbolic link,
    // O_NONBLOCK keeps a FIFO from holding the start, and fstat refuses any other node.
    int Fd =
        open(gState.recordPath.c_str(),
             O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    struct stat Info {};
    int Error = Fd < 0 ? errno : fstat(Fd, &Info) != 0 ? errno : 0;
    if (Error == 0 && !S_ISREG(Info.st_mode)) {
      Error = EINVAL;
    }
    if (Error == 0 && fcntl(Fd, F_SETFL, O_APPEND) != 0) {
      Error = errno;
    }
    if (Error == 0) {
      gState.record = fdopen(Fd, "a");
      Error = gState.record == nullptr ? errno : 0;
    }
    if (Error != 0) {
      if (Fd >= 0 && gState.record == nullptr) {
        close(Fd);
      }
      Log(SETUP_ERROR, "cannot open record=" + Shown(gState.recordPath) + ": " +
                           (Error == EINVAL ? "not a regular file; expected a regular file or a "
                                              "new path in an existing folder"
                                            : strerror(Error)));
      return Error;
    }
    gState.recordSize = static_cast<unsigned long long>(Info.st_size);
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
