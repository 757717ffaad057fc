// Puts the image's state back as a fresh load of the image would find it, in one call. Host
// tests and tools that run start-up code begin with this, so that one run's image state never
// leaks into the next. Each library owns its state and its reset; this is the one list of
// them. ImageStateTest holds the list to every writable global of the product library: one
// that a reset here leaves out fails it by name.
#pragma once

#include "Product/Driver/Quorvel/Quorvel.h"
#include "Product/Kit/HobLib.h"
#include "Product/Kit/UefiServicesTableLib.h"
#include "Product/Library/DebugPrintMask/DebugPrintMask.h"
#include "Product/Library/DualUartConsole/SerialPortLib.h"

inline void ResetModuleGlobalsToLoadState() {
  UefiServicesTableLibResetState();
  HobLibResetState();
  DebugPrintMaskResetState();
  SystemGuidDriverResetState();
  SerialConsoleResetState();
}
