// The catch-all: keeps the port and memory accesses that no model claimed.
#include "Simulation/SimulatedMachine/UnclaimedAccesses.h"

namespace sim {

void UnclaimedAccesses::Note(const Access &access) {
  const bool busAccess =
      access.kind == Access::Kind::IoRead || access.kind == Access::Kind::IoWrite ||
      access.kind == Access::Kind::MmioRead || access.kind == Access::Kind::MmioWrite;
  if (busAccess && !access.Claimed() && mAccesses.size() < LIMIT) {
    mAccesses.push_back(access);
  }
}

}  // namespace sim
