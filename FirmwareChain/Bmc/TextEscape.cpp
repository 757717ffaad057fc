/*
 * Turns arbitrary bytes into text for two kinds of reader. LogText judges each byte alone and
 * leaves only printable ASCII, while JsonString asks Utf8Sequence whether a multi-byte character
 * starts at the current position, then copies it whole or escapes a single byte. No input is
 * rejected.
 */
#include "FirmwareChain/Bmc/TextEscape.h"

#include <cstdint>
#include <cstdio>

namespace bmc {

namespace {

void AppendCode(std::string &Out, const char *Format, unsigned Value) {
  char Text[8];
  std::snprintf(Text, sizeof(Text), Format, Value);
  Out += Text;
}

bool IsContinuation(uint8_t Byte) { return (Byte & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at Text[At] (2 to 4), or 0 when there is none:
// no overlong forms, no surrogates, nothing above U+10FFFF.
size_t Utf8Sequence(const std::string &Text, size_t At) {
  auto ByteAt = [&](size_t Offset) -> int {
    // Past the end gives -1, below every accepted range, so a sequence cut off by the end of Text
    // fails the checks below.
    return At + Offset < Text.size() ? static_cast<uint8_t>(Text[At + Offset]) : -1;
  };
  int Lead = ByteAt(0);
  int Second = ByteAt(1);
  size_t Length = 0;
  int Low = 0x80;
  int High = 0xBF;
  if (Lead >= 0xC2 && Lead <= 0xDF) {
    Length = 2;
  } else if (Lead >= 0xE0 && Lead <= 0xEF) {
    Length = 3;
    if (Lead == 0xE0) Low = 0xA0;   // overlong below U+0800
    if (Lead == 0xED) High = 0x9F;  // surrogates
  } else if (Lead >= 0xF0 && Lead <= 0xF4) {
    Length = 4;
    if (Lead == 0xF0) Low = 0x90;   // overlong below U+10000
    if (Lead == 0xF4) High = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // Only the second byte's range depends on the lead: E0 80 AF fails here because 0x80 is below
  // 0xA0.
  if (Second < Low || Second > High) {
    return 0;
  }
  for (size_t Offset = 2; Offset < Length; ++Offset) {
    int Next = ByteAt(Offset);
    if (Next < 0 || !IsContinuation(static_cast<uint8_t>(Next))) {
      return 0;
    }
  }
  return Length;
}

}  // namespace

std::string LogText(const std::string &Text) {
  std::string Out;
  Out.reserve(Text.size());
  for (char C : Text) {
    uint8_t Byte = static_cast<uint8_t>(C);
    if (C == '\\') {
      Out += "\\\\";
    } else if (Byte >= 0x20 && Byte < 0x7F) {
      Out += C;
    } else {
      AppendCode(Out, "\\x%02x", Byte);
    }
  }
  return Out;
}

std::string ShortLogText(const std::string &Text, size_t MaxBytes) {
  if (Text.size() <= MaxBytes) {
    return LogText(Text);
  }
  // The cut counts input bytes and precedes escaping, so no escape is split.
  return LogText(Text.substr(0, MaxBytes)) + "...";
}

std::string JsonString(const std::string &Text) {
  std::string Out = "\"";
  Out.reserve(Text.size() + 2);
  size_t At = 0;
  while (At < Text.size()) {
    uint8_t Byte = static_cast<uint8_t>(Text[At]);
    if (Byte == '"' || Byte == '\\') {
      Out += '\\';
      Out += static_cast<char>(Byte);
      At++;
    } else if (Byte < 0x20 || Byte == 0x7F) {
      AppendCode(Out, "\\u%04x", Byte);
      At++;
    } else if (Byte < 0x80) {
      Out += static_cast<char>(Byte);
      At++;
    } else if (size_t Length = Utf8Sequence(Text, At)) {
      Out.append(Text, At, Length);
      At += Length;
    } else {
      AppendCode(Out, "\\u%04x", Byte);
      At++;
    }
  }
  return Out + "\"";
}

}  // namespace bmc
