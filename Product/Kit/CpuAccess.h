// The seam: the only ways the logic touches the machine.
//
// Every backend supplies these primitives and nothing more. The firmware backend
// (Product/Kit/Firmware) executes the instruction; the host backend (Simulation)
// hands the access to the simulated machine. Everything else the logic needs from the
// platform (I/O and MMIO libraries with their assertions, PCI configuration access, CMOS)
// is built once, on top of these, in Product/Kit.
#pragma once

#include <Uefi/UefiBaseType.h>

// One port access of exactly the given width.
UINT8 CpuPortIn8(UINT16 Port);
UINT16 CpuPortIn16(UINT16 Port);
UINT32 CpuPortIn32(UINT16 Port);
void CpuPortOut8(UINT16 Port, UINT8 Value);
void CpuPortOut16(UINT16 Port, UINT16 Value);
void CpuPortOut32(UINT16 Port, UINT32 Value);

// One memory access of exactly the given width, never merged, split, cached or reordered.
UINT8 CpuMmioLoad8(UINTN Address);
UINT32 CpuMmioLoad32(UINTN Address);
void CpuMmioStore8(UINTN Address, UINT8 Value);
void CpuMmioStore32(UINTN Address, UINT32 Value);

// The interrupt flag (EFLAGS.IF).
BOOLEAN CpuInterruptsEnabled();
void CpuDisableInterrupts();
void CpuEnableInterrupts();

// The CPU breakpoint (int3). Execution continues after it when a debugger resumes.
void CpuBreakpointTrap();

// CpuDeadLoopPass(volatile UINTN *Index): called on every pass of the assertion dead loop,
// which spins while *Index is 0. Each backend supplies it in SeamBackend/DeadLoopHook.h under
// its own include root (Product/Kit/<backend>/Include), and the build puts the one backend's
// root on the include path: in the image it is an empty inline function, so the loop stays a
// bare poll of the volatile index that only a debugger ends; the host's simulated debugger may
// release it after a chosen number of passes.
#include "SeamBackend/DeadLoopHook.h"
