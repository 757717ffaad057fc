// The host bridge's configuration space.
#include "Simulation/SimulatedMachine/HostBridge.h"

#include <stdexcept>

#include "Simulation/SimulatedMachine/MachineInternal.h"

namespace sim {
namespace {

constexpr uint16_t kHostBridgeDeviceId = 0x0A00;
constexpr uint32_t kHostBridgeClass = 0x060000;  // bridge, host

}  // namespace

void HostBridge::Shape(PciFunction &function) {
  function.SetIds(kPlatformVendor, kHostBridgeDeviceId);
  function.SetClassCode(kHostBridgeClass);
  function.Write8(kEnvironmentMarker, 0);
}

void HostBridge::SetMarker(PciFunction *bridge, uint8_t value) {
  if (bridge == nullptr) {
    throw std::logic_error("the host bridge 00:00.0 was removed");
  }
  bridge->Write8(kEnvironmentMarker, value);
}

}  // namespace sim
