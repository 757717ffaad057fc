// The 16550 model, driven through the host half of the seam as the console drives a chip.
#include <gtest/gtest.h>

#include <Product/Kit/CpuAccess.h>
#include <Product/Library/DualUartConsole/SerialRegisters.h>

#include "Simulation/Invariants/InvariantChecks.h"
#include "Simulation/SimulatedMachine/Machine.h"

namespace {

constexpr UINT16 UART0 = 0x3F8;

void Out(UINTN Index, UINT8 Value) { CpuPortOut8(UINT16(UART0 + Index), Value); }
UINT8 In(UINTN Index) { return CpuPortIn8(UINT16(UART0 + Index)); }

void ProgramLine(UINT8 Lcr, UINT16 Divisor) {
  Out(R_UART_LCR, B_UART_LCR_DLAB);
  Out(R_UART_DLL, UINT8(Divisor));
  Out(R_UART_DLM, UINT8(Divisor >> 8));
  Out(R_UART_LCR, Lcr);
}

TEST(MachineUart, PowerOnStateIsQuietAndEmpty) {
  sim::ScopedMachine Machine;
  for (int Index : {0, 1}) {
    sim::Uart16550 &Uart = Machine->Uart(Index);
    EXPECT_EQ(Uart.Lcr(), 0);
    EXPECT_EQ(Uart.Mcr(), 0);
    EXPECT_EQ(Uart.Divisor(), 0);
    EXPECT_FALSE(Uart.FifosEnabled());
    EXPECT_EQ(Uart.Lsr() & B_UART_LSR_TX_IDLE, B_UART_LSR_TX_IDLE);
  }
  EXPECT_EQ(Machine->UartBase(0), 0x3F8u);
  EXPECT_EQ(Machine->UartBase(1), 0x2F8u);
}

TEST(MachineUart, DlabBanksIndexZeroAndOne) {
  sim::ScopedMachine Machine;
  sim::Uart16550 &Uart = Machine->Uart(0);
  Out(R_UART_LCR, B_UART_LCR_DLAB | 0x03);
  Out(R_UART_DLL, 0x0C);
  Out(R_UART_DLM, 0x01);
  EXPECT_EQ(In(R_UART_DLL), 0x0C);
  EXPECT_EQ(In(R_UART_DLM), 0x01);
  Out(R_UART_LCR, 0x03);
  Out(R_UART_IER, 0x05);
  Out(R_UART_THR, 'x');
  Out(R_UART_MCR, B_UART_MCR_DTR | B_UART_MCR_RTS);
  Out(R_UART_SCR, 0x5A);

  EXPECT_EQ(Uart.Divisor(), 0x010C);
  EXPECT_EQ(Uart.Ier(), 0x05);  // not DLM
  EXPECT_EQ(Uart.AcceptedBytes(), std::vector<uint8_t>{'x'});
  EXPECT_EQ(In(R_UART_IER), 0x05);
  EXPECT_EQ(In(R_UART_LCR), 0x03);
  EXPECT_EQ(In(R_UART_MCR), B_UART_MCR_DTR | B_UART_MCR_RTS);
  EXPECT_EQ(In(R_UART_SCR), 0x5A);
  EXPECT_EQ(Uart.Writes("DLL"), 1u);
  EXPECT_EQ(Uart.Writes("THR"), 1u);
}

// One character's time on the wire: start bit + data bits + parity + stop bits, each bit
// lasting divisor / 115200 s.
struct ByteTimeCase {
  const char *Name;
  UINT8 Lcr;
  UINT16 Divisor;
  uint64_t ByteNs;
};

const ByteTimeCase BYTE_TIMES[] = {
    {"8N1 at 115200", 0x03, 1, 86806},    // 10 bits
    {"8N1 at 9600", 0x03, 12, 1041667},   // 10 bits x 12
    {"8N2 at 115200", 0x07, 1, 95486},    // 11 bits
    {"7E1 at 115200", 0x1A, 1, 86806},    // 1 + 7 + 1 + 1 bits
    {"5N1.5 at 115200", 0x04, 1, 65104},  // 7.5 bits
};

TEST(MachineUart, ThreAndTemtFollowTheBaudRate) {
  for (const ByteTimeCase &Case : BYTE_TIMES) {
    SCOPED_TRACE(Case.Name);
    sim::ScopedMachine Machine;
    sim::Uart16550 &Uart = Machine->Uart(0);
    ProgramLine(Case.Lcr, Case.Divisor);
    Out(R_UART_FCR, B_UART_FCR_FIFOE);
    Out(R_UART_THR, 'A');
    const uint64_t Start = Machine->NowNs();

    // The byte moved straight to the shift register: the FIFO is empty, the line is not.
    EXPECT_EQ(In(R_UART_LSR) & B_UART_LSR_TX_IDLE, B_UART_LSR_THRE);
    Out(R_UART_THR, 'B');
    EXPECT_EQ(In(R_UART_LSR) & B_UART_LSR_TX_IDLE, 0);

    // Just before the first byte's last stop bit ends, nothing has left; just after, 'A' is
    // on the wire and 'B' shifts.
    Machine->Advance(Start + Case.ByteNs - Machine->NowNs() - sim::Machine::ACCESS_NS - 1);
    EXPECT_EQ(In(R_UART_LSR) & B_UART_LSR_TX_IDLE, 0);
    EXPECT_TRUE(Uart.Transmitted().empty());
    EXPECT_EQ(In(R_UART_LSR) & B_UART_LSR_TX_IDLE, B_UART_LSR_THRE);
    EXPECT_EQ(Uart.TransmittedText(), "A");

    Machine->Advance(Case.ByteNs);
    EXPECT_EQ(In(R_UART_LSR) & B_UART_LSR_TX_IDLE, B_UART_LSR_TX_IDLE);
    EXPECT_EQ(Uart.TransmittedText(), "AB");
    EXPECT_EQ(Uart.WireBusyNs(), 2 * Case.ByteNs);
    EXPECT_EQ(Uart.BaudRate(), 115200u / Case.Divisor);
  }
}

// Capacity of the transmit side with the baud clock stopped (divisor 0), so that nothing
// moves on to the shift register.
struct FifoCase {
  const char *Name;
  UINT8 Fcr;
  bool Fifo64Capable;
  size_t Capacity;
};

const FifoCase FIFOS[] = {
    {"FIFOs off: holding register", 0x00, true, 1},
    {"64-byte bit without enable", 0x20, true, 1},
    {"16-byte FIFO", 0x07, true, 16},
    {"64-byte FIFO", 0x27, true, 64},
    {"64-byte request on a 16550", 0x27, false, 16},
};

TEST(MachineUart, TransmitFifoDepthAndOverrun) {
  for (const FifoCase &Case : FIFOS) {
    SCOPED_TRACE(Case.Name);
    sim::ScopedMachine Machine;
    sim::Uart16550 &Uart = Machine->Uart(0);
    Uart.SetFifo64Capable(Case.Fifo64Capable);
    Out(R_UART_LCR, 0x03);
    Out(R_UART_FCR, Case.Fcr);
    EXPECT_EQ(Uart.Fcr(), Case.Fcr);
    EXPECT_EQ(Uart.TxFifoDepth(), Case.Capacity);

    for (size_t Byte = 0; Byte < Case.Capacity + 3; ++Byte) {
      Out(R_UART_THR, UINT8('a' + Byte % 26));
    }
    EXPECT_EQ(Uart.AcceptedBytes().size(), Case.Capacity);
    EXPECT_EQ(Uart.Overruns(), 3u);
    EXPECT_EQ(In(R_UART_LSR) & B_UART_LSR_TX_IDLE, 0);

    // Starting the baud clock drains exactly what was accepted.
    ProgramLine(0x03, 1);
    Machine->Advance(Case.Capacity * 86806 + 1000);
    EXPECT_EQ(Uart.Transmitted(), Uart.AcceptedBytes());
    EXPECT_EQ(In(R_UART_LSR) & B_UART_LSR_TX_IDLE, B_UART_LSR_TX_IDLE);
  }
}

TEST(MachineUart, TransmitFifoClearDropsWaitingBytesButNotTheShiftRegister) {
  sim::ScopedMachine Machine;
  sim::Uart16550 &Uart = Machine->Uart(0);
  ProgramLine(0x03, 1);
  Out(R_UART_FCR, B_UART_FCR_FIFOE);
  for (char Byte : {'1', '2', '3', '4'}) {
    Out(R_UART_THR, UINT8(Byte));
  }
  Out(R_UART_FCR, B_UART_FCR_FIFOE | B_UART_FCR_TXFIFO_CLEAR);
  EXPECT_EQ(In(R_UART_LSR) & B_UART_LSR_TX_IDLE, B_UART_LSR_THRE);
  Machine->Advance(1'000'000);
  EXPECT_EQ(Uart.TransmittedText(), "1");
  EXPECT_EQ(Uart.DroppedByClear(), 3u);
}

struct IirCase {
  const char *Name;
  std::vector<UINT8> Fcrs;  // written in order
  std::optional<uint8_t> Forced;
  UINT8 FifoBits;
};

const IirCase IIRS[] = {
    {"power-on", {}, std::nullopt, 0x00},
    {"FIFOs off", {0x00}, std::nullopt, 0x00},
    {"FIFOs on", {0x01}, std::nullopt, 0xC0},
    {"FIFOs on and cleared", {0x07}, std::nullopt, 0xC0},
    {"FIFOs switched on then off", {0x01, 0x00}, std::nullopt, 0x00},
    {"broken FIFO", {0x01}, uint8_t(0x80), 0x80},
};

TEST(MachineUart, IirFifoBitsFollowFcr) {
  for (const IirCase &Case : IIRS) {
    SCOPED_TRACE(Case.Name);
    sim::ScopedMachine Machine;
    Machine->Uart(0).ForceIirFifoBits(Case.Forced);
    for (UINT8 Fcr : Case.Fcrs) {
      Out(R_UART_FCR, Fcr);
    }
    const UINT8 Iir = In(R_UART_IIR);
    EXPECT_EQ(Iir & B_UART_IIR_FIFO_STATUS, Case.FifoBits);
    EXPECT_EQ(Iir & 0x0F, 0x01);  // no interrupt pending with IER 0
  }
}

TEST(MachineUart, ModemLinesAndTheirDeltas) {
  sim::ScopedMachine Machine;
  sim::Uart16550 &Uart = Machine->Uart(0);
  Uart.SetModemLines(/*cts=*/false, /*dsr=*/true);
  EXPECT_EQ(In(R_UART_MSR), B_UART_MSR_DSR | 0x02);  // DSR with its delta bit
  EXPECT_EQ(In(R_UART_MSR), B_UART_MSR_DSR);         // a read clears the deltas

  // CTS held low for three more reads, then released.
  Uart.SetModemLinesAfterMsrReads(3, sim::ModemLines{true, true});
  for (int Read = 0; Read < 3; ++Read) {
    EXPECT_EQ(In(R_UART_MSR), B_UART_MSR_DSR);
  }
  EXPECT_EQ(In(R_UART_MSR), B_UART_MSR_CTS | B_UART_MSR_DSR | 0x01);

  // A change at a given simulated time.
  Uart.SetModemLinesAt(Machine->NowNs() + 5000, sim::ModemLines{});
  EXPECT_EQ(In(R_UART_MSR) & 0xF0, B_UART_MSR_CTS | B_UART_MSR_DSR);
  Machine->Advance(5000);
  EXPECT_EQ(In(R_UART_MSR), 0x03);

  // Loopback ties the inputs to MCR.
  Out(R_UART_MCR, B_UART_MCR_LOOP | B_UART_MCR_RTS);
  EXPECT_EQ(In(R_UART_MSR) & 0xF0, B_UART_MSR_CTS);
}

TEST(MachineUart, LoopbackKeepsBytesOffTheWire) {
  sim::ScopedMachine Machine;
  sim::Uart16550 &Uart = Machine->Uart(0);
  ProgramLine(0x03, 1);
  Out(R_UART_MCR, B_UART_MCR_LOOP);
  Out(R_UART_THR, 0x55);
  Machine->Advance(100'000);
  EXPECT_EQ(In(R_UART_LSR) & B_UART_LSR_DR, B_UART_LSR_DR);
  EXPECT_EQ(In(R_UART_RBR), 0x55);
  EXPECT_TRUE(Uart.Transmitted().empty());
}

TEST(MachineUart, RemovedUartIsUnclaimedAndReadsAllOnes) {
  // Expected: a removed UART's ports decode nothing.
  sim::ExpectUnclaimedAccesses ExpectedUnclaimed;
  sim::ScopedMachine Machine;
  Machine->RemoveUart(1);
  EXPECT_FALSE(Machine->HasUart(1));
  CpuPortOut8(0x2FB, 0x03);
  EXPECT_EQ(CpuPortIn8(0x2FD), 0xFF);
  EXPECT_EQ(CpuPortIn8(0x2F8 + R_UART_LCR), 0xFF);
  const std::vector<sim::Access> Unclaimed = Machine->Unclaimed();
  ASSERT_EQ(Unclaimed.size(), 3u);
  EXPECT_EQ(Unclaimed[0].Describe(), "io w8 0x2FB (unclaimed) <- 0x03");
  EXPECT_EQ(Unclaimed[1].Describe(), "io r8 0x2FD (unclaimed) -> 0xFF");
  EXPECT_THROW(Machine->Uart(1), std::logic_error);
  // UART0 is untouched.
  EXPECT_EQ(Machine->Uart(0).Lcr(), 0);
}

TEST(MachineUart, MemoryMappedUartWithStride) {
  // Expected: the gaps between strided registers decode nothing.
  sim::ExpectUnclaimedAccesses ExpectedUnclaimed;
  sim::ScopedMachine Machine;
  constexpr UINTN Base = 0xFE030000;
  sim::Uart16550 &Uart = Machine->AddUart("MMIO0", Base, /*mmio=*/true, /*stride=*/4);
  CpuMmioStore8(Base + 4 * R_UART_LCR, 0x03);
  CpuMmioStore8(Base + 4 * R_UART_THR, 'z');
  EXPECT_EQ(Uart.Lcr(), 0x03);
  EXPECT_EQ(Uart.AcceptedBytes(), std::vector<uint8_t>{'z'});
  EXPECT_EQ(CpuMmioLoad32(Base + 4 * R_UART_LCR), 0x03u);
  // Between registers nothing decodes; the port with the same number is not the UART.
  EXPECT_EQ(CpuMmioLoad8(Base + 1), 0xFF);
  EXPECT_EQ(Machine->Unclaimed().size(), 1u);
  EXPECT_EQ(Machine->Uart(0).Lcr(), 0);
}

TEST(MachineUart, PreprogrammedStateIsWhatTheBusSees) {
  sim::ScopedMachine Machine;
  sim::Uart16550 &Uart = Machine->Uart(1);
  Uart.Preprogram(0x03, 12, 0x07, B_UART_MCR_DTR);
  EXPECT_EQ(CpuPortIn8(0x2F8 + R_UART_LCR), 0x03);
  EXPECT_EQ(CpuPortIn8(0x2F8 + R_UART_IIR) & B_UART_IIR_FIFO_STATUS, 0xC0);
  EXPECT_EQ(CpuPortIn8(0x2F8 + R_UART_MCR), B_UART_MCR_DTR);
  EXPECT_EQ(Uart.BaudRate(), 9600u);
}

}  // namespace
