/*
 * Turns fuzz input into a self-terminating HOB list, register scripts and status codes, and turns
 * broken expectations into an abort. Framing records each HOB as it walks, and lookups later
 * search those records instead of parsing the bytes again. A scripted UART answers the simulated
 * machine's port accesses through callbacks, taking status values from its scripts and logging
 * each access. Fill the scripts and attach the UART before the code being tested touches its
 * ports.
 */
#include "tools/FuzzTargets/FuzzSupport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Simulation/Invariants/InvariantChecks.h"

namespace fuzz {

void Fail(const std::string &Message) {
  std::fprintf(stderr, "\n==== fuzz invariant broken ====\n%s\n", Message.c_str());
  std::fflush(stderr);
  std::abort();
}

// The checker is built on the first call; later calls change nothing.
void ArmMachineInvariants() {
  // Lives for the whole process; the first broken rule ends it.
  static sim::InvariantChecker Checker([](sim::InvariantChecker::Rule, const std::string &What) {
    Fail("simulated machine invariant: " + What);
  });
}

// ---- HOB lists ----

namespace {

constexpr uint16_t END_OF_HOB_LIST = 0xFFFF;
constexpr uint16_t GUID_EXTENSION = 0x0004;
constexpr size_t HEADER_SIZE = 8;
constexpr size_t GUID_HOB_HEADER_SIZE = 24;

// Little-endian: bytes 10 00 give 0x0010. The caller must ensure that Offset + 1 is in range.
uint16_t Read16(const std::vector<uint8_t> &Bytes, size_t Offset) {
  return uint16_t(Bytes[Offset] | Bytes[Offset + 1] << 8);
}

}  // namespace

// Ten bytes starting 04 00 10 00 state a length of 16, so they are zero-filled to 16; the next
// pass finds no header and appends an end HOB, making 24.
FramedHobList FrameHobList(const uint8_t *Data, size_t Size) {
  std::vector<uint8_t> Bytes(Data, Data + Size);
  FramedHobList List;
  size_t Offset = 0;
  for (;;) {
    // A tail shorter than a header is dropped, so empty input becomes a lone end HOB.
    if (Offset + HEADER_SIZE > Bytes.size()) {
      // The bytes ran out: the list ends here.
      Bytes.resize(Offset);
      const uint8_t End[HEADER_SIZE] = {0xFF, 0xFF, 0x08, 0x00, 0, 0, 0, 0};
      Bytes.insert(Bytes.end(), End, End + HEADER_SIZE);
      List.Hobs.push_back({Offset, END_OF_HOB_LIST, HEADER_SIZE});
      break;
    }
    const uint16_t Type = Read16(Bytes, Offset);
    const uint16_t Length = Read16(Bytes, Offset + 2);
    // Recorded before the end test, so the terminator is listed too, with its stated length even
    // when that is below 8.
    List.Hobs.push_back({Offset, Type, Length});
    if (Type == END_OF_HOB_LIST || Length < HEADER_SIZE) {
      Bytes.resize(Offset + HEADER_SIZE);
      break;
    }
    if (Offset + Length > Bytes.size()) {
      Bytes.resize(Offset + Length, 0);
    }
    // Length is at least 8 here, so every pass advances and the loop ends.
    Offset += Length;
  }
  List.Size = Bytes.size();
  // A vector may have spare capacity that would hide a short overread; this array has none.
  List.Bytes = std::make_unique<uint8_t[]>(List.Size);
  std::memcpy(List.Bytes.get(), Bytes.data(), List.Size);
  return List;
}

const uint8_t *FramedHobList::FirstGuidHob(const void *Guid, uint16_t MinLength) const {
  for (const FramedHob &Hob : Hobs) {
    // The length test must precede the memcmp: the GUID occupies bytes 8 to 23 of the HOB.
    if (Hob.Type == GUID_EXTENSION && Hob.Length >= GUID_HOB_HEADER_SIZE &&
        Hob.Length >= MinLength &&
        std::memcmp(Bytes.get() + Hob.Offset + HEADER_SIZE, Guid, 16) == 0) {
      return Bytes.get() + Hob.Offset;
    }
  }
  return nullptr;
}

// ---- Scripted UARTs ----

void RegisterScript::Fill(FuzzedDataProvider &Input, size_t MaxPairs, size_t MaxRepeat) {
  const size_t Pairs = Input.ConsumeIntegralInRange<size_t>(0, MaxPairs);
  // Stopping when the input is used up avoids padding the script with zero values.
  for (size_t Pair = 0; Pair < Pairs && Input.remaining_bytes() > 0; ++Pair) {
    const uint8_t Value = Input.ConsumeIntegral<uint8_t>();
    const size_t Repeat = Input.ConsumeIntegralInRange<size_t>(1, MaxRepeat);
    Values.insert(Values.end(), Repeat, Value);
  }
}

ScriptedUart::ScriptedUart(int Index, uint16_t Base, std::vector<UartEvent> *Log)
    : mIndex(Index), mBase(Base), mLog(Log) {}

void ScriptedUart::Attach(sim::Machine &Machine) {
  // The machine's own model at this base stops answering; this one takes its place.
  for (int Uart = 0; Uart < 2; ++Uart) {
    // Both machine UARTs are compared by base, whatever mIndex is.
    if (Machine.HasUart(Uart) && Machine.UartBase(Uart) == std::optional<uint64_t>(mBase)) {
      Machine.RemoveUart(Uart);
    }
  }
  // The callbacks capture this, so the object must stay at its address while the machine can call
  // them.
  Machine.AddIoDevice(
      mIndex == 0 ? "UART0" : "UART1", mBase, 8,
      [this](uint64_t Offset, unsigned) { return uint32_t(Read(unsigned(Offset))); },
      [this](uint64_t Offset, unsigned, uint32_t Value) {
        Write(unsigned(Offset), uint8_t(Value));
      });
}

void ScriptedUart::Note(const char *Register, bool IsWrite, uint8_t Value) {
  if (mLog != nullptr) {
    mLog->push_back({mIndex, Register, IsWrite, Value});
  }
}

uint8_t ScriptedUart::Read(unsigned Index) {
  // LCR bit 7 switches offsets 0 and 1 to the divisor latch: with LCR 0x83, offset 0 is DLL.
  const bool Dlab = (Lcr & 0x80) != 0;
  uint8_t Value = 0;
  const char *Name = "?";
  switch (Index) {
    case 0:
      Name = Dlab ? "DLL" : "RBR";
      Value = Dlab ? Dll : 0;
      break;
    case 1:
      Name = Dlab ? "DLM" : "IER";
      Value = Dlab ? Dlm : Ier;
      break;
    case 2:
      Name = "IIR";
      Value = Iir.Read();
      break;
    case 3:
      Name = "LCR";
      Value = Lcr;
      break;
    case 4:
      Name = "MCR";
      Value = Mcr;
      break;
    case 5:
      // Each poll consumes one script value, so the number of reads decides when the status
      // changes.
      Name = "LSR";
      Value = Lsr.Read();
      break;
    case 6:
      Name = "MSR";
      Value = Msr.Read();
      break;
    default:
      Name = "SCR";
      Value = Scr;
      break;
  }
  Note(Name, false, Value);
  return Value;
}

void ScriptedUart::Write(unsigned Index, uint8_t Value) {
  // Sampled before the switch, so an LCR write affects only later accesses.
  const bool Dlab = (Lcr & 0x80) != 0;
  const char *Name = "?";
  switch (Index) {
    case 0:
      Name = Dlab ? "DLL" : "THR";
      if (Dlab) {
        Dll = Value;
      } else {
        Thr.push_back(Value);
      }
      break;
    case 1:
      Name = Dlab ? "DLM" : "IER";
      (Dlab ? Dlm : Ier) = Value;
      break;
    case 2:
      Name = "FCR";
      Fcr = Value;
      break;
    case 3:
      Name = "LCR";
      Lcr = Value;
      break;
    case 4:
      Name = "MCR";
      Mcr = Value;
      break;
    // Writes to the status registers are logged but leave the scripts untouched.
    case 5:
      Name = "LSR(write)";
      break;
    case 6:
      Name = "MSR(write)";
      break;
    default:
      Name = "SCR";
      Scr = Value;
      break;
  }
  Note(Name, true, Value);
}

// ---- Arguments ----

uint64_t PickStatus(FuzzedDataProvider &Input) {
  constexpr uint64_t ERROR_BIT = 1ULL << 63;
  // Exhausted input yields the minimum of each range, hence status 0, success.
  switch (Input.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return Input.ConsumeIntegralInRange<uint64_t>(0, 6);  // success, the warnings, one more
    case 1:
      // A draw of 14 gives 0x800000000000000E, EFI_NOT_FOUND.
      return ERROR_BIT | Input.ConsumeIntegralInRange<uint64_t>(0, 35);
    case 2:
      return ERROR_BIT | Input.ConsumeIntegral<uint32_t>();
    default:
      return Input.ConsumeIntegral<uint64_t>();
  }
}

}  // namespace fuzz
