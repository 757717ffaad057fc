// The host half of the seam: each primitive is one access to the current simulated machine.
#include <stdexcept>

#include <Product/Kit/CpuAccess.h>

#include "Simulation/SimulatedMachine/Machine.h"

namespace {

// Looks the machine up again on each access, so a primitive reaches whichever machine is current
// at that moment. The primitive's name is used only in the error text, and the returned reference
// is never null because a missing machine throws.
sim::Machine &Current(const char *primitive) {
  sim::Machine *machine = sim::CurrentMachine();
  if (machine == nullptr) {
    throw std::logic_error(std::string(primitive) +
                           " called with no simulated machine current: create a "
                           "sim::ScopedMachine in the test before running code that touches "
                           "the hardware");
  }
  return *machine;
}

}  // namespace

// The last argument of IoRead is the access width in bytes. The 8-bit and 16-bit reads narrow the
// result to their return type, while the 32-bit read returns it unchanged.
UINT8 CpuPortIn8(UINT16 Port) { return UINT8(Current("CpuPortIn8").IoRead(Port, 1)); }
UINT16 CpuPortIn16(UINT16 Port) { return UINT16(Current("CpuPortIn16").IoRead(Port, 2)); }
UINT32 CpuPortIn32(UINT16 Port) { return Current("CpuPortIn32").IoRead(Port, 4); }
void CpuPortOut8(UINT16 Port, UINT8 Value) { Current("CpuPortOut8").IoWrite(Port, 1, Value); }
void CpuPortOut16(UINT16 Port, UINT16 Value) { Current("CpuPortOut16").IoWrite(Port, 2, Value); }
void CpuPortOut32(UINT16 Port, UINT32 Value) { Current("CpuPortOut32").IoWrite(Port, 4, Value); }

UINT8 CpuMmioLoad8(UINTN Address) { return UINT8(Current("CpuMmioLoad8").MmioRead(Address, 1)); }
UINT32 CpuMmioLoad32(UINTN Address) { return Current("CpuMmioLoad32").MmioRead(Address, 4); }
// The same width convention holds for memory-mapped accesses: 1 for a byte and 4 for a 32-bit
// register.
void CpuMmioStore8(UINTN Address, UINT8 Value) {
  Current("CpuMmioStore8").MmioWrite(Address, 1, Value);
}
void CpuMmioStore32(UINTN Address, UINT32 Value) {
  Current("CpuMmioStore32").MmioWrite(Address, 4, Value);
}

BOOLEAN CpuInterruptsEnabled() {
  return Current("CpuInterruptsEnabled").CpuInterruptsEnabled() ? TRUE : FALSE;
}
void CpuDisableInterrupts() { Current("CpuDisableInterrupts").CpuDisableInterrupts(); }
void CpuEnableInterrupts() { Current("CpuEnableInterrupts").CpuEnableInterrupts(); }

void CpuBreakpointTrap() { Current("CpuBreakpointTrap").CpuBreakpoint(); }

// The machine receives the pointer itself, not the count it points to.
void CpuDeadLoopPass(volatile UINTN *Index) { Current("CpuDeadLoopPass").CpuDeadLoopPass(Index); }
