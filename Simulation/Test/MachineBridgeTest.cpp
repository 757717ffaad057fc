// PCI-to-PCI bridges between the CPU and a PCI UART: a cycle reaches the UART only while every
// bridge on the way passes it on; otherwise a read floats to all ones, a write goes nowhere,
// and the machine invariants report the lost access with the bridge and the reason.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "Product/Kit/CpuAccess.h"
#include "Product/Kit/PciCf8Lib.h"
#include "Simulation/Invariants/InvariantChecks.h"
#include "Simulation/SimulatedMachine/Machine.h"

namespace {

using Rule = sim::InvariantChecker::Rule;

constexpr uint16_t COMMAND = 0x04;
// Bit 0 of the command register turns on I/O decoding and bit 1 memory decoding. The cases write
// 0x0002 to switch off only I/O, 0x0001 to switch off only memory, and 0 to switch off both.
constexpr uint16_t IO_AND_MEMORY_DECODE = 0x0003;
constexpr uint16_t INTERRUPT_LINE = 0x3C;
// One offset serves both kinds of function: the UART gets it through its setup in Build, and the
// D3hot cases pass it to AddPowerManagement on a bridge.
constexpr uint16_t PMCSR = 0x44;
constexpr uint16_t D3HOT = 3;
// The UART's eight ports are 0x1008-0x100F, so the Line Control Register at index 3 is port
// 0x100B, the address the expected messages quote.
constexpr uint32_t IO_BASE = 0x1008;
constexpr uint32_t MEMORY_BASE = 0xFE000000;
// The memory UART spreads its eight registers over a 2 MB BAR, so that a 1 MB bridge window
// can cover the first four and not the rest.
constexpr uint32_t MEMORY_STRIDE = 0x40000;
// 8 * 0x40000 = 0x200000, so the BAR covers 0xFE000000-0xFE1FFFFF.
constexpr uint32_t MEMORY_BAR = 8 * MEMORY_STRIDE;
// With the memory stride this register sits at 0xFE000000 + 3 * 0x40000 = 0xFE0C0000, the last one
// inside the first megabyte.
constexpr unsigned UART_LCR = 3;
// At 0xFE000000 + 4 * 0x40000 = 0xFE100000 this is the first register past a 1 MB window, which is
// why the straddling cases use the pair 3 and 4.
constexpr unsigned UART_MCR = 4;

enum class Target { Io, Memory, Config };

// Bridge 00:1c.0 leads to buses 1..2, bridge 01:00.0 to bus 2, where the UART sits. As built,
// both bridges decode I/O 0x1000-0x1FFF and memory 0xFE000000-0xFE1FFFFF and are in D0; the
// UART has its BAR assigned, decodes it and is in D0. Each case then breaks one thing.
struct Platform {
  // These pointers refer to objects obtained from the machine handed to Build. The Platform does
  // not own them, so it must not be used after that machine is gone.
  sim::PciFunction *Outer;
  sim::PciFunction *Inner;
  // The UART seen from its configuration space, while Uart below is the register model itself.
  // Cases break the function and the test reads the results from the model.
  sim::PciFunction *UartFunction;
  sim::Uart16550 *Uart;
};

// One row of the table: which kind of cycle to send, what to break first and what the checker must
// report. An empty Findings also selects the expectation that both the read and the write arrive.
struct ForwardingCase {
  const char *Name;
  Target Kind;
  unsigned Register;  // UART register index, for I/O and memory targets
  // Runs once after Build and before the first access. It may be null, which leaves the platform
  // as built.
  std::function<void(Platform &)> Change;
  std::vector<Rule> Findings;  // for the read, then the write; none when the cycle arrives
  const char *Why;             // in each finding's message
};

// Test names in listings and failures, instead of the parameter's bytes.
void PrintTo(const ForwardingCase &Case, std::ostream *Out) { *Out << Case.Name; }

// Builds the working platform that every case starts from, so a failed access can be put down to
// the case's one change. Target::Config gets the I/O variant of the UART, because its cycles do
// not touch the BAR.
Platform Build(sim::Machine &Machine, Target Kind) {
  Platform World{};
  World.Outer = &Machine.AddPciBridge(0, 0x1C, 0);
  World.Outer->SetBusNumbers(0, 1, 2);
  World.Inner = &Machine.AddPciBridge(1, 0, 0);
  World.Inner->SetBusNumbers(1, 2, 2);
  for (sim::PciFunction *Bridge : {World.Outer, World.Inner}) {
    Bridge->SetIoWindow(0x1000, 0x1FFF);
    Bridge->SetMemoryWindow(MEMORY_BASE, MEMORY_BASE + MEMORY_BAR - 1);
    Bridge->Write16(COMMAND, IO_AND_MEMORY_DECODE);
  }
  sim::PciUartSetup Setup;
  if (Kind == Target::Memory) {
    Setup.bars = {{sim::BarKind::Memory32, MEMORY_BAR, MEMORY_BASE}};
    Setup.stride = MEMORY_STRIDE;
  } else {
    Setup.bars = {{sim::BarKind::Io, 8, IO_BASE}};
  }
  // Has to be in the setup before AddPciUart takes it; UartInD3hotDoesNotAnswer later writes the
  // power state at this offset.
  Setup.pmcsrOffset = PMCSR;
  World.Uart = &Machine.AddPciUart(2, 0, 0, Setup);
  // AddPciUart returns the register model, so the configuration side has to be looked up by its
  // address 02:00.0.
  World.UartFunction = Machine.FindPciFunction(2, 0, 0);
  World.UartFunction->Write16(COMMAND, IO_AND_MEMORY_DECODE);
  // 0x0A differs from both 0xFF and the 0x1B written later, so a read that arrived, a read that
  // floated and a write that landed cannot be mistaken for one another.
  World.UartFunction->Write8(INTERRUPT_LINE, 0x0A);
  // The starting LCR 0x03 and MCR 0x0B are distinct from 0xFF and 0x1B for the same reason.
  World.Uart->Preprogram(/*lcr=*/0x03, /*divisor=*/1, /*fcr=*/0x00, /*mcr=*/0x0B);
  return World;
}

// Looks at the model directly instead of through the bridges, so it tells the true register
// content even when the path is broken. For I/O and memory it knows two registers: UART_LCR, and
// UART_MCR for any other index. Config ignores Register.
uint8_t RegisterValue(const Platform &World, Target Kind, unsigned Register) {
  if (Kind == Target::Config) {
    return World.UartFunction->Read8(INTERRUPT_LINE);
  }
  return Register == UART_LCR ? World.Uart->Lcr() : World.Uart->Mcr();
}

// Sends the read as the CPU would, through the bridges, in contrast to RegisterValue. Register 3
// becomes port 0x100B or address 0xFE0C0000, depending on Kind.
uint8_t BusRead(Target Kind, unsigned Register) {
  switch (Kind) {
    case Target::Io:
      return CpuPortIn8(UINT16(IO_BASE + Register));
    case Target::Memory:
      return CpuMmioLoad8(MEMORY_BASE + Register * MEMORY_STRIDE);
    case Target::Config:
      return PciRead8(PciAddress(PciBus{2}, PciDevice{0}, PciFunction{0}, INTERRUPT_LINE));
  }
  // Each Target returns from the switch; this only gives the function a value on the remaining
  // path.
  return 0;
}

// The write counterpart of BusRead, aimed at the same locations, so that a value written here can
// be compared with RegisterValue afterwards.
void BusWrite(Target Kind, unsigned Register, uint8_t Value) {
  switch (Kind) {
    case Target::Io:
      CpuPortOut8(UINT16(IO_BASE + Register), Value);
      break;
    case Target::Memory:
      CpuMmioStore8(MEMORY_BASE + Register * MEMORY_STRIDE, Value);
      break;
    case Target::Config:
      // Interrupt Line is the only writable byte of its dword.
      PciWrite32(PciAddress(PciBus{2}, PciDevice{0}, PciFunction{0}, INTERRUPT_LINE), Value);
      break;
  }
}

class BridgeForwarding : public ::testing::TestWithParam<ForwardingCase> {};

// Takes the register's content before and after one read and one write over the bus, then compares
// them with what the checker reported. Results are kept outside the inner block and judged only
// after the machine and the checker are destroyed.
TEST_P(BridgeForwarding, ReachesTheUartOnlyThroughBridgesThatPassTheCycleOn) {
  const ForwardingCase &Case = GetParam();
  std::vector<Rule> Reported;
  std::vector<std::string> Messages;
  uint8_t Read = 0;
  uint8_t Before = 0;
  uint8_t After = 0;
  // 0x1B uses only the low five bits, which the Modem Control Register implements, and leaves the
  // divisor latch bit of the Line Control Register clear. The same value therefore reads back
  // whole from each register under test.
  const uint8_t Written = 0x1B;
  {
    // Created before the machine and so destroyed after it, which keeps it listening for the
    // machine's whole life. The callback holds references to Reported and Messages, so both must
    // outlive this block.
    sim::InvariantChecker Checker([&](Rule Broken, const std::string &Message) {
      Reported.push_back(Broken);
      Messages.push_back(Message);
    });
    sim::ScopedMachine Machine;
    Platform World = Build(*Machine, Case.Kind);
    // A null Change becomes an empty std::function, and calling that would throw.
    if (Case.Change) {
      Case.Change(World);
    }
    // Taken after Change, so that Before and After differ only by what the bus accesses did. The
    // read must precede the write, because its value is compared with Before.
    Before = RegisterValue(World, Case.Kind, Case.Register);
    Read = BusRead(Case.Kind, Case.Register);
    BusWrite(Case.Kind, Case.Register, Written);
    After = RegisterValue(World, Case.Kind, Case.Register);
  }

  // Compares the whole list in order, so an extra finding fails the case just as a missing one
  // does.
  EXPECT_EQ(Reported, Case.Findings) << ::testing::PrintToString(Messages);
  if (Case.Findings.empty()) {
    EXPECT_EQ(Read, Before);
    EXPECT_EQ(After, Written);
  } else {
    EXPECT_EQ(Read, 0xFF);
    EXPECT_EQ(After, Before) << "the write reached the UART";
    // The read and the write must both be explained by the same reason, so Case.Why holds only
    // text that the two messages share.
    for (const std::string &Message : Messages) {
      EXPECT_NE(Message.find(Case.Why), std::string::npos) << Message;
    }
  }
}

// Two entries because the test makes two accesses: the first is for the read, the second for the
// write.
const std::vector<Rule> LOST = {Rule::LostAtBridge, Rule::LostAtBridge};
// For cycles that pass both bridges but find no function answering at the far end.
const std::vector<Rule> UNCLAIMED = {Rule::UnclaimedAccess, Rule::UnclaimedAccess};

// Writes the raw window registers, so that the decode type and the upper halves can be set
// independently. The high digit of Base and Limit holds address bits 15:12 and the low digit the
// decode type. Base 0x11 with BaseUpper 0x0001 gives 0x11000, and the same limit ends at 0x11FFF.
void SetIoRegisters(sim::PciFunction &Bridge, uint8_t Base, uint8_t Limit, uint16_t BaseUpper,
                    uint16_t LimitUpper) {
  Bridge.Write8(0x1C, Base);
  Bridge.Write8(0x1D, Limit);
  Bridge.Write16(0x30, BaseUpper);
  Bridge.Write16(0x32, LimitUpper);
}

// Each row's Name becomes part of the test name, so names must be unique and made of letters,
// digits or underscores. The I/O rows quote port 0x100B because they access register 3.
INSTANTIATE_TEST_SUITE_P(Cases, BridgeForwarding,
                         ::testing::Values(
                             ForwardingCase{
                                 "IoThroughBothBridges", Target::Io, UART_LCR, nullptr, {}, ""},
                             ForwardingCase{"MemoryThroughBothBridges",
                                            Target::Memory,
                                            UART_LCR,
                                            nullptr,
                                            {},
                                            ""},
                             ForwardingCase{
                                 "ConfigThroughBothBridges", Target::Config, 0, nullptr, {}, ""},
                             // Decode bits: only the inner bridge, or only the outer one, decodes.
                             ForwardingCase{"OnlyInnerDecodesIo", Target::Io, UART_LCR,
                                            [](Platform &W) { W.Outer->Write16(COMMAND, 0x0002); },
                                            LOST,
                                            "0x100B (lost on the way to PCIUART: bridge 00:1c.0 "
                                            "I/O decode is off)"},
                             ForwardingCase{"OnlyOuterDecodesIo", Target::Io, UART_LCR,
                                            [](Platform &W) { W.Inner->Write16(COMMAND, 0x0002); },
                                            LOST, "bridge 01:00.0 I/O decode is off"},
                             ForwardingCase{"MemoryDecodeOffLosesMemoryCycles", Target::Memory,
                                            UART_LCR,
                                            [](Platform &W) { W.Outer->Write16(COMMAND, 0x0001); },
                                            LOST, "bridge 00:1c.0 memory decode is off"},
                             ForwardingCase{"IoDecodeOffLeavesMemoryCycles",
                                            Target::Memory,
                                            UART_LCR,
                                            [](Platform &W) { W.Outer->Write16(COMMAND, 0x0002); },
                                            {},
                                            ""},
                             // Windows.
                             ForwardingCase{
                                 "UartBelowInnerIoWindow", Target::Io, UART_LCR,
                                 [](Platform &W) { W.Inner->SetIoWindow(0x2000, 0x2FFF); }, LOST,
                                 "bridge 01:00.0 has I/O window 0x2000-0x2FFF, not 0x100B"},
                             ForwardingCase{
                                 "UartAboveOuterIoWindow", Target::Io, UART_LCR,
                                 [](Platform &W) { W.Outer->SetIoWindow(0x0000, 0x0FFF); }, LOST,
                                 "bridge 00:1c.0 has I/O window 0x0-0xFFF, not 0x100B"},
                             ForwardingCase{
                                 "ClosedIoWindow", Target::Io, UART_LCR,
                                 [](Platform &W) { W.Inner->SetIoWindow(0x2000, 0x1FFF); }, LOST,
                                 "0x2000-0x1FFF (closed)"},
                             ForwardingCase{"RegisterInsideAStraddledMemoryWindow",
                                            Target::Memory,
                                            UART_LCR,
                                            [](Platform &W) {
                                              // The window ends at 0xFE0FFFFF, short of the BAR's
                                              // end, but still contains the register at
                                              // 0xFE0C0000. Forwarding goes by the address of the
                                              // cycle, not by whether the whole BAR fits.
                                              W.Inner->SetMemoryWindow(MEMORY_BASE,
                                                                       MEMORY_BASE + 0xFFFFF);
                                            },
                                            {},
                                            ""},
                             ForwardingCase{
                                 "RegisterBeyondAStraddledMemoryWindow", Target::Memory, UART_MCR,
                                 [](Platform &W) {
                                   // The same window as above, but the register at 0xFE100000 is
                                   // the first address past it. The second range in the message is
                                   // the prefetchable window, whose zero base and limit still span
                                   // the first megabyte.
                                   W.Inner->SetMemoryWindow(MEMORY_BASE, MEMORY_BASE + 0xFFFFF);
                                 },
                                 LOST,
                                 "memory windows 0xFE000000-0xFE0FFFFF and 0x0-0xFFFFF, not "
                                 "0xFE100000"},
                             ForwardingCase{"MemoryThroughThePrefetchableWindow",
                                            Target::Memory,
                                            UART_LCR,
                                            [](Platform &W) {
                                              // Moves the ordinary memory window away from the
                                              // UART, so that only the prefetchable one can carry
                                              // the cycle.
                                              W.Outer->SetMemoryWindow(0xFD000000, 0xFD0FFFFF);
                                              // Prefetchable base and limit hold address bits
                                              // 31:20 in their upper twelve bits. 0xFE00 starts
                                              // the window at 0xFE000000, and the limit 0xFE10
                                              // ends it at 0xFE1FFFFF, since the low 20 bits of a
                                              // limit count as ones.
                                              W.Outer->Write16(0x24, 0xFE00);
                                              W.Outer->Write16(0x26, 0xFE10);
                                            },
                                            {},
                                            ""},
                             // The upper 16 bits count only with 32-bit I/O decoding (bit 0 of base
                             // and limit).
                             ForwardingCase{
                                 "ThirtyTwoBitIoWindowAbove64K", Target::Io, UART_LCR,
                                 [](Platform &W) {
                                   // The low digit 1 selects 32-bit decoding, so the upper halves
                                   // move the window to 0x11000-0x11FFF. Port 0x100B would fit
                                   // only if they were ignored.
                                   SetIoRegisters(*W.Outer, 0x11, 0x11, 0x0001, 0x0001);
                                 },
                                 LOST, "bridge 00:1c.0 has I/O window 0x11000-0x11FFF, not 0x100B"},
                             ForwardingCase{"SixteenBitIoWindowIgnoresUpperRegisters",
                                            Target::Io,
                                            UART_LCR,
                                            [](Platform &W) {
                                              // The low digit 0 selects 16-bit decoding, so 0xFFFF
                                              // in the upper halves has no effect and the window
                                              // stays 0x1000-0x1FFF.
                                              SetIoRegisters(*W.Outer, 0x10, 0x10, 0xFFFF, 0xFFFF);
                                            },
                                            {},
                                            ""},
                             // Power states: in D3hot a function answers configuration cycles only.
                             ForwardingCase{
                                 "OuterBridgeInD3hot", Target::Io, UART_LCR,
                                 [](Platform &W) { W.Outer->AddPowerManagement(PMCSR, D3HOT); },
                                 LOST, "bridge 00:1c.0 is in D3hot"},
                             ForwardingCase{
                                 "InnerBridgeInD3hotLosesMemoryCycles", Target::Memory, UART_LCR,
                                 [](Platform &W) { W.Inner->AddPowerManagement(PMCSR, D3HOT); },
                                 LOST, "bridge 01:00.0 is in D3hot"},
                             ForwardingCase{
                                 "ConfigThroughABridgeInD3hot",
                                 Target::Config,
                                 0,
                                 [](Platform &W) { W.Outer->AddPowerManagement(PMCSR, D3HOT); },
                                 {},
                                 ""},
                             ForwardingCase{
                                 "UartInD3hotDoesNotAnswer", Target::Io, UART_LCR,
                                 [](Platform &W) { W.UartFunction->Write16(PMCSR, D3HOT); },
                                 UNCLAIMED, "0x100B (unclaimed)"},
                             // Bus numbers: type 1 configuration cycles, and the way to the UART
                             // for the rest.
                             ForwardingCase{"ConfigBeyondOuterSubordinateBus", Target::Config, 0,
                                            [](Platform &W) { W.Outer->SetBusNumbers(0, 1, 1); },
                                            LOST,
                                            "(lost on the way to 02:00.0: no bridge on bus 00 "
                                            "leads to bus 02)"},
                             ForwardingCase{"ConfigBelowInnerSecondaryBus", Target::Config, 0,
                                            [](Platform &W) { W.Inner->SetBusNumbers(1, 3, 3); },
                                            LOST, "no bridge on bus 01 leads to bus 02"},
                             ForwardingCase{"ConfigIgnoresDecodeBits",
                                            Target::Config,
                                            0,
                                            [](Platform &W) {
                                              // Clears I/O and memory decoding on both bridges.
                                              // Configuration cycles still arrive, because they
                                              // are routed by bus numbers alone.
                                              W.Outer->Write16(COMMAND, 0);
                                              W.Inner->Write16(COMMAND, 0);
                                            },
                                            {},
                                            ""},
                             ForwardingCase{"IoToABusNoBridgeLeadsTo", Target::Io, UART_LCR,
                                            [](Platform &W) { W.Outer->SetBusNumbers(0, 1, 1); },
                                            LOST, "no bridge on bus 00 leads to bus 02"},
                             ForwardingCase{"AnEndpointDoesNotForward", Target::Config, 0,
                                            [](Platform &W) {
                                              // The inner function keeps its bus numbers and
                                              // windows; only its header type changes, and that
                                              // alone must stop it from leading to bus 2.
                                              W.Inner->SetHeaderType(
                                                  sim::PciFunction::HEADER_ENDPOINT);
                                            },
                                            LOST, "no bridge on bus 01 leads to bus 02"}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// The declaration a test makes for an address it means to leave unreached covers a lost
// access too.
TEST(BridgeForwardingFindings, ADeclaredRangeCoversALostAccess) {
  // Lives outside the block because the checker's callback refers to it until the checker is
  // destroyed.
  std::vector<Rule> Reported;
  {
    sim::InvariantChecker Checker(
        [&](Rule Broken, const std::string &) { Reported.push_back(Broken); });
    sim::ScopedMachine Machine;
    Platform World = Build(*Machine, Target::Io);
    // With I/O decoding off at the outer bridge, the read below is lost before it reaches bus 1.
    World.Outer->Write16(COMMAND, 0);
    // Covers the UART's ports from 0x1008 to 0x100F, which include the 0x100B read below.
    sim::ExpectUnclaimedAccesses Expected(IO_BASE, IO_BASE + 7);
    EXPECT_EQ(CpuPortIn8(UINT16(IO_BASE + UART_LCR)), 0xFF);
    // Shows that the declaration really absorbed the lost read; without this, an empty Reported
    // could also mean that nothing had been noticed.
    EXPECT_EQ(Expected.Seen(), 1u);
  }
  // Checked after the machine and the checker are gone, so a finding reported during their
  // destruction would fail the test too.
  EXPECT_TRUE(Reported.empty());
}

}  // namespace
