// LPC decode and Super I/O set-up on the simulated chipset.
#include "Product/Library/PlatformSerialBringUp/PlatformSerialBringUp.h"

#include <gtest/gtest.h>

#include <iomanip>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "Simulation/Invariants/InvariantChecks.h"
#include "Simulation/ScopedSettings.h"
#include "Simulation/SimulatedMachine/Machine.h"
#include "Simulation/TraceSteps.h"

namespace {

using Kind = sim::Access::Kind;

using sim::Step;

// Keeps port and memory accesses in trace order and drops other kinds, such as interrupt-disable
// events, so that a test can compare the whole bus sequence as text.
std::vector<std::string> BusSteps(const sim::Machine &Machine) {
  std::vector<std::string> Steps;
  for (const sim::Access &Access : Machine.Trace()) {
    if (Access.kind == Kind::IoRead || Access.kind == Kind::IoWrite ||
        Access.kind == Kind::MmioRead || Access.kind == Kind::MmioWrite) {
      Steps.push_back(Step(Access));
    }
  }
  return Steps;
}

// Joins the parts in the order given; an empty part adds nothing. The parts are copied in, so a
// caller may assign the result back to one of them.
std::vector<std::string> Concat(std::vector<std::vector<std::string>> Parts) {
  std::vector<std::string> All;
  for (const auto &Part : Parts) {
    All.insert(All.end(), Part.begin(), Part.end());
  }
  return All;
}

// The chipset part of the bring-up with the standard sideband BAR (0xFD000004) and sideband
// registers that read 0.
const std::vector<std::string> LPC_DECODE_STEPS = {
    "w32 CF8=8000F910",       "r32 CFC",          "mr32 FDEF2770",
    "mw32 FDEF2770=00001010", "mr32 FDEF2774",    "mw32 FDEF2774=0000000B",
    "w32 CF8=8000F880",       "w32 CFC=340B1010",
};

// Each group selects a logical device through register 07, then points the index at register 30
// before reading the data port. Without the select, the read would hit whichever device was
// selected last.
const std::vector<std::string> ACTIVATION_READS = {
    "w8 4E=07", "w8 4F=03", "w8 4E=30", "r8 4F",  // logical device 3
    "w8 4E=07", "w8 4F=02", "w8 4E=30", "r8 4F",  // logical device 2
};

// Ten index/data pairs make twenty writes. Register 30 comes last for each device, so that its
// base and IRQ are in place before it is activated.
const std::vector<std::string> UART_TABLE_WRITES = {
    "w8 4E=07", "w8 4F=03", "w8 4E=60", "w8 4F=03", "w8 4E=61", "w8 4F=F8", "w8 4E=70",
    "w8 4F=04", "w8 4E=30", "w8 4F=01", "w8 4E=07", "w8 4F=02", "w8 4E=60", "w8 4F=02",
    "w8 4E=61", "w8 4F=F8", "w8 4E=70", "w8 4F=03", "w8 4E=30", "w8 4F=01",
};

struct SuperIoCase {
  const char *Name;
  bool Absent;
  // This and Device2Activation are not applied when Absent is set.
  UINT8 Device3Activation;
  UINT8 Device2Activation;
  bool ExpectTable;
};

// Test names in listings and failures, instead of the parameter's bytes.
void PrintTo(const SuperIoCase &Case, std::ostream *Out) { *Out << Case.Name; }

class SuperIoBringUp : public ::testing::TestWithParam<SuperIoCase> {};

TEST_P(SuperIoBringUp, ReadsBothActivationBytesThenWritesTableOnlyWhenNeitherIsActive) {
  // Expected: one case has no Super I/O answering at 0x4E/0x4F.
  sim::ExpectUnclaimedAccesses ExpectedUnclaimed;
  const SuperIoCase &Case = GetParam();
  sim::ScopedMachine Machine;
  Machine->SuperIo().SetAbsent(Case.Absent);
  if (!Case.Absent) {
    Machine->SuperIo().SetRegister(3, 0x30, Case.Device3Activation);
    Machine->SuperIo().SetRegister(2, 0x30, Case.Device2Activation);
  }

  EXPECT_EQ(PlatformSerialBringUp(), EFI_SUCCESS);

  // Both activation reads are expected in every case, so code that stopped after finding device 3
  // active would fail. The full sequence is 8 + 8 = 16 steps, or 36 with the table.
  std::vector<std::string> Expected = Concat({LPC_DECODE_STEPS, ACTIVATION_READS});
  if (Case.ExpectTable) {
    Expected = Concat({Expected, UART_TABLE_WRITES});
  }
  EXPECT_EQ(BusSteps(*Machine), Expected);

  // With no Super I/O present the table writes still appear on the bus, but there is no device
  // state to check.
  if (Case.ExpectTable && !Case.Absent) {
    const sim::SuperIo &SuperIo = Machine->SuperIo();
    EXPECT_EQ(SuperIo.IoBase(3), 0x3F8);
    EXPECT_EQ(SuperIo.Irq(3), 4);
    EXPECT_TRUE(SuperIo.Active(3));
    EXPECT_EQ(SuperIo.IoBase(2), 0x2F8);
    EXPECT_EQ(SuperIo.Irq(2), 3);
    EXPECT_TRUE(SuperIo.Active(2));
    // The table ends with device 2, and nothing selects another device afterwards.
    EXPECT_EQ(SuperIo.Selected(), 2);
  }
}

// Activation is compared for equality with 0x01, not tested as a bit: 0x03 has bit 0 set, yet both
// devices count as inactive and the table is written. An absent chip must not read as active
// either.
INSTANTIATE_TEST_SUITE_P(
    ActivationStates, SuperIoBringUp,
    ::testing::Values(SuperIoCase{"NeitherActive", false, 0x00, 0x00, true},
                      SuperIoCase{"Device3Active", false, 0x01, 0x00, false},
                      SuperIoCase{"Device2Active", false, 0x00, 0x01, false},
                      SuperIoCase{"OnlyExactlyOneCountsAsActive", false, 0x03, 0x03, true},
                      SuperIoCase{"NoSuperIoAnswering", true, 0x00, 0x00, true}),
    [](const auto &Info) { return std::string(Info.param.Name); });

struct SidebandCase {
  const char *Name;
  bool Absent;
  // The low 8 bits are masked off before use: 0xFE0000AC gives base 0xFE000000, so the decode copy
  // is at 0xFEEF2770.
  UINT32 Bar;
  UINT32 DecodeBefore;
  UINT32 EnableBefore;
  bool ExpectSidebandWrites;
  // The two After values are compared only when ExpectSidebandWrites is true.
  UINT32 DecodeAfter;
  UINT32 EnableAfter;
};

void PrintTo(const SidebandCase &Case, std::ostream *Out) { *Out << Case.Name; }

class SidebandDecode : public ::testing::TestWithParam<SidebandCase> {};

TEST_P(SidebandDecode, UpdatesOnlyTheMaskedBitsAndAlwaysReplacesTheLpcDword) {
  const SidebandCase &Case = GetParam();
  sim::ScopedMachine Machine;
  sim::Sideband &Sideband = Machine->Sideband();
  if (Case.Absent) {
    Sideband.SetAbsent(true);
  } else {
    Sideband.SetBar(Case.Bar);
  }
  Sideband.SetDecode(Case.DecodeBefore);
  Sideband.SetEnable(Case.EnableBefore);
  // Starting from all ones separates replacing from merging: any bit kept from the old dword would
  // show up in the 0x340B1010 check below.
  Machine->FindPciFunction(0, 31, 0)->Write32(0x80, 0xFFFFFFFF);
  // Both devices start inactive so that the table gets written and the Active checks at the end
  // have something to prove.
  Machine->SuperIo().SetRegister(3, 0x30, 0x00);
  Machine->SuperIo().SetRegister(2, 0x30, 0x00);

  EXPECT_EQ(PlatformSerialBringUp(), EFI_SUCCESS);

  // The two raw mechanism #1 pairs, never a save/restore of 0xCF8 and never with interrupts
  // turned off.
  std::vector<std::string> ConfigPortSteps;
  for (const sim::Access &Access : Machine->Trace()) {
    if ((Access.kind == Kind::IoRead || Access.kind == Kind::IoWrite) &&
        (Access.address == 0xCF8 || Access.address == 0xCFC)) {
      ConfigPortSteps.push_back(Step(Access));
    }
  }
  EXPECT_EQ(ConfigPortSteps, (std::vector<std::string>{"w32 CF8=8000F910", "r32 CFC",
                                                       "w32 CF8=8000F880", "w32 CFC=340B1010"}));
  EXPECT_TRUE(Machine->Trace(Kind::InterruptsDisabled).empty());
  // The latch still holds the second select, which confirms that the earlier address was not put
  // back.
  EXPECT_EQ(Machine->PciConfigAddressLatch(), 0x8000F880u);
  EXPECT_EQ(Machine->LpcDecodeDword(), 0x340B1010u);

  const size_t MmioAccesses =
      Machine->Trace(Kind::MmioRead).size() + Machine->Trace(Kind::MmioWrite).size();
  if (Case.ExpectSidebandWrites) {
    // Two read-modify-write updates, each one read and one write.
    EXPECT_EQ(MmioAccesses, 4u);
    EXPECT_EQ(Sideband.Decode(), Case.DecodeAfter);
    EXPECT_EQ(Sideband.Enable(), Case.EnableAfter);
  } else {
    EXPECT_EQ(MmioAccesses, 0u);
  }
  EXPECT_TRUE(Machine->Unclaimed().empty());

  // The Super I/O set-up does not depend on the sideband.
  EXPECT_TRUE(Machine->SuperIo().Active(3));
  EXPECT_TRUE(Machine->SuperIo().Active(2));
}

// Decode bits under mask 0x1377 are cleared before 0x1010 is set: 0xFFFFFFFF becomes 0xFFFFEC88,
// then 0xFFFFFC98. For the enables, mask 0x000F lets through just 0xB of 0x340B, so 0x12345674
// becomes 0x1234567B. BAR 0x000000FC is nonzero as read but 0 once masked, so it must be skipped
// like an absent bridge.
INSTANTIATE_TEST_SUITE_P(
    Sideband, SidebandDecode,
    ::testing::Values(SidebandCase{"AllBitsSet", false, 0xFD000004, 0xFFFFFFFF, 0xFFFFFFFF, true,
                                   0xFFFFFC98, 0xFFFFFFFB},
                      SidebandCase{"OutsideBitsSurvive", false, 0xFD000004, 0x12340367, 0x12345674,
                                   true, 0x12341010, 0x1234567B},
                      SidebandCase{"OtherBase", false, 0xFE0000AC, 0x00000000, 0x00000000, true,
                                   0x00001010, 0x0000000B},
                      SidebandCase{"BridgeAbsent", true, 0, 0, 0, false, 0, 0},
                      SidebandCase{"BarUnprogrammed", false, 0x000000FC, 0, 0, false, 0, 0}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// Another platform's decode values: the sideband takes each value through its own mask, and
// the LPC dword is the enables over the ranges, whole, without the masks.
TEST(LpcDecodeSettings, OtherValuesGoThroughTheirMasksAndIntoTheLpcDword) {
  ScopedSettings Settings;
  Settings->LpcIoDecodeRanges = 0x0070;
  Settings->LpcIoDecodeMask = 0x0037;
  Settings->LpcIoEnables = 0x3C0F;
  Settings->LpcIoEnablesMask = 0x0003;
  sim::ScopedMachine Machine;
  Machine->Sideband().SetBar(0xFD000004);
  Machine->Sideband().SetDecode(0xFFFFFFFF);
  Machine->Sideband().SetEnable(0x00000000);

  EXPECT_EQ(PlatformSerialBringUp(), EFI_SUCCESS);

  EXPECT_EQ(Machine->Sideband().Decode(), (0xFFFFFFFFu & ~0x0037u) | (0x0070u & 0x0037u));
  EXPECT_EQ(Machine->Sideband().Enable(), 0x0003u);
  EXPECT_EQ(Machine->LpcDecodeDword(), 0x3C0F0070u);
}

}  // namespace
