// The LPC bridge's configuration space.
#include "Simulation/SimulatedMachine/LpcBridge.h"

#include "Simulation/SimulatedMachine/MachineInternal.h"

namespace sim {
namespace {

constexpr uint16_t kLpcBridgeDeviceId = 0x0A1F;
constexpr uint32_t kIsaBridgeClass = 0x060100;  // bridge, ISA (LPC)
constexpr uint32_t kIoDecodeWritable = 0xFFFFFFFF;

}  // namespace

void LpcBridge::Shape(PciFunction &function) {
  function.SetIds(kPlatformVendor, kLpcBridgeDeviceId);
  function.SetClassCode(kIsaBridgeClass);
  function.SetHeaderType(PciFunction::kHeaderMultiFunction);
  function.SetWritableMask(kIoDecode, 4, kIoDecodeWritable);
}

uint32_t LpcBridge::IoDecodeRanges(const PciFunction *bridge) {
  return bridge == nullptr ? AllOnes(4) : bridge->Read32(kIoDecode);
}

}  // namespace sim
