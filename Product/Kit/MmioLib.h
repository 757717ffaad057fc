// Memory-mapped registers: each call is one access of its width, in program order. Writes
// return the value written. 32-bit addresses must be a multiple of 4 (asserted).
#pragma once

#include <Uefi/UefiBaseType.h>

UINT8 MmioRead8(UINTN Address);
UINT32 MmioRead32(UINTN Address);
UINT8 MmioWrite8(UINTN Address, UINT8 Value);
UINT32 MmioWrite32(UINTN Address, UINT32 Value);
