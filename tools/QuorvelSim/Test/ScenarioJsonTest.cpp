// Scenario files: the accepted forms, and a message naming the field for everything else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ostream>

#include "tools/QuorvelSim/ScenarioJson.h"

namespace qsim {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Checks the scenario reader from both sides: accepted documents must fill the right fields of a
// Scenario, and refused ones must throw a ScenarioError that points at the mistake. Parse hands an
// already built json value to ScenarioFromJson with an empty source path and the name "test", so
// tests that use it skip the text reader. ParseScenarioText is tested separately for what shows
// only in text, such as duplicate keys or huge numbers. Refused documents form a table run by one
// parameterized test, and the helpers for UUIDs, statuses and numbers are called directly.
Scenario Parse(const json &Document) { return ScenarioFromJson(Document, "", "test"); }

TEST(ScenarioJson, AnEmptyScenarioIsTheBuildOnAPlainPlatform) {
  // An empty object, not a null value: anything that isn't an object is refused before a default
  // applies, as the NotAnObject case shows.
  const Scenario S = Parse(json::object());
  EXPECT_EQ(S.Name, "test");
  EXPECT_TRUE(S.Uuid.Present);
  EXPECT_EQ(S.Uuid.Value, DefaultSystemUuid());
  EXPECT_FALSE(S.Mask.Present);
  EXPECT_TRUE(S.ConfigurationTables);
  EXPECT_EQ(S.Ipmi.Mode, IpmiMode::Present);
  EXPECT_TRUE(S.VariableWrite.AtEntry);
  EXPECT_FALSE(S.Variable.Present);
  // Compared with the build's own constant, not a literal, so this keeps holding when the build's
  // setting changes.
  EXPECT_EQ(S.Settings.DebugPropertyMask, BUILD_SETTINGS.DebugPropertyMask);
  EXPECT_TRUE(S.PciPath.empty());
}

TEST(ScenarioJson, AGuidAndItsMemoryOrderBytesAreTheSameUuid) {
  // The first three groups are little-endian in memory: 3F2A4B1C is stored as 1C 4B 2A 3F, 5D6E as
  // 6E 5D and 4F70 as 70 4F. The last eight bytes keep the order in which they are written.
  const auto FromGuid = ParseUuid("{3F2A4B1C-5D6E-4F70-8192-A3B4C5D6E7F8}");
  const auto FromBytes = ParseUuid("1C 4B 2A 3F 6E 5D 70 4F 81 92 A3 B4 C5 D6 E7 F8");
  // Must stop the test here, since the lines below dereference both optionals.
  ASSERT_TRUE(FromGuid && FromBytes);
  EXPECT_EQ(*FromGuid, *FromBytes);
  // The braces are accepted on input but not written back.
  EXPECT_EQ(FormatUuid(FromGuid->data()), "3F2A4B1C-5D6E-4F70-8192-A3B4C5D6E7F8");
  // The last group has eleven digits instead of twelve. The next text is valid hex but only four
  // bytes, so neither can be padded into a UUID.
  EXPECT_FALSE(ParseUuid("3F2A4B1C-5D6E-4F70-8192-A3B4C5D6E7F"));
  EXPECT_FALSE(ParseUuid("1C4B2A3F"));
}

TEST(ScenarioJson, EveryStatusNameReadsBackAsItsValue) {
  std::vector<EFI_STATUS> Statuses = {EFI_SUCCESS};
  // Warnings are small plain values, while EncodeError sets the top bit: error 7 becomes
  // 0x8000000000000007, the value checked for EFI_DEVICE_ERROR below.
  for (uint64_t W = 1; W <= 5; ++W) Statuses.push_back(W);
  for (uint64_t E = 1; E <= 33; ++E) {
    // UEFI assigns no error codes 29 and 30, so there is no name to read back.
    if (E != 29 && E != 30) Statuses.push_back(EncodeError(E));
  }
  for (EFI_STATUS Status : Statuses) {
    // ParseStatus returns an optional, and an empty one never equals a status, so an unknown name
    // fails here as surely as a wrong value. Both spellings of a status must lead back to the same
    // code.
    EXPECT_EQ(ParseStatus(StatusConstantName(Status)), Status) << StatusConstantName(Status);
    EXPECT_EQ(ParseStatus(fake::StatusName(Status)), Status) << fake::StatusName(Status);
  }
  EXPECT_EQ(StatusConstantName(EFI_DEVICE_ERROR), "EFI_DEVICE_ERROR");
  EXPECT_EQ(StatusConstantName(EFI_WARN_WRITE_FAILURE), "EFI_WARN_WRITE_FAILURE");
  EXPECT_EQ(ParseStatus("0x8000000000000007"), EFI_DEVICE_ERROR);
  EXPECT_FALSE(ParseStatus("EFI_MAYBE"));
}

TEST(ScenarioJson, SettingsTakeNumbersHexStringsAndAPciPath) {
  // In these braces a list made only of pairs that start with a string becomes an object, and
  // other lists become arrays. The path therefore needs its extra level: two objects side by side
  // make an array of two entries.
  const Scenario S =
      Parse({{"settings",
              {{"DebugPropertyMask", "0x2F"},
               {"SerialExtendedTxFifoSize", 16},
               {"SerialHardwareFlowControl", true},
               {"DebugLevelPresetWord", "0x8000_0000_0000_0001"},
               {"ModuleBaseName", "Other"},
               {"SerialPciDevicePath",
                {{{"device", 28}}, {{"device", 0}, {"powerControlOffset", "0x44"}}}}}}});
  EXPECT_EQ(S.Settings.DebugPropertyMask, 0x2F);
  EXPECT_EQ(S.Settings.SerialExtendedTxFifoSize, 16u);
  EXPECT_EQ(S.Settings.SerialHardwareFlowControl, TRUE);
  // The top and the lowest bit are both set, so a detour through a double, which holds 53
  // significant bits, would lose the final 1.
  EXPECT_EQ(S.Settings.DebugLevelPresetWord, 0x8000000000000001ULL);
  // This name is written among the settings but is stored on the Scenario itself, not in Settings.
  EXPECT_EQ(S.ModuleBaseName, "Other");
  // Two entries were given, so the third is the terminator. The size must hold before the entries
  // are indexed.
  ASSERT_EQ(S.PciPath.size(), 3u) << "the end entry is added";
  EXPECT_EQ(S.PciPath[0].Device, 28);
  EXPECT_EQ(S.PciPath[1].PowerControlOffset, 0x44);
  EXPECT_EQ(S.PciPath[2].Device, SERIAL_PCI_PATH_END);
}

TEST(ScenarioJson, WorldsAndKnownLimitsAreRead) {
  // Both worlds are named, so no worldsReason is needed; the table below refuses a single world
  // without one.
  const Scenario S = Parse({{"worlds", {"firmware", "simulation"}},
                            {"knownLimits",
                             {{{"observation", "com1.bytes"},
                               {"world", "firmware"},
                               {"reason", "the firmware's console writes there too"}}}},
                            {"firmware", {{"com", ""}}}});
  // The order of the file is kept, so this comparison would fail if the list were sorted the other
  // way round.
  EXPECT_EQ(S.Worlds, (std::vector<std::string>{"firmware", "simulation"}));
  ASSERT_EQ(S.KnownLimits.size(), 1u);
  EXPECT_EQ(S.KnownLimits[0].Observation, "com1.bytes");
  EXPECT_EQ(S.KnownLimits[0].World, "firmware");
  EXPECT_EQ(S.KnownLimits[0].Reason, "the firmware's console writes there too");
  // A file that says nothing of its worlds is the simulation's.
  EXPECT_EQ(Parse(json::object()).Worlds, (std::vector<std::string>{"simulation"}));
}

// One refused document and what the error must say about it. Name also becomes part of the test's
// name, so it has to be unique and made of letters and digits.
struct BadCase {
  const char *Name;
  json Document;
  // The whole path, compared for equality: list places appear as [0], and CMOS keys in quotes, as
  // in cmos["0x80"].
  const char *Field;
  const char *Expected;  // part of the expected form the message gives
};
// A case shows as its name in the test list and in failures, not as its bytes.
void PrintTo(const BadCase &Case, std::ostream *Out) { *Out << Case.Name; }

// Adds no state of its own; it only gives TEST_P access to the current BadCase.
class BadScenario : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadScenario, NamesTheFieldAndTheExpectedForm) {
  try {
    Parse(GetParam().Document);
    // FAIL records the failure and returns, so the handler below doesn't see it. An exception of
    // another type passes the handler and is reported by the test framework as a failure.
    FAIL() << "accepted";
  } catch (const ScenarioError &Error) {
    EXPECT_EQ(Error.Field(), GetParam().Field);
    EXPECT_THAT(Error.Expected(), HasSubstr(GetParam().Expected));
    EXPECT_THAT(std::string(Error.what()), HasSubstr(GetParam().Field));
  }
}

// Many inputs sit just past a limit, so that a check off by one is noticed: 0x100 is one more than
// 0xFF, 0x100000000 one more than 32 bits hold, CMOS index 0x80 follows 0x7F, and 17 bytes exceed
// 16. Others break one rule only: 0x81 sets bit 7, which is allowed, but also bit 0, and 12 is a
// positive size but no power of two. Add a case with the exact path and a telling piece of the
// expected form.
INSTANTIATE_TEST_SUITE_P(
    Inputs, BadScenario,
    ::testing::Values(
        BadCase{"NotAnObject", json::array(), "scenario", "a JSON object"},
        BadCase{"UnknownTopField", {{"uart", json::array()}}, "scenario.uart", "uarts"},
        BadCase{"SettingTooWide",
                {{"settings", {{"DebugPropertyMask", "0x100"}}}},
                "settings.DebugPropertyMask",
                "0..0xFF"},
        BadCase{"UnknownSetting",
                {{"settings", {{"DebugMask", 1}}}},
                "settings.DebugMask",
                "DebugPropertyMask"},
        BadCase{"NegativeNumber",
                {{"settings", {{"SerialRegisterStride", -1}}}},
                "settings.SerialRegisterStride",
                "32-bit"},
        BadCase{"OddPowerOffset",
                {{"settings",
                  {{"SerialPciDevicePath", {{{"device", 1}, {"powerControlOffset", 0x45}}}}}}},
                "settings.SerialPciDevicePath[0].powerControlOffset",
                "even"},
        BadCase{"PathEntryWithoutDevice",
                {{"settings", {{"SerialPciDevicePath", {json::object()}}}}},
                "settings.SerialPciDevicePath[0].device",
                "device number"},
        BadCase{"CmosIndexPastTheRam", {{"cmos", {{"0x80", 1}}}}, "cmos[\"0x80\"]", "0..0x7F"},
        BadCase{"CmosValueNotAByte", {{"cmos", {{"0x6F", "fast"}}}}, "cmos[\"0x6F\"]", "byte"},
        BadCase{
            "BadGuid", {{"hobs", {{"systemUuid", "not-a-guid"}}}}, "hobs.systemUuid", "8-4-4-4-12"},
        BadCase{"UuidTooLong",
                {{"hobs", {{"systemUuid", {{"dataBytes", 17}}}}}},
                "hobs.systemUuid.dataBytes",
                "0..16"},
        BadCase{
            "MaskTooWide", {{"hobs", {{"debugMask", "0x100000000"}}}}, "hobs.debugMask", "32-bit"},
        BadCase{"VariableBothForms",
                {{"variable", {{"data", "00"}, {"size", 1}}}},
                "variable.data",
                "not both"},
        BadCase{"VariableWriteWord",
                {{"variableWriteProtocol", "later"}},
                "variableWriteProtocol",
                "at-entry"},
        BadCase{"IpmiWord", {{"ipmi", "broken"}}, "ipmi", "null-interface"},
        BadCase{"FailureOfRaiseTpl",
                {{"failures", {{{"service", "RaiseTPL"}, {"status", 1}}}}},
                "failures[0].service",
                "cannot fail"},
        BadCase{"FailureStatus",
                {{"failures", {{{"service", "GetVariable"}, {"status", "oops"}}}}},
                "failures[0].status",
                "EFI_STATUS"},
        BadCase{"ThreeUarts", {{"uarts", {nullptr, nullptr, nullptr}}}, "uarts", "at most two"},
        BadCase{"ModemLineWord",
                {{"uarts", {{{"modemLines", {{"cts", "high"}}}}}}},
                "uarts[0].modemLines.cts",
                "true or false"},
        BadCase{"LaterWithoutWhen",
                {{"uarts", {{{"modemLinesLater", {{{"cts", true}}}}}}}},
                "uarts[0].modemLinesLater[0]",
                "exactly one"},
        BadCase{"IirLowBits",
                {{"uarts", {{{"iirFifoBits", "0x81"}}}}},
                "uarts[0].iirFifoBits",
                "bits 7:6"},
        BadCase{"BarNotPowerOfTwo",
                {{"pciUart", {{"bars", {{{"kind", "io"}, {"size", 12}}}}}}},
                "pciUart.bars[0].size",
                "power-of-two"},
        BadCase{"UartBarMissing",
                {{"pciUart", {{"uartBar", 2}}}},
                "pciUart.uartBar",
                "implemented BAR"},
        BadCase{"WaitGuardZero",
                {{"waitGuard", {{"maxStuckReads", 0}}}},
                "waitGuard.maxStuckReads",
                "at least 1"},
        BadCase{"WorldsNotAList", {{"worlds", "simulation"}}, "worlds", "a list of one or two"},
        BadCase{"NoWorlds", {{"worlds", json::array()}}, "worlds", "a list of one or two"},
        BadCase{
            "UnknownWorld", {{"worlds", {"simulation", "hardware"}}}, "worlds[1]", "\"firmware\""},
        BadCase{"AWorldTwice",
                {{"worlds", {"simulation", "simulation"}}},
                "worlds[1]",
                "each world once"},
        BadCase{"OneWorldWithoutAReason", {{"worlds", {"simulation"}}}, "worldsReason", "why"},
        BadCase{"FirmwareOnly",
                {{"worlds", {"firmware"}}, {"worldsReason", "needs KCS"}},
                "worlds",
                "the simulation runs"},
        BadCase{"LimitOfAnUnknownObservation",
                {{"knownLimits",
                  {{{"observation", "com3.bytes"}, {"world", "firmware"}, {"reason", "r"}}}}},
                "knownLimits[0].observation",
                "com1.bytes"},
        BadCase{"LimitWithoutAReason",
                {{"knownLimits", {{{"observation", "breakpoints"}, {"world", "firmware"}}}}},
                "knownLimits[0].reason",
                "a string"},
        BadCase{"LimitOfAnUnknownWorld",
                {{"knownLimits",
                  {{{"observation", "breakpoints"}, {"world", "qemu"}, {"reason", "r"}}}}},
                "knownLimits[0].world",
                "\"simulation\""},
        BadCase{"LimitWithAnExtraField",
                {{"knownLimits",
                  {{{"observation", "breakpoints"},
                    {"world", "firmware"},
                    {"reason", "r"},
                    {"skip", true}}}}},
                "knownLimits[0].skip",
                "one of the fields"},
        BadCase{"HarnessPartNotAnObject", {{"firmware", "com"}}, "firmware", "an object"}),
    [](const ::testing::TestParamInfo<BadCase> &Info) { return std::string(Info.param.Name); });

// A value that fails its check is shown in the message without walking all of it: a list a
// million deep (built here without the parser's depth limit) costs no more than a flat one.
TEST(ScenarioJson, AValueNestedAMillionDeepIsShownShortWithoutRecursion) {
  json Deep = json::array();
  json *Inner = &Deep;
  for (int I = 0; I < 1000000; ++I) {
    Inner->push_back(json::array());
    // Each array gets exactly one child, so no later push_back moves an element that Inner has
    // passed, and the pointer stays valid.
    Inner = &Inner->back();
  }
  try {
    // Moved, not copied: copying a json array copies its children recursively, and a million
    // levels could exhaust the stack before the reader is even reached.
    Parse({{"environmentMarker", std::move(Deep)}});
    FAIL() << "accepted";
  } catch (const ScenarioError &Error) {
    EXPECT_EQ(Error.Field(), "environmentMarker");
    EXPECT_THAT(Error.Got(), HasSubstr("[[[[[[[[[["));
    // The limit counts the shortened text with its closing dots, so the depth of the value has no
    // influence on the message's length.
    EXPECT_LE(Error.Got().size(), 44u) << Error.Got();
  }
}

// A value and the exact text shown for it; unlike in BadCase, a substring isn't enough.
struct ShownCase {
  const char *Name;
  json Value;
  const char *Shown;
};

TEST(ScenarioJson, ValuesAreShownEscapedAndShortened) {
  // Valid UTF-8 is not enough to be shown as it is. The bytes C2 9B encode a control character and
  // E2 80 AE one that reverses the text's direction, so both appear as escapes, while the accented
  // letter C3 A9 stays.
  const ShownCase Cases[] = {
      {"Number", 5, "5"},
      {"Negative", -1, "-1"},
      {"Fraction", 1.5, "1.5"},
      {"Text", "EFI_MAYBE", "\"EFI_MAYBE\""},
      {"QuoteAndBackslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"Escape", "a\x1b[31mb", "\"a\\x1B[31mb\""},
      {"Bell", "\a", "\"\\x07\""},
      {"Delete", "\x7f", "\"\\x7F\""},
      {"C1ControlAsUtf8", "\xc2\x9b", "\"\\xC2\\x9B\""},
      {"BidiOverride", "\xe2\x80\xae", "\"\\xE2\\x80\\xAE\""},
      {"Accented", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"LongText", std::string(100, 'x'), "\"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...\""},
      {"Object", {{"a", 1}, {"b", {true, nullptr}}}, "{\"a\":1,\"b\":[true,null]}"},
      {"LongList", json(std::vector<int>(40, 7)), "[7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7..."},
  };
  for (const ShownCase &Case : Cases) {
    EXPECT_EQ(ShownValue(Case.Value), Case.Shown) << Case.Name;
  }
  // Bytes that are not UTF-8 are shown one by one; a cut never splits a character.
  EXPECT_EQ(TerminalText("\xff\xc3"), "\\xFF\\xC3");
  // The input is 7 + 2 + 3 = 12 bytes, one over the limit of 11. Three bytes go to the dots,
  // leaving 8, but the eighth is the first half of the two-byte letter, so the cut falls back to
  // 7. The literal is split because the b's would otherwise be read as more hex digits of the
  // escape.
  EXPECT_EQ(TerminalText(std::string(7, 'a') + "\xc3\xa9"
                                               "bbb",
                         11),
            "aaaaaaa...");
}

// Text given to the reader, with the exact Field and substrings of the other two. Field is empty
// for syntax errors, which give a line and column instead of a value's place.
struct TextCase {
  const char *Name;
  std::string Text;
  const char *Field;
  const char *Expected;
  const char *Got;
};

// The reader refuses what a scenario never needs, naming the value's place.
TEST(ScenarioJson, TheReaderRefusesDuplicatesDepthAndHugeNumbers) {
  // In TooDeep the object is level 1 and the first list level 2, so the 32nd list is level 33, one
  // too many; its place is uarts followed by 31 times [0]. 18446744073709551616 is 2 to the power
  // 64, one past the largest value, which the JSON library would otherwise turn into a rounded
  // double. In Syntax the second line has 8 characters, so the error is met at column 9.
  const TextCase Cases[] = {
      {"DuplicateKey", R"({"ipmi": "absent", "ipmi": "null-interface"})", "ipmi", "once",
       "a second \"ipmi\""},
      {"NestedDuplicate", R"({"hobs": {"debugMask": 1, "debugMask": 2}})", "hobs.debugMask", "once",
       "second"},
      {"TooDeep", "{\"uarts\": " + std::string(40, '[') + std::string(40, ']') + "}",
       "uarts[0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0]"
       "[0][0][0]",
       "nested at most 32", "deeper"},
      {"WholeNumberPast64Bits", R"({"cmos": {"0x6F": 18446744073709551616}})", "cmos.0x6F",
       "fits in 64 bits", "\"18446744073709551616\""},
      {"NegativePast64Bits", R"({"uarts": [{"stuck": -99999999999999999999}]})", "uarts[0].stuck",
       "fits in 64 bits", "\"-99999999999999999999\""},
      {"PastTheDoubles", R"([1, 2, 1e400])", "[2]", "fits in 64 bits", "\"1e400\""},
      {"Syntax", "{\n\"a\": tru\n}", "", "valid JSON", "line 2, column 9"},
      {"EndOfInput", "{\"a\": [", "", "valid JSON", "at the end of the text"},
  };
  for (const TextCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    try {
      ParseScenarioText(Case.Text);
      // Unlike FAIL this doesn't return, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const ScenarioError &Error) {
      EXPECT_EQ(Error.Field(), Case.Field);
      EXPECT_THAT(Error.Expected(), HasSubstr(Case.Expected));
      EXPECT_THAT(Error.Got(), HasSubstr(Case.Got));
    }
  }
  // What is allowed: comments, repeated comment fields, the largest 64-bit number.
  const json Fine = ParseScenarioText(
      R"({"_note": 1, "_note": 2, /* a comment */ "cmos": {"0x6F": 18446744073709551615}})");
  // No CMOS byte can hold this number, yet the text reader accepts it: it checks only that 64 bits
  // are enough, and the byte range is left to ScenarioFromJson.
  EXPECT_EQ(Fine["cmos"]["0x6F"].get<uint64_t>(), UINT64_MAX);
}

// Numbers in text follow the BMC simulator's rule: '_' only between two digits, and no
// leading zero on a decimal number (it could be meant as octal).
TEST(ScenarioJson, NumbersInTextFollowOneRule) {
  // An empty optional, written {}, means refused. Leading zeros are fine after 0x, so 0X00c1 is 12
  // * 16 + 1 = 193, but 0_1 is refused like 047, because the underscore doesn't hide the leading
  // zero.
  const std::pair<const char *, std::optional<uint64_t>> Cases[] = {
      {"193", 193},  {"0xC1", 0xC1},  {"0X00c1", 0xC1},
      {"1_93", 193}, {"0xC_1", 0xC1}, {"0x8000_0000", 0x80000000u},
      {"0", 0},      {"0x2F_", {}},   {"0x2F__", {}},
      {"0x_2F", {}}, {"_10", {}},     {"10_", {}},
      {"1__0", {}},  {"047", {}},     {"00", {}},
      {"0_1", {}},   {"0x", {}},      {"-1", {}},
      {"1 ", {}},
  };
  for (const auto &[Text, Want] : Cases) {
    SCOPED_TRACE(Text);
    // Comparing optionals covers both directions: a refused text that yields a number fails, and
    // so does a good one that yields nothing.
    EXPECT_EQ(ParseUnsignedText(Text), Want);
  }
}

}  // namespace
}  // namespace qsim
