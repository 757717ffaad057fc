// The debugger attached to the machine: counts breakpoints (each resumes at once) and ends
// the assertion dead loop by writing its index, as a person at a debugger would.
#pragma once

#include <cstdint>

namespace sim {

class Debugger {
 public:
  static constexpr uint64_t DEFAULT_RELEASE = 1000;

  // Test face.
  // Release each dead loop after this many passes (0 = never: the wait guard then trips).
  void SetDeadLoopRelease(uint64_t passes) { mRelease = passes; }
  uint64_t Breakpoints() const { return mBreakpoints; }
  uint64_t Resumes() const { return mBreakpoints; }
  uint64_t DeadLoopsEntered() const { return mLoops; }
  uint64_t DeadLoopsReleased() const { return mReleased; }
  uint64_t DeadLoopPasses() const { return mPasses; }  // all loops together

  // CPU face: what the machine reports as the CPU stops or spins.
  void OnBreakpoint() { ++mBreakpoints; }
  // One pass of the dead loop (the first pass of a loop enters it); returns its number within
  // the loop.
  uint64_t OnDeadLoopPass();
  // Whether the debugger ends the loop now; it then writes the index and the loop is left.
  bool ReleasesDeadLoop();
  // The loop is abandoned (the wait guard gave up on it).
  void AbandonDeadLoop() { mInLoop = false; }

 private:
  uint64_t mRelease = DEFAULT_RELEASE;
  uint64_t mBreakpoints = 0;
  uint64_t mLoops = 0;
  uint64_t mReleased = 0;
  uint64_t mPasses = 0;
  uint64_t mPassesThisLoop = 0;
  bool mInLoop = false;
};

}  // namespace sim
