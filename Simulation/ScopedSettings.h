// A test's own settings, the one way the host changes them: construct one (from the values
// in force, or from a whole record), change fields through ->, and the previous values come
// back when it goes out of scope.
//
//   ScopedSettings Settings;
//   Settings->SerialFifoControl = 0x00;
#pragma once

#include <ModuleSettings.h>

class ScopedSettings {
 public:
  ScopedSettings() : mSaved(Current()) {}
  explicit ScopedSettings(const MODULE_SETTINGS &Values) : mSaved(Current()) { Current() = Values; }
  ~ScopedSettings() { Current() = mSaved; }
  ScopedSettings(const ScopedSettings &) = delete;
  ScopedSettings &operator=(const ScopedSettings &) = delete;

  MODULE_SETTINGS *operator->() { return &Current(); }

 private:
  // The record gSettings names; only a scope may change it (Settings.cpp).
  static MODULE_SETTINGS &Current();

  MODULE_SETTINGS mSaved;
};
