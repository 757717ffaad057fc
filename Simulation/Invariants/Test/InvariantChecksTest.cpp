// The machine invariants catch what they promise to: wrong addresses, CMOS writes and PCI
// configuration sequences that do not clean up, and stay quiet for the real operations.
#include <gtest/gtest.h>
#include <ostream>

#include <functional>
#include <string>
#include <vector>

#include "Product/Kit/CpuAccess.h"
#include "Product/Kit/PciCf8Lib.h"
#include "Simulation/Invariants/InvariantChecks.h"

namespace {

using Rule = sim::InvariantChecker::Rule;

// One case of the table below: Run acts on a fresh machine watched by its own checker, and the
// rules reported by the time both are gone must equal Broken in number and order. An empty Broken
// therefore asserts that the checker stays silent.
struct Scenario {
  const char *Name;
  std::function<void(sim::Machine &)> Run;
  std::vector<Rule> Broken;  // in the order they are reported
};
// A case shows as its name in the test list and in failures, not as its bytes.
void PrintTo(const Scenario &Case, std::ostream *Out) { *Out << Case.Name; }

// A configuration read done by hand, with one step of the clean-up left out.
void SloppyConfigRead(bool RestoreAddress, bool RestoreInterrupts) {
  const bool Enabled = CpuInterruptsEnabled();
  CpuDisableInterrupts();
  // Reading 0xCF8 straight after the disable is the opening by which the checker recognises a
  // configuration operation, so these two steps must stay together and in this order.
  const UINT32 Saved = CpuPortIn32(0xCF8);
  CpuPortOut32(0xCF8, 0x8000F800);
  CpuPortIn32(0xCFC);
  if (RestoreAddress) {
    CpuPortOut32(0xCF8, Saved);
  }
  // Either branch ends in an interrupt event, which closes the operation for the checker. With
  // RestoreInterrupts false the second disable is that event, and it finds the flag off although
  // it was on at entry.
  if (RestoreInterrupts && Enabled) {
    CpuEnableInterrupts();
  } else {
    CpuDisableInterrupts();
  }
}

const Scenario SCENARIOS[] = {
    {"ClaimedAccessesAreFine",
     [](sim::Machine &) {
       CpuPortOut8(0x3FB, 0x03);
       CpuPortIn8(0x71);
     },
     {}},
    {"AnUnclaimedReadBreaksTheRule",
     [](sim::Machine &) { CpuPortIn8(0x3E8); },
     {Rule::UnclaimedAccess}},
    {"AnUnclaimedMemoryWriteBreaksTheRule",
     [](sim::Machine &) { CpuMmioStore32(0xFEE00000, 1); },
     {Rule::UnclaimedAccess}},
    {"ADeclaredRangeCoversOnlyItself",
     [](sim::Machine &) {
       // Both bounds are inclusive: 0x3E8 and 0x3EF are covered and make Seen() 2, while 0x3F0
       // lies one past the end and gives the single report.
       sim::ExpectUnclaimedAccesses Expected(0x3E8, 0x3EF);
       CpuPortIn8(0x3E8);
       CpuPortIn8(0x3EF);
       CpuPortIn8(0x3F0);
       EXPECT_EQ(Expected.Seen(), 2u);
     },
     {Rule::UnclaimedAccess}},
    {"ADeclarationEndsWithItsScope",
     [](sim::Machine &) {
       { sim::ExpectUnclaimedAccesses Expected; }
       CpuPortIn8(0x3E8);
     },
     {Rule::UnclaimedAccess}},
    {"TheCmosDataPortIsNeverWritten",
     [](sim::Machine &) { CpuPortOut8(0x71, 0x00); },
     {Rule::CmosWrite}},
    {"AWordWriteAtTheIndexPortReachesTheDataPortToo",
     [](sim::Machine &) { CpuPortOut16(0x70, 0x0000); },
     {Rule::CmosWrite}},
    {"SelectingACmosIndexIsFine", [](sim::Machine &) { CpuPortOut8(0x70, 0x7A); }, {}},
    {"PciOperationsPutEverythingBack",
     [](sim::Machine &Machine) {
       // A nonzero address is left in 0xCF8 so that an operation restoring a fixed 0 would be
       // caught.
       CpuPortOut32(0xCF8, 0x80001234);
       PciRead8(PciAddress(PciBus{0}, PciDevice{0x1F}, PciFunction{0}, 0x80));
       // The second operation starts with interrupts already off, so it has to leave them off.
       Machine.SetInterruptsEnabled(false);
       PciOr16(PciAddress(PciBus{0}, PciDevice{0x1F}, PciFunction{0}, 0x80), 0);
     },
     {}},
    {"AnOperationThatLeavesCf8Changed",
     [](sim::Machine &) { SloppyConfigRead(/*RestoreAddress=*/false, true); },
     {Rule::PciAddressLatch}},
    {"AnOperationThatLeavesInterruptsOff",
     [](sim::Machine &) { SloppyConfigRead(true, /*RestoreInterrupts=*/false); },
     {Rule::PciInterruptFlag}},
    {"AnOperationEnteredWithInterruptsOffMustNotTurnThemOn",
     [](sim::Machine &Machine) {
       Machine.SetInterruptsEnabled(false);
       CpuDisableInterrupts();
       CpuPortIn32(0xCF8);
       CpuPortOut32(0xCF8, 0x8000F800);
       CpuPortIn32(0xCFC);
       // This puts back the 0 that the scenario expects 0xCF8 to have held, leaving the enable
       // below as the only broken rule.
       CpuPortOut32(0xCF8, 0);
       CpuEnableInterrupts();
     },
     {Rule::PciInterruptFlag}},
};

class MachineInvariants : public ::testing::TestWithParam<Scenario> {};

TEST_P(MachineInvariants, ReportExactlyTheBrokenRules) {
  std::vector<Rule> Reported;
  std::vector<std::string> Messages;
  {
    // Declared before the machine so that it outlives it and still sees the machine's end. It also
    // stands in for the program-wide checker meanwhile, so deliberate violations land in Reported
    // instead of failing the test.
    sim::InvariantChecker Checker([&](Rule Broken, const std::string &Message) {
      Reported.push_back(Broken);
      Messages.push_back(Message);
    });
    sim::ScopedMachine Machine;
    GetParam().Run(*Machine);
  }
  EXPECT_EQ(Reported, GetParam().Broken) << ::testing::PrintToString(Messages);
}

// GoogleTest requires these names to be unique and free of spaces and punctuation, which limits
// what Scenario::Name may hold.
INSTANTIATE_TEST_SUITE_P(Rules, MachineInvariants, ::testing::ValuesIn(SCENARIOS),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST(MachineInvariantReports, NameTheAccessAndSummariseRepeats) {
  std::vector<std::string> Messages;
  {
    sim::InvariantChecker Checker(
        [&](Rule, const std::string &Message) { Messages.push_back(Message); });
    sim::ScopedMachine Machine;
    // Eight equal violations pass the limit of five detailed reports, so the remaining 8 - 5 = 3
    // arrive as one summary, six messages in all.
    for (int Read = 0; Read < 8; ++Read) {
      CpuPortIn8(0x3E8);
    }
  }
  // Fatal on a mismatch, because the checks below index into Messages and would be undefined on an
  // empty vector.
  ASSERT_EQ(Messages.size(), sim::InvariantChecker::DETAILED_REPORTS + 1);
  EXPECT_NE(Messages[0].find("io r8 0x3E8 (unclaimed) -> 0xFF"), std::string::npos) << Messages[0];
  EXPECT_EQ(Messages.back(), "unclaimed access: 3 more like the above");
}

}  // namespace
