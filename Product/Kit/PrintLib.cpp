// Formatted print: walk the format once, and for each step work out one piece of text (a run
// of plain format characters, a line end, or what a conversion prints) and copy it into the
// fixed buffer, cut to the room left. Every DEBUG and assertion line of the module passes
// through here on its way to the serial console, so nothing here may read past the end of
// the format or of a string argument, or write past the buffer, whatever the format or its
// arguments.
#include "Product/Kit/PrintLib.h"

namespace {

constexpr CHAR8 NULL_STRING_TEXT[] = "<null string>";
// What a line end in the format puts on the wire.
constexpr CHAR8 CR_LF[] = "\r\n";

// Every name the status conversion prints, as written here: status 0, the warnings 1 to 5,
// then the errors 1 to 33, each ended by a zero byte. Only the compiler reads this form: the
// image keeps the names back to back without their zeros (STATUS_NAME_TEXT), and a name's
// length is the distance to the next one's start.
constexpr CHAR8 STATUS_NAMES[] =
    "Success\0"
    "Warning Unknown Glyph\0"
    "Warning Delete Failure\0"
    "Warning Write Failure\0"
    "Warning Buffer Too Small\0"
    "Warning Stale Data\0"
    "Load Error\0"
    "Invalid Parameter\0"
    "Unsupported\0"
    "Bad Buffer Size\0"
    "Buffer Too Small\0"
    "Not Ready\0"
    "Device Error\0"
    "Write Protected\0"
    "Out of Resources\0"
    "Volume Corrupt\0"
    "Volume Full\0"
    "No Media\0"
    "Media changed\0"
    "Not Found\0"
    "Access Denied\0"
    "No Response\0"
    "No mapping\0"
    "Time out\0"
    "Not started\0"
    "Already started\0"
    "Aborted\0"
    "ICMP Error\0"
    "TFTP Error\0"
    "Protocol Error\0"
    "Incompatible Version\0"
    "Security Violation\0"
    "CRC Error\0"
    "End of Media\0"
    "Reserved (29)\0"
    "Reserved (30)\0"
    "End of File\0"
    "Invalid Language\0"
    "Compromised Data\0";

constexpr UINT64 WARNING_COUNT = 6;  // status 0 and the warnings 1 to 5
constexpr UINT64 ERROR_COUNT = 33;
constexpr UINTN STATUS_NAME_COUNT = WARNING_COUNT + ERROR_COUNT;
// The characters of every name together, without the zeros.
constexpr UINTN STATUS_NAME_CHARACTERS = sizeof(STATUS_NAMES) - 1 - STATUS_NAME_COUNT;

// How many zeros come before Offset in STATUS_NAMES: which name Offset lies in.
constexpr UINTN NameAt(UINTN Offset) {
  UINTN Zeros = 0;
  for (UINTN Index = 0; Index < Offset; Index++) {
    Zeros += STATUS_NAMES[Index] == '\0' ? 1 : 0;
  }
  return Zeros;
}

// Where name Name starts in the text without zeros; STATUS_NAME_COUNT gives the end.
constexpr UINTN StatusNameStart(UINTN Name) {
  UINTN Found = 0;
  UINTN Characters = 0;
  for (UINTN Index = 0; Index + 1 < sizeof(STATUS_NAMES); Index++) {
    if (Found == Name) {
      return Characters;
    }
    if (STATUS_NAMES[Index] == '\0') {
      Found++;
    } else {
      Characters++;
    }
  }
  return Characters;
}

struct STATUS_NAME_CHARACTER_TEXT {
  CHAR8 Text[STATUS_NAME_CHARACTERS];
};

constexpr STATUS_NAME_CHARACTER_TEXT PackStatusNames() {
  STATUS_NAME_CHARACTER_TEXT Packed = {};
  UINTN Next = 0;
  for (UINTN Index = 0; Index + 1 < sizeof(STATUS_NAMES); Index++) {
    if (STATUS_NAMES[Index] != '\0') {
      Packed.Text[Next++] = STATUS_NAMES[Index];
    }
  }
  return Packed;
}

// Byte-aligned: the names are copied as they lie, and padding would only cost flash.
alignas(1) constexpr STATUS_NAME_CHARACTER_TEXT STATUS_NAME_TEXT = PackStatusNames();

// The first name that starts at or past Offset.
constexpr UINTN FirstNameFrom(UINTN Offset) {
  UINTN Name = 0;
  while (Name < STATUS_NAME_COUNT && StatusNameStart(Name) < Offset) {
    Name++;
  }
  return Name;
}

// A name's start is kept in one byte, its low eight bits: the text is under 768 bytes, and the
// names from these two on start 256 and 512 bytes further than their byte says. A name's
// length is the distance to the next start; no name is 256 characters long, so the low bytes
// alone give that distance.
constexpr UINTN PAST_256 = FirstNameFrom(256);
constexpr UINTN PAST_512 = FirstNameFrom(512);

struct STATUS_NAME_STARTS {
  UINT8 Low[STATUS_NAME_COUNT + 1];
};

// Worked out by the compiler from the text itself.
constexpr STATUS_NAME_STARTS FindStatusNameStarts() {
  STATUS_NAME_STARTS Table = {};
  for (UINTN Name = 0; Name <= STATUS_NAME_COUNT; Name++) {
    Table.Low[Name] = static_cast<UINT8>(StatusNameStart(Name));
  }
  return Table;
}

constexpr STATUS_NAME_STARTS STATUS_NAME_START_TABLE = FindStatusNameStarts();

constexpr bool NamesFitTheirBytes() {
  for (UINTN Name = 0; Name < STATUS_NAME_COUNT; Name++) {
    UINTN Length = StatusNameStart(Name + 1) - StatusNameStart(Name);
    if (Length == 0 || Length > 0xFF ||
        StatusNameStart(Name) != STATUS_NAME_START_TABLE.Low[Name] + 256 * (Name >= PAST_256) +
                                     256 * (Name >= PAST_512)) {
      return false;
    }
  }
  return STATUS_NAME_CHARACTERS < 768;
}
static_assert(NameAt(sizeof(STATUS_NAMES) - 1) == STATUS_NAME_COUNT &&
                  STATUS_NAMES[sizeof(STATUS_NAMES) - 2] == '\0' &&
                  StatusNameStart(STATUS_NAME_COUNT) == STATUS_NAME_CHARACTERS,
              "one name per status, each ended by its zero");
static_assert(NamesFitTheirBytes(), "every start and length is kept in its byte");

// Which name Status has, as an index into STATUS_NAME_START_TABLE; STATUS_NAME_COUNT when it
// has none.
UINTN StatusNameIndex(EFI_STATUS Status) {
  if (!EFI_ERROR(Status)) {
    return Status < WARNING_COUNT ? Status : STATUS_NAME_COUNT;
  }
  UINT64 Code = Status & ~MAX_BIT;
  return Code - 1 < ERROR_COUNT ? WARNING_COUNT - 1 + Code : STATUS_NAME_COUNT;
}

inline const CHAR8 *StatusNameText(UINTN Index) {
  UINTN Start = STATUS_NAME_START_TABLE.Low[Index] + (Index >= PAST_256 ? 256 : 0) +
                (Index >= PAST_512 ? 256 : 0);
  return STATUS_NAME_TEXT.Text + Start;
}

inline UINTN StatusNameLength(UINTN Index) {
  return static_cast<UINT8>(STATUS_NAME_START_TABLE.Low[Index + 1] -
                            STATUS_NAME_START_TABLE.Low[Index]);
}

// The characters that end a run of plain format text: the terminator, the start of a
// conversion, a line feed, and a CR that may open a CR LF pair. All four lie below '&', so a
// single compare settles letters, digits and most punctuation; the mask settles the rest.
constexpr UINT64 RUN_END_MASK =
    (UINT64(1) << '\0') | (UINT64(1) << '\n') | (UINT64(1) << '\r') | (UINT64(1) << '%');
// What ends a string argument: its terminating zero only.
constexpr UINT64 STRING_END_MASK = UINT64(1) << '\0';

inline bool EndsText(UINT8 Code, UINT64 EndMask) {
  // Where the mask is known at compile time to be a string's, one compare per character.
  if (__builtin_constant_p(EndMask) && EndMask == STRING_END_MASK) {
    return Code == '\0';
  }
  return __builtin_expect(Code <= '%', 0) && ((EndMask >> Code) & 1) != 0;
}

// How many characters from Text on come before the first one in EndMask (each at or below
// '%'): the rest of a run of format text, or a string argument. Eight characters to a loop
// pass, so that Limit, the most the caller can use, is checked once a pass: past Limit the
// count may go on to the end of the pass, which the caller cuts, since it cuts every text to
// the room left. No character is read before the one ahead of it has been found not to end
// the text, and the terminating zero ends every text, so nothing past it is read.
inline UINTN MeasureText(const CHAR8 *Text, UINT64 EndMask, UINTN Limit) {
  UINTN Length = 0;
  do {
    for (UINTN Index = 0; Index < 8; Index++, Length++) {
      if (EndsText(static_cast<UINT8>(Text[Length]), EndMask)) {
        return Length;
      }
    }
  } while (Length < Limit);
  return Length;
}

constexpr UINT64 EVERY_BYTE = 0x0101010101010101;
constexpr UINT64 TOP_BITS = EVERY_BYTE * 0x80;

// Marks the bytes of an eight-character word that may end a run: the top bit of a byte is
// set in the result when the byte is a control character (below the space) or '%', which
// takes in all four run ends, and may also be set for a byte of 0xA0 or above. An exclusive
// or with 5 leaves every control character below 0x20 and turns '%' into the space, so one
// subtraction of 0x21 makes exactly these bytes negative. Below the first of them nothing
// borrows, so the lowest mark is exact: it is a run end, a plain control character such as
// a tab, or a high byte. Bytes above the lowest mark may be marked falsely and are never
// used.
inline UINT64 MarkPossibleRunEnds(UINT64 Word) {
  return ((Word ^ (EVERY_BYTE * 0x05)) - EVERY_BYTE * 0x21) & TOP_BITS;
}

inline UINT64 LoadWord(const CHAR8 *Text) {
  UINT64 Word;
  __builtin_memcpy(&Word, Text, sizeof(Word));  // x86 is little-endian: byte 0 is lowest
  return Word;
}

inline void StoreWord(CHAR8 *Text, UINT64 Word) { __builtin_memcpy(Text, &Word, sizeof(Word)); }

// Writes the format into Next up to Last, the byte kept for the terminating zero, and returns
// where the text ends. Formatting stops as soon as the buffer is full, before the rest of the
// format is looked at or another argument is taken. Each step works out the piece of text it
// adds (Text, Length); the one copy at the end of the loop writes as much of it as fits.
CHAR8 *WriteFormat(CHAR8 *Next, CHAR8 *Last, const CHAR8 *Format, const CHAR8 *Known,
                   va_list Arguments) {
  while (Next != Last) {
    UINTN Room = static_cast<UINTN>(Last - Next);
    const CHAR8 *Text = Format;
    UINTN Length;
    CHAR8 Digits[11];  // a sign and ten decimal digits, or eight hex digits, from the end
    const UINT8 Code = static_cast<UINT8>(Format[0]);
    if (!EndsText(Code, RUN_END_MASK)) {
      // A run of plain characters. While sixteen of them are known to exist (up to Known) and
      // sixteen fit, two words are stored and searched at once: stored whole before the run's
      // end is known, since what lies past the end is inside the room and is written over by
      // what follows or left past the terminating zero. The lowest mark stops the search;
      // whatever is left of the run is measured a character at a time and copied as one
      // block.
      INTN Span = Known - Format;  // 0 or less when nothing is known past Format
      if (Span > static_cast<INTN>(Room)) {
        Span = static_cast<INTN>(Room);
      }
      INTN Index = 0;
      for (const INTN LastPair = Span - 16; Index <= LastPair; Index += 16) {
        UINT64 First = LoadWord(Format + Index);
        UINT64 Second = LoadWord(Format + Index + 8);
        StoreWord(Next + Index, First);
        StoreWord(Next + Index + 8, Second);
        UINT64 Marks = MarkPossibleRunEnds(First);
        INTN Skip = 0;
        if (Marks == 0) {
          Marks = MarkPossibleRunEnds(Second);
          Skip = 8;
        }
        if (__builtin_expect(Marks != 0, 0)) {
          Index += Skip + static_cast<INTN>(__builtin_ctzll(Marks) / 8);
          if (Index != 0) {
            // The run is in place up to the mark, which the next step looks at: a run end,
            // or a plain character that starts the rest of the run.
            Next += Index;
            Format += Index;
            goto NextStep;
          }
          // A plain control character or a high byte first: measured below.
          break;
        }
      }
      Next += Index;
      Format += Index;
      Room -= Index;
      Text = Format;
      Length = MeasureText(Format, RUN_END_MASK, Room);
      // When the count goes past the room, the copy below fills the buffer and formatting
      // stops, so Format past the copied text is never looked at.
      Format += Length;
    } else if (Code == '\n') {
      // LF, or an LF CR pair: CR LF on the wire.
      Format += Format[1] == '\r' ? 2 : 1;
      if (__builtin_expect(Room < 2, 0)) {
        // The CR is the last character that fits; its LF is dropped.
        *Next++ = '\r';
        break;
      }
      __builtin_memcpy(Next, CR_LF, 2);
      Next += 2;
      // Most formats end with their line feed: done without another pass.
      if (Format[0] == '\0') {
        break;
      }
      continue;
    } else if (Code == '\r') {
      // A CR LF pair stays one line end; a CR on its own is plain text.
      Length = Format[1] == '\n' ? 2 : 1;
      Format += Length;
    } else if (Code == '\0') {
      break;
    } else {
      // '%': nothing else is left among the run ends.
      const CHAR8 Conversion = Format[1];
      Length = 2;  // not a conversion of this formatter: both characters as they stand
      Format += 2;
      if (Conversion == '%' || Conversion == '\0') {
        // %% is one percent sign, and a % at the very end stands for itself: either way the
        // % at Text.
        Length = 1;
        Format -= Conversion == '\0' ? 1 : 0;
      } else if (Conversion == 'a') {
        Text = va_arg(Arguments, const CHAR8 *);
        if (Text == nullptr) {
          Text = NULL_STRING_TEXT;
        }
        Length = MeasureText(Text, STRING_END_MASK, Room);
      } else if (Conversion == 'd' || Conversion == 'r') {
        // %d: the low 32 bits as signed decimal; %r: the status's name, or the low 32 bits as
        // eight hex digits. EFI_STATUS is UINTN.
        const UINTN Argument = va_arg(Arguments, UINTN);
        const bool Decimal = Conversion == 'd';
        const UINTN Name = Decimal ? STATUS_NAME_COUNT : StatusNameIndex(Argument);
        if (Name < STATUS_NAME_COUNT) {
          Text = StatusNameText(Name);
          Length = StatusNameLength(Name);
        } else {
          // One loop for both bases, the digits from the end of Digits backwards; hex has
          // eight of them whatever the value.
          CHAR8 *const End = Digits + sizeof(Digits);
          UINT32 Magnitude = static_cast<UINT32>(Argument);
          const bool Negative = Decimal && static_cast<INT32>(Magnitude) < 0;
          if (Negative) {
            // Negated in unsigned arithmetic so that the most negative value has a
            // magnitude too.
            Magnitude = 0U - Magnitude;
          }
          const UINT32 Base = Decimal ? 10 : 16;
          CHAR8 *const Widest = Decimal ? End : End - 8;
          CHAR8 *Digit = End;
          do {
            const UINT32 Value = Magnitude % Base;
            Magnitude /= Base;
            // '9' + 1 and 'A' are 7 apart.
            *--Digit = static_cast<CHAR8>('0' + Value + (Value < 10 ? 0 : 7));
          } while (Magnitude != 0 || Digit > Widest);
          // The sign goes in front in any case, and counts only for a negative value.
          Digit[-1] = '-';
          Digit -= Negative;
          Text = Digit;
          Length = static_cast<UINTN>(End - Digit);
        }
      }
    }
    if (Length > Room) {
      Length = Room;
    }
    __builtin_memcpy(Next, Text, Length);
    Next += Length;
  NextStep:;
  }
  return Next;
}

}  // namespace

UINTN EfiStatusName(EFI_STATUS Status, const CHAR8 **Name) {
  UINTN Index = StatusNameIndex(Status);
  if (Index >= STATUS_NAME_COUNT) {
    *Name = nullptr;
    return 0;
  }
  *Name = StatusNameText(Index);
  return StatusNameLength(Index);
}

UINTN AsciiVSPrintSized(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, UINTN FormatSize,
                        va_list Marker) {
  if (Buffer == nullptr || BufferSize == 0) {
    return 0;
  }
  CHAR8 *End = Buffer;
  if (Format != nullptr) {
    End = WriteFormat(Buffer, Buffer + BufferSize - 1, Format, Format + FormatSize, Marker);
  }
  *End = '\0';
  return static_cast<UINTN>(End - Buffer);
}

UINTN AsciiVSPrint(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, va_list Marker) {
  return AsciiVSPrintSized(Buffer, BufferSize, Format, 0, Marker);
}

UINTN AsciiSPrintSized(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, UINTN FormatSize,
                       ...) {
  va_list Marker;
  va_start(Marker, FormatSize);
  UINTN Length = AsciiVSPrintSized(Buffer, BufferSize, Format, FormatSize, Marker);
  va_end(Marker);
  return Length;
}

UINTN AsciiSPrint(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, ...) {
  va_list Marker;
  va_start(Marker, Format);
  UINTN Length = AsciiVSPrint(Buffer, BufferSize, Format, Marker);
  va_end(Marker);
  return Length;
}
