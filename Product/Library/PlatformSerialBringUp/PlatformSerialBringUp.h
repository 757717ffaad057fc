// Opens the chipset's LPC decoding for the legacy serial ports and the Super I/O
// configuration ports, and activates the two Super I/O UARTs unless one already is.
#pragma once

#include <Uefi/UefiBaseType.h>

EFI_STATUS PlatformSerialBringUp();
void ProgramLpcSerialDecode();
void InitializeSuperIoUarts();

// Super I/O configuration: register number to the index port, contents through the data port.
constexpr UINT16 SUPER_IO_INDEX_PORT = 0x4E;
constexpr UINT16 SUPER_IO_DATA_PORT = 0x4F;
