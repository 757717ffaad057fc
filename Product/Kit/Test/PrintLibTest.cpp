// The formatter every DEBUG and assertion line goes through: line-end rules, the three
// conversions the module uses, and the fixed buffer that must never be overrun.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "Product/Kit/PrintLib.h"

namespace {

constexpr UINTN MESSAGE_BUFFER_SIZE = 256;  // the module's DEBUG and assertion buffer
constexpr size_t GUARD_BYTES = 16;
constexpr CHAR8 GUARD = 0x5A;

// Formats into a buffer of Size bytes that is followed by guard bytes, checks that the guard
// is intact and that the returned count matches the terminated text, and returns the text.
// FormatSize is handed to AsciiVSPrintSized; Sized false formats with AsciiVSPrint.
std::string FormatInto(UINTN Size, bool Sized, UINTN FormatSize, const CHAR8 *FormatString,
                       va_list Marker) {
  std::vector<CHAR8> Storage(Size + GUARD_BYTES, GUARD);
  UINTN Returned = Sized ? AsciiVSPrintSized(Storage.data(), Size, FormatString, FormatSize, Marker)
                         : AsciiVSPrint(Storage.data(), Size, FormatString, Marker);
  for (size_t Index = Size; Index < Storage.size(); Index++) {
    EXPECT_EQ(Storage[Index], GUARD) << "byte " << Index << " written past a buffer of " << Size;
  }
  if (Size == 0) {
    EXPECT_EQ(Returned, 0u);
    return {};
  }
  EXPECT_EQ(Returned, std::strlen(Storage.data())) << "count does not match the text";
  return std::string(Storage.data(), Returned);
}

// Every case goes through both entries: character by character (AsciiVSPrint), and with the
// whole format known to be readable, terminating zero included (AsciiVSPrintSized, as DEBUG
// calls it with a literal), where plain text is searched a word at a time. Both must give the
// same text; that text is returned.
std::string Format(UINTN Size, const CHAR8 *FormatString, ...) {
  va_list Marker, Copy;
  va_start(Marker, FormatString);
  va_copy(Copy, Marker);
  const std::string Text = FormatInto(Size, false, 0, FormatString, Marker);
  const UINTN FormatSize = FormatString == nullptr ? 0 : std::strlen(FormatString) + 1;
  EXPECT_EQ(FormatInto(Size, true, FormatSize, FormatString, Copy), Text)
      << "the word search gave other text, buffer of " << Size;
  va_end(Copy);
  va_end(Marker);
  return Text;
}

struct TEXT_CASE {
  const char *Name;
  const CHAR8 *Format;
  const char *Expected;
};

// Test names in listings and failures, instead of the parameter's bytes.
void PrintTo(const TEXT_CASE &Case, std::ostream *Out) { *Out << Case.Name; }

// Line ends as the serial console needs them; the pairs are taken from the left.
const TEXT_CASE TEXT_CASES[] = {
    {"PlainText", "abc", "abc"},
    {"Empty", "", ""},
    {"LineFeedBecomesCrLf", "a\nb", "a\r\nb"},
    {"CrLfStaysOnePair", "a\r\nb", "a\r\nb"},
    {"LfCrBecomesOnePair", "a\n\rb", "a\r\nb"},
    {"LoneCrStays", "a\rb\r", "a\rb\r"},
    {"TwoLineFeeds", "\n\n", "\r\n\r\n"},
    {"LfCrThenLf", "\n\r\n", "\r\n\r\n"},
    {"CrThenCrLf", "\r\r\n", "\r\r\n"},
    {"PercentPercent", "100%%", "100%"},
    {"UnknownConversionStandsAsWritten", "%x%u", "%x%u"},
    {"TrailingPercent", "end %", "end %"},
    // At or below '%' like the run ends, but plain: they must not cut or change the run.
    {"LowCharactersStayPlain", "a b!c\"d#e$f\tg\x01h", "a b!c\"d#e$f\tg\x01h"},
    {"HighBytesStayPlain", "\x7f\x80\xff", "\x7f\x80\xff"},
};

class PrintTextTest : public ::testing::TestWithParam<TEXT_CASE> {};

TEST_P(PrintTextTest, FormatsLiteralText) {
  EXPECT_EQ(Format(MESSAGE_BUFFER_SIZE, GetParam().Format), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(Rules, PrintTextTest, ::testing::ValuesIn(TEXT_CASES),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST(PrintConversionTest, UnknownConversionConsumesNoArgument) {
  EXPECT_EQ(Format(MESSAGE_BUFFER_SIZE, "%q %a", "next"), "%q next");
}

TEST(PrintConversionTest, StringArgumentIsCopiedUnconverted) {
  EXPECT_EQ(Format(MESSAGE_BUFFER_SIZE, "[%a]", "x\ny\r\n\rz"), "[x\ny\r\n\rz]");
  EXPECT_EQ(Format(MESSAGE_BUFFER_SIZE, "[%a]", static_cast<const CHAR8 *>(nullptr)),
            "[<null string>]");
  EXPECT_EQ(Format(MESSAGE_BUFFER_SIZE, "[%a]", ""), "[]");
}

TEST(PrintConversionTest, DecimalPrintsLowThirtyTwoBitsSigned) {
  const struct {
    UINTN Value;
    const char *Expected;
  } CASES[] = {
      {0, "0"},
      {7, "7"},
      {1234567890, "1234567890"},
      {0x7FFFFFFF, "2147483647"},
      {0x80000000, "-2147483648"},
      {0xFFFFFFFF, "-1"},
      {0xFFFFFFFF80000000ULL, "-2147483648"},
      {0x100000000ULL, "0"},
      {0xABCD00000000002AULL, "42"},
  };
  for (const auto &Case : CASES) {
    EXPECT_EQ(Format(MESSAGE_BUFFER_SIZE, "<%d>", Case.Value),
              std::string("<") + Case.Expected + ">")
        << "value 0x" << std::hex << Case.Value;
  }
}

struct STATUS_CASE {
  EFI_STATUS Status;
  const char *Expected;
};

std::string StatusCaseName(const STATUS_CASE &Case) {
  char Name[32];
  std::snprintf(Name, sizeof(Name), "Status%016llX", static_cast<unsigned long long>(Case.Status));
  return Name;
}

void PrintTo(const STATUS_CASE &Case, std::ostream *Out) { *Out << StatusCaseName(Case); }

// Every name, in order, and values around the named ranges.
const STATUS_CASE STATUS_CASES[] = {
    {0, "Success"},
    {1, "Warning Unknown Glyph"},
    {2, "Warning Delete Failure"},
    {3, "Warning Write Failure"},
    {4, "Warning Buffer Too Small"},
    {5, "Warning Stale Data"},
    {0x8000000000000001, "Load Error"},
    {0x8000000000000002, "Invalid Parameter"},
    {0x8000000000000003, "Unsupported"},
    {0x8000000000000004, "Bad Buffer Size"},
    {0x8000000000000005, "Buffer Too Small"},
    {0x8000000000000006, "Not Ready"},
    {0x8000000000000007, "Device Error"},
    {0x8000000000000008, "Write Protected"},
    {0x8000000000000009, "Out of Resources"},
    {0x800000000000000A, "Volume Corrupt"},
    {0x800000000000000B, "Volume Full"},
    {0x800000000000000C, "No Media"},
    {0x800000000000000D, "Media changed"},
    {0x800000000000000E, "Not Found"},
    {0x800000000000000F, "Access Denied"},
    {0x8000000000000010, "No Response"},
    {0x8000000000000011, "No mapping"},
    {0x8000000000000012, "Time out"},
    {0x8000000000000013, "Not started"},
    {0x8000000000000014, "Already started"},
    {0x8000000000000015, "Aborted"},
    {0x8000000000000016, "ICMP Error"},
    {0x8000000000000017, "TFTP Error"},
    {0x8000000000000018, "Protocol Error"},
    {0x8000000000000019, "Incompatible Version"},
    {0x800000000000001A, "Security Violation"},
    {0x800000000000001B, "CRC Error"},
    {0x800000000000001C, "End of Media"},
    {0x800000000000001D, "Reserved (29)"},
    {0x800000000000001E, "Reserved (30)"},
    {0x800000000000001F, "End of File"},
    {0x8000000000000020, "Invalid Language"},
    {0x8000000000000021, "Compromised Data"},
    // Unnamed: eight upper-case hex digits of the low 32 bits.
    {0x8000000000000022, "00000022"},
    {0x8000000000000000, "00000000"},
    {6, "00000006"},
    {0x800000000000ABCD, "0000ABCD"},
    {0x00000000DEADBEEF, "DEADBEEF"},
    {0x8000000100000002, "00000002"},  // not Invalid Parameter: bits 32 to 62 are set
    {0x0000000100000000, "00000000"},  // not Success
};

class PrintStatusTest : public ::testing::TestWithParam<STATUS_CASE> {};

TEST_P(PrintStatusTest, PrintsNameOrLowBitsInHex) {
  const STATUS_CASE &Case = GetParam();
  EXPECT_EQ(Format(MESSAGE_BUFFER_SIZE, "%r", Case.Status), Case.Expected);
  const CHAR8 *Name = nullptr;
  const UINTN NameLength = EfiStatusName(Case.Status, &Name);
  // The unnamed cases are exactly the ones printed as eight hex digits.
  const std::string Expected = Case.Expected;
  bool Named =
      Expected.size() != 8 || Expected.find_first_not_of("0123456789ABCDEF") != std::string::npos;
  if (Named) {
    ASSERT_NE(Name, nullptr);
    EXPECT_EQ(std::string(Name, NameLength), Expected);
  } else {
    EXPECT_EQ(Name, nullptr);
    EXPECT_EQ(NameLength, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(AllStatuses, PrintStatusTest, ::testing::ValuesIn(STATUS_CASES),
                         [](const auto &Info) { return StatusCaseName(Info.param); });

TEST(PrintModuleFormatTest, StatusAssertionLine) {
  EXPECT_EQ(Format(MESSAGE_BUFFER_SIZE, "\nASSERT_EFI_ERROR (Status = %r)\n", EFI_NOT_FOUND),
            "\r\nASSERT_EFI_ERROR (Status = Not Found)\r\n");
}

TEST(PrintModuleFormatTest, IpmiFailureLine) {
  EXPECT_EQ(Format(MESSAGE_BUFFER_SIZE,
                   "[IPMI] Set System GUID (Tavex OEM Command 0x41) to BMC Failed.\n"),
            "[IPMI] Set System GUID (Tavex OEM Command 0x41) to BMC Failed.\r\n");
}

TEST(PrintModuleFormatTest, AssertionLine) {
  EXPECT_EQ(Format(MESSAGE_BUFFER_SIZE, "ASSERT [%a] %a(%d): %a\n", "Quorvel",
                   "Product/Driver/Quorvel/Quorvel.cpp", UINTN(261), "!EFI_ERROR (Status)"),
            "ASSERT [Quorvel] Product/Driver/Quorvel/Quorvel.cpp(261): !EFI_ERROR (Status)\r\n");
}

// The cap counts characters: a CR LF that straddles it keeps its CR and loses its LF.
TEST(PrintCapTest, CutsAtBufferSizeMinusOneAndTerminates) {
  const std::string A253(253, 'A'), A254(254, 'A'), A255(255, 'A'), A300(300, 'A');
  const struct {
    const char *Name;
    UINTN Size;
    std::string FormatString;
    std::string Expected;
  } CASES[] = {
      {"ExactFit", MESSAGE_BUFFER_SIZE, A255, A255},
      {"LongTextCut", MESSAGE_BUFFER_SIZE, A300, A255},
      {"CrLfFitsWhole", MESSAGE_BUFFER_SIZE, A253 + "\nB", A253 + "\r\n"},
      {"CrLfStraddlesCap", MESSAGE_BUFFER_SIZE, A254 + "\nB", A254 + "\r"},
      {"CrLfPairStraddlesCap", MESSAGE_BUFFER_SIZE, A254 + "\r\nB", A254 + "\r"},
      {"LineFeedAfterFullBuffer", MESSAGE_BUFFER_SIZE, A255 + "\n", A255},
      {"SmallBuffer", 4, "abcdef", "abc"},
      {"OneByteBufferHoldsOnlyTheTerminator", 1, "abc", ""},
  };
  for (const auto &Case : CASES) {
    EXPECT_EQ(Format(Case.Size, Case.FormatString.c_str()), Case.Expected) << Case.Name;
  }
}

TEST(PrintCapTest, ConversionOutputIsCutAtTheCapToo) {
  const std::string A250(250, 'A');
  EXPECT_EQ(Format(MESSAGE_BUFFER_SIZE, (A250 + "%a tail").c_str(), "0123456789"), A250 + "01234");
  EXPECT_EQ(Format(MESSAGE_BUFFER_SIZE, (A250 + "%r").c_str(), EFI_INCOMPATIBLE_VERSION),
            A250 + "Incom");
  EXPECT_EQ(Format(MESSAGE_BUFFER_SIZE, (A250 + "%d").c_str(), UINTN(0x80000000)), A250 + "-2147");
}

// Digits and names are built apart and copied in blocks of eight, four, two and one: each is
// cut at every cap, right after a plain prefix and on its own.
TEST(PrintCapTest, ConvertedTextIsCutAtEveryCap) {
  const struct {
    const CHAR8 *Format;
    UINTN Argument;
    std::string Text;
  } CASES[] = {
      {"%d", UINTN(0x80000000), "-2147483648"},
      {"%d", UINTN(1234567), "1234567"},
      {"%r", UINTN(0xDEADBEEF), "DEADBEEF"},
      {"%r", UINTN(0x8000000000000021), "Compromised Data"},
      {"%r", UINTN(4), "Warning Buffer Too Small"},
  };
  for (const auto &Case : CASES) {
    for (const std::string Lead : {"", "ab"}) {
      const std::string FormatText = Lead + Case.Format;
      for (UINTN Size = 1; Size <= Lead.size() + Case.Text.size() + 2; Size++) {
        EXPECT_EQ(Format(Size, FormatText.c_str(), Case.Argument),
                  (Lead + Case.Text).substr(0, Size - 1))
            << FormatText << " with " << Case.Text << ", buffer of " << Size;
      }
    }
  }
}

// A copy of Text in a heap block of exactly its size, so that AddressSanitizer reports a read
// past its terminating zero.
std::vector<CHAR8> ExactCopy(const std::string &Text) {
  return std::vector<CHAR8>(Text.c_str(), Text.c_str() + Text.size() + 1);
}

std::string Letters(size_t Length) {
  std::string Text;
  for (size_t Index = 0; Index < Length; Index++) {
    Text += static_cast<char>('a' + Index % 26);
  }
  return Text;
}

// Text is copied in blocks of 2 to 16 bytes and strings are measured eight characters at a
// time: every length against every cap, with the room shifted by a plain prefix.
TEST(PrintCapTest, EveryLengthIsCutExactlyAtTheCap) {
  for (size_t Length = 0; Length <= 40; Length++) {
    const std::string Text = Letters(Length);
    std::vector<CHAR8> TextCopy = ExactCopy(Text);
    for (UINTN Size = 1; Size <= 44; Size++) {
      EXPECT_EQ(Format(Size, TextCopy.data()), Text.substr(0, Size - 1))
          << "run of " << Length << ", buffer of " << Size;
      for (size_t Prefix : {0, 3, 7}) {
        const std::string Lead(Prefix, '>');
        std::vector<CHAR8> FormatCopy = ExactCopy(Lead + "%a");
        EXPECT_EQ(Format(Size, FormatCopy.data(), TextCopy.data()),
                  (Lead + Text).substr(0, Size - 1))
            << "string of " << Length << " after " << Prefix << ", buffer of " << Size;
      }
    }
  }
}

// A run is searched a word of eight characters at a time, two words to a pass: its end must
// be found at every place in either word, and a character that stops the word search but is
// plain (a tab, another control character, a high byte, a space) must stay in the run.
TEST(PrintRunTest, RunEndIsFoundAtEveryPlace) {
  const struct {
    const char *Insert;
    const char *Expected;
  } INSERTS[] = {
      {"\n", "\r\n"},   {"\n\r", "\r\n"}, {"\r\n", "\r\n"}, {"\r", "\r"},
      {"%%", "%"},      {"%d", "7"},      {"%q", "%q"},     {"\t", "\t"},
      {"\x1f", "\x1f"}, {"\xff", "\xff"}, {" ", " "},       {"\x80\n", "\x80\r\n"},
  };
  for (const auto &Insert : INSERTS) {
    for (size_t Place = 0; Place <= 40; Place++) {
      for (size_t AfterLength : {0, 5, 20}) {
        const std::string Before = Letters(Place), After = Letters(AfterLength);
        std::vector<CHAR8> FormatCopy = ExactCopy(Before + Insert.Insert + After);
        EXPECT_EQ(Format(MESSAGE_BUFFER_SIZE, FormatCopy.data(), UINTN(7)),
                  Before + Insert.Expected + After)
            << "\"" << Insert.Insert << "\" after " << Place << " characters, then " << AfterLength;
      }
    }
  }
}

// What the caller says about the format's size only decides how it is read: a size short of
// the terminating zero leaves the rest to the character search, 0 says nothing, and a zero
// inside the known bytes still ends the format.
TEST(PrintRunTest, KnownFormatSizeChangesNothingButTheSearch) {
  const std::string Text = Letters(50) + "\n" + Letters(30);
  std::vector<CHAR8> FormatCopy = ExactCopy(Text);
  const std::string Expected = Letters(50) + "\r\n" + Letters(30);
  for (UINTN Known = 0; Known <= FormatCopy.size(); Known++) {
    CHAR8 Buffer[MESSAGE_BUFFER_SIZE];
    UINTN Length = AsciiSPrintSized(Buffer, sizeof(Buffer), FormatCopy.data(), Known);
    EXPECT_EQ(std::string(Buffer, Length), Expected) << Known << " bytes known";
  }

  static constexpr CHAR8 EMBEDDED_ZERO[] = "abcdefghijklmnopqrstuvwxyz\0ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  CHAR8 Buffer[MESSAGE_BUFFER_SIZE];
  EXPECT_EQ(AsciiSPrintSized(Buffer, sizeof(Buffer), EMBEDDED_ZERO, sizeof(EMBEDDED_ZERO)), 26u);
  EXPECT_STREQ(Buffer, "abcdefghijklmnopqrstuvwxyz");
}

// Only a constant character array, a string literal, has a size known at compile time.
TEST(PrintRunTest, OnlyALiteralHasAKnownSize) {
  static_assert(KNOWN_FORMAT_SIZE<decltype(("abc"))>::Value == 4, "a literal's size");
  static constexpr CHAR8 CONSTANT_FORMAT[] = "line %d\n";
  static_assert(KNOWN_FORMAT_SIZE<decltype((CONSTANT_FORMAT))>::Value == sizeof(CONSTANT_FORMAT),
                "a constant array's size");
  CHAR8 Writable[16] = "abc";
  const CHAR8 *Pointer = Writable;
  // A writable array may change under the formatter, and a pointer says nothing.
  static_assert(KNOWN_FORMAT_SIZE<decltype((Writable))>::Value == 0, "not known");
  static_assert(KNOWN_FORMAT_SIZE<decltype((Pointer))>::Value == 0, "not known");
  static_assert(KNOWN_FORMAT_SIZE<decltype((nullptr))>::Value == 0, "not known");
  EXPECT_EQ(Format(MESSAGE_BUFFER_SIZE, Pointer), "abc");
}

TEST(PrintCapTest, ZeroSizedOrMissingBufferIsNotTouched) {
  EXPECT_EQ(Format(0, "abc"), "");  // Format checks the guard bytes from offset 0
  EXPECT_EQ(AsciiSPrint(nullptr, MESSAGE_BUFFER_SIZE, "abc"), 0u);
}

TEST(PrintCapTest, NullFormatGivesEmptyText) {
  EXPECT_EQ(Format(MESSAGE_BUFFER_SIZE, nullptr), "");
}

}  // namespace
