// The chipset pieces of the standard platform, the CPU events, the trace and the wait guard.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Product/Kit/CpuAccess.h>
#include <Product/Library/DualUartConsole/SerialRegisters.h>

#include "Simulation/Invariants/InvariantChecks.h"
#include "Simulation/SimulatedMachine/Machine.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr UINT16 SIO_INDEX = 0x4E;
constexpr UINT16 SIO_DATA = 0x4F;

void SioWrite(UINT8 Register, UINT8 Value) {
  CpuPortOut8(SIO_INDEX, Register);
  CpuPortOut8(SIO_DATA, Value);
}

UINT8 SioRead(UINT8 Register) {
  CpuPortOut8(SIO_INDEX, Register);
  return CpuPortIn8(SIO_DATA);
}

TEST(MachinePlatform, SuperIoSelectsAndProgramsLogicalDevices) {
  sim::ScopedMachine Machine;
  sim::SuperIo &Sio = Machine->SuperIo();
  Sio.SetRegister(2, 0x30, 0x01);  // device 2 left active by earlier firmware

  SioWrite(0x07, 0x03);
  EXPECT_EQ(SioRead(0x30), 0x00);
  SioWrite(0x60, 0x03);
  SioWrite(0x61, 0xF8);
  SioWrite(0x70, 0x04);
  SioWrite(0x30, 0x01);
  SioWrite(0x07, 0x02);
  EXPECT_EQ(SioRead(0x30), 0x01);
  EXPECT_EQ(SioRead(0x60), 0x00);  // device 2's own registers
  EXPECT_EQ(SioRead(0x07), 0x02);

  EXPECT_EQ(Sio.Selected(), 2);
  EXPECT_TRUE(Sio.Active(3));
  EXPECT_EQ(Sio.IoBase(3), 0x3F8);
  EXPECT_EQ(Sio.Irq(3), 4);
  ASSERT_EQ(Sio.Writes().size(), 6u);
  EXPECT_EQ(Sio.Writes()[1].index, 0x60);
  EXPECT_EQ(Sio.Writes()[1].device, 3);
  EXPECT_EQ(Sio.Writes()[5].index, 0x07);
  EXPECT_EQ(Sio.Writes()[5].value, 0x02);
  EXPECT_TRUE(Machine->Unclaimed().empty());
}

TEST(MachinePlatform, AbsentSuperIoAnswersNothing) {
  // Expected: an absent Super I/O leaves 0x4E/0x4F undecoded.
  sim::ExpectUnclaimedAccesses ExpectedUnclaimed;
  sim::ScopedMachine Machine;
  Machine->SuperIo().SetAbsent(true);
  SioWrite(0x07, 0x03);
  EXPECT_EQ(SioRead(0x30), 0xFF);
  EXPECT_TRUE(Machine->SuperIo().Writes().empty());
  EXPECT_EQ(Machine->Unclaimed().size(), 4u);
}

TEST(MachinePlatform, SidebandRegistersSitAtTheBarDerivedBase) {
  // Expected: the registers are probed where the BAR does not put them.
  sim::ExpectUnclaimedAccesses ExpectedUnclaimed;
  sim::ScopedMachine Machine;
  sim::Sideband &Sideband = Machine->Sideband();
  Sideband.SetDecode(0xAAAA0000);
  CpuPortOut32(0xCF8, 0x8000F910);
  const UINT32 Base = CpuPortIn32(0xCFC) & ~0xFFu;
  EXPECT_EQ(Base, 0xFD000000u);
  EXPECT_EQ(CpuMmioLoad32(Base + 0xEF2770), 0xAAAA0000u);
  CpuMmioStore32(Base + 0xEF2770, 0xAAAA1010);
  CpuMmioStore32(Base + 0xEF2774, 0x0000000B);
  EXPECT_EQ(Sideband.Decode(), 0xAAAA1010u);
  EXPECT_EQ(Sideband.Enable(), 0x0000000Bu);
  EXPECT_TRUE(Machine->Unclaimed().empty());

  // Another BAR moves the registers; the old addresses no longer answer.
  Sideband.SetBar(0xFC000004);
  EXPECT_EQ(CpuMmioLoad32(0xFCEF2774), 0x0000000Bu);
  EXPECT_EQ(CpuMmioLoad32(Base + 0xEF2774), 0xFFFFFFFFu);
  EXPECT_EQ(Machine->Unclaimed().size(), 1u);

  // Without the bridge there is neither a BAR nor a register.
  Sideband.SetAbsent(true);
  CpuPortOut32(0xCF8, 0x8000F910);
  EXPECT_EQ(CpuPortIn32(0xCFC), 0xFFFFFFFFu);
  EXPECT_EQ(CpuMmioLoad32(0xFCEF2774), 0xFFFFFFFFu);
  EXPECT_FALSE(Sideband.Base().has_value());
}

TEST(MachinePlatform, CmosAndPortE8) {
  sim::ScopedMachine Machine;
  Machine->Cmos().Write(0x6F, 0x05);
  CpuPortOut8(0x70, 0x80 | 0x6F);  // bit 7 is the NMI mask, not part of the index
  EXPECT_EQ(CpuPortIn8(0x71), 0x05);
  EXPECT_TRUE(Machine->Cmos().NmiMasked());

  CpuPortOut32(0xE8, 0x4C6F6F70);
  CpuPortOut32(0xE8, 0x4C456E64);
  EXPECT_THAT(Machine->PortE8Writes(), ElementsAre(0x4C6F6F70u, 0x4C456E64u));
  EXPECT_TRUE(Machine->Unclaimed().empty());
}

TEST(MachinePlatform, EachBusAccessTakesOneMicrosecond) {
  sim::ScopedMachine Machine;
  const uint64_t Start = Machine->NowNs();
  CpuPortIn8(0x3FD);
  CpuMmioLoad32(0xFDEF2770);
  CpuDisableInterrupts();  // not a bus access
  CpuEnableInterrupts();
  EXPECT_EQ(Machine->NowNs() - Start, 2'000u);
  Machine->Advance(500);
  EXPECT_EQ(Machine->NowNs() - Start, 2'500u);
}

TEST(MachinePlatform, TraceLinesDecodeEachAccess) {
  // Expected: one of the lines is how an unclaimed access is described.
  sim::ExpectUnclaimedAccesses ExpectedUnclaimed;
  sim::ScopedMachine Machine;
  CpuPortOut8(0x3FB, 0x80);
  CpuPortOut32(0xCF8, 0x8000F910);
  CpuPortIn32(0xCFC);
  CpuMmioStore32(0xFDEF2770, 0x1010);
  CpuPortIn8(0x3E8);
  CpuPortOut8(0x70, 0x6F);
  CpuPortIn8(0x71);
  CpuPortOut8(0x4E, 0x30);
  CpuDisableInterrupts();
  CpuEnableInterrupts();
  CpuBreakpointTrap();
  EXPECT_THAT(Machine->DescribeTrace(),
              ElementsAre("io w8 0x3FB UART0.LCR <- 0x80", "io w32 0xCF8 PCI.ADDRESS <- 0x8000F910",
                          "io r32 0xCFC PCI 00:1f.1+0x10 -> 0xFD000004",
                          "pci r32 00:1f.1+0x10 -> 0xFD000004",
                          "mmio w32 0xFDEF2770 SIDEBAND.DECODE <- 0x00001010",
                          "io r8 0x3E8 (unclaimed) -> 0xFF", "io w8 0x70 CMOS.INDEX <- 0x6F",
                          "io r8 0x71 CMOS.DATA[0x6F] -> 0x00", "io w8 0x4E SIO.INDEX <- 0x30",
                          "cpu cli", "cpu sti", "cpu int3"));
  EXPECT_EQ(Machine->Debugger().Breakpoints(), 1u);
  Machine->ClearTrace();
  EXPECT_TRUE(Machine->Trace().empty());
  EXPECT_EQ(Machine->Unclaimed().size(), 1u);  // kept across ClearTrace
}

TEST(MachinePlatform, InterruptFlag) {
  sim::ScopedMachine Machine;
  EXPECT_TRUE(CpuInterruptsEnabled());
  CpuDisableInterrupts();
  EXPECT_FALSE(Machine->InterruptsEnabled());
  EXPECT_FALSE(CpuInterruptsEnabled());
  Machine->SetInterruptsEnabled(true);
  EXPECT_TRUE(CpuInterruptsEnabled());
}

// The assertion dead loop as the image runs it.
void DeadLoop() {
  volatile UINTN Index = 0;
  while (Index == 0) {
    CpuDeadLoopPass(&Index);
  }
}

TEST(MachinePlatform, DebuggerReleasesTheDeadLoop) {
  sim::ScopedMachine Machine;
  DeadLoop();
  EXPECT_EQ(Machine->Debugger().DeadLoopPasses(), 1000u);  // released after 1000 passes
  Machine->Debugger().SetDeadLoopRelease(3);
  DeadLoop();
  EXPECT_EQ(Machine->Debugger().DeadLoopsEntered(), 2u);
  EXPECT_EQ(Machine->Debugger().DeadLoopsReleased(), 2u);
  EXPECT_EQ(Machine->Debugger().DeadLoopPasses(), 1003u);
}

// Polls that can never end must fail the test with a message that names what was polled.
struct StuckCase {
  const char *Name;
  uint64_t MaxStuckReads;  // the default for one case; the others are quicker
  std::function<void(sim::Machine &)> Arrange;
  std::function<void()> Poll;
  const char *Message;
};

const StuckCase STUCK[] = {
    {"baud clock never started (divisor 0)", sim::WaitGuardLimits{}.maxStuckReads,
     [](sim::Machine &) { CpuPortOut8(0x3F8, 'A'); },
     [] {
       while ((CpuPortIn8(0x3FD) & B_UART_LSR_TEMT) == 0) {
       }
     },
     "wait guard: 2000000 reads of UART0.LSR (0x3FD) returned 0x00 with no progress"},
    {"transmitter stuck", 50'000,
     [](sim::Machine &Machine) {
       Machine.Uart(1).Preprogram(0x03, 1, 0x07, 0);
       Machine.Uart(1).SetTransmitterStuck(true);
       CpuPortOut8(0x2F8, 'A');
     },
     [] {
       while ((CpuPortIn8(0x2FD) & B_UART_LSR_TEMT) == 0) {
       }
     },
     "reads of UART1.LSR (0x2FD) returned 0x00 with no progress"},
    {"CTS never asserted", 50'000, [](sim::Machine &) {},
     [] {
       while ((CpuPortIn8(0x3FE) & B_UART_MSR_CTS) == 0) {
       }
     },
     "reads of UART0.MSR (0x3FE) returned 0x00"},
    {"missing device", 50'000, [](sim::Machine &Machine) { Machine.RemoveUart(0); },
     [] {
       while (CpuPortIn8(0x3FD) != 0x60) {
       }
     },
     "reads of unclaimed port 0x3FD returned 0xFF"},
    {"dead loop never released", 50'000,
     [](sim::Machine &Machine) { Machine.Debugger().SetDeadLoopRelease(0); }, [] { DeadLoop(); },
     "passes of the assertion dead loop and no debugger released it"},
};

TEST(MachinePlatform, WaitGuardTripsInsteadOfHanging) {
  // Expected: the poll that trips the guard reads a missing UART.
  sim::ExpectUnclaimedAccesses ExpectedUnclaimed;
  for (const StuckCase &Case : STUCK) {
    SCOPED_TRACE(Case.Name);
    sim::ScopedMachine Machine;
    Machine->SetWaitGuard({Case.MaxStuckReads, sim::WaitGuardLimits{}.maxStuckNs});
    Case.Arrange(*Machine);
    try {
      Case.Poll();
      ADD_FAILURE() << "the poll ended";
    } catch (const sim::WaitGuardTripped &Tripped) {
      EXPECT_THAT(Tripped.what(), HasSubstr(Case.Message));
    }
  }
}

TEST(MachinePlatform, WaitGuardLimitsAreConfigurable) {
  sim::ScopedMachine Machine;
  // A run of reads interrupted by writes, or by a value that changes, is progress.
  Machine->SetWaitGuard({100, 60'000'000'000ULL});
  for (int Round = 0; Round < 5; ++Round) {
    for (int Read = 0; Read < 90; ++Read) {
      CpuPortIn8(0x3FD);
    }
    CpuPortOut8(0x3FF, UINT8(Round));
  }
  // DSR toggles every 60 us and CTS comes after 240 us: no run of equal reads reaches 100.
  sim::Uart16550 &Uart = Machine->Uart(0);
  const uint64_t Start = Machine->NowNs();
  Uart.SetModemLinesAt(Start + 60'000, sim::ModemLines{false, true});
  Uart.SetModemLinesAt(Start + 120'000, sim::ModemLines{false, false});
  Uart.SetModemLinesAt(Start + 180'000, sim::ModemLines{false, true});
  Uart.SetModemLinesAt(Start + 240'000, sim::ModemLines{true, true});
  while ((CpuPortIn8(0x3FE) & B_UART_MSR_CTS) == 0) {
  }

  // A time limit catches a slow poll before the read count does.
  Machine->SetWaitGuard({1'000'000, 50'000});
  try {
    while (true) {
      CpuPortIn8(0x3FD);
    }
  } catch (const sim::WaitGuardTripped &Tripped) {
    EXPECT_THAT(Tripped.what(), HasSubstr("UART0.LSR (0x3FD)"));
    EXPECT_THAT(Tripped.what(), HasSubstr("us of simulated time"));
  }
  EXPECT_LT(Machine->NowNs() - Start, 400'000u);
}

TEST(MachinePlatform, PrimitivesNeedACurrentMachine) {
  ASSERT_EQ(sim::CurrentMachine(), nullptr);
  EXPECT_THROW(CpuPortIn8(0x3FD), std::logic_error);
  EXPECT_THROW(CpuMmioStore32(0xFDEF2770, 0), std::logic_error);
  {
    sim::ScopedMachine Outer;
    {
      sim::ScopedMachine Inner;
      EXPECT_EQ(sim::CurrentMachine(), &*Inner);
      CpuPortOut8(0x3FF, 0x11);
      EXPECT_EQ(Inner->Uart(0).Scr(), 0x11);
    }
    EXPECT_EQ(sim::CurrentMachine(), &*Outer);
    EXPECT_EQ(Outer->Uart(0).Scr(), 0x00);
  }
  EXPECT_EQ(sim::CurrentMachine(), nullptr);
}

}  // namespace
