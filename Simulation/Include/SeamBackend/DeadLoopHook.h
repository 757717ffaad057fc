// On the host each pass of the dead loop reaches the simulated debugger, which may release
// the loop by writing its index (CpuAccessHost.cpp).
#pragma once

#include <Uefi/UefiBaseType.h>

void CpuDeadLoopPass(volatile UINTN *Index);
