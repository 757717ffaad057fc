// Fuzz target: the formatter, with arbitrary format text and arbitrary %a strings (long,
// empty and null ones), %d values and %r statuses, alone and on its way through a DEBUG line
// to both UARTs.
//
// Invariants: never more than the buffer size minus one characters and always terminated;
// never a write past the buffer (AddressSanitizer, exactly sized heap blocks); the text is
// what the output rules of PrintLib.h give, line ends included, which an independent model
// of those rules below computes; a DEBUG line reaches both UARTs as formatted in 256 bytes.
#include <cstring>

#include "Product/Kit/PrintLib.h"
#include "Product/Library/DebugOutput/DebugLib.h"
#include "Product/Library/DebugPrintMask/DebugPrintMask.h"
#include "Simulation/FakeFirmware/FakeFirmware.h"
#include "Simulation/FreshImage.h"
#include "Simulation/ScopedSettings.h"
#include "tools/FuzzTargets/FuzzSupport.h"

namespace {

// Arguments handed to every call: more than the format is allowed to consume.
constexpr size_t ARGUMENT_SLOTS = 24;

enum class Conversion { String, Decimal, Status };

// The conversions that consume an argument, in format order.
std::vector<Conversion> Conversions(const char *Format, size_t *UsableLength) {
  std::vector<Conversion> Found;
  size_t Index = 0;
  for (; Format[Index] != '\0';) {
    if (Format[Index] != '%') {
      ++Index;
      continue;
    }
    const char Next = Format[Index + 1];
    if (Next == 'a' || Next == 'd' || Next == 'r') {
      if (Found.size() == ARGUMENT_SLOTS) {
        break;  // the format is cut here, so that it never asks for more than there is
      }
      Found.push_back(Next == 'a'   ? Conversion::String
                      : Next == 'd' ? Conversion::Decimal
                                    : Conversion::Status);
    }
    Index += Next == '\0' ? 1 : 2;
  }
  *UsableLength = Index;
  return Found;
}

struct Argument {
  Conversion Kind;
  std::unique_ptr<char[]> Text;  // %a: exactly sized, or null
  uint64_t Value = 0;            // %d, %r; %a: the pointer
};

// The output rules, written independently of the formatter they check.
class ModelWriter {
 public:
  explicit ModelWriter(size_t Capacity) : mCapacity(Capacity) {}
  void Put(char Character) {
    if (mText.size() < mCapacity) {
      mText += Character;
    }
  }
  void Put(const std::string &Text) {
    for (char Character : Text) {
      Put(Character);
    }
  }
  bool Full() const { return mText.size() >= mCapacity; }
  const std::string &Text() const { return mText; }

 private:
  size_t mCapacity;
  std::string mText;
};

std::string StatusText(uint64_t Status) {
  // The fake firmware's own table of names, written apart from the driver's.
  if (const char *Name = fake::KnownStatusName(Status)) {
    return Name;
  }
  char Digits[9];
  std::snprintf(Digits, sizeof Digits, "%08X", unsigned(uint32_t(Status)));
  return Digits;
}

std::string Model(const char *Format, const std::vector<Argument> &Arguments, size_t Capacity) {
  ModelWriter Out(Capacity);
  if (Format == nullptr) {
    return "";
  }
  size_t Next = 0;
  for (size_t Index = 0; Format[Index] != '\0' && !Out.Full();) {
    const char Character = Format[Index];
    if (Character == '\n') {
      Out.Put("\r\n");
      Index += Format[Index + 1] == '\r' ? 2 : 1;
    } else if (Character == '\r' && Format[Index + 1] == '\n') {
      Out.Put("\r\n");
      Index += 2;
    } else if (Character == '%') {
      const char Kind = Format[Index + 1];
      if (Kind == 'a') {
        const char *Text = Arguments[Next++].Text.get();
        Out.Put(Text == nullptr ? std::string("<null string>") : std::string(Text));
      } else if (Kind == 'd') {
        Out.Put(std::to_string(int32_t(uint32_t(Arguments[Next++].Value))));
      } else if (Kind == 'r') {
        Out.Put(StatusText(Arguments[Next++].Value));
      } else if (Kind == '%') {
        Out.Put('%');
      } else if (Kind == '\0') {
        Out.Put('%');
        Index += 1;
        continue;
      } else {
        Out.Put('%');
        Out.Put(Kind);
      }
      Index += 2;
    } else {
      Out.Put(Character);
      ++Index;
    }
  }
  return Out.Text();
}

std::string Printable(const std::string &Text) {
  std::string Out;
  for (unsigned char Character : Text) {
    if (Character >= 0x20 && Character < 0x7F) {
      Out += char(Character);
    } else {
      char Escape[8];
      std::snprintf(Escape, sizeof Escape, "\\x%02X", Character);
      Out += Escape;
    }
  }
  return Out;
}

// Calls F with the format and every argument slot, as a variadic caller would.
template <typename Call>
auto WithArguments(const std::vector<Argument> &Arguments, Call F) {
  uint64_t A[ARGUMENT_SLOTS] = {};
  for (size_t Index = 0; Index < Arguments.size(); ++Index) {
    A[Index] = Arguments[Index].Value;
  }
  // Every slot is passed as a 64-bit integer; %a reads it back as a pointer, which the x86-64
  // calling conventions pass in the same register or stack slot.
  return F(A[0], A[1], A[2], A[3], A[4], A[5], A[6], A[7], A[8], A[9], A[10], A[11], A[12], A[13],
           A[14], A[15], A[16], A[17], A[18], A[19], A[20], A[21], A[22], A[23]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::ArmMachineInvariants();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  FuzzedDataProvider Input(Data, Size);
  const bool NullFormat = Input.ConsumeIntegralInRange<int>(0, 31) == 0;
  const size_t BufferSize =
      Input.ConsumeBool() ? 256 : Input.ConsumeIntegralInRange<size_t>(1, 256);
  const uint16_t KnownBytes = Input.ConsumeIntegral<uint16_t>();
  std::string FormatText = Input.ConsumeRandomLengthString(1200);
  size_t Usable = 0;
  const std::vector<Conversion> Kinds = Conversions(FormatText.c_str(), &Usable);
  FormatText.resize(std::min(Usable, FormatText.size()));

  std::vector<Argument> Arguments;
  for (Conversion Kind : Kinds) {
    Argument Slot;
    Slot.Kind = Kind;
    if (Kind == Conversion::String) {
      if (Input.ConsumeIntegralInRange<int>(0, 7) != 0) {
        const std::string Text = Input.ConsumeRandomLengthString(700);
        const size_t Length = std::strlen(Text.c_str());
        Slot.Text = std::make_unique<char[]>(Length + 1);
        std::memcpy(Slot.Text.get(), Text.c_str(), Length + 1);
      }
      Slot.Value = uint64_t(reinterpret_cast<uintptr_t>(Slot.Text.get()));
    } else if (Kind == Conversion::Decimal) {
      Slot.Value = Input.ConsumeIntegral<uint64_t>();
    } else {
      Slot.Value = fuzz::PickStatus(Input);
    }
    Arguments.push_back(std::move(Slot));
  }
  // An exactly sized copy of the format, so a read past its end is seen too.
  std::unique_ptr<char[]> Format;
  if (!NullFormat) {
    Format = std::make_unique<char[]>(FormatText.size() + 1);
    std::memcpy(Format.get(), FormatText.c_str(), FormatText.size() + 1);
  }

  // The formatter alone, into a buffer of exactly BufferSize bytes.
  auto Buffer = std::make_unique<char[]>(BufferSize);
  const UINTN Length = WithArguments(Arguments, [&](auto... A) {
    return AsciiSPrint(Buffer.get(), BufferSize, Format.get(), A...);
  });
  const std::string Expected = Model(Format.get(), Arguments, BufferSize - 1);
  FUZZ_CHECK(Length <= BufferSize - 1, "returned " + std::to_string(Length) + " characters");
  FUZZ_CHECK(Buffer[Length] == '\0', "not terminated after the characters it reports");
  FUZZ_CHECK(std::string(Buffer.get(), Length) == Expected,
             "formatted \"" + Printable(std::string(Buffer.get(), Length)) + "\", expected \"" +
                 Printable(Expected) + "\"");

  // Again with some or all of the format's bytes known to exist, as DEBUG passes a literal's
  // size: plain text is then searched a word at a time, and only inside those bytes.
  const UINTN KnownSize = Format == nullptr ? 0 : UINTN(KnownBytes % (FormatText.size() + 2));
  auto SizedBuffer = std::make_unique<char[]>(BufferSize);
  const UINTN SizedLength = WithArguments(Arguments, [&](auto... A) {
    return AsciiSPrintSized(SizedBuffer.get(), BufferSize, Format.get(), KnownSize, A...);
  });
  FUZZ_CHECK(SizedLength == Length && std::memcmp(SizedBuffer.get(), Buffer.get(), Length + 1) == 0,
             "with " + std::to_string(KnownSize) + " bytes known: formatted \"" +
                 Printable(std::string(SizedBuffer.get(), SizedLength)) + "\", expected \"" +
                 Printable(Expected) + "\"");

  // The same line as a DEBUG line: 256 bytes on the stack, then both UARTs.
  fuzz::Guarded([&] {
    ResetModuleGlobalsToLoadState();
    sim::ScopedMachine Machine;
    Machine->SetTraceLimit(0);
    std::vector<fuzz::UartEvent> *NoLog = nullptr;
    fuzz::ScriptedUart Uart0(0, 0x3F8, NoLog);
    fuzz::ScriptedUart Uart1(1, 0x2F8, NoLog);
    Uart0.Attach(*Machine);
    Uart1.Attach(*Machine);
    // A mask that passes every level. No constructor has run, so the query answers with the
    // initial mask and makes no firmware call.
    ScopedSettings Settings;
    Settings->DebugLevelInitialMask = 0xFFFFFFFF;

    WithArguments(Arguments, [&](auto... A) {
      PrintDebugLine(DEBUG_LEVEL_ERROR, Format.get(), A...);
      return 0;
    });
    const std::string Sent0(Uart0.Thr.begin(), Uart0.Thr.end());
    const std::string Sent1(Uart1.Thr.begin(), Uart1.Thr.end());
    FUZZ_CHECK(Sent0 == Sent1, "the UARTs got different text");
    if (Format == nullptr) {
      FUZZ_CHECK(Machine->Debugger().Breakpoints() == 1, "a null format is asserted");
      FUZZ_CHECK(Sent0.find(": Format != ((void *) 0)\r\n") != std::string::npos,
                 "the null format assertion line: \"" + Printable(Sent0) + "\"");
    } else {
      const std::string Line = Model(Format.get(), Arguments, 255);
      FUZZ_CHECK(Sent0 == Line,
                 "sent \"" + Printable(Sent0) + "\", expected \"" + Printable(Line) + "\"");
      FUZZ_CHECK(Machine->Debugger().Breakpoints() == 0, "a DEBUG line stopped the machine");
    }
    ResetModuleGlobalsToLoadState();
  });
  return 0;
}
