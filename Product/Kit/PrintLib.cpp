// Formatted print: walk the format once, copy each run of plain characters as one block (a
// literal's runs two words at a time), turn each line end and conversion into characters,
// and write everything through a writer that owns the fixed buffer. Every DEBUG and
// assertion line of the module passes through here on its way to the serial console, so
// nothing here may read past the end of the format or of a string argument, or write past
// the buffer, whatever the format or its arguments.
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

// Which name Status has, as an index into STATUS_NAME_START_TABLE; STATUS_NAME_COUNT when it has
// none.
UINTN StatusNameIndex(EFI_STATUS Status) {
  if (!EFI_ERROR(Status)) {
    return Status < WARNING_COUNT ? Status : STATUS_NAME_COUNT;
  }
  UINT64 Code = Status & ~MAX_BIT;
  return Code >= 1 && Code <= ERROR_COUNT ? WARNING_COUNT + Code - 1 : STATUS_NAME_COUNT;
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
// '%'), or Limit when that is less: the rest of a run of format text, or a string argument.
// Eight characters to a loop pass, so that the limit is checked once a pass: up to seven
// characters past the limit may be looked at, but no character is read before the one ahead
// of it has been found not to end the text, and the terminating zero ends every text, so
// nothing past it is read.
inline UINTN MeasureText(const CHAR8 *Text, UINT64 EndMask, UINTN Limit) {
  for (UINTN Length = 0;; Length += 8) {
    for (UINTN Index = 0; Index < 8; Index++) {
      if (EndsText(static_cast<UINT8>(Text[Length + Index]), EndMask)) {
        return Length + Index < Limit ? Length + Index : Limit;
      }
    }
    if (Length + 8 >= Limit) {
      return Limit;
    }
  }
}

constexpr UINT64 EVERY_BYTE = 0x0101010101010101;
constexpr UINT64 TOP_BITS = EVERY_BYTE * 0x80;

// Marks bytes of an eight-character word that may end a run: the top bit of a byte is set in
// the result when the byte is a control character (below the space) or '%', which takes in
// all four run ends, and may also be set for a byte of 0x80 or above. Below the first
// control character or '%' nothing borrows, so the lowest mark is exact: it is a run end, a
// plain control character such as a tab, or a high byte, and only then is the byte itself
// looked at. Bytes above the lowest mark may be marked falsely and are never used. This step
// leaves the other bits as they come, so that two words can share the one that picks out the
// top bits (MarkPossibleRunEnds).
inline UINT64 MarkPossibleRunEndsInTopBits(UINT64 Word) {
  // A byte below 0x20 turns negative, and so sets its top bit, when 0x20 is taken away; a '%'
  // does the same when 1 is taken away after the exclusive or has made it zero.
  UINT64 Controls = Word - EVERY_BYTE * ' ';
  UINT64 Percents = (Word ^ (EVERY_BYTE * '%')) - EVERY_BYTE;
  return Controls | Percents;
}

inline UINT64 MarkPossibleRunEnds(UINT64 Word) {
  return MarkPossibleRunEndsInTopBits(Word) & TOP_BITS;
}

// Which byte of a word holds its lowest mark.
inline INTN LowestMarkedByte(UINT64 Marks) { return __builtin_ctzll(Marks) / 8; }

inline UINT64 LoadWord(const CHAR8 *Text) {
  UINT64 Word;
  __builtin_memcpy(&Word, Text, sizeof(Word));  // x86 is little-endian: byte 0 is lowest
  return Word;
}

inline void StoreWord(CHAR8 *Text, UINT64 Word) { __builtin_memcpy(Text, &Word, sizeof(Word)); }

// Moves Count bytes (known to exist at both ends): words while eight are left, then a block
// of four, two and one for what the low bits of Count say is left. Nothing outside
// From[0, Count) is read, and nothing outside To[0, Count) is written. A block is a copy of
// fixed size, which the compiler emits as plain moves, never as a library call.
template <UINTN BYTES>
inline void CopyBlock(CHAR8 *To, const CHAR8 *From) {
  __builtin_memcpy(To, From, BYTES);
}

inline void CopyCharacters(CHAR8 *To, const CHAR8 *From, UINTN Count) {
  // Whole words only: vector code would need more setup than these short texts repay.
#pragma clang loop vectorize(disable)
  for (; Count >= 8; Count -= 8, To += 8, From += 8) {
    CopyBlock<8>(To, From);
  }
  if ((Count & 4) != 0) {
    CopyBlock<4>(To, From);
    To += 4;
    From += 4;
  }
  if ((Count & 2) != 0) {
    CopyBlock<2>(To, From);
    To += 2;
    From += 2;
  }
  if ((Count & 1) != 0) {
    To[0] = From[0];
  }
}

// Owns the caller's buffer: keeps one byte for the terminating zero and silently drops every
// character once the rest is full. Text is copied as a block of at most the room left, so
// the copy itself needs no check per character.
class PRINT_WRITER {
 public:
  PRINT_WRITER(CHAR8 *Buffer, UINTN BufferSize)
      : mBuffer(Buffer), mNext(Buffer), mLast(Buffer + BufferSize - 1) {}

  UINTN Room() const { return static_cast<UINTN>(mLast - mNext); }
  bool Full() const { return mNext == mLast; }

  void Put(const CHAR8 *Text, UINTN Length) {
    if (Length > Room()) {
      Length = Room();
    }
    CopyCharacters(mNext, Text, Length);
    mNext += Length;
  }

  // Copies the run of plain characters that starts at Text and returns where it ends, or
  // where the buffer filled up. While sixteen characters are known to exist (Text up to
  // Limit) and sixteen fit, two words are stored and searched at once. They are stored whole
  // before the run's end is known: characters past the end are inside the room and are
  // written over by what follows or left past the terminating zero. The search stops at the
  // lowest mark; when that is a plain character (a control character other than a line end,
  // or a byte of 0x80 or above), or fewer than sixteen characters are left, the rest of the
  // run is measured a character at a time and copied as one block.
  const CHAR8 *PutRun(const CHAR8 *Text, const CHAR8 *Limit) {
    INTN Known = Limit - Text;  // 0 or less when nothing is known past Text
    INTN Span = Known < static_cast<INTN>(Room()) ? Known : static_cast<INTN>(Room());
    INTN Index = 0;
    for (const INTN LastPair = Span - 16; Index <= LastPair; Index += 16) {
      UINT64 First = LoadWord(Text + Index);
      UINT64 Second = LoadWord(Text + Index + 8);
      StoreWord(mNext + Index, First);
      StoreWord(mNext + Index + 8, Second);
      UINT64 Either = MarkPossibleRunEndsInTopBits(First) | MarkPossibleRunEndsInTopBits(Second);
      if (__builtin_expect((Either & TOP_BITS) != 0, 0)) {
        UINT64 FirstMarks = MarkPossibleRunEnds(First);
        Index += FirstMarks != 0 ? LowestMarkedByte(FirstMarks)
                                 : 8 + LowestMarkedByte(MarkPossibleRunEnds(Second));
        if (EndsText(static_cast<UINT8>(Text[Index]), RUN_END_MASK)) {
          mNext += Index;
          return Text + Index;
        }
        break;
      }
    }
    mNext += Index;
    Text += Index;
    UINTN Length = MeasureText(Text, RUN_END_MASK, Room());
    Put(Text, Length);
    return Text + Length;
  }

  // A pair of characters, here always a line end: stored at once when both fit.
  void PutPair(const CHAR8 *Pair) {
    if (Room() >= 2) {
      CopyBlock<2>(mNext, Pair);
      mNext += 2;
    } else {
      Put(Pair, 2);
    }
  }

  UINTN Finish() {
    *mNext = '\0';
    return static_cast<UINTN>(mNext - mBuffer);
  }

 private:
  CHAR8 *mBuffer;
  CHAR8 *mNext;
  CHAR8 *mLast;  // the byte kept for the terminating zero
};

// Writes the format from Format on and stops as soon as the buffer is full, before the rest
// of the format is looked at or another argument is taken. Arguments is handed on from
// AsciiVSPrint, whose caller ends the list; each conversion takes its argument here, in
// format order. A conversion works out the text it adds (Text, Length), and the one Put
// after the switch writes it.
void WriteFormat(const CHAR8 *Format, const CHAR8 *Limit, va_list Arguments, PRINT_WRITER *Writer) {
  for (;;) {
    // A plain character starts a run: copied whole, up to the character that ends it.
    if (!EndsText(static_cast<UINT8>(Format[0]), RUN_END_MASK)) {
      Format = Writer->PutRun(Format, Limit);
      if (Writer->Full()) {
        return;
      }
    }
    const CHAR8 *Text = CR_LF;
    UINTN Length;
    CHAR8 Digits[11];  // a sign and ten decimal digits, or eight hex digits, from the end
    switch (Format[0]) {
      case '\0':
        return;
      case '\n':
        // LF, or an LF CR pair: CR LF on the wire.
        Writer->PutPair(CR_LF);
        Format += Format[1] == '\r' ? 2 : 1;
        // Most formats end with their line feed: done without another pass.
        if (Format[0] == '\0' || Writer->Full()) {
          return;
        }
        continue;
      case '\r':
        // A CR LF pair stays one line end; a CR on its own is plain text.
        Length = Format[1] == '\n' ? 2 : 1;
        Format += Length;
        break;
      default: {
        // '%': PutRun stops at nothing else.
        CHAR8 Conversion = Format[1];
        Text = Format;
        Length = 2;  // not a conversion of this formatter: both characters as they stand
        Format += 2;
        if (Conversion == '\0') {
          // A trailing % stands for itself.
          Format--;
          Length = 1;
        } else if (Conversion == '%') {
          Text++;
          Length = 1;
        } else if (Conversion == 'a') {
          Text = va_arg(Arguments, const CHAR8 *);
          if (Text == nullptr) {
            Text = NULL_STRING_TEXT;
          }
          Length = MeasureText(Text, STRING_END_MASK, Writer->Room());
        } else if (Conversion == 'd' || Conversion == 'r') {
          // %d: the low 32 bits as signed decimal; %r: the status's name, or the low 32 bits
          // as eight hex digits. EFI_STATUS is UINTN.
          UINTN Argument = va_arg(Arguments, UINTN);
          UINT32 Magnitude = static_cast<UINT32>(Argument);
          UINT32 Base = 16;
          UINTN Width = 8;
          bool Negative = false;
          UINTN Name = STATUS_NAME_COUNT;
          if (Conversion == 'd') {
            Base = 10;
            Width = 1;
            // Negate in unsigned arithmetic so that the most negative value has a magnitude
            // too.
            Negative = static_cast<INT32>(Magnitude) < 0;
            if (Negative) {
              Magnitude = 0U - Magnitude;
            }
          } else {
            Name = StatusNameIndex(Argument);
          }
          if (Name < STATUS_NAME_COUNT) {
            Text = StatusNameText(Name);
            Length = StatusNameLength(Name);
          } else {
            CHAR8 *End = Digits + sizeof(Digits);
            CHAR8 *Next = End;
            do {
              UINT32 Digit = Magnitude % Base;
              *--Next = static_cast<CHAR8>(Digit < 10 ? '0' + Digit : 'A' - 10 + Digit);
              Magnitude /= Base;
            } while (Magnitude != 0 || Next > End - Width);
            if (Negative) {
              *--Next = '-';
            }
            Text = Next;
            Length = static_cast<UINTN>(End - Next);
          }
        }
        break;
      }
    }
    Writer->Put(Text, Length);
    if (Writer->Full()) {
      return;
    }
  }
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
  PRINT_WRITER Writer(Buffer, BufferSize);
  if (Format == nullptr) {
    return Writer.Finish();
  }

  if (!Writer.Full()) {
    WriteFormat(Format, Format + FormatSize, Marker, &Writer);
  }
  return Writer.Finish();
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
