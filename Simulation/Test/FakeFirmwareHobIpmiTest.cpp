// The HOB-list builder lays lists out byte for byte as the earlier boot phase does (and as a
// broken one might), and the recording IPMI transport keeps exactly what it was sent.
#include "Simulation/FakeFirmware/FakeFirmware.h"

#include <Guid/ModuleGuids.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

namespace {

constexpr EFI_GUID NAME_GUID = {
    0x1A2B3C4D, 0x0020, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20}};

// Copies the header out instead of casting a pointer, because a HOB may start at an unaligned
// offset such as 126. There is no bounds check: the caller must keep Offset plus the header size
// within Bytes.
EFI_HOB_GENERIC_HEADER HeaderAt(const std::vector<uint8_t> &Bytes, size_t Offset) {
  EFI_HOB_GENERIC_HEADER Header;
  std::memcpy(&Header, Bytes.data() + Offset, sizeof(Header));
  return Header;
}

TEST(HobListBuilder, LaysOutHobsBackToBackWithTheLengthsTheyClaim) {
  fake::HobListBuilder Builder;
  Builder
      .AddGuidHob(NAME_GUID, {0x11, 0x22, 0x33, 0x44, 0x55})  // padded to 8 data bytes
      .AddGuidHobWithLength(gSystemUuidHobGuid, std::vector<uint8_t>(4, 0x66), 40)
      .AddRaw(EFI_HOB_TYPE_UNUSED, 4, {0x77, 0x77})
      .End();
  std::vector<uint8_t> Bytes = Builder.Bytes();

  struct Expected {
    size_t Offset;
    uint16_t Type;
    uint16_t Length;
  };
  // Each offset advances by the bytes a HOB really holds, not by the length it claims. The HOB at
  // 88 claims 40 but holds 28, so the next one starts at 116; that one claims 4 but holds 10, so
  // the end HOB starts at 126. With its 8 bytes the list is 134 long.
  const Expected Hobs[] = {
      {0, 0x0001, 56},                        // PHIT
      {56, EFI_HOB_TYPE_GUID_EXTENSION, 32},  // 24 + 5 rounded up
      {88, EFI_HOB_TYPE_GUID_EXTENSION, 40},  // claims 40, holds 24 + 4
      {116, EFI_HOB_TYPE_UNUSED, 4},          // claims 4, holds 8 + 2
      {126, EFI_HOB_TYPE_END_OF_HOB_LIST, 8},
  };
  for (const Expected &Hob : Hobs) {
    SCOPED_TRACE(Hob.Offset);
    EFI_HOB_GENERIC_HEADER Header = HeaderAt(Bytes, Hob.Offset);
    EXPECT_EQ(Header.HobType, Hob.Type);
    EXPECT_EQ(Header.HobLength, Hob.Length);
    EXPECT_EQ(Header.Reserved, 0u);
  }
  EXPECT_EQ(Bytes.size(), 134u);

  EFI_GUID Name;
  // The name GUID follows the 8-byte generic header, so it starts at 64 and its 16 bytes end at
  // 80, where the padded data begins.
  std::memcpy(&Name, Bytes.data() + 56 + 8, sizeof(Name));
  EXPECT_TRUE(fake::SameGuid(Name, NAME_GUID));
  EXPECT_EQ(std::vector<uint8_t>(Bytes.begin() + 80, Bytes.begin() + 88),
            (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0, 0, 0}));
}

TEST(HobListBuilder, PublishedListIsAnAlignedCopyUnderTheHobListGuid) {
  fake::Firmware Fw;
  const std::array<uint8_t, 16> Uuid = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                        0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  fake::HobListBuilder Builder = fake::HobListBuilder::WithSystemUuid(Uuid);
  auto *List = static_cast<uint8_t *>(Fw.PublishHobList(Builder));

  EFI_SYSTEM_TABLE *St = Fw.SystemTable();
  ASSERT_EQ(St->NumberOfTableEntries, 1u);
  EXPECT_TRUE(fake::SameGuid(St->ConfigurationTable[0].VendorGuid, gEfiHobListGuid));
  EXPECT_EQ(St->ConfigurationTable[0].VendorTable, List);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(List) % 8, 0u);

  std::vector<uint8_t> Bytes = Builder.Bytes();
  // 56 for the PHIT, 40 for the UUID HOB (24 of header and name, 16 of UUID) and 8 for the end
  // HOB, which puts the end HOB at offset 96.
  ASSERT_EQ(Bytes.size(), 56u + 40u + 8u);
  // The PHIT's end-of-list address points at the copy's end HOB; the rest is the built list.
  uint64_t EndOfList;
  // The end-of-list address is the last 8 bytes of the 56-byte PHIT. It depends on where the copy
  // lies, so the comparison with the built bytes starts after the PHIT.
  std::memcpy(&EndOfList, List + 48, sizeof(EndOfList));
  EXPECT_EQ(EndOfList, reinterpret_cast<uintptr_t>(List + 96));
  EXPECT_EQ(std::memcmp(List + 56, Bytes.data() + 56, Bytes.size() - 56), 0);
  EXPECT_EQ(HeaderAt(Bytes, 56).HobLength, 40);
  EXPECT_EQ(std::memcmp(List + 56 + 24, Uuid.data(), Uuid.size()), 0);

  // Publishing again replaces the entry, not adds one.
  Fw.PublishHobList(fake::HobListBuilder().End());
  EXPECT_EQ(St->NumberOfTableEntries, 1u);
  EXPECT_NE(St->ConfigurationTable[0].VendorTable, List);
}

class IpmiRecordingTransport : public ::testing::Test {
 protected:
  // Declared before the transport, so it is destroyed after it.
  fake::Firmware Fw;
  fake::RecordingIpmiTransport Ipmi;
};

TEST_F(IpmiRecordingTransport, IsFoundUnderItsGuidAndRecordsEveryArgument) {
  EFI_HANDLE Handle = Ipmi.Install(Fw);
  VOID *Interface = nullptr;
  ASSERT_EQ(Fw.BootServices()->LocateProtocol(&gIpmiTransportProtocolGuid, nullptr, &Interface),
            EFI_SUCCESS);
  ASSERT_EQ(Interface, Ipmi.Transport());
  auto *Transport = static_cast<IPMI_TRANSPORT *>(Interface);

  UINT8 Request[3] = {0xA1, 0xB2, 0xC3};
  // The fill pattern shows which bytes the transport writes: a one-byte response must change
  // Response[0] and leave Response[1] at 0xEE.
  UINT8 Response[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  UINT8 ResponseSize = sizeof(Response);
  // An error status and a response are set together: the response is still copied out and its size
  // updated when the command returns an error.
  Ipmi.SetStatus(EFI_DEVICE_ERROR);
  Ipmi.SetResponse({0x00});
  EXPECT_EQ(
      Transport->SendIpmiCommand(Transport, 0x2E, 0, 0x42, Request, 3, Response, &ResponseSize),
      EFI_DEVICE_ERROR);
  Request[0] = 0;  // the record keeps a copy, not the caller's buffer

  ASSERT_EQ(Ipmi.Requests().size(), 1u);
  const fake::RecordingIpmiTransport::Request &R = Ipmi.Requests()[0];
  EXPECT_EQ(R.This, Transport);
  EXPECT_EQ(R.NetFunction, 0x2E);
  EXPECT_EQ(R.Lun, 0);
  EXPECT_EQ(R.Command, 0x42);
  // Pointers are compared here as addresses, while Bytes holds the contents as they were at the
  // time of the call.
  EXPECT_EQ(R.CommandData, Request);
  EXPECT_EQ(R.Bytes, (std::vector<uint8_t>{0xA1, 0xB2, 0xC3}));
  EXPECT_EQ(R.CommandDataSize, 3);
  EXPECT_EQ(R.ResponseData, Response);
  EXPECT_EQ(R.ResponseDataSize, &ResponseSize);
  // The record keeps the size passed in, 4, although the caller's variable has become 1 by now.
  EXPECT_EQ(R.ResponseSize, std::optional<UINT8>(4));
  EXPECT_EQ(Response[0], 0x00);
  EXPECT_EQ(Response[1], 0xEE);
  EXPECT_EQ(ResponseSize, 1);

  Ipmi.Uninstall();
  EXPECT_FALSE(Fw.IsHandle(Handle));
  EXPECT_EQ(Fw.BootServices()->LocateProtocol(&gIpmiTransportProtocolGuid, nullptr, &Interface),
            EFI_NOT_FOUND);
}

}  // namespace
