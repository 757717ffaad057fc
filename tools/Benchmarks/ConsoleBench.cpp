// The console against the wire, in the simulated machine, whose 16550 model shifts bytes out
// at the programmed baud rate and charges 1 us of simulated time per bus access.
//
// Every figure here is simulated and deterministic: each benchmark runs one iteration and
// reports counters, not wall-clock time.
//   console/line-rate/<text>/<baud>/fifo<N>: wire time of the text against the ideal (every
//     byte back to back, 10 bit times each at 8N1) and the bus accesses it took.
//   console/pci-path/<bridges>: PCI configuration accesses of one location walk, that is of
//     one write burst, against the length of SerialPciDevicePath.
//   console/length/<N>: bus accesses per written byte against the text length, this build.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Product/Library/DualUartConsole/SerialPortLib.h"
#include "Simulation/ScopedSettings.h"
#include "Simulation/SimulatedMachine/Machine.h"

namespace {

constexpr UINT8 CMOS_BAUD_INDEX = 0x6F;
constexpr UINT8 FIFO16 = 0x07;  // this build: FIFOs on, 16-byte bursts
constexpr UINT8 FIFO64 = 0x27;  // the 64-byte FIFO and SerialExtendedTxFifoSize bursts
constexpr SERIAL_PCI_PATH_ENTRY PATH_END = {SERIAL_PCI_PATH_END, 0, 0};

struct BAUD {
  uint32_t Rate;
  UINT8 CmosByte;  // bits 2:1 of CMOS 0x6F select it
};
constexpr BAUD BAUDS[] = {{115200, 0x00}, {57600, 0x02}, {19200, 0x04}, {9600, 0x06}};

// A text of Length characters that repeats the alphabet.
std::string Pattern(size_t Length) {
  std::string Text;
  for (size_t Index = 0; Index < Length; ++Index) {
    Text.push_back(char('A' + Index % 26));
  }
  return Text;
}

// A boot log: lines of varied length, each ending in CR LF and written by its own call, as
// DEBUG lines are.
std::vector<std::string> MultiLineText() {
  std::vector<std::string> Lines;
  for (size_t Line = 0; Line < 24; ++Line) {
    Lines.push_back("[Quorvel] line " + std::to_string(Line) + ": " +
                    Pattern(8 + (Line * 37) % 90) + "\r\n");
  }
  return Lines;
}

bool Write(const std::string &Text) {
  return SerialConsoleWrite(reinterpret_cast<const UINT8 *>(Text.data()), Text.size()) ==
         Text.size();
}

// Bus accesses since Start: the machine charges each one 1 us and nothing else moves its
// clock while the console runs.
uint64_t BusAccessesSince(const sim::Machine &Machine, uint64_t StartNs) {
  return (Machine.NowNs() - StartNs) / sim::Machine::ACCESS_NS;
}

// Lets simulated time pass until both UARTs have shifted out everything they hold.
void WaitUntilWireIdle(sim::Machine &Machine) {
  while (!Machine.Uart(0).PendingBytes().empty() || !Machine.Uart(1).PendingBytes().empty()) {
    Machine.Advance(sim::Machine::ACCESS_NS);
  }
}

uint64_t UartReads(sim::Machine &Machine, const char *Register) {
  return Machine.Uart(0).Reads(Register) + Machine.Uart(1).Reads(Register);
}
uint64_t UartWrites(sim::Machine &Machine, const char *Register) {
  return Machine.Uart(0).Writes(Register) + Machine.Uart(1).Writes(Register);
}

void LineRate(benchmark::State &State, std::vector<std::string> Lines, BAUD Baud, UINT8 Fifo) {
  for (auto _ : State) {
    sim::ScopedMachine Machine;
    ScopedSettings Settings;
    Settings->SerialFifoControl = Fifo;
    // Only counts are needed, and a slow line polls millions of times.
    Machine->SetTraceLimit(0);
    Machine->Cmos().Write(CMOS_BAUD_INDEX, Baud.CmosByte);
    if (SerialConsoleInitialize() != EFI_SUCCESS) {
      State.SkipWithError("the console did not initialize");
      return;
    }
    WaitUntilWireIdle(*Machine);

    const uint64_t Lsr0 = UartReads(*Machine, "LSR");
    const uint64_t Thr0 = UartWrites(*Machine, "THR");
    const uint64_t Start = Machine->NowNs();
    size_t Bytes = 0;
    for (const std::string &Line : Lines) {
      if (!Write(Line)) {
        State.SkipWithError("a write did not send its whole text");
        return;
      }
      Bytes += Line.size();
    }
    const uint64_t Accesses = BusAccessesSince(*Machine, Start);
    WaitUntilWireIdle(*Machine);
    const uint64_t WireNs = Machine->NowNs() - Start;
    const uint64_t IdealNs = Bytes * Machine->Uart(0).ByteTimeNs();
    if (Machine->Uart(0).Transmitted().size() != Bytes ||
        Machine->Uart(1).Transmitted().size() != Bytes) {
      State.SkipWithError("not every byte reached the wire of both UARTs");
      return;
    }

    State.counters["baud"] = Baud.Rate;
    State.counters["bytes"] = double(Bytes);
    State.counters["calls"] = double(Lines.size());
    State.counters["ideal_us"] = double(IdealNs) / 1000.0;
    State.counters["wire_us"] = double(WireNs) / 1000.0;
    State.counters["efficiency"] = double(IdealNs) / double(WireNs);
    State.counters["accesses_per_byte"] = double(Accesses) / double(Bytes);
    State.counters["lsr_polls_per_byte"] =
        double(UartReads(*Machine, "LSR") - Lsr0) / double(Bytes);
    State.counters["thr_writes_per_byte"] =
        double(UartWrites(*Machine, "THR") - Thr0) / double(Bytes);
  }
}

size_t CountKind(const sim::Machine &Machine, sim::Access::Kind Kind) {
  return Machine.Trace(Kind).size();
}
size_t PciAccesses(const sim::Machine &Machine) {
  return CountKind(Machine, sim::Access::Kind::PciRead) +
         CountKind(Machine, sim::Access::Kind::PciWrite);
}

// A PCI UART at I/O 0x3E8 behind Bridges PCI-to-PCI bridges (none: the UART on bus 0), with
// SerialPciDevicePath naming them. Bridges < 0: the empty path of this build.
void BuildPciPath(sim::Machine &Machine, int Bridges, std::vector<SERIAL_PCI_PATH_ENTRY> *Path) {
  Path->clear();
  if (Bridges >= 0) {
    for (int Bridge = 0; Bridge < Bridges; ++Bridge) {
      sim::PciFunction &Function = Machine.AddPciBridge(uint8_t(Bridge), Bridge == 0 ? 0x1C : 0, 0);
      Function.SetBusNumbers(uint8_t(Bridge), uint8_t(Bridge + 1), uint8_t(Bridges));
      Function.SetIoWindow(0x0000, 0x0FFF);
      Path->push_back({uint8_t(Bridge == 0 ? 0x1C : 0), 0, 0});
    }
    sim::PciUartSetup Setup;
    Setup.bars = {{sim::BarKind::Io, 8, 0x3E8}};
    const uint8_t Device = Bridges == 0 ? 5 : 0;
    sim::Uart16550 &Uart = Machine.AddPciUart(uint8_t(Bridges), Device, 0, Setup);
    Uart.Preprogram(0x03, 1, 0x01, 0x00);  // FIFOs on: IIR reports 0xC0
    Path->push_back({Device, 0, 0});
  }
  Path->push_back(PATH_END);
}

void PciPath(benchmark::State &State, int Bridges) {
  for (auto _ : State) {
    sim::ScopedMachine Machine;
    ScopedSettings Settings;
    std::vector<SERIAL_PCI_PATH_ENTRY> Path;
    BuildPciPath(*Machine, Bridges, &Path);
    Settings->SerialPciDevicePath = Path.data();
    if (SerialConsoleInitialize() != EFI_SUCCESS) {
      State.SkipWithError("the console did not initialize");
      return;
    }

    // One location walk, as each burst makes.
    Machine->ClearTrace();
    uint64_t Start = Machine->NowNs();
    LocateSerialRegisterBase();
    const size_t PciPerWalk = PciAccesses(*Machine);
    const uint64_t BusPerWalk = BusAccessesSince(*Machine, Start);

    // The same, seen from writes: one more burst (17 bytes against 16) costs one more walk.
    size_t PciOfWrite[2] = {};
    for (size_t Length : {16, 17}) {
      WaitUntilWireIdle(*Machine);
      Machine->ClearTrace();
      if (!Write(Pattern(Length))) {
        State.SkipWithError("a write did not send its whole text");
        return;
      }
      PciOfWrite[Length - 16] = PciAccesses(*Machine);
    }
    WaitUntilWireIdle(*Machine);
    Machine->ClearTrace();
    Start = Machine->NowNs();
    const std::string Line = Pattern(255);
    if (!Write(Line)) {
      State.SkipWithError("a write did not send its whole text");
      return;
    }

    State.counters["bridges"] = Bridges < 0 ? 0 : Bridges;
    State.counters["pci_per_burst"] = double(PciPerWalk);
    State.counters["bus_per_burst"] = double(BusPerWalk);
    State.counters["pci_extra_burst"] = double(PciOfWrite[1] - PciOfWrite[0]);
    State.counters["pci_per_255_write"] = double(PciAccesses(*Machine));
    State.counters["bus_per_byte_255"] =
        double(BusAccessesSince(*Machine, Start)) / double(Line.size());
  }
}

void TextLength(benchmark::State &State, size_t Length) {
  for (auto _ : State) {
    sim::ScopedMachine Machine;
    if (SerialConsoleInitialize() != EFI_SUCCESS) {
      State.SkipWithError("the console did not initialize");
      return;
    }
    WaitUntilWireIdle(*Machine);
    Machine->ClearTrace();
    const uint64_t Lsr0 = UartReads(*Machine, "LSR");
    const uint64_t Start = Machine->NowNs();
    if (!Write(Pattern(Length))) {
      State.SkipWithError("a write did not send its whole text");
      return;
    }
    const uint64_t Accesses = BusAccessesSince(*Machine, Start);
    const uint64_t Polls = UartReads(*Machine, "LSR") - Lsr0;
    const uint64_t Thr = 2 * Length;

    State.counters["length"] = double(Length);
    State.counters["accesses"] = double(Accesses);
    State.counters["accesses_per_byte"] = double(Accesses) / double(Length);
    State.counters["lsr_polls"] = double(Polls);
    // Everything that is neither a byte nor a poll: the marker's configuration read, the
    // FIFO test of each burst.
    State.counters["fixed_accesses"] = double(Accesses - Polls - Thr);
  }
}

}  // namespace

int main(int argc, char **argv) {
  struct TEXT {
    const char *Name;
    std::vector<std::string> Lines;
  };
  const TEXT TEXTS[] = {{"line-255", {Pattern(255)}}, {"multi-line", MultiLineText()}};
  for (const TEXT &Text : TEXTS) {
    for (const BAUD &Baud : BAUDS) {
      for (UINT8 Fifo : {FIFO16, FIFO64}) {
        const std::string Name = std::string("console/line-rate/") + Text.Name + "/" +
                                 std::to_string(Baud.Rate) + "/fifo" +
                                 (Fifo == FIFO16 ? "16" : "64");
        benchmark::RegisterBenchmark(Name.c_str(), LineRate, Text.Lines, Baud, Fifo)->Iterations(1);
      }
    }
  }
  for (int Bridges : {-1, 0, 1, 2, 4}) {
    const std::string Name =
        Bridges < 0 ? "console/pci-path/empty" : "console/pci-path/" + std::to_string(Bridges);
    benchmark::RegisterBenchmark(Name.c_str(), PciPath, Bridges)->Iterations(1);
  }
  for (size_t Length : {1, 16, 17, 255}) {
    benchmark::RegisterBenchmark(("console/length/" + std::to_string(Length)).c_str(), TextLength,
                                 Length)
        ->Iterations(1);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
