// The CMOS RAM and its index/data port pair.
#include "Simulation/SimulatedMachine/Cmos.h"

#include "Simulation/SimulatedMachine/MachineInternal.h"

namespace sim {

uint8_t Cmos::BusRead(uint16_t port) {
  // The index port reads back the last index on this chipset; the data port reads the byte.
  return port == INDEX_PORT ? mIndex : mBytes[mIndex];
}

void Cmos::BusWrite(uint16_t port, uint8_t value) {
  if (port == INDEX_PORT) {
    mIndex = value & OFFSET_MASK;
    mNmiMasked = (value & NMI_MASK) != 0;
  } else {
    mBytes[mIndex] = value;
  }
}

std::string Cmos::RegisterName(uint16_t port) const {
  return port == INDEX_PORT ? "INDEX" : "DATA[" + Hex(mIndex) + "]";
}

Region Cmos::BusRegion() {
  Region region("CMOS", Space::Io, DecodeOrder::Legacy, INDEX_PORT, 2, Lanes::ByteLanes);
  RouteToPorts(region, *this);
  return region;
}

}  // namespace sim
