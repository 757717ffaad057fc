// The serial PCI path file, and the bus numbers and I/O windows it asks for, through raw
// configuration mechanism #1. The PEI phase runs with interrupts off and nothing else touches
// 0xCF8 here, so the address port is not saved around an access.
#include "FirmwareChain/QuorvelPei/SerialPciPath.h"

#include "FirmwareChain/QuorvelPei/FwCfgFile.h"
#include "FirmwareChain/QuorvelPei/PeiReport.h"
#include "Product/Kit/CpuAccess.h"
#include "Product/Kit/PciCf8Lib.h"

namespace {

// Type 0 and type 1 header registers.
constexpr UINT8 PCI_VENDOR_ID = 0x00;
// Vendor and device ID share the first dword but are read as two separate words, so that the
// device ID is fetched only after the vendor ID shows that something answers.
constexpr UINT8 PCI_DEVICE_ID = 0x02;
constexpr UINT8 PCI_HEADER_TYPE = 0x0E;
constexpr UINT8 PCI_HEADER_LAYOUT_MASK = 0x7F;  // bit 7: multi-function
constexpr UINT8 PCI_HEADER_LAYOUT_BRIDGE = 0x01;
// A configuration read that nothing claims returns all ones, and 0xFFFF is not a valid vendor ID.
// The same value therefore marks a UART that was not seen in the result.
constexpr UINT16 PCI_NO_DEVICE = 0xFFFF;
// PCI-to-PCI bridge registers.
constexpr UINT8 BRIDGE_SECONDARY_BUS = 0x19;
constexpr UINT8 BRIDGE_SUBORDINATE_BUS = 0x1A;
constexpr UINT8 BRIDGE_IO_BASE = 0x1C;
constexpr UINT8 BRIDGE_IO_LIMIT = 0x1D;
constexpr UINT8 BRIDGE_IO_BASE_UPPER = 0x30;
constexpr UINT8 BRIDGE_IO_LIMIT_UPPER = 0x32;
// I/O Base and Limit: bits 7:4 are address bits 15:12; bits 3:0 are read-only and give the
// addressing capability, 1 meaning the upper 16 bits live in 0x30 and 0x32.
constexpr UINT8 BRIDGE_IO_ADDRESS_MASK = 0xF0;
constexpr UINT8 BRIDGE_IO_CAPABILITY_MASK = 0x0F;
constexpr UINT8 BRIDGE_IO_32_BIT = 0x01;

UINT64 ConfigAddress(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register) {
  return PciAddress(PciBus{Bus}, PciDevice{Device}, PciFunction{Function}, Register);
}

// Mechanism #1 selects a whole dword through the address port; the offset added to the data port
// picks the byte in it. Register 0x19 lies in dword 0x18 and is read through port 0xCFC + 1.
UINT8 ConfigRead8(UINT64 Address) {
  CpuPortOut32(PCI_CONFIG_ADDRESS_PORT, PciCf8ConfigAddress(Address));
  return CpuPortIn8(UINT16(PCI_CONFIG_DATA_PORT + (Address & 3)));
}

// Register must be even: only bit 1 reaches the data port, so register 0x02 is read through 0xCFC
// + 2 and the access stays inside its dword.
UINT16 ConfigRead16(UINT64 Address) {
  CpuPortOut32(PCI_CONFIG_ADDRESS_PORT, PciCf8ConfigAddress(Address));
  return CpuPortIn16(UINT16(PCI_CONFIG_DATA_PORT + (Address & 2)));
}

// A one-byte write leaves the rest of the dword alone: setting the secondary bus at 0x19 does not
// disturb the primary bus number at 0x18.
void ConfigWrite8(UINT64 Address, UINT8 Value) {
  CpuPortOut32(PCI_CONFIG_ADDRESS_PORT, PciCf8ConfigAddress(Address));
  CpuPortOut8(UINT16(PCI_CONFIG_DATA_PORT + (Address & 3)), Value);
}

void ConfigWrite16(UINT64 Address, UINT16 Value) {
  CpuPortOut32(PCI_CONFIG_ADDRESS_PORT, PciCf8ConfigAddress(Address));
  CpuPortOut16(UINT16(PCI_CONFIG_DATA_PORT + (Address & 2)), Value);
}

// The switch has no default, so a compiler that checks enum switches can point out a new outcome
// that has no word yet.
const char *OutcomeWord(SerialPciPathOutcome Outcome) {
  switch (Outcome) {
    case SerialPciPathOutcome::Programmed:
      return "programmed";
    case SerialPciPathOutcome::TooLarge:
      return "too-large";
    case SerialPciPathOutcome::Version:
      return "version";
    case SerialPciPathOutcome::Count:
      return "count";
    case SerialPciPathOutcome::Size:
      return "size";
    case SerialPciPathOutcome::Window:
      return "window";
    case SerialPciPathOutcome::Device:
      return "device";
    case SerialPciPathOutcome::Function:
      return "function";
    case SerialPciPathOutcome::NoDevice:
      return "no-device";
    case SerialPciPathOutcome::NotABridge:
      return "not-a-bridge";
    case SerialPciPathOutcome::NotKept:
      return "not-kept";
  }
  return "?";
}

// Prints bus:device.function in hexadecimal; one digit is enough for a function, which is at most
// 7. Device 28 on bus 0, function 0, prints as 00:1c.0.
void SayLocation(UINT8 Bus, UINT8 Device, UINT8 Function) {
  PeiSayHex(Bus, 2);
  PeiSay(":");
  PeiSayHex(Device, 2);
  PeiSay(".");
  PeiSayHex(Function, 1);
}

// One line: what was done, the window, each bridge as it reads back, the UART's IDs.
//   QuorvelPei serial-pci-path=programmed window=0000-0fff
//     bridge=00:1c.0,secondary=01,subordinate=02,io=00-00 ... uart=02:03.0,id=1b36:0002
// A refused file: QuorvelPei serial-pci-path=refused reason=device entry=1
void Report(const SERIAL_PCI_PATH_PLAN *Plan, const SERIAL_PCI_PATH_RESULT &Result,
            BOOLEAN Refused) {
  PeiSay("QuorvelPei serial-pci-path=");
  // Plan is null for a refused file, so this branch has to return before the window is printed.
  if (Refused) {
    PeiSay("refused reason=");
    PeiSay(OutcomeWord(Result.Outcome));
    PeiSay(" entry=");
    PeiSayDecimal(Result.Entry);
    PeiSay("\n");
    return;
  }
  if (Result.Outcome == SerialPciPathOutcome::Programmed) {
    PeiSay("programmed");
  } else {
    // The line goes on after the reason, because the bridges programmed before the stop keep their
    // values.
    PeiSay("stopped reason=");
    PeiSay(OutcomeWord(Result.Outcome));
    PeiSay(" entry=");
    PeiSayDecimal(Result.Entry);
  }
  PeiSay(" window=");
  PeiSayHex(UINT32(Plan->IoBaseUnit) << 12, 4);
  PeiSay("-");
  // The limit names the last 4 KB unit inside the window, so its low 12 bits print as ones: base
  // unit 0 and limit unit 0 give 0000-0fff, and limit unit 0xF ends at ffff.
  PeiSayHex(UINT32(Plan->IoLimitUnit) << 12 | 0xFFF, 4);
  // Bridge entries from this count on were never filled in. A bridge that failed its read-back is
  // within the count and is printed as it reads.
  for (UINT32 Index = 0; Index < Result.BridgesProgrammed; Index++) {
    const SERIAL_PCI_BRIDGE_STATE &Bridge = Result.Bridge[Index];
    PeiSay(" bridge=");
    SayLocation(Bridge.Bus, Bridge.Device, Bridge.Function);
    PeiSay(",secondary=");
    PeiSayHex(Bridge.Secondary, 2);
    PeiSay(",subordinate=");
    PeiSayHex(Bridge.Subordinate, 2);
    PeiSay(",io=");
    PeiSayHex(Bridge.IoBase, 2);
    PeiSay("-");
    PeiSayHex(Bridge.IoLimit, 2);
  }
  if (Result.UartVendor != PCI_NO_DEVICE) {
    const SERIAL_PCI_PATH_ENTRY_LOCATION &Uart = Plan->Entry[Plan->Entries - 1];
    PeiSay(" uart=");
    SayLocation(Result.UartBus, Uart.Device, Uart.Function);
    PeiSay(",id=");
    PeiSayHex(Result.UartVendor, 4);
    PeiSay(":");
    PeiSayHex(Result.UartDeviceId, 4);
  }
  PeiSay("\n");
}

}  // namespace

// Every check comes before the first write to Plan, so a refused file leaves Plan untouched.
SerialPciPathOutcome ParseSerialPciPath(const UINT8 *Bytes, UINT32 Size, SERIAL_PCI_PATH_PLAN *Plan,
                                        UINT32 *Entry) {
  *Entry = 0;
  if (Size > SERIAL_PCI_PATH_MAX_BYTES) {
    return SerialPciPathOutcome::TooLarge;
  }
  // Must come before the first look at Bytes: the version, count and window bytes are all in the
  // header.
  if (Size < SERIAL_PCI_PATH_HEADER_BYTES) {
    return SerialPciPathOutcome::Size;
  }
  if (Bytes[0] != SERIAL_PCI_PATH_VERSION) {
    return SerialPciPathOutcome::Version;
  }
  const UINT32 Entries = Bytes[1];
  // The lower bound also keeps Entries - 1, the number of bridges, from wrapping; the upper bound
  // keeps the copy loop inside Plan's array.
  if (Entries == 0 || Entries > SERIAL_PCI_PATH_MAX_ENTRIES) {
    return SerialPciPathOutcome::Count;
  }
  // Two bridges and a UART make three entries, so the file must be 4 + 3 * 2 = 10 bytes long.
  if (Size != SERIAL_PCI_PATH_HEADER_BYTES + Entries * SERIAL_PCI_PATH_ENTRY_BYTES) {
    return SerialPciPathOutcome::Size;
  }
  const UINT8 IoBase = Bytes[2];
  const UINT8 IoLimit = Bytes[3];
  // Testing the limit against the last unit covers the base too, since the base is not above the
  // limit by then.
  if (IoBase > IoLimit || IoLimit > SERIAL_PCI_PATH_LAST_IO_UNIT) {
    return SerialPciPathOutcome::Window;
  }
  for (UINT32 Index = 0; Index < Entries; Index++) {
    const UINT8 *At = Bytes + SERIAL_PCI_PATH_HEADER_BYTES + Index * SERIAL_PCI_PATH_ENTRY_BYTES;
    *Entry = Index;
    if (At[0] > PCI_MAX_DEVICE) {
      return SerialPciPathOutcome::Device;
    }
    if (At[1] > PCI_MAX_FUNCTION) {
      return SerialPciPathOutcome::Function;
    }
  }
  *Entry = 0;
  Plan->Entries = UINT8(Entries);
  Plan->IoBaseUnit = IoBase;
  Plan->IoLimitUnit = IoLimit;
  for (UINT32 Index = 0; Index < Entries; Index++) {
    const UINT8 *At = Bytes + SERIAL_PCI_PATH_HEADER_BYTES + Index * SERIAL_PCI_PATH_ENTRY_BYTES;
    Plan->Entry[Index].Device = At[0];
    Plan->Entry[Index].Function = At[1];
  }
  // Here the value only means that the file was accepted; no PCI register has been touched yet.
  return SerialPciPathOutcome::Programmed;
}

// Path order is essential: a bridge answers only once the one before it has its bus numbers. With
// two bridges and a UART, the first bridge gets secondary 1 and subordinate 2, the second gets 2
// and 2, and the UART is looked for on bus 2.
VOID ProgramSerialPciBridges(const SERIAL_PCI_PATH_PLAN &Plan, SERIAL_PCI_PATH_RESULT *Result) {
  Result->Outcome = SerialPciPathOutcome::Programmed;
  Result->Entry = 0;
  Result->BridgesProgrammed = 0;
  Result->UartBus = 0;
  Result->UartVendor = PCI_NO_DEVICE;
  Result->UartDeviceId = PCI_NO_DEVICE;

  // Plan must hold at least one entry, as the parser ensures. With the UART alone this is 0: the
  // loop is skipped and the UART is looked for on bus 0.
  const UINT8 Bridges = UINT8(Plan.Entries - 1);
  // The register keeps address bits 15:12 in its upper nibble, so unit 0xF becomes 0xF0.
  const UINT8 IoBase = UINT8(Plan.IoBaseUnit << 4);
  const UINT8 IoLimit = UINT8(Plan.IoLimitUnit << 4);
  for (UINT8 Index = 0; Index < Bridges; Index++) {
    // Bridge N sits on the bus bridge N-1 leads to: bus N, in a chain numbered from 1.
    const UINT8 Bus = Index;
    const UINT8 Device = Plan.Entry[Index].Device;
    const UINT8 Function = Plan.Entry[Index].Function;
    // Set before the checks, so that each early return names the entry it stopped at.
    Result->Entry = Index;
    if (ConfigRead16(ConfigAddress(Bus, Device, Function, PCI_VENDOR_ID)) == PCI_NO_DEVICE) {
      Result->Outcome = SerialPciPathOutcome::NoDevice;
      return;
    }
    // The mask matters because a multi-function bridge reads 0x81. The test must precede the
    // writes: in a type 0 header the same offsets hold base address registers.
    if ((ConfigRead8(ConfigAddress(Bus, Device, Function, PCI_HEADER_TYPE)) &
         PCI_HEADER_LAYOUT_MASK) != PCI_HEADER_LAYOUT_BRIDGE) {
      Result->Outcome = SerialPciPathOutcome::NotABridge;
      return;
    }

    const UINT8 Secondary = UINT8(Index + 1);
    ConfigWrite8(ConfigAddress(Bus, Device, Function, BRIDGE_SECONDARY_BUS), Secondary);
    // Each bridge gets the last bus, not just its own secondary, because it forwards configuration
    // cycles only for buses up to its subordinate number.
    ConfigWrite8(ConfigAddress(Bus, Device, Function, BRIDGE_SUBORDINATE_BUS), Bridges);
    ConfigWrite8(ConfigAddress(Bus, Device, Function, BRIDGE_IO_BASE), IoBase);
    ConfigWrite8(ConfigAddress(Bus, Device, Function, BRIDGE_IO_LIMIT), IoLimit);
    // A bridge with 32-bit I/O decodes the window's upper half too: keep it in the first 64 KB.
    if ((ConfigRead8(ConfigAddress(Bus, Device, Function, BRIDGE_IO_BASE)) &
         BRIDGE_IO_CAPABILITY_MASK) == BRIDGE_IO_32_BIT) {
      ConfigWrite16(ConfigAddress(Bus, Device, Function, BRIDGE_IO_BASE_UPPER), 0);
      ConfigWrite16(ConfigAddress(Bus, Device, Function, BRIDGE_IO_LIMIT_UPPER), 0);
    }

    SERIAL_PCI_BRIDGE_STATE &State = Result->Bridge[Index];
    State.Bus = Bus;
    State.Device = Device;
    State.Function = Function;
    State.Secondary = ConfigRead8(ConfigAddress(Bus, Device, Function, BRIDGE_SECONDARY_BUS));
    State.Subordinate = ConfigRead8(ConfigAddress(Bus, Device, Function, BRIDGE_SUBORDINATE_BUS));
    State.IoBase = ConfigRead8(ConfigAddress(Bus, Device, Function, BRIDGE_IO_BASE));
    State.IoLimit = ConfigRead8(ConfigAddress(Bus, Device, Function, BRIDGE_IO_LIMIT));
    // Counted before the comparison below, so that the report also shows a bridge that did not
    // keep its values.
    Result->BridgesProgrammed = Index + 1U;
    // A bridge without an I/O window reads its I/O registers as 0 whatever is written.
    if (State.Secondary != Secondary || State.Subordinate != Bridges ||
        (State.IoBase & BRIDGE_IO_ADDRESS_MASK) != IoBase ||
        (State.IoLimit & BRIDGE_IO_ADDRESS_MASK) != IoLimit) {
      // The comparison leaves out the capability nibble: a bridge with 32-bit I/O given base 0x00
      // reads back 0x01 and still matches.
      Result->Outcome = SerialPciPathOutcome::NotKept;
      return;
    }
  }

  const SERIAL_PCI_PATH_ENTRY_LOCATION &Uart = Plan.Entry[Bridges];
  Result->Entry = Bridges;
  Result->UartBus = Bridges;
  const UINT16 Vendor =
      ConfigRead16(ConfigAddress(Bridges, Uart.Device, Uart.Function, PCI_VENDOR_ID));
  if (Vendor == PCI_NO_DEVICE) {
    Result->Outcome = SerialPciPathOutcome::NoDevice;
    return;
  }
  Result->UartVendor = Vendor;
  Result->UartDeviceId =
      ConfigRead16(ConfigAddress(Bridges, Uart.Device, Uart.Function, PCI_DEVICE_ID));
  // Entry pointed at the UART in case it did not answer; with no fault left to locate it returns
  // to 0.
  Result->Entry = 0;
}

VOID SetUpSerialPciPath() {
  FW_CFG_FILE File;
  if (!FwCfgFindFile(SERIAL_PCI_PATH_FILE, &File)) {
    return;
  }
  // Left uninitialized: a refusal prints only Outcome and Entry, which are set on those paths, and
  // ProgramSerialPciBridges sets the other fields that the full report depends on.
  SERIAL_PCI_PATH_RESULT Result;
  SERIAL_PCI_PATH_PLAN Plan;
  // The size is the device's claim: bounded by the largest valid file before anything is read.
  UINT8 Bytes[SERIAL_PCI_PATH_MAX_BYTES];
  if (File.Size > sizeof(Bytes)) {
    Result.Outcome = SerialPciPathOutcome::TooLarge;
    Result.Entry = 0;
    Report(nullptr, Result, TRUE);
    return;
  }
  FwCfgReadFile(File, Bytes, File.Size);
  // Parsing finishes before any PCI access, so a bad entry late in the file cannot leave the
  // earlier bridges half set up.
  Result.Outcome = ParseSerialPciPath(Bytes, File.Size, &Plan, &Result.Entry);
  if (Result.Outcome != SerialPciPathOutcome::Programmed) {
    Report(nullptr, Result, TRUE);
    return;
  }
  ProgramSerialPciBridges(Plan, &Result);
  Report(&Plan, Result, FALSE);
}
