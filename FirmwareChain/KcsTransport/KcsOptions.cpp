/*
 * Reads the load options text in one pass and turns it into a data port and a wait limit. The text
 * is cut into words at blanks, each word is split at its first '=', and the number behind a known
 * key overwrites the default. The first word that fails ends the parse with Valid false, and
 * fields set by earlier words then stay in the result, so Valid has to be checked first. A key
 * given twice takes its last value.
 */
#include "FirmwareChain/KcsTransport/KcsOptions.h"

#include "FirmwareChain/KcsTransport/KcsHost.h"
#include "FirmwareChain/KcsTransport/KcsRegisters.h"

namespace {

// The data port and its neighbour must both be 16-bit ports; a wait limit of zero would time
// out every transfer on the first busy status.
constexpr UINT64 MAX_DATA_PORT = 0xFFFE;
// In microseconds this is 60,000,000, which fits the UINT32 limit.
constexpr UINT64 MAX_WAIT_MS = 60'000;

// A slice of the option text, with no terminator of its own.
struct WORD {
  const CHAR16 *Text;
  UINTN Length;
};

bool IsBlank(CHAR16 Character) {
  return Character == u' ' || Character == u'\t' || Character == u'\r' || Character == u'\n';
}

// Matches the whole key: "por" runs out of text while the key still has 't', and "ports" meets the
// key's end early.
bool Equals(const CHAR16 *Text, UINTN Length, const char *Key) {
  UINTN Index = 0;
  for (; Index < Length; Index++) {
    if (Key[Index] == '\0' || Text[Index] != static_cast<CHAR16>(Key[Index])) {
      return false;
    }
  }
  return Key[Index] == '\0';
}

// "0x" alone is too short for the prefix test and fails as decimal at the 'x'. Checking Max after
// each digit keeps Result small enough that the next multiplication cannot overflow.
bool ParseNumber(const CHAR16 *Text, UINTN Length, UINT64 Max, UINT64 *Value) {
  UINT64 Base = 10;
  if (Length > 2 && Text[0] == u'0' && (Text[1] == u'x' || Text[1] == u'X')) {
    Base = 16;
    Text += 2;
    Length -= 2;
  }
  if (Length == 0) {
    return false;
  }
  UINT64 Result = 0;
  for (UINTN Index = 0; Index < Length; Index++) {
    CHAR16 C = Text[Index];
    UINT64 Digit;
    if (C >= u'0' && C <= u'9') {
      Digit = static_cast<UINT64>(C - u'0');
    } else if (Base == 16 && C >= u'a' && C <= u'f') {
      Digit = static_cast<UINT64>(C - u'a' + 10);
    } else if (Base == 16 && C >= u'A' && C <= u'F') {
      Digit = static_cast<UINT64>(C - u'A' + 10);
    } else {
      return false;
    }
    Result = Result * Base + Digit;
    if (Result > Max) {
      return false;
    }
  }
  *Value = Result;
  return true;
}

bool ApplyWord(const WORD &Word, KCS_OPTIONS &Options) {
  UINTN Equal = 0;
  while (Equal < Word.Length && Word.Text[Equal] != u'=') {
    Equal++;
  }
  if (Equal == Word.Length) {
    return true;
  }
  const CHAR16 *Value = Word.Text + Equal + 1;
  UINTN ValueLength = Word.Length - Equal - 1;
  UINT64 Number = 0;
  if (Equals(Word.Text, Equal, "port")) {
    if (!ParseNumber(Value, ValueLength, MAX_DATA_PORT, &Number)) {
      return false;
    }
    Options.DataPort = static_cast<UINT16>(Number);
    return true;
  }
  if (Equals(Word.Text, Equal, "wait-ms")) {
    if (!ParseNumber(Value, ValueLength, MAX_WAIT_MS, &Number) || Number == 0) {
      return false;
    }
    Options.WaitLimitUs = static_cast<UINT32>(Number * 1000);
    return true;
  }
  return false;
}

}  // namespace

KCS_OPTIONS KcsParseOptions(const CHAR16 *Text, UINTN SizeInBytes) {
  KCS_OPTIONS Options = {true, KCS_DEFAULT_DATA_PORT, KCS_DEFAULT_WAIT_LIMIT_US};
  if (Text == nullptr) {
    return Options;
  }
  // An odd trailing byte is dropped by the division.
  UINTN Length = SizeInBytes / sizeof(CHAR16);
  UINTN At = 0;
  while (At < Length && Text[At] != 0) {
    while (At < Length && IsBlank(Text[At])) {
      At++;
    }
    UINTN Start = At;
    while (At < Length && Text[At] != 0 && !IsBlank(Text[At])) {
      At++;
    }
    // Trailing blanks leave At equal to Start, so no empty word is applied.
    if (At > Start && !ApplyWord(WORD{Text + Start, At - Start}, Options)) {
      Options.Valid = false;
      return Options;
    }
  }
  return Options;
}
