// Holds every GoogleTest program of the host build to the machine invariants: each broken rule
// fails the test that was running, with the offending access in the message. Linked into every
// test program (quorvel_add_test), so no test has to ask for it.
#include <gtest/gtest.h>

#include <memory>

#include "Simulation/Invariants/InvariantChecks.h"

namespace {

class MachineInvariantListener : public ::testing::EmptyTestEventListener {
 public:
  void OnTestProgramStart(const ::testing::UnitTest &) override {
    mChecker = std::make_unique<sim::InvariantChecker>(
        [](sim::InvariantChecker::Rule, const std::string &Message) {
          ADD_FAILURE() << "simulated machine invariant broken: " << Message;
        });
  }

  // End events reach the listeners in reverse order, so this runs before the result printer
  // and a failure added here still counts for the test that is ending.
  void OnTestEnd(const ::testing::TestInfo &) override {
    if (mChecker) {
      mChecker->Flush();
    }
  }

  void OnTestProgramEnd(const ::testing::UnitTest &) override { mChecker.reset(); }

 private:
  std::unique_ptr<sim::InvariantChecker> mChecker;
};

// Appended before main() runs InitGoogleTest; the listener list owns it.
[[maybe_unused]] const bool gInvariantListenerInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new MachineInvariantListener);
  return true;
}();

}  // namespace
