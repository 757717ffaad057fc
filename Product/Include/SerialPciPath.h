// One step of the PCI path to a console UART: bridges first, the UART last, ended by an
// entry whose Device is 0xFF.
#pragma once

#include <Uefi/UefiBaseType.h>

struct SERIAL_PCI_PATH_ENTRY {
  UINT8 Device;               // low 5 bits used; 0xFF ends the path
  UINT8 Function;             // low 3 bits used
  UINT16 PowerControlOffset;  // config offset of PMCSR; 0 = no power-state handling
};
static_assert(sizeof(SERIAL_PCI_PATH_ENTRY) == 4, "SERIAL_PCI_PATH_ENTRY is 4 bytes");
static_assert(__builtin_offsetof(SERIAL_PCI_PATH_ENTRY, PowerControlOffset) == 2,
              "PowerControlOffset at byte 2");

constexpr UINT8 SERIAL_PCI_PATH_END = 0xFF;
