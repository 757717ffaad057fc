// Where the console UART's registers are: the fixed base, or a PCI UART found by walking a
// configured chain of PCI-to-PCI bridges.
#include <ModuleSettings.h>
#include <SerialPciPath.h>

#include "Product/Kit/PciCf8Lib.h"
#include "Product/Library/DualUartConsole/SerialPortLib.h"
#include "Product/Library/DualUartConsole/SerialRegisters.h"

namespace {

// Type 0 and type 1 configuration header registers the walk uses.
constexpr UINT32 PCI_COMMAND_OFFSET = 0x04;
constexpr UINT16 EFI_PCI_COMMAND_IO_SPACE = 0x0001;
constexpr UINT16 EFI_PCI_COMMAND_MEMORY_SPACE = 0x0002;

constexpr UINT32 PCI_BRIDGE_SECONDARY_BUS_OFFSET = 0x19;
constexpr UINT32 PCI_BRIDGE_SUBORDINATE_BUS_OFFSET = 0x1A;
constexpr UINT32 PCI_BRIDGE_IO_BASE_OFFSET = 0x1C;
constexpr UINT32 PCI_BRIDGE_IO_LIMIT_OFFSET = 0x1D;
constexpr UINT32 PCI_BRIDGE_MEMORY_BASE_OFFSET = 0x20;
constexpr UINT32 PCI_BRIDGE_MEMORY_LIMIT_OFFSET = 0x22;
constexpr UINT32 PCI_BRIDGE_IO_BASE_UPPER_OFFSET = 0x30;
constexpr UINT32 PCI_BRIDGE_IO_LIMIT_UPPER_OFFSET = 0x32;

// I/O Base/Limit bit 0: the bridge decodes 32-bit I/O addresses, upper 16 bits at 0x30/0x32.
constexpr UINT8 PCI_BRIDGE_IO_32BIT = 0x01;
// Memory Base/Limit bits 15:4 hold address bits 31:20; bits 3:0 are reserved.
constexpr UINT16 PCI_BRIDGE_MEMORY_ADDRESS_MASK = 0xFFF0;

// Bus 27:20, device 19:15, function 14:12 of a PCI_ADDRESS.
constexpr UINT64 PCI_FUNCTION_ADDRESS_MASK = 0x0FFFF000;

constexpr UINT32 PCI_BAR0_OFFSET = 0x10;
constexpr UINTN PCI_MAX_BAR = 6;
constexpr UINT32 PCI_BAR_IO_SPACE = 0x00000001;

// PMCSR bits 1:0 are the PowerState; 0 is D0, the only state in which the device decodes.
constexpr UINT16 PCI_PMCSR_POWER_STATE_MASK = 0x0003;
constexpr UINT16 PCI_PMCSR_TO_D0 = 0xFFFC;  // AND mask: PowerState D0, other bits kept

// Windows of the walk start as the whole I/O space (in 4 KB units) and the whole 32-bit
// memory space (in the bridge Memory Base/Limit form).
constexpr UINT32 IO_WINDOW_UNIT_SHIFT = 12;
constexpr UINT32 IO_SPACE_LAST_UNIT = 0xF;
constexpr UINT32 MEMORY_WINDOW_SHIFT = 16;
constexpr UINT16 MEMORY_SPACE_LAST = 0xFFF0;

struct SERIAL_DECODE_WINDOW {
  UINT32 IoLow;
  UINT32 IoHigh;
  UINT16 MemLow;
  UINT16 MemHigh;
};

BOOLEAN IsPathEnd(const SERIAL_PCI_PATH_ENTRY &Entry) {
  return Entry.Device == SERIAL_PCI_PATH_END;
}

UINT64 PathEntryAddress(UINT8 Bus, const SERIAL_PCI_PATH_ENTRY &Entry) {
  return PciAddress(PciBus{Bus}, PciDevice{UINT8(Entry.Device & 0x1F)},
                    PciFunction{UINT8(Entry.Function & 0x07)}, 0);
}

// Index is below PCI_MAX_BAR; the masks say so, and that Uart is a function's address, so that
// the compiler sees a well-formed dword register address.
UINT64 UartBarAddress(UINT64 Uart, UINTN Index) {
  return (Uart & PCI_FUNCTION_ADDRESS_MASK) + PCI_BAR0_OFFSET + (Index & 7) * sizeof(UINT32);
}

UINT16 DecodeEnableBit() {
  return gSettings.SerialUseMmio ? EFI_PCI_COMMAND_MEMORY_SPACE : EFI_PCI_COMMAND_IO_SPACE;
}

// A bridge I/O Base or Limit register in 4 KB units; with 32-bit I/O decoding the upper 16
// address bits come from the Upper 16 Bits register.
UINT32 ReadBridgeIoWindowUnit(UINT64 Bridge, UINT32 LowOffset, UINT32 UpperOffset) {
  const UINT8 Low = PciRead8(Bridge + LowOffset);
  if ((Low & PCI_BRIDGE_IO_32BIT) == 0) {
    return UINT32(Low >> 4);
  }
  const UINT32 Upper = PciRead16(Bridge + UpperOffset);
  return (Upper << 4) | UINT32(Low >> 4);
}

// Narrows Window to the bridge's decode window. FALSE when the bridge's bus numbers are
// unusable, its window is closed, or it reaches outside the window of the bridge above it:
// the UART behind it could then not be reached reliably. Bus becomes the secondary bus.
BOOLEAN NarrowToBridgeWindow(UINT64 Bridge, UINT8 *Bus, SERIAL_DECODE_WINDOW *Window) {
  const UINT8 Secondary = PciRead8(Bridge + PCI_BRIDGE_SECONDARY_BUS_OFFSET);
  const UINT8 Subordinate = PciRead8(Bridge + PCI_BRIDGE_SUBORDINATE_BUS_OFFSET);
  *Bus = Secondary;
  // Bus 0 is the root bus; a secondary bus of 0 means the bridge was never enumerated.
  if (Secondary == 0 || Secondary > Subordinate) {
    return FALSE;
  }

  if (gSettings.SerialUseMmio) {
    const UINT16 Limit =
        PciRead16(Bridge + PCI_BRIDGE_MEMORY_LIMIT_OFFSET) & PCI_BRIDGE_MEMORY_ADDRESS_MASK;
    const UINT16 Base =
        PciRead16(Bridge + PCI_BRIDGE_MEMORY_BASE_OFFSET) & PCI_BRIDGE_MEMORY_ADDRESS_MASK;
    if (Limit < Base || Base < Window->MemLow || Base > Window->MemHigh ||
        Limit > Window->MemHigh) {
      return FALSE;
    }
    Window->MemLow = Base;
    Window->MemHigh = Limit;
    return TRUE;
  }

  const UINT32 Limit =
      ReadBridgeIoWindowUnit(Bridge, PCI_BRIDGE_IO_LIMIT_OFFSET, PCI_BRIDGE_IO_LIMIT_UPPER_OFFSET);
  const UINT32 Base =
      ReadBridgeIoWindowUnit(Bridge, PCI_BRIDGE_IO_BASE_OFFSET, PCI_BRIDGE_IO_BASE_UPPER_OFFSET);
  if (Limit < Base || Base < Window->IoLow || Base > Window->IoHigh || Limit > Window->IoHigh) {
    return FALSE;
  }
  Window->IoLow = Base;
  Window->IoHigh = Limit;
  return TRUE;
}

// Sets the decode bit in Command and, when the entry names its PMCSR and the device is not in
// D0, brings it to D0. TRUE when the power state was changed.
BOOLEAN TurnOnDevice(UINT64 Device, const SERIAL_PCI_PATH_ENTRY &Entry) {
  // Device is a function's address (register 0), as PathEntryAddress makes it: saying so here
  // lets the compiler see that the Command register's address is well formed.
  Device &= PCI_FUNCTION_ADDRESS_MASK;
  // Only the decode bit: bus mastering and the other Command bits stay as firmware left them.
  PciOr16(Device + PCI_COMMAND_OFFSET, DecodeEnableBit());
  if (Entry.PowerControlOffset == 0) {
    return FALSE;
  }
  const UINT64 Pmcsr = Device + Entry.PowerControlOffset;
  if ((PciRead16(Pmcsr) & PCI_PMCSR_POWER_STATE_MASK) == 0) {
    return FALSE;
  }
  PciAnd16(Pmcsr, PCI_PMCSR_TO_D0);
  return TRUE;
}

}  // namespace

UINT32 ReadOrAssignPciBar(UINT64 Address, UINT32 Value, UINT32 Mask) {
  const UINT32 Current = PciRead32(Address) & Mask;
  if (Current != 0) {
    return Current;
  }
  PciWrite32(Address, Value & Mask);
  return Value & Mask;
}

UINT64 LocateSerialRegisterBase() {
  const SERIAL_PCI_PATH_ENTRY *Path = gSettings.SerialPciDevicePath;
  if (IsPathEnd(Path[0])) {
    return gSettings.SerialBaseAddress;
  }

  SERIAL_DECODE_WINDOW Window = {0, IO_SPACE_LAST_UNIT, 0, MEMORY_SPACE_LAST};
  UINT8 Bus = 0;
  UINTN Last = 0;
  for (; !IsPathEnd(Path[Last + 1]); ++Last) {
    if (!NarrowToBridgeWindow(PathEntryAddress(Bus, Path[Last]), &Bus, &Window)) {
      return 0;
    }
  }

  const SERIAL_PCI_PATH_ENTRY &UartEntry = Path[Last];
  const UINT64 Uart = PathEntryAddress(Bus, UartEntry);

  // The first BAR that decodes the kind of space the registers are reached through.
  const UINT32 WantIo = gSettings.SerialUseMmio ? 0 : PCI_BAR_IO_SPACE;
  const UINT32 Mask =
      gSettings.SerialUseMmio ? PCI_BAR_MEMORY_ADDRESS_MASK : PCI_BAR_IO_ADDRESS_MASK;
  UINTN BarIndex = 0;
  for (; BarIndex < PCI_MAX_BAR; ++BarIndex) {
    if ((PciRead32(UartBarAddress(Uart, BarIndex)) & PCI_BAR_IO_SPACE) == WantIo) {
      break;
    }
  }
  if (BarIndex == PCI_MAX_BAR) {
    return 0;
  }

  const UINT64 Base =
      ReadOrAssignPciBar(UartBarAddress(Uart, BarIndex), UINT32(gSettings.SerialBaseAddress), Mask);

  // The address must fall inside the innermost bridge window, or no cycle would reach it.
  if (gSettings.SerialUseMmio) {
    const UINT16 Unit = UINT16((Base >> MEMORY_WINDOW_SHIFT) & PCI_BRIDGE_MEMORY_ADDRESS_MASK);
    if (Unit < Window.MemLow || Unit > Window.MemHigh) {
      return 0;
    }
  } else {
    const UINT64 Unit = Base >> IO_WINDOW_UNIT_SHIFT;
    if (Unit < Window.IoLow || Unit > Window.IoHigh) {
      return 0;
    }
  }

  // The UART first, then the bridges above it.
  const BOOLEAN Woken = TurnOnDevice(Uart, UartEntry);

  Bus = 0;
  for (UINTN Index = 0; Index < Last; ++Index) {
    const UINT64 Bridge = PathEntryAddress(Bus, Path[Index]);
    TurnOnDevice(Bridge, Path[Index]);
    Bus = PciRead8(Bridge + PCI_BRIDGE_SECONDARY_BUS_OFFSET);
  }

  // A UART coming out of D3hot has lost its FIFO setting, so FCR is written again. Not before
  // this point: a bridge passes an I/O or memory cycle on only once its decode bit is set and
  // it is in D0, so an FCR write made before the bridges are on is lost, and later walks,
  // finding the UART in D0, would never repeat it.
  if (Woken) {
    SerialRegisterWrite(Base, R_UART_FCR,
                        gSettings.SerialFifoControl & B_UART_FCR_WRITABLE_SETTINGS);
  }

  return Base;
}
