// The module's build-time settings: the record, whose values come from a board file
// (Boards/NAME.toml; the reference board holds this build's defaults).
//
// The image binds gSettings to the constant record BUILD_SETTINGS, so every test of a setting
// folds away at compile time. The host build binds it to a mutable copy so that a test can
// try other values for its own duration (ScopedSettings in Simulation). Logic reads
// settings only as gSettings.Name.
#pragma once

#include <SerialPciPath.h>
#include <Uefi/UefiBaseType.h>

struct MODULE_SETTINGS {
  // Start-up.
  UINT32 RequiredFirmwareRevision;  // lowest system table Hdr.Revision accepted; 0 = no test
  UINT8 UnloadSupported;            // non-zero: attach DriverImageUnload

  // Debug print mask.
  UINT32 DebugLevelInitialMask;  // non-zero: final at once
  UINT64 DebugLevelPresetWord;   // used without configuration tables when bit 63 is set

  // Debug messages and assertions.
  UINT8 DebugPropertyMask;  // 0x01 asserts, 0x02 DEBUG, 0x10 breakpoint, 0x20 dead loop
  UINT32 FixedPrintLevelMask;
  const CHAR8 *ModuleBaseName;
  UINT32 MaximumAsciiStringLength;  // 0 = no bound

  // UART register access and location.
  BOOLEAN SerialUseMmio;
  UINT32 SerialRegisterStride;
  UINT8 SerialFifoControl;  // 0x01 FIFOs on, 0x20 64-byte FIFO
  UINT64 SerialBaseAddress;
  const SERIAL_PCI_PATH_ENTRY *SerialPciDevicePath;

  // Console.
  UINT8 SerialLineControl;
  UINT32 SerialExtendedTxFifoSize;
  BOOLEAN SerialHardwareFlowControl;
  BOOLEAN SerialDetectCable;

  // Platform serial bring-up: the chipset's LPC I/O decode ranges and enables, and the bits of
  // the sideband copies of those registers that the bring-up owns.
  UINT16 LpcIoDecodeRanges;
  UINT16 LpcIoDecodeMask;
  UINT16 LpcIoEnables;
  UINT16 LpcIoEnablesMask;
};

// Each PMCSR offset of the path must be even and inside configuration space: it is reached
// with 16-bit configuration accesses, whose alignment is asserted, and an assertion line goes
// out through the console, whose every write walks this path again.
constexpr bool SerialPciPathIsWellFormed(const SERIAL_PCI_PATH_ENTRY *Path) {
  for (; Path->Device != SERIAL_PCI_PATH_END; Path++) {
    if ((Path->PowerControlOffset & 1) != 0 || Path->PowerControlOffset >= 0x100) {
      return false;
    }
  }
  return true;
}

// The values: BUILD_SETTINGS and BUILD_SERIAL_PCI_DEVICE_PATH, generated from the board file
// by tools/board (cmake/Boards.cmake) into the build's include/BoardSettings.h, with a
// static_assert on every value.
#include <BoardSettings.h>

// Each backend supplies SeamBackend/SettingsBinding.h, which defines gSettings, under its own
// include root (Product/Kit/<backend>/Include); the build puts the one backend's root on the
// include path.
#include "SeamBackend/SettingsBinding.h"
