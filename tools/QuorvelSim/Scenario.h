// A platform for one simulated boot: everything quorvel-sim sets up before DriverImageEntry
// runs, and what it does to the world afterwards (later protocol installs). A scenario file
// (JSON) and the command-line flags both end up in this one record; ScenarioJson.h reads it.
#pragma once

#include <ModuleSettings.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Simulation/FakeFirmware/FakeFirmware.h"
#include "Simulation/SimulatedMachine/Machine.h"

namespace qsim {

// Bad input: names the field (a path into the scenario, e.g. "uarts[0].modemLines.cts"), the
// form that was expected and what was there instead (already shortened and escaped for a
// terminal, see ShownValue). The message escapes and shortens the field too.
class ScenarioError : public std::runtime_error {
 public:
  ScenarioError(std::string Field, std::string Expected, std::string Got = "");
  const std::string &Field() const { return mField; }
  const std::string &Expected() const { return mExpected; }
  const std::string &Got() const { return mGot; }

 private:
  std::string mField;
  std::string mExpected;
  std::string mGot;
};

using Bytes16 = std::array<uint8_t, 16>;

// The GUID HOB that carries the system UUID to the driver.
struct SystemUuidHob {
  bool Present = true;
  Bytes16 Value = {};  // as it lies in the HOB (the hand-off sends these bytes unchanged)
  // Data bytes really there; fewer than 16 makes a short HOB whose HobLength is 24 + DataBytes,
  // so the 16 bytes the driver sends run into whatever follows it in the list.
  unsigned DataBytes = 16;
  // A second HOB of the same name after the first (the driver must send the first).
  std::optional<Bytes16> Duplicate;
};

// The GUID HOB that carries a debug print mask.
struct MaskHob {
  bool Present = false;
  uint32_t Value = 0;
  unsigned DataBytes = 4;  // fewer than 4: the mask is read from what follows the HOB
};

struct VariableSetup {
  bool Present = false;
  uint32_t Attributes = 0x7;
  std::vector<uint8_t> Data;
};

struct VariableWriteSetup {
  bool AtEntry = true;        // installed before the image starts
  unsigned InstallLater = 0;  // installs after the entry has returned, each on a new handle
  bool RewriteVariableBeforeEach = false;  // the variable is stored again before every install
};

enum class IpmiMode { Absent, Present, NullInterface };

struct IpmiSetup {
  IpmiMode Mode = IpmiMode::Present;
  EFI_STATUS Status = EFI_SUCCESS;  // what SendIpmiCommand returns
};

// The call numbers [Skip, Skip + Count) of one service fail with Status (all from Skip on when
// Always is set). Calls are counted from the first made by the driver.
struct FailureSetup {
  fake::Service Which = fake::Service::LocateProtocol;
  EFI_STATUS Status = EFI_NOT_FOUND;
  unsigned Skip = 0;
  unsigned Count = 1;
  bool Always = false;
};

struct SuperIoSetup {
  bool Present = true;
  std::optional<uint8_t> Activation3;  // activation byte (register 0x30) of logical device 3
  std::optional<uint8_t> Activation2;  // ... of logical device 2
};

struct SidebandSetup {
  bool Present = true;
  std::optional<uint32_t> Bar;  // dword at 00:1f.1 offset 0x10; 0 = unprogrammed
  uint32_t Decode = 0;          // sideband LPC decode register before the boot
  uint32_t Enable = 0;          // sideband LPC enable register before the boot
};

struct UartPreprogram {
  uint8_t Lcr = 0x03;
  uint16_t Divisor = 1;
  uint8_t Fcr = 0x07;
  uint8_t Mcr = 0x03;
};

struct ModemLinesChange {
  enum class When { AtTime, AfterMsrReads };
  When Kind = When::AtTime;
  uint64_t Value = 0;  // ns of simulated time, or MSR reads
  sim::ModemLines Lines;
};

// One of the two legacy UARTs (0x3F8, 0x2F8).
struct UartSetup {
  bool Present = true;  // absent: its ports read 0xFF
  std::optional<UartPreprogram> Preprogram;
  std::optional<sim::ModemLines> Lines;
  std::vector<ModemLinesChange> Later;
  bool Stuck = false;  // the shift register never finishes a byte: it never drains
  bool Fifo64Capable = true;
  std::optional<uint8_t> IirFifoBits;  // forced IIR bits 7:6, e.g. 0x80 for a broken FIFO
};

struct BridgeSetup {
  uint8_t Bus = 0, Device = 0, Function = 0;
  uint8_t Secondary = 0, Subordinate = 0;
  std::optional<std::pair<uint32_t, uint32_t>> IoWindow;      // bytes, 4 KB granular
  std::optional<std::pair<uint32_t, uint32_t>> MemoryWindow;  // bytes, 1 MB granular
  std::optional<uint16_t> PmcsrOffset;
  uint8_t PowerState = 0;
  std::optional<uint16_t> Command;  // bits 2:0 (I/O, memory, bus master) before the boot
};

// A 16550 behind PCI-to-PCI bridges, for SerialPciDevicePath.
struct PciUartDescription {
  std::optional<uint16_t> Command;  // the UART's, as for a bridge
  std::vector<BridgeSetup> Bridges;
  uint8_t Bus = 0, Device = 0, Function = 0;
  std::vector<sim::BarSetup> Bars = {{sim::BarKind::Io, 8, 0}};
  unsigned UartBar = 0;
  std::optional<uint16_t> PmcsrOffset;
  uint8_t PowerState = 0;
};

// An observation that the differential run skips for this scenario, because one world cannot
// show it as the other does.
struct KnownLimit {
  std::string Observation;  // e.g. "com1.bytes"
  std::string World;        // "simulation" or "firmware": the world whose limit it is
  std::string Reason;
};

// The board a run's settings start from, as the board reader names it.
struct BoardOrigin {
  std::string Name;
  std::string File;  // as the reader shows it: Boards/NAME.toml, or the file given
  std::string Description;
};

// A board's values as the board reader gives them (Board.h loads them): every setting.
struct BoardValues {
  BoardOrigin Origin;
  MODULE_SETTINGS Settings = BUILD_SETTINGS;   // the two pointer fields are not the board's
  std::vector<SERIAL_PCI_PATH_ENTRY> PciPath;  // with its end entry
  std::string ModuleBaseName;
  std::map<std::string, std::string> From;  // per setting, e.g. "board (Boards/no-fifo.toml:5)"
  std::set<std::string> Given;              // the settings the board gives (not the reference)
};

struct Scenario {
  std::string Name = "default";
  std::string Summary;
  std::string Source;  // file it came from, "" for the built-in default
  // The worlds that run it ("simulation", "firmware"), why one is left out, and what the
  // comparison of the two skips. quorvel-sim runs only scenarios with "simulation".
  std::vector<std::string> Worlds = {"simulation"};
  std::string WorldsReason;
  std::vector<KnownLimit> KnownLimits;

  // Module settings as this run uses them. The two pointer settings are filled by the runner
  // from the storage below.
  MODULE_SETTINGS Settings = BUILD_SETTINGS;
  std::vector<SERIAL_PCI_PATH_ENTRY> PciPath;  // with its end entry; empty = the build's path
  std::string ModuleBaseName = "Quorvel";
  std::set<std::string> SettingsGiven;  // names the scenario set
  // The board the scenario names ("board"); the one whose values the settings start from, if
  // one was loaded (the scenario's, or quorvel-sim --board in its place); and, by setting, where
  // a value came from: the board file and line, the scenario's settings, or a flag.
  std::string BoardNamed;
  std::optional<BoardOrigin> Board;
  std::map<std::string, std::string> SettingsFrom;
  std::map<std::string, std::string> BoardGave;  // the board's own settings, where it gave them

  std::optional<uint32_t> SystemTableRevision;
  bool ConfigurationTables = true;  // false: the system table lists none (no HOB list)
  SystemUuidHob Uuid;
  MaskHob Mask;
  std::map<uint8_t, uint8_t> Cmos;
  VariableSetup Variable;
  VariableWriteSetup VariableWrite;
  IpmiSetup Ipmi;
  std::vector<FailureSetup> Failures;
  SuperIoSetup SuperIo;
  SidebandSetup Sideband;
  std::optional<uint8_t> EnvironmentMarker;
  std::array<UartSetup, 2> Uarts;
  std::optional<PciUartDescription> PciUart;
  uint64_t DeadLoopRelease = sim::Debugger::DEFAULT_RELEASE;  // passes; 0 = never
  sim::WaitGuardLimits WaitGuard;
};

// The system UUID that a scenario gets when it does not give one.
Bytes16 DefaultSystemUuid();

}  // namespace qsim
