// SendIpmiCommand through the whole chain on the host: the transport's record, the KCS device
// model, QEMU's end of the extern link (framing, sequence numbers, its own 0xC3 and 0xD2) and
// the simulated BMC.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "FirmwareChain/Bmc/BmcCore.h"
#include "FirmwareChain/Bmc/ExternLink.h"
#include "FirmwareChain/Bmc/KcsDevice.h"
#include "FirmwareChain/KcsTransport/KcsIpmiTransport.h"
#include "FirmwareChain/KcsTransport/KcsOptions.h"

namespace {

using bmc::Bytes;

// Contains 0xAA, a byte the link has to escape, which the sequence number test relies on.
constexpr uint8_t UUID[16] = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE,
                              0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

// Wires the driver's record to the simulated device, link and BMC. The members last for one test,
// so faults, logs and sequence numbers do not carry over to the next.
class Chain : public ::testing::Test {
 public:
  void SetUp() override { Connect(&mBmc, KCS_DEFAULT_WAIT_LIMIT_US); }

  // Bmc null: QEMU's link has no peer.
  void Connect(bmc::Bmc *Peer, uint32_t WaitLimitUs) {
    mLink = std::make_unique<bmc::ExternLink>(Peer);
    mDevice.SetResponder(mLink->Responder());
    mDevice.SetHoldLastByteUntilAnswer(true);  // as QEMU's KCS device does
    KcsIpmiTransportInitialize(&mRecord, mDevice.PortIo(), KCS_DEFAULT_DATA_PORT, WaitLimitUs);
  }

  // Calls through the installed function pointer, as a consumer of the protocol does. The buffer
  // is prefilled with 0xEE so that bytes the transport did not write stand out. mSize goes in as
  // the capacity and comes back as the number of bytes copied; Capacity must fit in a UINT8.
  EFI_STATUS Send(uint8_t NetFn, uint8_t Cmd, Bytes Data, size_t Capacity, uint8_t Lun = 0) {
    mResponse.assign(Capacity, 0xEE);
    mSize = static_cast<UINT8>(Capacity);
    IPMI_TRANSPORT *Transport = &mRecord.Transport;
    return Transport->SendIpmiCommand(Transport, NetFn, Lun, Cmd,
                                      Data.empty() ? nullptr : Data.data(),
                                      static_cast<UINT8>(Data.size()), mResponse.data(), &mSize);
  }

  // Takes just the bytes the transport reported, so a wrong size shows up as a wrong response too.
  Bytes Copied() const { return Bytes(mResponse.begin(), mResponse.begin() + mSize); }

  bmc::Bmc mBmc;
  bmc::KcsDevice mDevice;
  std::unique_ptr<bmc::ExternLink> mLink;
  KCS_IPMI_TRANSPORT mRecord;
  Bytes mResponse;
  UINT8 mSize = 0;
};

TEST_F(Chain, RecordIsFilledInForTheInterfaceAndItsNeighbour) {
  EXPECT_EQ(mRecord.Transport.Signature, 0x31494D5049534343u);  // "CCSIPMI1" in memory
  EXPECT_EQ(mRecord.Transport.SendIpmiCommand, &KcsSendIpmiCommand);
  EXPECT_EQ(mRecord.Kcs.DataPort, 0xCA2);
  EXPECT_EQ(mRecord.Kcs.StatusPort, 0xCA3);
  EXPECT_EQ(mRecord.Kcs.WaitLimitUs, KCS_DEFAULT_WAIT_LIMIT_US);  // as connected
}

// Stores the identifier with one command and reads it back with another, so the byte order is
// checked both inside the BMC and across the interface. The second call has room for 17 bytes: the
// completion code and 16 data bytes. The count of 2 shows that it survives the reset of the last
// outcome at each call.
TEST_F(Chain, TheDriversRequestStoresTheGuidAtTheBmcByteForByte) {
  EFI_STATUS Status = Send(0x30, 0x41, Bytes(UUID, UUID + 16), 1);
  EXPECT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(Copied(), Bytes{0x00});
  EXPECT_EQ(Bytes(mBmc.SystemGuid().begin(), mBmc.SystemGuid().end()), Bytes(UUID, UUID + 16));

  Status = Send(0x06, 0x37, {}, 17);
  EXPECT_EQ(Status, EFI_SUCCESS);
  Bytes Want = {0x00};
  Want.insert(Want.end(), UUID, UUID + 16);
  EXPECT_EQ(Copied(), Want);
  EXPECT_EQ(mRecord.Last.Requests, 2u);
  EXPECT_TRUE(mRecord.Last.Responded);
}

// NetFn 0x0A with LUN 2 gives a first byte of 0x2A. The bytes are checked at the device and the
// LUN again in the BMC's log, which shows that it also crosses the link. The status from Send is
// ignored, as the subject here is the request.
TEST_F(Chain, RequestBytesCarryNetFnAndLun) {
  mBmc.AddFault(bmc::Fault{bmc::FaultMode::CompletionCode, 0x00, 0x0A, 0x10, false});
  Send(0x0A, 0x10, {0x01, 0x02}, 4, 2);
  ASSERT_EQ(mDevice.Requests().size(), 1u);
  EXPECT_EQ(mDevice.Requests()[0], (Bytes{0x0A << 2 | 2, 0x10, 0x01, 0x02}));
  ASSERT_EQ(mBmc.Log().size(), 1u);
  EXPECT_EQ(mBmc.Log()[0].request.lun, 2);
}

// ---- What each outcome gives the caller ---------------------------------------------------------

class Outcome;

// One row of the table below: what to set up, what to send and what the caller must see. A null
// arrange leaves the fixture as SetUp made it.
struct OUTCOME {
  const char *name;
  void (*arrange)(Outcome &);
  uint8_t netFn;
  uint8_t cmd;
  size_t dataSize;
  size_t capacity;
  EFI_STATUS status;
  Bytes copied;  // what lands in the response buffer, *ResponseSize bytes
};

// Test names in listings and failures, instead of the parameter's bytes.
void PrintTo(const OUTCOME &Case, std::ostream *Out) { *Out << Case.name; }

class Outcome : public Chain, public ::testing::WithParamInterface<OUTCOME> {
 public:
  // Ties the fault to NetFn 0x30 and command 0x41, the pair sent by the rows that call this.
  void Arm(bmc::FaultMode Mode, uint8_t Code) {
    mBmc.AddFault(bmc::Fault{Mode, Code, 0x30, 0x41, true});
  }
};

// The arrange step runs after SetUp, so it can replace the link or alter the record before the
// single request goes out. The expected status is compared twice: with the returned value and with
// the one kept in the record, which must agree on each path.
TEST_P(Outcome, StatusAndResponseAsTheCallerSeesThem) {
  const OUTCOME &Case = GetParam();
  if (Case.arrange != nullptr) {
    Case.arrange(*this);
  }
  EFI_STATUS Status = Send(Case.netFn, Case.cmd, Bytes(Case.dataSize, 0x5A), Case.capacity);
  EXPECT_EQ(Status, Case.status);
  EXPECT_EQ(Copied(), Case.copied);
  EXPECT_EQ(mRecord.Last.Status, Case.status);
}

// The completion code and the first three data bytes, which is all that a capacity of 4 lets
// through.
const Bytes DEVICE_ID_HEAD = {0x00, 0x20, 0x01, 0x01};

// The rows fall into three groups: completion codes from the BMC or from QEMU's end, which give
// EFI_DEVICE_ERROR with the code copied if there is room; transfers that time out, which copy
// nothing; and capacities too small, zero or larger than needed. With no room, a normal completion
// gives EFI_BUFFER_TOO_SMALL, but an error code still gives EFI_DEVICE_ERROR.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, Outcome,
    ::testing::Values(
        OUTCOME{"InvalidCommand",
                [](Outcome &C) { C.Arm(bmc::FaultMode::CompletionCode, 0xC1); },
                0x30,
                0x41,
                16,
                1,
                EFI_DEVICE_ERROR,
                {0xC1}},
        OUTCOME{"Busy",
                [](Outcome &C) { C.Arm(bmc::FaultMode::Busy, 0); },
                0x30,
                0x41,
                16,
                1,
                EFI_DEVICE_ERROR,
                {0xC0}},
        OUTCOME{
            "WrongLengthForTheOemRequest", nullptr, 0x30, 0x41, 15, 1, EFI_DEVICE_ERROR, {0xC7}},
        OUTCOME{"UnknownCommand", nullptr, 0x2C, 0x99, 0, 1, EFI_DEVICE_ERROR, {0xC1}},
        // QEMU answers for a BMC that stays silent once 4 s have passed; the transport's own
        // limit (5 s) is longer, so the caller sees QEMU's completion code.
        OUTCOME{"SilentBmcGetsQemusTimeoutCode",
                [](Outcome &C) { C.Arm(bmc::FaultMode::NoAnswer, 0); },
                0x30,
                0x41,
                16,
                1,
                EFI_DEVICE_ERROR,
                {0xC3}},
        // With a limit shorter than QEMU's the transport gives up first.
        OUTCOME{"SilentBmcOutlastsAShortLimit",
                [](Outcome &C) {
                  C.Arm(bmc::FaultMode::NoAnswer, 0);
                  // Changing the record directly works because each request reads its limit from
                  // there. One second runs out well before QEMU's 4 s.
                  C.mRecord.Kcs.WaitLimitUs = 1'000'000;
                },
                0x30,
                0x41,
                16,
                1,
                EFI_TIMEOUT,
                {}},
        OUTCOME{"NoBmcOnTheLink",
                [](Outcome &C) { C.Connect(nullptr, KCS_DEFAULT_WAIT_LIMIT_US); },
                0x30,
                0x41,
                16,
                1,
                EFI_DEVICE_ERROR,
                {0xD2}},
        OUTCOME{"NoKcsDevice",
                [](Outcome &C) { C.mDevice.SetAbsent(true); },
                0x30,
                0x41,
                16,
                1,
                EFI_TIMEOUT,
                {}},
        OUTCOME{"ResponseLongerThanTheBuffer", nullptr, 0x06, 0x01, 0, 4, EFI_BUFFER_TOO_SMALL,
                DEVICE_ID_HEAD},
        OUTCOME{"NoRoomAtAll", nullptr, 0x06, 0x01, 0, 0, EFI_BUFFER_TOO_SMALL, {}},
        OUTCOME{"ErrorCodeWithoutRoom",
                [](Outcome &C) { C.Arm(bmc::FaultMode::Busy, 0); },
                0x30,
                0x41,
                16,
                0,
                EFI_DEVICE_ERROR,
                {}},
        OUTCOME{"RoomToSpare", nullptr, 0x30, 0x41, 16, 8, EFI_SUCCESS, {0x00}}),
    [](const auto &Info) { return std::string(Info.param.name); });

// A response to another request, or one too short to carry a completion code, answers nothing.
TEST_F(Chain, RefusesAResponseThatDoesNotAnswerTheRequest) {
  struct CASE {
    const char *name;
    Bytes reply;
  };
  // The request is NetFn 0x06, command 0x01, so the one acceptable start is 0x1C 0x01. The first
  // row has the wrong command, the second the header of NetFn 0x03, the third the header without
  // the response bit. The last has the right header but is 2 bytes long where 3 are the minimum.
  const CASE CASES[] = {
      {"another command", {0x1C, 0x02, 0x00}},
      {"another NetFn", {0x0C, 0x01, 0x00}},
      {"the request's own header", {0x18, 0x01, 0x00}},
      {"no completion code", {0x1C, 0x01}},
  };
  for (const CASE &Case : CASES) {
    mDevice.SetHoldLastByteUntilAnswer(false);
    // Replaces the link and the BMC with a canned reply. The capture by reference holds because
    // the request is sent within the same pass, while Case is alive.
    mDevice.SetResponder(
        [&](const Bytes &, uint64_t *) { return std::optional<Bytes>(Case.reply); });
    EXPECT_EQ(Send(0x06, 0x01, {}, 16), EFI_DEVICE_ERROR) << Case.name;
    // The first three replies carry completion code 0x00, so a size of 0 shows that the header
    // check comes before any copy.
    EXPECT_EQ(mSize, 0) << Case.name;
    EXPECT_FALSE(mRecord.Last.Responded) << Case.name;
  }
}

// Each row breaks one rule and keeps the other arguments acceptable, so a rejection can be traced
// to that rule.
TEST_F(Chain, RejectsBadArgumentsWithoutTouchingThePorts) {
  UINT8 Data[2] = {};
  UINT8 Response[4] = {};
  UINT8 Size = sizeof(Response);
  IPMI_TRANSPORT *T = &mRecord.Transport;
  struct CASE {
    const char *name;
    IPMI_TRANSPORT *self;
    UINT8 netFn;
    UINT8 lun;
    UINT8 *data;
    UINT8 dataSize;
    UINT8 *response;
    UINT8 *size;
  };
  const CASE CASES[] = {
      {"no record", nullptr, 0x06, 0, nullptr, 0, Response, &Size},
      {"NetFn past 6 bits", T, 0x40, 0, nullptr, 0, Response, &Size},
      {"LUN past 2 bits", T, 0x06, 4, nullptr, 0, Response, &Size},
      {"no data with a size", T, 0x06, 0, nullptr, 2, Response, &Size},
      {"no response buffer with room", T, 0x06, 0, Data, 2, nullptr, &Size},
      {"no response size", T, 0x06, 0, Data, 2, Response, nullptr},
  };
  for (const CASE &Case : CASES) {
    // Set again for each row, so the check below shows that this very call left the size alone:
    // arguments are rejected before the transport zeroes it.
    Size = sizeof(Response);
    EXPECT_EQ(KcsSendIpmiCommand(Case.self, Case.netFn, Case.lun, 0x01, Case.data, Case.dataSize,
                                 Case.response, Case.size),
              EFI_INVALID_PARAMETER)
        << Case.name;
    EXPECT_EQ(Size, sizeof(Response)) << Case.name;
  }
  // An empty trace after all the rows means that no rejected call got as far as a transfer, and
  // that filling in the record does no port access either.
  EXPECT_TRUE(mDevice.Trace().empty());
}

// Every frame on the link carries the next sequence number, and the BMC's answer only counts
// when it echoes it; the framing holds for bytes that must be escaped.
TEST_F(Chain, SequenceNumbersAdvanceAcrossEscapedFrames) {
  // Three identical requests, so that the sequence number is what should differ between their
  // frames.
  for (int Round = 0; Round < 3; ++Round) {
    ASSERT_EQ(Send(0x30, 0x41, Bytes(UUID, UUID + 16), 1), EFI_SUCCESS);
  }
  ASSERT_EQ(mLink->ToBmc().size(), 3u);
  for (size_t Index = 0; Index < 3; ++Index) {
    // The first byte of a frame is its sequence number, counting from 0; the same value in the
    // answer shows the BMC echoing it.
    EXPECT_EQ(mLink->ToBmc()[Index][0], Index);
    EXPECT_EQ(mLink->FromBmc()[Index][0], Index);
  }
  // 0xAA in the UUID goes out as AA BA.
  const Bytes &Frame = mLink->ToBmc()[0];
  const uint8_t ESCAPED_AA[] = {0xAA, 0xBA};
  EXPECT_NE(std::search(Frame.begin(), Frame.end(), std::begin(ESCAPED_AA), std::end(ESCAPED_AA)),
            Frame.end());
}

// ---- Load options ----------------------------------------------------------------------------

TEST(KcsOptions, ParsesWhatAShellOrALoaderPassesAndRejectsTheRest) {
  struct CASE {
    std::u16string text;
    size_t bytes;  // 0: the whole text with its terminator
    bool valid;
    UINT16 port;
    UINT32 waitUs;
  };
  const CASE CASES[] = {
      {u"", 0, true, 0xCA2, 5'000'000},
      {u"port=0xCB2", 0, true, 0xCB2, 5'000'000},
      {u"wait-ms=1500", 0, true, 0xCA2, 1'500'000},
      {u"KcsTransport.efi  port=3234\twait-ms=0x10", 0, true, 0xCA2, 16'000},
      {u"port=0xca2 wait-ms=60000", 0, true, 0xCA2, 60'000'000},
      // The size bounds the text: only "port=0xC" is seen.
      {u"port=0xCB2", 8 * 2, true, 0x00C, 5'000'000},
      {u"port=0xFFFF", 0, false, 0, 0},
      {u"wait-ms=0", 0, false, 0, 0},
      {u"wait-ms=60001", 0, false, 0, 0},
      {u"port=", 0, false, 0, 0},
      {u"port=12z", 0, false, 0, 0},
      {u"port=0x", 0, false, 0, 0},
      {u"speed=9600", 0, false, 0, 0},
  };
  for (const CASE &Case : CASES) {
    size_t Bytes = Case.bytes != 0 ? Case.bytes : (Case.text.size() + 1) * sizeof(char16_t);
    KCS_OPTIONS Options = KcsParseOptions(Case.text.c_str(), Bytes);
    std::string Name(Case.text.begin(), Case.text.end());
    EXPECT_EQ(Options.Valid, Case.valid) << Name;
    if (Case.valid) {
      EXPECT_EQ(Options.DataPort, Case.port) << Name;
      EXPECT_EQ(Options.WaitLimitUs, Case.waitUs) << Name;
    }
  }
  KCS_OPTIONS None = KcsParseOptions(nullptr, 0);
  EXPECT_TRUE(None.Valid);
  EXPECT_EQ(None.DataPort, 0xCA2);
  EXPECT_EQ(None.WaitLimitUs, 5'000'000u);
}

}  // namespace
