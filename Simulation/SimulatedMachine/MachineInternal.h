// Pieces shared by the simulated machine's source files only.
#pragma once

#include <cstdint>
#include <string>

#include "Simulation/SimulatedMachine/AddressMap.h"

namespace sim {

class PciFunction;

// Vendor ID the standard platform's functions carry.
constexpr uint16_t PLATFORM_VENDOR = 0x1E51;

// The generic shapes of the functions a test adds: a PCI-to-PCI bridge (header type 1 with
// writable command, bus numbers, windows) and an endpoint (header type 0 with a writable
// command register and six unimplemented BARs).
void ShapeBridge(PciFunction &function, uint16_t vendor, uint16_t device);
void ShapeEndpoint(PciFunction &function, uint16_t vendor, uint16_t device);

// Routes a region of consecutive byte-wide ports to a model whose bus face takes the port:
// RegisterName(port) (the register the access reaches, before it acts), BusRead(port) and
// BusWrite(port, value).
template <typename Model>
void RouteToPorts(Region &region, Model &model) {
  const uint16_t base = uint16_t(region.base);
  region.read = [&model, base](BusCycle &cycle) -> uint32_t {
    const uint16_t port = uint16_t(base + cycle.offset);
    cycle.reg = model.RegisterName(port);
    return model.BusRead(port);
  };
  region.write = [&model, base](BusCycle &cycle, uint32_t value) {
    const uint16_t port = uint16_t(base + cycle.offset);
    cycle.reg = model.RegisterName(port);
    model.BusWrite(port, uint8_t(value));
  };
}

std::string Hex(uint64_t value);                         // "0x3FB"
std::string HexOfWidth(uint64_t value, unsigned width);  // "0x00", "0x00001010"
uint32_t AllOnes(unsigned width);                        // 0xFF, 0xFFFF or 0xFFFFFFFF

}  // namespace sim
