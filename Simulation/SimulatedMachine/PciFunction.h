// One PCI function's 256-byte configuration space: bytes plus a per-byte mask of the bits a
// configuration write can change. A fresh function is all zero and all read-only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Simulation/SimulatedMachine/AddressMap.h"

namespace sim {

enum class BarKind { Unimplemented, Io, Memory32 };

// Where a function sits: bus, device (0..31) and function (0..7).
struct PciLocation {
  uint8_t bus;
  uint8_t device;
  uint8_t function;
};

// Where a function's configuration space sits in the machine's configuration address space
// (the form the trace gives decoded configuration cycles).
constexpr uint64_t PciConfigAddress(uint8_t bus, uint8_t device, uint8_t function,
                                    uint16_t offset) {
  return uint64_t(bus) << 20 | uint64_t(device & 0x1F) << 15 | uint64_t(function & 0x7) << 12 |
         offset;
}

class PciFunction {
 public:
  static constexpr unsigned CONFIG_BYTES = 256;
  static constexpr unsigned BAR_COUNT = 6;
  static constexpr uint8_t HEADER_ENDPOINT = 0x00;
  static constexpr uint8_t HEADER_BRIDGE = 0x01;
  static constexpr uint8_t HEADER_MULTI_FUNCTION = 0x80;  // bit 7 of the header type

  PciFunction(uint8_t bus, uint8_t device, uint8_t function);

  // Where the function sits in the hierarchy: on bus 0, on the secondary side of a bridge, or
  // waiting at a bus number that no bridge led to when the function was added (the machine
  // places it behind the first bridge that leads there, Machine.h).
  //   Bus(): the bus a configuration cycle must name to reach it: 0, the secondary bus number
  //   the bridge above it holds now, or the number it waits at.
  uint8_t Bus() const { return mUpstream != nullptr ? mUpstream->SecondaryBus() : mBus; }
  uint8_t Device() const { return mDevice; }
  uint8_t Function() const { return mFunction; }
  std::string Name() const;  // "00:1f.1", on the bus it sits on now
  // The bridge whose secondary side the function sits on; nullptr on bus 0 or while waiting.
  const PciFunction *UpstreamBridge() const { return mUpstream; }
  bool Waiting() const { return mUpstream == nullptr && mBus != 0; }
  // Puts the function on the secondary side of `bridge`, or on bus 0 (nullptr).
  void PlaceBehind(const PciFunction *bridge);
  // Takes the function off its bridge: it waits at the bus number it answered at.
  void Detach();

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
  // The configuration space as a region at PciConfigAddress(Bus(), device, function, 0), which
  // moves with the bus number of the bridge above.
  Region ConfigRegion();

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
  uint16_t Command() const;
  bool IoDecode() const;
  bool MemoryDecode() const;

  // PCI-to-PCI bridge helpers (header type 1).
  bool IsBridge() const;  // header layout 1, whatever the multi-function bit
  uint8_t SecondaryBus() const;
  uint8_t SubordinateBus() const;
  // A bridge window as its registers give it, in bytes: [base, limit], closed when the base
  // lies above the limit. I/O: 4 KB granular, with the upper 16 bits at 0x30/0x32 when bits
  // 3:0 of base or limit say 32-bit. Memory (0x20/0x22) and prefetchable memory (0x24/0x26,
  // with the upper 32 bits at 0x28/0x2C when 64-bit): 1 MB granular.
  struct Window {
    uint64_t base;
    uint64_t limit;
    bool Holds(uint64_t address, unsigned width) const {
      return base <= limit && address >= base && address + width - 1 <= limit;
    }
  };
  Window IoWindow() const;
  Window MemoryWindow() const;
  Window PrefetchableWindow() const;
  void SetBusNumbers(uint8_t primary, uint8_t secondary, uint8_t subordinate);
  // I/O window [base, limit] in bytes, 4 KB granular, with 32-bit I/O addressing (bit 0 of
  // the I/O base/limit set and the upper 16 bits at 0x30/0x32).
  void SetIoWindow(uint32_t base, uint32_t limit);
  // Memory window [base, limit] in bytes, 1 MB granular (0x20/0x22).
  void SetMemoryWindow(uint32_t base, uint32_t limit);

  // Called after every configuration write that reached this function (bus face only).
  std::function<void(uint16_t offset, unsigned width, uint32_t value)> onConfigWrite;

 private:
  uint8_t mBus, mDevice, mFunction;  // mBus: 0 on bus 0, else the number it waits at
  const PciFunction *mUpstream = nullptr;
  uint8_t mBytes[CONFIG_BYTES] = {};
  uint8_t mWritable[CONFIG_BYTES] = {};
  BarKind mBars[BAR_COUNT] = {};
  std::optional<uint16_t> mPmcsr;
};

}  // namespace sim
