// The module's run-time debug print mask and the debug mask protocol that exposes it.
//
// The mask starts unsettled. It is settled once, from the first source that has a value:
// DebugLevelInitialMask, the mask HOB, the preset word (only without configuration tables),
// or, at the first query made at TPL_CALLBACK or below, CMOS bytes 0x7A-0x7D.
#pragma once

#include <Protocol/DebugMask.h>
#include <Uefi/UefiTables.h>

extern UINT32 mDebugLevelMask;
extern BOOLEAN mDebugLevelFinal;
extern EFI_SYSTEM_TABLE *mSavedSystemTable;
extern DEBUG_MASK_INTERFACE mDebugMaskInterface;

// First constructor of the module. Works from SystemTable alone: the service globals and
// the HOB library are not set up yet. Returns the status of the protocol installation.
EFI_STATUS EFIAPI DebugPrintMaskConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Uninstalls the protocol; the mask keeps its value.
EFI_STATUS EFIAPI DebugPrintMaskDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// The mask to use now. May settle it; may run at any TPL.
UINT32 QueryDebugLevelMask();

EFI_STATUS EFIAPI DebugMaskGet(DEBUG_MASK_INTERFACE *This, UINT64 *CurrentDebugMask);
EFI_STATUS EFIAPI DebugMaskSet(DEBUG_MASK_INTERFACE *This, UINT64 NewDebugMask);
