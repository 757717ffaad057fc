// Pieces shared by the simulated machine's source files only.
#pragma once

#include <cstdint>
#include <string>

#include "SimulatedMachine/Machine.h"

namespace sim {

// Vendor ID the standard platform's functions carry.
constexpr uint16_t kPlatformVendor = 0x1E51;

void ShapeBridge(PciFunction &function, uint16_t vendor, uint16_t device);
void ShapeEndpoint(PciFunction &function, uint16_t vendor, uint16_t device);

std::string Hex(uint64_t value);                         // "0x3FB"
std::string HexOfWidth(uint64_t value, unsigned width);  // "0x00", "0x00001010"

}  // namespace sim
