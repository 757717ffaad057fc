// Configuration cycles through the 0xCF8/0xCFC pair.
#include "Simulation/SimulatedMachine/PciConfigMechanism.h"

#include <cstdio>

#include "Simulation/SimulatedMachine/MachineInternal.h"
#include "Simulation/SimulatedMachine/PciFunction.h"

namespace sim {
namespace {

// The address register holds the bus in bits 23:16, the device in 15:11, the function in 10:8 and
// the dword register in 7:2. For example, 0x80010810 has the enable bit set and selects bus 1,
// device 1, function 0, register 0x10.
constexpr unsigned BUS_SHIFT = 16;
constexpr unsigned DEVICE_SHIFT = 11;
constexpr uint32_t DEVICE_MASK = 0x1F;
constexpr unsigned FUNCTION_SHIFT = 8;
constexpr uint32_t FUNCTION_MASK = 0x7;
constexpr uint32_t REGISTER_MASK = 0xFC;  // a dword; the data port's byte lane adds the rest
constexpr uint64_t ADDRESS_BYTES = 4;
constexpr uint64_t DATA_BYTES = 4;

}  // namespace

// With 0x80010810 latched, a data access at port 0xCFE arrives with dataOffset 2 and gives offset
// 0x12 and configuration address 0x108012.
PciConfigMechanism::Target PciConfigMechanism::Decode(uint64_t dataOffset) const {
  Target target;
  // The cast keeps eight bits, so the enable bit and bits 30:24 do not leak into the bus number.
  target.bus = uint8_t(mAddress >> BUS_SHIFT);
  target.device = uint8_t((mAddress >> DEVICE_SHIFT) & DEVICE_MASK);
  target.function = uint8_t((mAddress >> FUNCTION_SHIFT) & FUNCTION_MASK);
  target.offset = uint16_t((mAddress & REGISTER_MASK) + dataOffset);
  target.address = PciConfigAddress(target.bus, target.device, target.function, target.offset);
  return target;
}

std::string PciConfigMechanism::Name(const Target &target, bool present, const std::string &lost) {
  char text[24];
  std::snprintf(text, sizeof text, "%02x:%02x.%x+0x%02X", target.bus, target.device,
                target.function, target.offset);
  if (present) {
    return text;
  }
  return std::string(text) + (lost.empty() ? " (absent)" : " (lost " + lost + ")");
}

// The map lookup comes first, and a reason it leaves in `lost` is kept. The routing callback is
// asked only when nothing was found and no reason given, and it may be an empty function.
const Region *PciConfigMechanism::Reach(const Target &target, unsigned width, bool write,
                                        uint64_t *offset, std::string *lost) const {
  const Region *function =
      mMap.Find(Space::PciConfig, Lanes::Whole, target.address, width, write, offset, lost);
  if (function == nullptr && lost->empty() && mUnrouted) {
    if (std::optional<std::string> why = mUnrouted(target.bus, target.device, target.function)) {
      char bus[16];
      std::snprintf(bus, sizeof bus, "bus %02x", target.bus);
      *lost = "on the way to " + std::string(bus) + ": " + *why;
    }
  }
  return function;
}

Region PciConfigMechanism::AddressRegion() {
  Region region("PCI", Space::Io, DecodeOrder::Chipset, ADDRESS_PORT, ADDRESS_BYTES);
  region.accepts = [](uint64_t offset, unsigned width, bool) {
    return offset == 0 && width == ADDRESS_BYTES;
  };
  region.read = [this](BusCycle &cycle) {
    cycle.reg = "ADDRESS";
    return mAddress;
  };
  // The value is stored as written. Fields are cut out only when the data port is used, so a read
  // of the port returns the same dword.
  region.write = [this](BusCycle &cycle, uint32_t value) {
    cycle.reg = "ADDRESS";
    mAddress = value;
  };
  return region;
}

Region PciConfigMechanism::DataRegion() {
  // The handlers capture `this`, so the mechanism must stay at its address for as long as the
  // region is in use.
  Region region("PCI", Space::Io, DecodeOrder::Chipset, DATA_PORT, DATA_BYTES);
  // Checked anew at each access: clearing bit 31 at 0xCF8 takes the data ports out of decoding at
  // once.
  region.accepts = [this](uint64_t, unsigned, bool) { return (mAddress & ENABLE) != 0; };
  region.read = [this](BusCycle &cycle) {
    const Target target = Decode(cycle.offset);
    uint64_t offset = 0;
    std::string lost;
    const Region *function = Reach(target, cycle.width, false, &offset, &lost);
    // The function's region gets a cycle of its own, with the offset the map found inside it. The
    // outer cycle keeps its port offset.
    BusCycle config{offset, cycle.width, {}, {}};
    const uint32_t value = function != nullptr ? function->read(config) : AllOnes(cycle.width);
    cycle.reg = Name(target, function != nullptr, lost);
    cycle.forwarded = BusCycle::Forwarded{Access::Kind::PciRead, target.address, lost};
    return value;
  };
  region.write = [this](BusCycle &cycle, uint32_t value) {
    const Target target = Decode(cycle.offset);
    uint64_t offset = 0;
    std::string lost;
    const Region *function = Reach(target, cycle.width, true, &offset, &lost);
    if (function != nullptr) {
      BusCycle config{offset, cycle.width, {}, {}};
      function->write(config, value);
    }
    // The target was decoded before the write, so the trace names the address the cycle used even
    // when the write renumbers a bridge. A write that found no function changes nothing but is
    // recorded all the same.
    cycle.reg = Name(target, function != nullptr, lost);
    cycle.forwarded = BusCycle::Forwarded{Access::Kind::PciWrite, target.address, lost};
  };
  return region;
}

}  // namespace sim
