// A PEI services table with only CreateHob behind it, building a HOB list in a buffer the way
// the PEI core does: the list starts with the hand-off HOB, each created HOB goes where the end
// HOB was, and the end HOB moves behind it. The core hands out the header only; the fake
// fills each new HOB's body with a marker byte so that a test sees every byte the module left
// unwritten.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <Uefi/PiHob.h>

#include "FirmwareChain/QuorvelPei/PeiServices.h"

namespace pei_test {

class FakePeiServices {
 public:
  static constexpr uint8_t UNWRITTEN_BYTE = 0xCC;
  static constexpr uint16_t HANDOFF_TYPE = 0x0001;
  static constexpr uint16_t HANDOFF_LENGTH = 56;

  struct CreateHobCall {
    uint16_t Type;
    uint16_t Length;
  };

  explicit FakePeiServices(size_t Capacity = 1024);
  FakePeiServices(const FakePeiServices &) = delete;
  FakePeiServices &operator=(const FakePeiServices &) = delete;

  // What the entry point is given: the address of the core's pointer to the table.
  const EFI_PEI_SERVICES **Services() { return &mTablePointer; }

  // The list as it stands: the hand-off HOB, the created HOBs, the end HOB.
  uint8_t *HobList() { return reinterpret_cast<uint8_t *>(mStorage.data()); }
  std::vector<uint8_t> Bytes() const;  // up to and including the end HOB
  size_t EndOffset() const { return mEnd; }

  const std::vector<CreateHobCall> &Calls() const { return mCalls; }
  // Every later CreateHob returns Status without creating anything.
  void FailCreateHob(EFI_STATUS Status) { mFailure = Status; }
  // Every later CreateHob succeeds but hands back no HOB.
  void ReturnNoHob() { mNoHob = true; }

 private:
  static EFI_STATUS EFIAPI CreateHob(const EFI_PEI_SERVICES **PeiServices, UINT16 Type,
                                     UINT16 Length, VOID **Hob);
  void WriteHeader(size_t Offset, uint16_t Type, uint16_t Length);

  // First member: the core's pointer to the table, whose address the services receive and
  // turn back into the fake, as the core finds its own instance.
  const EFI_PEI_SERVICES *mTablePointer;
  EFI_PEI_SERVICES mTable;
  std::vector<uint64_t> mStorage;  // 8-byte aligned
  size_t mCapacity;
  size_t mEnd = 0;
  std::vector<CreateHobCall> mCalls;
  std::optional<EFI_STATUS> mFailure;
  bool mNoHob = false;
};

}  // namespace pei_test
