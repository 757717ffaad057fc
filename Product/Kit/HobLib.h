// The HOB list handed over by the earlier boot phase.
//
// The walks stop at the end-of-list HOB. A HOB whose HobLength is shorter than its own 8-byte
// header ends the walk as if the list had ended there: stepping by such a length would never
// move on, or would move backwards into the HOB just read.
#pragma once

#include <Uefi/PiHob.h>
#include <Uefi/UefiTables.h>

// Caches the list's start from the configuration table (GetHobList).
EFI_STATUS EFIAPI HobLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// The start of the HOB list; looked up once, with two assertions if it cannot be found.
VOID *GetHobList();

// The first GUID-extension HOB named Guid at or after HobStart, or nullptr.
VOID *GetNextGuidHob(const EFI_GUID *Guid, const VOID *HobStart);
// The first GUID-extension HOB named Guid in the cached list, or nullptr.
VOID *GetFirstGuidHob(const EFI_GUID *Guid);

// The generic header of the HOB at Hob, read byte by byte. The PI rules keep every HOB a
// multiple of 8 bytes long, but a list that breaks them leaves the HOBs after an odd length
// unaligned, and the walks read what they are given.
EFI_HOB_GENERIC_HEADER ReadHobHeader(const VOID *Hob);

// The HOB after Hob, or nullptr when Hob ends the list (end HOB, or a length that is too
// short to be a HOB).
const EFI_HOB_GENERIC_HEADER *NextHob(const EFI_HOB_GENERIC_HEADER *Hob);

// Data of a GUID HOB and how many bytes it holds (0 when HobLength is below 24).
inline VOID *GetGuidHobData(VOID *GuidHob) {
  return static_cast<UINT8 *>(GuidHob) + sizeof(EFI_HOB_GUID_TYPE);
}
UINTN GetGuidHobDataSize(const VOID *GuidHob);

// Forgets the cached start, as a fresh load of the image finds it. For a host that runs the
// start-up code more than once in one process.
void HobLibResetState();
