// The guard against polls that can never end. A poll makes progress when the CPU writes
// anything, or when a read returns a value other than the previous read of the same register.
// A run of reads without progress that goes on too long is a fault in the logic or in the
// scenario, and it shows as a failed test instead of a hang.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <utility>

#include "Simulation/SimulatedMachine/Access.h"

namespace sim {

// Thrown when the CPU polls something that never changes (see Machine::SetWaitGuard).
class WaitGuardTripped : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A run of reads without progress trips the guard when it reaches maxStuckReads reads or
// lasts longer than maxStuckNs.
struct WaitGuardLimits {
  uint64_t maxStuckReads = 2'000'000;       // reads with no write and no new value
  uint64_t maxStuckNs = 60'000'000'000ULL;  // simulated time spent in such a run
};

class PollGuard {
 public:
  void SetLimits(WaitGuardLimits limits) { mLimits = limits; }
  WaitGuardLimits Limits() const { return mLimits; }

  void NoteWrite();
  // Throws WaitGuardTripped when this read ends a run that is too long.
  void NoteRead(const Access &access, uint64_t nowNs);

 private:
  [[noreturn]] void Trip(const Access &access, uint64_t nowNs, bool byTime);

  WaitGuardLimits mLimits;
  // The current run of reads without progress.
  uint64_t mStuckReads = 0;
  uint64_t mStuckSinceNs = 0;
  std::map<std::pair<int, uint64_t>, uint64_t> mLastValues;  // (kind, address) -> value
};

}  // namespace sim
