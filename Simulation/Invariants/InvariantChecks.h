// Rules the simulated machine holds all code under test to, in every host test and fuzz run:
//
//   - Every bus access reaches a device model. On a real board an access that nothing decodes
//     is lost (a read floats to all ones), so one that the logic makes is a wrong address, not
//     a harmless probe. A test that means to reach an empty address says so with a live
//     ExpectUnclaimedAccesses.
//   - Every access meant for a device behind PCI-to-PCI bridges gets through them. A bridge
//     whose decode bit, window, bus range or power state does not pass the cycle on loses it
//     (a read floats to all ones, a write goes nowhere), which on the board is a setting the
//     device never got. ExpectUnclaimedAccesses covers these too.
//   - CMOS is never written: its RAM holds the platform's settings, and the module only ever
//     selects an index and reads.
//   - A PCI configuration operation leaves port 0xCF8 and the interrupt flag as it found them,
//     because an interrupt handler may be in the middle of its own 0xCF8/0xCFC pair.
//
// The checks watch the bus as it happens (Machine's AccessObserver), so they see accesses the
// trace no longer keeps or that a test cleared. A PCI configuration operation is recognised by
// its opening: interrupts disabled, then 0xCF8 read to be saved. It ends at the next change of
// the interrupt flag, which is where the flag must be back and 0xCF8 must hold the saved value.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "Simulation/SimulatedMachine/Machine.h"

namespace sim {

// While one lives, unclaimed accesses to addresses in [first, last] (port or physical address,
// or bus<<20|dev<<15|fn<<12|reg for a configuration cycle; by default any address), and
// accesses lost at a bridge there, are expected and do not break the rules. Declare it in the test
// that means the access, around the code that makes it.
class ExpectUnclaimedAccesses {
 public:
  ExpectUnclaimedAccesses();
  ExpectUnclaimedAccesses(uint64_t first, uint64_t last);
  ~ExpectUnclaimedAccesses();
  ExpectUnclaimedAccesses(const ExpectUnclaimedAccesses &) = delete;
  ExpectUnclaimedAccesses &operator=(const ExpectUnclaimedAccesses &) = delete;

  bool Covers(uint64_t address) const { return address >= mFirst && address <= mLast; }
  // How many unclaimed accesses this declaration covered.
  uint64_t Seen() const { return mSeen; }

 private:
  friend class InvariantChecker;
  uint64_t mFirst;
  uint64_t mLast;
  uint64_t mSeen = 0;
  ExpectUnclaimedAccesses *mOuter;
};

// Observes every machine and reports each broken rule through the callback given, as it
// happens, with the offending access decoded. Installed for its lifetime; only one at a time.
class InvariantChecker : public AccessObserver {
 public:
  enum class Rule { UnclaimedAccess, LostAtBridge, CmosWrite, PciAddressLatch, PciInterruptFlag };
  using Report = std::function<void(Rule rule, const std::string &message)>;

  // Detailed reports per rule and machine before the rest are only counted.
  static constexpr uint64_t DETAILED_REPORTS = 5;

  explicit InvariantChecker(Report report);
  ~InvariantChecker() override;
  InvariantChecker(const InvariantChecker &) = delete;
  InvariantChecker &operator=(const InvariantChecker &) = delete;

  void OnAccess(Machine &machine, const Access &access) override;
  void OnMachineDestroyed(Machine &machine) override;

  // Reports what each live machine has only counted so far and starts counting afresh (the
  // end of a test).
  void Flush();
  // Broken rules seen since construction, counted ones included.
  uint64_t Violations() const { return mViolations; }

  static const char *RuleName(Rule rule);

 private:
  enum class PciPhase { Idle, AfterCli, InOperation };
  struct MachineState {
    PciPhase phase = PciPhase::Idle;
    bool interruptsBefore = false;
    uint32_t cf8Before = 0;
    std::map<Rule, uint64_t> counted;  // violations per rule, detailed ones included
  };

  void Break(MachineState &state, Rule rule, const std::string &message);
  void EndPciOperation(Machine &machine, MachineState &state, const Access &closing);
  void Summarise(MachineState &state);

  Report mReport;
  AccessObserver *mPrevious;
  std::map<const Machine *, MachineState> mMachines;
  uint64_t mViolations = 0;
};

}  // namespace sim
