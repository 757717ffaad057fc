// The PCI path to a console UART behind PCI-to-PCI bridges, as the virtual machine hands it
// to this module in the fw_cfg file opt/quorvel/serial-pci-path, and the bus numbers and I/O
// windows the module gives the bridges on it.
//
// In the PEI phase nothing has enumerated PCI yet: every bridge still has secondary and
// subordinate bus 0, so nothing behind the first bridge answers a configuration cycle and no
// I/O cycle crosses it. The DXE driver walks the path and only checks what it finds (bus
// numbers, windows), then assigns the UART's BAR and turns decoding on; the bus numbers and the
// window are this module's to give. The bridges are numbered as a chain: the first bridge on
// bus 0 gets secondary bus 1, bridge N (on bus N-1) secondary bus N, and every bridge the last
// bus as subordinate. Each gets the same 16-bit I/O window. Nothing else is written: no
// Command register, no BAR, no memory window, and nothing on the UART, which is only looked at
// (vendor and device ID) to show that it answers at the end of the path.
//
// The file, every field one byte:
//   0  version, 1
//   1  entries on the path, the UART last: 1..SERIAL_PCI_PATH_MAX_ENTRIES
//   2  I/O window base, in 4 KB units (I/O address >> 12): 0..0xF
//   3  I/O window limit, in 4 KB units: base..0xF
//   4  per entry: device (0..31), function (0..7)
// and exactly that long. A file that does not hold is refused whole, before any PCI access.
#pragma once

#include <Uefi/UefiBaseType.h>

inline constexpr CHAR8 SERIAL_PCI_PATH_FILE[] = "opt/quorvel/serial-pci-path";

constexpr UINT8 SERIAL_PCI_PATH_VERSION = 1;
constexpr UINT32 SERIAL_PCI_PATH_HEADER_BYTES = 4;
constexpr UINT32 SERIAL_PCI_PATH_ENTRY_BYTES = 2;
// The driver's own path setting allows 16 entries before its end entry.
constexpr UINT32 SERIAL_PCI_PATH_MAX_ENTRIES = 16;
constexpr UINT32 SERIAL_PCI_PATH_MAX_BYTES =
    SERIAL_PCI_PATH_HEADER_BYTES + SERIAL_PCI_PATH_MAX_ENTRIES * SERIAL_PCI_PATH_ENTRY_BYTES;
// The 16-bit I/O space in 4 KB units: the window a bridge without 32-bit I/O decodes.
constexpr UINT8 SERIAL_PCI_PATH_LAST_IO_UNIT = 0xF;
constexpr UINT8 PCI_MAX_DEVICE = 31;
constexpr UINT8 PCI_MAX_FUNCTION = 7;

struct SERIAL_PCI_PATH_ENTRY_LOCATION {
  UINT8 Device;
  UINT8 Function;
};

struct SERIAL_PCI_PATH_PLAN {
  UINT8 Entries;  // bridges, then the UART
  UINT8 IoBaseUnit;
  UINT8 IoLimitUnit;
  SERIAL_PCI_PATH_ENTRY_LOCATION Entry[SERIAL_PCI_PATH_MAX_ENTRIES];
};

// Why a file is refused, or why programming stopped; each has a word in the report line.
enum class SerialPciPathOutcome : UINT8 {
  Programmed,
  TooLarge,    // the file is longer than any valid file; it was not read
  Version,     // byte 0 is not SERIAL_PCI_PATH_VERSION
  Count,       // byte 1 is 0 or above SERIAL_PCI_PATH_MAX_ENTRIES
  Size,        // the file is not exactly as long as its count says
  Window,      // base above limit, or either beyond 0xF
  Device,      // an entry's device above 31
  Function,    // an entry's function above 7
  NoDevice,    // nothing answers where a bridge or the UART should be
  NotABridge,  // an entry before the last one is not a PCI-to-PCI bridge (header type 1)
  NotKept,     // a bridge reads back other bus numbers or another window than written
};

// Checks the file's bytes (Size of them, Size already at most SERIAL_PCI_PATH_MAX_BYTES) and
// fills Plan when they hold; otherwise returns the first fault, with *Entry the index of the
// path entry it lies in (0 for a fault of the header).
SerialPciPathOutcome ParseSerialPciPath(const UINT8 *Bytes, UINT32 Size, SERIAL_PCI_PATH_PLAN *Plan,
                                        UINT32 *Entry);

// What the bridges hold after programming, read back from their configuration space.
struct SERIAL_PCI_BRIDGE_STATE {
  UINT8 Bus;
  UINT8 Device;
  UINT8 Function;
  UINT8 Secondary;    // 0x19
  UINT8 Subordinate;  // 0x1A
  UINT8 IoBase;       // 0x1C, as the register reads (bits 3:0 the addressing capability)
  UINT8 IoLimit;      // 0x1D
};

struct SERIAL_PCI_PATH_RESULT {
  SerialPciPathOutcome Outcome;
  UINT32 Entry;  // the entry a fault lies in
  UINT32 BridgesProgrammed;
  SERIAL_PCI_BRIDGE_STATE Bridge[SERIAL_PCI_PATH_MAX_ENTRIES - 1];
  UINT8 UartBus;
  UINT16 UartVendor;  // 0xFFFF until the UART was seen
  UINT16 UartDeviceId;
};

// Programs the bridges of Plan in path order through ports 0xCF8/0xCFC, each one checked
// (something answers, it is a bridge) before it is written and read back after; stops at the
// first fault, leaving the bridges before it programmed. Then reads the UART's IDs.
VOID ProgramSerialPciBridges(const SERIAL_PCI_PATH_PLAN &Plan, SERIAL_PCI_PATH_RESULT *Result);

// Reads the file when the machine has one and acts on it; a missing file does nothing and
// reports nothing. Every other outcome is reported in one line on QEMU's debug console.
VOID SetUpSerialPciPath();
