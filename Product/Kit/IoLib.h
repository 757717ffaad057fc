// Port I/O. Each call is one access of its width on a 16-bit port; writes return the value
// written. 16-bit ports must be even and 32-bit ports a multiple of 4 (asserted).
#pragma once

#include <Uefi/UefiBaseType.h>

UINT8 IoRead8(UINTN Port);
UINT16 IoRead16(UINTN Port);
UINT32 IoRead32(UINTN Port);
UINT8 IoWrite8(UINTN Port, UINT8 Value);
UINT16 IoWrite16(UINTN Port, UINT16 Value);
UINT32 IoWrite32(UINTN Port, UINT32 Value);

// One read, one write of the combined value, which is returned. Not atomic.
UINT16 IoOr16(UINTN Port, UINT16 OrData);
UINT16 IoAnd16(UINTN Port, UINT16 AndData);
