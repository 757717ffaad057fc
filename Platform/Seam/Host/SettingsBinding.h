// On the host the settings are a mutable copy of the build's values, so that a test can try
// others. Change them only through ScopedSettings, which puts the build's values back.
#pragma once

extern MODULE_SETTINGS gSettings;
