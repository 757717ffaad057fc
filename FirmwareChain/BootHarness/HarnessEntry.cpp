// The boot harness: an EFI application that OVMF starts as \EFI\BOOT\BOOTX64.EFI. It loads
// \Quorvel.efi from its own volume once per scenario, in a world it sets up in the firmware,
// and reports every check on the QEMU debug console. The KCS scenarios load \KcsTransport.efi
// first, so that the driver's request goes to the BMC behind QEMU's KCS device. It never
// touches ConOut: the firmware's console writes to the same two serial ports whose bytes the
// runner compares.
//
// \Scenarios.bin on the volume holds the scenarios (ScenarioBlob.h), compiled by the runner from
// the shared folder Scenarios/; a file the harness cannot read fails the run with one SETUP line.
// \Harness.cfg selects what runs, one word pair a line:
//   scenario <name>   run this scenario of \Scenarios.bin (repeatable; none: every one)
//   gdb               after each load, wait for a debugger before starting the driver
//   mode observe      no scenario: report what the firmware's own dispatch left (Observe.h)
//   mode manufacture  no scenario: write MfgSystemUuid as the factory's boot does
// In the two modes the harness sets nothing up and loads no image: the platform image under
// test dispatched the driver from flash.
#include <Uefi/UefiTables.h>

#include "FirmwareChain/BootHarness/BmcChain.h"
#include "FirmwareChain/BootHarness/HarnessIo.h"
#include "FirmwareChain/BootHarness/Observe.h"
#include "FirmwareChain/BootHarness/PciStage.h"
#include "FirmwareChain/BootHarness/ScenarioBlob.h"
#include "FirmwareChain/BootHarness/Scenarios.h"
#include "FirmwareChain/BootHarness/World.h"

namespace {

constexpr UINT8 EXIT_PASS = 0x10;  // QEMU exits with 0x21
constexpr UINT8 EXIT_FAIL = 0x11;  // QEMU exits with 0x23

constexpr UINTN MAX_SELECTED = SCENARIO_BLOB_MAX_SCENARIOS;

// The scenarios of \Scenarios.bin, and the file itself (one byte more than the largest valid
// one, so that an oversized file shows as such).
SCENARIO mScenarios[SCENARIO_BLOB_MAX_SCENARIOS];
UINTN mScenarioCount = 0;
UINT8 mBlob[SCENARIO_BLOB_MAX_SIZE + 1];

enum class RUN_MODE : UINT8 { Scenarios, Observe, Manufacture };

struct RUN_SETTINGS {
  RUN_MODE Mode;
  RUN_CONTEXT Context;
  const SCENARIO *Selected[MAX_SELECTED];
  UINTN SelectedCount;
  bool UnknownName;
};

bool SameWord(const CHAR8 *Word, UINTN Length, const CHAR8 *Name) {
  UINTN Index = 0;
  for (; Index < Length; Index++) {
    if (Name[Index] != Word[Index]) {
      return false;
    }
  }
  return Name[Index] == '\0';
}

bool IsBlank(CHAR8 Character) { return Character == ' ' || Character == '\t' || Character == '\r'; }

// Splits Text[Begin, End) at blanks; returns the next word and moves Begin past it.
bool NextWord(const CHAR8 *Text, UINTN &Begin, UINTN End, const CHAR8 **Word, UINTN *Length) {
  while (Begin < End && IsBlank(Text[Begin])) {
    Begin++;
  }
  UINTN Start = Begin;
  while (Begin < End && !IsBlank(Text[Begin])) {
    Begin++;
  }
  *Word = Text + Start;
  *Length = Begin - Start;
  return *Length != 0;
}

void ParseSettings(const CHAR8 *Text, UINTN Size, RUN_SETTINGS &Settings) {
  UINTN LineStart = 0;
  while (LineStart < Size) {
    UINTN LineEnd = LineStart;
    while (LineEnd < Size && Text[LineEnd] != '\n') {
      LineEnd++;
    }
    UINTN At = LineStart;
    const CHAR8 *Word = nullptr;
    UINTN Length = 0;
    if (NextWord(Text, At, LineEnd, &Word, &Length)) {
      if (SameWord(Word, Length, "gdb")) {
        Settings.Context.WaitForDebugger = true;
      } else if (SameWord(Word, Length, "mode") && NextWord(Text, At, LineEnd, &Word, &Length)) {
        if (SameWord(Word, Length, "observe")) {
          Settings.Mode = RUN_MODE::Observe;
        } else if (SameWord(Word, Length, "manufacture")) {
          Settings.Mode = RUN_MODE::Manufacture;
        } else {
          Settings.UnknownName = true;
        }
      } else if (SameWord(Word, Length, "scenario") &&
                 NextWord(Text, At, LineEnd, &Word, &Length)) {
        const SCENARIO *Found = nullptr;
        for (UINTN Index = 0; Index < mScenarioCount; Index++) {
          if (SameWord(Word, Length, mScenarios[Index].Name)) {
            Found = &mScenarios[Index];
          }
        }
        if (Found == nullptr) {
          Settings.UnknownName = true;
        } else if (Settings.SelectedCount < MAX_SELECTED) {
          Settings.Selected[Settings.SelectedCount++] = Found;
        }
      }
    }
    LineStart = LineEnd + 1;
  }
}

void Finish(bool Passed) {
  Say(Passed ? "HARNESS: PASS\n" : "HARNESS: FAIL\n");
  QemuExit(Passed ? EXIT_PASS : EXIT_FAIL);
  // Without the exit device, power off instead of falling back into the boot manager.
  gRT->ResetSystem(EfiResetShutdown, Passed ? EFI_SUCCESS : EFI_ABORTED, 0, nullptr);
}

// Fails the run at once when the harness cannot set up its world at all.
bool Require(const CHAR8 *What, EFI_STATUS Status) {
  if (!EFI_ERROR(Status)) {
    return true;
  }
  Say("SETUP ");
  Say(What);
  Say(": FAIL status ");
  SayHex(Status);
  Say("\n");
  return false;
}

// Fills mScenarios from \Scenarios.bin; a missing or bad file is one line on the console.
bool LoadScenarios() {
  UINTN Size = sizeof(mBlob);
  EFI_STATUS Status = ReadVolumeFile(u"\\Scenarios.bin", reinterpret_cast<CHAR8 *>(mBlob), &Size);
  if (EFI_ERROR(Status)) {
    Say("SETUP scenario-file \\Scenarios.bin: FAIL cannot read it, status ");
    SayHex(Status);
    Say("\n");
    return false;
  }
  SCENARIO_BLOB_RESULT Result =
      ReadScenarioBlob(mBlob, Size, mScenarios, SCENARIO_BLOB_MAX_SCENARIOS);
  if (!Result.Valid) {
    Say("SETUP scenario-file \\Scenarios.bin: FAIL ");
    Say(Result.Why);
    if (Result.Record != ~UINTN(0)) {
      Say(" (record ");
      SayDec(Result.Record);
      Say(")");
    }
    Say(", ");
    SayDec(Size);
    Say(" bytes\n");
    return false;
  }
  mScenarioCount = Result.Count;
  return true;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI HarnessEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gImageHandle = ImageHandle;
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;
  Say("HARNESS: start\n");

  // The settings are read twice: first for the mode (the two modes for a platform image need no
  // \Scenarios.bin), then, once the scenarios are loaded, for the names they select.
  RUN_SETTINGS Settings = {};
  CHAR8 Text[1024];
  UINTN Size = sizeof(Text);
  bool HaveSettings = !EFI_ERROR(ReadVolumeFile(u"\\Harness.cfg", Text, &Size));
  RUN_SETTINGS Modes = {};
  if (HaveSettings) {
    ParseSettings(Text, Size, Modes);
  }
  if (Modes.Mode == RUN_MODE::Scenarios) {
    if (!LoadScenarios()) {
      Finish(false);
      return EFI_LOAD_ERROR;
    }
    if (HaveSettings) {
      ParseSettings(Text, Size, Settings);
    }
  } else {
    Settings = Modes;
  }
  if (Settings.UnknownName) {
    Say("SETUP scenario names: FAIL unknown name in Harness.cfg\n");
    Finish(false);
    return EFI_INVALID_PARAMETER;
  }
  // The observer looks before it touches anything: not even the watchdog or the clock.
  if (Settings.Mode == RUN_MODE::Observe) {
    Finish(RunObserver());
    return EFI_SUCCESS;
  }
  if (Settings.Mode == RUN_MODE::Manufacture) {
    Finish(RunManufacture());
    return EFI_SUCCESS;
  }

  // The boot manager arms a watchdog for every boot option; a run held in gdb outlasts it.
  reinterpret_cast<EFI_SET_WATCHDOG_TIMER>(gBS->SetWatchdogTimer)(0, 0, 0, nullptr);

  CalibrateClock();
  if (Settings.SelectedCount == 0) {
    for (UINTN Index = 0; Index < mScenarioCount && Index < MAX_SELECTED; Index++) {
      Settings.Selected[Settings.SelectedCount++] = &mScenarios[Index];
    }
  }

  bool Ready = Require("hob-list", CaptureFirmwareHobList()) &&
               Require("ipmi-transport", InstallRecordingIpmiTransport()) &&
               Require("breakpoint-hook", HookBreakpoints()) && Require("fault-hook", HookFaults());
  if (!Ready) {
    Finish(false);
    return EFI_ABORTED;
  }

  // The firmware's CMOS bytes are put back afterwards; the scenarios overwrite them.
  constexpr UINT8 CMOS_BYTES[] = {0x6F, 0x7A, 0x7B, 0x7C, 0x7D};
  UINT8 SavedCmos[sizeof(CMOS_BYTES)];
  for (UINTN Index = 0; Index < sizeof(CMOS_BYTES); Index++) {
    SavedCmos[Index] = CmosRead(CMOS_BYTES[Index]);
  }

  UINTN Passed = 0;
  for (UINTN Index = 0; Index < Settings.SelectedCount; Index++) {
    if (RunScenario(*Settings.Selected[Index], Settings.Context)) {
      Passed++;
    }
  }
  FinishPciPath();
  for (UINT16 Base : SERIAL_PORTS) {
    UartWriteText(Base, "\r\n@@QUORVEL-HARNESS end@@\r\n");
  }
  for (UINTN Index = 0; Index < sizeof(CMOS_BYTES); Index++) {
    CmosWrite(CMOS_BYTES[Index], SavedCmos[Index]);
  }

  Say("SUMMARY ");
  SayDec(Passed);
  Say("/");
  SayDec(Settings.SelectedCount);
  Say(" scenarios passed\n");
  Finish(Passed == Settings.SelectedCount);
  return EFI_SUCCESS;
}
