// A 16550-compatible UART (optionally with the 64-byte FIFO of 16750-like parts): DLAB
// banking, a transmit FIFO that drains at the programmed baud rate as simulated time passes,
// IIR FIFO bits that follow FCR, modem lines a test sets, and a receive side.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Simulation/SimulatedMachine/AddressMap.h"
#include "Simulation/SimulatedMachine/DeviceEvents.h"

namespace sim {

class Machine;

struct ModemLines {
  bool cts = false;
  bool dsr = false;
  bool ri = false;
  bool dcd = false;
};

// A 16550-compatible UART (optionally with the 64-byte FIFO of 16750-like parts).
class Uart16550 {
 public:
  Uart16550(Machine &machine, std::string name);
  Uart16550(const Uart16550 &) = delete;
  Uart16550 &operator=(const Uart16550 &) = delete;

  const std::string &Name() const { return mName; }

  // Bus face: one register access by index (0..7), at the machine's current time.
  uint8_t BusRead(unsigned index);
  void BusWrite(unsigned index, uint8_t value);
  // The register an access at this index reaches now ("THR", "DLL", "LSR", ...).
  std::string RegisterName(unsigned index, bool write) const;

  // Test face: registers as last written / as they stand.
  uint8_t Lcr() const { return mLcr; }
  uint8_t Mcr() const { return mMcr; }
  uint8_t Ier() const { return mIer; }
  uint8_t Scr() const { return mScr; }
  std::optional<uint8_t> Fcr() const { return mFcr; }  // last FCR write; none yet = nullopt
  uint8_t Dll() const { return mDll; }
  uint8_t Dlm() const { return mDlm; }
  uint16_t Divisor() const { return uint16_t(mDlm << 8 | mDll); }
  uint32_t BaudRate() const;    // 115200 / divisor; 0 when the divisor is 0
  uint64_t ByteTimeNs() const;  // one character with the current LCR and divisor
  bool FifosEnabled() const { return mFifoEnabled; }
  unsigned TxFifoDepth() const;  // 1 (holding register), 16 or 64
  uint8_t Lsr();                 // what a read of LSR would return now (no side effects)

  // Bytes that have completely left the shift register onto the wire, in order.
  std::vector<uint8_t> Transmitted();
  std::string TransmittedText();  // the same, as a string
  // Everything THR accepted, in order (transmitted or still pending; lost bytes excluded).
  const std::vector<uint8_t> &AcceptedBytes() const { return mAccepted; }
  std::vector<uint8_t> PendingBytes();  // in the FIFO/holding register or the shift register
  uint64_t Overruns() const { return mOverruns; }  // THR writes lost to a full FIFO
  uint64_t WireBusyNs();  // total time the transmitter spent shifting bytes
  // Bytes that were dropped by a transmit FIFO clear or a FIFO enable change.
  uint64_t DroppedByClear() const { return mDroppedByClear; }

  // Modem status inputs. Changes set the MSR delta bits as the chip does.
  void SetModemLines(ModemLines lines);
  void SetModemLines(bool cts, bool dsr, bool ri = false, bool dcd = false);
  ModemLines Lines() const { return mLines; }
  // The lines change when simulated time reaches timeNs.
  void SetModemLinesAt(uint64_t timeNs, ModemLines lines);
  // The lines change after this many further MSR reads (the first `reads` see the old lines).
  void SetModemLinesAfterMsrReads(uint64_t reads, ModemLines lines);

  // Receive side: bytes that arrive on the wire (RBR, LSR.DR).
  void Receive(const std::vector<uint8_t> &bytes);

  // Fault injection and configuration.
  void SetTransmitterStuck(bool stuck);  // the shift register never finishes a byte
  void SetFifo64Capable(bool capable);   // default true: FCR 0x21 gives a 64-byte FIFO
  void ForceIirFifoBits(std::optional<uint8_t> bits);  // e.g. 0x80: a broken FIFO
  // State left by earlier firmware: LCR, divisor, FCR (applied as a write) and MCR.
  void Preprogram(uint8_t lcr, uint16_t divisor, uint8_t fcr, uint8_t mcr);

  // The registers at base + index * stride; I/O ports are byte-wide, a memory-mapped register
  // answers in the low byte of any access.
  Region BusRegion(Space space, uint32_t stride);

  // Per-register access counts, by the name RegisterName() gives ("LSR", "THR", ...).
  uint64_t Reads(const std::string &reg) const;
  uint64_t Writes(const std::string &reg) const;

 private:
  void Sync();              // brings the transmitter up to the machine's time
  void Kick(uint64_t now);  // starts the next byte if the transmitter can run
  void RunStateChanged(bool wasRunning);
  bool TransmitterRuns() const;
  void ApplyLineSchedule();
  void ChangeLines(ModemLines lines, uint64_t atNs);
  // What an attached event sink hears (DeviceEvents.h); each reports only a change.
  void ReportTxFifoLevel(uint64_t atNs);
  void ReportPins(uint64_t atNs);
  void ReportFrameStart(uint64_t atNs);
  void ReportBreak(uint8_t newLcr, uint64_t atNs);
  void ClearTxFifo();
  void WriteFcr(uint8_t value);
  uint8_t ReadIir();
  uint8_t ReadMsr();
  uint8_t ModemStatus() const;
  uint8_t ComputeLsr() const;

  Machine &mMachine;
  std::string mName;
  uint8_t mLcr = 0, mMcr = 0, mIer = 0, mScr = 0, mDll = 0, mDlm = 0;
  std::optional<uint8_t> mFcr;
  bool mFifoEnabled = false;
  bool mFifo64 = false;
  bool mFifo64Capable = true;
  std::optional<uint8_t> mForcedIirFifoBits;
  bool mStuck = false;
  std::deque<uint8_t> mTxFifo;
  std::optional<uint8_t> mShifting;
  uint64_t mShiftStartNs = 0;
  uint64_t mShiftEndNs = 0;
  bool mShiftingLoopback = false;
  std::vector<uint8_t> mWire;
  std::vector<uint8_t> mAccepted;
  uint64_t mOverruns = 0;
  uint64_t mDroppedByClear = 0;
  uint64_t mBusyNs = 0;  // completed bytes only
  std::deque<uint8_t> mRxFifo;
  bool mRxOverrun = false;
  ModemLines mLines;
  uint8_t mMsrDelta = 0;
  std::vector<std::pair<uint64_t, ModemLines>> mLinesAtTime;
  std::optional<std::pair<uint64_t, ModemLines>> mLinesAfterReads;  // reads left, lines
  std::map<std::string, uint64_t> mReads, mWrites;
  unsigned mReportedTxFifoLevel = 0;
  UartPins mReportedPins;
};

}  // namespace sim
