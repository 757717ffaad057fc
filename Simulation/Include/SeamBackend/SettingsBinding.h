// On the host the settings are a copy of the build's values that a test may replace for its
// own duration. The logic sees it read-only; ScopedSettings is the one way to change it, and
// it puts the previous values back.
#pragma once

extern const MODULE_SETTINGS &gSettings;
