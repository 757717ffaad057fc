/*
 * Stands in for the PEI core with a HOB list held in memory, opened by a handoff HOB and closed by
 * an end-of-list HOB. Callers reach CreateHob through the table, and each successful creation
 * overwrites the end marker and writes it again behind the new HOB. mEnd holds the marker's
 * offset, so Bytes returns the list including its marker.
 */
#include "FirmwareChain/QuorvelPei/Test/FakePeiServices.h"

#include <cstring>
#include <stdexcept>
#include <type_traits>

namespace pei_test {

FakePeiServices::FakePeiServices(size_t Capacity)
    : mTablePointer(&mTable), mTable{}, mStorage((Capacity + 7) / 8, 0), mCapacity(Capacity) {
  mTable.Hdr.Signature = PEI_SERVICES_SIGNATURE;
  mTable.Hdr.HeaderSize = sizeof(EFI_PEI_SERVICES);
  mTable.CreateHob = &FakePeiServices::CreateHob;
  WriteHeader(0, HANDOFF_TYPE, HANDOFF_LENGTH);
  mEnd = HANDOFF_LENGTH;
  WriteHeader(mEnd, EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER));
}

void FakePeiServices::WriteHeader(size_t Offset, uint16_t Type, uint16_t Length) {
  const EFI_HOB_GENERIC_HEADER Header = {Type, Length, 0};
  std::memcpy(HobList() + Offset, &Header, sizeof(Header));
}

std::vector<uint8_t> FakePeiServices::Bytes() const {
  const auto *List = reinterpret_cast<const uint8_t *>(mStorage.data());
  return {List, List + mEnd + sizeof(EFI_HOB_GENERIC_HEADER)};
}

EFI_STATUS EFIAPI FakePeiServices::CreateHob(const EFI_PEI_SERVICES **PeiServices, UINT16 Type,
                                             UINT16 Length, VOID **Hob) {
  static_assert(std::is_standard_layout_v<FakePeiServices>, "the services find the fake");
  // Works only while mTablePointer is the first member, so that its address is also the object's.
  auto *Fake = reinterpret_cast<FakePeiServices *>(PeiServices);
  if (Fake->mTablePointer != &Fake->mTable) {
    throw std::logic_error("CreateHob called with a services pointer that is not the fake's");
  }
  // Recorded before any check, so refused calls are listed too.
  Fake->mCalls.push_back({Type, Length});
  if (Fake->mFailure) {
    return *Fake->mFailure;
  }
  if (Hob == nullptr || Length < sizeof(EFI_HOB_GENERIC_HEADER)) {
    return EFI_INVALID_PARAMETER;
  }
  // The moved end marker needs room as well: a 40-byte HOB takes 48 bytes beyond mEnd.
  if (Fake->mEnd + Length + sizeof(EFI_HOB_GENERIC_HEADER) > Fake->mCapacity) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (Fake->mNoHob) {
    *Hob = nullptr;
    return EFI_SUCCESS;
  }
  uint8_t *At = Fake->HobList() + Fake->mEnd;
  // Bytes the caller forgets to fill keep this value instead of passing as zero padding.
  std::memset(At, UNWRITTEN_BYTE, Length);
  Fake->WriteHeader(Fake->mEnd, Type, Length);
  Fake->mEnd += Length;
  Fake->WriteHeader(Fake->mEnd, EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER));
  *Hob = At;
  return EFI_SUCCESS;
}

}  // namespace pei_test
