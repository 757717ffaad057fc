#include "Simulation/ScopedSettings.h"

namespace {

MODULE_SETTINGS mHostSettings = kBuildSettings;

}  // namespace

const MODULE_SETTINGS &gSettings = mHostSettings;

MODULE_SETTINGS &ScopedSettings::Current() { return mHostSettings; }
