// Watching the reads of a poll for progress.
#include "Simulation/SimulatedMachine/WaitGuard.h"

#include <string>

#include "Simulation/SimulatedMachine/MachineInternal.h"

namespace sim {

// Any write counts as progress. Forgetting the values too makes the next read of each register a
// first reading, which cannot be stuck.
void PollGuard::NoteWrite() {
  mStuckReads = 0;
  mLastValues.clear();
}

void PollGuard::NoteRead(const Access &access, uint64_t nowNs) {
  // Kind and width are part of the key: address 0x60 read with width 1 gives 0x60 << 3 | 1 =
  // 0x301.
  const auto key = std::make_pair(int(access.kind), access.address << 3 | access.width);
  const auto found = mLastValues.find(key);
  if (found == mLastValues.end() || found->second != access.value) {
    mLastValues[key] = access.value;
    mStuckReads = 0;
    return;
  }
  // The clock starts at the first repeated read, not at the read that first returned the value.
  if (mStuckReads == 0) {
    mStuckSinceNs = nowNs;
  }
  ++mStuckReads;
  if (mStuckReads >= mLimits.maxStuckReads) {
    Trip(access, nowNs, false);
  }
  // Reached only below the read limit, since Trip throws.
  if (nowNs - mStuckSinceNs > mLimits.maxStuckNs) {
    Trip(access, nowNs, true);
  }
}

void PollGuard::Trip(const Access &access, uint64_t nowNs, bool byTime) {
  const std::string where =
      access.Claimed()
          ? access.Where() + " (" + Hex(access.address) + ")"
          : "unclaimed " + std::string(access.kind == Access::Kind::IoRead ? "port " : "") +
                Hex(access.address);
  // Copied before the reset, because the message needs it.
  const uint64_t reads = mStuckReads;
  const uint64_t elapsedUs = (nowNs - mStuckSinceNs) / 1000;
  mStuckReads = 0;
  mLastValues.clear();
  std::string message = "wait guard: " + std::to_string(reads) + " reads of " + where +
                        " returned " + HexOfWidth(access.value, access.width) + " with no progress";
  message += byTime ? " for " + std::to_string(elapsedUs) + " us of simulated time"
                    : " (no write, no new value)";
  throw WaitGuardTripped(message);
}

}  // namespace sim
