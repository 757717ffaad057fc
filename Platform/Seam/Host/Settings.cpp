/*
 * Defines the host's mutable settings object, starting from the build's values.
 */
#include <ModuleSettings.h>

MODULE_SETTINGS gSettings = kBuildSettings;
