/*
 * Keeps the host's one settings record, read through gSettings, changed through ScopedSettings.
 */
#include "Simulation/ScopedSettings.h"

namespace {

MODULE_SETTINGS mHostSettings = BUILD_SETTINGS;

}  // namespace

const MODULE_SETTINGS &gSettings = mHostSettings;

MODULE_SETTINGS &ScopedSettings::Current() { return mHostSettings; }
