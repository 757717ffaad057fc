// PCI configuration mechanism #1 (ports 0xCF8/0xCFC), addressed by PCI_ADDRESS:
// bus << 20 | device << 15 | function << 12 | register.
//
// Every operation asserts that the address is well formed and aligned to its width, runs with
// interrupts disabled, and leaves port 0xCF8 holding what it held before.
#pragma once

#include <Uefi/UefiBaseType.h>

// Bus, device and function are distinct types so that they cannot be swapped by accident.
struct PciBus {
  UINT8 Value;
};
struct PciDevice {
  UINT8 Value;
};
struct PciFunction {
  UINT8 Value;
};

constexpr UINT64 PciAddress(PciBus Bus, PciDevice Device, PciFunction Function, UINT32 Register) {
  return (UINT64(Bus.Value) << 20) | (UINT64(Device.Value & 0x1F) << 15) |
         (UINT64(Function.Value & 0x07) << 12) | UINT64(Register & 0xFF);
}

constexpr UINT16 PCI_CONFIG_ADDRESS_PORT = 0xCF8;
constexpr UINT16 PCI_CONFIG_DATA_PORT = 0xCFC;

constexpr UINT32 PCI_CONFIG_ENABLE = 0x80000000;

// What port 0xCF8 takes for a PCI_ADDRESS: enable, bus << 16, device << 11, function << 8 and
// the register's dword. The byte within the dword is the data port's offset instead.
constexpr UINT32 PciCf8ConfigAddress(UINT64 Address) {
  return PCI_CONFIG_ENABLE | static_cast<UINT32>((Address >> 4) & 0x00FFFF00) |
         static_cast<UINT32>(Address & 0xFC);
}

UINT8 PciRead8(UINT64 Address);
UINT16 PciRead16(UINT64 Address);
UINT32 PciRead32(UINT64 Address);
UINT32 PciWrite32(UINT64 Address, UINT32 Value);
UINT16 PciOr16(UINT64 Address, UINT16 OrData);
UINT16 PciAnd16(UINT64 Address, UINT16 AndData);
