// Runs on a board: the board's values are what the driver runs with, the scenario's settings
// and --set go over them, the report says where each value came from, and a board that cannot
// be used stops the run with exit 2 and one line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tools/QuorvelSim/Board.h"
#include "tools/QuorvelSim/CommandLine.h"

namespace qsim {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Path of the reader script in the source tree. Sim hands it to the code under test and ReaderSays
// runs the same script directly, so an expected message and the tested one come from the same
// program and need no copy of its wording here.
const std::string BOARD_READER = std::string(QUORVEL_SOURCE_DIR) + "/tools/board";

// Result of one in-process run. The tests look at Exit first, because Report stays JSON null
// unless the run completed and printed a JSON object.
struct Ran {
  // Overwritten by the value RunCommandLine returns.
  int Exit = -1;
  std::string Out, Err;
  json Report;  // with --json and a completed run
};

// Calls RunCommandLine inside the test process, with string streams in place of the terminal. A
// test passes another Reader to see what happens when the script cannot be found.
Ran Sim(std::vector<std::string> Arguments, const std::string &Reader = BOARD_READER) {
  std::vector<const char *> Argv = {"quorvel-sim"};
  // The pointers refer to the strings in Arguments. It is taken by value and lives until Sim
  // returns, so they stay valid during the call; adding to Arguments after this loop could leave
  // them dangling.
  for (const std::string &A : Arguments) Argv.push_back(A.c_str());
  std::ostringstream Out, Err;
  Ran R;
  R.Exit =
      RunCommandLine(int(Argv.size()), Argv.data(), Out, Err, QUORVEL_SIM_SCENARIO_DIR, Reader);
  R.Out = Out.str();
  R.Err = Err.str();
  // The look at the first character keeps a text report away from json::parse, which throws on
  // anything that is not JSON. A text run therefore leaves Report null and is judged by Out.
  if (R.Exit == EXIT_COMPLETED && !R.Out.empty() && R.Out[0] == '{') R.Report = json::parse(R.Out);
  return R;
}

// What the board reader itself prints for a board: its standard output and error together.
std::string ReaderSays(const std::string &Board) {
  // The "--" ends the options, so the board is taken as an operand, and 2>&1 puts a refusal into
  // the same text as a good answer. With -B Python writes no bytecode files into the source tree.
  const std::string Command = "python3 -B " + BOARD_READER + " show --json -- " + Board + " 2>&1";
  std::string Text;
  FILE *Pipe = ::popen(Command.c_str(), "r");
  // An empty text makes the callers' checks for the reader's line fail, so a shell that did not
  // start is not mistaken for an answer.
  if (Pipe == nullptr) return Text;
  std::array<char, 4096> Buffer;
  size_t Read;
  // Reads until fread returns 0, so the answer may be longer than the buffer. The last piece is
  // usually short, hence the append by count rather than by buffer size.
  while ((Read = std::fread(Buffer.data(), 1, Buffer.size(), Pipe)) > 0)
    Text.append(Buffer.data(), Read);
  ::pclose(Pipe);
  return Text;
}

// Needs the report of a completed --json run: indexing a const json with a missing key is not
// allowed, so callers assert the exit status first.
std::string EntryStatus(const json &Report) { return Report["outcome"]["entryStatus"]["name"]; }

// The settingsChanged entry of a setting, or null.
json Changed(const json &Report, const std::string &Name) {
  // Looks through the list for the first entry with the name. The report must have a
  // "settingsChanged" list, for the same reason as in EntryStatus.
  for (const json &Entry : Report["settingsChanged"]) {
    if (Entry["name"] == Name) return Entry;
  }
  // Becomes a JSON null. Indexing that temporary with ["from"] gives null again, so a comparison
  // with an expected text fails as an ordinary expectation instead of crashing.
  return nullptr;
}

// Gives a test its own scratch directory for board and scenario files, made before the test body
// and removed with its contents afterwards.
class BoardRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time apart, and the test name keeps
    // the tests of one program apart.
    mDirectory = std::filesystem::temp_directory_path() /
                 ("quorvel-sim-board-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(mDirectory);
  }
  void TearDown() override { std::filesystem::remove_all(mDirectory); }

  // Writes a file into the scratch directory and returns its full path, ready to be an argument of
  // Sim. A second call with the same name replaces the content.
  std::string Write(const std::string &Name, const std::string &Text) {
    const std::string Path = (mDirectory / Name).string();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a run can open it.
    std::ofstream(Path) << Text;
    return Path;
  }

  std::filesystem::path mDirectory;
};

// ---- The board's values reach the driver ----

// What the UARTs hold and what the entry returns, on a board and on the build's own values.
struct BoardEffect {
  const char *Board;  // "" = no board
  // Written as the report shows them, "0x" and two digits; "never written" stands for a null fcr.
  const char *Lcr, *Fcr;
  const char *Entry;
};

// Follows the values through to the simulated hardware: the registers the driver programmed and
// the status its entry returned, not just the settings the loader produced.
TEST_F(BoardRun, TheBoardsValuesAreTheOnesTheDriverProgramsAndChecks) {
  const BoardEffect CASES[] = {
      // FIFOs on (0x01); the two reset bits of 0x07 clear themselves.
      {"", "0x03", "0x01", "EFI_SUCCESS"},
      {"reference", "0x03", "0x01", "EFI_SUCCESS"},
      // FIFOs off and a 7E1 line: 7 data bits (0x02), parity on (0x08), even (0x10).
      {"no-fifo", "0x1A", "0x00", "EFI_SUCCESS"},
      // A required revision of 3.0 refuses the default system table before any UART access.
      {"future-firmware", "0x00", "never written", "EFI_INCOMPATIBLE_VERSION"},
  };
  for (const BoardEffect &C : CASES) {
    SCOPED_TRACE(C.Board);
    std::vector<std::string> Arguments = {"--json"};
    // The first case leaves the flag out altogether, so it shows the build's own values for the
    // reference board to match.
    if (*C.Board != '\0') Arguments.insert(Arguments.end(), {"--board", C.Board});
    const Ran R = Sim(Arguments);
    ASSERT_EQ(R.Exit, EXIT_COMPLETED) << R.Err;
    EXPECT_EQ(EntryStatus(R.Report), C.Entry);
    // Both UARTs are checked, since the driver programs the two from the same settings.
    for (int U = 0; U < 2; ++U) {
      EXPECT_EQ(R.Report["uarts"][U]["lcr"], C.Lcr) << "UART" << U;
      const json &Fcr = R.Report["uarts"][U]["fcr"];
      // The null test has to come first: get<std::string>() throws on a null.
      EXPECT_EQ(Fcr.is_null() ? "never written" : Fcr.get<std::string>(), C.Fcr) << "UART" << U;
    }
    if (*C.Board == '\0') {
      EXPECT_FALSE(R.Report.contains("board"));
    } else {
      EXPECT_EQ(R.Report["board"]["name"], C.Board);
      EXPECT_EQ(R.Report["board"]["file"], std::string("Boards/") + C.Board + ".toml");
    }
  }
}

// Compares whole reports, so a difference anywhere shows up, not just in the settings. If the
// plain run failed, its report is null and the comparison fails too.
TEST_F(BoardRun, TheReferenceBoardChangesNothing) {
  const Ran Plain = Sim({"--json", "typical-boot"});
  const Ran Board = Sim({"--json", "typical-boot", "--board", "reference"});
  ASSERT_EQ(Board.Exit, EXIT_COMPLETED) << Board.Err;
  json Without = Board.Report;
  // The "board" member is the one difference allowed between the two runs.
  Without.erase("board");
  EXPECT_EQ(Without, Plain.Report);
}

// ---- Layers: the board, then the scenario's settings, then --set ----

TEST_F(BoardRun, SetGoesOverTheBoardAndTheReportSaysWhereEachValueCameFrom) {
  // The board sets both the FIFO and the line control; the flag replaces the first and must leave
  // the second alone.
  const Ran R = Sim({"--json", "--board", "no-fifo", "--set", "SerialFifoControl=0x01"});
  ASSERT_EQ(R.Exit, EXIT_COMPLETED) << R.Err;
  EXPECT_EQ(R.Report["uarts"][0]["fcr"], "0x01");
  EXPECT_EQ(R.Report["uarts"][0]["lcr"], "0x1A");
  // Compares the complete entry, so a missing or an extra member fails as well. "build" is the
  // value without any layer, "from" the layer that won and "over" the layer it replaced.
  EXPECT_EQ(Changed(R.Report, "SerialFifoControl"),
            json({{"name", "SerialFifoControl"},
                  {"value", "0x01"},
                  {"build", "0x07"},
                  {"from", "--set SerialFifoControl=0x01"},
                  {"over", "board (Boards/no-fifo.toml:5)"}}));
  // Boards/no-fifo.toml gives SerialLineControl on its line 6.
  EXPECT_EQ(Changed(R.Report, "SerialLineControl")["from"], "board (Boards/no-fifo.toml:6)");

  // Back to the build's value: listed all the same, with the board's line it replaced.
  const Ran Back = Sim({"--json", "--board", "no-fifo", "--set", "SerialFifoControl=0x07"});
  ASSERT_EQ(Back.Exit, EXIT_COMPLETED) << Back.Err;
  EXPECT_EQ(Back.Report["uarts"][0]["fcr"], "0x01");  // the FIFO resets clear themselves
  // Value and build are both 0x07 here, so a list made by comparing the final value with the
  // build's would lose this entry.
  EXPECT_EQ(Changed(Back.Report, "SerialFifoControl"),
            json({{"name", "SerialFifoControl"},
                  {"value", "0x07"},
                  {"build", "0x07"},
                  {"from", "--set SerialFifoControl=0x07"},
                  {"over", "board (Boards/no-fifo.toml:5)"}}));
  // The board's line control replaced just the build's value, which "build" already reports, so
  // there is no "over".
  EXPECT_FALSE(Changed(Back.Report, "SerialLineControl").contains("over"));

  const Ran Text = Sim({"--board", "no-fifo", "--set", "SerialFifoControl=0x01"});
  EXPECT_THAT(Text.Out,
              HasSubstr("board \"no-fifo\" (Boards/no-fifo.toml): FIFOs off and a 7E1 line\n"));
  // One string holds both lines, which also fixes their order and that nothing stands between
  // them.
  EXPECT_THAT(
      Text.Out,
      HasSubstr("  SerialFifoControl = 0x01  (build: 0x07; from --set SerialFifoControl=0x01, over "
                "board (Boards/no-fifo.toml:5))\n"
                "  SerialLineControl = 0x1A  (build: 0x03; from board (Boards/no-fifo.toml:6))\n"));
}

TEST_F(BoardRun, AScenarioNamesItsBoardItsSettingsGoOverItAndBoardReplacesIt) {
  // The board gives 0x1A for the line control and the scenario 0x1B. They differ in the lowest
  // bit, so the register shows which layer won.
  const std::string Scenario =
      Write("on-board.json", R"({"board": "no-fifo", "settings": {"SerialLineControl": "0x1B"}})");
  const Ran Named = Sim({"--json", Scenario});
  ASSERT_EQ(Named.Exit, EXIT_COMPLETED) << Named.Err;
  EXPECT_EQ(Named.Report["board"]["name"], "no-fifo");
  EXPECT_EQ(Named.Report["uarts"][0]["fcr"], "0x00");  // the board's
  EXPECT_EQ(Named.Report["uarts"][0]["lcr"], "0x1B");  // the scenario's, over the board's 0x1A
  EXPECT_EQ(Changed(Named.Report, "SerialLineControl")["from"], "the scenario's settings");

  // The flag replaces the scenario's board as a whole and is not laid over it, while the
  // scenario's own settings stay on top of the new board.
  const Ran Replaced = Sim({"--json", Scenario, "--board", "future-firmware"});
  ASSERT_EQ(Replaced.Exit, EXIT_COMPLETED) << Replaced.Err;
  EXPECT_EQ(Replaced.Report["board"]["name"], "future-firmware");
  EXPECT_EQ(EntryStatus(Replaced.Report), "EFI_INCOMPATIBLE_VERSION");
  // The FIFO value came from no-fifo alone, so its entry must disappear with that board.
  EXPECT_TRUE(Changed(Replaced.Report, "SerialFifoControl").is_null());  // no-fifo is gone
  EXPECT_EQ(Changed(Replaced.Report, "SerialLineControl")["from"], "the scenario's settings");
}

TEST_F(BoardRun, ABoardFileIsTakenFromWhereItIsWithItsOwnLinesInTheReport) {
  const std::string Board = Write("wired.toml",
                                  "description = \"7N2 with flow control\"\n"
                                  "\n"
                                  "SerialLineControl = 0x06\n"
                                  "SerialHardwareFlowControl = true\n");
  const Ran R = Sim({"--json", "--board", Board});
  ASSERT_EQ(R.Exit, EXIT_COMPLETED) << R.Err;
  // A board given as a file is named by its stem, and its origin is reported with the path as it
  // was given.
  EXPECT_EQ(R.Report["board"]["name"], "wired");
  EXPECT_EQ(R.Report["uarts"][1]["lcr"], "0x06");
  EXPECT_EQ(Changed(R.Report, "SerialLineControl")["from"], "board (" + Board + ":3)");
  EXPECT_EQ(Changed(R.Report, "SerialHardwareFlowControl")["value"], "TRUE");
  EXPECT_EQ(Changed(R.Report, "SerialHardwareFlowControl")["from"], "board (" + Board + ":4)");
}

// ---- Boards that cannot be used ----

TEST_F(BoardRun, ABoardTheReaderRefusesStopsTheRunWithTheReadersLine) {
  // 0x100 is 256, one more than an 8-bit setting holds.
  const std::string Bad = Write("bad.toml", "SerialFifoControl = 0x100\n");
  const std::string Said = ReaderSays(Bad);
  // Establishes that the reader really refuses the file, with its line number. Without this, the
  // comparison below could pass on two texts that are equally wrong.
  ASSERT_THAT(Said, HasSubstr(Bad + ":1: SerialFifoControl = 0x100"));
  for (const std::string &Board : {Bad, std::string("no-such-board")}) {
    SCOPED_TRACE(Board);
    // The expected text is what the reader prints for this board, line ending included, so the
    // message must be passed on unchanged.
    const std::string Line = ReaderSays(Board);
    const Ran R = Sim({"--board", Board});
    EXPECT_EQ(R.Exit, EXIT_BAD_INPUT);
    // The run stops before it prints part of a report.
    EXPECT_EQ(R.Out, "");
    EXPECT_EQ(R.Err, "quorvel-sim: bad board: " + Line);
  }
  // The same refusal for the board a scenario names.
  const Ran Named = Sim({Write("named.json", R"({"board": "no-such-board"})")});
  EXPECT_EQ(Named.Exit, EXIT_BAD_INPUT);
  EXPECT_EQ(Named.Err, "quorvel-sim: bad board: " + ReaderSays("no-such-board"));
}

TEST_F(BoardRun, AScenariosBoardIsABoardName) {
  // The raw strings carry their own JSON quotes, so 42 arrives as a number and the others as
  // strings. The forms with a path or a ".toml" ending are refused here although --board takes a
  // board file: a scenario may give just a name.
  for (const char *Board : {R"("No-Fifo")", R"("../Boards/no-fifo")", R"("no_fifo")", R"("")",
                            R"(42)", R"("no-fifo.toml")"}) {
    SCOPED_TRACE(Board);
    // The same file is written again for each case, so just one board is under test at a time.
    const Ran R = Sim({Write("b.json", std::string(R"({"board": )") + Board + "}")});
    EXPECT_EQ(R.Exit, EXIT_BAD_INPUT);
    EXPECT_THAT(R.Err, HasSubstr(": board: expected a board name of Boards/"));
  }
}

TEST_F(BoardRun, WithoutTheReaderOrPythonTheRunStops) {
  const Ran Empty = Sim({"--board", ""});
  EXPECT_EQ(Empty.Exit, EXIT_BAD_INPUT);
  EXPECT_EQ(Empty.Err,
            "quorvel-sim: --board: expected a board name or a .toml file, got an empty one\n");

  // Nothing creates this file in the scratch directory, so the path is well formed but leads
  // nowhere.
  const std::string Missing = (mDirectory / "board").string();
  const Ran NoReader = Sim({"--board", "no-fifo"}, Missing);
  EXPECT_EQ(NoReader.Exit, EXIT_BAD_INPUT);
  EXPECT_EQ(NoReader.Err, "quorvel-sim: board reader: " + Missing +
                              " is missing (quorvel-sim reads boards through it)\n");

  const Ran NotBuiltIn = Sim({"--board", "no-fifo"}, "");
  EXPECT_EQ(NotBuiltIn.Exit, EXIT_BAD_INPUT);
  EXPECT_THAT(NotBuiltIn.Err, HasSubstr("built without the board reader"));

  // Copied into a string before PATH is changed, because setenv may invalidate the pointer getenv
  // returned.
  const std::string Path = ::getenv("PATH") != nullptr ? ::getenv("PATH") : "";
  ::setenv("PATH", mDirectory.c_str(), 1);
  // The reader script exists in this run, but PATH names just the scratch directory, which holds
  // no python3. PATH is put back before the expectations, since later runs of the reader look
  // python3 up through it.
  const Ran NoPython = Sim({"--board", "no-fifo"});
  ::setenv("PATH", Path.c_str(), 1);
  EXPECT_EQ(NoPython.Exit, EXIT_BAD_INPUT);
  EXPECT_THAT(NoPython.Err, StartsWith("quorvel-sim: board reader: cannot run python3"));
}

// ---- The reader's JSON form, checked strictly ----

struct BadForm {
  const char *What;
  // Edits a parsed copy of a good document in place. Some of the lambdas capture Setting by
  // reference, so the table must not outlive the test body.
  std::function<void(json &)> Change;
  const char *Field;  // named in the message
};

// Starts from what the reader really prints, so the table does not need its own copy of the form,
// and each case departs from it in one point.
TEST(BoardForm, EveryDepartureFromTheFormIsRefusedNamingTheField) {
  const std::string Good = ReaderSays("reference");
  // The untouched text has to be accepted first; otherwise the refusals below would say nothing
  // about the changes.
  ASSERT_NO_THROW(BoardFromJson(Good)) << Good;
  // The explicit return type makes this a reference into the document. With a plain auto it would
  // return a copy, and the assignments in the table would be lost.
  const auto Setting = [](json &D, const char *Name) -> json & { return D["settings"][Name]; };
  const BadForm CASES[] = {
      {"another format", [](json &D) { D["format"] = "quorvel-board/2"; }, "board.format"},
      {"an unknown member", [](json &D) { D["extra"] = 1; }, "board.extra"},
      {"no settings", [](json &D) { D.erase("settings"); }, "board.settings"},
      {"a setting missing", [](json &D) { D["settings"].erase("LpcIoEnablesMask"); },
       "board.settings.LpcIoEnablesMask"},
      {"a setting the record lacks",
       [](json &D) { D["settings"]["SerialParity"] = D["settings"]["SerialLineControl"]; },
       "board.settings.SerialParity"},
      {"8 bits exceeded", [&](json &D) { Setting(D, "SerialFifoControl")["value"] = 256; },
       "board.settings.SerialFifoControl.value"},
      {"16 bits exceeded", [&](json &D) { Setting(D, "LpcIoEnables")["value"] = 0x10000; },
       "board.settings.LpcIoEnables.value"},
      {"32 bits exceeded",
       [&](json &D) { Setting(D, "FixedPrintLevelMask")["value"] = 0x100000000ULL; },
       "board.settings.FixedPrintLevelMask.value"},
      {"a negative number", [&](json &D) { Setting(D, "SerialRegisterStride")["value"] = -1; },
       "board.settings.SerialRegisterStride.value"},
      {"a number as text", [&](json &D) { Setting(D, "SerialBaseAddress")["value"] = "0x3F8"; },
       "board.settings.SerialBaseAddress.value"},
      {"a fraction", [&](json &D) { Setting(D, "SerialBaseAddress")["value"] = 1016.5; },
       "board.settings.SerialBaseAddress.value"},
      {"a BOOLEAN as a number", [&](json &D) { Setting(D, "SerialDetectCable")["value"] = 1; },
       "board.settings.SerialDetectCable.value"},
      {"a number as a boolean", [&](json &D) { Setting(D, "UnloadSupported")["value"] = true; },
       "board.settings.UnloadSupported.value"},
      {"an empty base name", [&](json &D) { Setting(D, "ModuleBaseName")["value"] = ""; },
       "board.settings.ModuleBaseName.value"},
      {"a control character in the base name",
       [&](json &D) { Setting(D, "ModuleBaseName")["value"] = "Quor\nvel"; },
       "board.settings.ModuleBaseName.value"},
      {"a path that is not a list",
       [&](json &D) { Setting(D, "SerialPciDevicePath")["value"] = json::object(); },
       "board.settings.SerialPciDevicePath.value"},
      {"a path entry without its function",
       [&](json &D) {
         // The outer braces make a list with one entry and the inner ones an object, which is why
         // the message points to value[0].
         Setting(D, "SerialPciDevicePath")["value"] = {{{"device", 3}, {"powerControlOffset", 0}}};
       },
       "board.settings.SerialPciDevicePath.value[0].function"},
      {"a device beyond 31",
       [&](json &D) {
         // A scenario's own settings may end a path with device 255, but the reader's form has no
         // end entry, so here 0xFF is simply out of range.
         Setting(D, "SerialPciDevicePath")["value"] = {
             {{"device", 0xFF}, {"function", 0}, {"powerControlOffset", 0}}};
       },
       "board.settings.SerialPciDevicePath.value[0].device"},
      {"an odd power control offset",
       [&](json &D) {
         // 0x41 is 65 and fits in 8 bits, so it is the odd value that is refused and not its size.
         Setting(D, "SerialPciDevicePath")["value"] = {
             {{"device", 3}, {"function", 0}, {"powerControlOffset", 0x41}}};
       },
       "board.settings.SerialPciDevicePath.value[0].powerControlOffset"},
      {"seventeen path entries",
       [&](json &D) {
         json Path = json::array();
         // The entries are valid one by one, so the refusal can come just from their number, and
         // the message names the list without an index.
         for (int I = 0; I < 17; ++I)
           Path.push_back({{"device", 1}, {"function", 0}, {"powerControlOffset", 0}});
         Setting(D, "SerialPciDevicePath")["value"] = Path;
       },
       "board.settings.SerialPciDevicePath.value"},
      {"an unknown origin", [&](json &D) { Setting(D, "SerialLineControl")["origin"] = "guess"; },
       "board.settings.SerialLineControl.origin"},
      {"no from", [&](json &D) { Setting(D, "SerialLineControl").erase("from"); },
       "board.settings.SerialLineControl.from"},
  };
  for (const BadForm &C : CASES) {
    SCOPED_TRACE(C.What);
    // Parsed afresh for each case, so that changes do not pile up and the first bad field stays
    // the one under test.
    json Document = json::parse(Good);
    C.Change(Document);
    // A try block rather than EXPECT_THROW, because the text of the message is checked too. An
    // exception of another type is not caught here and fails the test.
    try {
      BoardFromJson(Document.dump());
      ADD_FAILURE() << "accepted";
    } catch (const BoardError &Error) {
      // The ": expected " directly after the field makes the whole path count: a message about
      // "board.settings.X.value" does not pass for "board.settings.X".
      EXPECT_THAT(Error.what(), StartsWith(std::string("bad board: the board reader's output: ") +
                                           C.Field + ": expected "));
    }
  }
  // A key given twice is refused rather than one of the values silently taken.
  const size_t At = Good.find("\"SerialFifoControl\"");
  ASSERT_NE(At, std::string::npos);
  std::string Twice = Good;
  // Goes in just before the existing key and ends with a comma, so the text stays well-formed JSON
  // and the repeated key is its one fault.
  Twice.insert(At,
               R"("SerialFifoControl": {"value": 0, "text": "", "origin": "board", "from": ""}, )");
  EXPECT_THROW(BoardFromJson(Twice), BoardError);
}

// The counterpart of the refusals above: the largest value of each width must pass, so that a
// limit set one too low is noticed.
TEST(BoardForm, TheWidestValuesOfEachFieldAreTaken) {
  json Document = json::parse(ReaderSays("reference"));
  // Stored as an unsigned 64-bit number. A detour through a signed or floating-point type would
  // change it.
  Document["settings"]["DebugLevelPresetWord"]["value"] = UINT64_MAX;
  Document["settings"]["FixedPrintLevelMask"]["value"] = 0xFFFFFFFFu;
  Document["settings"]["LpcIoDecodeMask"]["value"] = 0xFFFF;
  Document["settings"]["DebugPropertyMask"]["value"] = 0xFF;
  Document["settings"]["SerialUseMmio"]["value"] = true;
  // The highest device and function allowed, and 0xFE as the largest even offset in 8 bits.
  Document["settings"]["SerialPciDevicePath"]["value"] = {
      {{"device", 31}, {"function", 7}, {"powerControlOffset", 0xFE}}};
  const BoardValues V = BoardFromJson(Document.dump());
  EXPECT_EQ(V.Settings.DebugLevelPresetWord, UINT64_MAX);
  EXPECT_EQ(V.Settings.FixedPrintLevelMask, 0xFFFFFFFFu);
  EXPECT_EQ(V.Settings.LpcIoDecodeMask, 0xFFFF);
  EXPECT_EQ(V.Settings.DebugPropertyMask, 0xFF);
  EXPECT_EQ(V.Settings.SerialUseMmio, TRUE);
  // One entry was given; the second is the end entry added on loading, which is how a walk along
  // the path knows where to stop.
  ASSERT_EQ(V.PciPath.size(), 2u);
  EXPECT_EQ(V.PciPath[0].Device, 31);
  EXPECT_EQ(V.PciPath[0].Function, 7);
  EXPECT_EQ(V.PciPath[0].PowerControlOffset, 0xFE);
  EXPECT_EQ(V.PciPath[1].Device, SERIAL_PCI_PATH_END);
}

}  // namespace
}  // namespace qsim
