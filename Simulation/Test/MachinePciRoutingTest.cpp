// Type 1 configuration cycles find a function by the bus numbers its bridges hold now, as on
// the q35 machine in QEMU: a bridge given new secondary/subordinate numbers takes the devices
// behind it to the new bus and the old one reads all ones; a bridge whose secondary bus is the
// one named takes the cycle even when its subordinate number lies below it.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "Product/Kit/CpuAccess.h"
#include "Simulation/Invariants/InvariantChecks.h"
#include "Simulation/SimulatedMachine/Machine.h"

namespace {

constexpr uint16_t ADDRESS_PORT = 0xCF8;
constexpr uint16_t DATA_PORT = 0xCFC;
constexpr uint16_t BUS_NUMBERS = 0x18;  // primary, secondary, subordinate, latency timer
constexpr uint16_t COMMAND = 0x04;
constexpr uint16_t IO_DECODE = 0x0001;
constexpr uint32_t UART_IO = 0x6000;
constexpr unsigned UART_SCRATCH = 7;
// What QEMU's pci-serial answers at offset 0: device 0002, vendor 1b36.
constexpr uint32_t UART_IDS = 0x00021B36;
constexpr uint32_t INNER_IDS = 0x00011B36;
constexpr uint32_t NOTHING = 0xFFFFFFFF;
constexpr uint8_t OUTER = 0x04;  // 00:04.0, as the boards put the first bridge
constexpr uint8_t INNER = 0x02;  // the second bridge, on the first one's secondary bus
constexpr uint8_t UART = 0x03;

uint32_t ConfigAddress(uint8_t Bus, uint8_t Device, uint16_t Offset) {
  return 0x80000000u | uint32_t(Bus) << 16 | uint32_t(Device) << 11 | (Offset & 0xFC);
}

// Through 0xCF8/0xCFC, as firmware reaches them.
uint32_t ConfigRead(uint8_t Bus, uint8_t Device, uint16_t Offset) {
  CpuPortOut32(ADDRESS_PORT, ConfigAddress(Bus, Device, Offset));
  return CpuPortIn32(DATA_PORT);
}

void ConfigWrite(uint8_t Bus, uint8_t Device, uint16_t Offset, uint32_t Value) {
  CpuPortOut32(ADDRESS_PORT, ConfigAddress(Bus, Device, Offset));
  CpuPortOut32(DATA_PORT, Value);
}

// Bus numbers as a dword at 0x18: primary, secondary, subordinate.
uint32_t Numbers(uint8_t Primary, uint8_t Secondary, uint8_t Subordinate) {
  return uint32_t(Subordinate) << 16 | uint32_t(Secondary) << 8 | Primary;
}

// How the trace names the configuration cycle of the last read of the data port
// ("02:03.0+0x00 (absent)").
std::string LastConfigCycle(const sim::Machine &Machine) {
  const std::vector<sim::Access> Reads = Machine.Trace(sim::Access::Kind::IoRead);
  return Reads.empty() ? "(none)" : Reads.back().reg;
}

// What OVMF leaves: one bridge at 00:04.0 leading to bus 1 (two bridges: 01/02, then a
// pci-bridge 1b36:0001 at 01:02.0 with 02/02), each with I/O window 0x6000-0x6FFF and decoding
// I/O, and the UART at address 3 on the last bus, its BAR at 0x6000.
struct Chain {
  sim::PciFunction *Outer = nullptr;
  sim::PciFunction *Inner = nullptr;  // two-bridge chains only
  sim::Uart16550 *Uart = nullptr;
};

Chain Build(sim::Machine &Machine, unsigned Bridges) {
  Chain World;
  World.Outer = &Machine.AddPciBridge(0, OUTER, 0);
  World.Outer->SetBusNumbers(0, 1, uint8_t(Bridges));
  if (Bridges == 2) {
    World.Inner = &Machine.AddPciBridge(1, INNER, 0);
    World.Inner->SetBusNumbers(1, 2, 2);
    World.Inner->SetIds(0x1B36, 0x0001);
  }
  for (sim::PciFunction *Bridge : {World.Outer, World.Inner}) {
    if (Bridge != nullptr) {
      Bridge->SetIoWindow(UART_IO, UART_IO + 0xFFF);
      Bridge->Write16(COMMAND, IO_DECODE);
    }
  }
  sim::PciUartSetup Setup;
  Setup.vendor = 0x1B36;
  Setup.deviceId = 0x0002;
  Setup.bars = {{sim::BarKind::Io, 8, UART_IO}};
  World.Uart = &Machine.AddPciUart(uint8_t(Bridges), UART, 0, Setup);
  Machine.FindPciFunction(uint8_t(Bridges), UART, 0)->Write16(COMMAND, IO_DECODE);
  return World;
}

struct Probe {
  uint8_t Bus;
  uint8_t Device;
  uint32_t Value;     // read at offset 0
  std::string Trace;  // after "bus:dev.0+0x00" in the trace: "", " (absent)" or " (lost ...)"
};

const std::string REACHED = "";
const std::string ABSENT = " (absent)";

struct RoutingCase {
  const char *Name;
  unsigned Bridges;
  // Bus numbers written by configuration cycles, outer bridge first: {bus, device, dword}.
  std::vector<std::vector<uint32_t>> Writes;
  std::vector<Probe> Probes;
  // The UART's scratch register still answers through the bridges' I/O windows (checked
  // only where the bus numbers still lead to it: QEMU forwards I/O by the windows alone).
  bool IoStillAnswers;
};

void PrintTo(const RoutingCase &Case, std::ostream *Out) { *Out << Case.Name; }

class ConfigurationRouting : public ::testing::TestWithParam<RoutingCase> {};

TEST_P(ConfigurationRouting, FindsTheUartWhereTheBridgesBusNumbersLead) {
  const RoutingCase &Case = GetParam();
  sim::ScopedMachine Machine;
  Build(*Machine, Case.Bridges);
  for (const std::vector<uint32_t> &Write : Case.Writes) {
    ConfigWrite(uint8_t(Write[0]), uint8_t(Write[1]), BUS_NUMBERS, Write[2]);
  }
  sim::ExpectUnclaimedAccesses Expected;  // the probes of empty buses are meant
  for (const Probe &At : Case.Probes) {
    char Where[16];
    std::snprintf(Where, sizeof Where, "%02x:%02x.0", At.Bus, At.Device);
    Machine->ClearTrace();
    EXPECT_EQ(ConfigRead(At.Bus, At.Device, 0), At.Value) << Where;
    EXPECT_EQ(LastConfigCycle(*Machine), std::string(Where) + "+0x00" + At.Trace);
  }
  if (Case.IoStillAnswers) {
    CpuPortOut8(UINT16(UART_IO + UART_SCRATCH), 0x5A);
    EXPECT_EQ(CpuPortIn8(UINT16(UART_IO + UART_SCRATCH)), 0x5A);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Machine, ConfigurationRouting,
    ::testing::Values(
        RoutingCase{"AsOvmfLeavesOneBridge",
                    1,
                    {},
                    {{1, UART, UART_IDS, REACHED}, {2, UART, NOTHING, ABSENT}},
                    true},
        RoutingCase{"AsOvmfLeavesTwoBridges",
                    2,
                    {},
                    {{1, INNER, INNER_IDS, REACHED}, {2, UART, UART_IDS, REACHED}},
                    true},
        // QEMU: with secondary/subordinate changed, the UART answers at the new bus and the
        // old one reads ffff.
        RoutingCase{"RenumberedBridgeTakesTheUartToTheNewBus",
                    1,
                    {{0, OUTER, Numbers(0, 2, 2)}},
                    {{2, UART, UART_IDS, REACHED}, {1, UART, NOTHING, ABSENT}},
                    true},
        RoutingCase{"RenumberedInnerBridge",
                    2,
                    {{0, OUTER, Numbers(0, 1, 3)}, {1, INNER, Numbers(1, 3, 3)}},
                    {{3, UART, UART_IDS, REACHED},
                     {2, UART, NOTHING,
                      " (lost on the way to bus 02: no bridge on bus 01 leads to bus 02)"},
                     // Nothing with that device number below the bridge: nothing was missed.
                     {2, 0x07, NOTHING, ABSENT}},
                    true},
        // Both bridges renumbered: the inner one is reached at the outer one's new bus.
        RoutingCase{"RenumberedOuterBridgeTakesTheInnerOneAlong",
                    2,
                    {{0, OUTER, Numbers(0, 5, 6)}, {5, INNER, Numbers(5, 6, 6)}},
                    {{5, INNER, INNER_IDS, REACHED},
                     {6, UART, UART_IDS, REACHED},
                     {1, INNER, NOTHING, ABSENT},
                     {2, UART, NOTHING, ABSENT}},
                    true},
        // QEMU sends a cycle for bus 2 to the bridge whose secondary bus is 2 although its
        // subordinate is 1 (the scenario pci-secondary-above-subordinate, in OVMF).
        RoutingCase{"SecondaryAboveSubordinateTakesItsOwnBus",
                    1,
                    {{0, OUTER, Numbers(0, 2, 1)}},
                    {{2, UART, UART_IDS, REACHED}, {1, UART, NOTHING, ABSENT}},
                    true},
        RoutingCase{"SecondaryAboveSubordinateOnTheInnerBridge",
                    2,
                    {{1, INNER, Numbers(1, 2, 1)}},
                    {{2, UART, UART_IDS, REACHED}},
                    true},
        // Past bus 0 only a bridge's range leads on: the outer bridge's 1..2 does not hold
        // the inner bridge's new bus 3.
        RoutingCase{"BusBeyondTheOuterRange",
                    2,
                    {{1, INNER, Numbers(1, 3, 3)}},
                    {{3, UART, NOTHING,
                      " (lost on the way to 03:03.0: no bridge on bus 00 leads to bus 03)"}},
                    false},
        // A secondary bus of 0 leads nowhere: bus 0 is the host's own, and the bridge's range
        // 0..1 takes bus 1 to a side where no bridge leads on.
        RoutingCase{"SecondaryBusZero",
                    1,
                    {{0, OUTER, Numbers(0, 0, 1)}},
                    {{0, UART, NOTHING,
                      " (lost on the way to 00:03.0: a cycle for bus 00 stays on bus 00, in front "
                      "of bridge 00:04.0)"},
                     {1, UART, NOTHING,
                      " (lost on the way to bus 01: no bridge on bus 00 leads to bus 01)"}},
                    false},
        // A bus that no bridge on bus 0 takes reads all ones with nothing lost on the way.
        RoutingCase{"BusNothingLeadsTo",
                    2,
                    {},
                    {{7, UART, NOTHING, ABSENT}, {0, UART, NOTHING, ABSENT}},
                    true}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// A function added on a bus that nothing leads to yet waits there; once a bridge leads to
// that bus it sits behind the bridge and follows its numbers from then on.
TEST(ConfigurationRoutingTree, AFunctionAddedBeforeItsBridgeIsNumberedFollowsTheBridge) {
  sim::ExpectUnclaimedAccesses Expected;  // bus 1 before the bridge leads there, and after
  sim::ScopedMachine Machine;
  sim::PciFunction &Bridge = Machine->AddPciBridge(0, OUTER, 0);
  Machine->AddPciEndpoint(1, UART, 0).SetIds(0x1B36, 0x0002);
  EXPECT_EQ(ConfigRead(1, UART, 0), NOTHING);
  ConfigWrite(0, OUTER, BUS_NUMBERS, Numbers(0, 1, 1));
  EXPECT_EQ(ConfigRead(1, UART, 0), UART_IDS);
  ConfigWrite(0, OUTER, BUS_NUMBERS, Numbers(0, 4, 4));
  EXPECT_EQ(ConfigRead(4, UART, 0), UART_IDS);
  EXPECT_EQ(ConfigRead(1, UART, 0), NOTHING);
  EXPECT_EQ(Machine->FindPciFunction(4, UART, 0)->UpstreamBridge(), &Bridge);
  EXPECT_EQ(Machine->FindPciFunction(4, UART, 0)->Name(), "04:03.0");
}

// Taking a bridge away leaves what sat behind it waiting at its bus number; a bridge that
// comes to lead there takes it.
TEST(ConfigurationRoutingTree, WhatSatBehindARemovedBridgeGoesBehindTheNextOneThatLeadsThere) {
  sim::ExpectUnclaimedAccesses Expected;  // bus 1 while no bridge leads there
  sim::ScopedMachine Machine;
  Build(*Machine, 1);
  Machine->RemovePciFunction(0, OUTER, 0);
  EXPECT_EQ(ConfigRead(1, UART, 0), NOTHING);
  sim::PciFunction &Other = Machine->AddPciBridge(0, 0x1C, 0);
  Other.SetBusNumbers(0, 1, 1);
  EXPECT_EQ(ConfigRead(1, UART, 0), UART_IDS);
  ConfigWrite(0, 0x1C, BUS_NUMBERS, Numbers(0, 3, 3));
  EXPECT_EQ(ConfigRead(3, UART, 0), UART_IDS);
}

TEST(ConfigurationRoutingTree, MovingAFunctionBelowItselfIsRefused) {
  sim::ScopedMachine Machine;
  Chain World = Build(*Machine, 2);
  EXPECT_THROW(Machine->MovePciFunction(*World.Outer, World.Inner), std::logic_error);
  EXPECT_THROW(Machine->MovePciFunction(*World.Inner, World.Inner), std::logic_error);
  EXPECT_THROW(Machine->MovePciFunction(*World.Outer, Machine->FindPciFunction(2, UART, 0)),
               std::logic_error);
}

}  // namespace
