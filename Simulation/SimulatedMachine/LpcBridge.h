// The LPC bridge, function 00:1f.0. Its dword at 0x80 holds the LPC I/O decode ranges and
// enables (writable as a whole); function 1 of the same device is the sideband bridge, so the
// header says multi-function.
//
// The register offset restates the product's on purpose: this is an independent model of the
// chip, so a wrong number in the bring-up shows up as a failed test instead of agreeing with
// itself.
#pragma once

#include <cstdint>

#include "Simulation/SimulatedMachine/PciFunction.h"

namespace sim {

struct LpcBridge {
  static constexpr PciLocation LOCATION = {0, 0x1F, 0};
  static constexpr uint16_t IO_DECODE = 0x80;

  // Gives a fresh function the LPC bridge's identity and its writable decode dword.
  static void Shape(PciFunction &function);
  // The decode dword as it stands; all ones once the bridge is gone, as the bus would read it.
  static uint32_t IoDecodeRanges(const PciFunction *bridge);
};

}  // namespace sim
