#include "FirmwareChain/BootHarness/PciStage.h"

#include "FirmwareChain/BootHarness/HarnessIo.h"

namespace {

// Configuration registers the path uses (type 0 and type 1 headers).
constexpr UINT8 COMMAND = 0x04;
constexpr UINT8 BAR0 = 0x10;
constexpr UINT8 BUS_NUMBERS = 0x18;  // primary, secondary, subordinate, latency timer
constexpr UINT8 IO_WINDOW = 0x1C;    // I/O base, I/O limit, secondary status
constexpr UINT8 MEMORY_WINDOW = 0x20;
constexpr UINT8 IO_WINDOW_UPPER = 0x30;
constexpr UINT16 COMMAND_IO = 0x0001;
constexpr UINT16 COMMAND_STAGED = 0x0007;  // I/O, memory, bus master: the bits a scenario sets
constexpr UINT32 BAR_IO_SPACE = 0x1;
constexpr UINT32 BAR_IO_ADDRESS = 0xFFFFFFFC;

struct PLACE {
  UINT8 Bus;
  UINT8 Device;
  UINT8 Function;
};

UINT32 Read32(PLACE At, UINT8 Register) {
  return PciConfigRead32(At.Bus, At.Device, At.Function, Register);
}

void Write32(PLACE At, UINT8 Register, UINT32 Value) {
  PciConfigWrite32(At.Bus, At.Device, At.Function, Register, Value);
}

// The registers of one path device the harness saves, stages and reads.
struct DEVICE_STATE {
  UINT32 Command;  // the dword at 0x04: status above the command
  UINT32 Bar0;
  UINT32 Buses;
  UINT32 IoWindow;
  UINT32 MemoryWindow;
  UINT32 IoWindowUpper;
};

DEVICE_STATE ReadState(PLACE At, bool Bridge) {
  DEVICE_STATE State = {Read32(At, COMMAND), 0, 0, 0, 0, 0};
  if (Bridge) {
    State.Buses = Read32(At, BUS_NUMBERS);
    State.IoWindow = Read32(At, IO_WINDOW);
    State.MemoryWindow = Read32(At, MEMORY_WINDOW);
    State.IoWindowUpper = Read32(At, IO_WINDOW_UPPER);
  } else {
    State.Bar0 = Read32(At, BAR0);
  }
  return State;
}

UINT8 SecondaryOf(const DEVICE_STATE &State) { return static_cast<UINT8>(State.Buses >> 8); }
UINT8 SubordinateOf(const DEVICE_STATE &State) { return static_cast<UINT8>(State.Buses >> 16); }
UINT8 IoBaseOf(const DEVICE_STATE &State) { return static_cast<UINT8>(State.IoWindow); }
UINT8 IoLimitOf(const DEVICE_STATE &State) { return static_cast<UINT8>(State.IoWindow >> 8); }

// OVMF's state of the path, saved once, before any scenario changed it.
bool mSaved = false;
UINT8 mLength = 0;
bool mUartAbsent = false;
PLACE mPlaces[PCI_PATH_MAX];
DEVICE_STATE mFirmware[PCI_PATH_MAX];

// Status bits are write-one-to-clear: a dword written back with them set would clear them.
constexpr UINT32 COMMAND_ONLY = 0x0000FFFF;
// The secondary status above the I/O limit is write-one-to-clear as well.
constexpr UINT32 IO_WINDOW_ONLY = 0x0000FFFF;

void Restore() {
  for (UINTN Index = 0; Index < mLength; Index++) {
    const DEVICE_STATE &State = mFirmware[Index];
    bool Bridge = Index + 1 < mLength;
    if (!Bridge && mUartAbsent) {
      continue;
    }
    // Top-down: each bridge's bus numbers first, so that the next device is where it was.
    if (Bridge) {
      Write32(mPlaces[Index], BUS_NUMBERS, State.Buses);
      Write32(mPlaces[Index], IO_WINDOW, State.IoWindow & IO_WINDOW_ONLY);
      Write32(mPlaces[Index], MEMORY_WINDOW, State.MemoryWindow);
    } else {
      Write32(mPlaces[Index], BAR0, State.Bar0);
    }
    Write32(mPlaces[Index], COMMAND, State.Command & COMMAND_ONLY);
  }
}

void SayPlace(PLACE At) {
  SayByte(At.Bus);
  Say(":");
  SayByte(At.Device);
  Say(".");
  SayDec(At.Function);
}

void Info(const SCENARIO &Scenario, const CHAR8 *Key) {
  Say("INFO ");
  Say(Scenario.Name);
  Say(" ");
  Say(Key);
}

// One CHECK line; returns 1 when it failed.
UINTN Check(const SCENARIO &Scenario, const CHAR8 *What, UINTN Index, UINT64 Got, UINT64 Want) {
  Say("CHECK ");
  Say(Scenario.Name);
  Say(" ");
  Say(What);
  Say(".");
  SayDec(Index);
  if (Got == Want) {
    Say(": PASS\n");
    return 0;
  }
  Say(": FAIL got ");
  SayHex(Got);
  Say(" want ");
  SayHex(Want);
  Say("\n");
  return 1;
}

void SayDevice(const SCENARIO &Scenario, const CHAR8 *Key, UINTN Index, PLACE At,
               const DEVICE_STATE &State, bool Bridge) {
  Info(Scenario, Key);
  Say(" ");
  SayDec(Index);
  Say(" at=");
  SayPlace(At);
  Say(" command=");
  SayHex(State.Command & COMMAND_ONLY);
  if (Bridge) {
    Say(" secondary=");
    SayHex(SecondaryOf(State));
    Say(" subordinate=");
    SayHex(SubordinateOf(State));
    Say(" io-base=");
    SayHex(IoBaseOf(State));
    Say(" io-limit=");
    SayHex(IoLimitOf(State));
    Say(" io-upper=");
    SayHex(State.IoWindowUpper);
    Say(" memory=");
    SayHex(State.MemoryWindow);
  } else {
    Say(" bar0=");
    SayHex(State.Bar0);
  }
  Say("\n");
}

// The first scenario finds the path where OVMF put it: each bridge's secondary bus is the bus
// of the next entry.
UINTN SaveFirmwareState(const SCENARIO &Scenario) {
  const PCI_PATH_STAGE &Pci = Scenario.Pci;
  mLength = Pci.Length;
  mUartAbsent = Pci.UartAbsent;
  UINTN Failed = 0;
  UINT8 Bus = 0;
  for (UINTN Index = 0; Index < mLength; Index++) {
    bool Bridge = Index + 1 < mLength;
    mPlaces[Index] = PLACE{Bus, Pci.Entries[Index].Device, Pci.Entries[Index].Function};
    mFirmware[Index] = ReadState(mPlaces[Index], Bridge);
    SayDevice(Scenario, "pci.firmware", Index, mPlaces[Index], mFirmware[Index], Bridge);
    if (Bridge) {
      Bus = SecondaryOf(mFirmware[Index]);
      // The scenarios' files describe OVMF's numbering of a chain: 1, 2, 3, ...
      Failed += Check(Scenario, "pci.firmware-secondary", Index, Bus, Index + 1);
    } else if (!mUartAbsent) {
      Failed += Check(Scenario, "pci.firmware-uart-io-bar", Index,
                      mFirmware[Index].Bar0 & BAR_IO_SPACE, BAR_IO_SPACE);
    }
  }
  mSaved = true;
  return Failed;
}

// The PCI UART's marker, while it decodes where OVMF put it.
void MarkUart(const CHAR8 *Name) {
  if (mLength == 0 || mUartAbsent) {
    return;
  }
  const DEVICE_STATE &Uart = mFirmware[mLength - 1];
  if ((Uart.Command & COMMAND_IO) == 0 || (Uart.Bar0 & BAR_IO_SPACE) == 0) {
    return;
  }
  UINT16 Base = static_cast<UINT16>(Uart.Bar0 & BAR_IO_ADDRESS);
  UartWriteText(Base, "\r\n@@QUORVEL-HARNESS ");
  UartWriteText(Base, Name);
  UartWriteText(Base, "@@\r\n");
  // OVMF drives this UART as a console of its own. The driver meets it as the simulation's
  // UART starts, at the 16550's reset values, wherever the scenario then puts its BAR.
  UartProgram(Base, 0, 0, 0, 0);
}

}  // namespace

UINTN StagePciPath(const SCENARIO &Scenario) {
  const PCI_PATH_STAGE &Pci = Scenario.Pci;
  if (Pci.Length == 0) {
    return 0;
  }
  UINTN Failed = mSaved ? 0 : SaveFirmwareState(Scenario);
  if (mLength != Pci.Length) {
    return Failed + Check(Scenario, "pci.same-path-as-the-first-scenario", 0, Pci.Length, mLength);
  }
  Restore();
  MarkUart(Scenario.Name);
  // The UART first, then the bridges from the innermost out: every write reaches its device at
  // the bus numbers OVMF gave it, before the bridge above may change them.
  for (UINTN Step = 0; Step < mLength; Step++) {
    UINTN Index = mLength - 1 - Step;
    const PCI_PATH_ENTRY &Entry = Pci.Entries[Index];
    PLACE At = mPlaces[Index];
    bool Bridge = Index + 1 < mLength;
    if (!Bridge && mUartAbsent) {
      continue;
    }
    const DEVICE_STATE &Firmware = mFirmware[Index];
    // Decode goes off before the registers it uses move, and comes on after.
    UINT32 Command = (Firmware.Command & COMMAND_ONLY & ~COMMAND_STAGED) | Entry.Command;
    Write32(At, COMMAND, Firmware.Command & COMMAND_ONLY & ~COMMAND_STAGED);
    if (Bridge) {
      Write32(At, IO_WINDOW, static_cast<UINT32>(Entry.IoLimit) << 8 | Entry.IoBase);
      Write32(At, BUS_NUMBERS,
              (Firmware.Buses & 0xFF0000FFU) | static_cast<UINT32>(Entry.Subordinate) << 16 |
                  static_cast<UINT32>(Entry.Secondary) << 8);
    } else {
      Write32(At, BAR0, Entry.Bar0 & ~BAR_IO_SPACE);
    }
    Write32(At, COMMAND, Command);
  }
  // What the devices hold now is what the simulation builds: each register as it reads back,
  // where configuration cycles now find it. A device the staged bus numbers put out of reach
  // keeps what was written to it before; it cannot be read back.
  UINT8 Bus = 0;
  for (UINTN Index = 0; Index < mLength; Index++) {
    const PCI_PATH_ENTRY &Entry = Pci.Entries[Index];
    bool Bridge = Index + 1 < mLength;
    PLACE At = {Bus, Entry.Device, Entry.Function};
    if (At.Bus != mPlaces[Index].Bus || (!Bridge && mUartAbsent)) {
      break;
    }
    DEVICE_STATE State = ReadState(At, Bridge);
    SayDevice(Scenario, "pci.staged", Index, At, State, Bridge);
    if (Bridge) {
      Bus = SecondaryOf(State);
    }
    Failed +=
        Check(Scenario, "pci.staged-command", Index, State.Command & COMMAND_STAGED, Entry.Command);
    if (Bridge) {
      Failed += Check(Scenario, "pci.staged-secondary", Index, SecondaryOf(State), Entry.Secondary);
      Failed +=
          Check(Scenario, "pci.staged-subordinate", Index, SubordinateOf(State), Entry.Subordinate);
      Failed += Check(Scenario, "pci.staged-io-base", Index, IoBaseOf(State), Entry.IoBase);
      Failed += Check(Scenario, "pci.staged-io-limit", Index, IoLimitOf(State), Entry.IoLimit);
    } else {
      Failed += Check(Scenario, "pci.staged-bar0", Index, State.Bar0, Entry.Bar0);
    }
  }
  return Failed;
}

UINTN ObservePciPath(const SCENARIO &Scenario) {
  const PCI_PATH_STAGE &Pci = Scenario.Pci;
  if (Pci.Length == 0 || mLength != Pci.Length) {
    return 0;
  }
  UINTN Failed = 0;
  UINT8 Bus = 0;
  for (UINTN Index = 0; Index < mLength; Index++) {
    const PCI_PATH_ENTRY &Entry = Pci.Entries[Index];
    bool Bridge = Index + 1 < mLength;
    PLACE At = {Bus, Entry.Device, Entry.Function};
    DEVICE_STATE State = ReadState(At, Bridge);
    SayDevice(Scenario, "pci.device", Index, At, State, Bridge);
    if (Bridge) {
      Bus = SecondaryOf(State);
    }
    // Where the staged bus numbers lead elsewhere than OVMF's, configuration cycles follow
    // them, and the devices behind are not where the harness staged them: not checked.
    if (At.Bus != mPlaces[Index].Bus || (!Bridge && mUartAbsent)) {
      continue;
    }
    // The walk sets the I/O enable bit and nothing else; a failed walk leaves it as it was.
    UINT16 Want = static_cast<UINT16>(Entry.Command | (Pci.WantDecodeOn ? COMMAND_IO : 0));
    Failed += Check(Scenario, "pci.command-after", Index, State.Command & COMMAND_STAGED, Want);
    if (Bridge) {
      Failed += Check(Scenario, "pci.secondary-after", Index, SecondaryOf(State), Entry.Secondary);
      Failed +=
          Check(Scenario, "pci.subordinate-after", Index, SubordinateOf(State), Entry.Subordinate);
      Failed += Check(Scenario, "pci.io-window-after", Index, State.IoWindow & 0xFFFFU,
                      static_cast<UINT32>(Entry.IoLimit) << 8 | Entry.IoBase);
    } else {
      Failed += Check(Scenario, "pci.bar0-after", Index, State.Bar0, Pci.WantBar);
    }
  }
  return Failed;
}

void FinishPciPath() {
  if (!mSaved) {
    return;
  }
  Restore();
  MarkUart("end");
}
