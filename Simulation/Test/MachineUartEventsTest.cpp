// What the 16550 model tells an attached event sink: each character as it starts to shift out
// (when, with which LCR and divisor), a baud clock that stops mid-character, the modem pins
// and the transmit FIFO's level, each at the simulated time it happened.
#include <gtest/gtest.h>

#include <Product/Kit/CpuAccess.h>
#include <Product/Library/DualUartConsole/SerialRegisters.h>

#include <ostream>
#include <string>
#include <vector>

#include "Simulation/SimulatedMachine/DeviceEvents.h"
#include "Simulation/SimulatedMachine/Machine.h"

namespace {

constexpr UINT16 UART0 = 0x3F8;
constexpr uint8_t LCR_8N1 = 0x03;
constexpr uint8_t LCR_7E1 = 0x1A;
constexpr uint8_t FCR_FIFO_ON = 0x07;

void Out(UINTN Index, UINT8 Value) { CpuPortOut8(UINT16(UART0 + Index), Value); }

void ProgramLine(UINT8 Lcr, UINT16 Divisor) {
  Out(R_UART_LCR, B_UART_LCR_DLAB);
  Out(R_UART_DLL, UINT8(Divisor));
  Out(R_UART_DLM, UINT8(Divisor >> 8));
  Out(R_UART_LCR, Lcr);
}

struct Frame {
  uint64_t StartNs;
  uint8_t Byte, Lcr;
  uint16_t Divisor;
  bool operator==(const Frame &O) const {
    return StartNs == O.StartNs && Byte == O.Byte && Lcr == O.Lcr && Divisor == O.Divisor;
  }
};

std::ostream &operator<<(std::ostream &Out, const Frame &F) {
  return Out << "{" << F.StartNs << " ns, 0x" << std::hex << int(F.Byte) << ", LCR 0x" << int(F.Lcr)
             << std::dec << ", divisor " << F.Divisor << "}";
}

class Heard : public sim::DeviceEventSink {
 public:
  void OnUartFrameStart(const std::string &Uart, uint64_t StartNs, uint8_t Byte, uint8_t Lcr,
                        uint16_t Divisor) override {
    if (Uart == "UART0") Frames.push_back({StartNs, Byte, Lcr, Divisor});
  }
  void OnUartFrameStopped(const std::string &Uart, uint64_t AtNs) override {
    if (Uart == "UART0") Stops.push_back(AtNs);
  }
  void OnUartBreak(const std::string &Uart, uint64_t AtNs, bool On) override {
    if (Uart == "UART0") Breaks.push_back({AtNs, On});
  }
  void OnUartPins(const std::string &Uart, uint64_t AtNs, sim::UartPins P) override {
    if (Uart == "UART0") Pins.push_back({AtNs, P});
  }
  void OnUartTxFifoLevel(const std::string &Uart, uint64_t AtNs, unsigned Level) override {
    if (Uart == "UART0") Levels.push_back({AtNs, Level});
  }

  std::vector<Frame> Frames;
  std::vector<uint64_t> Stops;
  std::vector<std::pair<uint64_t, bool>> Breaks;
  std::vector<std::pair<uint64_t, sim::UartPins>> Pins;
  std::vector<std::pair<uint64_t, unsigned>> Levels;
};

class MachineUartEvents : public ::testing::Test {
 protected:
  void SetUp() override { mMachine->SetEventSink(&mHeard); }
  sim::ScopedMachine mMachine;
  Heard mHeard;
};

// Three characters into the FIFO at once: the first starts as THR takes it, the others each
// as the one before leaves the shift register, all framed by the LCR they were started with.
TEST_F(MachineUartEvents, CharactersStartAtTheWriteOrWhenTheShiftRegisterFrees) {
  ProgramLine(LCR_7E1, 12);
  Out(R_UART_FCR, FCR_FIFO_ON);
  const uint64_t ByteNs = mMachine->Uart(0).ByteTimeNs();
  Out(R_UART_THR, 'a');
  const uint64_t First = mMachine->NowNs();
  Out(R_UART_THR, 'b');
  Out(R_UART_THR, 'c');
  mMachine->Advance(4 * ByteNs);
  mMachine->Uart(0).Transmitted();  // brings the transmitter up to date

  const std::vector<Frame> Want = {{First, 'a', LCR_7E1, 12},
                                   {First + ByteNs, 'b', LCR_7E1, 12},
                                   {First + 2 * ByteNs, 'c', LCR_7E1, 12}};
  EXPECT_EQ(mHeard.Frames, Want);
  // 'a' goes straight into the shift register; 'b' and 'c' wait, then leave the FIFO one by
  // one.
  std::vector<unsigned> Levels;
  for (const auto &L : mHeard.Levels) Levels.push_back(L.second);
  EXPECT_EQ(Levels, (std::vector<unsigned>{1, 2, 1, 0}));
  EXPECT_EQ(mHeard.Levels.back().first, First + 2 * ByteNs);
}

// A divisor of 0 stops the baud clock mid-character; the character starts again, from its
// start bit, when a divisor is back.
TEST_F(MachineUartEvents, AStoppedBaudClockCutsTheCharacterAndARestartBeginsItAgain) {
  ProgramLine(LCR_8N1, 1);
  Out(R_UART_THR, 'x');
  Out(R_UART_LCR, B_UART_LCR_DLAB | LCR_8N1);
  Out(R_UART_DLL, 0);
  const uint64_t Stopped = mMachine->NowNs();
  Out(R_UART_DLL, 2);
  const uint64_t Restarted = mMachine->NowNs();
  Out(R_UART_LCR, LCR_8N1);

  ASSERT_EQ(mHeard.Frames.size(), 2u);
  EXPECT_EQ(mHeard.Frames[1], (Frame{Restarted, 'x', B_UART_LCR_DLAB | LCR_8N1, 2}));
  EXPECT_EQ(mHeard.Stops, (std::vector<uint64_t>{Stopped}));
}

// In loopback the character goes to the receiver inside the chip and the modem control
// outputs leave their pins: no frame on TX, RTS and DTR inactive.
TEST_F(MachineUartEvents, LoopbackSendsNothingOnTxAndTakesRtsAndDtrOffThePins) {
  ProgramLine(LCR_8N1, 1);
  Out(R_UART_MCR, B_UART_MCR_DTR | B_UART_MCR_RTS);
  Out(R_UART_MCR, B_UART_MCR_DTR | B_UART_MCR_RTS | B_UART_MCR_LOOP);
  Out(R_UART_THR, 'L');
  mMachine->Advance(mMachine->Uart(0).ByteTimeNs() * 2);
  mMachine->Uart(0).Transmitted();

  EXPECT_TRUE(mHeard.Frames.empty());
  ASSERT_EQ(mHeard.Pins.size(), 2u);
  EXPECT_TRUE(mHeard.Pins[0].second.rts && mHeard.Pins[0].second.dtr);
  EXPECT_FALSE(mHeard.Pins[1].second.rts || mHeard.Pins[1].second.dtr);
}

// A modem line change scheduled for a time is reported at that time, not at the later access
// that lets the model notice it.
TEST_F(MachineUartEvents, ScheduledModemLineChangesCarryTheirOwnTime) {
  mMachine->Uart(0).SetModemLinesAt(5'000, {true, true, false, false});
  mMachine->Advance(20'000);
  mMachine->Uart(0).Lsr();
  ASSERT_EQ(mHeard.Pins.size(), 1u);
  EXPECT_EQ(mHeard.Pins[0].first, 5'000u);
  EXPECT_TRUE(mHeard.Pins[0].second.cts && mHeard.Pins[0].second.dsr);
}

TEST_F(MachineUartEvents, BreakBitIsReportedWhenItChanges) {
  Out(R_UART_LCR, LCR_8N1 | B_UART_LCR_BREAK);
  const uint64_t On = mMachine->NowNs();
  Out(R_UART_LCR, LCR_8N1 | B_UART_LCR_BREAK);
  Out(R_UART_LCR, LCR_8N1);
  const uint64_t Off = mMachine->NowNs();
  EXPECT_EQ(mHeard.Breaks, (std::vector<std::pair<uint64_t, bool>>{{On, true}, {Off, false}}));
}

}  // namespace
