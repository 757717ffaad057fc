// Processor and memory helpers of the kit.
#pragma once

#include <Uefi/UefiBaseType.h>

// Executes the CPU breakpoint; returns when a debugger resumes.
void CpuBreakpoint();

// Disables interrupts and returns whether they were enabled.
BOOLEAN SaveAndDisableInterrupts();
// Enables interrupts for TRUE, disables them for FALSE; returns InterruptState.
BOOLEAN SetInterruptState(BOOLEAN InterruptState);

// Bytes before the terminating NUL. With MaximumAsciiStringLength non-zero, asserts the bound.
UINTN AsciiStrLen(const CHAR8 *String);

BOOLEAN CompareGuid(const EFI_GUID *Guid1, const EFI_GUID *Guid2);
