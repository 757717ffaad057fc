// PCI-to-PCI bridge forwarding: bus numbers for configuration cycles, decode bits, power state
// and windows for I/O and memory cycles.
#include "Simulation/SimulatedMachine/PciBridge.h"

#include <cstdio>

#include "Simulation/SimulatedMachine/MachineInternal.h"

namespace sim {
namespace {

constexpr uint8_t D3HOT = 3;
// A chain of bridges that leads back to a bus it came through never ends on the board; here
// the search gives up after as many hops as there are bus numbers.
constexpr unsigned MAX_HOPS = 256;

std::string Range(const PciFunction::Window &window) {
  char text[48];
  std::snprintf(text, sizeof text, "0x%llX-0x%llX", static_cast<unsigned long long>(window.base),
                static_cast<unsigned long long>(window.limit));
  return window.base <= window.limit ? text : std::string(text) + " (closed)";
}

std::string BusText(uint8_t bus) {
  char text[8];
  std::snprintf(text, sizeof text, "%02x", bus);
  return text;
}

}  // namespace

std::optional<std::string> BridgeRefuses(const PciFunction &bridge, Space space, uint64_t address,
                                         unsigned width) {
  if (space == Space::PciConfig) {
    return std::nullopt;
  }
  const bool io = space == Space::Io;
  if (!(io ? bridge.IoDecode() : bridge.MemoryDecode())) {
    return std::string(io ? "I/O" : "memory") + " decode is off";
  }
  if (const uint8_t state = bridge.PowerState(); state != 0) {
    return state == D3HOT ? std::string("is in D3hot") : "is in D" + std::to_string(state);
  }
  // The whole cycle must lie inside: the bridge would not pass on the part beyond the edge.
  if (io) {
    const PciFunction::Window window = bridge.IoWindow();
    if (window.Holds(address, width)) {
      return std::nullopt;
    }
    return "has I/O window " + Range(window) + ", not " + Hex(address);
  }
  const PciFunction::Window memory = bridge.MemoryWindow();
  const PciFunction::Window prefetchable = bridge.PrefetchableWindow();
  if (memory.Holds(address, width) || prefetchable.Holds(address, width)) {
    return std::nullopt;
  }
  return "has memory windows " + Range(memory) + " and " + Range(prefetchable) + ", not " +
         Hex(address);
}

std::optional<std::string> PathToBusRefuses(const std::vector<const PciFunction *> &functions,
                                            uint8_t bus, Space space, uint64_t address,
                                            unsigned width) {
  uint8_t at = 0;
  for (unsigned hops = 0; at != bus; ++hops) {
    if (hops == MAX_HOPS) {
      return "the bridges towards bus " + BusText(bus) + " lead round in a loop";
    }
    const PciFunction *next = nullptr;
    for (const PciFunction *function : functions) {
      if (function->Bus() == at && function->IsBridge() && function->SecondaryBus() <= bus &&
          bus <= function->SubordinateBus()) {
        next = function;
        break;
      }
    }
    if (next == nullptr) {
      return "no bridge on bus " + BusText(at) + " leads to bus " + BusText(bus);
    }
    if (std::optional<std::string> why = BridgeRefuses(*next, space, address, width)) {
      return "bridge " + next->Name() + " " + *why;
    }
    at = next->SecondaryBus();
  }
  return std::nullopt;
}

}  // namespace sim
