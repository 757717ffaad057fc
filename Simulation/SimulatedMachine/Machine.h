// The simulated machine the host backend runs the logic on.
//
// A bus dispatches every port, MMIO and PCI configuration access to a device model and records
// it, in order, with the simulated time it happened at. Each model has two faces: the bus face
// (register reads and writes, exactly as the chip answers them) and a test face (inspect the
// state, set lines, inject faults). Everything is single-threaded and deterministic: time only
// moves when the CPU touches the bus (1 us per I/O or MMIO access) or a test calls Advance().
//
// Each model lives in its own file and answers the bus through one region in the machine's
// address map (AddressMap.h); the machine registers the standard platform's models once, here:
//   UART0 16550 at I/O 0x3F8, UART1 at 0x2F8 (Uart16550.h; power-on state: LCR 0, divisor 0,
//     MCR 0, FIFOs off, transmitter empty; a divisor of 0 does not clock, so nothing drains
//     until the divisor is programmed)
//   CMOS index/data at 0x70/0x71 (Cmos.h; 128 bytes, all 0)
//   PCI mechanism #1: address at 0xCF8 (dword accesses only), data at 0xCFC..0xCFF
//     (PciConfigMechanism.h), reaching the configuration spaces (PciFunction.h)
//     The functions form a tree: each sits on bus 0 or on the secondary side of a
//     PCI-to-PCI bridge, and answers at the bus number that bridge holds now. A function off
//     bus 0, and a PCI UART behind its BAR, is reached only through the bridges above it,
//     while they pass the cycle on (PciBridge.h)
//   00:00.0 host bridge; its byte at 0xFC is the environment marker (HostBridge.h)
//   00:1f.0 LPC bridge with a writable dword at 0x80 (LpcBridge.h)
//   00:1f.1 sideband register bridge; BAR at 0x10 reads 0xFD000004; the sideband decode and
//     enable registers are 32-bit MMIO at base + 0xEF2770 / base + 0xEF2774 (Sideband.h)
//   Super I/O index 0x4E / data 0x4F with logical devices (SuperIo.h)
//   Port 0xE8 latch recording every value written (PortE8.h)
//   fw_cfg selector 0x510 / data 0x511 (FwCfg.h)
// Anything else is unclaimed: reads return all ones and the access is listed by Unclaimed()
// (UnclaimedAccesses.h). The debugger that answers breakpoints and the dead loop is
// Debugger.h; the guard against endless polls WaitGuard.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Simulation/SimulatedMachine/Access.h"
#include "Simulation/SimulatedMachine/AddressMap.h"
#include "Simulation/SimulatedMachine/Cmos.h"
#include "Simulation/SimulatedMachine/Debugger.h"
#include "Simulation/SimulatedMachine/DeviceEvents.h"
#include "Simulation/SimulatedMachine/FwCfg.h"
#include "Simulation/SimulatedMachine/HookDevice.h"
#include "Simulation/SimulatedMachine/PciConfigMechanism.h"
#include "Simulation/SimulatedMachine/PciFunction.h"
#include "Simulation/SimulatedMachine/PciUart.h"
#include "Simulation/SimulatedMachine/PortE8.h"
#include "Simulation/SimulatedMachine/Sideband.h"
#include "Simulation/SimulatedMachine/SuperIo.h"
#include "Simulation/SimulatedMachine/Uart16550.h"
#include "Simulation/SimulatedMachine/UnclaimedAccesses.h"
#include "Simulation/SimulatedMachine/WaitGuard.h"

namespace sim {

class Machine {
 public:
  static constexpr uint64_t ACCESS_NS = 1000;
  static constexpr uint64_t TRACE_LIMIT = 1'000'000;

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

  // Adds a function (replacing one at that place) behind the bridge a configuration cycle
  // for `bus` reaches now, or on bus 0. When nothing leads to `bus` yet, the function waits
  // at that number: before the next bus access after a bridge comes to lead there (its bus
  // numbers set, by configuration cycles or the test face), it is placed behind that bridge,
  // and from then on follows the bridge's numbers.
  PciFunction &AddPciFunction(uint8_t bus, uint8_t device, uint8_t function);
  // Puts `function` on the secondary side of `bridge` (nullptr: bus 0), whatever their bus
  // numbers say; both must be this machine's, and the bridge not below the function.
  void MovePciFunction(PciFunction &function, const PciFunction *bridge);
  // The function a configuration cycle to bus/device/function reaches now, if any.
  const PciFunction *PciFunctionReached(uint8_t bus, uint8_t device, uint8_t function) const;
  // The function that sits at bus/device/function now (Bus() as PciFunction.h gives it): the
  // one a configuration cycle reaches, else any other there (one the bridges do not lead to).
  PciFunction *FindPciFunction(uint8_t bus, uint8_t device, uint8_t function);
  const PciFunction *FindPciFunction(uint8_t bus, uint8_t device, uint8_t function) const;
  // Takes the function away; what sat behind it, if it was a bridge, waits at its bus number.
  void RemovePciFunction(uint8_t bus, uint8_t device, uint8_t function);
  PciFunction &AddPciFunction(PciLocation at) {
    return AddPciFunction(at.bus, at.device, at.function);
  }
  PciFunction *FindPciFunction(PciLocation at) {
    return FindPciFunction(at.bus, at.device, at.function);
  }
  const PciFunction *FindPciFunction(PciLocation at) const {
    return FindPciFunction(at.bus, at.device, at.function);
  }
  void RemovePciFunction(PciLocation at) { RemovePciFunction(at.bus, at.device, at.function); }
  // Header type 1 with writable command, bus numbers, I/O and memory windows.
  PciFunction &AddPciBridge(uint8_t bus, uint8_t device, uint8_t function);
  // Header type 0 with a writable command register and six unimplemented BARs.
  PciFunction &AddPciEndpoint(uint8_t bus, uint8_t device, uint8_t function);
  // Every function, by bus, device and function as they are now. A function off bus 0 is
  // reached, and a PCI UART answers, only through the bridges above it (PciBridge.h).
  std::vector<const PciFunction *> PciFunctions() const;
  // An endpoint (as above, BARs and power management from setup) with a 16550 behind it.
  Uart16550 &AddPciUart(uint8_t bus, uint8_t device, uint8_t function,
                        const PciUartSetup &setup = {});
  uint32_t PciConfigAddressLatch() const { return mPciMechanism.AddressLatch(); }
  void SetEnvironmentMarker(uint8_t value);  // 00:00.0 offset 0xFC
  uint32_t LpcDecodeDword();                 // 00:1f.0 offset 0x80

  class Sideband &Sideband() {
    return mSideband;
  }
  class SuperIo &SuperIo() {
    return mSuperIo;
  }
  const std::vector<uint32_t> &PortE8Writes() const { return mPortE8.Writes(); }
  class Debugger &Debugger() {
    return mDebugger;
  }
  class FwCfg &FwCfg() {
    return mFwCfg;
  }

  // A device model of the test's own: one region in the address map (see AddressMap.h).
  AddressMap::Handle AddRegion(Region region) { return mMap.Add(std::move(region)); }
  void RemoveRegion(AddressMap::Handle handle) { mMap.Remove(handle); }
  // Extra models a test may need: plain RAM, and a device given by two hooks.
  void AddRam(uint64_t base, uint64_t size);
  using ReadHook = sim::ReadHook;
  using WriteHook = sim::WriteHook;
  void AddIoDevice(std::string name, uint16_t base, uint16_t length, ReadHook read,
                   WriteHook write);
  void AddMmioDevice(std::string name, uint64_t base, uint64_t length, ReadHook read,
                     WriteHook write);

  bool InterruptsEnabled() const { return mInterrupts; }
  void SetInterruptsEnabled(bool enabled) { mInterrupts = enabled; }

  // The trace keeps the first SetTraceLimit() entries (default TRACE_LIMIT); later accesses
  // still happen but are only counted.
  const std::vector<Access> &Trace() const { return mTrace; }
  std::vector<Access> Trace(Access::Kind kind) const;
  std::vector<std::string> DescribeTrace() const;
  void ClearTrace();
  void SetTraceLimit(uint64_t entries) { mTraceLimit = entries; }
  uint64_t TraceDropped() const { return mTraceDropped; }
  // Accesses that no model claimed (kept even when the trace is cleared or full).
  std::vector<Access> Unclaimed() const { return mUnclaimed.List(); }
  void ClearUnclaimed() { mUnclaimed.Clear(); }

  uint64_t NowNs() const { return mNowNs; }
  void Advance(uint64_t ns) { mNowNs += ns; }

  // The recorder the device models report to (DeviceEvents.h); nullptr, the default: none.
  void SetEventSink(DeviceEventSink *sink) { mEventSink = sink; }
  DeviceEventSink *EventSink() const { return mEventSink; }

  void SetWaitGuard(WaitGuardLimits limits) { mPollGuard.SetLimits(limits); }
  WaitGuardLimits WaitGuard() const { return mPollGuard.Limits(); }

 private:
  struct UartSlot;
  struct PciSlot {
    std::unique_ptr<PciFunction> function;
    AddressMap::Handle region = 0;
  };

  UartSlot &NewUartSlot(std::string name, uint32_t stride);
  // Places each waiting function behind the bridge that now leads to its bus (AddPciFunction).
  void PlaceWaitingFunctions();
  std::optional<UartWindow> SlotWindow(const UartSlot &slot) const;
  UartSlot &Slot(int index) const;

  // One port or MMIO access: decoded through the address map, recorded, timed and watched.
  uint32_t BusRead(Access::Kind kind, Space space, uint64_t address, unsigned width);
  void BusWrite(Access::Kind kind, Space space, uint64_t address, unsigned width, uint32_t value);
  // A port or MMIO access at the current simulated time, before any model has claimed it.
  Access BusAccess(Access::Kind kind, unsigned width, uint64_t address, uint64_t value) const;
  // Records the access as claimed, then the cycle a bridge passed it on as, if any.
  void RecordClaimed(Access &access, Claim &claim);
  // Records a CPU event (interrupt flag, breakpoint, dead-loop pass) at the current time.
  void RecordCpuEvent(Access::Kind kind, uint64_t value);
  void Record(Access access);
  void Tick() { mNowNs += ACCESS_NS; }

  uint64_t mNowNs = 0;
  bool mInterrupts = true;
  AddressMap mMap;
  std::vector<std::unique_ptr<UartSlot>> mUarts;
  std::vector<PciSlot> mPci;  // in the order added
  class Cmos mCmos;
  PciConfigMechanism mPciMechanism;
  class Sideband mSideband;
  class SuperIo mSuperIo;
  PortE8 mPortE8;
  class Debugger mDebugger;
  class FwCfg mFwCfg;
  UnclaimedAccesses mUnclaimed;
  PollGuard mPollGuard;
  std::vector<Access> mTrace;
  uint64_t mTraceLimit = TRACE_LIMIT;
  uint64_t mTraceDropped = 0;
  DeviceEventSink *mEventSink = nullptr;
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
