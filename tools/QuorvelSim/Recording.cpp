#include "tools/QuorvelSim/Recording.h"

#include <Product/Library/DualUartConsole/SerialRegisters.h>

#include "Product/Library/DebugPrintMask/DebugPrintMask.h"

namespace qsim {
namespace {

constexpr uint8_t LCR_WORD_LENGTH = 0x03;    // bits 1:0: 5 + n data bits
constexpr uint8_t LCR_TWO_STOP_BITS = 0x04;  // 1.5 with 5-bit words
constexpr uint8_t LCR_PARITY_ENABLE = 0x08;
constexpr uint8_t LCR_EVEN_PARITY = 0x10;
constexpr uint8_t LCR_STICK_PARITY = 0x20;  // with EVEN: always 0, without: always 1
constexpr unsigned SHORTEST_WORD = 5;
constexpr uint16_t PORT_E8 = 0xE8;
constexpr uint64_t NS_PER_S = 1'000'000'000;

bool ParityBit(uint8_t Byte, unsigned DataBits, uint8_t Lcr) {
  if (Lcr & LCR_STICK_PARITY) {
    return (Lcr & LCR_EVEN_PARITY) == 0;
  }
  unsigned Ones = 0;
  for (unsigned Bit = 0; Bit < DataBits; ++Bit) Ones += (Byte >> Bit) & 1;
  // Odd parity makes the count of ones, parity bit included, odd.
  const bool Odd = (Ones & 1) != 0;
  return (Lcr & LCR_EVEN_PARITY) ? Odd : !Odd;
}

}  // namespace

FrameLevels LevelsOf(const UartFrameRecord &Frame) {
  const unsigned DataBits = SHORTEST_WORD + (Frame.Lcr & LCR_WORD_LENGTH);
  // Bits in half-bit units, so that 1.5 stop bits stay exact.
  std::vector<std::pair<bool, unsigned>> Bits;
  Bits.push_back({false, 2});
  for (unsigned Bit = 0; Bit < DataBits; ++Bit) Bits.push_back({((Frame.Byte >> Bit) & 1) != 0, 2});
  if (Frame.Lcr & LCR_PARITY_ENABLE)
    Bits.push_back({ParityBit(Frame.Byte, DataBits, Frame.Lcr), 2});
  unsigned StopHalves = 2;
  if (Frame.Lcr & LCR_TWO_STOP_BITS) StopHalves = DataBits == SHORTEST_WORD ? 3 : 4;
  Bits.push_back({true, StopHalves});

  // Bit time = divisor / 115200 s; half bit h starts at h x divisor x 1e9 / 230400 ns.
  const uint64_t Denominator = 2ULL * UART_MAX_BAUD_RATE;
  const auto At = [&](unsigned Halves) {
    return Frame.StartNs +
           (uint64_t(Halves) * NS_PER_S * Frame.Divisor + Denominator / 2) / Denominator;
  };
  FrameLevels Out;
  unsigned Halves = 0;
  for (const auto &[Level, Length] : Bits) {
    const uint64_t Start = At(Halves);
    if (Frame.StoppedNs && Start >= *Frame.StoppedNs) break;
    Out.Levels.push_back({Start, Level});
    Halves += Length;
  }
  Out.EndNs = At(Halves);
  if (Frame.StoppedNs && *Frame.StoppedNs < Out.EndNs) Out.EndNs = *Frame.StoppedNs;
  return Out;
}

const UartRecord *Recording::Uart(const std::string &Name) const {
  const auto Found = mUarts.find(Name);
  return Found == mUarts.end() ? nullptr : &Found->second;
}

void Recording::OnBusAccess(const sim::Access &A) {
  using Kind = sim::Access::Kind;
  Saw(A.timeNs);
  AccessCounts &Bucket = mBuckets[A.timeNs / ACCESS_BUCKET_NS];
  switch (A.kind) {
    case Kind::IoRead:
    case Kind::IoWrite:
      ++Bucket.Io;
      break;
    case Kind::MmioRead:
    case Kind::MmioWrite:
      ++Bucket.Mmio;
      break;
    case Kind::PciRead:
    case Kind::PciWrite:
      ++Bucket.Pci;
      break;
    case Kind::Breakpoint:
      mBreakpoints.push_back(A.timeNs);
      break;
    default:
      break;
  }
  if (A.kind == Kind::IoWrite && A.address == PORT_E8) {
    mPortE8.push_back({A.timeNs, uint32_t(A.value)});
  }
  if (A.IsWrite() && A.reg == "THR" && (A.kind == Kind::IoWrite || A.kind == Kind::MmioWrite)) {
    mUarts[A.device].ThrWrites.push_back({A.timeNs, uint8_t(A.value)});
  }
  // The module settles its mask between two accesses (after the CMOS reads, before the
  // first line it prints), so the first access that sees it settled is the moment, to 1 us.
  if (!mMaskSettledNs && DebugLevelMaskSettled()) mMaskSettledNs = A.timeNs;
}

void Recording::OnUartFrameStart(const std::string &Uart, uint64_t StartNs, uint8_t Byte,
                                 uint8_t Lcr, uint16_t Divisor) {
  UartFrameRecord Frame{StartNs, Byte, Lcr, Divisor, std::nullopt};
  Saw(LevelsOf(Frame).EndNs);
  mUarts[Uart].Frames.push_back(Frame);
}

void Recording::OnUartFrameStopped(const std::string &Uart, uint64_t AtNs) {
  UartRecord &U = mUarts[Uart];
  if (!U.Frames.empty()) U.Frames.back().StoppedNs = AtNs;
  Saw(AtNs);
}

void Recording::OnUartBreak(const std::string &Uart, uint64_t AtNs, bool On) {
  mUarts[Uart].Break.push_back({AtNs, On});
  Saw(AtNs);
}

void Recording::OnUartPins(const std::string &Uart, uint64_t AtNs, sim::UartPins Pins) {
  mUarts[Uart].Pins.push_back({AtNs, Pins});
  Saw(AtNs);
}

void Recording::OnUartTxFifoLevel(const std::string &Uart, uint64_t AtNs, unsigned Level) {
  mUarts[Uart].TxFifoLevel.push_back({AtNs, Level});
  Saw(AtNs);
}

}  // namespace qsim
