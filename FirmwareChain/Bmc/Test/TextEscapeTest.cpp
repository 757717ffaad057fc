// Guest text on its way into the log and the JSON state: a label can neither forge a log line
// nor make the state unreadable.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "FirmwareChain/Bmc/BmcCore.h"
#include "FirmwareChain/Bmc/TextEscape.h"

namespace {

using namespace bmc;

TEST(TextEscape, LogTextIsOnePrintableLineThatReadsBack) {
  struct CASE {
    std::string text;
    std::string logged;
  };
  const CASE CASES[] = {
      {"kcs-guid-to-bmc:setup", "kcs-guid-to-bmc:setup"},
      {"a\nb", "a\\x0ab"},
      {"a\r\n  12.000 ms  seq 0x99", "a\\x0d\\x0a  12.000 ms  seq 0x99"},
      {"\x1b[2J", "\\x1b[2J"},
      {"back\\x0a", "back\\\\x0a"},  // a literal backslash cannot pose as an escape
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x7f\xff\xc3\xa9", "\\x7f\\xff\\xc3\\xa9"},
      {"", ""},
  };
  for (const CASE &Case : CASES) {
    EXPECT_EQ(LogText(Case.text), Case.logged);
  }
  EXPECT_EQ(ShortLogText(std::string(100, 'x'), 40), std::string(40, 'x') + "...");
  EXPECT_EQ(ShortLogText("\n\n", 1), "\\x0a...");
}

TEST(TextEscape, JsonStringIsValidJsonWhateverTheBytes) {
  struct CASE {
    const char *name;
    std::string text;
    std::string literal;
    std::string decoded;  // what a JSON reader makes of it
  };
  const CASE CASES[] = {
      {"ascii", "t\"x\\", "\"t\\\"x\\\\\"", "t\"x\\"},
      {"controls", "a\nb\x01\x7f", "\"a\\u000ab\\u0001\\u007f\"", "a\nb\x01\x7f"},
      {"utf-8 kept", "\xc3\xa9\xe2\x9c\x93\xf0\x9f\x98\x80",
       "\"\xc3\xa9\xe2\x9c\x93\xf0\x9f\x98\x80\"", "\xc3\xa9\xe2\x9c\x93\xf0\x9f\x98\x80"},
      {"lone byte", "a\xff", "\"a\\u00ff\"", "a\xc3\xbf"},
      {"lone continuation", "\x80", "\"\\u0080\"", "\xc2\x80"},
      {"truncated sequence", "\xe2\x9c", "\"\\u00e2\\u009c\"", "\xc3\xa2\xc2\x9c"},
      {"truncated then ascii", "\xc3x", "\"\\u00c3x\"", "\xc3\x83x"},
      {"overlong slash", "\xc0\xaf", "\"\\u00c0\\u00af\"", "\xc3\x80\xc2\xaf"},
      {"overlong three bytes", "\xe0\x80\xaf", "\"\\u00e0\\u0080\\u00af\"",
       "\xc3\xa0\xc2\x80\xc2\xaf"},
      {"surrogate", "\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\"", "\xc3\xad\xc2\xa0\xc2\x80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\"",
       "\xc3\xb4\xc2\x90\xc2\x80\xc2\x80"},
      {"nul", std::string("\0", 1), "\"\\u0000\"", std::string("\0", 1)},
  };
  for (const CASE &Case : CASES) {
    std::string Literal = JsonString(Case.text);
    EXPECT_EQ(Literal, Case.literal) << Case.name;
    nlohmann::json Parsed = nlohmann::json::parse(Literal, nullptr, false);
    ASSERT_FALSE(Parsed.is_discarded()) << Case.name << ": " << Literal;
    EXPECT_EQ(Parsed.get<std::string>(), Case.decoded) << Case.name;
  }
}

// A guest's label with a newline, a terminal escape and bytes that are not UTF-8: the log line
// stays one line, and the state stays JSON that gives the ASCII label back.
TEST(TextEscape, AHostileLabelKeepsTheLogLineAndTheStateWhole) {
  const std::string LABEL = "scenario\n  99.000 ms  seq 0x01 forged\x1b[2J\xff\xfe";
  Bmc B;
  Request Label{1, NET_FN_SIMULATOR, 0, CMD_SIM_LABEL, Bytes(LABEL.begin(), LABEL.end())};
  B.Handle(Label, 0);
  B.Handle(Request{2, NET_FN_APP, 0, CMD_GET_DEVICE_ID, {}}, 1);
  B.Handle(Request{3, NET_FN_SIMULATOR, 0, CMD_SIM_LABEL, Bytes{'o', 'k'}}, 2);
  for (const Exchange &E : B.Log()) {
    std::string Line = Bmc::Describe(E);
    for (char C : Line) {
      ASSERT_TRUE(C >= 0x20 && C < 0x7F)
          << "byte " << int(static_cast<unsigned char>(C)) << " in: " << Line;
    }
  }
  EXPECT_NE(Bmc::Describe(B.Log()[1]).find("{scenario\\x0a  99.000 ms  seq 0x01 forged"),
            std::string::npos)
      << Bmc::Describe(B.Log()[1]);

  nlohmann::json State = nlohmann::json::parse(B.StateJson(), nullptr, false);
  ASSERT_FALSE(State.is_discarded()) << B.StateJson();
  ASSERT_EQ(State["exchanges"].size(), 3u);
  std::string Decoded = State["exchanges"][1]["label"];
  EXPECT_EQ(Decoded.substr(0, LABEL.size() - 2), LABEL.substr(0, LABEL.size() - 2));
  EXPECT_EQ(Decoded.substr(LABEL.size() - 2), "\xc3\xbf\xc3\xbe");  // 0xFF 0xFE as U+00FF U+00FE
  EXPECT_EQ(State["exchanges"][2]["label"], "ok");
}

}  // namespace
