// The HOB list: cached once, walked HOB by HOB.
#include "Product/Kit/HobLib.h"

#include <Guid/ModuleGuids.h>

#include "Product/Kit/BaseLib.h"
#include "Product/Kit/DebugLib.h"
#include "Product/Kit/UefiLib.h"

static VOID *mHobList = nullptr;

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

EFI_HOB_GENERIC_HEADER ReadHobHeader(const VOID *Hob) {
  const auto *Bytes = static_cast<const UINT8 *>(Hob);
  EFI_HOB_GENERIC_HEADER Header;
  Header.HobType = static_cast<UINT16>(Bytes[0] | Bytes[1] << 8);
  Header.HobLength = static_cast<UINT16>(Bytes[2] | Bytes[3] << 8);
  Header.Reserved =
      UINT32(Bytes[4]) | UINT32(Bytes[5]) << 8 | UINT32(Bytes[6]) << 16 | UINT32(Bytes[7]) << 24;
  return Header;
}

const EFI_HOB_GENERIC_HEADER *NextHob(const EFI_HOB_GENERIC_HEADER *Hob) {
  const EFI_HOB_GENERIC_HEADER Header = ReadHobHeader(Hob);
  // A length shorter than the header cannot step past this HOB: treat it as the end.
  if (Header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || Header.HobLength < sizeof(Header)) {
    return nullptr;
  }
  return reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(reinterpret_cast<const UINT8 *>(Hob) +
                                                          Header.HobLength);
}

VOID *GetNextGuidHob(const EFI_GUID *Guid, const VOID *HobStart) {
  const auto *Hob = static_cast<const EFI_HOB_GENERIC_HEADER *>(HobStart);
  for (; Hob != nullptr; Hob = NextHob(Hob)) {
    const EFI_HOB_GENERIC_HEADER Header = ReadHobHeader(Hob);
    if (Header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      break;
    }
    // The name is only looked at when the HOB is long enough to hold one. It is compared byte
    // by byte, so it may lie at any address.
    const auto *Name = reinterpret_cast<const EFI_GUID *>(reinterpret_cast<const UINT8 *>(Hob) +
                                                          sizeof(EFI_HOB_GENERIC_HEADER));
    if (Header.HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
        Header.HobLength >= sizeof(EFI_HOB_GUID_TYPE) && CompareGuid(Name, Guid)) {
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
  UINT16 Length = ReadHobHeader(GuidHob).HobLength;
  return Length < sizeof(EFI_HOB_GUID_TYPE) ? 0 : Length - sizeof(EFI_HOB_GUID_TYPE);
}

void HobLibResetState() { mHobList = nullptr; }
