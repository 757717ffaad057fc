// Puts every module global back to its load-time value, as a fresh load of the image would
// find them. Host tests that run start-up code begin with this, so that one test's image
// state never leaks into the next.
#pragma once

#include "Library/DebugPrintMask/DebugPrintMask.h"
#include "Platform/Dxe/Quorvel/Quorvel.h"
#include "Platform/Seam/HobLib.h"
#include "Platform/Seam/UefiServicesTableLib.h"

inline void ResetModuleGlobalsToLoadState() {
  gImageHandle = nullptr;
  gST = nullptr;
  gBS = nullptr;
  gRT = nullptr;
  mHobList = nullptr;
  mIpmiTransport = nullptr;
  mVariableWriteEvent = nullptr;
  mVariableWriteRegistration = nullptr;
  mDebugLevelMask = 0;
  mDebugLevelFinal = FALSE;
  mSavedSystemTable = nullptr;
}
