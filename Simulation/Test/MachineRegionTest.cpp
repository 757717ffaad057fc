// The machine's one table of regions: which model answers where two overlap, how a wide port
// access splits into byte lanes, a device added by one registration, and the 16550's
// interrupt identification as the bus reads it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <Product/Kit/CpuAccess.h>

#include "Simulation/Invariants/InvariantChecks.h"
#include "Simulation/SimulatedMachine/Machine.h"

namespace {

constexpr UINT16 UART0 = 0x3F8;
constexpr UINT16 UART0_IIR = UART0 + 2;
constexpr UINT16 UART0_IER = UART0 + 1;
constexpr UINT16 UART0_SCR = UART0 + 7;
constexpr UINT16 CMOS_INDEX = 0x70;

sim::Access LastAccess(sim::Machine &Machine) { return Machine.Trace().back(); }

struct OverlapCase {
  const char *Name;
  std::function<void(sim::Machine &)> AddDevice;
  UINT16 Port;
  const char *ExpectedWhere;
};

TEST(MachineRegions, WhereTwoRegionsOverlapTheHigherRankAnswers) {
  const std::vector<OverlapCase> Cases = {
      {"a test device stands in front of UART0",
       [](sim::Machine &M) {
         M.AddIoDevice(
             "PROBE", UART0, 8, [](uint64_t, unsigned) { return 0x5Au; }, nullptr);
       },
       UART0_SCR, "PROBE.+0x7"},
      {"a test device stands in front of the PCI address register",
       [](sim::Machine &M) {
         M.AddIoDevice(
             "PROBE", 0xCF8, 4, [](uint64_t, unsigned) { return 0x5Au; }, nullptr);
       },
       0xCF8, "PROBE.+0x0"},
      {"a serial port answers before the CMOS pair",
       [](sim::Machine &M) { M.AddUart("LOW", CMOS_INDEX); }, CMOS_INDEX, "LOW.RBR"},
      {"the standard platform alone", [](sim::Machine &) {}, CMOS_INDEX, "CMOS.INDEX"},
  };
  for (const OverlapCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    sim::ScopedMachine Machine;
    Case.AddDevice(*Machine);
    CpuPortIn8(Case.Port);
    if (Case.Port == 0xCF8) {
      CpuPortIn32(Case.Port);  // the address register itself only takes dwords
    }
    EXPECT_EQ(LastAccess(*Machine).Where(), Case.ExpectedWhere);
    EXPECT_TRUE(Machine->Unclaimed().empty());
  }
}

TEST(MachineRegions, AWidePortAccessReachesByteDevicesOneLaneEach) {
  sim::ScopedMachine Machine;
  Machine->Cmos().Write(0x0A, 0x26);
  CpuPortOut8(CMOS_INDEX, 0x0A);

  // Lane 0 reads the index back, lane 1 the byte it selects; the first lane names the access.
  EXPECT_EQ(CpuPortIn16(CMOS_INDEX), 0x260Au);
  EXPECT_EQ(LastAccess(*Machine).Where(), "CMOS.INDEX...");

  // A lane that nothing decodes floats high while the claimed lane answers.
  Machine->Uart(0).Preprogram(0x03, 1, 0x00, 0x00);
  CpuPortOut8(UART0_SCR, 0x11);
  EXPECT_EQ(CpuPortIn16(UART0_SCR), 0xFF11u);
  EXPECT_EQ(LastAccess(*Machine).Where(), "UART0.SCR...");
  EXPECT_TRUE(Machine->Unclaimed().empty());  // the access as a whole was claimed
}

TEST(MachineRegions, ANewPortDeviceIsOneRegistration) {
  sim::ScopedMachine Machine;
  std::vector<uint32_t> Written;
  uint64_t Base = 0x600;
  sim::Region Device("GPIO", sim::Space::Io, sim::DecodeOrder::Chipset, 0, 4);
  // The window moves with the base, as a device behind a programmable decoder would.
  Device.locate = [&Base]() -> std::optional<uint64_t> { return Base; };
  Device.read = [](sim::BusCycle &Cycle) {
    Cycle.reg = "LEVEL";
    return 0xA5u;
  };
  Device.write = [&Written](sim::BusCycle &Cycle, uint32_t Value) {
    Cycle.reg = "LEVEL";
    Written.push_back(Value);
  };
  const sim::AddressMap::Handle Handle = Machine->AddRegion(Device);

  EXPECT_EQ(CpuPortIn8(0x600), 0xA5);
  CpuPortOut16(0x602, 0x1234);
  EXPECT_EQ(LastAccess(*Machine).Describe(), "io w16 0x602 GPIO.LEVEL <- 0x1234");
  Base = 0x700;
  EXPECT_EQ(CpuPortIn8(0x700), 0xA5);
  EXPECT_THAT(Written, ::testing::ElementsAre(0x1234u));
  EXPECT_TRUE(Machine->Unclaimed().empty());

  Machine->RemoveRegion(Handle);
  {
    sim::ExpectUnclaimedAccesses Expected(0x700, 0x700);
    EXPECT_EQ(CpuPortIn8(0x700), 0xFF);
  }
  EXPECT_EQ(Machine->Unclaimed().size(), 1u);
}

TEST(MachineRegions, ConfigurationCyclesFollowTheFunctionsInTheTable) {
  sim::ScopedMachine Machine;
  Machine->AddPciBridge(0, 0x1C, 0).SetBusNumbers(0, 2, 2);  // the way to bus 2
  const UINT32 Address = 0x80000000u | (2u << 16) | (3u << 11) | (1u << 8);
  CpuPortOut32(0xCF8, Address);
  EXPECT_EQ(CpuPortIn32(0xCFC), 0xFFFFFFFFu);  // nothing at 02:03.1 yet
  EXPECT_EQ(LastAccess(*Machine).reg, "02:03.1+0x00 (absent)");

  Machine->AddPciEndpoint(2, 3, 1).SetIds(0x1E51, 0x0042);
  EXPECT_EQ(CpuPortIn32(0xCFC), 0x00421E51u);
  EXPECT_EQ(LastAccess(*Machine).kind, sim::Access::Kind::PciRead);

  Machine->RemovePciFunction(2, 3, 1);
  EXPECT_EQ(CpuPortIn16(0xCFE), 0xFFFFu);
}

// IIR bits 3:0 with the FIFOs off: the highest-priority enabled source, or 0x01 for none.
struct InterruptCase {
  const char *Name;
  UINT8 Ier;
  std::function<void(sim::Uart16550 &)> Cause;
  UINT8 ExpectedIir;
};

TEST(MachineRegions, IirIdentifiesTheHighestPriorityInterrupt) {
  const std::vector<InterruptCase> Cases = {
      {"nothing enabled", 0x00,
       [](sim::Uart16550 &U) {
         U.Receive({1, 2});
       },
       0x01},
      {"overrun over received data", 0x07,
       [](sim::Uart16550 &U) {
         U.Receive({1, 2});
       },
       0x06},
      {"received data over an empty transmitter", 0x03, [](sim::Uart16550 &U) { U.Receive({1}); },
       0x04},
      {"an empty transmitter", 0x02, [](sim::Uart16550 &) {}, 0x02},
      {"a modem line change", 0x08, [](sim::Uart16550 &U) { U.SetModemLines(true, false); }, 0x00},
      {"a modem line change not enabled", 0x01,
       [](sim::Uart16550 &U) { U.SetModemLines(true, false); }, 0x01},
  };
  for (const InterruptCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    sim::ScopedMachine Machine;
    sim::Uart16550 &Uart = Machine->Uart(0);
    CpuPortOut8(UART0_IER, Case.Ier);
    Case.Cause(Uart);
    EXPECT_EQ(CpuPortIn8(UART0_IIR) & 0x0F, Case.ExpectedIir);
  }
}

TEST(MachineRegions, IerAndMcrKeepOnlyTheirImplementedBits) {
  sim::ScopedMachine Machine;
  CpuPortOut8(UART0_IER, 0xFF);
  CpuPortOut8(UART0 + 4, 0xFF);
  EXPECT_EQ(CpuPortIn8(UART0_IER), 0x0F);
  EXPECT_EQ(CpuPortIn8(UART0 + 4), 0x1F);
}

}  // namespace
