// The sideband bridge function and its two LPC decode registers.
#include "Simulation/SimulatedMachine/Sideband.h"

#include "Simulation/SimulatedMachine/Machine.h"
#include "Simulation/SimulatedMachine/MachineInternal.h"

namespace sim {
namespace {

constexpr uint16_t BRIDGE_DEVICE_ID = 0x0A20;
constexpr uint32_t OTHER_BRIDGE_CLASS = 0x058000;  // memory controller, other
// A 16 MB, 64-bit memory BAR: address bits 31:24 and the whole upper dword are writable.
constexpr uint32_t BAR_WRITABLE = 0xFF000000;
constexpr uint32_t BAR_UPPER_WRITABLE = 0xFFFFFFFF;
constexpr uint32_t BAR_FLAGS = 0xFF;  // below the 256-byte alignment the base is read from
constexpr uint64_t REGISTER_BYTES = 4;
// From the first byte of DECODE to the last byte of ENABLE: 0xEF2774 + 4 - 0xEF2770 = 8 bytes.
constexpr uint64_t WINDOW_BYTES =
    Sideband::ENABLE_OFFSET + REGISTER_BYTES - Sideband::DECODE_OFFSET;

}  // namespace

// Both callers check Absent() first, so the function is added only while none exists at 00:1f.1.
// mDecode and mEnable are left alone, so their values survive removing and re-creating the bridge.
void Sideband::BuildBridge(uint32_t bar) {
  PciFunction &bridge = mMachine.AddPciFunction(BRIDGE);
  bridge.SetIds(PLATFORM_VENDOR, BRIDGE_DEVICE_ID);
  bridge.SetClassCode(OTHER_BRIDGE_CLASS);
  // The logic reads only the BAR's low dword.
  bridge.Write32(BAR_OFFSET, bar);
  bridge.SetWritableMask(BAR_OFFSET, 4, BAR_WRITABLE);
  bridge.SetWritableMask(BAR_OFFSET + 4, 4, BAR_UPPER_WRITABLE);
}

void Sideband::SetBar(uint32_t value) {
  if (Absent()) {
    BuildBridge(value);
  } else {
    mMachine.FindPciFunction(BRIDGE)->Write32(BAR_OFFSET, value);
  }
}

void Sideband::SetAbsent(bool absent) {
  if (absent) {
    mMachine.RemovePciFunction(BRIDGE);
  } else if (Absent()) {
    // A returning bridge starts at DEFAULT_BAR, not at the BAR it held before removal. If it is
    // already present, its BAR stays as it is.
    BuildBridge(DEFAULT_BAR);
  }
}

bool Sideband::Absent() const { return mMachine.FindPciFunction(BRIDGE) == nullptr; }

std::optional<uint64_t> Sideband::Base() const {
  const PciFunction *bridge = mMachine.FindPciFunction(BRIDGE);
  if (bridge == nullptr) {
    return std::nullopt;
  }
  // The default 0xFD000004 gives 0xFD000000. A BAR of 0 gives base 0, not nullopt, which is kept
  // for an absent bridge.
  return uint64_t(bridge->Read32(BAR_OFFSET) & ~BAR_FLAGS);
}

uint32_t Sideband::BusRead(uint64_t offset, unsigned width) const {
  const uint32_t reg = offset < REGISTER_BYTES ? mDecode : mEnable;
  // A two-byte read at offset 6 takes mEnable, shifts it right by 16 and returns bits 31:16.
  return (reg >> (8 * (offset % REGISTER_BYTES))) & AllOnes(width);
}

void Sideband::BusWrite(uint64_t offset, unsigned width, uint32_t value) {
  uint32_t &reg = offset < REGISTER_BYTES ? mDecode : mEnable;
  const unsigned shift = unsigned(8 * (offset % REGISTER_BYTES));
  const uint32_t mask = AllOnes(width) << shift;
  // Only the addressed bytes change: a one-byte write at offset 1 has shift 8 and mask 0xFF00, so
  // the other 24 bits of DECODE keep their value.
  reg = (reg & ~mask) | ((value << shift) & mask);
}

std::string Sideband::RegisterName(uint64_t offset) const {
  std::string name = offset < REGISTER_BYTES ? "DECODE" : "ENABLE";
  if (offset % REGISTER_BYTES != 0) {
    name += "+" + std::to_string(offset % REGISTER_BYTES);
  }
  return name;
}

Region Sideband::BusRegion() {
  Region region("SIDEBAND", Space::Mmio, DecodeOrder::Chipset, 0, WINDOW_BYTES);
  // The base is worked out from the BAR on each call, so a moved or removed bridge needs no new
  // region. The default BAR puts DECODE at 0xFDEF2770.
  region.locate = [this]() -> std::optional<uint64_t> {
    const std::optional<uint64_t> base = Base();
    return base ? std::optional<uint64_t>(*base + DECODE_OFFSET) : std::nullopt;
  };
  region.accepts = [](uint64_t offset, unsigned width, bool) {
    // Two bytes at offset 2 fit (2 + 2 = 4), two at offset 3 do not. BusRead and BusWrite rely on
    // this, since they pick a single register from the starting offset.
    return offset % REGISTER_BYTES + width <= REGISTER_BYTES;
  };
  region.read = [this](BusCycle &cycle) {
    cycle.reg = RegisterName(cycle.offset);
    return BusRead(cycle.offset, cycle.width);
  };
  region.write = [this](BusCycle &cycle, uint32_t value) {
    cycle.reg = RegisterName(cycle.offset);
    BusWrite(cycle.offset, cycle.width, value);
  };
  return region;
}

}  // namespace sim
