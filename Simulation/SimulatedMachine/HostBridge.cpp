// The host bridge's configuration space.
#include "Simulation/SimulatedMachine/HostBridge.h"

#include <stdexcept>

#include "Simulation/SimulatedMachine/MachineInternal.h"

namespace sim {
namespace {

// Gives function 00:00.0 its identity and sets the environment marker, which starts at 0 and can
// be changed later through the same byte write.
constexpr uint16_t HOST_BRIDGE_DEVICE_ID = 0x0A00;
constexpr uint32_t HOST_BRIDGE_CLASS = 0x060000;  // bridge, host

}  // namespace

void HostBridge::Shape(PciFunction &function) {
  function.SetIds(PLATFORM_VENDOR, HOST_BRIDGE_DEVICE_ID);
  function.SetClassCode(HOST_BRIDGE_CLASS);
  function.Write8(ENVIRONMENT_MARKER, 0);
}

void HostBridge::SetMarker(PciFunction *bridge, uint8_t value) {
  if (bridge == nullptr) {
    // Throwing makes a test that removed the bridge fail here, not run on with a marker nobody can
    // read.
    throw std::logic_error("the host bridge 00:00.0 was removed");
  }
  bridge->Write8(ENVIRONMENT_MARKER, value);
}

}  // namespace sim
