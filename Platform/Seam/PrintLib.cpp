// Formatted print: parse one section of the format, convert it, write it through a writer
// that owns the fixed buffer. Every DEBUG and assertion line of the module passes through
// here on its way to the serial console, so nothing here may write past the buffer, whatever
// the format or its arguments.
#include "Platform/Seam/PrintLib.h"

namespace {

constexpr CHAR8 kNullStringText[] = "<null string>";

// Every name the status conversion prints, back to back and each ended by a zero byte:
// status 0, the warnings 1 to 5, then the errors 1 to 33. One block of text with 16-bit
// offsets costs no relocation per name, unlike a table of pointers.
constexpr CHAR8 kStatusNameText[] =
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

constexpr UINT64 kWarningCount = 6;  // status 0 and the warnings 1 to 5
constexpr UINT64 kErrorCount = 33;
constexpr UINTN kStatusNameCount = kWarningCount + kErrorCount;

struct STATUS_NAME_OFFSETS {
  UINT16 Offset[kStatusNameCount];
};

// Where each name starts, worked out by the compiler from the text itself.
constexpr STATUS_NAME_OFFSETS FindStatusNameOffsets() {
  STATUS_NAME_OFFSETS Table = {};
  UINTN Name = 1;
  for (UINTN Index = 0; Index + 1 < sizeof(kStatusNameText) && Name < kStatusNameCount; Index++) {
    if (kStatusNameText[Index] == '\0') {
      Table.Offset[Name++] = static_cast<UINT16>(Index + 1);
    }
  }
  return Table;
}

constexpr STATUS_NAME_OFFSETS kStatusNameOffsets = FindStatusNameOffsets();

constexpr UINTN CountStatusNames() {
  UINTN Count = 0;
  for (UINTN Index = 0; Index + 1 < sizeof(kStatusNameText); Index++) {
    Count += kStatusNameText[Index] == '\0' ? 1 : 0;
  }
  return Count;
}
static_assert(CountStatusNames() == kStatusNameCount, "one name per status");

// One piece of the format: a run of plain characters, a line end, or one conversion.
enum class SECTION_KIND : UINT8 {
  Text,     // Text/TextLength copied as they stand (plain characters, unknown conversions)
  LineEnd,  // "\n", "\r\n" or "\n\r" in the format: CR LF on the wire
  String,   // %a
  Decimal,  // %d
  Status,   // %r
};

struct FORMAT_SECTION {
  SECTION_KIND Kind;
  const CHAR8 *Text;
  UINTN TextLength;
};

// Parses the section that starts at Format (not at its terminating zero) and returns where
// the next one starts.
const CHAR8 *ParseSection(const CHAR8 *Format, FORMAT_SECTION *Section) {
  Section->Kind = SECTION_KIND::Text;
  Section->Text = Format;
  Section->TextLength = 0;

  if (Format[0] == '\n') {
    Section->Kind = SECTION_KIND::LineEnd;
    return Format + (Format[1] == '\r' ? 2 : 1);
  }
  if (Format[0] == '\r' && Format[1] == '\n') {
    Section->Kind = SECTION_KIND::LineEnd;
    return Format + 2;
  }
  if (Format[0] == '%') {
    switch (Format[1]) {
      case 'a':
        Section->Kind = SECTION_KIND::String;
        return Format + 2;
      case 'd':
        Section->Kind = SECTION_KIND::Decimal;
        return Format + 2;
      case 'r':
        Section->Kind = SECTION_KIND::Status;
        return Format + 2;
      case '%':
        Section->Text = Format + 1;
        Section->TextLength = 1;
        return Format + 2;
      case '\0':
        // A trailing % stands for itself.
        Section->TextLength = 1;
        return Format + 1;
      default:
        // Not a conversion of this formatter: both characters as they stand.
        Section->TextLength = 2;
        return Format + 2;
    }
  }

  // Plain characters up to the next conversion or line end. A lone CR is plain text.
  UINTN Length = 0;
  while (Format[Length] != '\0' && Format[Length] != '%' && Format[Length] != '\n' &&
         !(Format[Length] == '\r' && Format[Length + 1] == '\n')) {
    Length++;
  }
  Section->TextLength = Length;
  return Format + Length;
}

// Owns the caller's buffer: keeps one byte for the terminating zero and silently drops every
// character once the rest is full.
class PRINT_WRITER {
 public:
  PRINT_WRITER(CHAR8 *Buffer, UINTN BufferSize)
      : mBuffer(Buffer), mCapacity(BufferSize - 1), mLength(0) {}

  bool Full() const { return mLength >= mCapacity; }

  void Put(CHAR8 Character) {
    if (!Full()) {
      mBuffer[mLength++] = Character;
    }
  }

  void Put(const CHAR8 *Text, UINTN Length) {
    for (UINTN Index = 0; Index < Length && !Full(); Index++) {
      mBuffer[mLength++] = Text[Index];
    }
  }

  void Put(const CHAR8 *String) {
    for (; *String != '\0' && !Full(); String++) {
      mBuffer[mLength++] = *String;
    }
  }

  UINTN Finish() {
    mBuffer[mLength] = '\0';
    return mLength;
  }

 private:
  CHAR8 *mBuffer;
  UINTN mCapacity;
  UINTN mLength;
};

// The argument list, held by value so that it can be handed on by pointer on every ABI
// (on some, va_list is an array type that a parameter only holds as a pointer).
struct PRINT_ARGUMENTS {
  va_list List;
};

void PutDecimal(PRINT_WRITER *Writer, UINT32 LowBits) {
  INT32 Value = static_cast<INT32>(LowBits);
  // Negate in unsigned arithmetic so that the most negative value has a magnitude too.
  UINT32 Magnitude = Value < 0 ? 0U - LowBits : LowBits;
  CHAR8 Digits[10];
  UINTN Count = 0;
  do {
    Digits[Count++] = static_cast<CHAR8>('0' + Magnitude % 10);
    Magnitude /= 10;
  } while (Magnitude != 0);
  if (Value < 0) {
    Writer->Put('-');
  }
  while (Count > 0) {
    Writer->Put(Digits[--Count]);
  }
}

void PutHex8(PRINT_WRITER *Writer, UINT32 Value) {
  constexpr CHAR8 kHexDigits[] = "0123456789ABCDEF";
  for (int Shift = 28; Shift >= 0; Shift -= 4) {
    Writer->Put(kHexDigits[(Value >> Shift) & 0xF]);
  }
}

void WriteSection(const FORMAT_SECTION &Section, PRINT_ARGUMENTS *Arguments, PRINT_WRITER *Writer) {
  switch (Section.Kind) {
    case SECTION_KIND::Text:
      Writer->Put(Section.Text, Section.TextLength);
      break;
    case SECTION_KIND::LineEnd:
      Writer->Put('\r');
      Writer->Put('\n');
      break;
    case SECTION_KIND::String: {
      const CHAR8 *String = va_arg(Arguments->List, const CHAR8 *);
      Writer->Put(String != nullptr ? String : kNullStringText);
      break;
    }
    case SECTION_KIND::Decimal:
      PutDecimal(Writer, static_cast<UINT32>(va_arg(Arguments->List, UINTN)));
      break;
    case SECTION_KIND::Status: {
      EFI_STATUS Status = va_arg(Arguments->List, EFI_STATUS);
      const CHAR8 *Name = EfiStatusName(Status);
      if (Name != nullptr) {
        Writer->Put(Name);
      } else {
        PutHex8(Writer, static_cast<UINT32>(Status));
      }
      break;
    }
  }
}

}  // namespace

const CHAR8 *EfiStatusName(EFI_STATUS Status) {
  UINT64 Index;
  if (!EFI_ERROR(Status)) {
    if (Status >= kWarningCount) {
      return nullptr;
    }
    Index = Status;
  } else {
    UINT64 Code = Status & ~MAX_BIT;
    if (Code < 1 || Code > kErrorCount) {
      return nullptr;
    }
    Index = kWarningCount + Code - 1;
  }
  return kStatusNameText + kStatusNameOffsets.Offset[Index];
}

UINTN AsciiVSPrint(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, va_list Marker) {
  if (Buffer == nullptr || BufferSize == 0) {
    return 0;
  }
  PRINT_WRITER Writer(Buffer, BufferSize);
  if (Format == nullptr) {
    return Writer.Finish();
  }

  PRINT_ARGUMENTS Arguments;
  va_copy(Arguments.List, Marker);
  FORMAT_SECTION Section;
  while (*Format != '\0' && !Writer.Full()) {
    Format = ParseSection(Format, &Section);
    WriteSection(Section, &Arguments, &Writer);
  }
  va_end(Arguments.List);
  return Writer.Finish();
}

UINTN AsciiSPrint(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, ...) {
  va_list Marker;
  va_start(Marker, Format);
  UINTN Length = AsciiVSPrint(Buffer, BufferSize, Format, Marker);
  va_end(Marker);
  return Length;
}
