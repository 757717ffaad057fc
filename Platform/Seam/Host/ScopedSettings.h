// A test's own settings: construct one, change fields through ->, and the previous values
// come back when it goes out of scope.
//
//   ScopedSettings Settings;
//   Settings->SerialFifoControl = 0x00;
#pragma once

#include <ModuleSettings.h>

class ScopedSettings {
 public:
  ScopedSettings() : mSaved(gSettings) {}
  ~ScopedSettings() { gSettings = mSaved; }
  ScopedSettings(const ScopedSettings &) = delete;
  ScopedSettings &operator=(const ScopedSettings &) = delete;

  MODULE_SETTINGS *operator->() { return &gSettings; }

 private:
  MODULE_SETTINGS mSaved;
};
