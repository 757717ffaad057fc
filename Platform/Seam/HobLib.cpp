// The HOB list: cached once, walked HOB by HOB.
#include "Platform/Seam/HobLib.h"

#include <Guid/ModuleGuids.h>

#include "Library/DebugOutput/DebugLib.h"
#include "Platform/Seam/BaseLib.h"
#include "Platform/Seam/UefiLib.h"

VOID *mHobList = nullptr;

EFI_STATUS EFIAPI HobLibConstructor(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  GetHobList();
  return EFI_SUCCESS;
}

VOID *GetHobList() {
  if (mHobList == nullptr) {
    EFI_STATUS Status = EfiGetSystemConfigurationTable(&gEfiHobListGuid, &mHobList);
    ASSERT_EFI_ERROR(Status);
    ASSERT(mHobList != NULL);
  }
  return mHobList;
}

const EFI_HOB_GENERIC_HEADER *NextHob(const EFI_HOB_GENERIC_HEADER *Hob) {
  // A length shorter than the header cannot step past this HOB: treat it as the end.
  if (Hob->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || Hob->HobLength < sizeof(*Hob)) {
    return nullptr;
  }
  return reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(reinterpret_cast<const UINT8 *>(Hob) +
                                                          Hob->HobLength);
}

VOID *GetNextGuidHob(const EFI_GUID *Guid, const VOID *HobStart) {
  const auto *Hob = static_cast<const EFI_HOB_GENERIC_HEADER *>(HobStart);
  for (; Hob != nullptr; Hob = NextHob(Hob)) {
    if (Hob->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      break;
    }
    // The name is only looked at when the HOB is long enough to hold one.
    if (Hob->HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
        Hob->HobLength >= sizeof(EFI_HOB_GUID_TYPE) &&
        CompareGuid(&reinterpret_cast<const EFI_HOB_GUID_TYPE *>(Hob)->Name, Guid)) {
      return const_cast<EFI_HOB_GENERIC_HEADER *>(Hob);
    }
  }
  return nullptr;
}

VOID *GetFirstGuidHob(const EFI_GUID *Guid) {
  VOID *HobList = GetHobList();
  if (HobList == nullptr) {
    return nullptr;
  }
  return GetNextGuidHob(Guid, HobList);
}

UINTN GetGuidHobDataSize(const VOID *GuidHob) {
  UINT16 Length = static_cast<const EFI_HOB_GENERIC_HEADER *>(GuidHob)->HobLength;
  return Length < sizeof(EFI_HOB_GUID_TYPE) ? 0 : Length - sizeof(EFI_HOB_GUID_TYPE);
}
