// PCI-to-PCI bridge forwarding: bus numbers for configuration cycles, decode bits, power state
// and windows for I/O and memory cycles.
#include "Simulation/SimulatedMachine/PciBridge.h"

#include <cstdio>

#include "Simulation/SimulatedMachine/MachineInternal.h"

namespace sim {
namespace {

constexpr uint8_t D3HOT = 3;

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

// Whether `function` sits on the bus on the secondary side of `bridge` (nullptr: bus 0).
bool SitsBehind(const PciFunction &function, const PciFunction *bridge) {
  return bridge != nullptr ? function.UpstreamBridge() == bridge
                           : function.UpstreamBridge() == nullptr && !function.Waiting();
}

bool IsAbove(const PciFunction &bridge, const PciFunction &function) {
  for (const PciFunction *up = function.UpstreamBridge(); up != nullptr;
       up = up->UpstreamBridge()) {
    if (up == &bridge) {
      return true;
    }
  }
  return false;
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

PciRoute RouteToBus(const std::vector<const PciFunction *> &functions, uint8_t bus) {
  PciRoute route;
  if (bus == 0) {
    route.reached = true;
    return route;
  }
  const PciFunction *at = nullptr;
  // Each step goes one bridge deeper into the tree, so there are at most as many steps as
  // functions.
  for (size_t step = 0; step <= functions.size(); ++step) {
    const PciFunction *exact = nullptr;
    const PciFunction *range = nullptr;
    for (const PciFunction *function : functions) {
      if (!function->IsBridge() || !SitsBehind(*function, at)) {
        continue;
      }
      if (function->SecondaryBus() == bus) {
        exact = exact != nullptr ? exact : function;
      } else if (function->SecondaryBus() <= bus && bus <= function->SubordinateBus()) {
        range = range != nullptr ? range : function;
      }
    }
    if (exact != nullptr) {
      route.crossed.push_back(exact);
      route.reached = true;
      route.bridge = exact;
      return route;
    }
    if (range == nullptr) {
      break;
    }
    route.crossed.push_back(range);
    at = range;
  }
  route.why = "no bridge on bus " + BusText(at != nullptr ? at->SecondaryBus() : 0) +
              " leads to bus " + BusText(bus);
  return route;
}

std::optional<std::string> PathToFunctionRefuses(const std::vector<const PciFunction *> &functions,
                                                 const PciFunction &function, Space space,
                                                 uint64_t address, unsigned width) {
  const uint8_t bus = function.Bus();
  const PciRoute route = RouteToBus(functions, bus);
  // A function still waiting for a bridge to lead to its bus is reached wherever the cycle
  // arrives; the machine places it there before the next access.
  const bool waiting = function.Waiting();
  if (space != Space::PciConfig) {
    for (const PciFunction *bridge : route.crossed) {
      if (!waiting && !IsAbove(*bridge, function)) {
        break;
      }
      if (std::optional<std::string> why = BridgeRefuses(*bridge, space, address, width)) {
        return "bridge " + bridge->Name() + " " + *why;
      }
    }
  }
  if (!route.reached) {
    return route.why;
  }
  if (waiting || route.bridge == function.UpstreamBridge()) {
    return std::nullopt;
  }
  const PciFunction *above = function.UpstreamBridge();
  if (route.bridge == nullptr) {
    return "a cycle for bus 00 stays on bus 00, in front of bridge " + above->Name();
  }
  return "a cycle for bus " + BusText(bus) + " goes to the secondary side of bridge " +
         route.bridge->Name() + ", not of bridge " + above->Name();
}

}  // namespace sim
