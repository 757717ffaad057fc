// A compact view of one bus access for tests that compare programming sequences:
// "w32 CF8=8000F910", "r8 4F", "mw32 FDEF2770=00001010". Read values are the machine's
// answers and are left out; written values are the behaviour.
#pragma once

#include <iomanip>
#include <sstream>
#include <string>

#include "Simulation/SimulatedMachine/Machine.h"

namespace sim {

inline bool IsIo(const Access &Entry) {
  return Entry.kind == Access::Kind::IoRead || Entry.kind == Access::Kind::IoWrite;
}

inline std::string Step(const Access &Entry) {
  std::ostringstream Out;
  Out << std::uppercase;
  switch (Entry.kind) {
    case Access::Kind::IoRead:
      Out << "r";
      break;
    case Access::Kind::IoWrite:
      Out << "w";
      break;
    case Access::Kind::MmioRead:
      Out << "mr";
      break;
    case Access::Kind::MmioWrite:
      Out << "mw";
      break;
    case Access::Kind::PciRead:
      Out << "pr";
      break;
    case Access::Kind::PciWrite:
      Out << "pw";
      break;
    default:
      Out << "?";
      break;
  }
  Out << std::dec << Entry.width * 8 << ' ' << std::hex << Entry.address;
  if (Entry.IsWrite()) {
    Out << '=' << std::setw(int(Entry.width * 2)) << std::setfill('0') << Entry.value;
  }
  return Out.str();
}

}  // namespace sim
