// Formatted print: walk the format once, copy each run of plain characters as one block (a
// literal's runs found a word at a time), turn each line end and conversion into characters,
// and write everything through a writer that owns the fixed buffer. Every DEBUG and
// assertion line of the module passes through here on its way to the serial console, so
// nothing here may read past the end of the format or of a string argument, or write past
// the buffer, whatever the format or its arguments.
#include "Product/Kit/PrintLib.h"

namespace {

constexpr CHAR8 NULL_STRING_TEXT[] = "<null string>";
// What a line end in the format puts on the wire.
constexpr CHAR8 CR_LF[] = "\r\n";

// The names the status conversion prints: status 0, the warnings 1 to 5, then the errors 1 to
// 33. Only the compiler reads this list: the image holds the table built from it below.
constexpr const CHAR8 *STATUS_NAMES[] = {
    "Success",
    "Warning Unknown Glyph",
    "Warning Delete Failure",
    "Warning Write Failure",
    "Warning Buffer Too Small",
    "Warning Stale Data",
    "Load Error",
    "Invalid Parameter",
    "Unsupported",
    "Bad Buffer Size",
    "Buffer Too Small",
    "Not Ready",
    "Device Error",
    "Write Protected",
    "Out of Resources",
    "Volume Corrupt",
    "Volume Full",
    "No Media",
    "Media changed",
    "Not Found",
    "Access Denied",
    "No Response",
    "No mapping",
    "Time out",
    "Not started",
    "Already started",
    "Aborted",
    "ICMP Error",
    "TFTP Error",
    "Protocol Error",
    "Incompatible Version",
    "Security Violation",
    "CRC Error",
    "End of Media",
    "Reserved (29)",
    "Reserved (30)",
    "End of File",
    "Invalid Language",
    "Compromised Data",
};

constexpr UINT64 WARNING_COUNT = 6;  // status 0 and the warnings 1 to 5
constexpr UINT64 ERROR_COUNT = 33;
constexpr UINTN STATUS_NAME_COUNT = WARNING_COUNT + ERROR_COUNT;
static_assert(sizeof(STATUS_NAMES) / sizeof(STATUS_NAMES[0]) == STATUS_NAME_COUNT,
              "one name per status");

// The names share most of their words (Warning, Error, Buffer, Too Small, Not, Volume, ...), so
// the image keeps each word once and every name as the list of its words, joined by one space
// when printed. A word starts at an even offset of the word text and has the top bit set on its
// last character; a name's word is that offset halved, one byte. Each name's words run from its
// Start entry to the next one's.
constexpr UINT8 WORD_END = 0x80;

constexpr bool EndsWord(CHAR8 Character) { return (static_cast<UINT8>(Character) & WORD_END) != 0; }
constexpr CHAR8 WithoutWordEnd(CHAR8 Character) {
  return static_cast<CHAR8>(static_cast<UINT8>(Character) & ~WORD_END);
}

constexpr UINTN WordLength(const CHAR8 *Text) {
  UINTN Length = 0;
  while (Text[Length] != '\0' && Text[Length] != ' ') {
    Length++;
  }
  return Length;
}

// The sizes of the table, counted before it is built.
struct STATUS_NAME_SIZES {
  UINTN WordText;  // bytes of word text, padding included
  UINTN Words;     // words of every name, repeats included
  UINTN Longest;   // characters of the longest name
};

// Where the word Text[0, Length) starts in Words[0, Used), or Used when it is not there yet.
constexpr UINTN FindWord(const CHAR8 *Words, UINTN Used, const CHAR8 *Text, UINTN Length) {
  for (UINTN Start = 0; Start < Used;) {
    UINTN End = Start;
    while (!EndsWord(Words[End])) {
      End++;
    }
    bool Same = End + 1 - Start == Length;
    for (UINTN Index = 0; Same && Index < Length; Index++) {
      Same = WithoutWordEnd(Words[Start + Index]) == Text[Index];
    }
    if (Same) {
      return Start;
    }
    Start = (End + 2) & ~UINTN(1);
  }
  return Used;
}

// The table, laid out by Build; the sizes come from a first pass of the same code.
template <UINTN WORD_TEXT_SIZE, UINTN WORD_COUNT>
struct STATUS_NAME_WORDS {
  CHAR8 WordText[WORD_TEXT_SIZE];
  UINT8 Word[WORD_COUNT];
  UINT8 Start[STATUS_NAME_COUNT + 1];

  // Lays out every word once, in the order of first use, and returns the sizes it took. Run on
  // a table too big for the result (the first pass), it only counts.
  constexpr STATUS_NAME_SIZES Build() {
    STATUS_NAME_SIZES Sizes = {0, 0, 0};
    for (UINTN Name = 0; Name < STATUS_NAME_COUNT; Name++) {
      Start[Name] = static_cast<UINT8>(Sizes.Words);
      const CHAR8 *Text = STATUS_NAMES[Name];
      UINTN Characters = 0;
      for (;;) {
        UINTN Length = WordLength(Text);
        UINTN At = FindWord(WordText, Sizes.WordText, Text, Length);
        if (At == Sizes.WordText) {
          for (UINTN Index = 0; Index < Length; Index++) {
            WordText[At + Index] = Text[Index];
          }
          WordText[At + Length - 1] = static_cast<CHAR8>(Text[Length - 1] | WORD_END);
          Sizes.WordText = (At + Length + 1) & ~UINTN(1);
        }
        Word[Sizes.Words++] = static_cast<UINT8>(At / 2);
        Characters += Length;
        Text += Length;
        if (*Text++ == '\0') {
          break;
        }
        Characters++;
      }
      Sizes.Longest = Characters > Sizes.Longest ? Characters : Sizes.Longest;
    }
    Start[STATUS_NAME_COUNT] = static_cast<UINT8>(Sizes.Words);
    return Sizes;
  }
};

constexpr STATUS_NAME_SIZES MeasureStatusNames() {
  STATUS_NAME_WORDS<1024, 256> Counting = {};
  return Counting.Build();
}
constexpr STATUS_NAME_SIZES STATUS_NAME_SIZE = MeasureStatusNames();
static_assert(STATUS_NAME_SIZE.WordText <= 2 * 256 && STATUS_NAME_SIZE.Words < 256,
              "a word's offset halved and a name's first word each fit a byte");
static_assert(STATUS_NAME_SIZE.Longest < STATUS_NAME_BUFFER_SIZE, "the longest name fits");

using STATUS_NAME_TABLE = STATUS_NAME_WORDS<STATUS_NAME_SIZE.WordText, STATUS_NAME_SIZE.Words>;

constexpr STATUS_NAME_TABLE BuildStatusNames() {
  STATUS_NAME_TABLE Table = {};
  Table.Build();
  return Table;
}

constexpr STATUS_NAME_TABLE STATUS_NAME_WORD_TABLE = BuildStatusNames();

// Which name Status has, as an index into STATUS_NAMES; STATUS_NAME_COUNT when it has none.
// Written into the formatter, like WriteStatusName, so that the image has one copy of each.
__attribute__((always_inline)) inline UINTN StatusNameIndex(EFI_STATUS Status) {
  // A warning (or success) is its own index; error n follows them as WARNING_COUNT + n - 1,
  // and error 0 wraps round to no name.
  UINT64 Error = Status >> 63;
  UINT64 Code = (Status & ~MAX_BIT) - Error;
  return Code < WARNING_COUNT + Error * (ERROR_COUNT - WARNING_COUNT) ? Code + Error * WARNING_COUNT
                                                                      : STATUS_NAME_COUNT;
}

// Writes name Index (below STATUS_NAME_COUNT) from its words to Name and returns its length;
// no terminating zero. A character at a time: the compiler's check of the table below.
constexpr UINTN SpellStatusName(UINTN Index, CHAR8 *Name) {
  const STATUS_NAME_TABLE &Table = STATUS_NAME_WORD_TABLE;
  CHAR8 *Next = Name;
  for (UINTN Word = Table.Start[Index];;) {
    const CHAR8 *Text = Table.WordText + 2 * UINTN(Table.Word[Word]);
    CHAR8 Character = '\0';
    do {
      Character = *Text++;
      *Next++ = WithoutWordEnd(Character);
    } while (!EndsWord(Character));
    if (++Word == Table.Start[Index + 1]) {
      return static_cast<UINTN>(Next - Name);
    }
    *Next++ = ' ';
  }
}

constexpr bool SameText(const CHAR8 *Text, const CHAR8 *Other, UINTN Length) {
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Text[Index] != Other[Index]) {
      return false;
    }
  }
  return Other[Length] == '\0';
}

// The words give back every name as it is written in STATUS_NAMES.
constexpr bool EveryNameComesBack() {
  for (UINTN Index = 0; Index < STATUS_NAME_COUNT; Index++) {
    CHAR8 Name[STATUS_NAME_BUFFER_SIZE] = {};
    if (!SameText(Name, STATUS_NAMES[Index], SpellStatusName(Index, Name))) {
      return false;
    }
  }
  return true;
}
static_assert(EveryNameComesBack(), "the word table spells every name");

constexpr UINT64 EVERY_BYTE = 0x0101010101010101;
constexpr UINT64 TOP_BITS = EVERY_BYTE * 0x80;

inline UINT64 LoadWord(const CHAR8 *Text) {
  UINT64 Word;
  __builtin_memcpy(&Word, Text, sizeof(Word));  // x86 is little-endian: byte 0 is lowest
  return Word;
}

inline void StoreWord(CHAR8 *Text, UINT64 Word) { __builtin_memcpy(Text, &Word, sizeof(Word)); }

// No word is longer than two machine words: each is moved as sixteen bytes, and its length is
// where the first top bit lies. The sixteen bytes may run past the word text into the rest of
// the table, never past the table.
constexpr UINTN WORD_MOVE = 16;
static_assert(sizeof(STATUS_NAME_TABLE) >= STATUS_NAME_SIZE.WordText + WORD_MOVE,
              "every word's sixteen bytes lie inside the table");
constexpr UINTN STATUS_NAME_SCRATCH_SIZE = STATUS_NAME_SIZE.Longest + WORD_MOVE;

// The same as SpellStatusName, a word at a time: Name needs STATUS_NAME_SCRATCH_SIZE bytes,
// since each word is stored as sixteen bytes and what lies past it is written over or left.
__attribute__((always_inline)) inline UINTN WriteStatusName(UINTN Index, CHAR8 *Name) {
  const STATUS_NAME_TABLE &Table = STATUS_NAME_WORD_TABLE;
  const UINT8 *Word = Table.Word + Table.Start[Index];
  const UINT8 *LastWord = Table.Word + Table.Start[Index + 1] - 1;
  CHAR8 *Next = Name;
  for (;;) {
    const CHAR8 *Text = Table.WordText + 2 * UINTN(*Word);
    UINT64 Low = LoadWord(Text);
    UINT64 High = LoadWord(Text + 8);
    StoreWord(Next, Low);
    StoreWord(Next + 8, High);
    UINT64 Ends = Low & TOP_BITS;
    Next += Ends != 0 ? __builtin_ctzll(Ends) / 8 + 1 : __builtin_ctzll(High & TOP_BITS) / 8 + 9;
    Next[-1] = WithoutWordEnd(Next[-1]);
    if (Word++ == LastWord) {
      return static_cast<UINTN>(Next - Name);
    }
    *Next++ = ' ';
  }
}

// The characters that end a run of plain format text: the terminator, the start of a
// conversion, a line feed, and a CR that may open a CR LF pair. All four lie at or below '%',
// so a single compare settles letters, digits and most punctuation; the mask settles the rest.
constexpr UINT64 RUN_END_MASK =
    (UINT64(1) << '\0') | (UINT64(1) << '\n') | (UINT64(1) << '\r') | (UINT64(1) << '%');

inline bool EndsRun(CHAR8 Character) {
  UINT8 Code = static_cast<UINT8>(Character);
  return __builtin_expect(Code <= '%', 0) && ((RUN_END_MASK >> Code) & 1) != 0;
}

// Marks bytes of an eight-character word that may end a run: the top bit of a byte is set in
// the result when the byte is a control character (below the space) or '%', which takes in
// all four run ends, and may also be set for a byte of 0x80 or above. The exclusive or with 5
// moves '%' to the space and keeps every control character below it, and leaves every other
// character from the space up at 0x21 or above; taking 0x21 away then borrows, and sets the
// top bit, in exactly the bytes that were a control character or '%'. Below the lowest such
// byte nothing borrows, so the lowest mark is exact: it is a run end, a plain control
// character such as a tab, or a high byte, and only then is the byte itself looked at. Bytes
// above the lowest mark may be marked falsely and are never used.
inline UINT64 MarkPossibleRunEnds(UINT64 Word) {
  return ((Word ^ (EVERY_BYTE * 5)) - EVERY_BYTE * 0x21) & TOP_BITS;
}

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

// Moves Count bytes (known to exist at both ends) a word at a time, with no loop for a tail:
// the last word overlaps the one before it, and so do the halves of a copy of four to seven
// bytes; fewer go a byte at a time. Nothing outside From[0, Count) is read, and nothing
// outside To[0, Count) is written. A word is a copy of fixed size, which the compiler emits as
// plain moves, never as a library call.
template <UINTN BYTES>
inline void CopyBlock(CHAR8 *To, const CHAR8 *From) {
  __builtin_memcpy(To, From, BYTES);
}

inline void CopyCharacters(CHAR8 *To, const CHAR8 *From, UINTN Count) {
  if (Count >= 8) {
    // Whole words only: vector code would need more setup than these short texts repay.
#pragma clang loop vectorize(disable) unroll(disable)
    for (UINTN Index = 0; Index + 8 < Count; Index += 8) {
      CopyBlock<8>(To + Index, From + Index);
    }
    CopyBlock<8>(To + Count - 8, From + Count - 8);
  } else if (Count >= 4) {
    CopyBlock<4>(To, From);
    CopyBlock<4>(To + Count - 4, From + Count - 4);
  } else {
#pragma clang loop vectorize(disable) unroll(disable)
    for (UINTN Index = 0; Index < Count; Index++) {
      To[Index] = From[Index];
    }
  }
}

// Copies Text to Next, at most the room left before Last (the byte kept for the terminating
// zero), and returns where the copy ends: every character past the room is dropped. Text is
// copied as a block of at most the room left, so the copy itself needs no check per character.
// The writer's place is a value, not a field in memory, so that the compiler keeps it in a
// register: a character store could otherwise alias it.
CHAR8 *Put(CHAR8 *Next, CHAR8 *Last, const CHAR8 *Text, UINTN Length) {
  UINTN Room = static_cast<UINTN>(Last - Next);
  if (Length > Room) {
    Length = Room;
  }
  CopyCharacters(Next, Text, Length);
  return Next + Length;
}

// The digits of a %d (the low 32 bits, signed) or of an unnamed %r (eight upper-case hex
// digits of the low 32 bits), written backwards so that they end at End; returns where they
// start.
CHAR8 *WriteNumber(CHAR8 *End, UINT32 Value, bool Hex) {
  UINT32 Base = 10;
  INTN Digits = 1;
  bool Negative = false;
  if (Hex) {
    Base = 16;
    Digits = 8;
  } else if (static_cast<INT32>(Value) < 0) {
    // Negate in unsigned arithmetic so that the most negative value has a magnitude too.
    Value = 0U - Value;
    Negative = true;
  }
  do {
    UINT32 Digit = Value % Base;
    *--End = static_cast<CHAR8>(Digit < 10 ? '0' + Digit : 'A' - 10 + Digit);
    Value /= Base;
  } while (--Digits > 0 || Value != 0);
  if (Negative) {
    *--End = '-';
  }
  return End;
}

// Writes the format from Format on and stops as soon as the buffer is full, before the rest
// of the format is looked at or another argument is taken. Arguments is handed on from
// AsciiVSPrint, whose caller ends the list; each conversion takes its argument here, in
// format order.
// Returns where the text ends, for the terminating zero.
CHAR8 *WriteFormat(const CHAR8 *Format, const CHAR8 *Limit, va_list Arguments, CHAR8 *Next,
                   CHAR8 *Last) {
  while (Next != Last) {
    // A run of plain characters. While eight characters are known to exist (up to Limit) and
    // eight fit, they are stored as one word and then searched; characters stored past the
    // run's end are inside the room and are written over by what follows or left past the
    // terminating zero. The search stops at the lowest mark, which may also be a plain
    // character (a tab, a byte of 0x80 or above); from there the run goes a character at a
    // time, and ends only at a run end.
    INTN Known = Limit - Format;  // 0 or less when nothing is known past Format
    INTN Span = Known < Last - Next ? Known : Last - Next;
    INTN Index = 0;
    for (; Index + 8 <= Span; Index += 16) {
      UINT64 Word = LoadWord(Format + Index);
      StoreWord(Next + Index, Word);
      UINT64 Marks = MarkPossibleRunEnds(Word);
      if (__builtin_expect(Marks != 0, 0)) {
        Index += __builtin_ctzll(Marks) / 8;
        break;
      }
      // Two words to a pass where sixteen characters are known and fit.
      if (Index + 16 > Span) {
        Index += 8;
        break;
      }
      Word = LoadWord(Format + Index + 8);
      StoreWord(Next + Index + 8, Word);
      Marks = MarkPossibleRunEnds(Word);
      if (__builtin_expect(Marks != 0, 0)) {
        Index += 8 + __builtin_ctzll(Marks) / 8;
        break;
      }
    }
    Format += Index;
    Next += Index;
    const CHAR8 *RunEnd = Format;
    while (!EndsRun(*RunEnd)) {
      RunEnd++;
    }
    if (RunEnd != Format) {
      Next = Put(Next, Last, Format, static_cast<UINTN>(RunEnd - Format));
      Format = RunEnd;
    }
    CHAR8 Character = Format[0];
    if (Character == '\0' || Next == Last) {
      return Next;
    }
    // What the character at Format turns into, and how many format characters that takes.
    const CHAR8 *Text = Format;
    UINTN Length = 2;
    UINTN Taken = 2;
    if (Character != '%') {
      // A line end. LF alone, LF CR and CR LF are one CR LF on the wire; a lone CR stays. The
      // next character is the partner of this one when the two differ in the bits that tell
      // LF from CR.
      UINTN Pair = (Character ^ Format[1]) == ('\n' ^ '\r') ? 1 : 0;
      Taken = 1 + Pair;
      Length = 1 + (Pair | (Character == '\n' ? 1 : 0));
      Format += Taken;
      if (Last - Next >= 2) {
        // Both characters stored at once; a lone CR's LF lies past it, inside the room.
        CopyBlock<2>(Next, CR_LF);
        Next += Length;
      } else {
        Next = Put(Next, Last, CR_LF, Length);
      }
      // Most formats end with their line feed: done without another pass.
      if (Format[0] == '\0') {
        return Next;
      }
      continue;
    }
    CHAR8 Conversion = Format[1];
    CHAR8 Scratch[STATUS_NAME_SCRATCH_SIZE];  // a status name or digits
    if (Conversion == '\0') {
      // A trailing % stands for itself.
      Length = Taken = 1;
    } else if (Conversion == '%') {
      Length = 1;
    } else if (Conversion == 'a') {
      Text = va_arg(Arguments, const CHAR8 *);
      if (Text == nullptr) {
        Text = NULL_STRING_TEXT;
      }
      Length = BoundedLength(Text, static_cast<UINTN>(Last - Next));
    } else if (Conversion == 'd' || Conversion == 'r') {
      // %d takes a UINTN and %r an EFI_STATUS: both one 64-bit argument.
      UINT64 Value = va_arg(Arguments, UINT64);
      UINTN Index = Conversion == 'r' ? StatusNameIndex(Value) : STATUS_NAME_COUNT;
      if (Index < STATUS_NAME_COUNT) {
        Text = Scratch;
        Length = WriteStatusName(Index, Scratch);
      } else {
        Text =
            WriteNumber(Scratch + sizeof(Scratch), static_cast<UINT32>(Value), Conversion == 'r');
        Length = static_cast<UINTN>(Scratch + sizeof(Scratch) - Text);
      }
    }
    // Any other character after %: both characters as they stand.
    Next = Put(Next, Last, Text, Length);
    Format += Taken;
  }
  return Next;
}

}  // namespace

UINTN EfiStatusName(EFI_STATUS Status, CHAR8 (&Name)[STATUS_NAME_BUFFER_SIZE]) {
  UINTN Index = StatusNameIndex(Status);
  UINTN Length = Index < STATUS_NAME_COUNT ? SpellStatusName(Index, Name) : 0;
  Name[Length] = '\0';
  return Length;
}

UINTN AsciiVSPrintSized(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, UINTN FormatSize,
                        va_list Marker) {
  if (Buffer == nullptr || BufferSize == 0) {
    return 0;
  }
  // One byte is kept for the terminating zero; every character past the rest is dropped.
  CHAR8 *Next = Buffer;
  if (Format != nullptr) {
    Next = WriteFormat(Format, Format + FormatSize, Marker, Buffer, Buffer + BufferSize - 1);
  }
  *Next = '\0';
  return static_cast<UINTN>(Next - Buffer);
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
