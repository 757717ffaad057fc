// Opens the chipset's LPC decoding for the legacy serial ports and the Super I/O
// configuration ports, and activates the two Super I/O UARTs unless one already is.
#pragma once

#include <Uefi/UefiBaseType.h>

EFI_STATUS PlatformSerialBringUp();
void ProgramLpcSerialDecode();
void InitializeSuperIoUarts();

// LPC I/O decode: ranges 0x1010 put COMA at 0x3F8 and COMB at 0x2F8; the enables 0x340B open
// COMA, COMB and the Super I/O configuration pair at 0x4E/0x4F among others. The masks are
// the bits of the sideband copies of these registers that this module owns.
constexpr UINT16 LpcIoDecodeRanges = 0x1010;
constexpr UINT16 LpcIoDecodeMask = 0x1377;
constexpr UINT16 LpcIoEnables = 0x340B;
constexpr UINT16 LpcIoEnablesMask = 0x000F;

// Super I/O configuration: register number to the index port, contents through the data port.
constexpr UINT16 SUPER_IO_INDEX_PORT = 0x4E;
constexpr UINT16 SUPER_IO_DATA_PORT = 0x4F;
