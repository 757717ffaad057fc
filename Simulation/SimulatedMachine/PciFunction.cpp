// A PCI function's configuration space: bytes, a writable mask per byte, and builders for
// the register shapes the console's PCI path meets (bridges, BARs, power management).
#include "Simulation/SimulatedMachine/PciFunction.h"

#include <cstdio>
#include <stdexcept>

#include "Simulation/SimulatedMachine/MachineInternal.h"

namespace sim {
namespace {

constexpr uint16_t kVendorId = 0x00;
constexpr uint16_t kDeviceId = 0x02;
constexpr uint16_t kCommand = 0x04;
constexpr uint16_t kStatus = 0x06;
constexpr uint16_t kClassCode = 0x09;
constexpr uint16_t kHeaderType = 0x0E;
constexpr uint16_t kBar0 = 0x10;
constexpr uint16_t kCapabilities = 0x34;
constexpr uint16_t kInterruptLine = 0x3C;
constexpr uint16_t kStatusCapabilityList = 0x0010;
constexpr uint16_t kCommandIoDecode = 0x0001;
constexpr uint16_t kCommandMemoryDecode = 0x0002;
constexpr uint8_t kPowerManagementId = 0x01;
constexpr uint16_t kPmcVersion12 = 0x0003;    // PMC bits 2:0: power management version 1.2
constexpr uint16_t kPowerStateMask = 0x0003;  // PMCSR bits 1:0, D0..D3hot
// Below this the capability header would overlap the standard header.
constexpr uint16_t kFirstCapabilityPmcsr = 0x44;
constexpr uint32_t kIoBarSpace = 0x1;      // BAR bit 0: I/O space indicator
constexpr uint32_t kIoBarFlags = 0x3;      // bits 1:0 of an I/O BAR are not address bits
constexpr uint32_t kMemoryBarFlags = 0xF;  // type and prefetchable bits 3:0
constexpr uint32_t kMinimumIoBar = 4;
constexpr uint32_t kMinimumMemoryBar = 16;
// I/O, memory and bus master enable, parity and SERR response, INTx disable.
constexpr uint16_t kCommandWritable = 0x0547;

// Bridge (header type 1) registers.
constexpr uint16_t kPrimaryBus = 0x18;
constexpr uint16_t kSecondaryBus = 0x19;
constexpr uint16_t kSubordinateBus = 0x1A;
constexpr uint16_t kIoBase = 0x1C;
constexpr uint16_t kIoLimit = 0x1D;
constexpr uint16_t kMemoryBase = 0x20;
constexpr uint16_t kMemoryLimit = 0x22;
constexpr uint16_t kIoBaseUpper = 0x30;
constexpr uint16_t kIoLimitUpper = 0x32;
constexpr uint16_t kPrefetchableBase = 0x24;
constexpr uint16_t PREFETCHABLE_LIMIT = 0x26;
constexpr uint16_t PREFETCHABLE_BASE_UPPER = 0x28;
constexpr uint16_t PREFETCHABLE_LIMIT_UPPER = 0x2C;
constexpr uint8_t HEADER_LAYOUT_MASK = 0x7F;  // bit 7 only says multi-function
constexpr uint8_t WINDOW_DECODE_TYPE = 0x0F;  // bits 3:0 of each base and limit register
constexpr uint8_t PREFETCHABLE_64BIT_DECODE = 0x01;
constexpr uint64_t IO_WINDOW_GRANULE = 0x1000;
constexpr uint64_t MEMORY_WINDOW_GRANULE = 0x100000;
constexpr uint16_t MEMORY_WINDOW_ADDRESS = 0xFFF0;  // bits 15:4: address bits 31:20
constexpr uint16_t kBridgeControl = 0x3E;
constexpr uint8_t kIo32BitDecode = 0x01;
constexpr uint32_t kBridgeBusNumbersWritable = 0x00FFFFFF;    // latency timer fixed
constexpr uint16_t kBridgeIoWindowWritable = 0xF0F0;          // address bits 15:12 of each
constexpr uint32_t kBridgeMemoryWindowWritable = 0xFFF0FFF0;  // address bits 31:20 of each
constexpr uint16_t kBridgeControlWritable = 0x0FFF;
constexpr uint32_t kPciBridgeClass = 0x060400;  // bridge, PCI-to-PCI

void CheckRange(uint16_t offset, unsigned width) {
  if (width != 1 && width != 2 && width != 4) {
    throw std::logic_error("PCI configuration access of width " + std::to_string(width));
  }
  if (offset + width > PciFunction::kConfigBytes) {
    throw std::logic_error("PCI configuration access beyond offset 0xFF: " +
                           std::to_string(offset));
  }
}

}  // namespace

PciFunction::PciFunction(uint8_t bus, uint8_t device, uint8_t function)
    : mBus(bus), mDevice(device & 0x1F), mFunction(function & 0x07) {}

std::string PciFunction::Name() const {
  char text[16];
  std::snprintf(text, sizeof text, "%02x:%02x.%x", mBus, mDevice, mFunction);
  return text;
}

uint8_t PciFunction::Read8(uint16_t offset) const { return uint8_t(ConfigRead(offset, 1)); }
uint16_t PciFunction::Read16(uint16_t offset) const { return uint16_t(ConfigRead(offset, 2)); }
uint32_t PciFunction::Read32(uint16_t offset) const { return ConfigRead(offset, 4); }

void PciFunction::Write8(uint16_t offset, uint8_t value) {
  CheckRange(offset, 1);
  mBytes[offset] = value;
}

void PciFunction::Write16(uint16_t offset, uint16_t value) {
  CheckRange(offset, 2);
  for (unsigned i = 0; i < 2; ++i) {
    mBytes[offset + i] = uint8_t(value >> (8 * i));
  }
}

void PciFunction::Write32(uint16_t offset, uint32_t value) {
  CheckRange(offset, 4);
  for (unsigned i = 0; i < 4; ++i) {
    mBytes[offset + i] = uint8_t(value >> (8 * i));
  }
}

void PciFunction::SetWritableMask(uint16_t offset, unsigned width, uint32_t mask) {
  CheckRange(offset, width);
  for (unsigned i = 0; i < width; ++i) {
    mWritable[offset + i] = uint8_t(mask >> (8 * i));
  }
}

uint32_t PciFunction::ConfigRead(uint16_t offset, unsigned width) const {
  CheckRange(offset, width);
  uint32_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    value |= uint32_t(mBytes[offset + i]) << (8 * i);
  }
  return value;
}

void PciFunction::ConfigWrite(uint16_t offset, unsigned width, uint32_t value) {
  CheckRange(offset, width);
  for (unsigned i = 0; i < width; ++i) {
    const uint8_t mask = mWritable[offset + i];
    const uint8_t byte = uint8_t(value >> (8 * i));
    mBytes[offset + i] = uint8_t((mBytes[offset + i] & ~mask) | (byte & mask));
  }
  if (onConfigWrite) {
    onConfigWrite(offset, width, value);
  }
}

Region PciFunction::ConfigRegion() {
  Region region("PCI", Space::PciConfig, DecodeOrder::Chipset,
                PciConfigAddress(mBus, mDevice, mFunction, 0), kConfigBytes);
  region.read = [this](BusCycle &cycle) { return ConfigRead(uint16_t(cycle.offset), cycle.width); };
  region.write = [this](BusCycle &cycle, uint32_t value) {
    ConfigWrite(uint16_t(cycle.offset), cycle.width, value);
  };
  return region;
}

void PciFunction::SetIds(uint16_t vendor, uint16_t device) {
  Write16(kVendorId, vendor);
  Write16(kDeviceId, device);
}

void PciFunction::SetClassCode(uint32_t classCode) {
  Write8(kClassCode, uint8_t(classCode));
  Write8(kClassCode + 1, uint8_t(classCode >> 8));
  Write8(kClassCode + 2, uint8_t(classCode >> 16));
}

void PciFunction::SetHeaderType(uint8_t type) { Write8(kHeaderType, type); }

void PciFunction::EnableCommandRegister() { SetWritableMask(kCommand, 2, kCommandWritable); }

void PciFunction::ConfigureBar(unsigned index, BarKind kind, uint32_t size, uint32_t address) {
  if (index >= kBarCount) {
    throw std::logic_error("BAR index " + std::to_string(index) + " (0..5)");
  }
  const uint16_t offset = uint16_t(kBar0 + 4 * index);
  mBars[index] = kind;
  if (kind == BarKind::Unimplemented) {
    Write32(offset, 0);
    SetWritableMask(offset, 4, 0);
    return;
  }
  const uint32_t minimum = kind == BarKind::Io ? kMinimumIoBar : kMinimumMemoryBar;
  if (size < minimum || (size & (size - 1)) != 0) {
    throw std::logic_error("BAR size " + std::to_string(size) +
                           " is not a power of two >= " + std::to_string(minimum));
  }
  // The bits below the size do not decode: they read back 0 (or the type bits), which is how
  // software sizes a BAR by writing all ones.
  const uint32_t addressMask = ~(size - 1);
  if (kind == BarKind::Io) {
    Write32(offset, (address & addressMask) | kIoBarSpace);
  } else {
    Write32(offset, address & addressMask);  // bits 3:0: 32-bit, not prefetchable
  }
  SetWritableMask(offset, 4, addressMask);
}

uint32_t PciFunction::BarAddress(unsigned index) const {
  if (index >= kBarCount) {
    return 0;
  }
  const uint32_t raw = Read32(uint16_t(kBar0 + 4 * index));
  switch (mBars[index]) {
    case BarKind::Io:
      return raw & ~kIoBarFlags;
    case BarKind::Memory32:
      return raw & ~kMemoryBarFlags;
    default:
      return 0;
  }
}

void PciFunction::AddPowerManagement(uint16_t pmcsrOffset, uint8_t powerState) {
  CheckRange(pmcsrOffset, 2);
  mPmcsr = pmcsrOffset;
  Write16(pmcsrOffset, powerState & kPowerStateMask);
  SetWritableMask(pmcsrOffset, 2, kPowerStateMask);
  if (pmcsrOffset >= kFirstCapabilityPmcsr) {
    const uint16_t capability = uint16_t(pmcsrOffset - 4);
    Write8(capability, kPowerManagementId);
    Write8(capability + 1, Read8(kCapabilities));  // chain to any earlier capability
    Write16(capability + 2, kPmcVersion12);
    Write8(kCapabilities, uint8_t(capability));
    Write16(kStatus, uint16_t(Read16(kStatus) | kStatusCapabilityList));
  }
}

uint8_t PciFunction::PowerState() const { return mPmcsr ? Read16(*mPmcsr) & kPowerStateMask : 0; }

uint16_t PciFunction::Command() const { return Read16(kCommand); }
bool PciFunction::IoDecode() const { return Command() & kCommandIoDecode; }
bool PciFunction::MemoryDecode() const { return Command() & kCommandMemoryDecode; }

bool PciFunction::IsBridge() const {
  return (Read8(kHeaderType) & HEADER_LAYOUT_MASK) == kHeaderBridge;
}

uint8_t PciFunction::SecondaryBus() const { return Read8(kSecondaryBus); }
uint8_t PciFunction::SubordinateBus() const { return Read8(kSubordinateBus); }

PciFunction::Window PciFunction::IoWindow() const {
  const uint8_t base = Read8(kIoBase);
  const uint8_t limit = Read8(kIoLimit);
  Window window{uint64_t(base & 0xF0) << 8,
                (uint64_t(limit & 0xF0) << 8) | (IO_WINDOW_GRANULE - 1)};
  if ((base & WINDOW_DECODE_TYPE) == kIo32BitDecode) {
    window.base |= uint64_t(Read16(kIoBaseUpper)) << 16;
  }
  if ((limit & WINDOW_DECODE_TYPE) == kIo32BitDecode) {
    window.limit |= uint64_t(Read16(kIoLimitUpper)) << 16;
  }
  return window;
}

PciFunction::Window PciFunction::MemoryWindow() const {
  return {
      uint64_t(Read16(kMemoryBase) & MEMORY_WINDOW_ADDRESS) << 16,
      (uint64_t(Read16(kMemoryLimit) & MEMORY_WINDOW_ADDRESS) << 16) | (MEMORY_WINDOW_GRANULE - 1)};
}

PciFunction::Window PciFunction::PrefetchableWindow() const {
  const uint16_t base = Read16(kPrefetchableBase);
  const uint16_t limit = Read16(PREFETCHABLE_LIMIT);
  Window window{uint64_t(base & MEMORY_WINDOW_ADDRESS) << 16,
                (uint64_t(limit & MEMORY_WINDOW_ADDRESS) << 16) | (MEMORY_WINDOW_GRANULE - 1)};
  if ((base & WINDOW_DECODE_TYPE) == PREFETCHABLE_64BIT_DECODE) {
    window.base |= uint64_t(Read32(PREFETCHABLE_BASE_UPPER)) << 32;
  }
  if ((limit & WINDOW_DECODE_TYPE) == PREFETCHABLE_64BIT_DECODE) {
    window.limit |= uint64_t(Read32(PREFETCHABLE_LIMIT_UPPER)) << 32;
  }
  return window;
}

void PciFunction::SetBusNumbers(uint8_t primary, uint8_t secondary, uint8_t subordinate) {
  Write8(kPrimaryBus, primary);
  Write8(kSecondaryBus, secondary);
  Write8(kSubordinateBus, subordinate);
}

void PciFunction::SetIoWindow(uint32_t base, uint32_t limit) {
  Write8(kIoBase, uint8_t(((base >> 8) & 0xF0) | kIo32BitDecode));
  Write8(kIoLimit, uint8_t(((limit >> 8) & 0xF0) | kIo32BitDecode));
  Write16(kIoBaseUpper, uint16_t(base >> 16));
  Write16(kIoLimitUpper, uint16_t(limit >> 16));
}

void PciFunction::SetMemoryWindow(uint32_t base, uint32_t limit) {
  Write16(kMemoryBase, uint16_t((base >> 16) & 0xFFF0));
  Write16(kMemoryLimit, uint16_t((limit >> 16) & 0xFFF0));
}

// Shapes built by the machine.

void ShapeBridge(PciFunction &function, uint16_t vendor, uint16_t device) {
  function.SetIds(vendor, device);
  function.SetClassCode(kPciBridgeClass);
  function.SetHeaderType(PciFunction::kHeaderBridge);
  function.EnableCommandRegister();
  function.SetWritableMask(kPrimaryBus, 4, kBridgeBusNumbersWritable);
  // I/O base/limit: bits 7:4 are address bits 15:12; bits 3:0 say 32-bit I/O decode.
  function.Write8(kIoBase, kIo32BitDecode);
  function.Write8(kIoLimit, kIo32BitDecode);
  function.SetWritableMask(kIoBase, 2, kBridgeIoWindowWritable);
  function.SetWritableMask(kMemoryBase, 4, kBridgeMemoryWindowWritable);
  function.SetWritableMask(kPrefetchableBase, 4, kBridgeMemoryWindowWritable);
  function.SetWritableMask(kIoBaseUpper, 4, 0xFFFFFFFF);
  function.SetWritableMask(kInterruptLine, 1, 0xFF);
  function.SetWritableMask(kBridgeControl, 2, kBridgeControlWritable);
}

void ShapeEndpoint(PciFunction &function, uint16_t vendor, uint16_t device) {
  function.SetIds(vendor, device);
  function.SetHeaderType(PciFunction::kHeaderEndpoint);
  function.EnableCommandRegister();
  for (unsigned bar = 0; bar < PciFunction::kBarCount; ++bar) {
    function.ConfigureBar(bar, BarKind::Unimplemented, 0);
  }
  function.SetWritableMask(kInterruptLine, 1, 0xFF);
}

}  // namespace sim
