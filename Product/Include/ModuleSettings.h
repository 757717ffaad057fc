// The module's build-time settings, with this build's values, in one place.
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
};

// An empty path: the end entry alone.
inline constexpr SERIAL_PCI_PATH_ENTRY BUILD_SERIAL_PCI_DEVICE_PATH[] = {
    {SERIAL_PCI_PATH_END, 0x00, 0x0000}};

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
static_assert(SerialPciPathIsWellFormed(BUILD_SERIAL_PCI_DEVICE_PATH),
              "SerialPciDevicePath: PowerControlOffset must be even and below 0x100");

inline constexpr MODULE_SETTINGS BUILD_SETTINGS = {
    /* RequiredFirmwareRevision */ 0,
    /* UnloadSupported */ 0,
    /* DebugLevelInitialMask */ 0,
    /* DebugLevelPresetWord */ 0,
    /* DebugPropertyMask */ 0x1F,
    /* FixedPrintLevelMask */ 0xFFFFFFFF,
    /* ModuleBaseName */ "Quorvel",
    /* MaximumAsciiStringLength */ 0,
    /* SerialUseMmio */ FALSE,
    /* SerialRegisterStride */ 1,
    /* SerialFifoControl */ 0x07,
    /* SerialBaseAddress */ 0x3F8,
    /* SerialPciDevicePath */ BUILD_SERIAL_PCI_DEVICE_PATH,
    /* SerialLineControl */ 0x03,
    /* SerialExtendedTxFifoSize */ 64,
    /* SerialHardwareFlowControl */ FALSE,
    /* SerialDetectCable */ FALSE,
};

// Each backend supplies SeamBackend/SettingsBinding.h, which defines gSettings, under its own
// include root (Product/Kit/<backend>/Include); the build puts the one backend's root on the
// include path.
#include "SeamBackend/SettingsBinding.h"
