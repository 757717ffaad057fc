/*
 * Judges each access a simulated machine reports and passes broken rules to a callback. OnAccess
 * first checks that the access reached a device, consulting the chain of live
 * ExpectUnclaimedAccesses scopes, then checks for CMOS writes, then advances a small per-machine
 * state that recognises PCI configuration operations. Break counts each violation and reports the
 * first few in detail; Summarise later reports the rest as a number, from Flush or when the
 * machine is destroyed. The scope chain is a plain global shared by all machines, so scopes must
 * end in the reverse order of their creation.
 */
#include "Simulation/Invariants/InvariantChecks.h"

#include <cstdio>

namespace sim {
namespace {

constexpr uint16_t CMOS_DATA_PORT = 0x71;
constexpr uint16_t PCI_ADDRESS_PORT = 0xCF8;

// Innermost live declaration; each links to the one it was declared inside.
ExpectUnclaimedAccesses *gInnermostExpectation = nullptr;

// Other kinds of access are not held to the unclaimed rule, but OnAccess still reports them when
// they are marked lost.
bool IsBusAccess(const Access &access) {
  switch (access.kind) {
    case Access::Kind::IoRead:
    case Access::Kind::IoWrite:
    case Access::Kind::MmioRead:
    case Access::Kind::MmioWrite:
      return true;
    default:
      return false;
  }
}

bool IsInterruptFlagChange(const Access &access) {
  return access.kind == Access::Kind::InterruptsDisabled ||
         access.kind == Access::Kind::InterruptsEnabled;
}

std::string Hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

const char *FlagText(bool enabled) { return enabled ? "enabled" : "disabled"; }

}  // namespace

ExpectUnclaimedAccesses::ExpectUnclaimedAccesses() : ExpectUnclaimedAccesses(0, UINT64_MAX) {}

// Both ends of the range are included. The new scope goes to the head of the chain, so it is asked
// before the ones around it.
ExpectUnclaimedAccesses::ExpectUnclaimedAccesses(uint64_t first, uint64_t last)
    : mFirst(first), mLast(last), mOuter(gInnermostExpectation) {
  gInnermostExpectation = this;
}

ExpectUnclaimedAccesses::~ExpectUnclaimedAccesses() {
  // Declarations are scoped objects, so they end innermost first.
  gInnermostExpectation = mOuter;
}

// Takes over as access observer and keeps the previous one, which the destructor puts back.
// Destruction does not report counts still held back; Flush does.
InvariantChecker::InvariantChecker(Report report)
    : mReport(std::move(report)), mPrevious(SetAccessObserver(this)) {}

InvariantChecker::~InvariantChecker() { SetAccessObserver(mPrevious); }

const char *InvariantChecker::RuleName(Rule rule) {
  switch (rule) {
    case Rule::UnclaimedAccess:
      return "unclaimed access";
    case Rule::LostAtBridge:
      return "access lost at a bridge";
    case Rule::CmosWrite:
      return "CMOS written";
    case Rule::PciAddressLatch:
      return "0xCF8 not restored";
    case Rule::PciInterruptFlag:
      return "interrupt flag not restored";
  }
  return "?";
}

// The count is raised before the comparison, so violations 1 to 5 are reported and the sixth is
// only counted. mViolations includes both.
void InvariantChecker::Break(MachineState &state, Rule rule, const std::string &message) {
  ++mViolations;
  if (++state.counted[rule] <= DETAILED_REPORTS) {
    mReport(rule, std::string(RuleName(rule)) + ": " + message);
  }
}

void InvariantChecker::OnAccess(Machine &machine, const Access &access) {
  MachineState &state = mMachines[&machine];

  const bool lost = !access.lost.empty();
  // A lost access is reported as lost at a bridge, never also as unclaimed.
  if (lost || (IsBusAccess(access) && !access.Claimed())) {
    bool expected = false;
    // Walks outwards and stops at the first scope that covers the address, so an access adds to
    // one Seen count only. An outer scope still applies when the inner range misses.
    for (ExpectUnclaimedAccesses *scope = gInnermostExpectation; scope != nullptr;
         scope = scope->mOuter) {
      if (scope->Covers(access.address)) {
        ++scope->mSeen;
        expected = true;
        break;
      }
    }
    if (!expected && lost) {
      Break(state, Rule::LostAtBridge,
            access.Describe() +
                " (the device is there, but a bridge in front of it does not pass the cycle "
                "on; a test that means it declares a sim::ExpectUnclaimedAccesses)");
    } else if (!expected) {
      Break(state, Rule::UnclaimedAccess,
            access.Describe() +
                " (no device decodes it; a test that means to reach it declares a "
                "sim::ExpectUnclaimedAccesses, Simulation/Invariants/InvariantChecks.h)");
    }
  }

  // Tests whether the write overlaps the port, not just where it starts: a two-byte write at 0x70
  // covers 0x70 and 0x71 and is caught.
  if (access.kind == Access::Kind::IoWrite && access.address <= CMOS_DATA_PORT &&
      CMOS_DATA_PORT < access.address + access.width) {
    Break(state, Rule::CmosWrite, access.Describe());
  }

  // The PCI configuration operation: cli, save 0xCF8, address, data, restore 0xCF8, flag back.
  if (IsInterruptFlagChange(access)) {
    // Either kind of flag change closes an open operation. A second disable does so too and does
    // not open a new one.
    if (state.phase == PciPhase::InOperation) {
      EndPciOperation(machine, state, access);
      state.phase = PciPhase::Idle;
    } else if (access.kind == Access::Kind::InterruptsDisabled) {
      state.phase = PciPhase::AfterCli;
      // The value of a disable event tells whether interrupts were enabled before it;
      // EndPciOperation compares against this.
      state.interruptsBefore = access.value != 0;
    } else {
      state.phase = PciPhase::Idle;
    }
    return;
  }
  // Only the access right after the disable can open an operation, and it must be a four-byte read
  // of 0xCF8. Anything else returns to Idle, so interrupts disabled for other work are not judged.
  if (state.phase == PciPhase::AfterCli) {
    if (access.kind == Access::Kind::IoRead && access.address == PCI_ADDRESS_PORT &&
        access.width == 4) {
      state.phase = PciPhase::InOperation;
      state.cf8Before = uint32_t(access.value);
    } else {
      state.phase = PciPhase::Idle;
    }
  }
}

// Compares the machine's current latch and the closing event with what was saved at the opening.
// The two checks are independent, so one operation can break both rules.
void InvariantChecker::EndPciOperation(Machine &machine, MachineState &state,
                                       const Access &closing) {
  const uint32_t latch = machine.PciConfigAddressLatch();
  if (latch != state.cf8Before) {
    Break(state, Rule::PciAddressLatch,
          "a PCI configuration operation found 0xCF8 holding " + Hex32(state.cf8Before) +
              " and left " + Hex32(latch));
  }
  const bool after = closing.kind == Access::Kind::InterruptsEnabled;
  if (after != state.interruptsBefore) {
    Break(state, Rule::PciInterruptFlag,
          std::string("a PCI configuration operation entered with interrupts ") +
              FlagText(state.interruptsBefore) + " and left them " + FlagText(after));
  }
}

// With 8 violations of a rule, 5 were reported in detail and this adds "3 more like the above".
// Zeroing the count lets the next test get detailed reports again.
void InvariantChecker::Summarise(MachineState &state) {
  for (auto &[rule, count] : state.counted) {
    if (count > DETAILED_REPORTS) {
      mReport(rule, std::string(RuleName(rule)) + ": " + std::to_string(count - DETAILED_REPORTS) +
                        " more like the above");
    }
    count = 0;
  }
}

void InvariantChecker::OnMachineDestroyed(Machine &machine) {
  const auto found = mMachines.find(&machine);
  if (found == mMachines.end()) {
    return;
  }
  // Must come before Summarise, so that this violation is included if it is past the detailed
  // limit.
  if (found->second.phase == PciPhase::InOperation) {
    Break(found->second, Rule::PciInterruptFlag,
          "a PCI configuration operation was still open (interrupts never restored) when the "
          "machine ended");
  }
  Summarise(found->second);
  // States are keyed by address, so a later machine at the same address must not inherit this one.
  mMachines.erase(found);
}

// Resets only the counts; the phase and saved values stay, so an operation open across a flush is
// still checked.
void InvariantChecker::Flush() {
  for (auto &[machine, state] : mMachines) {
    Summarise(state);
  }
}

}  // namespace sim
