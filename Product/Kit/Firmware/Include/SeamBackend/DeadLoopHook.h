// In the image nothing acts on a pass of the dead loop: only a debugger writing the loop
// index ends it. Inline and empty, so the loop compiles to a bare poll of the index.
#pragma once

#include <Uefi/UefiBaseType.h>

inline void CpuDeadLoopPass(volatile UINTN *) {}
