// The simulated machine the host backend runs the logic on.
//
// A bus dispatches every port, MMIO and PCI configuration access to a device model and records
// it, in order, with the simulated time it happened at. Each model has two faces: the bus face
// (register reads and writes, exactly as the chip answers them) and a test face (inspect the
// state, set lines, inject faults). Everything is single-threaded and deterministic: time only
// moves when the CPU touches the bus (1 us per I/O or MMIO access) or a test calls Advance().
//
// The standard platform (Machine()):
//   UART0 16550 at I/O 0x3F8, UART1 at 0x2F8 (power-on state: LCR 0, divisor 0, MCR 0, FIFOs
//     off, transmitter empty; a divisor of 0 does not clock, so nothing drains until the
//     divisor is programmed)
//   CMOS index/data at 0x70/0x71 (128 bytes, all 0)
//   PCI mechanism #1: address at 0xCF8 (dword accesses only), data at 0xCFC..0xCFF
//   00:00.0 host bridge; its byte at 0xFC is the environment marker (read-only on the bus)
//   00:1f.0 LPC bridge with a writable dword at 0x80 (I/O decode ranges and enables)
//   00:1f.1 sideband register bridge; BAR at 0x10 reads 0xFD000004; the sideband decode and
//     enable registers are 32-bit MMIO at base + 0xEF2770 / base + 0xEF2774
//   Super I/O index 0x4E / data 0x4F with logical devices (register 0x07 selects)
//   Port 0xE8 latch recording every value written
//   fw_cfg selector 0x510 / data 0x511 (signature, file directory, files a test adds)
// Anything else is unclaimed: reads return all ones and the access is listed by Unclaimed().
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "FwCfg.h"

namespace sim {

class Machine;

// One thing the CPU did on the bus, as the trace records it.
struct Access {
  enum class Kind {
    IoRead,
    IoWrite,
    MmioRead,
    MmioWrite,
    PciRead,   // decoded configuration read (in addition to the 0xCFC io access)
    PciWrite,  // decoded configuration write
    InterruptsDisabled,
    InterruptsEnabled,
    Breakpoint,
    DeadLoopPass,
  };
  Kind kind = Kind::IoRead;
  unsigned width = 0;    // bytes (1, 2 or 4); 0 for CPU events
  uint64_t address = 0;  // port, physical address, or bus<<20|dev<<15|fn<<12|reg for Pci*
  uint64_t value = 0;    // value read or written; pass number for DeadLoopPass; for
                         // InterruptsDisabled/Enabled, 1 if interrupts were enabled before
  uint64_t timeNs = 0;   // simulated time when the access was made
  std::string device;    // claiming model ("UART0", "CMOS", "PCI", "SIO", "SIDEBAND", "E8",
                         // "CPU"), or "" when no model claimed it
  std::string reg;       // register within the device ("LCR", "00:1f.1+0x10", "DATA[0x6F]")

  bool IsRead() const;
  bool IsWrite() const;
  bool Claimed() const { return !device.empty(); }
  // One decoded line, e.g. "io w8 0x3FB UART0.LCR <- 0x80",
  // "io r32 0xCFC PCI 00:1f.1+0x10 -> 0xFD000004", "pci r32 00:1f.1+0x10 -> 0xFD000004",
  // "mmio w32 0xFDEF2770 SIDEBAND.DECODE <- 0x00001010", "io r8 0x3E8 (unclaimed) -> 0xFF",
  // "io w32 0xCF8 PCI.ADDRESS <- 0x8000F910". Values have two digits per byte of width.
  std::string Describe() const;
  // The claiming model and register: "UART0.LSR", "PCI 00:1f.1+0x10" (a configuration
  // location follows a space), "E8", or "(unclaimed)".
  std::string Where() const;
};

// Sees every access and CPU event as the bus records it (whatever the trace limit, and even
// after a test clears the trace), and the end of each machine. The invariant checks that every
// host test runs under (Platform/Seam/Host/Testing) are one.
class AccessObserver {
 public:
  virtual ~AccessObserver() = default;
  virtual void OnAccess(Machine &machine, const Access &access) = 0;
  virtual void OnMachineDestroyed(Machine &machine) = 0;
};

// Installs the one observer of all machines (nullptr: none) and returns the previous one.
AccessObserver *SetAccessObserver(AccessObserver *observer);

// Thrown when the CPU polls something that never changes (see Machine::SetWaitGuard): a fault
// in the logic or in the scenario shows as a failed test instead of a hang.
class WaitGuardTripped : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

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

  // Per-register access counts, by the name RegisterName() gives ("LSR", "THR", ...).
  uint64_t Reads(const std::string &reg) const;
  uint64_t Writes(const std::string &reg) const;

 private:
  void Sync();              // brings the transmitter up to the machine's time
  void Kick(uint64_t now);  // starts the next byte if the transmitter can run
  void RunStateChanged(bool wasRunning);
  bool TransmitterRuns() const;
  void ApplyLineSchedule();
  void ChangeLines(ModemLines lines);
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
};

// The 128-byte CMOS RAM behind ports 0x70 (index, bit 7 = NMI mask) and 0x71 (data).
class Cmos {
 public:
  uint8_t Read(uint8_t offset) const { return mBytes[offset & 0x7F]; }
  void Write(uint8_t offset, uint8_t value) { mBytes[offset & 0x7F] = value; }
  uint8_t Index() const { return mIndex; }       // last offset written to port 0x70
  bool NmiMasked() const { return mNmiMasked; }  // bit 7 of the last index write

  // Bus face.
  uint8_t BusRead(uint16_t port);
  void BusWrite(uint16_t port, uint8_t value);

 private:
  uint8_t mBytes[128] = {};
  uint8_t mIndex = 0;
  bool mNmiMasked = false;
};

enum class BarKind { Unimplemented, Io, Memory32 };

// One PCI function's 256-byte configuration space: bytes plus a per-byte mask of the bits a
// configuration write can change. A fresh function is all zero and all read-only.
class PciFunction {
 public:
  PciFunction(uint8_t bus, uint8_t device, uint8_t function);

  uint8_t Bus() const { return mBus; }
  uint8_t Device() const { return mDevice; }
  uint8_t Function() const { return mFunction; }
  std::string Name() const;  // "00:1f.1"

  // Test face: read and write the bytes directly, bypassing the writable masks.
  uint8_t Read8(uint16_t offset) const;
  uint16_t Read16(uint16_t offset) const;
  uint32_t Read32(uint16_t offset) const;
  void Write8(uint16_t offset, uint8_t value);
  void Write16(uint16_t offset, uint16_t value);
  void Write32(uint16_t offset, uint32_t value);
  // Bits of the `width` bytes at offset that a configuration write can change.
  void SetWritableMask(uint16_t offset, unsigned width, uint32_t mask);

  // Bus face: a configuration cycle of 1, 2 or 4 bytes.
  uint32_t ConfigRead(uint16_t offset, unsigned width) const;
  void ConfigWrite(uint16_t offset, unsigned width, uint32_t value);

  // Builders for the common shapes.
  void SetIds(uint16_t vendor, uint16_t device);
  void SetClassCode(uint32_t classCode);  // base << 16 | sub << 8 | programming interface
  void SetHeaderType(uint8_t type);
  // Command register with I/O, memory and bus master enable writable.
  void EnableCommandRegister();
  // A BAR (index 0..5 at 0x10 + 4*index) with real sizing semantics: writing all ones reads
  // back the size mask; an I/O BAR has bit 0 read-only 1 and the bits below its size
  // read-only 0; a memory BAR the type bits 3:0 read-only 0. Size is a power of two (>= 4 for
  // I/O, >= 16 for memory). `address` is the initial content of the address bits.
  void ConfigureBar(unsigned index, BarKind kind, uint32_t size, uint32_t address = 0);
  BarKind Bar(unsigned index) const { return mBars[index]; }
  uint32_t BarAddress(unsigned index) const;  // address bits of the BAR (flags masked off)
  // Power management: PMCSR at pmcsrOffset with PowerState bits 1:0 writable. When there is
  // room (offset >= 0x44) the capability header (ID 0x01) sits at pmcsrOffset - 4 and is
  // linked from the capabilities pointer at 0x34.
  void AddPowerManagement(uint16_t pmcsrOffset, uint8_t powerState = 0);
  std::optional<uint16_t> PmcsrOffset() const { return mPmcsr; }
  uint8_t PowerState() const;  // 0 (D0) without power management
  uint16_t Command() const { return Read16(0x04); }
  bool IoDecode() const { return Command() & 0x1; }
  bool MemoryDecode() const { return Command() & 0x2; }

  // PCI-to-PCI bridge helpers (header type 1).
  void SetBusNumbers(uint8_t primary, uint8_t secondary, uint8_t subordinate);
  // I/O window [base, limit] in bytes, 4 KB granular, with 32-bit I/O addressing (bit 0 of
  // the I/O base/limit set and the upper 16 bits at 0x30/0x32).
  void SetIoWindow(uint32_t base, uint32_t limit);
  // Memory window [base, limit] in bytes, 1 MB granular (0x20/0x22).
  void SetMemoryWindow(uint32_t base, uint32_t limit);

  // Called after every configuration write that reached this function (bus face only).
  std::function<void(uint16_t offset, unsigned width, uint32_t value)> onConfigWrite;

 private:
  uint8_t mBus, mDevice, mFunction;
  uint8_t mBytes[256] = {};
  uint8_t mWritable[256] = {};
  BarKind mBars[6] = {};
  std::optional<uint16_t> mPmcsr;
};

// The sideband register space: its base comes from the BAR of 00:1f.1, and two of its 32-bit
// registers (LPC I/O decode ranges and enables) are modelled.
class Sideband {
 public:
  static constexpr uint64_t kDecodeOffset = 0xEF2770;
  static constexpr uint64_t kEnableOffset = 0xEF2774;
  static constexpr uint32_t kDefaultBar = 0xFD000004;

  explicit Sideband(Machine &machine) : mMachine(machine) {}

  uint32_t Decode() const { return mDecode; }
  uint32_t Enable() const { return mEnable; }
  void SetDecode(uint32_t value) { mDecode = value; }
  void SetEnable(uint32_t value) { mEnable = value; }
  // Rewrites the dword at 00:1f.1 offset 0x10 (re-creating the function if it was absent).
  void SetBar(uint32_t value);
  // Absent: 00:1f.1 is removed (reads all ones) and no sideband register answers.
  void SetAbsent(bool absent);
  bool Absent() const;
  // The current base (BAR & ~0xFF), or nullopt while the bridge is absent.
  std::optional<uint64_t> Base() const;

  // Bus face, by offset from the base (only the two registers are claimed).
  bool Claims(uint64_t address, unsigned width) const;
  uint32_t BusRead(uint64_t address, unsigned width);
  void BusWrite(uint64_t address, unsigned width, uint32_t value);
  std::string RegisterName(uint64_t address) const;

 private:
  Machine &mMachine;
  uint32_t mDecode = 0;
  uint32_t mEnable = 0;
};

// The Super I/O configuration port pair. Registers below 0x30 are global (0x07 selects the
// logical device); 0x30 and up belong to the selected logical device.
class SuperIo {
 public:
  static constexpr uint16_t kIndexPort = 0x4E;
  static constexpr uint16_t kDataPort = 0x4F;

  struct Write {
    uint8_t index;  // register the data write went to
    uint8_t value;
    uint8_t device;  // logical device selected at the time
  };

  uint8_t Selected() const { return mGlobal[0x07]; }
  uint8_t Index() const { return mIndex; }
  uint8_t Register(uint8_t device, uint8_t reg) const;  // reg >= 0x30: per device; else global
  void SetRegister(uint8_t device, uint8_t reg, uint8_t value);
  bool Active(uint8_t device) const { return Register(device, 0x30) & 0x01; }
  uint16_t IoBase(uint8_t device) const {
    return uint16_t(Register(device, 0x60) << 8 | Register(device, 0x61));
  }
  uint8_t Irq(uint8_t device) const { return Register(device, 0x70); }
  // Every data-port write, in order.
  const std::vector<Write> &Writes() const { return mWrites; }
  // Absent: nothing answers at 0x4E/0x4F (reads 0xFF, writes are lost, both unclaimed).
  void SetAbsent(bool absent) { mAbsent = absent; }
  bool Absent() const { return mAbsent; }

  // Bus face.
  uint8_t BusRead(uint16_t port);
  void BusWrite(uint16_t port, uint8_t value);
  std::string RegisterName(uint16_t port) const;

 private:
  uint8_t mIndex = 0;
  uint8_t mGlobal[0x30] = {};
  std::map<uint8_t, std::map<uint8_t, uint8_t>> mDevices;
  std::vector<Write> mWrites;
  bool mAbsent = false;
};

// The debugger attached to the machine: counts breakpoints (each resumes at once) and ends
// the assertion dead loop by writing its index, as a person at a debugger would.
class Debugger {
 public:
  static constexpr uint64_t kDefaultRelease = 1000;

  // Release each dead loop after this many passes (0 = never: the wait guard then trips).
  void SetDeadLoopRelease(uint64_t passes) { mRelease = passes; }
  uint64_t Breakpoints() const { return mBreakpoints; }
  uint64_t Resumes() const { return mBreakpoints; }
  uint64_t DeadLoopsEntered() const { return mLoops; }
  uint64_t DeadLoopsReleased() const { return mReleased; }
  uint64_t DeadLoopPasses() const { return mPasses; }  // all loops together

 private:
  friend class Machine;
  uint64_t mRelease = kDefaultRelease;
  uint64_t mBreakpoints = 0;
  uint64_t mLoops = 0;
  uint64_t mReleased = 0;
  uint64_t mPasses = 0;
  uint64_t mPassesThisLoop = 0;
  bool mInLoop = false;
};

struct BarSetup {
  BarKind kind = BarKind::Unimplemented;
  uint32_t size = 0;
  uint32_t address = 0;  // initial address bits
};

// A PCI UART endpoint: its 16550 registers appear at the address in BAR `uartBar` while the
// function decodes that space (command bit 0 for an I/O BAR, bit 1 for memory), is in D0 and
// the BAR holds a non-zero address.
struct PciUartSetup {
  std::string name = "PCIUART";
  uint16_t vendor = 0x1E51;
  uint16_t deviceId = 0x0001;
  std::vector<BarSetup> bars = {{BarKind::Io, 8, 0}};
  unsigned uartBar = 0;
  uint32_t stride = 1;
  std::optional<uint16_t> pmcsrOffset;
  uint8_t powerState = 0;
};

// A poll makes progress when the CPU writes anything, or when a read returns a value other
// than the previous read of the same register. A run of reads without progress trips the
// guard when it reaches maxStuckReads reads or lasts longer than maxStuckNs.
struct WaitGuardLimits {
  uint64_t maxStuckReads = 2'000'000;       // reads with no write and no new value
  uint64_t maxStuckNs = 60'000'000'000ULL;  // simulated time spent in such a run
};

class Machine {
 public:
  static constexpr uint64_t kAccessNs = 1000;
  static constexpr uint64_t kTraceLimit = 1'000'000;

  Machine();
  ~Machine();
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;

  // ---- CPU face (what the host half of the seam calls) ----
  uint32_t IoRead(uint16_t port, unsigned width);
  void IoWrite(uint16_t port, unsigned width, uint32_t value);
  uint32_t MmioRead(uint64_t address, unsigned width);
  void MmioWrite(uint64_t address, unsigned width, uint32_t value);
  bool CpuInterruptsEnabled() const { return mInterrupts; }
  void CpuDisableInterrupts();
  void CpuEnableInterrupts();
  void CpuBreakpoint();
  void CpuDeadLoopPass(volatile uint64_t *index);

  // ---- Test face ----
  // UARTs by index: 0 = UART0 (0x3F8), 1 = UART1 (0x2F8), then AddUart/AddPciUart order.
  Uart16550 &Uart(int index);
  Uart16550 &Uart(const std::string &name);
  Uart16550 &AddUart(std::string name, uint64_t base, bool mmio = false, uint32_t stride = 1);
  // Removes the UART: its addresses become unclaimed (reads 0xFF). Indexes of the others stay.
  void RemoveUart(int index);
  bool HasUart(int index) const;
  // Where the UART's registers answer now, if anywhere.
  std::optional<uint64_t> UartBase(int index) const;

  class Cmos &Cmos() {
    return mCmos;
  }

  PciFunction &AddPciFunction(uint8_t bus, uint8_t device, uint8_t function);
  PciFunction *FindPciFunction(uint8_t bus, uint8_t device, uint8_t function);
  void RemovePciFunction(uint8_t bus, uint8_t device, uint8_t function);
  // Header type 1 with writable command, bus numbers, I/O and memory windows.
  PciFunction &AddPciBridge(uint8_t bus, uint8_t device, uint8_t function);
  // Header type 0 with a writable command register and six unimplemented BARs.
  PciFunction &AddPciEndpoint(uint8_t bus, uint8_t device, uint8_t function);
  // An endpoint (as above, BARs and power management from setup) with a 16550 behind it.
  Uart16550 &AddPciUart(uint8_t bus, uint8_t device, uint8_t function,
                        const PciUartSetup &setup = {});
  uint32_t PciConfigAddressLatch() const { return mCf8; }  // what 0xCF8 holds
  void SetEnvironmentMarker(uint8_t value);                // 00:00.0 offset 0xFC
  uint32_t LpcDecodeDword();                               // 00:1f.0 offset 0x80

  class Sideband &Sideband() {
    return mSideband;
  }
  class SuperIo &SuperIo() {
    return mSuperIo;
  }
  const std::vector<uint32_t> &PortE8Writes() const { return mE8; }
  class Debugger &Debugger() {
    return mDebugger;
  }
  class FwCfg &FwCfg() {
    return mFwCfg;
  }

  // Extra models a test may need: plain RAM, and a device given by two hooks.
  void AddRam(uint64_t base, uint64_t size);
  using ReadHook = std::function<uint32_t(uint64_t offset, unsigned width)>;
  using WriteHook = std::function<void(uint64_t offset, unsigned width, uint32_t value)>;
  void AddIoDevice(std::string name, uint16_t base, uint16_t length, ReadHook read,
                   WriteHook write);
  void AddMmioDevice(std::string name, uint64_t base, uint64_t length, ReadHook read,
                     WriteHook write);

  bool InterruptsEnabled() const { return mInterrupts; }
  void SetInterruptsEnabled(bool enabled) { mInterrupts = enabled; }

  // The trace keeps the first SetTraceLimit() entries (default kTraceLimit); later accesses
  // still happen but are only counted.
  const std::vector<Access> &Trace() const { return mTrace; }
  std::vector<Access> Trace(Access::Kind kind) const;
  std::vector<std::string> DescribeTrace() const;
  void ClearTrace();
  void SetTraceLimit(uint64_t entries) { mTraceLimit = entries; }
  uint64_t TraceDropped() const { return mTraceDropped; }
  // Accesses that no model claimed (kept even when the trace is cleared or full).
  std::vector<Access> Unclaimed() const { return mUnclaimed; }
  void ClearUnclaimed() { mUnclaimed.clear(); }

  uint64_t NowNs() const { return mNowNs; }
  void Advance(uint64_t ns) { mNowNs += ns; }

  void SetWaitGuard(WaitGuardLimits limits) { mGuard = limits; }
  WaitGuardLimits WaitGuard() const { return mGuard; }

 private:
  friend class Sideband;
  struct UartSlot;
  struct HookDevice;

  void BuildSidebandBridge(uint32_t bar);
  std::optional<uint64_t> SlotBase(const UartSlot &slot, bool *mmio) const;
  bool ByteIoRead(uint16_t port, uint8_t *value, Access *access);
  bool ByteIoWrite(uint16_t port, uint8_t value, Access *access);
  HookDevice *FindHook(uint64_t address, unsigned width, bool mmio);
  [[noreturn]] void TripGuard(const Access &access, bool byTime);

  // A port or MMIO access at the current simulated time, before any model has claimed it.
  Access BusAccess(Access::Kind kind, unsigned width, uint64_t address, uint64_t value) const;
  // Records a CPU event (interrupt flag, breakpoint, dead-loop pass) at the current time.
  void RecordCpuEvent(Access::Kind kind, uint64_t value);
  void Record(Access access);
  void Tick() { mNowNs += kAccessNs; }
  void NoteRead(const Access &access);
  void NoteWrite();
  uint32_t PciDataRead(uint16_t port, unsigned width, Access &io);
  void PciDataWrite(uint16_t port, unsigned width, uint32_t value, Access &io);
  UartSlot *FindUartAt(uint64_t address, bool mmio, unsigned *index);
  UartSlot &Slot(int index) const;
  static uint64_t PciKey(uint8_t bus, uint8_t device, uint8_t function);

  uint64_t mNowNs = 0;
  bool mInterrupts = true;
  std::vector<std::unique_ptr<UartSlot>> mUarts;
  class Cmos mCmos;
  std::map<uint64_t, std::unique_ptr<PciFunction>> mPci;
  uint32_t mCf8 = 0;
  class Sideband mSideband;
  class SuperIo mSuperIo;
  std::vector<uint32_t> mE8;
  uint32_t mE8Latch = 0xFFFFFFFF;
  class Debugger mDebugger;
  class FwCfg mFwCfg;
  std::vector<std::unique_ptr<HookDevice>> mHookDevices;
  std::vector<Access> mTrace;
  uint64_t mTraceLimit = kTraceLimit;
  uint64_t mTraceDropped = 0;
  std::vector<Access> mUnclaimed;
  WaitGuardLimits mGuard;
  // The current run of reads without progress.
  uint64_t mStuckReads = 0;
  uint64_t mStuckSinceNs = 0;
  std::map<std::pair<int, uint64_t>, uint64_t> mLastValues;  // (kind, address) -> value
};

// The machine the host backend forwards CPU accesses to; null when none is current.
Machine *CurrentMachine();

// A fresh standard machine, current for the host backend while this object lives (the
// previous one comes back afterwards).
class ScopedMachine {
 public:
  ScopedMachine();
  ~ScopedMachine();
  ScopedMachine(const ScopedMachine &) = delete;
  ScopedMachine &operator=(const ScopedMachine &) = delete;

  Machine &operator*() { return *mMachine; }
  Machine *operator->() { return mMachine.get(); }
  Machine &Get() { return *mMachine; }

 private:
  std::unique_ptr<Machine> mMachine;
  Machine *mPrevious;
};

}  // namespace sim
