// Port I/O on top of the backend's single-instruction primitives.
#include "Product/Kit/IoLib.h"

#include "Product/Kit/CpuAccess.h"
#include "Product/Kit/DebugLib.h"

UINT8 IoRead8(UINTN Port) { return CpuPortIn8(static_cast<UINT16>(Port)); }

UINT16 IoRead16(UINTN Port) {
  // Tests bit 0 only: 0x72 passes and 0x73 is reported. The access still follows if
  // ReportAssertion returns.
  ASSERT((Port & 1) == 0);
  return CpuPortIn16(static_cast<UINT16>(Port));
}

UINT32 IoRead32(UINTN Port) {
  ASSERT((Port & 3) == 0);
  return CpuPortIn32(static_cast<UINT16>(Port));
}

UINT8 IoWrite8(UINTN Port, UINT8 Value) {
  CpuPortOut8(static_cast<UINT16>(Port), Value);
  return Value;
}

UINT16 IoWrite16(UINTN Port, UINT16 Value) {
  ASSERT((Port & 1) == 0);
  CpuPortOut16(static_cast<UINT16>(Port), Value);
  return Value;
}

UINT32 IoWrite32(UINTN Port, UINT32 Value) {
  ASSERT((Port & 3) == 0);
  CpuPortOut32(static_cast<UINT16>(Port), Value);
  return Value;
}

UINT16 IoOr16(UINTN Port, UINT16 OrData) {
  // The read finishes first because the write needs its result: 0x0004 on the port with OrData
  // 0x0001 writes 0x0005.
  return IoWrite16(Port, static_cast<UINT16>(IoRead16(Port) | OrData));
}

UINT16 IoAnd16(UINTN Port, UINT16 AndData) {
  // Zero bits in AndData clear: 0x0007 with 0xFFFE writes 0x0006.
  return IoWrite16(Port, static_cast<UINT16>(IoRead16(Port) & AndData));
}
