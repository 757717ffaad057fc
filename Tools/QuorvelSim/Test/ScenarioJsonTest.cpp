// Scenario files: the accepted forms, and a message naming the field for everything else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Tools/QuorvelSim/ScenarioJson.h"

namespace qsim {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// The empty Source leaves no file name for the report, so the field checks below rest on the
// document alone. The third argument comes back as the scenario's Name when the document gives
// none.
Scenario Parse(const json &Document) { return ScenarioFromJson(Document, "", "test"); }

// Omitted fields must keep their defaults. A changed default in the reader or in Scenario shows up
// here, before any scenario file that relies on it.
TEST(ScenarioJson, AnEmptyScenarioIsTheBuildOnAPlainPlatform) {
  const Scenario S = Parse(json::object());
  EXPECT_EQ(S.Name, "test");
  EXPECT_TRUE(S.Uuid.Present);
  EXPECT_EQ(S.Uuid.Value, DefaultSystemUuid());
  EXPECT_FALSE(S.Mask.Present);
  EXPECT_TRUE(S.ConfigurationTables);
  EXPECT_EQ(S.Ipmi.Mode, IpmiMode::Present);
  EXPECT_TRUE(S.VariableWrite.AtEntry);
  EXPECT_FALSE(S.Variable.Present);
  EXPECT_EQ(S.Settings.DebugPropertyMask, kBuildSettings.DebugPropertyMask);
  EXPECT_TRUE(S.PciPath.empty());
}

// The first three groups of a GUID are stored least significant byte first, so 3F2A4B1C becomes 1C
// 4B 2A 3F, 5D6E becomes 6E 5D and 4F70 becomes 70 4F. The last eight bytes keep their written
// order.
TEST(ScenarioJson, AGuidAndItsMemoryOrderBytesAreTheSameUuid) {
  const auto FromGuid = ParseUuid("{3F2A4B1C-5D6E-4F70-8192-A3B4C5D6E7F8}");
  const auto FromBytes = ParseUuid("1C 4B 2A 3F 6E 5D 70 4F 81 92 A3 B4 C5 D6 E7 F8");
  // Stops the test here if either form was refused, since the lines below dereference both
  // optionals.
  ASSERT_TRUE(FromGuid && FromBytes);
  EXPECT_EQ(*FromGuid, *FromBytes);
  // The braces of the input don't come back, and the digits are upper case.
  EXPECT_EQ(FormatUuid(FromGuid->data()), "3F2A4B1C-5D6E-4F70-8192-A3B4C5D6E7F8");
  // The last group has 11 digits instead of 12. The next text is valid hex, but only 4 of the 16
  // bytes.
  EXPECT_FALSE(ParseUuid("3F2A4B1C-5D6E-4F70-8192-A3B4C5D6E7F"));
  EXPECT_FALSE(ParseUuid("1C4B2A3F"));
}

TEST(ScenarioJson, EveryStatusNameReadsBackAsItsValue) {
  std::vector<EFI_STATUS> Statuses = {EFI_SUCCESS};
  // Warnings leave the top bit clear, so the plain number is the status. Errors set it: code 7 is
  // 0x8000000000000007.
  for (uint64_t W = 1; W <= 5; ++W) Statuses.push_back(W);
  for (uint64_t E = 1; E <= 33; ++E) {
    // UEFI assigns no error codes 29 and 30, so they have no name to read back.
    if (E != 29 && E != 30) Statuses.push_back(EncodeError(E));
  }
  for (EFI_STATUS Status : Statuses) {
    // An empty optional equals no status, so a name that fails to parse fails the check without
    // throwing.
    EXPECT_EQ(ParseStatus(StatusConstantName(Status)), Status) << StatusConstantName(Status);
    EXPECT_EQ(ParseStatus(fake::StatusName(Status)), Status) << fake::StatusName(Status);
  }
  // The loop alone would miss a lost name, because StatusConstantName falls back to hex and
  // ParseStatus accepts hex. These two lines pin real names, one error and one warning.
  EXPECT_EQ(StatusConstantName(EFI_DEVICE_ERROR), "EFI_DEVICE_ERROR");
  EXPECT_EQ(StatusConstantName(EFI_WARN_WRITE_FAILURE), "EFI_WARN_WRITE_FAILURE");
  EXPECT_EQ(ParseStatus("0x8000000000000007"), EFI_DEVICE_ERROR);
  EXPECT_FALSE(ParseStatus("EFI_MAYBE"));
}

TEST(ScenarioJson, SettingsTakeNumbersHexStringsAndAPciPath) {
  // nlohmann-json turns a braced list into an object when each element is a pair starting with a
  // string, and into an array otherwise. The path is therefore an array of two objects.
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
  // Underscores may separate hex digits, and the value needs all 64 bits unsigned.
  EXPECT_EQ(S.Settings.DebugLevelPresetWord, 0x8000000000000001ULL);
  // Given under "settings" in the document, yet stored on the scenario itself, as is PciPath.
  EXPECT_EQ(S.ModuleBaseName, "Other");
  // Two entries go in and three come out. A wrong size ends the test before the indexing below.
  ASSERT_EQ(S.PciPath.size(), 3u) << "the end entry is added";
  EXPECT_EQ(S.PciPath[0].Device, 28);
  EXPECT_EQ(S.PciPath[1].PowerControlOffset, 0x44);
  EXPECT_EQ(S.PciPath[2].Device, SERIAL_PCI_PATH_END);
}

struct BadCase {
  // Becomes the suffix of the generated test name, so it must be unique and hold only characters
  // that GoogleTest accepts there.
  const char *Name;
  json Document;
  const char *Field;
  const char *Expected;  // part of the expected form the message gives
};

class BadScenario : public ::testing::TestWithParam<BadCase> {};

// The field path must match exactly, while the expected form is matched by a fragment, so the
// message can be reworded around it.
TEST_P(BadScenario, NamesTheFieldAndTheExpectedForm) {
  try {
    Parse(GetParam().Document);
    // Reached only when Parse returns normally. An exception of another type passes the handler
    // below and GoogleTest reports it as a failure.
    FAIL() << "accepted";
  } catch (const ScenarioError &Error) {
    EXPECT_EQ(Error.Field(), GetParam().Field);
    EXPECT_THAT(Error.Expected(), HasSubstr(GetParam().Expected));
    // The text of the exception must carry the path as well, not just its accessor.
    EXPECT_THAT(std::string(Error.what()), HasSubstr(GetParam().Field));
  }
}

// Several inputs sit one step past a limit: 0x100 for a byte, CMOS index 0x80 after 0x7F, 17 data
// bytes after 16, and 0x100000000 for 32 bits. Paths join names with dots, count array entries
// from zero and quote CMOS keys in brackets. For an unknown name the message must offer a known
// one, as "uart" does with "uarts".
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
                "at least 1"}),
    [](const ::testing::TestParamInfo<BadCase> &Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace qsim
