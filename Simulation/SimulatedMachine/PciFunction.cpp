// A PCI function's configuration space: bytes, a writable mask per byte, and builders for
// the register shapes the console's PCI path meets (bridges, BARs, power management).
#include "Simulation/SimulatedMachine/PciFunction.h"

#include <cstdio>
#include <stdexcept>

#include "Simulation/SimulatedMachine/MachineInternal.h"

namespace sim {
namespace {

constexpr uint16_t VENDOR_ID = 0x00;
constexpr uint16_t DEVICE_ID = 0x02;
constexpr uint16_t COMMAND = 0x04;
constexpr uint16_t STATUS = 0x06;
constexpr uint16_t CLASS_CODE = 0x09;
constexpr uint16_t HEADER_TYPE = 0x0E;
constexpr uint16_t BAR0 = 0x10;
constexpr uint16_t CAPABILITIES = 0x34;
constexpr uint16_t INTERRUPT_LINE = 0x3C;
constexpr uint16_t STATUS_CAPABILITY_LIST = 0x0010;
constexpr uint16_t COMMAND_IO_DECODE = 0x0001;
constexpr uint16_t COMMAND_MEMORY_DECODE = 0x0002;
// The capability ID that software looks for when it walks the capability list.
constexpr uint8_t POWER_MANAGEMENT_ID = 0x01;
constexpr uint16_t PMC_VERSION12 = 0x0003;     // PMC bits 2:0: power management version 1.2
constexpr uint16_t POWER_STATE_MASK = 0x0003;  // PMCSR bits 1:0, D0..D3hot
// Below this the capability header would overlap the standard header.
constexpr uint16_t FIRST_CAPABILITY_PMCSR = 0x44;
constexpr uint32_t IO_BAR_SPACE = 0x1;      // BAR bit 0: I/O space indicator
constexpr uint32_t IO_BAR_FLAGS = 0x3;      // bits 1:0 of an I/O BAR are not address bits
constexpr uint32_t MEMORY_BAR_FLAGS = 0xF;  // type and prefetchable bits 3:0
constexpr uint32_t MINIMUM_IO_BAR = 4;
constexpr uint32_t MINIMUM_MEMORY_BAR = 16;
// I/O, memory and bus master enable, parity and SERR response, INTx disable.
constexpr uint16_t COMMAND_WRITABLE = 0x0547;

// Bridge (header type 1) registers.
constexpr uint16_t PRIMARY_BUS = 0x18;
constexpr uint16_t SECONDARY_BUS = 0x19;
constexpr uint16_t SUBORDINATE_BUS = 0x1A;
constexpr uint16_t IO_BASE = 0x1C;
constexpr uint16_t IO_LIMIT = 0x1D;
constexpr uint16_t MEMORY_BASE = 0x20;
constexpr uint16_t MEMORY_LIMIT = 0x22;
constexpr uint16_t IO_BASE_UPPER = 0x30;
constexpr uint16_t IO_LIMIT_UPPER = 0x32;
constexpr uint16_t PREFETCHABLE_BASE = 0x24;
constexpr uint16_t PREFETCHABLE_LIMIT = 0x26;
constexpr uint16_t PREFETCHABLE_BASE_UPPER = 0x28;
constexpr uint16_t PREFETCHABLE_LIMIT_UPPER = 0x2C;
constexpr uint8_t HEADER_LAYOUT_MASK = 0x7F;  // bit 7 only says multi-function
constexpr uint8_t WINDOW_DECODE_TYPE = 0x0F;  // bits 3:0 of each base and limit register
constexpr uint8_t PREFETCHABLE_64BIT_DECODE = 0x01;
constexpr uint64_t IO_WINDOW_GRANULE = 0x1000;
constexpr uint64_t MEMORY_WINDOW_GRANULE = 0x100000;
constexpr uint16_t MEMORY_WINDOW_ADDRESS = 0xFFF0;  // bits 15:4: address bits 31:20
constexpr uint16_t BRIDGE_CONTROL = 0x3E;
constexpr uint8_t IO32_BIT_DECODE = 0x01;
constexpr uint32_t BRIDGE_BUS_NUMBERS_WRITABLE = 0x00FFFFFF;    // latency timer fixed
constexpr uint16_t BRIDGE_IO_WINDOW_WRITABLE = 0xF0F0;          // address bits 15:12 of each
constexpr uint32_t BRIDGE_MEMORY_WINDOW_WRITABLE = 0xFFF0FFF0;  // address bits 31:20 of each
constexpr uint16_t BRIDGE_CONTROL_WRITABLE = 0x0FFF;
constexpr uint32_t PCI_BRIDGE_CLASS = 0x060400;  // bridge, PCI-to-PCI

// Throws on a width or range that no configuration cycle can have. The sum is computed as unsigned
// int, so a large offset cannot wrap: offset 0xFE with width 4 gives 258 and is refused. Alignment
// is not checked.
void CheckRange(uint16_t offset, unsigned width) {
  if (width != 1 && width != 2 && width != 4) {
    throw std::logic_error("PCI configuration access of width " + std::to_string(width));
  }
  if (offset + width > PciFunction::CONFIG_BYTES) {
    throw std::logic_error("PCI configuration access beyond offset 0xFF: " +
                           std::to_string(offset));
  }
}

}  // namespace

// Device and function numbers are cut to 5 and 3 bits. A nonzero bus leaves the function waiting
// until PlaceBehind is called.
PciFunction::PciFunction(uint8_t bus, uint8_t device, uint8_t function)
    : mBus(bus), mDevice(device & 0x1F), mFunction(function & 0x07) {}

std::string PciFunction::Name() const {
  char text[16];
  std::snprintf(text, sizeof text, "%02x:%02x.%x", Bus(), mDevice, mFunction);
  return text;
}

// The bridge is not owned and must outlive the link, because Bus() reads its register on each
// call. While a bridge is set, mBus is ignored and may keep an old number. On bus 0 it must be
// cleared, or Waiting() would still be true.
void PciFunction::PlaceBehind(const PciFunction *bridge) {
  mUpstream = bridge;
  if (bridge == nullptr) {
    mBus = 0;
  }
}

void PciFunction::Detach() {
  // Must come before the link is cleared, since Bus() asks the bridge. Behind a bridge with
  // secondary bus 2 the function then waits at 2; if that register holds 0, it ends up on bus 0.
  mBus = Bus();
  mUpstream = nullptr;
}

uint8_t PciFunction::Read8(uint16_t offset) const { return uint8_t(ConfigRead(offset, 1)); }
uint16_t PciFunction::Read16(uint16_t offset) const { return uint16_t(ConfigRead(offset, 2)); }
uint32_t PciFunction::Read32(uint16_t offset) const { return ConfigRead(offset, 4); }

// The direct writes also skip onConfigWrite, so a device model that reacts to configuration writes
// does not see them.
void PciFunction::Write8(uint16_t offset, uint8_t value) {
  CheckRange(offset, 1);
  mBytes[offset] = value;
}

void PciFunction::Write16(uint16_t offset, uint16_t value) {
  CheckRange(offset, 2);
  // Bytes are stored low first, as PCI lays them out: 0x1234 becomes 0x34 at offset and 0x12 at
  // offset + 1.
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

// Replaces the mask of these bytes rather than adding to it, so the last call for a register
// decides. The stored value is left alone.
void PciFunction::SetWritableMask(uint16_t offset, unsigned width, uint32_t mask) {
  CheckRange(offset, width);
  for (unsigned i = 0; i < width; ++i) {
    mWritable[offset + i] = uint8_t(mask >> (8 * i));
  }
}

// Builds the value from the lowest byte up and leaves the bytes above the width zero. Reading has
// no side effects.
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
    // Read-only bits keep their value and the rest come from the cycle: a byte holding 0x01 with
    // mask 0xF0 becomes 0xF1 when 0xFF is written.
    mBytes[offset + i] = uint8_t((mBytes[offset + i] & ~mask) | (byte & mask));
  }
  // Runs after the bytes are stored, so the callback can read the new state. It gets the value as
  // the CPU sent it, read-only bits included, and is called even when no bit changed.
  if (onConfigWrite) {
    onConfigWrite(offset, width, value);
  }
}

Region PciFunction::ConfigRegion() {
  Region region("PCI", Space::PciConfig, DecodeOrder::Chipset,
                PciConfigAddress(Bus(), mDevice, mFunction, 0), CONFIG_BYTES);
  // The base given to the constructor is a snapshot. This callback works the address out again
  // from the current bus number, so rewriting the Secondary Bus register of the bridge above moves
  // the region.
  region.locate = [this]() -> std::optional<uint64_t> {
    return PciConfigAddress(Bus(), mDevice, mFunction, 0);
  };
  region.read = [this](BusCycle &cycle) { return ConfigRead(uint16_t(cycle.offset), cycle.width); };
  region.write = [this](BusCycle &cycle, uint32_t value) {
    ConfigWrite(uint16_t(cycle.offset), cycle.width, value);
  };
  return region;
}

void PciFunction::SetIds(uint16_t vendor, uint16_t device) {
  Write16(VENDOR_ID, vendor);
  Write16(DEVICE_ID, device);
}

void PciFunction::SetClassCode(uint32_t classCode) {
  // Written bytewise because the field starts at the odd offset 0x09, and a dword write at 0x08
  // would overwrite the byte below it. 0x060400 is stored as 00, 04, 06.
  Write8(CLASS_CODE, uint8_t(classCode));
  Write8(CLASS_CODE + 1, uint8_t(classCode >> 8));
  Write8(CLASS_CODE + 2, uint8_t(classCode >> 16));
}

void PciFunction::SetHeaderType(uint8_t type) { Write8(HEADER_TYPE, type); }

// Only opens the mask. On a fresh function the decode bits stay 0 until someone sets them, so a
// bridge passes no I/O or memory cycles at first.
void PciFunction::EnableCommandRegister() { SetWritableMask(COMMAND, 2, COMMAND_WRITABLE); }

void PciFunction::ConfigureBar(unsigned index, BarKind kind, uint32_t size, uint32_t address) {
  if (index >= BAR_COUNT) {
    throw std::logic_error("BAR index " + std::to_string(index) + " (0..5)");
  }
  const uint16_t offset = uint16_t(BAR0 + 4 * index);
  mBars[index] = kind;
  // Handled before the size check, so size 0 is fine here. The register then reads 0 even after
  // all ones are written, which tells software that there is no BAR.
  if (kind == BarKind::Unimplemented) {
    Write32(offset, 0);
    SetWritableMask(offset, 4, 0);
    return;
  }
  const uint32_t minimum = kind == BarKind::Io ? MINIMUM_IO_BAR : MINIMUM_MEMORY_BAR;
  // A power of two shares no bits with itself minus one: 0x100 & 0xFF is 0, while 0x180 & 0x17F is
  // 0x100 and is refused. The minimum keeps the address bits clear of the flag bits and also rules
  // out 0.
  if (size < minimum || (size & (size - 1)) != 0) {
    throw std::logic_error("BAR size " + std::to_string(size) +
                           " is not a power of two >= " + std::to_string(minimum));
  }
  // The bits below the size do not decode: they read back 0 (or the type bits), which is how
  // software sizes a BAR by writing all ones.
  const uint32_t addressMask = ~(size - 1);
  if (kind == BarKind::Io) {
    // Address bits below the size are dropped without an error. An 8-byte BAR at 0x3F8 is stored
    // as 0x3F9.
    Write32(offset, (address & addressMask) | IO_BAR_SPACE);
  } else {
    Write32(offset, address & addressMask);  // bits 3:0: 32-bit, not prefetchable
  }
  // For a 0x100-byte I/O BAR the mask is 0xFFFFFF00, so writing all ones reads back 0xFFFFFF01.
  SetWritableMask(offset, 4, addressMask);
}

// Returns 0 for an index out of range or an unimplemented BAR, which looks the same as a BAR set
// to address 0. Use Bar() to tell them apart for a valid index.
uint32_t PciFunction::BarAddress(unsigned index) const {
  if (index >= BAR_COUNT) {
    return 0;
  }
  const uint32_t raw = Read32(uint16_t(BAR0 + 4 * index));
  switch (mBars[index]) {
    case BarKind::Io:
      return raw & ~IO_BAR_FLAGS;
    case BarKind::Memory32:
      return raw & ~MEMORY_BAR_FLAGS;
    default:
      return 0;
  }
}

// Sets up the PMCSR that PowerState() reads. A second call adds another register and makes that
// one count.
void PciFunction::AddPowerManagement(uint16_t pmcsrOffset, uint8_t powerState) {
  CheckRange(pmcsrOffset, 2);
  mPmcsr = pmcsrOffset;
  Write16(pmcsrOffset, powerState & POWER_STATE_MASK);
  SetWritableMask(pmcsrOffset, 2, POWER_STATE_MASK);
  // Below 0x44 only the register itself exists, and software walking the list will not find it.
  if (pmcsrOffset >= FIRST_CAPABILITY_PMCSR) {
    const uint16_t capability = uint16_t(pmcsrOffset - 4);
    Write8(capability, POWER_MANAGEMENT_ID);
    // The old list head must be copied before the pointer at 0x34 is overwritten. With PMCSR at
    // 0x64 and a head of 0x50, the capability at 0x60 links to 0x50 and 0x34 becomes 0x60. A head
    // of 0 ends the list.
    Write8(capability + 1, Read8(CAPABILITIES));  // chain to any earlier capability
    Write16(capability + 2, PMC_VERSION12);
    Write8(CAPABILITIES, uint8_t(capability));
    // Software follows the pointer at 0x34 only when this status bit is set. The OR keeps the
    // other status bits.
    Write16(STATUS, uint16_t(Read16(STATUS) | STATUS_CAPABILITY_LIST));
  }
}

// Taken from the register bytes each time, so a configuration write to the PMCSR changes the state
// at once.
uint8_t PciFunction::PowerState() const { return mPmcsr ? Read16(*mPmcsr) & POWER_STATE_MASK : 0; }

uint16_t PciFunction::Command() const { return Read16(COMMAND); }
bool PciFunction::IoDecode() const { return Command() & COMMAND_IO_DECODE; }
bool PciFunction::MemoryDecode() const { return Command() & COMMAND_MEMORY_DECODE; }

bool PciFunction::IsBridge() const {
  return (Read8(HEADER_TYPE) & HEADER_LAYOUT_MASK) == HEADER_BRIDGE;
}

// Meaningful only when IsBridge() holds: in an endpoint these offsets belong to the BAR at 0x18.
uint8_t PciFunction::SecondaryBus() const { return Read8(SECONDARY_BUS); }
uint8_t PciFunction::SubordinateBus() const { return Read8(SUBORDINATE_BUS); }

// Base and limit registers hold only the top address bits, so the limit is filled with ones to the
// end of its 4 KB unit. With both registers 0x11 and the upper halves 0, the window is
// 0x1000-0x1FFF. Equal registers therefore mean one open unit, not an empty window.
PciFunction::Window PciFunction::IoWindow() const {
  const uint8_t base = Read8(IO_BASE);
  const uint8_t limit = Read8(IO_LIMIT);
  Window window{uint64_t(base & 0xF0) << 8,
                (uint64_t(limit & 0xF0) << 8) | (IO_WINDOW_GRANULE - 1)};
  // Base and limit are each tested by their own type bits, and the upper half is ignored unless
  // they say 32-bit.
  if ((base & WINDOW_DECODE_TYPE) == IO32_BIT_DECODE) {
    window.base |= uint64_t(Read16(IO_BASE_UPPER)) << 16;
  }
  if ((limit & WINDOW_DECODE_TYPE) == IO32_BIT_DECODE) {
    window.limit |= uint64_t(Read16(IO_LIMIT_UPPER)) << 16;
  }
  return window;
}

// Registers 0xE000 and 0xE010 give 0xE0000000-0xE01FFFFF. Both at zero still give an open window
// over the first megabyte; to close it, the base must lie above the limit.
PciFunction::Window PciFunction::MemoryWindow() const {
  return {
      uint64_t(Read16(MEMORY_BASE) & MEMORY_WINDOW_ADDRESS) << 16,
      (uint64_t(Read16(MEMORY_LIMIT) & MEMORY_WINDOW_ADDRESS) << 16) | (MEMORY_WINDOW_GRANULE - 1)};
}

PciFunction::Window PciFunction::PrefetchableWindow() const {
  const uint16_t base = Read16(PREFETCHABLE_BASE);
  const uint16_t limit = Read16(PREFETCHABLE_LIMIT);
  Window window{uint64_t(base & MEMORY_WINDOW_ADDRESS) << 16,
                (uint64_t(limit & MEMORY_WINDOW_ADDRESS) << 16) | (MEMORY_WINDOW_GRANULE - 1)};
  // The upper dwords count only when the type bits say 64-bit. ShapeBridge leaves those bits at 0
  // and read-only, so its bridges decode 32-bit prefetchable addresses unless a direct write
  // changes the type.
  if ((base & WINDOW_DECODE_TYPE) == PREFETCHABLE_64BIT_DECODE) {
    window.base |= uint64_t(Read32(PREFETCHABLE_BASE_UPPER)) << 32;
  }
  if ((limit & WINDOW_DECODE_TYPE) == PREFETCHABLE_64BIT_DECODE) {
    window.limit |= uint64_t(Read32(PREFETCHABLE_LIMIT_UPPER)) << 32;
  }
  return window;
}

// Only the secondary and subordinate numbers steer cycles in RouteToBus. Changing the secondary
// number also changes Bus() for each function directly behind this bridge.
void PciFunction::SetBusNumbers(uint8_t primary, uint8_t secondary, uint8_t subordinate) {
  Write8(PRIMARY_BUS, primary);
  Write8(SECONDARY_BUS, secondary);
  Write8(SUBORDINATE_BUS, subordinate);
}

// The low 12 bits are dropped and IoWindow() puts ones back in the limit. Base 0x12000 is stored
// as 0x21 with upper half 0x0001, and a limit of 0x12FFF reads back unchanged.
void PciFunction::SetIoWindow(uint32_t base, uint32_t limit) {
  Write8(IO_BASE, uint8_t(((base >> 8) & 0xF0) | IO32_BIT_DECODE));
  Write8(IO_LIMIT, uint8_t(((limit >> 8) & 0xF0) | IO32_BIT_DECODE));
  Write16(IO_BASE_UPPER, uint16_t(base >> 16));
  Write16(IO_LIMIT_UPPER, uint16_t(limit >> 16));
}

// The low 20 bits are dropped: a limit of 0xE01FFFFF is stored as 0xE010 and reads back as
// 0xE01FFFFF.
void PciFunction::SetMemoryWindow(uint32_t base, uint32_t limit) {
  Write16(MEMORY_BASE, uint16_t((base >> 16) & 0xFFF0));
  Write16(MEMORY_LIMIT, uint16_t((limit >> 16) & 0xFFF0));
}

// Shapes built by the machine.

void ShapeBridge(PciFunction &function, uint16_t vendor, uint16_t device) {
  function.SetIds(vendor, device);
  function.SetClassCode(PCI_BRIDGE_CLASS);
  function.SetHeaderType(PciFunction::HEADER_BRIDGE);
  function.EnableCommandRegister();
  // One dword mask covers the three bus number bytes and the latency timer above them.
  function.SetWritableMask(PRIMARY_BUS, 4, BRIDGE_BUS_NUMBERS_WRITABLE);
  // I/O base/limit: bits 7:4 are address bits 15:12; bits 3:0 say 32-bit I/O decode.
  function.Write8(IO_BASE, IO32_BIT_DECODE);
  function.Write8(IO_LIMIT, IO32_BIT_DECODE);
  // Leaves the type bits read-only, so firmware can move the window but cannot turn it into a
  // 16-bit one.
  function.SetWritableMask(IO_BASE, 2, BRIDGE_IO_WINDOW_WRITABLE);
  function.SetWritableMask(MEMORY_BASE, 4, BRIDGE_MEMORY_WINDOW_WRITABLE);
  function.SetWritableMask(PREFETCHABLE_BASE, 4, BRIDGE_MEMORY_WINDOW_WRITABLE);
  // The four bytes cover the upper halves of both the I/O base and the I/O limit.
  function.SetWritableMask(IO_BASE_UPPER, 4, 0xFFFFFFFF);
  function.SetWritableMask(INTERRUPT_LINE, 1, 0xFF);
  function.SetWritableMask(BRIDGE_CONTROL, 2, BRIDGE_CONTROL_WRITABLE);
}

// Call this before configuring BARs, because it resets all six. The class code is not set here and
// stays as it was.
void ShapeEndpoint(PciFunction &function, uint16_t vendor, uint16_t device) {
  function.SetIds(vendor, device);
  function.SetHeaderType(PciFunction::HEADER_ENDPOINT);
  function.EnableCommandRegister();
  for (unsigned bar = 0; bar < PciFunction::BAR_COUNT; ++bar) {
    function.ConfigureBar(bar, BarKind::Unimplemented, 0);
  }
  function.SetWritableMask(INTERRUPT_LINE, 1, 0xFF);
}

}  // namespace sim
