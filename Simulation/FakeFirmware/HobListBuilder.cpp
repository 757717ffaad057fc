// Builds hand-off block lists byte by byte, so tests can hand the driver well-formed lists as
// well as the broken ones a faulty earlier phase could leave.
#include "Simulation/FakeFirmware/FakeFirmware.h"

#include <Guid/ModuleGuids.h>

#include <cstring>

namespace fake {
namespace {

// The PHIT as the earlier phase writes it: header, version, boot mode, then the memory bounds
// and the end-of-list address (filled in when the list is published).
struct HANDOFF_INFO_TABLE {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  UINT32 BootMode;
  UINT64 EfiMemoryTop;
  UINT64 EfiMemoryBottom;
  UINT64 EfiFreeMemoryTop;
  UINT64 EfiFreeMemoryBottom;
  UINT64 EfiEndOfHobList;
};
static_assert(sizeof(HANDOFF_INFO_TABLE) == HobListBuilder::HANDOFF_LENGTH, "PHIT is 56 bytes");

constexpr UINT32 HANDOFF_VERSION = 0x0009;
constexpr UINT32 BOOT_WITH_FULL_CONFIGURATION = 0;

}  // namespace

HobListBuilder::HobListBuilder() {
  HANDOFF_INFO_TABLE Phit{};
  Phit.Header.HobType = HANDOFF_TYPE;
  Phit.Header.HobLength = HANDOFF_LENGTH;
  Phit.Version = HANDOFF_VERSION;
  Phit.BootMode = BOOT_WITH_FULL_CONFIGURATION;
  Phit.EfiMemoryTop = 0x80000000;
  Phit.EfiMemoryBottom = 0x7C000000;
  Phit.EfiFreeMemoryTop = 0x7F000000;
  Phit.EfiFreeMemoryBottom = 0x7C100000;
  Append(&Phit, sizeof(Phit));
}

void HobListBuilder::Append(const void *Data, size_t Size) {
  const uint8_t *Bytes = static_cast<const uint8_t *>(Data);
  mBytes.insert(mBytes.end(), Bytes, Bytes + Size);
}

HobListBuilder &HobListBuilder::AddGuidHob(const EFI_GUID &Name, std::vector<uint8_t> Data) {
  size_t Padded = (Data.size() + 7) & ~size_t{7};
  Data.resize(Padded, 0);
  return AddGuidHobWithLength(Name, std::move(Data),
                              static_cast<uint16_t>(sizeof(EFI_HOB_GUID_TYPE) + Padded));
}

HobListBuilder &HobListBuilder::AddGuidHobWithLength(const EFI_GUID &Name,
                                                     std::vector<uint8_t> Data,
                                                     uint16_t HobLength) {
  std::vector<uint8_t> After(sizeof(EFI_GUID) + Data.size());
  std::memcpy(After.data(), &Name, sizeof(EFI_GUID));
  std::copy(Data.begin(), Data.end(), After.begin() + sizeof(EFI_GUID));
  return AddRaw(EFI_HOB_TYPE_GUID_EXTENSION, HobLength, std::move(After));
}

HobListBuilder &HobListBuilder::AddRaw(uint16_t Type, uint16_t Length,
                                       std::vector<uint8_t> BytesAfterHeader) {
  EFI_HOB_GENERIC_HEADER Header{Type, Length, 0};
  Append(&Header, sizeof(Header));
  Append(BytesAfterHeader.data(), BytesAfterHeader.size());
  return *this;
}

HobListBuilder &HobListBuilder::End() {
  return AddRaw(EFI_HOB_TYPE_END_OF_HOB_LIST, END_LENGTH, {});
}

std::vector<uint8_t> HobListBuilder::Bytes() const { return mBytes; }

HobListBuilder HobListBuilder::WithSystemUuid(const std::array<uint8_t, 16> &Uuid) {
  HobListBuilder Builder;
  Builder.AddGuidHob(gSystemUuidHobGuid, std::vector<uint8_t>(Uuid.begin(), Uuid.end())).End();
  return Builder;
}

}  // namespace fake
