// UART register access, the console UART's location, and the two-UART console.
#pragma once

#include <Uefi/UefiBaseType.h>

// The two legacy UARTs the console drives as one.
constexpr UINT64 CONSOLE_UART0_BASE = 0x3F8;
constexpr UINT64 CONSOLE_UART1_BASE = 0x2F8;

// Register Index of the UART at Base: Base + Index * SerialRegisterStride, as one MMIO byte
// with SerialUseMmio, otherwise as one I/O port byte (low 16 bits of the address).
UINT8 SerialRegisterRead(UINT64 Base, UINTN Index);
UINT8 SerialRegisterWrite(UINT64 Base, UINTN Index, UINT8 Value);

// The console UART's register base: SerialBaseAddress when the PCI path is empty, otherwise
// the result of the checked walk along SerialPciDevicePath. 0: no usable UART.
UINT64 LocateSerialRegisterBase();

// The address bits of the UART's BAR, by kind: the walk masks what it reads, and what it
// assigns, with these.
constexpr UINT32 PCI_BAR_IO_ADDRESS_MASK = 0xFFFFFFF8;
constexpr UINT32 PCI_BAR_MEMORY_ADDRESS_MASK = 0xFFFFFFF0;

// The BAR's address bits (& Mask); a BAR holding none is given Value & Mask first.
UINT32 ReadOrAssignPciBar(UINT64 Address, UINT32 Value, UINT32 Mask);

// Whether the modem status lines of the UART at Base let a byte go out now.
BOOLEAN SerialTransmitAllowed(UINT64 Base);

// Platform bring-up, then both UARTs at the CMOS-selected baud rate.
EFI_STATUS SerialConsoleInitialize();

// Writes Count bytes to both UARTs; Count 0 flushes. Returns Count, or 0 when nothing or not
// everything went out.
UINTN SerialConsoleWrite(const UINT8 *Buffer, UINTN Count);

// Puts the console's state back as a fresh load of the image finds it: no divisor chosen yet.
// For a host that runs the start-up code more than once in one process.
void SerialConsoleResetState();
