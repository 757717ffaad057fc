// The module's run-time debug print mask and the debug mask protocol that exposes it.
//
// The mask starts unsettled. It is settled once, from the first source that has a value:
// DebugLevelInitialMask, the mask HOB, the preset word (only without configuration tables),
// or, at the first query made at TPL_CALLBACK or below, CMOS bytes 0x7A-0x7D.
#pragma once

#include <Protocol/DebugMask.h>
#include <Uefi/UefiTables.h>

#include "Product/Kit/DebugLib.h"

// First constructor of the module. Works from SystemTable alone: the service globals and
// the HOB library are not set up yet. Returns the status of the protocol installation.
EFI_STATUS EFIAPI DebugPrintMaskConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Uninstalls the protocol; the mask keeps its value.
EFI_STATUS EFIAPI DebugPrintMaskDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// QueryDebugLevelMask, the mask to use now, is declared by the kit's debug interface: DEBUG
// asks it at every call site. It may settle the mask and may run at any TPL.

EFI_STATUS EFIAPI DebugMaskGet(DEBUG_MASK_INTERFACE *This, UINT64 *CurrentDebugMask);
EFI_STATUS EFIAPI DebugMaskSet(DEBUG_MASK_INTERFACE *This, UINT64 NewDebugMask);

// Whether the mask is settled: a tool's report of a run asks it; the image never does.
BOOLEAN DebugLevelMaskSettled();

// Puts the library's state back as a fresh load of the image finds it: unsettled, 0, no
// saved system table. For a host that runs the start-up code more than once in one process.
void DebugPrintMaskResetState();
