// The waveform (--vcd) and the timeline (--timeline): what they show against what the run did,
// checked by readers of their own here and, for the UART lines, by sigrok's UART decoder, a
// decoder nobody here wrote.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "FirmwareChain/KcsTransport/KcsHost.h"
#include "Simulation/Invariants/InvariantChecks.h"
#include "tools/QuorvelSim/Recording.h"
#include "tools/QuorvelSim/Report.h"
#include "tools/QuorvelSim/Runner.h"
#include "tools/QuorvelSim/ScenarioJson.h"
#include "tools/QuorvelSim/Timeline.h"
#include "tools/QuorvelSim/Vcd.h"

namespace qsim {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// ---- A reader of the VCD we write: declarations, time stamps that only grow, and the value
// changes of each 1-bit variable. Vectors come bit by bit ("name [n]") and are joined here.

struct VcdFile {
  std::string Timescale;
  std::vector<std::string> Scopes;
  std::map<std::string, std::string> NameOf;  // id -> "uart0_tx", "kcs_status [7]"
  std::set<std::string> Events;               // names of the variables declared as events
  // name -> (time, value) for every change, the $dumpvars values at time 0
  std::map<std::string, std::vector<std::pair<uint64_t, bool>>> Changes;
  uint64_t LastTime = 0;
  std::vector<std::string> Problems;

  // The value of a bit-by-bit vector after each time stamp (past the $dumpvars at 0) at which
  // one of its bits changed.
  std::vector<std::pair<uint64_t, uint64_t>> Vector(const std::string &Name, unsigned Width) const {
    std::map<uint64_t, std::map<unsigned, bool>> At;
    for (unsigned Bit = 0; Bit < Width; ++Bit) {
      const auto Found = Changes.find(Name + " [" + std::to_string(Bit) + "]");
      if (Found == Changes.end()) continue;
      for (const auto &[Time, Value] : Found->second) At[Time][Bit] = Value;
    }
    std::vector<std::pair<uint64_t, uint64_t>> Values;
    uint64_t Value = 0;
    for (const auto &[Time, Bits] : At) {
      for (const auto &[Bit, On] : Bits) {
        Value = On ? (Value | (1ULL << Bit)) : (Value & ~(1ULL << Bit));
      }
      if (Time != 0) Values.push_back({Time, Value});
    }
    return Values;
  }
  std::vector<uint64_t> Times(const std::string &Name) const {
    std::vector<uint64_t> Out;
    const auto Found = Changes.find(Name);
    if (Found != Changes.end()) {
      for (const auto &Change : Found->second) Out.push_back(Change.first);
    }
    return Out;
  }
};

VcdFile ParseVcd(const std::string &Text) {
  VcdFile File;
  std::istringstream In(Text);
  std::string Token;
  bool Definitions = true, SawTime = false;
  uint64_t Time = 0;
  const auto Section = [&In]() {
    std::vector<std::string> Words;
    std::string Word;
    while (In >> Word && Word != "$end") Words.push_back(Word);
    return Words;
  };
  while (In >> Token) {
    if (Definitions) {
      if (Token == "$timescale") {
        for (const std::string &W : Section())
          File.Timescale += (File.Timescale.empty() ? "" : " ") + W;
      } else if (Token == "$scope") {
        const std::vector<std::string> W = Section();
        if (W.size() == 2) File.Scopes.push_back(W[1]);
      } else if (Token == "$var") {
        const std::vector<std::string> W = Section();
        if (W.size() < 4 || W[1] != "1") {
          File.Problems.push_back("a $var that is not one bit wide");
          continue;
        }
        std::string Name = W[3];
        if (W.size() == 5) Name += " " + W[4];
        if (File.NameOf.count(W[2])) File.Problems.push_back("id " + W[2] + " declared twice");
        File.NameOf[W[2]] = Name;
        if (W[0] == "event") File.Events.insert(Name);
      } else if (Token == "$enddefinitions") {
        Section();
        Definitions = false;
      } else if (Token[0] == '$') {
        Section();
      } else {
        File.Problems.push_back("outside a declaration: " + Token);
      }
      continue;
    }
    if (Token == "$dumpvars" || Token == "$end") continue;
    if (Token == "$comment") {
      Section();
      continue;
    }
    if (Token[0] == '#') {
      const uint64_t Next = std::stoull(Token.substr(1));
      if (SawTime && Next <= Time) File.Problems.push_back("time goes back at " + Token);
      Time = Next;
      SawTime = true;
      continue;
    }
    if ((Token[0] == '0' || Token[0] == '1') && Token.size() > 1) {
      const auto Found = File.NameOf.find(Token.substr(1));
      if (Found == File.NameOf.end()) {
        File.Problems.push_back("a change of an undeclared id: " + Token);
        continue;
      }
      File.Changes[Found->second].push_back({Time, Token[0] == '1'});
      continue;
    }
    File.Problems.push_back("not a value change: " + Token);
  }
  if (Definitions) File.Problems.push_back("no $enddefinitions");
  File.LastTime = Time;
  return File;
}

std::string Read(const fs::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  std::stringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

fs::path TempFile(const std::string &Name) {
  return fs::temp_directory_path() / ("quorvel-waves-" + std::to_string(::getpid()) + "-" + Name);
}

std::string Output(const std::string &Command, int *Exit) {
  std::string Out;
  FILE *Pipe = ::popen(Command.c_str(), "r");
  if (Pipe == nullptr) return Out;
  std::array<char, 4096> Buffer;
  size_t Got;
  while ((Got = std::fread(Buffer.data(), 1, Buffer.size(), Pipe)) > 0)
    Out.append(Buffer.data(), Got);
  const int Status = ::pclose(Pipe);
  *Exit = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  return Out;
}

// A board without the ISA COM1/COM2 leaves their ports to nothing, unless a PCI UART's BAR takes
// one: the console's accesses there are unclaimed, as on the board.
void LegacyPortsMayBeMissing(const Scenario &Setup,
                             std::optional<sim::ExpectUnclaimedAccesses> &Expect) {
  if (!Setup.Uarts[0].Present || !Setup.Uarts[1].Present) Expect.emplace(0x2F8, 0x3FF);
}

Scenario Example(const std::string &Name, const std::string &Extra = "{}") {
  const std::string Source = std::string(QUORVEL_SIM_SCENARIO_DIR) + "/" + Name + ".json";
  json Document = ReadScenarioDocument(Source);
  Document.merge_patch(json::parse(Extra));
  return ScenarioFromJson(Document, Source, Name);
}

std::vector<std::string> ExampleNames() {
  // The scenarios the simulation runs; the firmware-only ones are not its to draw.
  std::vector<std::string> Names;
  for (const ScenarioListing &Listing : ListScenarios(QUORVEL_SIM_SCENARIO_DIR)) {
    Names.push_back(Listing.Name);
  }
  return Names;
}

// Consecutive repeats folded: a register shows a change only when its value changes.
std::vector<uint64_t> Distinct(const std::vector<uint64_t> &Values) {
  std::vector<uint64_t> Out;
  for (const uint64_t V : Values) {
    if (Out.empty() || Out.back() != V) Out.push_back(V);
  }
  return Out;
}

std::vector<uint64_t> ValuesOf(const std::vector<std::pair<uint64_t, uint64_t>> &Changes) {
  std::vector<uint64_t> Out;
  for (const auto &Change : Changes) Out.push_back(Change.second);
  return Out;
}

// ---- sigrok decodes the TX lines -----------------------------------------------------------

bool SigrokPresent() { return std::system("command -v sigrok-cli >/dev/null 2>&1") == 0; }

// The bmc-failure example prints its 64-byte failure line on both UARTs; the module's
// SerialLineControl setting gives the frame and CMOS byte 0x6F the baud rate.
struct FrameFormat {
  const char *Name;
  uint8_t Lcr;
  uint8_t CmosBaud;
  unsigned Baud;
  unsigned DataBits;
  const char *Parity;  // sigrok's names: none, odd, even, one (mark), zero (space)
  const char *StopBits;
};

constexpr FrameFormat FRAME_FORMATS[] = {
    {"8N1 at 115200", 0x03, 0x00, 115200, 8, "none", "1.0"},
    {"8N1 at 57600", 0x03, 0x02, 57600, 8, "none", "1.0"},
    {"8N1 at 19200", 0x03, 0x04, 19200, 8, "none", "1.0"},
    {"8N1 at 9600", 0x03, 0x06, 9600, 8, "none", "1.0"},
    {"7E1", 0x1A, 0x00, 115200, 7, "even", "1.0"},
    {"7O1", 0x0A, 0x00, 115200, 7, "odd", "1.0"},
    {"8O2", 0x0F, 0x00, 115200, 8, "odd", "2.0"},
    {"6E2 at 19200", 0x1D, 0x04, 19200, 6, "even", "2.0"},
    {"6N1", 0x01, 0x00, 115200, 6, "none", "1.0"},
    {"5N1.5", 0x04, 0x00, 115200, 5, "none", "1.5"},
    {"8M1 (mark parity)", 0x2B, 0x00, 115200, 8, "one", "1.0"},
    {"8S1 (space parity)", 0x3B, 0x00, 115200, 8, "zero", "1.0"},
};

TEST(WaveformSigrok, DecodesExactlyTheBytesEachUartSentForEveryFrameFormat) {
  if (!SigrokPresent()) {
    GTEST_SKIP() << "sigrok-cli is not installed (tools/packages, group test; tools/test installs "
                    "it when run as root)";
  }
  for (const FrameFormat &F : FRAME_FORMATS) {
    SCOPED_TRACE(F.Name);
    char Extra[160];
    std::snprintf(Extra, sizeof(Extra),
                  R"({"settings": {"SerialLineControl": %u}, "cmos": {"0x6F": %u}})", F.Lcr,
                  F.CmosBaud);
    Recording Recorded;
    const RunResult Run = RunScenario(Example("bmc-failure", Extra), &Recorded);
    const fs::path Vcd = TempFile("sigrok.vcd");
    {
      std::ofstream Out(Vcd);
      WriteVcd(Run, Recorded, Out);
    }
    for (const UartResult &U : Run.Uarts) {
      ASSERT_EQ(U.Lcr, F.Lcr) << U.Name;
      ASSERT_EQ(U.Baud, F.Baud) << U.Name;
      ASSERT_FALSE(U.Transmitted.empty()) << U.Name;
      std::string Name = U.Name;
      for (char &C : Name) C = char(std::tolower(static_cast<unsigned char>(C)));
      // 1 ns samples thinned to 10 ns: still more than 800 samples a bit at 115200 baud.
      const std::string Command = "sigrok-cli -I vcd:downsample=10 -i " + Vcd.string() +
                                  " -P uart:rx=" + Name + "_tx:baudrate=" + std::to_string(F.Baud) +
                                  ":data_bits=" + std::to_string(F.DataBits) +
                                  ":parity=" + F.Parity + ":stop_bits=" + F.StopBits +
                                  " -A uart=rx-data:rx-parity-err:rx-warnings 2>&1";
      int Exit = -1;
      const std::string Decoded = Output(Command, &Exit);
      ASSERT_EQ(Exit, 0) << Command << "\n" << Decoded;
      // One "uart-1: 5B" line per character; a parity or frame error would be another line.
      std::string Want;
      const unsigned Mask = (1u << F.DataBits) - 1;
      for (const uint8_t Byte : U.Transmitted) {
        char Line[24];
        std::snprintf(Line, sizeof(Line), "uart-1: %02X\n", Byte & Mask);
        Want += Line;
      }
      EXPECT_EQ(Decoded, Want) << U.Name << ": " << Command;
    }
    fs::remove(Vcd);
  }
}

// ---- Every example, through the program ----------------------------------------------------

// The fields the trace-event format requires of each kind of event we write.
std::vector<std::string> TraceEventProblems(const json &Doc) {
  std::vector<std::string> Problems;
  if (!Doc.is_object() || !Doc.contains("traceEvents") || !Doc["traceEvents"].is_array()) {
    return {"no traceEvents array"};
  }
  const std::set<std::string> Phases = {"X", "B", "E", "i", "C", "M"};
  for (const json &E : Doc["traceEvents"]) {
    const std::string Shown = E.dump().substr(0, 120);
    if (!E.is_object() || !E.contains("ph") || !E["ph"].is_string() ||
        !Phases.count(E["ph"].get<std::string>())) {
      Problems.push_back("no known ph: " + Shown);
      continue;
    }
    const std::string Ph = E["ph"];
    if (!E.contains("name") || !E["name"].is_string()) Problems.push_back("no name: " + Shown);
    if (!E.contains("pid") || !E["pid"].is_number_integer()) Problems.push_back("no pid: " + Shown);
    if (!E.contains("tid") || !E["tid"].is_number_integer()) Problems.push_back("no tid: " + Shown);
    if (Ph == "M") {
      if (!E.contains("args") || !E["args"].contains("name")) Problems.push_back("M: " + Shown);
      continue;
    }
    if (!E.contains("ts") || !E["ts"].is_number() || E["ts"].get<double>() < 0) {
      Problems.push_back("no ts: " + Shown);
    }
    if (Ph == "X" && (!E.contains("dur") || !E["dur"].is_number() || E["dur"].get<double>() < 0)) {
      Problems.push_back("X without dur: " + Shown);
    }
    if (Ph == "C") {
      if (!E.contains("args") || !E["args"].is_object() || E["args"].empty()) {
        Problems.push_back("C without args: " + Shown);
      } else {
        for (const auto &[Key, Value] : E["args"].items()) {
          if (!Value.is_number()) Problems.push_back("C arg " + Key + " not a number: " + Shown);
        }
      }
    }
    if (Ph == "i" && E.contains("s")) {
      const std::string Scope = E["s"];
      if (Scope != "g" && Scope != "p" && Scope != "t") Problems.push_back("i scope: " + Shown);
    }
  }
  return Problems;
}

TEST(WaveformTool, EveryExampleWritesAVcdAndATimelineThatParse) {
  for (const std::string &Name : ExampleNames()) {
    SCOPED_TRACE(Name);
    const fs::path Vcd = TempFile(Name + ".vcd"), Timeline = TempFile(Name + ".json");
    int Exit = -1;
    const std::string Err =
        Output(std::string(QUORVEL_SIM_BINARY) + " " + Name + " --vcd " + Vcd.string() +
                   " --timeline " + Timeline.string() + " 2>&1 >/dev/null",
               &Exit);
    EXPECT_TRUE(Exit == 0 || Exit == 3) << Err;

    const VcdFile File = ParseVcd(Read(Vcd));
    EXPECT_TRUE(File.Problems.empty()) << File.Problems.front();
    EXPECT_EQ(File.Timescale, "1 ns");
    // A board without ISA COM1 has no UART0 to show.
    const bool Com1 = Example(Name).Uarts[0].Present;
    for (const char *Scope : {"UART0", "KCS", "CPU"}) {
      if (!Com1 && std::string(Scope) == "UART0") continue;
      EXPECT_NE(std::find(File.Scopes.begin(), File.Scopes.end(), Scope), File.Scopes.end())
          << Scope;
    }
    // Only value changes: no variable repeats its value at a later time stamp.
    for (const auto &[Var, Changes] : File.Changes) {
      if (File.Events.count(Var)) continue;
      for (size_t I = 1; I < Changes.size(); ++I) {
        EXPECT_NE(Changes[I].second, Changes[I - 1].second) << Var << " at " << Changes[I].first;
      }
    }

    const json Doc = json::parse(Read(Timeline), nullptr, false);
    ASSERT_FALSE(Doc.is_discarded()) << "the timeline is not JSON";
    const std::vector<std::string> Problems = TraceEventProblems(Doc);
    EXPECT_TRUE(Problems.empty()) << Problems.front();
    fs::remove(Vcd);
    fs::remove(Timeline);
  }
}

// A file that cannot be written fails the run (the report still goes out); an empty name is
// bad input.
TEST(WaveformTool, FilesThatCannotBeWrittenAreErrors) {
  const struct {
    const char *Arguments;
    int Exit;
    const char *Message;
  } Cases[] = {
      {"--vcd ''", 2, "--vcd: expected a file name, got an empty one"},
      {"--timeline ''", 2, "--timeline: expected a file name, got an empty one"},
      {"--vcd /nonexistent-folder/boot.vcd", 1, "--vcd: cannot write /nonexistent-folder/boot.vcd"},
      {"--timeline /nonexistent-folder/boot.json", 1,
       "--timeline: cannot write /nonexistent-folder/boot.json"},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Arguments);
    int Exit = -1;
    const std::string Out = Output(
        std::string(QUORVEL_SIM_BINARY) + " typical-boot " + Case.Arguments + " 2>&1", &Exit);
    EXPECT_EQ(Exit, Case.Exit);
    EXPECT_NE(Out.find(Case.Message), std::string::npos) << Out;
    EXPECT_EQ(Out.find("Outcome") != std::string::npos, Case.Exit == 1) << Out;
  }
}

// The report without the times and positions: what the driver did, not when.
json WithoutTimes(json Report) {
  if (Report.is_object()) {
    for (auto It = Report.begin(); It != Report.end();) {
      const std::string &Key = It.key();
      const bool Timing = Key == "at" || Key == "time" || Key == "hardware" ||
                          Key == "traceIndex" ||
                          (Key.size() > 2 && Key.compare(Key.size() - 2, 2, "Ns") == 0);
      if (Timing) {
        It = Report.erase(It);
      } else {
        *It = WithoutTimes(*It);
        ++It;
      }
    }
  } else if (Report.is_array()) {
    for (json &Item : Report) Item = WithoutTimes(Item);
  }
  return Report;
}

// A Recording listens, and lets the KCS exchange take its time: an example without an IPMI
// request reports the same to the last access of its trace; one with a request does the same
// things, later.
TEST(WaveformRecording, KeepsWhatEveryExampleDid) {
  for (const std::string &Name : ExampleNames()) {
    SCOPED_TRACE(Name);
    const Scenario Setup = Example(Name);
    std::optional<sim::ExpectUnclaimedAccesses> Missing;
    LegacyPortsMayBeMissing(Setup, Missing);
    Recording Recorded;
    const RunResult Plain = RunScenario(Setup);
    const RunResult Recording = RunScenario(Setup, &Recorded);
    const json Without = JsonReport(Plain, true);
    const json With = JsonReport(Recording, true);
    if (Plain.Ipmi.empty()) {
      EXPECT_EQ(Without, With);
      EXPECT_TRUE(Recorded.KcsExchanges().empty());
      continue;
    }
    EXPECT_EQ(WithoutTimes(JsonReport(Plain, false)), WithoutTimes(JsonReport(Recording, false)));
    ASSERT_EQ(Recorded.KcsExchanges().size(), Plain.Ipmi.size());
    const KcsExchangeRecord &X = Recorded.KcsExchanges().front();
    EXPECT_EQ(Recording.Ipmi.front().At.TimeNs, Plain.Ipmi.front().At.TimeNs);
    // Later by at most the exchange: output queued before the request drains meanwhile, so
    // the driver's later waits for the transmitter can be shorter.
    EXPECT_GT(Recording.EndNs, Plain.EndNs);
    EXPECT_LE(Recording.EndNs, Plain.EndNs + (X.EndNs - X.StartNs));
  }
}

// ---- What the VCD shows --------------------------------------------------------------------

struct RecordedRun {
  RunResult Run;
  Recording Record;
  VcdFile Vcd;
};

RecordedRun RunAndDump(const Scenario &Setup) {
  RecordedRun R;
  R.Run = RunScenario(Setup, &R.Record);
  std::ostringstream Out;
  WriteVcd(R.Run, R.Record, Out);
  R.Vcd = ParseVcd(Out.str());
  return R;
}

// The TX line at 115200 8N1: each character starts when THR took it or when the one before it
// left the shift register, whichever is later, with a falling edge into its start bit there;
// the last stop bit ends where the report's line-time span ends.
TEST(WaveformVcd, TxLineFramesMatchTheUartsOwnTiming) {
  RecordedRun R = RunAndDump(Example("bmc-failure"));
  const UartResult &U = R.Run.Uarts[0];
  ASSERT_TRUE(U.LastByteDoneNs.has_value());
  const auto &Tx = R.Vcd.Changes.at("uart0_tx");
  // Idle at 1, then per character one falling edge into its start bit.
  ASSERT_FALSE(Tx.empty());
  EXPECT_EQ(Tx.front(), std::make_pair(uint64_t(0), true));
  const UartRecord *Recorded = R.Record.Uart("UART0");
  ASSERT_NE(Recorded, nullptr);
  ASSERT_EQ(Recorded->Frames.size(), U.Transmitted.size());
  ASSERT_EQ(Recorded->ThrWrites.size(), U.Transmitted.size());
  uint64_t FreeAt = 0;
  for (size_t I = 0; I < Recorded->Frames.size(); ++I) {
    const UartFrameRecord &F = Recorded->Frames[I];
    EXPECT_EQ(F.Byte, U.Transmitted[I]);
    EXPECT_EQ(F.StartNs, std::max(Recorded->ThrWrites[I].AtNs, FreeAt)) << "character " << I;
    const bool StartEdge =
        std::find(Tx.begin(), Tx.end(), std::make_pair(F.StartNs, false)) != Tx.end();
    EXPECT_TRUE(StartEdge) << "character " << I << " at " << F.StartNs;
    FreeAt = LevelsOf(F).EndNs;
  }
  EXPECT_EQ(LevelsOf(Recorded->Frames.back()).EndNs, *U.LastByteDoneNs);
  EXPECT_EQ(Tx.back().second, true) << "the line ends marking";
}

// The IPMI request on the KCS interface: the request bytes through the data register, the
// write/read/idle phases in the state bits, and the same outcome the scenario's transport gave.
TEST(WaveformVcd, KcsShowsTheRequestBytesAndThePhasesWithTheScenariosOutcome) {
  const struct {
    const char *Example;
    const char *Status;
    uint8_t CompletionCode;
  } Cases[] = {{"typical-boot", "Success", 0x00}, {"bmc-failure", "Device Error", 0xFF}};
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Example);
    RecordedRun R = RunAndDump(Example(Case.Example));
    ASSERT_EQ(R.Run.Ipmi.size(), 1u);
    ASSERT_EQ(R.Record.KcsExchanges().size(), 1u);
    const KcsExchangeRecord &X = R.Record.KcsExchanges()[0];
    EXPECT_EQ(X.KcsStatus, Case.Status);
    EXPECT_EQ(X.ScenarioStatus, Case.Status);
    EXPECT_EQ(X.Note, "");
    ASSERT_TRUE(X.CompletionCode.has_value());
    EXPECT_EQ(*X.CompletionCode, Case.CompletionCode);
    EXPECT_EQ(X.StartNs, R.Run.Ipmi[0].At.TimeNs);

    // Host writes to the data register: NetFn/LUN, Cmd, the 16 GUID bytes, then READ (0x68)
    // after each response byte.
    std::vector<uint64_t> Want = {0x30 << 2, 0x41};
    for (const uint8_t B : R.Run.Ipmi[0].Data) Want.push_back(B);
    Want.push_back(0x68);
    EXPECT_EQ(ValuesOf(R.Vcd.Vector("kcs_data_in", 8)), Distinct(Want));
    // Response: (NetFn | 1) << 2, Cmd, completion code, then the dummy byte that closes it.
    EXPECT_EQ(ValuesOf(R.Vcd.Vector("kcs_data_out", 8)),
              Distinct({0x31 << 2, 0x41, Case.CompletionCode, 0x00}));
    EXPECT_EQ(ValuesOf(R.Vcd.Vector("kcs_command", 8)), (std::vector<uint64_t>{0x61, 0x62}));
    // State bits, from idle: write, read, idle again.
    EXPECT_EQ(Distinct(ValuesOf(R.Vcd.Vector("kcs_state", 2))), (std::vector<uint64_t>{2, 1, 0}));
    // IBF rises with each host write and falls when the BMC takes it.
    const auto &Ibf = R.Vcd.Changes.at("kcs_ibf");
    EXPECT_GT(Ibf.size(), 2 * Want.size());
  }
}

// A transport that times out is a BMC that never answers: the host waits out the KCS
// transport's limit, then aborts, and the boot goes on that much later.
TEST(WaveformVcd, ATimedOutRequestIsABmcThatNeverAnswers) {
  RecordedRun R = RunAndDump(Example("typical-boot", R"({"ipmi": {"status": "EFI_TIMEOUT"}})"));
  ASSERT_EQ(R.Record.KcsExchanges().size(), 1u);
  const KcsExchangeRecord &X = R.Record.KcsExchanges()[0];
  EXPECT_EQ(X.KcsStatus, "Time out");
  EXPECT_EQ(X.Note, "");
  EXPECT_FALSE(X.CompletionCode.has_value());
  EXPECT_GE(X.EndNs - X.StartNs, uint64_t(KCS_DEFAULT_WAIT_LIMIT_US) * 1000);
  EXPECT_GE(R.Run.EndNs, X.EndNs);
  // The abort: GET_STATUS/ABORT after WRITE_START and WRITE_END, and the interface idle at the
  // end.
  EXPECT_EQ(ValuesOf(R.Vcd.Vector("kcs_command", 8)), (std::vector<uint64_t>{0x61, 0x62, 0x60}));
  EXPECT_EQ(R.Vcd.Vector("kcs_state", 2).back().second, 0u);
}

// Port 0xE8 markers, assertions and breakpoints are events at the times the run saw them.
TEST(WaveformVcd, MarkersAssertionsAndBreakpointsAreEventsAtTheirTimes) {
  for (const std::string &Name : ExampleNames()) {
    SCOPED_TRACE(Name);
    const Scenario Setup = Example(Name);
    std::optional<sim::ExpectUnclaimedAccesses> Missing;
    LegacyPortsMayBeMissing(Setup, Missing);
    RecordedRun R = RunAndDump(Setup);
    std::vector<uint64_t> Breakpoints;
    for (const BreakpointRecord &B : R.Run.Breakpoints) Breakpoints.push_back(B.At.TimeNs);
    EXPECT_EQ(R.Vcd.Times("cpu_breakpoint"), Breakpoints);
    std::vector<uint64_t> E8;
    for (const PortE8Write &W : R.Run.PortE8) E8.push_back(W.TimeNs);
    EXPECT_EQ(R.Vcd.Times("cpu_e8_write"), E8);
    EXPECT_EQ(R.Vcd.Times("cpu_assertion").size(), R.Run.Assertions.size());
  }
}

// ---- What the timeline shows ---------------------------------------------------------------

TEST(WaveformTimeline, HasServiceSlicesUartBurstsTheMaskMomentAndAccessCounters) {
  RecordedRun R = RunAndDump(Example("bmc-failure"));
  const json Doc = TimelineJson(R.Run, R.Record);
  std::map<std::string, int> Tids;
  std::map<int, std::vector<json>> ByTid;
  for (const json &E : Doc["traceEvents"]) {
    if (E["ph"] == "M" && E["name"] == "thread_name") Tids[E["args"]["name"]] = E["tid"];
    if (E["ph"] != "M") ByTid[E["tid"].get<int>()].push_back(E);
  }
  ASSERT_TRUE(Tids.count("firmware services") && Tids.count("UART0") && Tids.count("CPU"));

  // Every service call the driver made is there, as a slice.
  size_t Slices = 0;
  for (const json &E : ByTid[Tids["firmware services"]]) Slices += E["ph"] == "X";
  size_t Forwarded = 0;
  for (const CallResult &C : R.Run.Calls) Forwarded += C.EndNs.has_value();
  EXPECT_EQ(Slices, Forwarded);
  EXPECT_GT(Forwarded, 0u);

  // The failure line leaves in one burst whose bytes are the line.
  size_t BurstBytes = 0;
  for (const json &E : ByTid[Tids["UART0"]]) BurstBytes += E["args"]["bytes"].get<size_t>();
  EXPECT_EQ(BurstBytes, R.Run.Uarts[0].Transmitted.size());

  bool MaskMoment = false;
  for (const json &E : ByTid[Tids["CPU"]]) {
    MaskMoment = MaskMoment || (E["name"] == "debug mask settles" && E["s"] == "g");
  }
  EXPECT_EQ(MaskMoment, R.Run.Mask.Settled);

  uint64_t Accesses = 0;
  for (const json &E : Doc["traceEvents"]) {
    if (E["ph"] == "C") {
      Accesses += E["args"]["io"].get<uint64_t>() + E["args"]["mmio"].get<uint64_t>();
    }
  }
  uint64_t Bus = 0;
  for (const sim::Access &A : R.Run.Trace) {
    using Kind = sim::Access::Kind;
    Bus += A.kind == Kind::IoRead || A.kind == Kind::IoWrite || A.kind == Kind::MmioRead ||
           A.kind == Kind::MmioWrite;
  }
  EXPECT_EQ(Accesses, Bus);
}

}  // namespace
}  // namespace qsim
