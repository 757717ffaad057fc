// What a run records for its waveform (--vcd) and its timeline (--timeline): the device models'
// events as they report them (Simulation/SimulatedMachine/DeviceEvents.h), the KCS exchange
// the IPMI request makes on a KCS interface, and the moments the report only counts (port 0xE8
// markers, breakpoints, the mask settling). A run without a Recording records none of this.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Simulation/SimulatedMachine/DeviceEvents.h"

namespace qsim {

template <typename Value>
struct Timed {
  uint64_t AtNs = 0;
  Value Is{};
};

struct UartFrameRecord {
  uint64_t StartNs = 0;
  uint8_t Byte = 0;
  uint8_t Lcr = 0;
  uint16_t Divisor = 0;
  std::optional<uint64_t> StoppedNs;  // the baud clock stopped before the frame ended
};

// The levels a frame puts on the TX line: start bit (0), the data bits LSB first, the parity
// bit if LCR asks for one (odd, even, or stuck at 1 or 0), then the stop bits (1), each
// level from its time on; EndNs is where the last stop bit ends (the character time the model
// uses, rounded the same way). A stopped frame ends at StoppedNs, holding its level.
struct FrameLevels {
  std::vector<Timed<bool>> Levels;
  uint64_t EndNs = 0;
};
FrameLevels LevelsOf(const UartFrameRecord &Frame);

struct UartRecord {
  std::vector<UartFrameRecord> Frames;  // in start order
  std::vector<Timed<bool>> Break;
  std::vector<Timed<sim::UartPins>> Pins;
  std::vector<Timed<unsigned>> TxFifoLevel;
  std::vector<Timed<uint8_t>> ThrWrites;  // the CPU's writes to THR, for the timeline
};

// The KCS interface after one host access: the status register the BMC side shows, C/D (set by
// a write to the command register, cleared by one to the data register, as the chip latches
// it), and the byte that crossed, if the access moved one.
struct KcsSample {
  enum class What : uint8_t { StatusRead, CommandWrite, DataWrite, DataRead, Stall };
  uint64_t AtNs = 0;
  What Access = What::StatusRead;
  uint8_t Value = 0;  // the byte written or read
  uint8_t Status = 0;
  bool CommandLast = false;
};

struct KcsExchangeRecord {
  uint64_t StartNs = 0, EndNs = 0;
  std::string Request;         // "NetFn 0x30 Cmd 0x41, 16 bytes"
  std::string KcsStatus;       // what SendIpmiCommand over KCS returned
  std::string ScenarioStatus;  // what the scenario's transport returned to the driver
  std::optional<uint8_t> CompletionCode;
  std::string Note;  // why the two differ, when they do
};

class Recording : public sim::DeviceEventSink {
 public:
  // How wide the bus-access counter's buckets are on the timeline.
  static constexpr uint64_t ACCESS_BUCKET_NS = 100'000;

  struct AccessCounts {
    uint64_t Io = 0, Mmio = 0, Pci = 0;
  };

  void OnBusAccess(const sim::Access &access) override;
  void OnUartFrameStart(const std::string &uart, uint64_t startNs, uint8_t byte, uint8_t lcr,
                        uint16_t divisor) override;
  void OnUartFrameStopped(const std::string &uart, uint64_t atNs) override;
  void OnUartBreak(const std::string &uart, uint64_t atNs, bool on) override;
  void OnUartPins(const std::string &uart, uint64_t atNs, sim::UartPins pins) override;
  void OnUartTxFifoLevel(const std::string &uart, uint64_t atNs, unsigned level) override;

  void AddKcsSample(const KcsSample &Sample) { mKcs.push_back(Sample); }
  void AddKcsExchange(KcsExchangeRecord Exchange) { mExchanges.push_back(std::move(Exchange)); }

  const std::map<std::string, UartRecord> &Uarts() const { return mUarts; }
  const UartRecord *Uart(const std::string &Name) const;
  const std::vector<KcsSample> &Kcs() const { return mKcs; }
  const std::vector<KcsExchangeRecord> &KcsExchanges() const { return mExchanges; }
  const std::vector<Timed<uint32_t>> &PortE8() const { return mPortE8; }
  const std::vector<uint64_t> &Breakpoints() const { return mBreakpoints; }
  // Bucket index (time / ACCESS_BUCKET_NS) -> accesses in it; buckets without any are absent.
  const std::map<uint64_t, AccessCounts> &AccessBuckets() const { return mBuckets; }
  std::optional<uint64_t> MaskSettledNs() const { return mMaskSettledNs; }
  // The latest time any event carries.
  uint64_t LastNs() const { return mLastNs; }

 private:
  void Saw(uint64_t AtNs) {
    if (AtNs > mLastNs) mLastNs = AtNs;
  }

  std::map<std::string, UartRecord> mUarts;
  std::vector<KcsSample> mKcs;
  std::vector<KcsExchangeRecord> mExchanges;
  std::vector<Timed<uint32_t>> mPortE8;
  std::vector<uint64_t> mBreakpoints;
  std::map<uint64_t, AccessCounts> mBuckets;
  std::optional<uint64_t> mMaskSettledNs;
  uint64_t mLastNs = 0;
};

}  // namespace qsim
