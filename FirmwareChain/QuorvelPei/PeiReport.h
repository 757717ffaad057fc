// One-line reports on QEMU's debug console (isa-debugcon at port 0x402), the only output the
// PEI phase of the virtual machine has that the runner captures. Text goes out byte by byte;
// the device needs no set-up and never holds a byte back.
#pragma once

#include <Uefi/UefiBaseType.h>

constexpr UINT16 PEI_DEBUG_CONSOLE_PORT = 0x402;

VOID PeiSay(const char *Text);
// Value in lower-case hex, exactly Digits digits (the low ones).
VOID PeiSayHex(UINT32 Value, UINT32 Digits);
VOID PeiSayDecimal(UINT32 Value);
