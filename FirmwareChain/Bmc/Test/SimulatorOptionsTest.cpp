// bmc-simulator's command line: what it takes, and what it refuses with which words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FirmwareChain/Bmc/SimulatorOptions.h"

namespace {

using namespace bmc;

// Takes the arguments by value so that a test can pass a brace list directly. Args starts at the
// first option, with no program name in front.
OptionsOutcome Parse(std::vector<std::string> Args, SimulatorOptions *O, std::string *Error) {
  return ParseSimulatorOptions(Args, O, Error);
}

// Each row is appended to a valid "--socket s", so a refusal comes from the row itself and not
// from a missing transport. The --tcp row relies on that prefix: its own value is well formed, and
// it is refused because two transports are then given.
TEST(SimulatorOptions, RefusesEveryMalformedValueNamingTheOptionAndTheForm) {
  struct CASE {
    std::vector<std::string> args;  // after --socket s
    // Each of these must occur somewhere in the error; their order and the text between them are
    // not checked.
    std::vector<const char *> words;
  };
  const CASE CASES[] = {
      // Seconds: only plain decimal numbers in range, never read as 0 or forever.
      {{"--connect-timeout", "abc"}, {"--connect-timeout", "'abc'", "seconds"}},
      {{"--connect-timeout", "nan"}, {"--connect-timeout", "'nan'", "0 to 86400"}},
      {{"--connect-timeout", "inf"}, {"'inf'", "seconds"}},
      {{"--connect-timeout", "-1"}, {"'-1'", "seconds"}},
      {{"--connect-timeout", "1e3"}, {"'1e3'"}},
      {{"--connect-timeout", "0x10"}, {"'0x10'"}},
      {{"--connect-timeout", "86400.5"}, {"0 to 86400"}},
      {{"--connect-timeout", "5s"}, {"'5s'"}},
      {{"--connect-timeout", " 5"}, {"' 5'"}},
      {{"--connect-timeout", "1."}, {"'1.'"}},
      {{"--connect-timeout", std::string(5000, '9')}, {"seconds", "..."}},
      // Bytes: decimal or 0x hex; a leading zero is neither.
      {{"--completion-code", "010"}, {"--completion-code", "'010'", "leading zero", "0x10"}},
      {{"--completion-code", "00"}, {"leading zero"}},
      {{"--completion-code", "256"}, {"'256'", "0 to 255", "0x00 to 0xFF"}},
      {{"--completion-code", "0x100"}, {"'0x100'", "byte"}},
      {{"--completion-code", "0x"}, {"'0x'", "byte"}},
      {{"--completion-code", "-1"}, {"'-1'", "byte"}},
      {{"--completion-code", "+1"}, {"'+1'", "byte"}},
      {{"--completion-code", "0xC1x"}, {"'0xC1x'"}},
      {{"--completion-code", "99999999999999999999999"}, {"byte"}},
      {{"--completion-code", "c\n1"}, {"'c\\x0a1'"}},  // escaped in the message
      {{"--busy", "--only", "0x30"}, {"--only", "NETFN:CMD"}},
      {{"--busy", "--only", "0x40:0x01"}, {"--only", "0x3F"}},
      {{"--busy", "--only", "030:0x41"}, {"NetFn", "leading zero"}},
      {{"--busy", "--only", "0x30:"}, {"command", "byte"}},
      {{"--only", "0x30:0x41"}, {"--only needs --busy"}},
      // GUIDs: 8-4-4-4-12 exactly.
      {{"--guid", "0123456789abcdef0123456789abcdef----"}, {"--guid", "8-4-4-4-12"}},
      {{"--guid", "12345678-9abc-def0-8899-aabbccddeefg"}, {"8-4-4-4-12"}},
      {{"--guid", "12345678-9abc-def0-8899-aabbccddeef"}, {"8-4-4-4-12"}},
      // Contradictions, repeats, strays.
      {{"--busy", "--never-answer"}, {"--busy", "--never-answer", "exclude"}},
      {{"--completion-code", "1", "--busy"}, {"--completion-code", "--busy", "exclude"}},
      {{"--log", "a", "--log", "b"}, {"--log", "twice"}},
      {{"--tcp", "localhost:1"}, {"exactly one of --socket and --tcp"}},
      {{"--bogus"}, {"unknown option", "'--bogus'"}},
      {{"stray"}, {"unexpected argument", "'stray'"}},
      {{"--state"}, {"--state", "needs a value"}},
      {{"--state", "--print-state"}, {"--state", "needs a value", "'--print-state'"}},
      {{"--state="}, {"--state", "empty"}},
      {{"--busy=1"}, {"--busy", "takes no value"}},
  };
  for (const CASE &Case : CASES) {
    std::vector<std::string> Args = {"--socket", "s"};
    Args.insert(Args.end(), Case.args.begin(), Case.args.end());
    // Fresh for each row, so that words left by an earlier refusal cannot satisfy this one.
    SimulatorOptions O;
    std::string Error;
    // Reading args[0] needs at least one argument in each row. The cut at 50 characters keeps the
    // 5000-digit timeout from flooding a failure message.
    std::string Name =
        Case.args[0] + (Case.args.size() > 1 ? " " + Case.args[1].substr(0, 50) : "");
    EXPECT_EQ(Parse(Args, &O, &Error), OptionsOutcome::Refused) << Name;
    for (const char *Word : Case.words) {
      EXPECT_NE(Error.find(Word), std::string::npos)
          << Name << ": '" << Error << "' lacks " << Word;
    }
    // The row of 5000 nines is what tests this: quoted in full, its value alone would exceed the
    // limit.
    EXPECT_LT(Error.size(), 200u) << Name << ": the value is shortened";
    // The value "c\n1" holds a real newline, which has to appear as \x0a for the refusal to stay
    // on one line.
    EXPECT_EQ(Error.find('\n'), std::string::npos) << Name;
  }
}

// The number rule of --completion-code and --only, which quorvel-sim's scenario numbers follow:
// decimal or 0x hex, '_' only between two digits, a decimal leading zero refused as ambiguous.
TEST(SimulatorOptions, ReadsNumbersByOneRuleWithUnderscoresOnlyBetweenDigits) {
  struct CASE {
    // A std::string and not a C string, so that a row can set its length explicitly and carry a
    // NUL byte as part of the value.
    std::string text;
    // -1 can mark a refusal because an accepted value lies in 0 to 255.
    int value;           // -1: refused
    const char *reason;  // the refusal's key words
  };
  // Leading zeros are ambiguous in decimal only: "00" is refused while "0x00FF" gives 255. The
  // limit is on the value and not on the digit count, so 0x followed by 28 zeros and C1 is still
  // 193, and 400 nines must be refused as out of range instead of wrapping round to some byte.
  const CASE CASES[] = {
      {"0", 0, ""},
      {"193", 193, ""},
      {"1_93", 193, ""},
      {"2_5_5", 255, ""},
      {"0xC1", 0xC1, ""},
      {"0XC1", 0xC1, ""},
      {"0xc_1", 0xC1, ""},
      {"0x0C", 0x0C, ""},
      {"0x00FF", 0xFF, ""},
      {"0x0000000000000000000000000000C1", 0xC1, ""},
      // '_' anywhere but between two digits.
      {"0x2F_", -1, "between two digits"},
      {"0x2F__", -1, "between two digits"},
      {"0x2__F", -1, "between two digits"},
      {"0x_2F", -1, "between two digits"},
      {"10_", -1, "between two digits"},
      {"_10", -1, "between two digits"},
      {"1__0", -1, "between two digits"},
      {"_", -1, "between two digits"},
      {"0_x2F", -1, "byte"},
      // A decimal leading zero: octal to some, decimal to others.
      {"047", -1, "leading zero is ambiguous: write 47 for decimal, or 0x47 for hex"},
      {"00", -1, "leading zero"},
      {"0_1", -1, "leading zero"},
      {"0_47", -1, "write 47 for decimal"},
      // Out of range, however many digits.
      {"256", -1, "0 to 255"},
      {"0x100", -1, "0x00 to 0xFF"},
      {"0x1_00", -1, "0x00 to 0xFF"},
      {std::string(400, '9'), -1, "0 to 255"},
      {"0x" + std::string(400, 'F'), -1, "0x00 to 0xFF"},
      // Not a number of either form.
      {"", -1, "empty"},
      {"0x", -1, "byte"},
      {"x1", -1, "byte"},
      {"+1", -1, "byte"},
      {"-0", -1, "byte"},
      {" 1", -1, "byte"},
      {"1 ", -1, "byte"},
      {"1h", -1, "byte"},
      {"0b1", -1, "byte"},
      {"1e2", -1, "byte"},
      {"1.0", -1, "byte"},
      {"0xG1", -1, "byte"},
      {"193\n", -1, "byte"},
      {std::string("19\x003", 4), -1, "byte"},
      {"\xef\xbc\x91", -1, "byte"},  // a fullwidth digit one
  };
  for (const CASE &Case : CASES) {
    SimulatorOptions O;
    std::string Error;
    // The text travels as an argument of its own, so the empty string reaches the option as a
    // value instead of vanishing. ReadByte is then given the same text directly, which holds the
    // option and the function to one rule.
    OptionsOutcome Got = Parse({"--socket", "s", "--completion-code", Case.text}, &O, &Error);
    std::string Name = "'" + Case.text.substr(0, 40) + "'";
    if (Case.value >= 0) {
      // Asserted and not just expected, because the next line dereferences O.fault.
      ASSERT_EQ(Got, OptionsOutcome::Run) << Name << ": " << Error;
      EXPECT_EQ(O.fault->completionCode, Case.value) << Name;
      EXPECT_EQ(ReadByte(Case.text), Case.value) << Name;
      // The rest of the loop body describes refusals, where Error must hold a message.
      continue;
    }
    EXPECT_EQ(Got, OptionsOutcome::Refused) << Name;
    EXPECT_FALSE(ReadByte(Case.text).has_value()) << Name;
    EXPECT_NE(Error.find(Case.reason), std::string::npos) << Name << ": " << Error;
    // rfind with position 0 can match only at the very start, so this checks that the message
    // begins with the option's name.
    EXPECT_EQ(Error.rfind("--completion-code", 0), 0u) << Error;
    EXPECT_LT(Error.size(), 250u) << Error;
    // Holds whether char is signed or not: a raw byte such as 0xEF is negative in one case and
    // above 0x7E in the other, and fails both ways. The rows with a newline, a NUL and the
    // fullwidth digit depend on the message escaping them.
    for (char C : Error) EXPECT_TRUE(C >= 0x20 && C < 0x7F) << Name << ": " << Error;
  }
  // The same rule for a NetFn and a command, with the NetFn's own range.
  const std::pair<std::string, bool> ONLY[] = {
      {"0x3_0:0x4_1", true}, {"48:65", true},   {"0x30_:0x41", false},
      {"048:0x41", false},   {"0x40:1", false}, {"0x30:0x41_", false},
  };
  // The accepted rows spell one pair in two ways: 0x3_0 and 48 are both 0x30, 0x4_1 and 65 are
  // both 0x41. One set of expected values therefore serves both.
  for (const auto &[Text, Taken] : ONLY) {
    SimulatorOptions O;
    std::string Error;
    // --busy has to be there, since --only without it is refused for that reason alone and the
    // number would not be tested.
    OptionsOutcome Got = Parse({"--socket", "s", "--busy", "--only", Text}, &O, &Error);
    EXPECT_EQ(Got, Taken ? OptionsOutcome::Run : OptionsOutcome::Refused) << Text << ": " << Error;
    if (Taken) {
      EXPECT_EQ(O.fault->netFn, 0x30) << Text;
      EXPECT_EQ(O.fault->cmd, 0x41) << Text;
    }
  }
}

// Only the outcome is checked here, not the wording.
TEST(SimulatorOptions, RefusesATransportMissingOrGivenTwiceOrMalformed) {
  // Ports 0 and 65536 lie just outside the usable 16-bit range. The 108-character socket path
  // would fill Linux's 108-byte sun_path and leave no room for the terminating NUL.
  const std::vector<std::string> CASES[] = {
      {},
      {"--socket", "a", "--tcp", "h:1"},
      {"--tcp", "h"},
      {"--tcp", ":80"},
      {"--tcp", "h:0"},
      {"--tcp", "h:65536"},
      {"--tcp", "h:http"},
      {"--socket", std::string(108, 's')},
  };
  for (const std::vector<std::string> &Args : CASES) {
    SimulatorOptions O;
    std::string Error;
    // The first row has no arguments, and back() on an empty vector is undefined, hence the test
    // for empty.
    EXPECT_EQ(Parse(Args, &O, &Error), OptionsOutcome::Refused)
        << (Args.empty() ? "" : Args.back());
  }
}

TEST(SimulatorOptions, TakesEachWellFormedValue) {
  struct CASE {
    std::vector<std::string> args;
    // 10 is the default, expected in the rows that give no --connect-timeout.
    double connectTimeoutS;
    // Compared only when a fault is expected, so None in the other rows is a filler.
    FaultMode mode;
    int code;  // -1: no fault
  };
  // "010" is accepted here as 10 seconds, though --completion-code refuses the same text: the
  // leading-zero rule belongs to bytes, not to seconds.
  const CASE CASES[] = {
      {{"--socket", "s"}, 10, FaultMode::None, -1},
      {{"--socket", "s", "--connect-timeout", "20"}, 20, FaultMode::None, -1},
      {{"--socket", "s", "--connect-timeout", "0"}, 0, FaultMode::None, -1},
      {{"--socket", "s", "--connect-timeout=0.25"}, 0.25, FaultMode::None, -1},
      {{"--socket", "s", "--connect-timeout", "010"}, 10, FaultMode::None, -1},  // seconds
      {{"--socket", "s", "--connect-timeout", "86400"}, 86400, FaultMode::None, -1},
      {{"--socket", "s", "--completion-code", "10"}, 10, FaultMode::CompletionCode, 10},
      {{"--socket", "s", "--completion-code", "0x10"}, 10, FaultMode::CompletionCode, 0x10},
      {{"--socket", "s", "--completion-code", "0XC1"}, 10, FaultMode::CompletionCode, 0xC1},
      {{"--socket", "s", "--completion-code", "0x0"}, 10, FaultMode::CompletionCode, 0},
      {{"--socket", "s", "--completion-code", "0"}, 10, FaultMode::CompletionCode, 0},
      {{"--socket", "s", "--completion-code", "255"}, 10, FaultMode::CompletionCode, 255},
      {{"--socket", "s", "--busy"}, 10, FaultMode::Busy, CC_BUSY},
      {{"--socket", "s", "--never-answer"}, 10, FaultMode::NoAnswer, 0},
      {{"--tcp", "127.0.0.1:9002", "--busy"}, 10, FaultMode::Busy, CC_BUSY},
  };
  for (const CASE &Case : CASES) {
    SimulatorOptions O;
    std::string Error;
    std::string Name = Case.args.back();
    ASSERT_EQ(Parse(Case.args, &O, &Error), OptionsOutcome::Run) << Name << ": " << Error;
    EXPECT_DOUBLE_EQ(O.connectTimeoutS, Case.connectTimeoutS) << Name;
    // A code of 0 still means a fault is present: "--completion-code 0" and --never-answer must
    // both set one. Testing the code for non-zero would lose them.
    ASSERT_EQ(O.fault.has_value(), Case.code >= 0) << Name;
    if (O.fault) {
      EXPECT_EQ(O.fault->mode, Case.mode) << Name;
      EXPECT_EQ(O.fault->completionCode, Case.code) << Name;
    }
  }
}

// The command line tools/run passes keeps working, and --only lands on the fault.
TEST(SimulatorOptions, TakesTheBootHarnessCommandLineAndAFaultForOneRequest) {
  SimulatorOptions O;
  std::string Error;
  // Mixes the accepted spellings on purpose: a GUID in both cases, and an --only pair with a hex
  // NetFn and a decimal command.
  ASSERT_EQ(Parse({"--socket", "w/bmc.sock", "--connect-timeout", "20", "--log", "w/bmc.log",
                   "--state", "w/bmc-state.json", "--capture", "w/bmc-wire.txt", "--print-state",
                   "--guid", "12345678-9ABC-def0-8899-aabbccddeeff", "--completion-code", "0xC1",
                   "--only", "0x30:65"},
                  &O, &Error),
            OptionsOutcome::Run)
      << Error;
  EXPECT_EQ(O.socketPath, "w/bmc.sock");
  EXPECT_EQ(O.logPath, "w/bmc.log");
  EXPECT_EQ(O.statePath, "w/bmc-state.json");
  EXPECT_EQ(O.capturePath, "w/bmc-wire.txt");
  EXPECT_TRUE(O.printState);
  // The GUID went in with mixed case and comes back in capitals, so the comparison covers both
  // reading and formatting.
  EXPECT_EQ(FormatGuid(O.guid), "12345678-9ABC-DEF0-8899-AABBCCDDEEFF");
  // Stops the test here if no fault was set, since the lines below dereference it.
  ASSERT_TRUE(O.fault.has_value());
  EXPECT_EQ(O.fault->netFn, 0x30);
  EXPECT_EQ(O.fault->cmd, 65);
  // A request for help later on the line does not rescue an unknown option before it.
  EXPECT_EQ(Parse({"--socket", "s", "--bogus", "-h"}, &O, &Error), OptionsOutcome::Refused);
  // With nothing wrong ahead of it, --help gives an outcome of its own, distinct from Run, so a
  // caller can tell it from a normal start.
  EXPECT_EQ(Parse({"--socket", "s", "--help"}, &O, &Error), OptionsOutcome::Help);
}

}  // namespace
