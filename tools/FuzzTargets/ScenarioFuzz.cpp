// Fuzz target: quorvel-sim's input, a scenario file and the flags that edit it. The input is
// the file's text, then (after a NUL byte) the command-line arguments, one per NUL-separated
// piece, so a plain scenario file is a seed as it is. The scenario goes through the tool's
// reader on its own, then through the whole command line in-process, boot included.
//
// Invariants: the reader returns a document no deeper than its limit, whose text read again
// gives the same document, or refuses with a bad-input error and nothing else; the command
// line ends with 0, 2 (bad input) or 3 (the wait guard), never 1 nor an exception; bad input
// gets one message per problem, each one line that names a field or flag, shows no control
// character, no parser or library words and stays short; a completed run writes a report;
// nothing on stdout or stderr holds a raw control character but the line ends. The boot runs
// under the machine invariants (no CMOS write; every PCI configuration operation puts back
// port 0xCF8 and the interrupt flag). A scenario may leave devices out or move the console, so
// unclaimed accesses are expected here.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Simulation/Invariants/InvariantChecks.h"
#include "tools/FuzzTargets/FuzzSupport.h"
#include "tools/QuorvelSim/CommandLine.h"
#include "tools/QuorvelSim/ScenarioJson.h"

namespace {

using nlohmann::json;

// A poll without progress is stopped much sooner than by default, so that a scenario that
// waits for good costs milliseconds; the stop itself is still exercised.
constexpr const char *QUICK_WAIT_GUARD = "waitGuard.maxStuckReads=20000";
constexpr size_t MAX_ARGUMENTS = 24;
constexpr size_t MAX_MESSAGE_BYTES = 1000;

// The scenario file lives alone in a directory of this process, which is also the directory
// of example scenarios the command line sees (so "fuzzed" names it, and --list reads it). It
// is removed at exit; the name is kept apart from static destruction for that.
const std::filesystem::path &ScenarioDirectory() {
  static const std::filesystem::path *Dir = [] {
    auto *Made = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                           ("quorvel-scenario-fuzz-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*Made);
    std::atexit([] {
      std::error_code Ignored;
      std::filesystem::remove_all(ScenarioDirectory(), Ignored);
    });
    return Made;
  }();
  return *Dir;
}

std::string ScenarioPath() { return (ScenarioDirectory() / "fuzzed.json").string(); }

size_t Depth(const json &Root) {
  size_t Deepest = 0;
  std::vector<std::pair<const json *, size_t>> Stack = {{&Root, 0}};
  while (!Stack.empty()) {
    const auto [Value, Level] = Stack.back();
    Stack.pop_back();
    if (!Value->is_structured()) continue;
    Deepest = std::max(Deepest, Level + 1);
    for (const json &Child : *Value) Stack.push_back({&Child, Level + 1});
  }
  return Deepest;
}

void CheckVisible(const std::string &Text, const std::string &What) {
  for (size_t I = 0; I < Text.size(); ++I) {
    const unsigned char C = static_cast<unsigned char>(Text[I]);
    FUZZ_CHECK((C >= 0x20 || C == '\n') && C != 0x7F,
               What + ": a raw control character at " + std::to_string(I) + ": " +
                   qsim::TerminalText(Text.substr(I > 40 ? I - 40 : 0, 80)));
  }
}

// Input is everything the fuzzer gave: a message may quote it, so words of the libraries
// underneath count only when the input does not hold them.
void CheckMessage(const std::string &Message, const std::string &What, const std::string &Input) {
  CheckVisible(Message, What);
  FUZZ_CHECK(Message.find('\n') == std::string::npos, What + " spans lines: " + Message);
  FUZZ_CHECK(Message.size() <= MAX_MESSAGE_BYTES,
             What + " is " + std::to_string(Message.size()) + " bytes: " + Message.substr(0, 200));
  for (const char *Foreign : {"json.exception", "parse_error", "Debugger()", "stoul", "CLI::"}) {
    FUZZ_CHECK(
        Message.find(Foreign) == std::string::npos || Input.find(Foreign) != std::string::npos,
        What + " speaks of " + Foreign + ": " + Message);
  }
}

void CheckReader(const std::string &Text) {
  try {
    const json Document = qsim::ParseScenarioText(Text);
    FUZZ_CHECK(Depth(Document) <= qsim::MAX_NESTING,
               "a document " + std::to_string(Depth(Document)) + " deep");
    const json Again = qsim::ParseScenarioText(Document.dump());
    FUZZ_CHECK(Again == Document, "the document's own text reads as another document");
  } catch (const qsim::ScenarioError &Bad) {
    CheckMessage(Bad.what(), "the reader's message", Text);
    CheckVisible(Bad.Got(), "the value shown");
  }
}

void CheckCommandLine(const std::string &Scenario, const std::vector<std::string> &Flags,
                      const std::string &Input) {
  {
    std::ofstream File(ScenarioPath(), std::ios::binary | std::ios::trunc);
    File << Scenario;
  }
  bool Listing = false, Help = false;
  for (const std::string &F : Flags) {
    Listing = Listing || F == "--list";
    Help = Help || F == "--help" || F == "-h";
  }
  // A listing takes no scenario and no edits; anything else gets the file and the quick guard.
  std::vector<std::string> Arguments = {"quorvel-sim"};
  if (!Listing) Arguments.push_back(ScenarioPath());
  Arguments.insert(Arguments.end(), Flags.begin(), Flags.end());
  if (!Listing) {
    Arguments.push_back("--field");
    Arguments.push_back(QUICK_WAIT_GUARD);
  }
  std::vector<const char *> Argv;
  for (const std::string &A : Arguments) Argv.push_back(A.c_str());

  std::ostringstream Out, Err;
  int Status = -1;
  {
    // Whatever the scenario leaves out or moves, the other machine rules stay armed.
    sim::ExpectUnclaimedAccesses AnyAddress;
    fuzz::Guarded([&] {
      Status = qsim::RunCommandLine(int(Argv.size()), Argv.data(), Out, Err,
                                    ScenarioDirectory().string());
    });
  }
  const std::string Report = Out.str(), Messages = Err.str();
  FUZZ_CHECK(Status == qsim::EXIT_COMPLETED || Status == qsim::EXIT_BAD_INPUT ||
                 Status == qsim::EXIT_STOPPED,
             "exit status " + std::to_string(Status) + ": " + Messages.substr(0, 400));
  CheckVisible(Report, "the report");
  if (Status == qsim::EXIT_COMPLETED) {
    FUZZ_CHECK(!Report.empty(), "a completed run without a report");
    FUZZ_CHECK(Messages.empty(), "a completed run with messages: " + Messages.substr(0, 400));
    return;
  }
  FUZZ_CHECK(!Messages.empty() && Messages.back() == '\n', "no message for a failed run");
  std::istringstream Lines(Messages);
  for (std::string Line; std::getline(Lines, Line);) {
    FUZZ_CHECK(Line.rfind("quorvel-sim: ", 0) == 0, "a message without the tool's name: " + Line);
    CheckMessage(Line, "a message", Input);
  }
  if (Status == qsim::EXIT_BAD_INPUT && !Listing && !Help) {
    FUZZ_CHECK(Messages.find('\n') == Messages.size() - 1,
               "more than one message: " + Messages.substr(0, 400));
    FUZZ_CHECK(Report.empty(), "a report for bad input");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::ArmMachineInvariants();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  const std::string Input(reinterpret_cast<const char *>(Data), Size);
  const size_t Split = Input.find('\0');
  const std::string Scenario = Input.substr(0, Split);
  std::vector<std::string> Flags;
  if (Split != std::string::npos) {
    size_t Start = Split + 1;
    while (Start <= Input.size() && Flags.size() < MAX_ARGUMENTS) {
      const size_t End = std::min(Input.find('\0', Start), Input.size());
      Flags.push_back(Input.substr(Start, End - Start));
      Start = End + 1;
    }
  }
  fuzz::Guarded([&] { CheckReader(Scenario); });
  CheckCommandLine(Scenario, Flags, Input);
  return 0;
}
