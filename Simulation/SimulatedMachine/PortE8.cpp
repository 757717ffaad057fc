// The port 0xE8 latch.
#include "Simulation/SimulatedMachine/PortE8.h"

namespace sim {

Region PortE8::BusRegion() {
  Region region("E8", Space::Io, DecodeOrder::Chipset, PORT, 4);
  // The region spans 0xE8 to 0xEB, but an access that starts at 0xE9 or above is refused despite
  // lying inside it.
  region.accepts = [](uint64_t offset, unsigned, bool) { return offset == 0; };
  region.read = [this](BusCycle &) { return mLatch; };
  region.write = [this](BusCycle &, uint32_t value) {
    mWrites.push_back(value);
    mLatch = value;
  };
  return region;
}

}  // namespace sim
