// The catch-all behind every address no region decodes. On the board such an access is lost:
// nothing drives the data lines, so a read floats to all ones and a write goes nowhere. The
// model keeps each one, so that a test can see that the logic touched an empty address.
#pragma once

#include <cstdint>
#include <vector>

#include "Simulation/SimulatedMachine/Access.h"

namespace sim {

// What a byte lane that nothing drives reads.
constexpr uint8_t FLOATING_BUS_BYTE = 0xFF;

class UnclaimedAccesses {
 public:
  // A runaway loop over empty addresses must not grow the list without bound.
  static constexpr uint64_t LIMIT = 100'000;

  // Keeps a port or memory access that no model claimed (up to LIMIT of them).
  void Note(const Access &access);
  const std::vector<Access> &List() const { return mAccesses; }
  void Clear() { mAccesses.clear(); }

 private:
  std::vector<Access> mAccesses;
};

}  // namespace sim
