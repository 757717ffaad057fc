// The simulated debugger's view of the assertion dead loop.
#include "Simulation/SimulatedMachine/Debugger.h"

namespace sim {

uint64_t Debugger::OnDeadLoopPass() {
  if (!mInLoop) {
    mInLoop = true;
    mPassesThisLoop = 0;
    ++mLoops;
  }
  ++mPassesThisLoop;
  ++mPasses;
  return mPassesThisLoop;
}

bool Debugger::ReleasesDeadLoop() {
  if (mRelease == 0 || mPassesThisLoop < mRelease) {
    return false;
  }
  mInLoop = false;
  ++mReleased;
  return true;
}

}  // namespace sim
