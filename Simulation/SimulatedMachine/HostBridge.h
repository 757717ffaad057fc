// The host bridge, function 00:00.0. Its byte at 0xFC tells the logic which environment it
// runs in; the byte is read-only on the bus, and a test sets it through the machine.
#pragma once

#include <cstdint>

#include "Simulation/SimulatedMachine/PciFunction.h"

namespace sim {

struct HostBridge {
  static constexpr PciLocation LOCATION = {0, 0, 0};
  static constexpr uint16_t ENVIRONMENT_MARKER = 0xFC;

  // Gives a fresh function the host bridge's identity and a marker of 0.
  static void Shape(PciFunction &function);
  // The test face of the marker (throws when the bridge was removed: there is nothing to set).
  static void SetMarker(PciFunction *bridge, uint8_t value);
};

}  // namespace sim
