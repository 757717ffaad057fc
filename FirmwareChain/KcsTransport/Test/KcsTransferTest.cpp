// The KCS host state machine against a model of the BMC side: the register sequence of one
// transfer, round trips of every size, and what each kind of fault leaves behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "FirmwareChain/Bmc/KcsDevice.h"
#include "FirmwareChain/KcsTransport/KcsHost.h"

namespace {

using bmc::Bytes;
using bmc::KcsDevice;

constexpr uint32_t LIMIT_US = 100'000;

Bytes Pattern(size_t Size, uint8_t First) {
  Bytes Out(Size);
  for (size_t Index = 0; Index < Size; ++Index) {
    Out[Index] = static_cast<uint8_t>(First + Index * 7);
  }
  return Out;
}

// A BMC that answers every request with the same bytes.
KcsDevice::Responder Answer(Bytes Response) {
  return [Response](const Bytes &, uint64_t *) { return std::optional<Bytes>(Response); };
}

KcsDevice::Responder Silent() {
  return [](const Bytes &, uint64_t *) { return std::optional<Bytes>(); };
}

class KcsTransfer : public ::testing::Test {
 protected:
  KCS_TRANSFER_RESULT Transfer(const Bytes &Request, size_t Capacity = 300,
                               uint32_t Limit = LIMIT_US) {
    mResponse.assign(Capacity, 0xEE);
    KCS_INTERFACE Kcs = mDevice.Interface(Limit);
    KCS_TRANSFER_RESULT Result =
        ::KcsTransfer(Kcs, Request.data(), Request.size(), mResponse.data(), mResponse.size());
    mResponse.resize(Result.Received < Capacity ? Result.Received : Capacity);
    return Result;
  }

  KcsDevice mDevice;
  Bytes mResponse;
};

// ---- The register sequence -----------------------------------------------------------------

// Where the order of accesses is the behaviour: a two-byte request and a three-byte response,
// with a BMC that takes every byte at once.
TEST_F(KcsTransfer, FollowsTheWriteAndReadPhasesRegisterByRegister) {
  mDevice.SetResponder(Answer({0x1C, 0x01, 0x00}));
  KCS_TRANSFER_RESULT Result = Transfer({0x18, 0x01});
  ASSERT_EQ(Result.Status, EFI_SUCCESS);

  std::vector<std::string> Steps;
  for (const KcsDevice::Access &A : mDevice.Trace()) {
    char Text[32];
    std::snprintf(Text, sizeof(Text), "%s %s %02X", A.write ? "W" : "R", A.reg.c_str(), A.value);
    Steps.push_back(Text);
  }
  const std::vector<std::string> Want = {
      // idle, nothing to clear
      "R STATUS 00",
      // WRITE_START; taken, write state, no stray byte
      "W CMD 61",
      "R STATUS 80",
      // every byte but the last
      "W DATA_IN 18",
      "R STATUS 80",
      // WRITE_END, then the last byte
      "W CMD 62",
      "R STATUS 80",
      "W DATA_IN 01",
      // read state: each byte acknowledged with READ
      "R STATUS 41",
      "R DATA_OUT 1C",
      "W DATA_IN 68",
      "R STATUS 41",
      "R DATA_OUT 01",
      "W DATA_IN 68",
      "R STATUS 41",
      "R DATA_OUT 00",
      "W DATA_IN 68",
      // idle: the dummy byte closes the response
      "R STATUS 01",
      "R DATA_OUT 00",
  };
  EXPECT_EQ(Steps, Want);
  EXPECT_EQ(mDevice.State(), KCS_STATE::Idle);
  EXPECT_FALSE(mDevice.OutputFull());
}

// ---- Round trips -----------------------------------------------------------------------------

struct ROUND_TRIP {
  const char *name;
  size_t requestSize;
  size_t responseSize;
  uint64_t takeDelayUs;
  uint64_t answerDelayUs;
  bool statusByteOnWrite;
  bool holdLastByte;
};

// Test names in listings and failures, instead of the parameter's bytes.
void PrintTo(const ROUND_TRIP &Case, std::ostream *Out) { *Out << Case.name; }

class KcsRoundTrip : public KcsTransfer, public ::testing::WithParamInterface<ROUND_TRIP> {};

TEST_P(KcsRoundTrip, DeliversTheRequestAndCollectsTheWholeResponse) {
  const ROUND_TRIP &Case = GetParam();
  Bytes Request = Pattern(Case.requestSize, 0x18);
  Bytes Response = Pattern(Case.responseSize, 0x1C);
  mDevice.SetResponder(Answer(Response));
  mDevice.SetTakeDelayUs(Case.takeDelayUs);
  mDevice.SetAnswerDelayUs(Case.answerDelayUs);
  mDevice.SetStatusByteOnWrite(Case.statusByteOnWrite);
  mDevice.SetHoldLastByteUntilAnswer(Case.holdLastByte);

  KCS_TRANSFER_RESULT Result = Transfer(Request);

  EXPECT_EQ(Result.Status, EFI_SUCCESS);
  EXPECT_EQ(Result.FailedAt, KCS_STEP::None);
  EXPECT_FALSE(Result.Aborted);
  ASSERT_EQ(mDevice.Requests().size(), 1u);
  EXPECT_EQ(mDevice.Requests()[0], Request);
  EXPECT_EQ(Result.Received, Response.size());
  EXPECT_EQ(mResponse, Response);
  EXPECT_EQ(mDevice.State(), KCS_STATE::Idle);
  EXPECT_FALSE(mDevice.OutputFull()) << "the closing dummy byte must be read out";
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, KcsRoundTrip,
    ::testing::Values(
        ROUND_TRIP{"HeaderOnlyRequest", 2, 3, 0, 0, false, false},
        ROUND_TRIP{"OemSystemGuid", 18, 3, 0, 0, false, false},
        ROUND_TRIP{"GetSystemGuidAnswer", 2, 19, 0, 0, false, false},
        // The longest IPMI response: two header bytes, the completion code, 255 data bytes.
        ROUND_TRIP{"LargestRequestAndResponse", 257, 258, 0, 0, false, false},
        ROUND_TRIP{"SlowBmcTakingBytes", 18, 3, 40, 0, false, false},
        ROUND_TRIP{"BmcThinkingJustUnderTheLimit", 18, 3, 0, LIMIT_US - 50, false, false},
        ROUND_TRIP{"StrayStatusBytesDuringTheWrite", 18, 19, 0, 200, true, false},
        ROUND_TRIP{"LastByteHeldUntilTheAnswer", 18, 19, 0, 30'000, false, true}),
    [](const auto &Info) { return std::string(Info.param.name); });

TEST_F(KcsTransfer, KeepsReadingPastTheCapacityAndCountsEveryByte) {
  Bytes Response = Pattern(19, 0x1C);
  mDevice.SetResponder(Answer(Response));
  KCS_TRANSFER_RESULT Result = Transfer({0x18, 0x37}, 5);
  EXPECT_EQ(Result.Status, EFI_SUCCESS);
  EXPECT_EQ(Result.Received, 19u);
  EXPECT_EQ(mResponse, Bytes(Response.begin(), Response.begin() + 5));
  EXPECT_EQ(mDevice.State(), KCS_STATE::Idle);
}

TEST_F(KcsTransfer, RefusesARequestWithoutItsTwoHeaderBytes) {
  KCS_TRANSFER_RESULT Result = Transfer({0x18});
  EXPECT_EQ(Result.Status, EFI_INVALID_PARAMETER);
  EXPECT_TRUE(mDevice.Trace().empty());
}

// ---- Faults ----------------------------------------------------------------------------------

struct FAULT_CASE {
  const char *name;
  void (*arrange)(KcsDevice &);
  EFI_STATUS status;
  KCS_STEP failedAt;
  bool abortCompletes;
  uint8_t abortCode;
};

// Test names in listings and failures, instead of the parameter's bytes.
void PrintTo(const FAULT_CASE &Case, std::ostream *Out) { *Out << Case.name; }

class KcsFault : public KcsTransfer, public ::testing::WithParamInterface<FAULT_CASE> {};

TEST_P(KcsFault, FailsWithinTheLimitsAndLeavesTheInterfaceUsable) {
  const FAULT_CASE &Case = GetParam();
  mDevice.SetResponder(Answer({0x1C, 0x01, 0x00}));
  Case.arrange(mDevice);

  KCS_TRANSFER_RESULT Result = Transfer(Pattern(18, 0xC0));

  EXPECT_EQ(Result.Status, Case.status);
  EXPECT_EQ(Result.FailedAt, Case.failedAt);
  EXPECT_TRUE(Result.Aborted);
  EXPECT_EQ(Result.AbortCompleted, Case.abortCompletes);
  if (Case.abortCompletes) {
    EXPECT_EQ(Result.AbortCode, Case.abortCode);
    EXPECT_EQ(mDevice.State(), KCS_STATE::Idle);
  }
  // One wait of the transfer and at most every wait of the abort may run out, never more.
  EXPECT_LE(Result.WaitedUs, 5 * LIMIT_US);
  EXPECT_LE(mDevice.NowUs(), 6 * LIMIT_US);

  // Once the BMC behaves again the next request goes through, from wherever the failed one
  // left the interface: an abort that did not complete leaves it for the next one to finish.
  mDevice.ClearFaults();
  mDevice.SetResponder(Answer({0x1C, 0x01, 0x00}));
  KCS_TRANSFER_RESULT Next = Transfer({0x18, 0x01});
  EXPECT_EQ(Next.Status, EFI_SUCCESS);
  if (Case.abortCompletes) {
    EXPECT_FALSE(Next.Recovered);
  }
  EXPECT_EQ(mResponse, (Bytes{0x1C, 0x01, 0x00}));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, KcsFault,
    ::testing::Values(
        // Nothing decodes the ports: every read is 0xFF, which is IBF set in the error state.
        FAULT_CASE{"NoDevice", [](KcsDevice &D) { D.SetAbsent(true); }, EFI_TIMEOUT,
                   KCS_STEP::WaitReady, false, 0},
        FAULT_CASE{"InputNeverTaken", [](KcsDevice &D) { D.SetIbfStuck(true); }, EFI_TIMEOUT,
                   KCS_STEP::WriteStart, false, 0},
        FAULT_CASE{"ErrorOnTheFirstByte", [](KcsDevice &D) { D.FailAtRequestByte(0); },
                   EFI_DEVICE_ERROR, KCS_STEP::WriteData, true, bmc::KCS_UNSPECIFIED_ERROR},
        FAULT_CASE{"ErrorMidRequest", [](KcsDevice &D) { D.FailAtRequestByte(9); },
                   EFI_DEVICE_ERROR, KCS_STEP::WriteData, true, bmc::KCS_UNSPECIFIED_ERROR},
        // The last byte goes out without a wait of its own; the read phase finds the error.
        FAULT_CASE{"ErrorOnTheLastByte", [](KcsDevice &D) { D.FailAtRequestByte(17); },
                   EFI_DEVICE_ERROR, KCS_STEP::ReadPhase, true, bmc::KCS_UNSPECIFIED_ERROR},
        FAULT_CASE{"BmcNeverAnswers", [](KcsDevice &D) { D.SetResponder(Silent()); }, EFI_TIMEOUT,
                   KCS_STEP::ReadPhase, true, bmc::KCS_ABORTED_BY_COMMAND},
        // The limit counts stall time; the status reads between stalls add about a tenth.
        FAULT_CASE{"BmcAnswersPastTheLimit",
                   [](KcsDevice &D) { D.SetAnswerDelayUs(LIMIT_US * 12 / 10); }, EFI_TIMEOUT,
                   KCS_STEP::ReadPhase, true, bmc::KCS_ABORTED_BY_COMMAND},
        // Too slow for the abort's own waits as well.
        FAULT_CASE{"BmcTooSlowToTakeAByte",
                   [](KcsDevice &D) { D.SetTakeDelayUs(LIMIT_US * 12 / 10); }, EFI_TIMEOUT,
                   KCS_STEP::WriteStart, false, 0},
        // One byte more than the longest IPMI response: the 259th is never read.
        FAULT_CASE{"ResponseOneByteTooLong",
                   [](KcsDevice &D) { D.SetResponder(Answer(Pattern(259, 0x1C))); },
                   EFI_DEVICE_ERROR, KCS_STEP::Overrun, true, bmc::KCS_ABORTED_BY_COMMAND},
        FAULT_CASE{"ResponseThatNeverEnds",
                   [](KcsDevice &D) { D.SetResponder(Answer(Bytes(400, 0x55))); }, EFI_DEVICE_ERROR,
                   KCS_STEP::Overrun, true, bmc::KCS_ABORTED_BY_COMMAND}),
    [](const auto &Info) { return std::string(Info.param.name); });

TEST_F(KcsTransfer, NoDeviceCostsTwoWaitLimitsAndNoMore) {
  mDevice.SetAbsent(true);
  KCS_TRANSFER_RESULT Result = Transfer({0x18, 0x01});
  EXPECT_EQ(Result.LastStatus, 0xFF);
  // The first wait runs out; the abort goes out at once (IBF was the trouble) and its first
  // wait runs out too.
  EXPECT_EQ(Result.WaitedUs, 2 * LIMIT_US);
}

// QEMU holds the last request byte while its BMC thinks, and ignores an abort meanwhile. A
// transport that gives up first cannot clean up; the late answer then sits in the interface,
// and the next transfer must abort it away before it starts.
TEST_F(KcsTransfer, NextTransferClearsALateAnswerLeftInTheInterface) {
  mDevice.SetHoldLastByteUntilAnswer(true);
  mDevice.SetResponder([](const Bytes &Request, uint64_t *DelayUs) {
    *DelayUs = 4 * LIMIT_US;  // answers only after the transport has given up
    return std::optional<Bytes>({static_cast<uint8_t>(Request[0] | 0x04), Request[1], 0xC3});
  });
  KCS_TRANSFER_RESULT First = Transfer(Pattern(18, 0xC0));
  EXPECT_EQ(First.Status, EFI_TIMEOUT);
  EXPECT_EQ(First.FailedAt, KCS_STEP::ReadPhase);
  EXPECT_FALSE(First.AbortCompleted) << "the abort cannot reach a BMC that holds IBF";

  mDevice.Stall(4 * LIMIT_US);
  ASSERT_EQ(mDevice.State(), KCS_STATE::Read) << "the late answer waits in the interface";

  mDevice.SetResponder(Answer({0x1C, 0x01, 0x00}));
  KCS_TRANSFER_RESULT Next = Transfer({0x18, 0x01});
  EXPECT_EQ(Next.Status, EFI_SUCCESS);
  EXPECT_TRUE(Next.Recovered);
  EXPECT_EQ(Next.RecoveryCode, bmc::KCS_ABORTED_BY_COMMAND);
  EXPECT_EQ(mResponse, (Bytes{0x1C, 0x01, 0x00})) << "not the stale 0xC3 answer";
  EXPECT_EQ(mDevice.Requests().back(), (Bytes{0x18, 0x01}));
}

TEST_F(KcsTransfer, StartsFromTheErrorStateByAbortingFirst) {
  mDevice.SetResponder(Answer({0x1C, 0x01, 0x00}));
  mDevice.Write(KCS_DEFAULT_DATA_PORT, 0x42);  // a data byte in idle: the BMC goes to error
  ASSERT_EQ(mDevice.State(), KCS_STATE::Error);

  KCS_TRANSFER_RESULT Result = Transfer({0x18, 0x01});
  EXPECT_EQ(Result.Status, EFI_SUCCESS);
  EXPECT_TRUE(Result.Recovered);
  EXPECT_EQ(Result.RecoveryCode, bmc::KCS_ILLEGAL_CONTROL_CODE);
  EXPECT_EQ(mResponse, (Bytes{0x1C, 0x01, 0x00}));
}

}  // namespace
