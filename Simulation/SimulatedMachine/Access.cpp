// The trace's decoded lines, and the hexadecimal forms the models name registers with.
#include "Simulation/SimulatedMachine/Access.h"

#include <cstdio>

#include "Simulation/SimulatedMachine/MachineInternal.h"

namespace sim {

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

std::string HexOfWidth(uint64_t value, unsigned width) {
  char text[24];
  // The asterisk takes the digit count from the argument, two per byte, so 0x5 at width 2 prints
  // as 0x0005. It is a minimum: a larger value is not cut off.
  std::snprintf(text, sizeof text, "0x%0*llX", int(2 * width),
                static_cast<unsigned long long>(value));
  return text;
}

// Width 4 is handled apart because shifting a 32-bit value by 32 is undefined. Width 1 gives 0x100
// - 1 = 0xFF.
uint32_t AllOnes(unsigned width) { return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }

bool Access::IsRead() const {
  return kind == Kind::IoRead || kind == Kind::MmioRead || kind == Kind::PciRead;
}

bool Access::IsWrite() const {
  return kind == Kind::IoWrite || kind == Kind::MmioWrite || kind == Kind::PciWrite;
}

std::string Access::Where() const {
  if (!Claimed()) {
    return lost.empty() ? "(unclaimed)" : "(lost " + lost + ")";
  }
  if (reg.empty()) {
    return device;
  }
  // A leading digit marks a configuration location such as 00:1f.1+0x10, which is set off by a
  // space. Register names such as LCR follow a dot.
  const bool location = reg[0] >= '0' && reg[0] <= '9';
  return device + (location ? " " : ".") + reg;
}

std::string Access::Describe() const {
  std::string space;
  switch (kind) {
    case Kind::IoRead:
    case Kind::IoWrite:
      space = "io";
      break;
    case Kind::MmioRead:
    case Kind::MmioWrite:
      space = "mmio";
      break;
    case Kind::PciRead:
    case Kind::PciWrite:
      space = "pci";
      break;
    case Kind::InterruptsDisabled:
      // CPU events have no width or direction, so they return here and skip the bus line built
      // below.
      return "cpu cli";
    case Kind::InterruptsEnabled:
      return "cpu sti";
    case Kind::Breakpoint:
      return "cpu int3";
    case Kind::DeadLoopPass:
      return "cpu dead loop pass " + std::to_string(value);
  }
  std::string line = space + (IsRead() ? " r" : " w") + std::to_string(8 * width) + " ";
  // For decoded configuration cycles the address field is a packed number, so the readable
  // location in reg is printed instead.
  if (kind == Kind::PciRead || kind == Kind::PciWrite) {
    line += reg;
  } else {
    line += Hex(address) + " " + Where();
  }
  line += (IsRead() ? " -> " : " <- ") + HexOfWidth(value, width);
  return line;
}

}  // namespace sim
