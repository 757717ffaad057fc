// The small models: CMOS, the Super I/O configuration ports, the sideband registers, and the
// trace's decoded lines.
#include <cstdio>

#include "SimulatedMachine/MachineInternal.h"

namespace sim {
namespace {

constexpr uint16_t kCmosIndexPort = 0x70;
// Bit 7 of a write to the index port masks NMI; it is not part of the index.
constexpr uint16_t kCmosNmiMask = 0x80;
// Registers below this are shared by all logical devices; from here up each device has its own.
constexpr uint8_t kSuperIoFirstDeviceRegister = 0x30;

}  // namespace

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

// Width is in bytes, so 0x3F at width 2 gives 0x003F. The width only pads: a larger value is
// printed in full.
std::string HexOfWidth(uint64_t value, unsigned width) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llX", int(2 * width),
                static_cast<unsigned long long>(value));
  return text;
}

// ---- Access ----

bool Access::IsRead() const {
  return kind == Kind::IoRead || kind == Kind::MmioRead || kind == Kind::PciRead;
}

// Not the opposite of IsRead: for the interrupt, breakpoint and dead loop kinds both are false.
bool Access::IsWrite() const {
  return kind == Kind::IoWrite || kind == Kind::MmioWrite || kind == Kind::PciWrite;
}

std::string Access::Where() const {
  if (!Claimed()) {
    return "(unclaimed)";
  }
  if (reg.empty()) {
    return device;
  }
  // A register text that starts with a digit is a location and is set off by a space, as in "dev
  // 0x10"; a name is joined with a dot, as in "dev.INDEX".
  const bool location = reg[0] >= '0' && reg[0] <= '9';
  return device + (location ? " " : ".") + reg;
}

// A one-byte port read gives a line like "io r8 0x71 dev.reg -> 0xFF". Processor events have no
// address or width and return early.
std::string Access::Describe() const {
  std::string space;
  switch (kind) {
    case Kind::IoRead:
    case Kind::IoWrite:
      space = "io";
      break;
    case Kind::MmioRead:
    case Kind::MmioWrite:
      space = "mmio";
      break;
    case Kind::PciRead:
    case Kind::PciWrite:
      space = "pci";
      break;
    case Kind::InterruptsDisabled:
      return "cpu cli";
    case Kind::InterruptsEnabled:
      return "cpu sti";
    case Kind::Breakpoint:
      return "cpu int3";
    case Kind::DeadLoopPass:
      return "cpu dead loop pass " + std::to_string(value);
  }
  std::string line = space + (IsRead() ? " r" : " w") + std::to_string(8 * width) + " ";
  if (kind == Kind::PciRead || kind == Kind::PciWrite) {
    // For PCI the register text stands in for both address and device.
    line += reg;
  } else {
    line += Hex(address) + " " + Where();
  }
  line += (IsRead() ? " -> " : " <- ") + HexOfWidth(value, width);
  return line;
}

// ---- CMOS ----

uint8_t Cmos::BusRead(uint16_t port) {
  // The index port reads back the last index on this chipset; the data port reads the byte.
  return port == kCmosIndexPort ? mIndex : mBytes[mIndex];
}

void Cmos::BusWrite(uint16_t port, uint8_t value) {
  if (port == kCmosIndexPort) {
    // Writing 0x8D selects byte 0x0D and masks NMI; the index port then reads back 0x0D, without
    // the mask bit.
    mIndex = value & 0x7F;
    mNmiMasked = (value & kCmosNmiMask) != 0;
  } else {
    mBytes[mIndex] = value;
  }
}

// ---- Super I/O ----

uint8_t SuperIo::Register(uint8_t device, uint8_t reg) const {
  if (reg < kSuperIoFirstDeviceRegister) {
    return mGlobal[reg];
  }
  // Looked up with find, so that reading a register never set gives 0 and adds no entry.
  const auto found = mDevices.find(device);
  if (found == mDevices.end()) {
    return 0;
  }
  const auto value = found->second.find(reg);
  return value == found->second.end() ? 0 : value->second;
}

void SuperIo::SetRegister(uint8_t device, uint8_t reg, uint8_t value) {
  // The device number is ignored for the shared registers.
  if (reg < kSuperIoFirstDeviceRegister) {
    mGlobal[reg] = value;
  } else {
    mDevices[device][reg] = value;
  }
}

uint8_t SuperIo::BusRead(uint16_t port) {
  if (port == kIndexPort) {
    return mIndex;
  }
  return Register(Selected(), mIndex);
}

void SuperIo::BusWrite(uint16_t port, uint8_t value) {
  if (port == kIndexPort) {
    mIndex = value;
    return;
  }
  // Recorded before the register changes, so a write that selects another device is logged under
  // the one selected until then.
  mWrites.push_back(Write{mIndex, value, Selected()});
  SetRegister(Selected(), mIndex, value);
}

// Uses the current index and device, so it describes an access only until the next write changes
// them. Index 0x60 on device 1 gives DATA[ld1:0x60].
std::string SuperIo::RegisterName(uint16_t port) const {
  if (port == kIndexPort) {
    return "INDEX";
  }
  char text[24];
  if (mIndex < kSuperIoFirstDeviceRegister) {
    std::snprintf(text, sizeof text, "DATA[0x%02X]", mIndex);
  } else {
    std::snprintf(text, sizeof text, "DATA[ld%u:0x%02X]", Selected(), mIndex);
  }
  return text;
}

// ---- Sideband ----

void Sideband::SetBar(uint32_t value) {
  // Setting a BAR on an absent bridge brings the bridge back with that value.
  if (Absent()) {
    mMachine.BuildSidebandBridge(value);
  } else {
    mMachine.FindPciFunction(0, 0x1F, 1)->Write32(0x10, value);
  }
}

void Sideband::SetAbsent(bool absent) {
  if (absent) {
    mMachine.RemovePciFunction(0, 0x1F, 1);
  } else if (Absent()) {
    mMachine.BuildSidebandBridge(kDefaultBar);
  }
}

// Absence is not stored: it is whether PCI function 0:1F.1 exists.
bool Sideband::Absent() const { return mMachine.FindPciFunction(0, 0x1F, 1) == nullptr; }

std::optional<uint64_t> Sideband::Base() const {
  const PciFunction *bridge = mMachine.FindPciFunction(0, 0x1F, 1);
  if (bridge == nullptr) {
    return std::nullopt;
  }
  // The low 8 bits are not address bits here: 0xFD000010 gives base 0xFD000000.
  return uint64_t(bridge->Read32(0x10) & ~0xFFu);
}

bool Sideband::Claims(uint64_t address, unsigned width) const {
  const std::optional<uint64_t> base = Base();
  if (!base || address < *base + kDecodeOffset) {
    return false;
  }
  const uint64_t offset = address - *base;
  // Each register answers accesses that stay inside its own dword.
  return offset < kEnableOffset + 4 && (offset & 3) + width <= 4;
}

uint32_t Sideband::BusRead(uint64_t address, unsigned width) {
  // Base() is dereferenced unchecked, so call this only for an address that Claims accepted.
  const uint64_t offset = address - *Base();
  const uint32_t reg = (offset & ~3ull) == kDecodeOffset ? mDecode : mEnable;
  const uint32_t shifted = reg >> (8 * (offset & 3));
  // Width 4 is handled apart because shifting a 32-bit 1 by 32 is undefined.
  return width == 4 ? shifted : shifted & ((1u << (8 * width)) - 1);
}

void Sideband::BusWrite(uint64_t address, unsigned width, uint32_t value) {
  const uint64_t offset = address - *Base();
  uint32_t &reg = (offset & ~3ull) == kDecodeOffset ? mDecode : mEnable;
  const unsigned shift = unsigned(8 * (offset & 3));
  // The mask covers only the bytes written: one byte at offset 1 gives 0x0000FF00, and the rest of
  // the register stays.
  const uint32_t mask = (width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1) << shift;
  reg = (reg & ~mask) | ((value << shift) & mask);
}

std::string Sideband::RegisterName(uint64_t address) const {
  const uint64_t offset = address - *Base();
  std::string name = (offset & ~3ull) == kDecodeOffset ? "DECODE" : "ENABLE";
  // An access inside the dword shows its byte offset, as in DECODE+2.
  if (offset & 3) {
    name += "+" + std::to_string(offset & 3);
  }
  return name;
}

}  // namespace sim
