// The built quorvel-sim program, run as a user runs it, on the example scenarios.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/QuorvelSim/CommandLine.h"
#include "tools/QuorvelSim/ScenarioJson.h"

namespace qsim {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Starts the built program through a shell and checks its exit status, standard output and
// standard error. Tool runs one command line and collects all three; ToolJson adds --json, checks
// the exit status and parses the report. Every run is a new process, so nothing in the simulator
// carries over between tests. The error text passes through a temporary file named after the test
// process, so calls to Tool within one process must not overlap.
constexpr const char *FAILURE_LINE =
    "[IPMI] Set System GUID (Tavex OEM Command 0x41) to BMC Failed.\r\n";

// Exit stays -1 when the command couldn't be started or didn't exit normally, which no expected
// status equals.
struct ToolRun {
  int Exit = -1;
  std::string Out;
  std::string Err;
};

// The arguments go to the shell unquoted, so spaces separate them and special characters keep
// their shell meaning.
ToolRun Tool(const std::string &Arguments) {
  // A pipe from popen carries standard output only, so the error text takes this detour. The
  // process id keeps test programs that run in parallel apart.
  const std::string ErrFile = (std::filesystem::temp_directory_path() /
                               ("quorvel-sim-test-" + std::to_string(::getpid()) + ".err"))
                                  .string();
  const std::string Command = std::string(QUORVEL_SIM_BINARY) + " " + Arguments + " 2>" + ErrFile;
  ToolRun Result;
  FILE *Pipe = ::popen(Command.c_str(), "r");
  if (Pipe == nullptr) return Result;
  std::array<char, 4096> Buffer;
  size_t Read;
  // Read to the end before closing: a long report can fill the pipe, and the program would then
  // wait for a reader.
  while ((Read = std::fread(Buffer.data(), 1, Buffer.size(), Pipe)) > 0) {
    Result.Out.append(Buffer.data(), Read);
  }
  // Waits for the program to end, so the error file is complete when it is read below.
  const int Status = ::pclose(Pipe);
  Result.Exit = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  std::ifstream Err(ErrFile);
  std::stringstream Text;
  Text << Err.rdbuf();
  Result.Err = Text.str();
  std::filesystem::remove(ErrFile);
  return Result;
}

// A wrong exit status is recorded but doesn't stop the parsing. Output that isn't JSON throws,
// which fails the calling test.
json ToolJson(const std::string &Arguments, int ExpectedExit = EXIT_COMPLETED) {
  const ToolRun Run = Tool("--json " + Arguments);
  EXPECT_EQ(Run.Exit, ExpectedExit) << Run.Err;
  return json::parse(Run.Out);
}

TEST(Tool, ListShowsEveryExampleScenarioOnOneLine) {
  const ToolRun Run = Tool("--list");
  ASSERT_EQ(Run.Exit, EXIT_COMPLETED) << Run.Err;
  const std::vector<ScenarioListing> Examples = ListScenarios(QUORVEL_SIM_SCENARIO_DIR);
  std::vector<std::string> Lines;
  std::istringstream Text(Run.Out);
  for (std::string Line; std::getline(Text, Line);) Lines.push_back(Line);
  // The lists are compared by index below, so their sizes must agree first, and the program must
  // print in the order of ListScenarios.
  ASSERT_EQ(Lines.size(), Examples.size());
  for (size_t I = 0; I < Examples.size(); ++I) {
    // rfind with position 0 matches only at the start of the line. The space after the name keeps
    // a longer name with the same beginning from passing.
    EXPECT_EQ(Lines[I].rfind(Examples[I].Name + " ", 0), 0u) << Lines[I];
    EXPECT_FALSE(Examples[I].Summary.empty()) << Examples[I].Name << " has no summary";
    EXPECT_THAT(Lines[I], HasSubstr(Examples[I].Summary));
  }
  // Both sides above come from the same folder, so a deleted example would go unnoticed there;
  // these names must exist.
  for (const char *Required : {"typical-boot", "deferred-variable-write", "missing-uuid-hob",
                               "bmc-failure", "pci-uart-two-bridges", "flow-control-stuck-cts"}) {
    EXPECT_THAT(Run.Out, HasSubstr(std::string(Required) + " "));
  }
}

// Every example runs to its end, also the one with a UART that never drains, and gives a
// well-formed report whose UART text agrees between the two ports. The entry succeeds, except
// where the boot harness expects StartImage to fail in OVMF too (a board that refuses the
// firmware's revision).
TEST(Tool, EveryExampleScenarioRunsAndReportsAsJson) {
  for (const ScenarioListing &Example : ListScenarios(QUORVEL_SIM_SCENARIO_DIR)) {
    SCOPED_TRACE(Example.Name);
    const json Report = ToolJson(Example.Name, EXIT_COMPLETED);
    EXPECT_EQ(Report["format"], "quorvel-sim-report/1");
    EXPECT_EQ(Report["scenario"]["name"], Example.Name);
    EXPECT_EQ(Report["outcome"]["completed"], true);
    std::ifstream File(std::string(QUORVEL_SIM_SCENARIO_DIR) + "/" + Example.Name + ".json");
    // The last argument lets the parser skip comments, which scenario files may contain; the one
    // before keeps exceptions on for broken files.
    const json Scenario = json::parse(File, nullptr, true, true);
    // Each missing level falls back to an empty object, so a scenario without a firmware part or
    // an expect part ends up expecting EFI_SUCCESS.
    const json Harness = Scenario.value("firmware", json::object()).value("expect", json::object());
    EXPECT_EQ(Report["outcome"]["entryStatus"]["name"],
              Harness.value("startStatus", std::string("EFI_SUCCESS")));
    // Both console UARTs carry the same bytes; a board without them has neither.
    EXPECT_EQ(Report["uarts"][0].value("hex", ""), Report["uarts"][1].value("hex", ""));
  }
}

TEST(Tool, BmcFailureReportCarriesTheExactLineAndTheRequest) {
  const json Report = ToolJson("bmc-failure");
  for (int Uart = 0; Uart < 2; ++Uart) {
    EXPECT_EQ(Report["uarts"][Uart]["text"], FAILURE_LINE);
    // The visible form spells the line ending out as backslash sequences, while text holds the
    // real control characters.
    EXPECT_EQ(Report["uarts"][Uart]["visible"],
              "[IPMI] Set System GUID (Tavex OEM Command 0x41) to BMC Failed.\\r\\n");
  }
  const json &Request = Report["ipmi"]["requests"][0];
  EXPECT_EQ(Request["netFunction"], "0x30");
  EXPECT_EQ(Request["command"], "0x41");
  EXPECT_EQ(Request["lun"], 0);
  EXPECT_EQ(Request["guid"], "3F2A4B1C-5D6E-4F70-8192-A3B4C5D6E7F8");
  // The same UUID as guid above, in memory order: the first three groups are byte-reversed, so
  // 3F2A4B1C is sent as 1C 4B 2A 3F.
  EXPECT_EQ(Request["data"], "1C 4B 2A 3F 6E 5D 70 4F 81 92 A3 B4 C5 D6 E7 F8");
  EXPECT_EQ(Request["status"]["name"], "EFI_DEVICE_ERROR");
  const json &Time = Report["uarts"][0]["time"];
  EXPECT_GT(Time["lineRateShare"].get<double>(), 0.9);
  EXPECT_LE(Time["lineRateShare"].get<double>(), 1.0);
  EXPECT_EQ(Report["debugMask"]["value"], "0x80000000");
  EXPECT_EQ(Report["debugMask"]["source"], "cmos");
}

TEST(Tool, TypicalBootReportsTheVariableBeforeAndAfter) {
  const json Report = ToolJson("typical-boot");
  EXPECT_EQ(Report["variable"]["before"]["size"], 16);
  EXPECT_EQ(Report["variable"]["before"]["attributes"], "0x00000007");
  // Null stands for a variable that no longer exists, so the 16 bytes seen before the boot were
  // deleted.
  EXPECT_TRUE(Report["variable"]["after"].is_null());
  EXPECT_EQ(Report["uarts"][0]["accepted"], 0);
  EXPECT_EQ(Report["imageHandleProtocols"][1]["name"], "Debug Mask");
}

TEST(Tool, FlagsOverrideSingleFieldsOfAScenario) {
  // The BMC now accepts the GUID: no failure line.
  json Report = ToolJson("bmc-failure --ipmi EFI_SUCCESS");
  // Without the override this scenario prints the failure line, so zero accepted bytes show that
  // the flag reached the run.
  EXPECT_EQ(Report["uarts"][0]["accepted"], 0);
  EXPECT_EQ(Report["ipmi"]["requests"][0]["status"]["name"], "EFI_SUCCESS");

  // Variable writes come later, once.
  Report = ToolJson("typical-boot --var-write later:1");
  EXPECT_EQ(Report["events"][0]["notified"], 1);
  EXPECT_TRUE(Report["variable"]["after"].is_null());

  // The CMOS baud byte and a setting.
  Report = ToolJson("bmc-failure --cmos 0x6f=0x06 --set DebugPropertyMask=0x1D");
  EXPECT_EQ(Report["uarts"][0]["baud"], 9600);
  // 0x1D is 16 + 8 + 4 + 1, so the bit worth 2 is missing and the failure line isn't printed
  // although the BMC still refuses.
  EXPECT_EQ(Report["uarts"][0]["accepted"], 0) << "bit 0x02 clear: no DEBUG lines";
  EXPECT_EQ(Report["settingsChanged"][0]["name"], "DebugPropertyMask");

  // A board, read by the source tree's board reader: a 7E1 line with the FIFOs off.
  Report = ToolJson("typical-boot --board no-fifo");
  EXPECT_EQ(Report["board"]["file"], "Boards/no-fifo.toml");
  // Low bits 10 mean seven data bits, a clear bit 2 one stop bit, and bits 3 and 4 parity on and
  // even: 0x02 + 0x08 + 0x10 = 0x1A.
  EXPECT_EQ(Report["uarts"][0]["lcr"], "0x1A");
  EXPECT_EQ(Report["uarts"][0]["fcr"], "0x00");
}

// Message is a substring that the error text must contain.
struct BadInput {
  const char *Arguments;
  const char *Message;
};

TEST(Tool, BadInputExitsWithStatusTwoAndNamesTheField) {
  // The first two rows run the same arguments to check two parts of one message: the field with
  // its range, and the flag the value came from. A path given with dots, uarts.0.stuck, is
  // reported in the bracket form used for files.
  const BadInput Cases[] = {
      {"--set DebugPropertyMask=0x1FF",
       "settings.DebugPropertyMask: expected an 8-bit value (0..0xFF"},
      {"--set DebugPropertyMask=0x1FF", "(from --set DebugPropertyMask=0x1FF)"},
      {"--cmos 0x6f", "--cmos: expected INDEX=VALUE"},
      {"--cmos 0x80=1", "cmos[\"0x80\"]: expected a CMOS index 0..0x7F"},
      {"--fail RaiseTPL=EFI_NOT_FOUND", "cannot fail"},
      {"--ipmi sometimes", "ipmi: expected \"absent\", \"null-interface\""},
      {"no-such-scenario", "scenario: expected a scenario file, or a name that --list shows"},
      {"--field uarts.0.stuck=maybe", "uarts[0].stuck: expected true or false"},
      {"--variable lots", "--variable: expected absent, SIZE or SIZE@ATTRIBUTES"},
      {"--no-such-flag", "--no-such-flag"},
  };
  for (const BadInput &Case : Cases) {
    SCOPED_TRACE(Case.Arguments);
    const ToolRun Run = Tool(Case.Arguments);
    EXPECT_EQ(Run.Exit, EXIT_BAD_INPUT);
    EXPECT_THAT(Run.Err, HasSubstr(Case.Message));
    // Whoever reads the output must not mistake a partial report for a result.
    EXPECT_EQ(Run.Out, "") << "no report for bad input";
  }
}

TEST(Tool, BadScenarioFilesNameTheFile) {
  const std::filesystem::path Dir = std::filesystem::temp_directory_path();
  const std::string Pid = std::to_string(::getpid());
  const std::string Broken = (Dir / ("quorvel-sim-broken-" + Pid + ".json")).string();
  const std::string Unknown = (Dir / ("quorvel-sim-unknown-" + Pid + ".json")).string();
  // Each stream is a temporary that closes at the end of its statement, so the files are fully
  // written before the program opens them.
  std::ofstream(Broken) << "{\"uarts\": [";
  std::ofstream(Unknown) << "{\"uarts\": [{\"stuk\": true}]}";

  ToolRun Run = Tool(Broken);
  EXPECT_EQ(Run.Exit, EXIT_BAD_INPUT);
  EXPECT_THAT(Run.Err, HasSubstr(Broken + ": expected valid JSON"));
  Run = Tool(Unknown);
  EXPECT_EQ(Run.Exit, EXIT_BAD_INPUT);
  // This file is valid JSON and fails only when its fields are checked, so it covers a later stage
  // than the broken one.
  EXPECT_THAT(Run.Err, HasSubstr("uarts[0].stuk: expected one of the fields present,"));
  std::filesystem::remove(Broken);
  std::filesystem::remove(Unknown);
}

TEST(Tool, ANeverDrainingUartDoesNotStopTheBoot) {
  const ToolRun Run = Tool("uart-never-drains");
  EXPECT_EQ(Run.Exit, EXIT_COMPLETED) << Run.Err;
  EXPECT_THAT(Run.Out, HasSubstr("DriverImageEntry returned EFI_SUCCESS"));
  EXPECT_THAT(Run.Out, HasSubstr("after:  absent (deleted)"));
}

TEST(Tool, TextReportShowsTheUartTextAndTheTraceDecodesAccesses) {
  const ToolRun Run = Tool("--trace missing-uuid-hob");
  ASSERT_EQ(Run.Exit, EXIT_COMPLETED) << Run.Err;
  // The text stops before the source line number, so edits to the driver don't break the check.
  EXPECT_THAT(Run.Out, HasSubstr("    | ASSERT [Quorvel] Product/Driver/Quorvel/Quorvel.cpp("));
  EXPECT_THAT(Run.Out, HasSubstr("UART0 and UART1 received identical bytes: yes"));
  // Port 0x3FB is COM1's base 0x3F8 plus 3, the line control register; 0x80 sets the bit that
  // opens the baud divisor.
  EXPECT_THAT(Run.Out, HasSubstr("io w8 0x3FB UART0.LCR <- 0x80"));
  EXPECT_THAT(Run.Out, HasSubstr("pci r32 00:1f.1+0x10 -> 0xFD000004"));
  EXPECT_THAT(Run.Out, HasSubstr("mmio w32 0xFDEF2770 SIDEBAND.DECODE <- 0x00001010"));
  EXPECT_THAT(Run.Out, HasSubstr(">> fw InstallMultipleProtocolInterfaces("));
  EXPECT_THAT(Run.Out, HasSubstr("cpu int3"));
  // A second run without the flag shows that the line above came from --trace and isn't part of
  // the ordinary report.
  EXPECT_THAT(Tool("missing-uuid-hob").Out, Not(HasSubstr("cpu int3"))) << "trace only on request";
}

}  // namespace
}  // namespace qsim
