// The 16550 model. The transmitter is computed lazily from simulated time: the byte in the
// shift register leaves the wire at mShiftEndNs, and the next one from the FIFO (or holding
// register) starts at that same instant, so LSR.THRE and LSR.TEMT read what a real chip at
// the programmed baud rate would show at the time of the read.
#include "Simulation/SimulatedMachine/Uart16550.h"

#include <algorithm>

#include <Product/Library/DualUartConsole/SerialRegisters.h>

#include "Simulation/SimulatedMachine/Machine.h"

namespace sim {
namespace {

constexpr uint8_t LSR_OVERRUN = 0x02;
constexpr uint8_t MSR_DELTA_CTS = 0x01;
constexpr uint8_t MSR_DELTA_DSR = 0x02;
constexpr uint8_t MSR_TRAILING_RI = 0x04;
constexpr uint8_t MSR_DELTA_DCD = 0x08;
constexpr uint8_t MSR_RI = 0x40;
constexpr uint8_t MCR_OUT1 = 0x04;
constexpr uint8_t MCR_OUT2 = 0x08;
constexpr uint8_t IER_RX_DATA = 0x01;
constexpr uint8_t IER_THRE = 0x02;
constexpr uint8_t IER_LINE_STATUS = 0x04;
constexpr uint8_t IER_MODEM_STATUS = 0x08;
// IER bits 7:4 are not implemented on a 16550 and read back 0.
constexpr uint8_t IER_WRITABLE = IER_RX_DATA | IER_THRE | IER_LINE_STATUS | IER_MODEM_STATUS;
// IIR: bit 0 clear while an interrupt is pending, bits 3:1 the highest-priority one.
constexpr uint8_t IIR_NO_INTERRUPT = 0x01;
constexpr uint8_t IIR_LINE_STATUS = 0x06;        // overrun, parity, framing error or break
constexpr uint8_t IIR_RECEIVED_DATA = 0x04;      // receive data available
constexpr uint8_t IIR_TRANSMITTER_EMPTY = 0x02;  // transmit holding register empty
constexpr uint8_t IIR_MODEM_STATUS = 0x00;       // a modem status delta bit is set
constexpr uint8_t IIR_FIFO64 = 0x20;
constexpr uint8_t LCR_WORD_LENGTH = 0x03;  // bits 1:0: 5 + n data bits
constexpr uint8_t LCR_STOP_BITS = 0x04;
constexpr uint8_t LCR_PARITY = 0x08;
constexpr unsigned SHORTEST_WORD = 5;
// MCR bits 7:5 are not implemented on a 16550 and read back 0.
constexpr uint8_t MCR_WRITABLE =
    B_UART_MCR_DTR | B_UART_MCR_RTS | MCR_OUT1 | MCR_OUT2 | B_UART_MCR_LOOP;
constexpr unsigned REGISTERS = 8;
constexpr uint8_t NO_REGISTER = 0xFF;

}  // namespace

Uart16550::Uart16550(Machine &machine, std::string name)
    : mMachine(machine), mName(std::move(name)) {}

uint32_t Uart16550::BaudRate() const { return Divisor() == 0 ? 0 : UART_MAX_BAUD_RATE / Divisor(); }

uint64_t Uart16550::ByteTimeNs() const {
  // Start bit, 5 to 8 data bits, optional parity, then 1, 1.5 (5-bit words) or 2 stop bits;
  // counted in half bits so that 1.5 stop bits stay exact.
  const unsigned dataBits = SHORTEST_WORD + (mLcr & LCR_WORD_LENGTH);
  unsigned halfBits = 2 * (1 + dataBits + ((mLcr & LCR_PARITY) ? 1 : 0));
  if (mLcr & LCR_STOP_BITS) {
    halfBits += dataBits == SHORTEST_WORD ? 3 : 4;
  } else {
    halfBits += 2;
  }
  // Bit time = divisor / 115200 s.
  const uint64_t denominator = 2ULL * UART_MAX_BAUD_RATE;
  return (uint64_t(halfBits) * 1'000'000'000ULL * Divisor() + denominator / 2) / denominator;
}

unsigned Uart16550::TxFifoDepth() const {
  if (!mFifoEnabled) {
    return 1;
  }
  return mFifo64 ? 64 : 16;
}

bool Uart16550::TransmitterRuns() const {
  // A 16550 with divisor 0 gets no baud clock: the shift register never moves.
  return Divisor() != 0 && !mStuck;
}

void Uart16550::ApplyLineSchedule() {
  const uint64_t now = mMachine.NowNs();
  while (!mLinesAtTime.empty() && mLinesAtTime.front().first <= now) {
    ChangeLines(mLinesAtTime.front().second);
    mLinesAtTime.erase(mLinesAtTime.begin());
  }
}

void Uart16550::Sync() {
  ApplyLineSchedule();
  const uint64_t now = mMachine.NowNs();
  while (mShifting && TransmitterRuns() && mShiftEndNs <= now) {
    const uint8_t byte = *mShifting;
    if (mShiftingLoopback) {
      if (mRxFifo.size() < TxFifoDepth()) {
        mRxFifo.push_back(byte);
      } else {
        mRxOverrun = true;
      }
    } else {
      mWire.push_back(byte);
    }
    mBusyNs += mShiftEndNs - mShiftStartNs;
    mShifting.reset();
    Kick(mShiftEndNs);
  }
}

void Uart16550::Kick(uint64_t now) {
  if (mShifting || mTxFifo.empty() || !TransmitterRuns()) {
    return;
  }
  mShifting = mTxFifo.front();
  mTxFifo.pop_front();
  mShiftStartNs = now;
  mShiftEndNs = now + ByteTimeNs();
  mShiftingLoopback = (mMcr & B_UART_MCR_LOOP) != 0;
}

// Call with the run state from before a change to the divisor or the stuck flag (after Sync()
// at the old state): a stopped transmitter freezes its byte, a restarted one begins it again.
void Uart16550::RunStateChanged(bool wasRunning) {
  const uint64_t now = mMachine.NowNs();
  const bool runs = TransmitterRuns();
  if (wasRunning == runs) {
    return;
  }
  if (!runs) {
    if (mShifting) {
      mBusyNs += now - mShiftStartNs;
    }
    return;
  }
  if (mShifting) {
    mShiftStartNs = now;
    mShiftEndNs = now + ByteTimeNs();
  } else {
    Kick(now);
  }
}

void Uart16550::ClearTxFifo() {
  mDroppedByClear += mTxFifo.size();
  mTxFifo.clear();
}

void Uart16550::WriteFcr(uint8_t value) {
  mFcr = value;
  const bool enable = (value & B_UART_FCR_FIFOE) != 0;
  if (enable != mFifoEnabled) {
    // Switching the FIFOs on or off empties both of them.
    ClearTxFifo();
    mRxFifo.clear();
  }
  mFifoEnabled = enable;
  mFifo64 = enable && (value & B_UART_FCR_FIFO64) && mFifo64Capable;
  if (enable) {
    if (value & B_UART_FCR_RXFIFO_CLEAR) {
      mRxFifo.clear();
    }
    if (value & B_UART_FCR_TXFIFO_CLEAR) {
      // Drops what waits in the FIFO; the byte in the shift register still goes out.
      ClearTxFifo();
    }
  }
}

uint8_t Uart16550::ComputeLsr() const {
  uint8_t lsr = 0;
  if (!mRxFifo.empty()) {
    lsr |= B_UART_LSR_DR;
  }
  if (mRxOverrun) {
    lsr |= LSR_OVERRUN;
  }
  if (mTxFifo.empty()) {
    lsr |= B_UART_LSR_THRE;
    if (!mShifting) {
      lsr |= B_UART_LSR_TEMT;
    }
  }
  return lsr;
}

uint8_t Uart16550::Lsr() {
  Sync();
  return ComputeLsr();
}

uint8_t Uart16550::ModemStatus() const {
  ModemLines lines = mLines;
  if (mMcr & B_UART_MCR_LOOP) {
    // Loopback ties the modem inputs to the modem outputs inside the chip.
    lines.cts = mMcr & B_UART_MCR_RTS;
    lines.dsr = mMcr & B_UART_MCR_DTR;
    lines.ri = mMcr & MCR_OUT1;
    lines.dcd = mMcr & MCR_OUT2;
  }
  return uint8_t((lines.cts ? B_UART_MSR_CTS : 0) | (lines.dsr ? B_UART_MSR_DSR : 0) |
                 (lines.ri ? MSR_RI : 0) | (lines.dcd ? B_UART_MSR_DCD : 0));
}

void Uart16550::ChangeLines(ModemLines lines) {
  if (lines.cts != mLines.cts) {
    mMsrDelta |= MSR_DELTA_CTS;
  }
  if (lines.dsr != mLines.dsr) {
    mMsrDelta |= MSR_DELTA_DSR;
  }
  if (mLines.ri && !lines.ri) {
    mMsrDelta |= MSR_TRAILING_RI;
  }
  if (lines.dcd != mLines.dcd) {
    mMsrDelta |= MSR_DELTA_DCD;
  }
  mLines = lines;
}

uint8_t Uart16550::ReadMsr() {
  if (mLinesAfterReads) {
    if (mLinesAfterReads->first == 0) {
      ChangeLines(mLinesAfterReads->second);
      mLinesAfterReads.reset();
    } else {
      --mLinesAfterReads->first;
    }
  }
  const uint8_t msr = uint8_t(ModemStatus() | mMsrDelta);
  mMsrDelta = 0;
  return msr;
}

uint8_t Uart16550::ReadIir() {
  uint8_t iir = mFifoEnabled ? B_UART_IIR_FIFO_STATUS : 0;
  if (mForcedIirFifoBits) {
    iir = *mForcedIirFifoBits & B_UART_IIR_FIFO_STATUS;
  }
  if (mFifo64) {
    iir |= IIR_FIFO64;
  }
  const uint8_t lsr = ComputeLsr();
  if ((mIer & IER_LINE_STATUS) && (lsr & LSR_OVERRUN)) {
    iir |= IIR_LINE_STATUS;
  } else if ((mIer & IER_RX_DATA) && (lsr & B_UART_LSR_DR)) {
    iir |= IIR_RECEIVED_DATA;
  } else if ((mIer & IER_THRE) && (lsr & B_UART_LSR_THRE)) {
    iir |= IIR_TRANSMITTER_EMPTY;
  } else if ((mIer & IER_MODEM_STATUS) && mMsrDelta) {
    iir |= IIR_MODEM_STATUS;
  } else {
    iir |= IIR_NO_INTERRUPT;
  }
  return iir;
}

std::string Uart16550::RegisterName(unsigned index, bool write) const {
  const bool dlab = (mLcr & B_UART_LCR_DLAB) != 0;
  switch (index) {
    case R_UART_THR:
      return dlab ? "DLL" : (write ? "THR" : "RBR");
    case R_UART_IER:
      return dlab ? "DLM" : "IER";
    case R_UART_IIR:
      return write ? "FCR" : "IIR";
    case R_UART_LCR:
      return "LCR";
    case R_UART_MCR:
      return "MCR";
    case R_UART_LSR:
      return "LSR";
    case R_UART_MSR:
      return "MSR";
    case R_UART_SCR:
      return "SCR";
    default:
      return "?";
  }
}

uint8_t Uart16550::BusRead(unsigned index) {
  Sync();
  ++mReads[RegisterName(index, false)];
  const bool dlab = (mLcr & B_UART_LCR_DLAB) != 0;
  switch (index) {
    case R_UART_RBR: {
      if (dlab) {
        return mDll;
      }
      if (mRxFifo.empty()) {
        return 0;
      }
      const uint8_t byte = mRxFifo.front();
      mRxFifo.pop_front();
      return byte;
    }
    case R_UART_IER:
      return dlab ? mDlm : mIer;
    case R_UART_IIR:
      return ReadIir();
    case R_UART_LCR:
      return mLcr;
    case R_UART_MCR:
      return mMcr;
    case R_UART_LSR: {
      const uint8_t lsr = ComputeLsr();
      mRxOverrun = false;  // reading LSR clears the error bits
      return lsr;
    }
    case R_UART_MSR:
      return ReadMsr();
    case R_UART_SCR:
      return mScr;
    default:
      return NO_REGISTER;
  }
}

void Uart16550::BusWrite(unsigned index, uint8_t value) {
  Sync();
  ++mWrites[RegisterName(index, true)];
  const bool dlab = (mLcr & B_UART_LCR_DLAB) != 0;
  const uint64_t now = mMachine.NowNs();
  switch (index) {
    case R_UART_THR:
      if (dlab) {
        const bool wasRunning = TransmitterRuns();
        mDll = value;
        RunStateChanged(wasRunning);
      } else if (mTxFifo.size() >= TxFifoDepth()) {
        ++mOverruns;  // the chip drops a byte written into a full FIFO
      } else {
        mTxFifo.push_back(value);
        mAccepted.push_back(value);
        Kick(now);
      }
      break;
    case R_UART_IER:
      if (dlab) {
        const bool wasRunning = TransmitterRuns();
        mDlm = value;
        RunStateChanged(wasRunning);
      } else {
        mIer = value & IER_WRITABLE;
      }
      break;
    case R_UART_FCR:
      WriteFcr(value);
      break;
    case R_UART_LCR:
      mLcr = value;
      break;
    case R_UART_MCR:
      mMcr = value & MCR_WRITABLE;
      break;
    case R_UART_SCR:
      mScr = value;
      break;
    default:
      break;  // LSR and MSR: writes have no effect
  }
}

std::vector<uint8_t> Uart16550::Transmitted() {
  Sync();
  return mWire;
}

std::string Uart16550::TransmittedText() {
  Sync();
  return std::string(mWire.begin(), mWire.end());
}

std::vector<uint8_t> Uart16550::PendingBytes() {
  Sync();
  std::vector<uint8_t> pending;
  if (mShifting) {
    pending.push_back(*mShifting);
  }
  pending.insert(pending.end(), mTxFifo.begin(), mTxFifo.end());
  return pending;
}

uint64_t Uart16550::WireBusyNs() {
  Sync();
  uint64_t busy = mBusyNs;
  if (mShifting && TransmitterRuns()) {
    busy += mMachine.NowNs() - mShiftStartNs;
  }
  return busy;
}

void Uart16550::SetModemLines(ModemLines lines) {
  Sync();
  ChangeLines(lines);
}

void Uart16550::SetModemLines(bool cts, bool dsr, bool ri, bool dcd) {
  SetModemLines(ModemLines{cts, dsr, ri, dcd});
}

void Uart16550::SetModemLinesAt(uint64_t timeNs, ModemLines lines) {
  mLinesAtTime.emplace_back(timeNs, lines);
  std::stable_sort(mLinesAtTime.begin(), mLinesAtTime.end(),
                   [](const auto &a, const auto &b) { return a.first < b.first; });
  ApplyLineSchedule();
}

void Uart16550::SetModemLinesAfterMsrReads(uint64_t reads, ModemLines lines) {
  mLinesAfterReads = std::make_pair(reads, lines);
}

void Uart16550::Receive(const std::vector<uint8_t> &bytes) {
  Sync();
  for (const uint8_t byte : bytes) {
    if (mRxFifo.size() < TxFifoDepth()) {
      mRxFifo.push_back(byte);
    } else {
      mRxOverrun = true;
    }
  }
}

void Uart16550::SetTransmitterStuck(bool stuck) {
  Sync();
  const bool wasRunning = TransmitterRuns();
  mStuck = stuck;
  RunStateChanged(wasRunning);
}

void Uart16550::SetFifo64Capable(bool capable) {
  mFifo64Capable = capable;
  if (!capable) {
    mFifo64 = false;
  }
}

void Uart16550::ForceIirFifoBits(std::optional<uint8_t> bits) { mForcedIirFifoBits = bits; }

void Uart16550::Preprogram(uint8_t lcr, uint16_t divisor, uint8_t fcr, uint8_t mcr) {
  Sync();
  const bool wasRunning = TransmitterRuns();
  mLcr = lcr;
  mDll = uint8_t(divisor & 0xFF);
  mDlm = uint8_t(divisor >> 8);
  WriteFcr(fcr);
  mMcr = mcr & MCR_WRITABLE;
  RunStateChanged(wasRunning);
}

Region Uart16550::BusRegion(Space space, uint32_t stride) {
  Region region(mName, space, DecodeOrder::Serial, 0, uint64_t(REGISTERS) * stride,
                space == Space::Io ? Lanes::ByteLanes : Lanes::Whole);
  region.accepts = [stride](uint64_t offset, unsigned, bool) { return offset % stride == 0; };
  region.read = [this, stride](BusCycle &cycle) -> uint32_t {
    const unsigned index = unsigned(cycle.offset / stride);
    cycle.reg = RegisterName(index, false);
    return BusRead(index);
  };
  region.write = [this, stride](BusCycle &cycle, uint32_t value) {
    const unsigned index = unsigned(cycle.offset / stride);
    cycle.reg = RegisterName(index, true);
    BusWrite(index, uint8_t(value));
  };
  return region;
}

uint64_t Uart16550::Reads(const std::string &reg) const {
  const auto it = mReads.find(reg);
  return it == mReads.end() ? 0 : it->second;
}

uint64_t Uart16550::Writes(const std::string &reg) const {
  const auto it = mWrites.find(reg);
  return it == mWrites.end() ? 0 : it->second;
}

}  // namespace sim
