// The LPC bridge's configuration space.
#include "Simulation/SimulatedMachine/LpcBridge.h"

#include "Simulation/SimulatedMachine/MachineInternal.h"

namespace sim {
namespace {

// Gives function 00:1f.0 its identity and opens its decode dword to bus writes, so that the value
// read back later is whatever was last programmed there.
constexpr uint16_t LPC_BRIDGE_DEVICE_ID = 0x0A1F;
constexpr uint32_t ISA_BRIDGE_CLASS = 0x060100;  // bridge, ISA (LPC)
constexpr uint32_t IO_DECODE_WRITABLE = 0xFFFFFFFF;

}  // namespace

void LpcBridge::Shape(PciFunction &function) {
  function.SetIds(PLATFORM_VENDOR, LPC_BRIDGE_DEVICE_ID);
  function.SetClassCode(ISA_BRIDGE_CLASS);
  function.SetHeaderType(PciFunction::HEADER_MULTI_FUNCTION);
  function.SetWritableMask(IO_DECODE, 4, IO_DECODE_WRITABLE);
}

uint32_t LpcBridge::IoDecodeRanges(const PciFunction *bridge) {
  // A removed bridge gives 0xFFFFFFFF, which a caller can't tell from a dword programmed to all
  // ones.
  return bridge == nullptr ? AllOnes(4) : bridge->Read32(IO_DECODE);
}

}  // namespace sim
