// The console UART's PCI path from fw_cfg: which files are refused before any PCI access, what
// the bridges of a good file hold afterwards (and nothing else written), where programming
// stops on a machine that does not match the file, the one line on the debug console, and
// that the driver's own walk then finds the UART behind the bridges.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "FirmwareChain/QuorvelPei/QuorvelPei.h"
#include "FirmwareChain/QuorvelPei/Test/FakePeiServices.h"
#include "Product/Library/DualUartConsole/SerialPortLib.h"
#include "Simulation/ScopedSettings.h"
#include "Simulation/SimulatedMachine/Machine.h"

namespace {

using Bytes = std::vector<uint8_t>;

const std::string PATH_FILE = "opt/quorvel/serial-pci-path";
constexpr uint16_t DEBUG_CONSOLE = 0x402;

// The machine of the platform scenario, with the UART's window at 0x2000-0x2FFF (unit 2) so
// that it cannot be mistaken for the legacy UARTs: a root port at 00:1c.0, a bridge at device
// 0 behind it, the UART at device 3 behind that, nothing numbered yet.
constexpr uint8_t ROOT_PORT = 0x1C;
constexpr uint8_t BRIDGE = 0x00;
constexpr uint8_t UART = 0x03;
constexpr uint16_t UART_VENDOR = 0x1B36;
constexpr uint16_t UART_DEVICE = 0x0002;
const Bytes GOOD_FILE = {1, 3, 2, 2, ROOT_PORT, 0, BRIDGE, 0, UART, 0};

class SerialPciPath : public ::testing::Test {
 protected:
  SerialPciPath() {
    Machine->AddIoDevice(
        "debug console", DEBUG_CONSOLE, 1, [](uint64_t, unsigned) { return 0xE9u; },
        [this](uint64_t, unsigned, uint32_t Value) { Console.push_back(char(Value)); });
  }

  void BuildChain() {
    Root = &Machine->AddPciBridge(0, ROOT_PORT, 0);
    Inner = &Machine->AddPciBridge(1, BRIDGE, 0);
    sim::PciUartSetup Setup;
    Setup.vendor = UART_VENDOR;
    Setup.deviceId = UART_DEVICE;
    Machine->AddPciUart(2, UART, 0, Setup);
  }

  void Run(const Bytes &File) {
    Machine->FwCfg().AddFile(PATH_FILE, File);
    Machine->ClearTrace();
    ASSERT_EQ(QuorvelPeiEntry(nullptr, Pei.Services()), EFI_SUCCESS);
  }

  // Every configuration write, as "bus:dev.fn+offset=value".
  std::vector<std::string> ConfigWrites() {
    std::vector<std::string> Writes;
    for (const sim::Access &Write : Machine->Trace(sim::Access::Kind::PciWrite)) {
      char Text[40];
      snprintf(Text, sizeof(Text), "%02x:%02x.%x+%02x=%0*x", unsigned(Write.address >> 20 & 0xFF),
               unsigned(Write.address >> 15 & 0x1F), unsigned(Write.address >> 12 & 7),
               unsigned(Write.address & 0xFF), int(Write.width * 2), unsigned(Write.value));
      Writes.push_back(Text);
    }
    return Writes;
  }

  sim::ScopedMachine Machine;
  pei_test::FakePeiServices Pei;
  std::string Console;
  sim::PciFunction *Root = nullptr;
  sim::PciFunction *Inner = nullptr;
};

// ---- A good file ----

TEST_F(SerialPciPath, NumbersTheChainOpensTheWindowAndWritesNothingElse) {
  BuildChain();
  Root->Write16(0x30, 0x0001);  // stale upper halves: the window would lie at 0x12000
  Root->Write16(0x32, 0x0001);
  Run(GOOD_FILE);

  EXPECT_EQ(ConfigWrites(), (std::vector<std::string>{
                                "00:1c.0+19=01", "00:1c.0+1a=02", "00:1c.0+1c=20", "00:1c.0+1d=20",
                                "00:1c.0+30=0000", "00:1c.0+32=0000",  // a 32-bit I/O bridge
                                "01:00.0+19=02", "01:00.0+1a=02", "01:00.0+1c=20", "01:00.0+1d=20",
                                "01:00.0+30=0000", "01:00.0+32=0000"}));
  for (sim::PciFunction *Bridge : {Root, Inner}) {
    SCOPED_TRACE(Bridge->Name());
    EXPECT_EQ(Bridge->IoWindow().base, 0x2000u);
    EXPECT_EQ(Bridge->IoWindow().limit, 0x2FFFu);
    EXPECT_EQ(Bridge->Command(), 0u) << "decoding is the driver's to turn on";
  }
  EXPECT_EQ(Root->SecondaryBus(), 1);
  EXPECT_EQ(Root->SubordinateBus(), 2);
  EXPECT_EQ(Inner->SecondaryBus(), 2);
  EXPECT_EQ(Inner->SubordinateBus(), 2);
  EXPECT_EQ(Console,
            "QuorvelPei serial-pci-path=programmed window=2000-2fff"
            " bridge=00:1c.0,secondary=01,subordinate=02,io=21-21"
            " bridge=01:00.0,secondary=02,subordinate=02,io=21-21"
            " uart=02:03.0,id=1b36:0002\n");
}

TEST_F(SerialPciPath, ABridgeWithSixteenBitIoGetsNoUpperHalves) {
  BuildChain();
  for (sim::PciFunction *Bridge : {Root, Inner}) {
    Bridge->Write8(0x1C, 0x00);
    Bridge->Write8(0x1D, 0x00);
  }
  Run({1, 3, 0, 0, ROOT_PORT, 0, BRIDGE, 0, UART, 0});
  for (const std::string &Write : ConfigWrites()) {
    EXPECT_EQ(Write.find("+3"), std::string::npos) << Write;
  }
  EXPECT_NE(Console.find("io=00-00 bridge=01:00.0,secondary=02,subordinate=02,io=00-00 "),
            std::string::npos)
      << Console;
}

TEST_F(SerialPciPath, TheDriversWalkThenFindsTheUartBehindTheBridges) {
  BuildChain();
  Run(GOOD_FILE);

  ScopedSettings Settings;
  const SERIAL_PCI_PATH_ENTRY Path[] = {
      {ROOT_PORT, 0, 0}, {BRIDGE, 0, 0}, {UART, 0, 0}, {SERIAL_PCI_PATH_END, 0, 0}};
  Settings->SerialPciDevicePath = Path;
  Settings->SerialBaseAddress = 0x2000;
  EXPECT_EQ(LocateSerialRegisterBase(), 0x2000u);
  EXPECT_EQ(Machine->UartBase(2), std::optional<uint64_t>(0x2000));
}

TEST_F(SerialPciPath, NoFileTouchesNoPciFunctionAndSaysNothing) {
  BuildChain();
  Machine->ClearTrace();
  ASSERT_EQ(QuorvelPeiEntry(nullptr, Pei.Services()), EFI_SUCCESS);
  EXPECT_TRUE(Machine->Trace(sim::Access::Kind::PciRead).empty());
  EXPECT_TRUE(Machine->Trace(sim::Access::Kind::PciWrite).empty());
  EXPECT_EQ(Console, "");
}

// ---- Files refused whole, before any PCI access ----

struct RefusedCase {
  const char *Name;
  Bytes File;
  const char *Line;
};

void PrintTo(const RefusedCase &Case, std::ostream *Out) { *Out << Case.Name; }

class RefusedFile : public SerialPciPath, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedFile, LeavesEveryBridgeAloneAndSaysWhy) {
  BuildChain();
  Run(GetParam().File);
  EXPECT_TRUE(Machine->Trace(sim::Access::Kind::PciRead).empty());
  EXPECT_TRUE(Machine->Trace(sim::Access::Kind::PciWrite).empty());
  EXPECT_EQ(Root->SecondaryBus(), 0);
  EXPECT_EQ(Console, std::string("QuorvelPei serial-pci-path=refused ") + GetParam().Line + "\n");
}

Bytes WithByte(Bytes File, size_t At, uint8_t Value) {
  File.at(At) = Value;
  return File;
}

Bytes Longest(uint8_t Count, size_t Size) {
  Bytes File = {1, Count, 0, 0};
  File.resize(Size, 0);
  return File;
}

INSTANTIATE_TEST_SUITE_P(
    QuorvelPei, RefusedFile,
    ::testing::Values(
        RefusedCase{"Empty", {}, "reason=size entry=0"},
        RefusedCase{"HeaderOnly", {1, 1, 0}, "reason=size entry=0"},
        RefusedCase{"VersionTwo", WithByte(GOOD_FILE, 0, 2), "reason=version entry=0"},
        RefusedCase{"VersionZero", WithByte(GOOD_FILE, 0, 0), "reason=version entry=0"},
        RefusedCase{"NoEntries", {1, 0, 0, 0}, "reason=count entry=0"},
        RefusedCase{"SeventeenEntries", Longest(17, 4 + 34), "reason=too-large entry=0"},
        RefusedCase{"SeventeenEntriesInSixteensRoom", Longest(17, 4 + 32), "reason=count entry=0"},
        RefusedCase{"OneByteShort", Bytes(GOOD_FILE.begin(), GOOD_FILE.end() - 1),
                    "reason=size entry=0"},
        RefusedCase{"OneByteLong",
                    [] {
                      Bytes File = GOOD_FILE;
                      File.push_back(0);
                      return File;
                    }(),
                    "reason=size entry=0"},
        RefusedCase{"CountOfTwoForThreeEntries", WithByte(GOOD_FILE, 1, 2), "reason=size entry=0"},
        RefusedCase{"BaseAboveLimit", WithByte(GOOD_FILE, 2, 3), "reason=window entry=0"},
        RefusedCase{"LimitBeyondSixteenBits", WithByte(GOOD_FILE, 3, 0x10),
                    "reason=window entry=0"},
        RefusedCase{"Device32", WithByte(GOOD_FILE, 6, 32), "reason=device entry=1"},
        RefusedCase{"UartDeviceEndMarker", WithByte(GOOD_FILE, 8, 0xFF), "reason=device entry=2"},
        RefusedCase{"Function8", WithByte(GOOD_FILE, 5, 8), "reason=function entry=0"}),
    [](const ::testing::TestParamInfo<RefusedCase> &Info) { return std::string(Info.param.Name); });

TEST_F(SerialPciPath, TheLargestValidFileIsTaken) {
  // Sixteen entries: fifteen bridges. Only the first two exist here, so programming stops at
  // the third, but the file itself was accepted.
  Bytes File = {1, 16, 0, 0};
  for (int Entry = 0; Entry < 16; Entry++) {
    File.push_back(Entry == 0 ? ROOT_PORT : 0);
    File.push_back(0);
  }
  BuildChain();
  Run(File);
  EXPECT_EQ(Root->SecondaryBus(), 1);
  EXPECT_EQ(Root->SubordinateBus(), 15);
  EXPECT_EQ(Inner->SecondaryBus(), 2);
  EXPECT_EQ(Console.rfind("QuorvelPei serial-pci-path=stopped reason=no-device entry=2 ", 0), 0u)
      << Console;
}

// ---- A machine that does not match the file: programming stops there ----

struct StopCase {
  const char *Name;
  std::function<void(sim::Machine &)> Change;
  const char *Start;                 // how the line starts
  std::vector<uint8_t> Secondaries;  // the two bridges' secondary buses afterwards
};

void PrintTo(const StopCase &Case, std::ostream *Out) { *Out << Case.Name; }

class StoppedPath : public SerialPciPath, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StoppedPath, StopsAtTheFirstEntryThatDoesNotMatch) {
  BuildChain();
  GetParam().Change(*Machine);
  Run(GOOD_FILE);
  const std::string Start = std::string("QuorvelPei serial-pci-path=") + GetParam().Start;
  EXPECT_EQ(Console.substr(0, Start.size()), Start) << Console;
  EXPECT_EQ(Console.find(" uart="), std::string::npos) << Console;
  std::vector<uint8_t> Secondaries;
  for (const auto &At : {sim::PciLocation{0, ROOT_PORT, 0}, sim::PciLocation{1, BRIDGE, 0}}) {
    const sim::PciFunction *Bridge = Machine->FindPciFunction(At);
    Secondaries.push_back(Bridge != nullptr && Bridge->IsBridge() ? Bridge->SecondaryBus() : 0xEE);
  }
  EXPECT_EQ(Secondaries, GetParam().Secondaries);
}

INSTANTIATE_TEST_SUITE_P(
    QuorvelPei, StoppedPath,
    ::testing::Values(StopCase{"NoRootPort",
                               [](sim::Machine &M) { M.RemovePciFunction(0, ROOT_PORT, 0); },
                               "stopped reason=no-device entry=0 window=2000-2fff\n",
                               {0xEE, 0}},
                      StopCase{"RootPortIsAnEndpoint",
                               [](sim::Machine &M) {
                                 M.RemovePciFunction(0, ROOT_PORT, 0);
                                 M.AddPciEndpoint(0, ROOT_PORT, 0);
                               },
                               "stopped reason=not-a-bridge entry=0 window=2000-2fff\n",
                               {0xEE, 0}},
                      StopCase{"NoInnerBridge",
                               [](sim::Machine &M) { M.RemovePciFunction(1, BRIDGE, 0); },
                               "stopped reason=no-device entry=1 window=2000-2fff "
                               "bridge=00:1c.0,secondary=01,subordinate=02,io=21-21\n",
                               {1, 0xEE}},
                      StopCase{"NoUart",
                               [](sim::Machine &M) { M.RemovePciFunction(2, UART, 0); },
                               "stopped reason=no-device entry=2 window=2000-2fff bridge=00:1c.0,",
                               {1, 2}},
                      StopCase{"RootPortWithoutAnIoWindow",
                               [](sim::Machine &M) {
                                 sim::PciFunction &Root = *M.FindPciFunction(0, ROOT_PORT, 0);
                                 Root.Write16(0x1C, 0x0000);
                                 Root.SetWritableMask(0x1C, 2, 0);  // reads 0 whatever is written
                               },
                               "stopped reason=not-kept entry=0 window=2000-2fff "
                               "bridge=00:1c.0,secondary=01,subordinate=02,io=00-00\n",
                               {1, 0}}),
    [](const ::testing::TestParamInfo<StopCase> &Info) { return std::string(Info.param.Name); });

}  // namespace
