// Port 0xE8: a latch that keeps the last value written and records every write. The assertion
// dead loop writes its enter and leave markers there, where a port monitor on the board sees
// them.
#pragma once

#include <cstdint>
#include <vector>

#include "Simulation/SimulatedMachine/AddressMap.h"

namespace sim {

class PortE8 {
 public:
  static constexpr uint16_t PORT = 0xE8;
  // Before any write the latch reads as an empty bus does.
  static constexpr uint32_t POWER_ON_LATCH = 0xFFFFFFFF;

  // Test face.
  const std::vector<uint32_t> &Writes() const { return mWrites; }
  uint32_t Latch() const { return mLatch; }

  // Bus face: an access of any width that starts at the port.
  Region BusRegion();

 private:
  std::vector<uint32_t> mWrites;
  uint32_t mLatch = POWER_ON_LATCH;
};

}  // namespace sim
