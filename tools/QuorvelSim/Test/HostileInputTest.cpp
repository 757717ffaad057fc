// The built quorvel-sim program against careless and hostile input, in flags and in files: every
// row must end with its exit status and one message on stderr that names what was wrong, never
// a crash, a hang, raw control characters or the words of the libraries underneath.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <ostream>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tools/QuorvelSim/CommandLine.h"

// Runs the built program once per row of a table and judges it from outside, by exit status,
// stdout and stderr. The test writes the row's files, fills their paths into the arguments and
// passes these to RunTool, which starts the program with this environment and collects both
// streams under a time limit. The checks after that combine the row's own words with rules shared
// by the rows, such as a single line on stderr after a failure.
extern char **environ;

namespace qsim {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Returned with its defaults when a pipe or the program could not be set up. WEXITSTATUS yields 0
// to 255, so the -1 cannot be taken for a real exit status.
struct Outcome {
  int Exit = -1;    // -1: killed by a signal (or by the time limit)
  int Signal = 0;   // the signal that ended it, if one did
  std::string Out;  // empty when stdout went to /dev/full
  std::string Err;
};

// Runs the program with exactly these arguments (no shell between), stdout to a pipe or to
// /dev/full. A run that takes longer than the limit is killed and counts as a hang.
Outcome RunTool(const std::vector<std::string> &Arguments, bool StdoutFull) {
  Outcome Result;
  // Index 0 of a pipe is the end this process reads, index 1 the end the program writes.
  int OutPipe[2], ErrPipe[2];
  if (::pipe(OutPipe) != 0 || ::pipe(ErrPipe) != 0) return Result;
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  if (StdoutFull) {
    // Writing to /dev/full fails with "no space left on device", which gives a full disk without
    // filling one.
    posix_spawn_file_actions_addopen(&Actions, 1, "/dev/full", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&Actions, OutPipe[1], 1);
  }
  posix_spawn_file_actions_adddup2(&Actions, ErrPipe[1], 2);
  // The child has no use for the read ends, which stay with this process alone.
  posix_spawn_file_actions_addclose(&Actions, OutPipe[0]);
  posix_spawn_file_actions_addclose(&Actions, ErrPipe[0]);
  std::vector<char *> Argv;
  // A modifiable string, because argv takes char pointers that are not const.
  std::string Program = QUORVEL_SIM_BINARY;
  Argv.push_back(Program.data());
  // Copied for the same reason. The vector must not change after the loop, since Argv points into
  // its strings until the spawn.
  std::vector<std::string> Copies = Arguments;
  for (std::string &A : Copies) Argv.push_back(A.data());
  // posix_spawn finds the end of the arguments by this null pointer.
  Argv.push_back(nullptr);
  pid_t Child = -1;
  // Takes the program by its path, without a search through PATH, and hands the arguments over
  // byte for byte, so quotes, control characters and empty arguments arrive as the row wrote them.
  const int Spawned = posix_spawn(&Child, Program.c_str(), &Actions, nullptr, Argv.data(), environ);
  // The write ends are closed in this process right after this. While a copy stayed open here, the
  // reads below would not see the end of the output, and a run that finished normally would last
  // until the time limit.
  posix_spawn_file_actions_destroy(&Actions);
  ::close(OutPipe[1]);
  ::close(ErrPipe[1]);
  // No child exists in this case, so there is nothing to wait for; just the read ends are left to
  // close.
  if (Spawned != 0) {
    ::close(OutPipe[0]);
    ::close(ErrPipe[0]);
    return Result;
  }
  // The steady clock does not jump when the system time is changed, so the limit is 30 seconds of
  // real waiting.
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Both pipes are watched together. Reading one to its end first could block for good: a child
  // that fills the other pipe waits for a reader while this process waits for the child.
  pollfd Fds[2] = {{OutPipe[0], POLLIN, 0}, {ErrPipe[0], POLLIN, 0}};
  std::string *Into[2] = {&Result.Out, &Result.Err};
  // Counts the pipes that have not reached their end; the loop is done when both have.
  int Open = 2;
  bool Killed = false;
  while (Open > 0) {
    // Worked out again in each round from the fixed deadline, so a program that keeps printing a
    // little does not gain time.
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
        Deadline - std::chrono::steady_clock::now());
    if (Left.count() <= 0) {
      ::kill(Child, SIGKILL);
      // Remembered so that the result is a hang even if the program managed to exit just before
      // the signal reached it.
      Killed = true;
      break;
    }
    // When the time runs out poll returns 0 with no events set; the loop then reads nothing and
    // the next round finds the deadline passed.
    if (::poll(Fds, 2, int(Left.count())) < 0) break;
    for (int I = 0; I < 2; ++I) {
      // A hang-up without data must also lead to a read, because the read returning 0 is what
      // marks the end of the pipe.
      if (Fds[I].fd < 0 || (Fds[I].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char Buffer[65536];
      const ssize_t Read = ::read(Fds[I].fd, Buffer, sizeof(Buffer));
      // 0 is the end of the output and a negative value an error; either way this pipe has nothing
      // more to give.
      if (Read <= 0) {
        ::close(Fds[I].fd);
        // poll skips negative descriptors, and the clean-up after the loop does too, so a pipe is
        // not closed twice.
        Fds[I].fd = -1;
        --Open;
      } else {
        Into[I]->append(Buffer, size_t(Read));
      }
    }
  }
  // Closes what is still open when the loop ended early, by the time limit or a failed poll.
  for (pollfd &F : Fds) {
    if (F.fd >= 0) ::close(F.fd);
  }
  // Also collects the exit of the child, which would otherwise remain as a zombie for the rest of
  // the test program.
  int Status = 0;
  ::waitpid(Child, &Status, 0);
  // After a kill Exit stays -1, and Signal shows SIGKILL if that is what ended the program.
  if (!Killed && WIFEXITED(Status)) Result.Exit = WEXITSTATUS(Status);
  if (WIFSIGNALED(Status)) Result.Signal = WTERMSIG(Status);
  return Result;
}

// ---- Inputs too large or too strange to write inline ----

std::string Repeat(const std::string &Piece, size_t Times) {
  std::string Text;
  // Reserved in one go, since some of the texts run to millions of characters.
  Text.reserve(Piece.size() * Times);
  for (size_t I = 0; I < Times; ++I) Text += Piece;
  return Text;
}

// Correct JSON syntax with a number of 1,000,000 digits, so it must be refused for its size and
// shown shortened.
std::string MillionDigits() { return "{\"environmentMarker\": " + Repeat("9", 1000000) + "}"; }
// DeepList(2) is {"environmentMarker": [[]]}. The object counts as a level too: DeepList(30) nests
// 31 deep, within the limit of 32, and is refused for its type, while DeepList(1000000) is refused
// while parsing.
std::string DeepList(size_t Depth) {
  return "{\"environmentMarker\": " + Repeat("[", Depth) + Repeat("]", Depth) + "}";
}
// 5 << 20 is 5,242,880 characters, above the 4,194,304 bytes a scenario file may have.
std::string FiveMebibytes() { return "{\"summary\": \"" + Repeat("x", 5u << 20) + "\"}"; }

// A file for a row. The name may itself hold control characters, as in the row that lists such a
// scenario.
struct File {
  std::string Name;
  std::string Content;
};

// The stream in which a row's words must be found.
enum class Where { Err, Out };

// One run and what it must produce. The rows are filled in by position, so a row that sets Listing
// has to spell out In and StdoutFull before it; the others leave the defaults.
struct HostileRow {
  const char *Name;
  std::vector<std::string> Arguments;  // "{dir}" and "{file}" name the row's files
  std::vector<File> Files;             // written to a fresh directory; {file} is the first
  // Compared exactly, so a row tells bad input apart from a stopped run and from an internal
  // error.
  int Exit;
  std::vector<std::string> Words;  // all in the message (or in the report, for Where::Out)
  Where In = Where::Err;
  bool StdoutFull = false;  // stdout is /dev/full
  bool Listing = false;     // --list: the good scenarios may still be listed on stdout
};
// A case shows as its name in the test list and in failures, not as its bytes.
void PrintTo(const HostileRow &Case, std::ostream *Out) { *Out << Case.Name; }

// A small valid scenario, for rows where the fault lies in the flags or in another file. Its
// summary "fine" is what the listing row looks for.
const char *const TYPICAL = "{\"summary\": \"fine\"}";

// Names must be unique and made of letters and digits, as they become test names and directory
// names. Several rows work as a set. The CMOS rows use 111 and 0x6f, the same index (6 * 16 + 15);
// with 3 in the file and 6 in the flag, 9600 baud shows that the flag won. Of the two GetVariable
// pairs, skip=0 claims the call the first failure already takes and is refused, while skip=1
// leaves it that call and completes.
std::vector<HostileRow> HostileRows() {
  return {
      // Outputs that would overwrite an input or each other, or cannot be a file.
      {"VcdOverTheScenario",
       {"{file}", "--vcd", "{file}"},
       {{"mine.json", TYPICAL}},
       EXIT_BAD_INPUT,
       {"--vcd", "mine.json", "is the scenario file"}},
      {"TimelineOverTheVcd",
       {"{file}", "--vcd", "{dir}/boot.out", "--timeline", "{dir}/boot.out"},
       {{"mine.json", TYPICAL}},
       EXIT_BAD_INPUT,
       {"--timeline", "is the file --vcd writes too"}},
      {"VcdIntoAFolder",
       {"{file}", "--vcd", "{dir}"},
       {{"mine.json", TYPICAL}},
       EXIT_BAD_INPUT,
       {"--vcd", "is a folder"}},
      // Numbers too large for 64 bits, in flags and files.
      {"HugeVariableSize",
       {"--variable", "99999999999999999999999"},
       {},
       EXIT_BAD_INPUT,
       {"variable.size", "\"99999999999999999999999\"", "0..4096", "--variable"}},
      {"HugeListIndex",
       {"--field", "uarts.99999999999999999999999=1"},
       {},
       EXIT_BAD_INPUT,
       {"--field uarts.", "a list index below 64", "\"99999999999999999999999\""}},
      {"HugeMarkerFlag",
       {"--marker", "99999999999999999999999"},
       {},
       EXIT_BAD_INPUT,
       {"environmentMarker", "0..0xFF", "\"99999999999999999999999\"", "--marker"}},
      {"HugeInstallCount",
       {"--var-write", "later:99999999999999999999999"},
       {},
       EXIT_BAD_INPUT,
       {"variableWriteProtocol.installLater", "0..100"}},
      {"FloatOverflowInFile",
       {"{file}"},
       {{"f.json", "{\"environmentMarker\": 1e309}"}},
       EXIT_BAD_INPUT,
       {"environmentMarker", "a number that fits in 64 bits", "\"1e309\""}},
      {"MillionDigitInteger",
       {"{file}"},
       {{"f.json", MillionDigits()}},
       EXIT_BAD_INPUT,
       {"environmentMarker", "a number that fits in 64 bits", "\"9999", "...\""}},
      {"ListOverABadFileGoesOn",
       {"--list", "--scenarios", "{dir}"},
       {{"a-bad.json", "{\"environmentMarker\": 1e309}"}, {"b-good.json", TYPICAL}},
       EXIT_BAD_INPUT,
       {"a-bad.json", "environmentMarker", "fits in 64 bits"},
       Where::Err,
       false,
       true},
      {"ListStillShowsTheGoodOnes",
       {"--list", "--scenarios", "{dir}"},
       {{"a-bad.json", MillionDigits()}, {"b-good.json", TYPICAL}},
       EXIT_BAD_INPUT,
       {"b-good  fine"},
       Where::Out,
       false,
       true},
      // Deep nesting: refused while parsing, and shown without recursion when it is allowed.
      {"MillionDeepList",
       {"{file}"},
       {{"f.json", DeepList(1000000)}},
       EXIT_BAD_INPUT,
       {"environmentMarker[0][0]", "nested at most 32 deep"}},
      {"DeepButAllowedValueIsShortened",
       {"{file}"},
       {{"f.json", DeepList(30)}},
       EXIT_BAD_INPUT,
       {"environmentMarker: expected", "got [[[[[[[[", "..."}},
      {"DeepFlagValue",
       {"--uuid-hob", Repeat("[", 100000)},
       {},
       EXIT_BAD_INPUT,
       {"--uuid-hob", "nested at most 32 deep"}},
      // CMOS indexes in decimal as in the JSON form, and one byte given two ways.
      {"CmosDecimalIndexFlag",
       {"--json", "--cmos", "111=6"},
       {},
       EXIT_COMPLETED,
       {"\"baud\": 9600"},
       Where::Out},
      {"CmosHexIndexFlag",
       {"--json", "--cmos", "0x6f=6"},
       {},
       EXIT_COMPLETED,
       {"\"baud\": 9600"},
       Where::Out},
      {"CmosDecimalIndexFile",
       {"--json", "{file}"},
       {{"f.json", "{\"cmos\": {\"111\": 6}}"}},
       EXIT_COMPLETED,
       {"\"baud\": 9600"},
       Where::Out},
      {"CmosFlagReplacesTheSameIndexSpeltOtherwise",
       {"--json", "{file}", "--cmos", "0x6f=6"},
       {{"f.json", "{\"cmos\": {\"111\": 3}}"}},
       EXIT_COMPLETED,
       {"\"baud\": 9600"},
       Where::Out},
      {"CmosIndexTwiceInAFile",
       {"{file}"},
       {{"f.json", "{\"cmos\": {\"111\": 6, \"0x6F\": 3}}"}},
       EXIT_BAD_INPUT,
       {"cmos[\"111\"]", "each CMOS index once", "the same index as \"0x6F\""}},
      {"CmosIndexPastTheRam",
       {"--cmos", "128=1"},
       {},
       EXIT_BAD_INPUT,
       {"cmos[\"128\"]", "0..0x7F", "--cmos 128=1"}},
      // A repeatable option takes one value; the scenario after it stays the scenario.
      {"SetBeforeTheScenario",
       {"--set", "DebugPropertyMask=0x2F", "bmc-failure"},
       {},
       EXIT_COMPLETED,
       {"scenario \"bmc-failure\""},
       Where::Out},
      {"BadSetBeforeTheScenario",
       {"--set", "X=1", "bmc-failure"},
       {},
       EXIT_BAD_INPUT,
       {"bmc-failure.json", "settings.X", "one of the fields", "--set X=1"}},
      {"EveryRepeatableBeforeTheScenario",
       {"--cmos", "0x6f=6", "--fail", "CreateEvent=EFI_NOT_FOUND", "--field", "uarts.0.stuck=false",
        "bmc-failure"},
       {},
       EXIT_COMPLETED,
       {"scenario \"bmc-failure\""},
       Where::Out},
      {"TwoScenarios",
       {"bmc-failure", "typical-boot"},
       {},
       EXIT_BAD_INPUT,
       {"one scenario", "\"typical-boot\""}},
      // PCI devices 0..31 and functions 0..7, wherever a PCI address is given.
      {"PathDevice32",
       {"--set", "SerialPciDevicePath=[{\"device\":32}]"},
       {},
       EXIT_BAD_INPUT,
       {"SerialPciDevicePath[0].device", "0..31", "got 32"}},
      {"PathFunction8",
       {"--set", "SerialPciDevicePath=[{\"device\":3,\"function\":8}]"},
       {},
       EXIT_BAD_INPUT,
       {"SerialPciDevicePath[0].function", "0..7", "got 8"}},
      {"PathEntriesAfterTheEnd",
       {"--set", "SerialPciDevicePath=[{\"device\":255},{\"device\":3}]"},
       {},
       EXIT_BAD_INPUT,
       {"SerialPciDevicePath[1]", "nothing after the end entry"}},
      {"PciUartDevice32",
       {"--field", "pciUart.device=32"},
       {},
       EXIT_BAD_INPUT,
       {"pciUart.device", "0..31"}},
      {"BridgeFunction8",
       {"--field", "pciUart.bridges.0.function=8"},
       {},
       EXIT_BAD_INPUT,
       {"pciUart.bridges[0].function", "0..7"}},
      // Duplicate keys.
      {"DuplicateKeyInAFile",
       {"{file}"},
       {{"f.json", "{\"environmentMarker\": 1, \"environmentMarker\": 2}"}},
       EXIT_BAD_INPUT,
       {"environmentMarker", "each field once", "a second \"environmentMarker\""}},
      {"DuplicateNestedKeyInAFile",
       {"{file}"},
       {{"f.json", "{\"uarts\": [{\"stuck\": true, \"stuck\": false}]}"}},
       EXIT_BAD_INPUT,
       {"uarts[0].stuck", "each field once"}},
      {"DuplicateKeyInAFlagObject",
       {"--uuid-hob", "{\"dataBytes\": 8, \"dataBytes\": 16}"},
       {},
       EXIT_BAD_INPUT,
       {"--uuid-hob", "dataBytes", "each field once"}},
      // Output that cannot be written.
      {"ReportToAFullDisk",
       {},
       {},
       EXIT_INTERNAL,
       {"cannot write", "No space left"},
       Where::Err,
       true},
      {"JsonToAFullDisk",
       {"--json", "typical-boot"},
       {},
       EXIT_INTERNAL,
       {"cannot write"},
       Where::Err,
       true},
      {"ListToAFullDisk", {"--list"}, {}, EXIT_INTERNAL, {"cannot write"}, Where::Err, true},
      // Control characters and bytes that are not text reach no terminal raw.
      {"ControlCharactersInNameAndSummary",
       {"{file}"},
       {{"f.json", "{\"name\": \"a\\u001b[31mred\", \"summary\": \"bell\\u0007\\u009b\"}"}},
       EXIT_COMPLETED,
       {"scenario \"a\\x1B[31mred\"", "bell\\x07\\xC2\\x9B"},
       Where::Out},
      {"ControlCharactersInTheList",
       {"--list", "--scenarios", "{dir}"},
       {{"e\x1b[2Jvil.json", "{\"summary\": \"line\\nbreak\\u001b]0;title\\u0007\"}"}},
       EXIT_COMPLETED,
       {"e\\x1B[2Jvil", "line\\x0Abreak\\x1B]0;title\\x07"},
       Where::Out},
      {"ControlCharactersInAFlagValue",
       {"--ipmi", "on\x1b[31m\xff"},
       {},
       EXIT_BAD_INPUT,
       {"ipmi: expected", "\"on\\x1B[31m\\xFF\""}},
      {"ControlCharactersInAnUnknownKey",
       {"{file}"},
       {{"f.json", "{\"na\\u001bme\": 1}"}},
       EXIT_BAD_INPUT,
       {"scenario.na\\x1Bme", "one of the fields"}},
      {"InvalidUtf8InAFile",
       {"{file}"},
       {{"f.json", "{\"summary\": \"\xff\xfe\"}"}},
       EXIT_BAD_INPUT,
       {"expected valid JSON", "UTF-8", "line 1", "\\xFF"}},
      // Messages in this tool's words: no parser codes, no names from the code.
      {"SyntaxErrorNamesThePlace",
       {"{file}"},
       {{"f.json", "{\n  \"uarts\": [tru]\n}"}},
       EXIT_BAD_INPUT,
       {"expected valid JSON", "invalid literal", "line 2"}},
      {"TruncatedFile",
       {"{file}"},
       {{"f.json", "{\"uarts\": ["}},
       EXIT_BAD_INPUT,
       {"expected valid JSON", "end of input"}},
      {"DeadLoopNeverReleased",
       {"dead-loop-released", "--dead-loop-release", "0"},
       {},
       EXIT_STOPPED,
       {"wait guard", "debugger.deadLoopRelease", "--dead-loop-release"}},
      // Contradictions: two failures deciding the same call, settings of an absent device.
      {"TwoFailuresOfOneCall",
       {"--fail", "GetVariable=EFI_NOT_FOUND", "--fail", "GetVariable=EFI_DEVICE_ERROR,skip=0"},
       {},
       EXIT_BAD_INPUT,
       {"failures[1]", "no earlier failure covers", "failures[0]", "(from --fail GetVariable="}},
      {"TwoFailuresOfDifferentCalls",
       {"--fail", "GetVariable=EFI_NOT_FOUND", "--fail", "GetVariable=EFI_DEVICE_ERROR,skip=1"},
       {},
       EXIT_COMPLETED,
       {"quorvel-sim: scenario"},
       Where::Out},
      {"SettingsOfAnAbsentSuperIo",
       {"{file}"},
       {{"f.json", "{\"superIo\": {\"present\": false, \"device3Activation\": 1}}"}},
       EXIT_BAD_INPUT,
       {"superIo.device3Activation", "nothing else for an absent Super I/O"}},
      {"SettingsOfAnAbsentUart",
       {"--field", "uarts.1.present=false", "--field", "uarts.1.stuck=true"},
       {},
       EXIT_BAD_INPUT,
       {"uarts[1].stuck", "absent UART"}},
      // Flags and files that are not what they must be.
      {"UnknownFlag", {"--bogus"}, {}, EXIT_BAD_INPUT, {"\"--bogus\"", "a flag that --help lists"}},
      {"FlagWithoutItsValue", {"--set"}, {}, EXIT_BAD_INPUT, {"--set"}},
      {"SingleFlagTwice",
       {"--ipmi", "absent", "--ipmi", "EFI_SUCCESS"},
       {},
       EXIT_BAD_INPUT,
       {"--ipmi"}},
      {"ListWithAScenario", {"--list", "bmc-failure"}, {}, EXIT_BAD_INPUT, {"--list"}},
      {"EmptyFlagValue", {"--ipmi", ""}, {}, EXIT_BAD_INPUT, {"ipmi: expected", "got \"\""}},
      {"EmptyVariableFlag", {"--variable", ""}, {}, EXIT_BAD_INPUT, {"--variable: expected"}},
      {"EmptyScenarioName", {""}, {}, EXIT_BAD_INPUT, {"scenario: expected", "got \"\""}},
      {"DirectoryAsScenario",
       {"{dir}"},
       {},
       EXIT_BAD_INPUT,
       {"scenario: expected a scenario file"}},
      {"NoScenarioDirectory",
       {"--list", "--scenarios", "/nonexistent/quorvel"},
       {},
       EXIT_BAD_INPUT,
       {"--scenarios", "\"/nonexistent/quorvel\""}},
      {"FileTooLarge",
       {"{file}"},
       {{"f.json", FiveMebibytes()}},
       EXIT_BAD_INPUT,
       {"f.json", "at most 4 MiB"}},
      {"TopLevelList",
       {"{file}"},
       {{"f.json", "[1, 2]"}},
       EXIT_BAD_INPUT,
       {"a JSON object at the top", "[1,2]"}},
      {"FailureCountTwice",
       {"--fail", "GetVariable=EFI_NOT_FOUND,count=1,always"},
       {},
       EXIT_BAD_INPUT,
       {"--fail", "count given once"}},
      {"EmptyNameInAFieldPath",
       {"--field", "uarts..stuck=true"},
       {},
       EXIT_BAD_INPUT,
       {"--field uarts..stuck=true", "an empty name"}},
      {"AttributesTooWide",
       {"--variable", "16@0x1FFFFFFFF"},
       {},
       EXIT_BAD_INPUT,
       {"variable.attributes", "0..0xFFFFFFFF"}},
      {"NegativeMarker", {"--marker", "-1"}, {}, EXIT_BAD_INPUT, {"environmentMarker", "got -1"}},
      {"FractionalMarker",
       {"--marker", "1.5"},
       {},
       EXIT_BAD_INPUT,
       {"environmentMarker", "got 1.5"}},
      {"LongValueIsShortened",
       {"--ipmi", Repeat("x", 100000)},
       {},
       EXIT_BAD_INPUT,
       {"ipmi: expected", "\"xxxxxxxx", "...\""}},
      {"BadFlagObject",
       {"--uuid-hob", "{\"value\": }"},
       {},
       EXIT_BAD_INPUT,
       {"--uuid-hob", "a JSON list or object", "line 1"}},
  };
}

// Replaces each occurrence of From. From must not be empty, because an empty text is found at
// every position and the loop would not end.
std::string Replace(std::string Text, const std::string &From, const std::string &To) {
  // The search goes on behind the inserted text, so a To that contains From is not replaced again.
  for (size_t At = Text.find(From); At != std::string::npos; At = Text.find(From, At + To.size())) {
    Text.replace(At, From.size(), To);
  }
  return Text;
}

// The first byte a terminal would take as a control, or -1.
long RawControlAt(const std::string &Text) {
  // Gives the position rather than yes or no, so a failed comparison with -1 tells where the byte
  // is: 1 for "a" followed by an escape character.
  for (size_t I = 0; I < Text.size(); ++I) {
    // Where char is signed, bytes from 0x80 up are negative; compared as they are, they would
    // count as below 0x20 and ordinary UTF-8 text would be reported.
    const unsigned char C = static_cast<unsigned char>(Text[I]);
    // The newline is let through because reports have lines; a tab counts as a control. 0xFE and
    // 0xFF do not occur in UTF-8, so finding one means input bytes were copied out unescaped.
    if ((C < 0x20 && C != '\n') || C == 0x7F || C == 0xFF || C == 0xFE) return long(I);
  }
  return -1;
}

// Gives a row an empty directory of its own, the one its "{dir}" stands for.
class HostileInput : public ::testing::TestWithParam<HostileRow> {
 protected:
  void SetUp() override {
    // Uses the row's name rather than the test's name, which contains a slash in a parameterised
    // test and would add a directory level. The process id keeps test programs running at the same
    // time apart.
    Dir = std::filesystem::temp_directory_path() /
          ("quorvel-sim-hostile-" + std::to_string(::getpid()) + "-" + GetParam().Name);
    std::filesystem::create_directories(Dir);
  }
  void TearDown() override { std::filesystem::remove_all(Dir); }
  std::filesystem::path Dir;
};

TEST_P(HostileInput, EndsWithItsStatusAndOneClearMessage) {
  const HostileRow &Row = GetParam();
  for (const File &F : Row.Files) {
    // The temporary stream closes the file at the end of the statement, before the program starts.
    // Binary mode keeps the bytes as the row gives them, invalid UTF-8 included.
    std::ofstream(Dir / F.Name, std::ios::binary) << F.Content;
  }
  std::vector<std::string> Arguments;
  for (const std::string &A : Row.Arguments) {
    std::string Given = Replace(A, "{dir}", Dir.string());
    // "{file}" needs a first file, so a row without files keeps its arguments as they are. Only
    // the first file has a placeholder; others are reached through "{dir}".
    if (!Row.Files.empty()) Given = Replace(Given, "{file}", (Dir / Row.Files[0].Name).string());
    Arguments.push_back(Given);
  }
  const Outcome Run = RunTool(Arguments, Row.StdoutFull);
  // Checked before the exit status: after a signal that status is just -1, and the signal says
  // more. The output is cut in the failure text because it can be very long.
  ASSERT_EQ(Run.Signal, 0) << "ended by signal " << Run.Signal << "\n" << Run.Err.substr(0, 2000);
  // Stops the test here on a mismatch, since the checks below depend on the status being the
  // expected one.
  ASSERT_EQ(Run.Exit, Row.Exit) << Run.Err.substr(0, 2000);

  // Fragments rather than whole messages, so the wording may change as long as the field, the
  // expected form and the value given are still named.
  for (const std::string &Word : Row.Words) {
    EXPECT_THAT(Row.In == Where::Err ? Run.Err : Run.Out, HasSubstr(Word));
  }
  if (Row.Exit == EXIT_COMPLETED) {
    // A completed run has nothing to report on stderr, so even a stray warning fails the row.
    EXPECT_EQ(Run.Err, "");
  } else {
    // One message: one line, of a length a person reads.
    ASSERT_FALSE(Run.Err.empty());
    EXPECT_EQ(Run.Err.back(), '\n');
    // The first newline must also be the last character, which means exactly one line: "a\nb\n"
    // has its first newline at 1 and not at 3.
    EXPECT_EQ(Run.Err.find('\n'), Run.Err.size() - 1) << Run.Err;
    // Holds for the rows with a million digits or 100,000 characters too, so a value must be
    // shortened before it is shown.
    EXPECT_LT(Run.Err.size(), 700u) << Run.Err;
  }
  // Bad input must be found before anything is printed. The --list rows that set Listing are
  // exempt, because a listing goes on past a bad file.
  if (Row.Exit == EXIT_BAD_INPUT && !Row.Listing) EXPECT_EQ(Run.Out, "") << "no report";
  // Applies to both streams whatever the exit status, since names and summaries from a file also
  // reach stdout on a good run.
  EXPECT_EQ(RawControlAt(Run.Err), -1) << Run.Err;
  EXPECT_EQ(RawControlAt(Run.Out), -1) << Run.Out.substr(0, 2000);
  // Traces of the code underneath, such as the JSON library's exception names or the C++ runtime's
  // message for an uncaught exception. Finding one means an error passed through without being put
  // into the tool's own words.
  for (const char *Foreign : {"json.exception", "parse_error", "Debugger()", "terminate called",
                              "what()", "stoul", "CLI::"}) {
    EXPECT_THAT(Run.Err, Not(HasSubstr(Foreign)));
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileInput, ::testing::ValuesIn(HostileRows()),
                         [](const ::testing::TestParamInfo<HostileRow> &Info) {
                           // Replaces the default numbering, so a failure and a test filter show
                           // the row's name. GoogleTest accepts just letters, digits and
                           // underscores here and wants no name twice.
                           return std::string(Info.param.Name);
                         });

}  // namespace
}  // namespace qsim
