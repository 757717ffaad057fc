// CMOS: the index goes to port 0x70 unchanged (bit 7, the NMI mask on many chipsets, is
// neither set nor preserved), then the byte is read from port 0x71. CMOS is never written.
#pragma once

#include <Uefi/UefiBaseType.h>

constexpr UINT16 CMOS_INDEX_PORT = 0x70;
constexpr UINT16 CMOS_DATA_PORT = 0x71;

UINT8 CmosRead8(UINT8 Index);
