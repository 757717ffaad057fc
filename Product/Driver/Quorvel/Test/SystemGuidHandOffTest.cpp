// The system GUID hand-off: one OEM request that points into the UUID HOB, and what each
// failure leaves behind.
#include <gmock/gmock.h>

#include <ostream>

#include "Product/Driver/Quorvel/Test/BootWorld.h"
#include "Product/Kit/HobLib.h"
#include "Product/Kit/UefiServicesTableLib.h"
#include "Product/Library/DebugPrintMask/DebugPrintMask.h"
#include "Product/Library/DualUartConsole/SerialPortLib.h"

// Test names in listings and failures, instead of the decoy's bytes.
namespace fake {
static void PrintTo(const GuidDecoy &Decoy, std::ostream *Out) { *Out << Decoy.Name; }
}  // namespace fake

namespace quorvel_test {
namespace {

using ::testing::HasSubstr;

constexpr char FAILURE_LINE[] =
    "[IPMI] Set System GUID (Tavex OEM Command 0x41) to BMC Failed.\r\n";

// The services the hand-off relies on, as the constructors leave them; the mask lets error
// lines through and the console is up.
class HandOff : public BootWorld {
 protected:
  void SetUp() override { ConstructForDriverEntry(); }
};

TEST_F(HandOff, SuccessSendsOneRequestAndPrintsNothing) {
  const UINT8 *UuidData = PublishHobs();
  Ipmi.Install(Firmware);

  EXPECT_EQ(SendSystemGuidToBmc(), EFI_SUCCESS);
  ASSERT_EQ(Ipmi.Requests().size(), 1u);
  EXPECT_EQ(Ipmi.Requests()[0].CommandData, UuidData);
  EXPECT_EQ(Sent(0), "");
}

struct SendCase {
  const char *Name;
  EFI_STATUS Status;
  bool PrintsFailure;
};

// Test names in listings and failures, instead of the parameter's bytes.
void PrintTo(const SendCase &Case, std::ostream *Out) { *Out << Case.Name; }

class HandOffSendStatus : public HandOff, public ::testing::WithParamInterface<SendCase> {};

// Any non-zero status is a failure, warnings included, and it is handed back unchanged.
TEST_P(HandOffSendStatus, IsReturnedAndAnyNonZeroStatusIsReported) {
  PublishHobs();
  Ipmi.Install(Firmware);
  Ipmi.SetStatus(GetParam().Status);

  EXPECT_EQ(SendSystemGuidToBmc(), GetParam().Status);
  EXPECT_EQ(Ipmi.Requests().size(), 1u);
  EXPECT_EQ(Sent(0), GetParam().PrintsFailure ? FAILURE_LINE : "");
  EXPECT_EQ(Sent(1), Sent(0));
}

INSTANTIATE_TEST_SUITE_P(Statuses, HandOffSendStatus,
                         ::testing::Values(SendCase{"Success", EFI_SUCCESS, false},
                                           SendCase{"Warning", EFI_WARN_STALE_DATA, true},
                                           SendCase{"DeviceError", EFI_DEVICE_ERROR, true},
                                           SendCase{"Timeout", EFI_TIMEOUT, true}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(HandOff, TheFirstOfTwoUuidHobsIsSentAndOnlyItsFirstSixteenBytes) {
  std::vector<uint8_t> Long(SYSTEM_UUID.begin(), SYSTEM_UUID.end());
  Long.insert(Long.end(), {0xEE, 0xEE, 0xEE, 0xEE});
  Hobs.AddGuidHob(gSystemUuidHobGuid, Long);
  Hobs.AddGuidHob(gSystemUuidHobGuid, std::vector<uint8_t>(16, 0x99));
  PublishHobs(/*WithUuid=*/false);
  Ipmi.Install(Firmware);

  EXPECT_EQ(SendSystemGuidToBmc(), EFI_SUCCESS);
  ASSERT_EQ(Ipmi.Requests().size(), 1u);
  EXPECT_EQ(Ipmi.Requests()[0].Bytes, std::vector<uint8_t>(SYSTEM_UUID.begin(), SYSTEM_UUID.end()));
}

TEST_F(HandOff, NoUuidHobIsAssertedAndNothingIsLocated) {
  PublishHobs(/*WithUuid=*/false);
  Ipmi.Install(Firmware);

  EXPECT_EQ(SendSystemGuidToBmc(), EFI_NOT_FOUND);
  EXPECT_EQ(Firmware.Count(fake::Service::LocateProtocol), 0u);
  EXPECT_TRUE(Ipmi.Requests().empty());
  EXPECT_THAT(Sent(0), ::testing::MatchesRegex(
                           "ASSERT \\[Quorvel\\] Product/Driver/Quorvel/Quorvel.cpp\\([0-9]+\\): "
                           "GuidHob != \\(\\(void \\*\\) 0\\)\r\n"));
  EXPECT_EQ(Machine->Debugger().Breakpoints(), 1u);
}

// A HOB that cannot hold a whole UUID would make the BMC store bytes from past its end.
TEST_F(HandOff, AUuidHobShorterThanSixteenBytesIsRefused) {
  Hobs.AddGuidHobWithLength(gSystemUuidHobGuid, std::vector<uint8_t>(8, 0x11), 24 + 8);
  Hobs.AddGuidHob(gGenericVariableGuid, {0, 0, 0, 0x80});
  PublishHobs(/*WithUuid=*/false);
  Ipmi.Install(Firmware);

  EXPECT_EQ(SendSystemGuidToBmc(), EFI_BAD_BUFFER_SIZE);
  EXPECT_TRUE(Ipmi.Requests().empty());
  EXPECT_EQ(Sent(0), "");
}

// A UUID HOB too short for a whole UUID is passed over, and the walk goes on to the next UUID
// HOB: the same rule as the mask walk's. Lengths are whole HOB lengths (24-byte header).
struct ShortHobCase {
  const char *Name;
  std::vector<UINT16> ShortLengths;  // short UUID HOBs placed before the valid one
  bool OtherHobBetween;              // a HOB of another name between them and the valid one
};

void PrintTo(const ShortHobCase &Case, std::ostream *Out) { *Out << Case.Name; }

class HandOffShortHob : public HandOff, public ::testing::WithParamInterface<ShortHobCase> {};

TEST_P(HandOffShortHob, IsSkippedAndTheNextUuidHobIsSent) {
  for (UINT16 Length : GetParam().ShortLengths) {
    Hobs.AddGuidHobWithLength(gSystemUuidHobGuid, std::vector<uint8_t>(Length - 24u, 0x11), Length);
  }
  if (GetParam().OtherHobBetween) {
    Hobs.AddGuidHob(gGenericVariableGuid, {0, 0, 0, 0x80});
  }
  PublishHobs();
  Ipmi.Install(Firmware);

  EXPECT_EQ(SendSystemGuidToBmc(), EFI_SUCCESS);
  ASSERT_EQ(Ipmi.Requests().size(), 1u);
  EXPECT_EQ(Ipmi.Requests()[0].Bytes, std::vector<uint8_t>(SYSTEM_UUID.begin(), SYSTEM_UUID.end()));
  EXPECT_EQ(Sent(0), "");
  EXPECT_EQ(Machine->Debugger().Breakpoints(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Lengths, HandOffShortHob,
                         ::testing::Values(ShortHobCase{"HeaderOnly", {24}, false},
                                           ShortHobCase{"EightBytes", {32}, false},
                                           ShortHobCase{"OneByteShort", {39}, false},
                                           ShortHobCase{"OneByteShortThenOtherName", {39}, true},
                                           ShortHobCase{"TwoShortOnes", {24, 39}, true}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// Decoy names, each one byte away from the UUID HOB's: one placed first is passed over, and
// the real UUID HOB after it is sent; one alone is no UUID HOB at all.
class HandOffDecoy : public HandOff, public ::testing::WithParamInterface<fake::GuidDecoy> {};

TEST_P(HandOffDecoy, BeforeTheRealHobIsPassedOver) {
  Hobs.AddGuidHob(GetParam().Guid, std::vector<uint8_t>(16, 0x99));
  PublishHobs();
  Ipmi.Install(Firmware);

  EXPECT_EQ(SendSystemGuidToBmc(), EFI_SUCCESS);
  ASSERT_EQ(Ipmi.Requests().size(), 1u);
  EXPECT_EQ(Ipmi.Requests()[0].Bytes, std::vector<uint8_t>(SYSTEM_UUID.begin(), SYSTEM_UUID.end()));
}

TEST_P(HandOffDecoy, AloneIsNoUuidHob) {
  Hobs.AddGuidHob(GetParam().Guid, std::vector<uint8_t>(16, 0x99));
  PublishHobs(/*WithUuid=*/false);
  Ipmi.Install(Firmware);

  EXPECT_EQ(SendSystemGuidToBmc(), EFI_NOT_FOUND);
  EXPECT_TRUE(Ipmi.Requests().empty());
  EXPECT_EQ(Machine->Debugger().Breakpoints(), 1u);
}

INSTANTIATE_TEST_SUITE_P(OneByteOff, HandOffDecoy,
                         ::testing::ValuesIn(fake::OneByteGuidDecoys(gSystemUuidHobGuid)),
                         [](const auto &Info) { return Info.param.Name; });

TEST_F(HandOff, NoTransportMeansNoRequestAndNoOutput) {
  PublishHobs();
  EXPECT_EQ(SendSystemGuidToBmc(), EFI_NOT_FOUND);
  EXPECT_EQ(Sent(0), "");
  EXPECT_EQ(Machine->Debugger().Breakpoints(), 0u);
}

TEST_F(HandOff, ALocateWarningIsReturnedWithoutSending) {
  PublishHobs();
  Ipmi.Install(Firmware);
  Firmware.FailNext(fake::Service::LocateProtocol, EFI_WARN_STALE_DATA);
  EXPECT_EQ(SendSystemGuidToBmc(), EFI_WARN_STALE_DATA);
  EXPECT_TRUE(Ipmi.Requests().empty());
}

TEST_F(HandOff, ATransportInstalledWithANullInterfaceIsNotCalled) {
  PublishHobs();
  Firmware.InstallProtocol(gIpmiTransportProtocolGuid, nullptr);
  EXPECT_EQ(SendSystemGuidToBmc(), EFI_SUCCESS);
  EXPECT_EQ(Sent(0), "");
}

}  // namespace
}  // namespace quorvel_test
