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

// Every name the status conversion prints, back to back and each ended by a zero byte:
// status 0, the warnings 1 to 5, then the errors 1 to 33. One block of text with 16-bit
// offsets costs no relocation per name, unlike a table of pointers.
constexpr CHAR8 STATUS_NAME_TEXT[] =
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

// Where each name starts, and one more entry where the text ends, so that a name's length is
// the distance to the next start less its zero byte and printing a name needs no scan.
struct STATUS_NAME_OFFSETS {
  UINT16 Offset[STATUS_NAME_COUNT + 1];
};

// Worked out by the compiler from the text itself.
constexpr STATUS_NAME_OFFSETS FindStatusNameOffsets() {
  STATUS_NAME_OFFSETS Table = {};
  UINTN Name = 1;
  for (UINTN Index = 0; Index + 1 < sizeof(STATUS_NAME_TEXT) && Name < STATUS_NAME_COUNT; Index++) {
    if (STATUS_NAME_TEXT[Index] == '\0') {
      Table.Offset[Name++] = static_cast<UINT16>(Index + 1);
    }
  }
  Table.Offset[STATUS_NAME_COUNT] = static_cast<UINT16>(sizeof(STATUS_NAME_TEXT) - 1);
  return Table;
}

constexpr STATUS_NAME_OFFSETS STATUS_NAME_OFFSET_TABLE = FindStatusNameOffsets();

constexpr UINTN CountStatusNames() {
  UINTN Count = 0;
  for (UINTN Index = 0; Index + 1 < sizeof(STATUS_NAME_TEXT); Index++) {
    Count += STATUS_NAME_TEXT[Index] == '\0' ? 1 : 0;
  }
  return Count;
}
static_assert(CountStatusNames() == STATUS_NAME_COUNT, "one name per status");
static_assert(STATUS_NAME_TEXT[STATUS_NAME_OFFSET_TABLE.Offset[STATUS_NAME_COUNT] - 1] == '\0' &&
                  STATUS_NAME_TEXT[STATUS_NAME_OFFSET_TABLE.Offset[STATUS_NAME_COUNT] - 2] != '\0',
              "the end entry is one past the last name's zero byte");

// Which name Status has, as an index into STATUS_NAME_OFFSET_TABLE; STATUS_NAME_COUNT when it has
// none.
UINTN StatusNameIndex(EFI_STATUS Status) {
  if (!EFI_ERROR(Status)) {
    return Status < WARNING_COUNT ? Status : STATUS_NAME_COUNT;
  }
  UINT64 Code = Status & ~MAX_BIT;
  return Code >= 1 && Code <= ERROR_COUNT ? WARNING_COUNT + Code - 1 : STATUS_NAME_COUNT;
}

// The characters that end a run of plain format text: the terminator, the start of a
// conversion, a line feed, and a CR that may open a CR LF pair. All four lie below '&', so a
// single compare settles letters, digits and most punctuation; the mask settles the rest.
constexpr UINT64 RUN_END_MASK =
    (UINT64(1) << '\0') | (UINT64(1) << '\n') | (UINT64(1) << '\r') | (UINT64(1) << '%');

inline bool EndsRun(CHAR8 Character) {
  UINT8 Code = static_cast<UINT8>(Character);
  return Code <= '%' && ((RUN_END_MASK >> Code) & 1) != 0;
}

// Where the run of plain characters at Format ends: eight characters to a loop pass, each let
// through by one compare (every run end lies at or below '%', and so do only a few plain
// characters, the space among them); only a character that fails the compare is looked up in
// the mask. No character is read before the one ahead of it has been found non-zero, and the
// terminating zero ends every run, so the walk needs no other bound.
inline const CHAR8 *SkipPlainCharacters(const CHAR8 *Format) {
  for (;; Format += 8) {
    for (UINTN Index = 0; Index < 8; Index++) {
      UINT8 Code = static_cast<UINT8>(Format[Index]);
      if (__builtin_expect(Code <= '%', 0) && ((RUN_END_MASK >> Code) & 1) != 0) {
        return Format + Index;
      }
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

// The length of String, or Limit when that is less. Eight characters to a loop pass, so that
// the limit is checked once a pass: up to seven characters past the limit may be looked at,
// but no character is read before the one ahead of it has been found non-zero, so nothing
// past the terminating zero is read.
inline UINTN BoundedLength(const CHAR8 *String, UINTN Limit) {
  for (UINTN Length = 0;; Length += 8) {
    for (UINTN Index = 0; Index < 8; Index++) {
      if (String[Length + Index] == '\0') {
        return Length + Index < Limit ? Length + Index : Limit;
      }
    }
    if (Length + 8 >= Limit) {
      return Limit;
    }
  }
}

// Moves Count bytes (known to exist at both ends) a block at a time, with no loop for a tail:
// the last block overlaps the one before it, and so do the halves of a short copy. Nothing
// outside From[0, Count) is read, and nothing outside To[0, Count) is written. A block is a
// copy of fixed size, which the compiler emits as plain moves, never as a library call.
template <UINTN BYTES>
inline void CopyBlock(CHAR8 *To, const CHAR8 *From) {
  __builtin_memcpy(To, From, BYTES);
}

inline void CopyCharacters(CHAR8 *To, const CHAR8 *From, UINTN Count) {
  if (Count < 4) {
    if (Count >= 2) {
      CopyBlock<2>(To, From);
      CopyBlock<2>(To + Count - 2, From + Count - 2);
    } else if (Count == 1) {
      To[0] = From[0];
    }
  } else if (Count < 8) {
    CopyBlock<4>(To, From);
    CopyBlock<4>(To + Count - 4, From + Count - 4);
  } else if (Count < 16) {
    CopyBlock<8>(To, From);
    CopyBlock<8>(To + Count - 8, From + Count - 8);
  } else {
    // Whole blocks only: vector code would need more setup than these short texts repay.
#pragma clang loop vectorize(disable)
    for (UINTN Index = 0; Index + 16 < Count; Index += 16) {
      CopyBlock<16>(To + Index, From + Index);
    }
    CopyBlock<16>(To + Count - 16, From + Count - 16);
  }
}

// Owns the caller's buffer: keeps one byte for the terminating zero and silently drops every
// character once the rest is full. Text is copied as a block of at most the room left, so
// the copy itself needs no check per character.
class PRINT_WRITER {
 public:
  PRINT_WRITER(CHAR8 *Buffer, UINTN BufferSize)
      : mBuffer(Buffer), mNext(Buffer), mLast(Buffer + BufferSize - 1) {}

  bool Full() const { return mNext == mLast; }

  void Put(const CHAR8 *Text, UINTN Length) {
    UINTN Room = static_cast<UINTN>(mLast - mNext);
    if (Length > Room) {
      Length = Room;
    }
    CopyCharacters(mNext, Text, Length);
    mNext += Length;
  }

  void Put(const CHAR8 *String) { Put(String, BoundedLength(String, mLast - mNext)); }

  // Copies the run of plain characters that starts at Text and returns where it ends, or
  // where the word search stopped (see below). While sixteen characters are known to exist
  // (Text up to Limit) and sixteen fit, two words are stored and searched at once. They are
  // stored whole before the run's end is known: characters past the end are inside the room
  // and are written over by what follows or left past the terminating zero. The search stops
  // at the lowest mark, which may also be a plain character (a control character other than
  // a line end, or a byte of 0x80 or above); WriteFormat copies that one on its own. Whatever
  // is left of the run goes a character at a time and ends only at a run end.
  const CHAR8 *PutRun(const CHAR8 *Text, const CHAR8 *Limit) {
    INTN Known = Limit - Text;  // 0 or less when nothing is known past Text
    INTN Room = mLast - mNext;
    INTN Span = Known < Room ? Known : Room;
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
        mNext += Index;
        return Text + Index;
      }
    }
    mNext += Index;
    Text += Index;
    const CHAR8 *RunEnd = SkipPlainCharacters(Text);
    Put(Text, static_cast<UINTN>(RunEnd - Text));
    return RunEnd;
  }

  // A pair of characters, here always a line end: stored at once when both fit.
  void PutPair(const CHAR8 *Pair) {
    if (mLast - mNext >= 2) {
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

void PutDecimal(PRINT_WRITER *Writer, UINT32 LowBits) {
  INT32 Value = static_cast<INT32>(LowBits);
  // Negate in unsigned arithmetic so that the most negative value has a magnitude too.
  UINT32 Magnitude = Value < 0 ? 0U - LowBits : LowBits;
  CHAR8 Text[11];  // a sign and ten digits, filled from the end
  UINTN First = sizeof(Text);
  do {
    Text[--First] = static_cast<CHAR8>('0' + Magnitude % 10);
    Magnitude /= 10;
  } while (Magnitude != 0);
  if (Value < 0) {
    Text[--First] = '-';
  }
  Writer->Put(Text + First, sizeof(Text) - First);
}

void PutHex8(PRINT_WRITER *Writer, UINT32 Value) {
  CHAR8 Text[8];
  // Rare: kept a plain loop, so that no vector constants are set up on every call.
#pragma clang loop vectorize(disable) unroll(disable)
  for (UINTN Index = sizeof(Text); Index-- > 0; Value >>= 4) {
    UINT32 Digit = Value & 0xF;
    Text[Index] = static_cast<CHAR8>(Digit < 10 ? '0' + Digit : 'A' - 10 + Digit);
  }
  Writer->Put(Text, sizeof(Text));
}

void PutStatus(PRINT_WRITER *Writer, EFI_STATUS Status) {
  UINTN Index = StatusNameIndex(Status);
  if (Index < STATUS_NAME_COUNT) {
    UINTN Start = STATUS_NAME_OFFSET_TABLE.Offset[Index];
    Writer->Put(STATUS_NAME_TEXT + Start, STATUS_NAME_OFFSET_TABLE.Offset[Index + 1] - Start - 1);
  } else {
    PutHex8(Writer, static_cast<UINT32>(Status));
  }
}

// Writes the format from Format on and stops as soon as the buffer is full, before the rest
// of the format is looked at or another argument is taken. Arguments is handed on from
// AsciiVSPrint, whose caller ends the list; each conversion takes its argument here, in
// format order.
void WriteFormat(const CHAR8 *Format, const CHAR8 *Limit, va_list Arguments, PRINT_WRITER *Writer) {
  for (;;) {
    // A plain character starts a run: copied whole, up to the character that ends it.
    if (__builtin_expect(static_cast<UINT8>(Format[0]) > '%', 1) || !EndsRun(Format[0])) {
      Format = Writer->PutRun(Format, Limit);
      if (Writer->Full()) {
        return;
      }
    }
    switch (Format[0]) {
      case '\0':
        return;
      case '\n':
        // LF, or an LF CR pair: CR LF on the wire.
        Writer->PutPair(CR_LF);
        Format += Format[1] == '\r' ? 2 : 1;
        // Most formats end with their line feed: done without another pass.
        if (Format[0] == '\0') {
          return;
        }
        break;
      case '\r': {
        // A CR LF pair stays one line end; a CR on its own is plain text.
        UINTN Length = Format[1] == '\n' ? 2 : 1;
        Writer->Put(CR_LF, Length);
        Format += Length;
        break;
      }
      default: {
        if (Format[0] != '%') {
          // Where the word search stopped at a plain character: a tab or another control
          // character, or a byte of 0x80 or above. It is copied as it stands.
          Writer->Put(Format, 1);
          Format++;
          break;
        }
        CHAR8 Conversion = Format[1];
        Format += 2;
        if (Conversion == 'a') {
          const CHAR8 *String = va_arg(Arguments, const CHAR8 *);
          Writer->Put(String != nullptr ? String : NULL_STRING_TEXT);
        } else if (Conversion == 'd') {
          PutDecimal(Writer, static_cast<UINT32>(va_arg(Arguments, UINTN)));
        } else if (Conversion == 'r') {
          PutStatus(Writer, va_arg(Arguments, EFI_STATUS));
        } else if (Conversion == '%') {
          Writer->Put(Format - 1, 1);
        } else if (Conversion == '\0') {
          // A trailing % stands for itself.
          Format--;
          Writer->Put(Format - 1, 1);
        } else {
          // Not a conversion of this formatter: both characters as they stand.
          Writer->Put(Format - 2, 2);
        }
        break;
      }
    }
    if (Writer->Full()) {
      return;
    }
  }
}

}  // namespace

const CHAR8 *EfiStatusName(EFI_STATUS Status) {
  UINTN Index = StatusNameIndex(Status);
  return Index < STATUS_NAME_COUNT ? STATUS_NAME_TEXT + STATUS_NAME_OFFSET_TABLE.Offset[Index]
                                   : nullptr;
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
