// Memory-mapped register access on top of the backend's volatile primitives.
#include "Product/Kit/MmioLib.h"

#include "Product/Kit/CpuAccess.h"
#include "Product/Kit/DebugLib.h"

UINT8 MmioRead8(UINTN Address) { return CpuMmioLoad8(Address); }

UINT32 MmioRead32(UINTN Address) {
  // Both low bits must be clear: 0x1004 passes, 0x1006 is reported.
  ASSERT((Address & 3) == 0);
  return CpuMmioLoad32(Address);
}

UINT8 MmioWrite8(UINTN Address, UINT8 Value) {
  CpuMmioStore8(Address, Value);
  return Value;
}

UINT32 MmioWrite32(UINTN Address, UINT32 Value) {
  ASSERT((Address & 3) == 0);
  CpuMmioStore32(Address, Value);
  // Returns the argument without reading the register back, so bits the device ignored still
  // appear.
  return Value;
}
