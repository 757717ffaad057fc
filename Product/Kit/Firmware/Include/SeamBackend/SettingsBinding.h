// In the image the settings are the build's constants: every test of one folds away.
#pragma once

inline constexpr const MODULE_SETTINGS &gSettings = BUILD_SETTINGS;
