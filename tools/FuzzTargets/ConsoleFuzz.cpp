// Fuzz target: the two-UART console against UARTs whose IIR, LSR and MSR follow fuzzer-chosen
// read sequences, which end in values that let every wait finish (a transmitter that
// empties, a peer that allows sending). Settings, the environment marker, the CMOS baud byte,
// the UARTs' earlier programming and a sequence of console operations come from the input.
//
// Invariants: a write returns Count or 0, 0 exactly when IIR refused a burst; every byte of
// the bursts before that reaches both UARTs, in order, each burst only after both
// transmitters reported empty and each byte only after a UART allowed it; a flush waits as
// its rules say; no access lands outside the two UARTs, the environment marker at PCI
// 00:00.0 and the polls; a wait that the UARTs allow to end does end (the machine's wait
// guard would report it).
#include <algorithm>
#include <cstring>

#include <ModuleSettings.h>

#include "Product/Library/DualUartConsole/SerialPortLib.h"
#include "Simulation/FreshImage.h"
#include "Simulation/ScopedSettings.h"
#include "tools/FuzzTargets/FuzzSupport.h"

namespace {

using fuzz::UartEvent;

constexpr size_t MAX_OPERATIONS = 8;
constexpr size_t MAX_SCRIPT_PAIRS = 24;
constexpr size_t MAX_REPEAT = 40;
constexpr uint8_t LSR_THRE = 0x20;
constexpr uint8_t LSR_TEMT = 0x40;

bool Allowed(uint8_t Msr) {
  if (!gSettings.SerialHardwareFlowControl) {
    return true;
  }
  const uint8_t Lines = Msr & 0x30;
  return gSettings.SerialDetectCable ? Lines == 0x30 : Lines != 0x20;
}

size_t BurstSize() {
  if ((gSettings.SerialFifoControl & 0x01) == 0) {
    return 1;
  }
  if ((gSettings.SerialFifoControl & 0x20) == 0) {
    return 16;
  }
  // A 64-byte FIFO setting of 0 still sends one byte per burst.
  return gSettings.SerialExtendedTxFifoSize != 0 ? gSettings.SerialExtendedTxFifoSize : 1;
}

bool Is(const UartEvent &Event, int Uart, const char *Register, bool Write) {
  return Event.Uart == Uart && Event.Write == Write && std::strcmp(Event.Register, Register) == 0;
}

std::string Show(const UartEvent &Event) {
  char Text[48];
  std::snprintf(Text, sizeof Text, "UART%d %s %s 0x%02X", Event.Uart, Event.Register,
                Event.Write ? "<-" : "->", Event.Value);
  return Text;
}

// Bus accesses of one operation: only the two UARTs, and configuration reads of the marker.
void CheckReach(const std::vector<sim::Access> &Trace) {
  for (const sim::Access &Access : Trace) {
    switch (Access.kind) {
      case sim::Access::Kind::IoRead:
      case sim::Access::Kind::IoWrite: {
        const uint64_t Port = Access.address;
        const bool Uart = (Port >= 0x3F8 && Port <= 0x3FF) || (Port >= 0x2F8 && Port <= 0x2FF);
        const bool Pci = Port == 0xCF8 || (Port >= 0xCFC && Port <= 0xCFF);
        FUZZ_CHECK(Uart || Pci, "the console reached " + Access.Describe());
        break;
      }
      case sim::Access::Kind::PciRead:
        FUZZ_CHECK(Access.address == 0xFC && Access.width == 1,
                   "a configuration read other than the marker: " + Access.Describe());
        break;
      case sim::Access::Kind::PciWrite:
      case sim::Access::Kind::MmioRead:
      case sim::Access::Kind::MmioWrite:
        fuzz::Fail("the console made " + Access.Describe());
      default:
        break;
    }
  }
}

// The data path: for each burst IIR on the located UART, TEMT on both, then each byte
// to both UARTs once one allows it.
void CheckWriteEvents(const std::vector<UartEvent> &Events, int Located, bool Strict,
                      size_t Expected, size_t Bursts) {
  size_t Index = 0;
  if (Strict) {
    FUZZ_CHECK(!Events.empty() && Is(Events[0], Located, "FCR", true) && Events[0].Value == 0x07,
               "the strict path resets both FIFOs of the located UART first");
    Index = 1;
  }
  size_t IirReads = 0, Bytes = 0;
  bool InBurst = false, Temt[2] = {false, false}, MayWrite = false;
  int LastMsrUart = -1;
  for (; Index < Events.size(); ++Index) {
    const UartEvent &Event = Events[Index];
    if (Is(Event, Located, "IIR", false)) {
      ++IirReads;
      InBurst = false;
      Temt[0] = Temt[1] = false;
    } else if (!Event.Write && std::strcmp(Event.Register, "LSR") == 0) {
      FUZZ_CHECK(!InBurst, "LSR read inside a burst: " + Show(Event));
      FUZZ_CHECK(Event.Uart == 0 || Temt[0], "UART1's TEMT polled before UART0's was seen");
      Temt[Event.Uart] = (Event.Value & LSR_TEMT) != 0;
    } else if (!Event.Write && std::strcmp(Event.Register, "MSR") == 0) {
      FUZZ_CHECK(gSettings.SerialHardwareFlowControl, "MSR read without flow control");
      MayWrite = Allowed(Event.Value);
      LastMsrUart = Event.Uart;
    } else if (Is(Event, 0, "THR", true)) {
      FUZZ_CHECK(Temt[0] && Temt[1], "a burst began before both transmitters were empty");
      FUZZ_CHECK(!gSettings.SerialHardwareFlowControl || MayWrite,
                 "a byte went out though no UART allowed it");
      FUZZ_CHECK(Index + 1 < Events.size() && Is(Events[Index + 1], 1, "THR", true) &&
                     Events[Index + 1].Value == Event.Value,
                 "each byte goes to UART0 and then the same byte to UART1");
      InBurst = true;
      MayWrite = false;
      ++Bytes;
      ++Index;
    } else {
      fuzz::Fail("unexpected register access in a write: " + Show(Event));
    }
  }
  (void)LastMsrUart;
  FUZZ_CHECK(Bytes == Expected,
             std::to_string(Bytes) + " bytes written, expected " + std::to_string(Expected));
  FUZZ_CHECK(IirReads == Bursts,
             std::to_string(IirReads) + " IIR reads for " + std::to_string(Bursts) + " bursts");
}

// A flush: THRE and TEMT on UART0, then on UART1, then each UART allowing transmission.
void CheckFlushEvents(const std::vector<UartEvent> &Events) {
  size_t Index = 0;
  auto WaitFor = [&](int Uart, const char *Register, auto Done) {
    for (;;) {
      FUZZ_CHECK(Index < Events.size(), std::string("the flush stopped waiting on ") + Register);
      const UartEvent &Event = Events[Index++];
      FUZZ_CHECK(Is(Event, Uart, Register, false), std::string("the flush read ") + Show(Event) +
                                                       " waiting for UART" + std::to_string(Uart) +
                                                       " " + Register);
      if (Done(Event.Value)) {
        return;
      }
    }
  };
  auto Drained = [](uint8_t Lsr) { return (Lsr & (LSR_THRE | LSR_TEMT)) == (LSR_THRE | LSR_TEMT); };
  WaitFor(0, "LSR", Drained);
  WaitFor(1, "LSR", Drained);
  if (gSettings.SerialHardwareFlowControl) {
    WaitFor(0, "MSR", Allowed);
    WaitFor(1, "MSR", Allowed);
  }
  FUZZ_CHECK(Index == Events.size(), "the flush did more: " + Show(Events[Index]));
}

struct UartState {
  uint8_t Lcr, Dll, Dlm, Mcr;
  int Fcr;
};

UartState Snapshot(const fuzz::ScriptedUart &Uart) {
  return {Uart.Lcr, Uart.Dll, Uart.Dlm, Uart.Mcr, Uart.Fcr};
}

void CheckInitialization(const std::vector<UartEvent> &Events, const fuzz::ScriptedUart &Uart,
                         int Index, const UartState &Before, uint16_t Divisor) {
  const uint8_t Line = gSettings.SerialLineControl & 0x3F;
  const bool SetUp = (Before.Lcr & 0x3F) == Line && (Before.Dlm << 8 | Before.Dll) == Divisor;
  std::vector<UartEvent> Writes;
  uint8_t LastLsr = 0;
  bool LsrSeen = false;
  for (const UartEvent &Event : Events) {
    if (Event.Uart != Index) {
      continue;
    }
    if (Event.Write) {
      Writes.push_back(Event);
    } else if (std::strcmp(Event.Register, "LSR") == 0) {
      FUZZ_CHECK(Writes.size() == 2, "LSR polled out of place in the set-up");
      LastLsr = Event.Value;
      LsrSeen = true;
    }
  }
  const std::string Who = "UART" + std::to_string(Index) + ": ";
  if (SetUp) {
    FUZZ_CHECK(Writes.size() == 2 && !LsrSeen, Who +
                                                   "a UART already set up gets only the two "
                                                   "LCR rewrites");
    FUZZ_CHECK(Uart.Lcr == (Before.Lcr & 0x7F) && Uart.Fcr == Before.Fcr && Uart.Mcr == Before.Mcr,
               Who + "a UART already set up keeps its state");
    return;
  }
  FUZZ_CHECK(LsrSeen && (LastLsr & 0x60) == 0x60,
             Who + "programmed before its transmitter was empty");
  const std::pair<const char *, int> Sequence[] = {
      {"LCR", 0x80}, {"DLM", Divisor >> 8}, {"DLL", Divisor & 0xFF},
      {"LCR", Line}, {"FCR", 0x00},         {"FCR", gSettings.SerialFifoControl & 0x21},
      {"MCR", 0x00}};
  FUZZ_CHECK(Writes.size() == 9, Who + std::to_string(Writes.size()) + " writes in the set-up");
  for (size_t Step = 0; Step < 7; ++Step) {
    FUZZ_CHECK(
        std::strcmp(Writes[2 + Step].Register, Sequence[Step].first) == 0 &&
            Writes[2 + Step].Value == Sequence[Step].second,
        Who + "programming step " + std::to_string(Step + 1) + " was " + Show(Writes[2 + Step]));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::ArmMachineInvariants();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  FuzzedDataProvider Input(Data, Size);
  fuzz::Guarded([&] {
    ResetModuleGlobalsToLoadState();
    ScopedSettings Settings;
    Settings->SerialFifoControl = Input.ConsumeIntegral<uint8_t>();
    Settings->SerialExtendedTxFifoSize = Input.ConsumeIntegralInRange<uint32_t>(0, 128);
    Settings->SerialHardwareFlowControl = Input.ConsumeBool() ? TRUE : FALSE;
    Settings->SerialDetectCable = Input.ConsumeBool() ? TRUE : FALSE;
    Settings->SerialLineControl = Input.ConsumeIntegral<uint8_t>();
    // The located UART (whose FCR and IIR the write path uses) is either console UART.
    const int Located = Input.ConsumeBool() ? 0 : 1;
    Settings->SerialBaseAddress = Located == 0 ? 0x3F8 : 0x2F8;

    sim::ScopedMachine Machine;
    const uint8_t Marker = Input.ConsumeBool() ? 4 : Input.ConsumeIntegral<uint8_t>();
    Machine->SetEnvironmentMarker(Marker);
    const uint8_t BaudByte = Input.ConsumeIntegral<uint8_t>();
    Machine->Cmos().Write(0x6F, BaudByte);

    std::vector<UartEvent> Log;
    fuzz::ScriptedUart Uarts[2] = {fuzz::ScriptedUart(0, 0x3F8, &Log),
                                   fuzz::ScriptedUart(1, 0x2F8, &Log)};
    for (fuzz::ScriptedUart &Uart : Uarts) {
      Uart.Attach(*Machine);
      Uart.Lcr = Input.ConsumeIntegral<uint8_t>() & 0x7F;
      Uart.Dll = Input.ConsumeIntegral<uint8_t>();
      Uart.Dlm = Input.ConsumeBool() ? 0 : Input.ConsumeIntegral<uint8_t>();
      Uart.Lsr.Fill(Input, MAX_SCRIPT_PAIRS, MAX_REPEAT);
      Uart.Msr.Fill(Input, MAX_SCRIPT_PAIRS, MAX_REPEAT);
      Uart.Iir.Fill(Input, MAX_SCRIPT_PAIRS / 4, 3);
      Uart.Iir.Steady = Input.ConsumeIntegral<uint8_t>();
    }

    const size_t Operations = Input.ConsumeIntegralInRange<size_t>(1, MAX_OPERATIONS);
    for (size_t Operation = 0; Operation < Operations; ++Operation) {
      const int Kind = Input.ConsumeIntegralInRange<int>(0, 7);
      Log.clear();
      Machine->ClearTrace();
      if (Kind == 0) {
        const UartState Before[2] = {Snapshot(Uarts[0]), Snapshot(Uarts[1])};
        FUZZ_CHECK(SerialConsoleInitialize() == EFI_SUCCESS, "initialization with a UART");
        const uint16_t Divisors[] = {1, 2, 6, 12};
        const uint16_t Divisor = Divisors[(BaudByte & 0x06) >> 1];
        CheckInitialization(Log, Uarts[0], 0, Before[0], Divisor);
        CheckInitialization(Log, Uarts[1], 1, Before[1], Divisor);
        continue;
      }
      if (Kind == 1) {
        FUZZ_CHECK(SerialConsoleWrite(nullptr, Input.ConsumeIntegral<uint8_t>()) == 0,
                   "a null buffer writes nothing");
        FUZZ_CHECK(Machine->Trace().empty() && Log.empty(), "a null buffer touches nothing");
        continue;
      }
      // An exactly sized copy, so that a read past Count is seen.
      const std::vector<uint8_t> Text =
          Input.ConsumeBytes<uint8_t>(Kind == 2 ? 0 : Input.ConsumeIntegralInRange<size_t>(1, 300));
      auto Buffer = std::make_unique<uint8_t[]>(Text.size() + 1);
      std::copy(Text.begin(), Text.end(), Buffer.get());
      const size_t Sent0 = Uarts[0].Thr.size(), Sent1 = Uarts[1].Thr.size();
      const size_t IirNext = Uarts[Located].Iir.Next;

      const UINTN Result = SerialConsoleWrite(Buffer.get(), Text.size());
      CheckReach(Machine->Trace());

      if (Text.empty()) {
        FUZZ_CHECK(Result == 0, "a flush returns 0");
        CheckFlushEvents(Log);
        continue;
      }
      // What the rules give: bursts go out until IIR refuses one.
      const bool Strict = Marker == 4;
      const size_t Burst = BurstSize();
      size_t Expected = 0, Bursts = 0;
      bool Refused = false;
      for (size_t Offset = 0; Offset < Text.size() && !Refused; Offset += Burst) {
        const size_t Read = IirNext + Bursts++;
        const uint8_t Iir = Read < Uarts[Located].Iir.Values.size()
                                ? Uarts[Located].Iir.Values[Read]
                                : Uarts[Located].Iir.Steady;
        const uint8_t Fifo = Iir & 0xC0;
        // With the FIFOs configured off a burst is one byte, which the holding register takes
        // after the TEMT waits: only a UART that should have FIFOs refuses by reporting none.
        const bool FifosConfigured = (gSettings.SerialFifoControl & 0x01) != 0;
        Refused = (FifosConfigured && Fifo == 0) || (Strict && Fifo != 0xC0);
        if (!Refused) {
          Expected += std::min(Burst, Text.size() - Offset);
        }
      }
      FUZZ_CHECK(Result == (Refused ? 0 : Text.size()),
                 "returned " + std::to_string(Result) + " for " + std::to_string(Text.size()) +
                     " bytes" + (Refused ? ", with a burst refused" : ""));
      for (int Uart = 0; Uart < 2; ++Uart) {
        const std::vector<uint8_t> &Thr = Uarts[Uart].Thr;
        const size_t From = Uart == 0 ? Sent0 : Sent1;
        FUZZ_CHECK(Thr.size() - From == Expected &&
                       std::equal(Thr.begin() + long(From), Thr.end(), Text.begin()),
                   "UART" + std::to_string(Uart) + " did not get the bytes in order");
      }
      CheckWriteEvents(Log, Located, Strict, Expected, Bursts);
    }
    ResetModuleGlobalsToLoadState();
  });
  return 0;
}
