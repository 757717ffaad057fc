// The CMOS RAM and its index/data port pair.
#include "Simulation/SimulatedMachine/Cmos.h"

#include "Simulation/SimulatedMachine/MachineInternal.h"

namespace sim {

uint8_t Cmos::BusRead(uint16_t port) {
  // The index port reads back the last index on this chipset; the data port reads the byte.
  return port == kIndexPort ? mIndex : mBytes[mIndex];
}

void Cmos::BusWrite(uint16_t port, uint8_t value) {
  if (port == kIndexPort) {
    mIndex = value & kOffsetMask;
    mNmiMasked = (value & kNmiMask) != 0;
  } else {
    mBytes[mIndex] = value;
  }
}

std::string Cmos::RegisterName(uint16_t port) const {
  return port == kIndexPort ? "INDEX" : "DATA[" + Hex(mIndex) + "]";
}

Region Cmos::BusRegion() {
  Region region("CMOS", Space::Io, DecodeOrder::Legacy, kIndexPort, 2, Lanes::ByteLanes);
  RouteToPorts(region, *this);
  return region;
}

}  // namespace sim
