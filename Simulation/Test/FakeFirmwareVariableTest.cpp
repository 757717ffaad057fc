// The fake variable store: sizes, attributes and deletion behave as firmware's variable
// services do, because the driver's handling of each status is what the tests exercise.
#include "Simulation/FakeFirmware/FakeFirmware.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

// The two GUIDs share most of their fields and differ in the second one and in the last byte, so a
// variable stored under one is a near miss for the other.
constexpr EFI_GUID VENDOR_GUID = {
    0x1A2B3C4D, 0x0010, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10}};
constexpr EFI_GUID OTHER_VENDOR_GUID = {
    0x1A2B3C4D, 0x0011, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11}};

constexpr UINT32 NV_BS_RT =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// Boot-service access alone is a legal set for a new variable, yet it differs from NV_BS_RT, so
// the same constant also serves as the mismatch against "Stored".
constexpr UINT32 BS = EFI_VARIABLE_BOOTSERVICE_ACCESS;

class FakeFirmwareVariables : public ::testing::Test {
 protected:
  fake::Firmware Fw;
  // Members initialise in declaration order, so Rt must stay below Fw, whose services it points
  // to.
  EFI_RUNTIME_SERVICES *Rt = Fw.RuntimeServices();
};

TEST_F(FakeFirmwareVariables, GetVariableHonoursTheCallersBufferSize) {
  const std::vector<uint8_t> Stored = {1, 2, 3, 4, 5, 6};
  Fw.SetVariableData(u"Sample", VENDOR_GUID, NV_BS_RT, Stored);

  uint8_t Buffer[8];
  // 0xEE is not among the stored bytes, so a byte that still reads 0xEE was not written by the
  // call.
  std::fill(std::begin(Buffer), std::end(Buffer), 0xEE);
  UINT32 Attributes = 0;
  // One byte short of the six stored. The call must replace the 5 with the size needed.
  UINTN Size = 5;
  EXPECT_EQ(Rt->GetVariable(u"Sample", &VENDOR_GUID, &Attributes, &Size, Buffer),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 6u);
  EXPECT_EQ(Buffer[0], 0xEE) << "nothing is copied into a buffer that is too small";

  // Size is both input and output, so it goes back to the full capacity of 8. The 6 expected on
  // success then has to come from the call itself.
  Size = sizeof(Buffer);
  ASSERT_EQ(Rt->GetVariable(u"Sample", &VENDOR_GUID, &Attributes, &Size, Buffer), EFI_SUCCESS);
  EXPECT_EQ(Size, 6u);
  EXPECT_EQ(std::vector<uint8_t>(Buffer, Buffer + 6), Stored);
  // Byte 6 lies past the data but within the given size, which shows that the copy stops at the
  // stored length.
  EXPECT_EQ(Buffer[6], 0xEE);
  EXPECT_EQ(Attributes, NV_BS_RT);
  // Attributes out is optional.
  ASSERT_EQ(Rt->GetVariable(u"Sample", &VENDOR_GUID, nullptr, &Size, Buffer), EFI_SUCCESS);

  // The key is the name and the GUID together.
  EXPECT_EQ(Rt->GetVariable(u"Sample", &OTHER_VENDOR_GUID, nullptr, &Size, Buffer), EFI_NOT_FOUND);
  // A proper prefix of the stored name must miss, so names have to match over their full length.
  EXPECT_EQ(Rt->GetVariable(u"Sampl", &VENDOR_GUID, nullptr, &Size, Buffer), EFI_NOT_FOUND);
  // These three calls null one required pointer at a time and keep the others valid, so the status
  // can be put down to that pointer.
  EXPECT_EQ(Rt->GetVariable(nullptr, &VENDOR_GUID, nullptr, &Size, Buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt->GetVariable(u"Sample", nullptr, nullptr, &Size, Buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt->GetVariable(u"Sample", &VENDOR_GUID, nullptr, nullptr, Buffer),
            EFI_INVALID_PARAMETER);
}

// Each case starts from one stored variable ("Stored", NV|BS|RT, two bytes) and makes one
// SetVariable call.
TEST_F(FakeFirmwareVariables, SetVariableWritesDeletesAndRefusesAsFirmwareDoes) {
  struct Case {
    const char *Name;
    const char16_t *Variable;
    UINT32 Attributes;
    // Empty data makes a call of size zero, which is one of the two ways to delete.
    std::vector<uint8_t> Data;
    EFI_STATUS Expected;
    bool StoredRemains;  // "Stored" still holds {0xAA, 0xBB}
  };
  const Case Cases[] = {
      {"RewriteWithSameAttributes", u"Stored", NV_BS_RT, {7}, EFI_SUCCESS, false},
      {"RewriteWithOtherAttributes", u"Stored", BS, {7}, EFI_INVALID_PARAMETER, true},
      {"DeleteBySizeZero", u"Stored", NV_BS_RT, {}, EFI_SUCCESS, false},
      {"DeleteBySizeZeroWithOtherAttributes", u"Stored", BS, {}, EFI_INVALID_PARAMETER, true},
      {"DeleteByNoAccessAttributes", u"Stored", 0, {7}, EFI_SUCCESS, false},
      {"DeleteAbsent", u"Absent", BS, {}, EFI_NOT_FOUND, true},
      {"RuntimeWithoutBootServiceAccess",
       u"New",
       EFI_VARIABLE_RUNTIME_ACCESS,
       {7},
       EFI_INVALID_PARAMETER,
       true},
      {"NewVariable", u"New", BS, {7, 8, 9}, EFI_SUCCESS, true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // A new store for each row, instead of the fixture's Fw, keeps a deletion in one row from
    // changing the start of the next.
    fake::Firmware Fresh;
    Fresh.SetVariableData(u"Stored", VENDOR_GUID, NV_BS_RT, {0xAA, 0xBB});
    EFI_STATUS Status = Fresh.RuntimeServices()->SetVariable(C.Variable, &VENDOR_GUID, C.Attributes,
                                                             C.Data.size(), C.Data.data());
    EXPECT_EQ(Status, C.Expected);

    std::optional<fake::Variable> Stored = Fresh.FindVariable(u"Stored", VENDOR_GUID);
    // False after a deletion and also after a successful rewrite, since both the attributes and
    // the two original bytes must match.
    bool Untouched = Stored && Stored->Attributes == NV_BS_RT &&
                     Stored->Data == std::vector<uint8_t>{0xAA, 0xBB};
    EXPECT_EQ(Untouched, C.StoredRemains);

    std::optional<fake::Variable> Written = Fresh.FindVariable(C.Variable, VENDOR_GUID);
    // EFI_SUCCESS is also the answer to a deletion, so success alone does not mean a variable was
    // written. Size zero and attributes without boot-service access are the deletions here:
    // attributes 0 with data {7} succeeds but must leave nothing behind.
    bool Wrote = C.Expected == EFI_SUCCESS && !C.Data.empty() && (C.Attributes & BS) != 0;
    EXPECT_EQ(Written.has_value() && Written->Data == C.Data && Written->Attributes == C.Attributes,
              Wrote);
  }
}

TEST_F(FakeFirmwareVariables, GetNextVariableNameWalksTheWholeStore) {
  Fw.SetVariableData(u"First", VENDOR_GUID, BS, {1});
  Fw.SetVariableData(u"SecondName", OTHER_VENDOR_GUID, BS, {2});
  Fw.SetVariableData(u"Third", VENDOR_GUID, BS, {3});

  // Name and Guid carry the previous variable in and the next one out. An empty name starts the
  // walk.
  char16_t Name[32] = u"";
  EFI_GUID Guid = {};
  std::vector<std::pair<std::u16string, std::string>> Seen;
  for (;;) {
    // Must be set again on each pass, because the call overwrites it. Left at the 12 bytes of
    // "First", it would be too small for the 22 of "SecondName".
    UINTN Size = sizeof(Name);
    EFI_STATUS Status = Rt->GetNextVariableName(&Size, Name, &Guid);
    if (Status == EFI_NOT_FOUND) {
      break;
    }
    ASSERT_EQ(Status, EFI_SUCCESS);
    // The size is in bytes and counts the terminator: "First" gives (5 + 1) * 2 = 12.
    EXPECT_EQ(Size, (std::u16string(Name).size() + 1) * sizeof(char16_t));
    Seen.emplace_back(Name, fake::FormatGuid(Guid));
    // Ends a walk that keeps returning names and would otherwise never reach EFI_NOT_FOUND.
    ASSERT_LE(Seen.size(), 3u);
  }
  EXPECT_EQ(Seen.size(), 3u);

  // A buffer too small for the next name gets the size it needs and is left alone.
  char16_t Short[4] = u"";
  // Eight bytes, while the shortest stored name needs 12, so the call fails whichever variable
  // comes first. The expected size is taken from Seen[0], which leaves the store free to choose
  // its order.
  UINTN Size = sizeof(Short);
  EXPECT_EQ(Rt->GetNextVariableName(&Size, Short, &Guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, (Seen[0].first.size() + 1) * sizeof(char16_t));
  EXPECT_EQ(Short[0], 0);

  // Continuing from a name the store does not hold is the caller's error.
  char16_t Unknown[] = u"Unknown";
  Size = sizeof(Unknown);
  EXPECT_EQ(Rt->GetNextVariableName(&Size, Unknown, &Guid), EFI_INVALID_PARAMETER);
}

}  // namespace
