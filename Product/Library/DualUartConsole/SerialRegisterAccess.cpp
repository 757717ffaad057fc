// One register of a 16550-compatible UART, by index.
#include <ModuleSettings.h>

#include "Product/Kit/IoLib.h"
#include "Product/Kit/MmioLib.h"
#include "Product/Library/DualUartConsole/SerialPortLib.h"

namespace {

// Some UARTs space their registers 4 bytes apart (32-bit register file on an SoC bus); the
// stride setting covers them. The sum is taken in 64 bits so that an MMIO base keeps its
// high bits.
UINT64 SerialRegisterAddress(UINT64 Base, UINTN Index) {
  return Base + Index * UINT64(gSettings.SerialRegisterStride);
}

}  // namespace

UINT8 SerialRegisterRead(UINT64 Base, UINTN Index) {
  const UINT64 Address = SerialRegisterAddress(Base, Index);
  if (gSettings.SerialUseMmio) {
    return MmioRead8(UINTN(Address));
  }
  // Port I/O addresses are 16 bits wide.
  return IoRead8(UINTN(UINT16(Address)));
}

UINT8 SerialRegisterWrite(UINT64 Base, UINTN Index, UINT8 Value) {
  const UINT64 Address = SerialRegisterAddress(Base, Index);
  if (gSettings.SerialUseMmio) {
    return MmioWrite8(UINTN(Address), Value);
  }
  return IoWrite8(UINTN(UINT16(Address)), Value);
}
