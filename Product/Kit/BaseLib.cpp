#include "Product/Kit/BaseLib.h"

#include "Product/Kit/CpuAccess.h"
#include "Product/Kit/DebugLib.h"

void CpuBreakpoint() { CpuBreakpointTrap(); }

BOOLEAN SaveAndDisableInterrupts() {
  BOOLEAN InterruptState = CpuInterruptsEnabled();
  CpuDisableInterrupts();
  return InterruptState;
}

BOOLEAN SetInterruptState(BOOLEAN InterruptState) {
  if (InterruptState) {
    CpuEnableInterrupts();
  } else {
    CpuDisableInterrupts();
  }
  return InterruptState;
}

UINTN AsciiStrLen(const CHAR8 *String) {
  ASSERT(String != NULL);
  if (String == nullptr) {
    return 0;
  }
  // The bound is the longest string allowed: each character is counted against it before it
  // is added, so a string of exactly MaximumAsciiStringLength characters passes.
  UINTN Length = 0;
  while (String[Length] != '\0') {
    if (gSettings.MaximumAsciiStringLength != 0) {
      ASSERT(Length < gSettings.MaximumAsciiStringLength);
    }
    Length++;
  }
  return Length;
}

BOOLEAN CompareGuid(const EFI_GUID *Guid1, const EFI_GUID *Guid2) {
  const auto *Left = reinterpret_cast<const UINT8 *>(Guid1);
  const auto *Right = reinterpret_cast<const UINT8 *>(Guid2);
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); Index++) {
    if (Left[Index] != Right[Index]) {
      return FALSE;
    }
  }
  return TRUE;
}
