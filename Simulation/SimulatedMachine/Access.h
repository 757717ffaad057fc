// One thing the CPU did on the bus, as the machine's trace records it, and the observer that
// sees every such record as it happens.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

class Machine;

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
  std::string lost;      // set when a device behind PCI-to-PCI bridges would have taken the
                         // access (or a byte lane of it) but a bridge did not pass it on:
                         // "on the way to PCIUART: bridge 00:1c.0 I/O decode is off"

  bool IsRead() const;
  bool IsWrite() const;
  bool Claimed() const { return !device.empty(); }
  // One decoded line, e.g. "io w8 0x3FB UART0.LCR <- 0x80",
  // "io r32 0xCFC PCI 00:1f.1+0x10 -> 0xFD000004", "pci r32 00:1f.1+0x10 -> 0xFD000004",
  // "mmio w32 0xFDEF2770 SIDEBAND.DECODE <- 0x00001010", "io r8 0x3E8 (unclaimed) -> 0xFF",
  // "io w32 0xCF8 PCI.ADDRESS <- 0x8000F910". Values have two digits per byte of width.
  std::string Describe() const;
  // The claiming model and register: "UART0.LSR", "PCI 00:1f.1+0x10" (a configuration
  // location follows a space), "E8", "(unclaimed)", or "(lost on the way to PCIUART: ...)".
  std::string Where() const;
};

// Sees every access and CPU event as the bus records it (whatever the trace limit, and even
// after a test clears the trace), and the end of each machine. The invariant checks that every
// host test runs under (Simulation/Invariants) are one.
class AccessObserver {
 public:
  virtual ~AccessObserver() = default;
  virtual void OnAccess(Machine &machine, const Access &access) = 0;
  virtual void OnMachineDestroyed(Machine &machine) = 0;
};

// Installs the one observer of all machines (nullptr: none) and returns the previous one.
AccessObserver *SetAccessObserver(AccessObserver *observer);

}  // namespace sim
