// The sideband bridge function and its two LPC decode registers.
#include "Simulation/SimulatedMachine/Sideband.h"

#include "Simulation/SimulatedMachine/Machine.h"
#include "Simulation/SimulatedMachine/MachineInternal.h"

namespace sim {
namespace {

constexpr uint16_t kBridgeDeviceId = 0x0A20;
constexpr uint32_t kOtherBridgeClass = 0x058000;  // memory controller, other
// A 16 MB, 64-bit memory BAR: address bits 31:24 and the whole upper dword are writable.
constexpr uint32_t kBarWritable = 0xFF000000;
constexpr uint32_t kBarUpperWritable = 0xFFFFFFFF;
constexpr uint32_t kBarFlags = 0xFF;  // below the 256-byte alignment the base is read from
constexpr uint64_t kRegisterBytes = 4;
constexpr uint64_t kWindowBytes =
    Sideband::kEnableOffset + kRegisterBytes - Sideband::kDecodeOffset;

}  // namespace

void Sideband::BuildBridge(uint32_t bar) {
  PciFunction &bridge = mMachine.AddPciFunction(kBridge);
  bridge.SetIds(kPlatformVendor, kBridgeDeviceId);
  bridge.SetClassCode(kOtherBridgeClass);
  // The logic reads only the BAR's low dword.
  bridge.Write32(kBarOffset, bar);
  bridge.SetWritableMask(kBarOffset, 4, kBarWritable);
  bridge.SetWritableMask(kBarOffset + 4, 4, kBarUpperWritable);
}

void Sideband::SetBar(uint32_t value) {
  if (Absent()) {
    BuildBridge(value);
  } else {
    mMachine.FindPciFunction(kBridge)->Write32(kBarOffset, value);
  }
}

void Sideband::SetAbsent(bool absent) {
  if (absent) {
    mMachine.RemovePciFunction(kBridge);
  } else if (Absent()) {
    BuildBridge(kDefaultBar);
  }
}

bool Sideband::Absent() const { return mMachine.FindPciFunction(kBridge) == nullptr; }

std::optional<uint64_t> Sideband::Base() const {
  const PciFunction *bridge = mMachine.FindPciFunction(kBridge);
  if (bridge == nullptr) {
    return std::nullopt;
  }
  return uint64_t(bridge->Read32(kBarOffset) & ~kBarFlags);
}

uint32_t Sideband::BusRead(uint64_t offset, unsigned width) const {
  const uint32_t reg = offset < kRegisterBytes ? mDecode : mEnable;
  return (reg >> (8 * (offset % kRegisterBytes))) & AllOnes(width);
}

void Sideband::BusWrite(uint64_t offset, unsigned width, uint32_t value) {
  uint32_t &reg = offset < kRegisterBytes ? mDecode : mEnable;
  const unsigned shift = unsigned(8 * (offset % kRegisterBytes));
  const uint32_t mask = AllOnes(width) << shift;
  reg = (reg & ~mask) | ((value << shift) & mask);
}

std::string Sideband::RegisterName(uint64_t offset) const {
  std::string name = offset < kRegisterBytes ? "DECODE" : "ENABLE";
  if (offset % kRegisterBytes != 0) {
    name += "+" + std::to_string(offset % kRegisterBytes);
  }
  return name;
}

Region Sideband::BusRegion() {
  Region region("SIDEBAND", Space::Mmio, DecodeOrder::Chipset, 0, kWindowBytes);
  region.locate = [this]() -> std::optional<uint64_t> {
    const std::optional<uint64_t> base = Base();
    return base ? std::optional<uint64_t>(*base + kDecodeOffset) : std::nullopt;
  };
  region.accepts = [](uint64_t offset, unsigned width, bool) {
    return offset % kRegisterBytes + width <= kRegisterBytes;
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
