// The runner, called directly: scenarios in, facts of the boot out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ostream>

#include <algorithm>
#include <string>

#include "tools/QuorvelSim/Report.h"
#include "tools/QuorvelSim/Runner.h"
#include "tools/QuorvelSim/ScenarioJson.h"

namespace qsim {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The line as it leaves the UART, CR and LF included: 64 characters, which is four bursts of 16.
// The timing and FIFO tests below rely on that length, so a change of wording changes their
// numbers too.
constexpr const char *FAILURE_LINE =
    "[IPMI] Set System GUID (Tavex OEM Command 0x41) to BMC Failed.\r\n";

// Runs a scenario written inside a test. Only the members a test cares about appear in its
// document, and it goes through the same RunScenario as the files that RunExample loads.
RunResult RunDocument(const json &Document) {
  return RunScenario(ScenarioFromJson(Document, "", "test"));
}

// Name is the bare scenario name: the folder comes from a build-time string literal and ".json" is
// added here, so "bmc-failure" loads bmc-failure.json.
RunResult RunExample(const std::string &Name) {
  return RunScenario(
      LoadScenarioFile(std::string(QUORVEL_SIM_SCENARIO_DIR) + "/" + Name + ".json"));
}

// Copies the bytes one to one by iterator, so a zero byte would not end the string and a
// comparison with FAILURE_LINE covers the line ending as well.
std::string Text(const std::vector<uint8_t> &Bytes) { return {Bytes.begin(), Bytes.end()}; }

// Index of the first timeline event whose text contains Needle, or -1.
long EventIndex(const RunResult &R, const std::string &Needle, size_t From = 0) {
  // From is included in the search, and the result is an index into the whole timeline, not an
  // offset from From. A From at or past the end skips the loop and gives -1.
  for (size_t I = From; I < R.Timeline.size(); ++I) {
    if (R.Timeline[I].Text.find(Needle) != std::string::npos) return long(I);
  }
  return -1;
}

TEST(Runner, TypicalBootSendsTheHobBytesDeletesTheVariableAndPrintsNothing) {
  const RunResult R = RunExample("typical-boot");

  ASSERT_TRUE(R.Completed);
  EXPECT_EQ(R.EntryStatus, EFI_SUCCESS);
  // Stops the test here unless there is exactly one request, because the reference below indexes
  // the list.
  ASSERT_EQ(R.Ipmi.size(), 1u);
  const IpmiRequestResult &Q = R.Ipmi[0];
  EXPECT_EQ(Q.NetFunction, 0x30);
  EXPECT_EQ(Q.Lun, 0);
  EXPECT_EQ(Q.Command, 0x41);
  EXPECT_EQ(Q.DataSize, 16);
  EXPECT_EQ(Q.ResponseCapacity, 1);
  EXPECT_TRUE(Q.DataPointsIntoHob);
  // The text form swaps the first three fields, which lie in memory low byte first: 1C 4B 2A 3F
  // prints as 3F2A4B1C, and 6E 5D as 5D6E. The last eight bytes print in memory order. The next
  // check pins the raw bytes, so a swap made on the way to the BMC would show.
  EXPECT_EQ(FormatUuid(Q.Data.data()), "3F2A4B1C-5D6E-4F70-8192-A3B4C5D6E7F8");
  EXPECT_THAT(Q.Data, ElementsAre(0x1C, 0x4B, 0x2A, 0x3F, 0x6E, 0x5D, 0x70, 0x4F, 0x81, 0x92, 0xA3,
                                  0xB4, 0xC5, 0xD6, 0xE7, 0xF8));

  EXPECT_TRUE(R.VariableBefore.Present);
  EXPECT_EQ(R.VariableBefore.Data.size(), 16u);
  EXPECT_FALSE(R.VariableAfter.Present);
  EXPECT_TRUE(R.Events.empty());

  EXPECT_EQ(R.Mask.Value, 0x80000000u);
  EXPECT_EQ(R.Mask.Source, "cmos");
  EXPECT_TRUE(R.Mask.ProtocolInstalled);
  std::vector<std::string> Protocols;
  for (const ProtocolEntry &P : R.ImageProtocols) Protocols.push_back(P.Name);
  // ElementsAre fixes the order and the number of entries, so an extra protocol on the image
  // handle fails here too.
  EXPECT_THAT(Protocols, ElementsAre("Loaded Image", "Debug Mask"));

  for (int Uart = 0; Uart < 2; ++Uart) {
    // 115200 / 2 = 57600, the rate checked on the next line.
    EXPECT_EQ(R.Uarts[size_t(Uart)].Divisor, 2) << "CMOS 0x6F = 0x02 selects 57600 baud";
    EXPECT_EQ(R.Uarts[size_t(Uart)].Baud, 57600u);
    // Accepted covers every byte a UART took, sent or not, so an empty list means that nothing was
    // even queued.
    EXPECT_TRUE(R.Uarts[size_t(Uart)].Accepted.empty());
  }
  EXPECT_TRUE(R.Breakpoints.empty());
  EXPECT_TRUE(R.Unclaimed.empty());
  EXPECT_TRUE(R.FirmwareFaults.empty());
}

TEST(Runner, BmcFailureLineIsOnBothUartsAndItsLineTimeIsMeasured) {
  const RunResult R = RunExample("bmc-failure");

  ASSERT_TRUE(R.Completed);
  // Both UARTs are compared with the expected text as well as with each other, since two equally
  // wrong outputs would still count as identical.
  EXPECT_EQ(Text(R.Uarts[0].Transmitted), FAILURE_LINE);
  EXPECT_EQ(Text(R.Uarts[1].Transmitted), FAILURE_LINE);
  EXPECT_TRUE(R.UartsIdentical);
  ASSERT_EQ(R.Ipmi.size(), 1u);
  EXPECT_EQ(R.Ipmi[0].Status, EFI_DEVICE_ERROR);

  // 64 characters of 10 bits at 115200 baud, sent in bursts of 16 that each wait for the
  // transmitter to empty: a little under the full line rate, never above it.
  const UartResult &U = R.Uarts[0];
  // Frame length is counted in half bits, so the 10-bit frame is 20.
  EXPECT_EQ(U.FrameHalfBits, 20u);
  EXPECT_EQ(U.LineTimeNs, 64u * U.ByteTimeNs);
  // One byte takes 10 / 115200 s, about 86,806 ns, and 64 of them about 5.56 ms. The tolerance of
  // 64 ns leaves 1 ns of rounding for each byte.
  EXPECT_NEAR(double(U.LineTimeNs), 64 * 10 * 1e9 / 115200, 64.0);
  // Both times are optional and are dereferenced on the next line. SpanNote is printed if either
  // is absent.
  ASSERT_TRUE(U.FirstByteNs && U.LastByteDoneNs) << U.SpanNote;
  const uint64_t Span = *U.LastByteDoneNs - *U.FirstByteNs;
  EXPECT_GE(Span, U.LineTimeNs);
  // The allowance is 80 us for the whole line, less than the 86.8 us of a single byte, so a delay
  // of even one byte time fails.
  EXPECT_LT(Span, U.LineTimeNs + 4 * 20'000) << "each of the 4 bursts costs only a few polls";
  // Busy time leaves out the gaps between bursts, so it equals the line time exactly while Span
  // may exceed it.
  EXPECT_EQ(U.WireBusyNs, U.LineTimeNs);
}

TEST(Runner, DeferredVariableWriteDeletesFromTheNotificationAtCallbackLevel) {
  const RunResult R = RunExample("deferred-variable-write");

  ASSERT_TRUE(R.Completed);
  ASSERT_EQ(R.Events.size(), 1u);
  EXPECT_EQ(R.Events[0].Function, "VariableWriteReadyNotify");
  EXPECT_EQ(R.Events[0].NotifyTpl, TPL_CALLBACK);
  // One notification for each of the two installs.
  EXPECT_EQ(R.Events[0].NotifyCount, 2u);
  EXPECT_TRUE(R.VariableBefore.Present);
  EXPECT_FALSE(R.VariableAfter.Present);

  // Nothing touches the variable until the first install; then the deletion, and the second
  // install finds nothing.
  const long Returned = EventIndex(R, "DriverImageEntry returned");
  // The timeline numbers the installs, and these markers anchor the checks on neighbouring events
  // below.
  const long First = EventIndex(R, "(1 of 2)");
  const long Second = EventIndex(R, "(2 of 2)");
  // The chain also proves that none of the three is -1, which the index arithmetic below needs.
  ASSERT_TRUE(Returned >= 0 && First > Returned && Second > First);
  // The search starts at the beginning of the timeline, so finding the first GetVariable right
  // after the first install also proves there was none before it.
  EXPECT_EQ(EventIndex(R, "GetVariable"), First + 1);
  const TimelineEvent &Delete = R.Timeline[size_t(First + 2)];
  EXPECT_THAT(Delete.Text, HasSubstr("SetVariable(\"MfgSystemUuid\""));
  EXPECT_EQ(Delete.Tpl, TPL_CALLBACK);
  EXPECT_THAT(R.Timeline[size_t(Second + 1)].Text, HasSubstr("-> Not Found"));
  // Starting from the second install skips the one deletion that is expected, which lies before
  // it.
  EXPECT_EQ(EventIndex(R, "SetVariable", size_t(Second)), -1);
}

TEST(Runner, ANeverDrainingUartCostsTheRestOfTheLineButNotTheBoot) {
  const RunResult R = RunExample("uart-never-drains");

  ASSERT_TRUE(R.Completed) << R.StopMessage;
  // The GUID hand-off, then the variable removal.
  const long Send = EventIndex(R, "SendIpmiCommand");
  ASSERT_GE(Send, 0);
  // Searching from Send makes the order part of the check: a SetVariable before the hand-off would
  // not be found.
  const long Delete = EventIndex(R, "SetVariable", size_t(Send));
  ASSERT_GE(Delete, 0);
  EXPECT_THAT(R.Timeline[size_t(Delete)].Text, HasSubstr("\"MfgSystemUuid\""));
  // The first burst went into UART0's FIFO and stays there; UART1 sent it, and the rest of
  // the line was dropped on both once UART0's TEMT wait gave up.
  EXPECT_EQ(Text(R.Uarts[0].Accepted), std::string(FAILURE_LINE).substr(0, 16));
  // All 16 accepted bytes are still waiting, so UART0 sent none of them. That is why the line
  // above looks at Accepted, while UART1 is judged by Transmitted.
  EXPECT_EQ(R.Uarts[0].Pending, 16u);
  EXPECT_EQ(Text(R.Uarts[1].Transmitted), std::string(FAILURE_LINE).substr(0, 16));
}

TEST(Runner, FlowControlHoldsTheLineUntilCtsRises) {
  const RunResult R = RunExample("flow-control-stuck-cts");

  ASSERT_TRUE(R.Completed);
  EXPECT_EQ(Text(R.Uarts[0].Transmitted), FAILURE_LINE);
  EXPECT_EQ(Text(R.Uarts[1].Transmitted), FAILURE_LINE);
  ASSERT_TRUE(R.Uarts[0].FirstByteNs.has_value());
  // CTS holds the line back for 20 ms. The first byte may not leave earlier, and must follow
  // within 10 us.
  EXPECT_GE(*R.Uarts[0].FirstByteNs, 20'000'000u);
  EXPECT_LT(*R.Uarts[0].FirstByteNs, 20'010'000u);
}

TEST(Runner, PciUartBehindTwoBridgesIsGivenItsBarWokenAndDecoded) {
  const RunResult R = RunExample("pci-uart-two-bridges");

  ASSERT_TRUE(R.Completed);
  // The PCI UART is the third entry, after the two legacy ones at index 0 and 1.
  ASSERT_EQ(R.Uarts.size(), 3u);
  EXPECT_THAT(R.Uarts[2].Where, HasSubstr("registers at 0x2000"));
  EXPECT_EQ(R.Uarts[2].Fcr, 0x01) << "FCR follows the wake from D3hot";
  EXPECT_EQ(Text(R.Uarts[0].Transmitted), FAILURE_LINE) << "data still goes to 0x3F8";
  std::vector<std::string> Writes;
  // The trace holds every kind of access, so only configuration writes are kept, in the order they
  // happened.
  for (const sim::Access &A : R.Trace) {
    if (A.kind == sim::Access::Kind::PciWrite) Writes.push_back(A.Describe());
  }
  // The first walk: BAR, UART decode, UART power, then each bridge's decode in path order.
  ASSERT_GE(Writes.size(), 6u);
  // The first write is skipped and the next five are compared. The size check above keeps both
  // iterators in range. Offset 0x04 is the PCI command register, where 0x0001 turns on I/O
  // decoding. The UART at 02:00.0 comes before the bridges 00:1c.0 and 01:00.0 that lead to it.
  EXPECT_THAT(std::vector<std::string>(Writes.begin() + 1, Writes.begin() + 6),
              ElementsAre("pci w32 02:00.0+0x10 <- 0x00002000", "pci w16 02:00.0+0x04 <- 0x0001",
                          "pci w16 02:00.0+0x44 <- 0x0000", "pci w16 00:1c.0+0x04 <- 0x0001",
                          "pci w16 01:00.0+0x04 <- 0x0001"));
}

TEST(Runner, ReleasedDeadLoopLeavesBothMarkersOnPortE8) {
  const RunResult R = RunExample("dead-loop-released");

  ASSERT_TRUE(R.Completed);
  ASSERT_EQ(R.PortE8.size(), 2u);
  EXPECT_EQ(R.PortE8[0].Value, 0x4C6F6F70u);
  EXPECT_EQ(R.PortE8[1].Value, 0x4C456E64u);
  EXPECT_EQ(R.DeadLoopsEntered, 1u);
  // As many loops released as entered means that the boot did not end inside one.
  EXPECT_EQ(R.DeadLoopsReleased, 1u);
  EXPECT_EQ(R.DeadLoopPasses, 1000u);
  // The failed assertion ended in the dead loop, so no breakpoint is recorded. In the next test
  // each of the three assertions comes with a breakpoint.
  EXPECT_TRUE(R.Breakpoints.empty());
  ASSERT_EQ(R.Assertions.size(), 1u);
  EXPECT_EQ(R.Assertions[0].Condition, "GuidHob != ((void *) 0)");
  EXPECT_EQ(R.Assertions[0].Module, "Quorvel");
}

TEST(Runner, BreakpointsAndAssertionsFollowTheFailuresInOrder) {
  // Three faults follow from this document: the absent HOB fails the first assertion, the failing
  // CreateEvent the second, and registering with the event that was never created the third. The
  // entry point still returns success.
  const RunResult R = RunDocument(
      {{"hobs", {{"systemUuid", "absent"}}},
       {"variableWriteProtocol", "never"},
       {"cmos", {{"0x7D", "0x80"}}},
       {"failures", {{{"service", "CreateEvent"}, {"status", "EFI_OUT_OF_RESOURCES"}}}}});

  ASSERT_EQ(R.Assertions.size(), 3u);
  EXPECT_EQ(R.Assertions[0].Condition, "GuidHob != ((void *) 0)");
  // This assertion tests a pointer, not a status code, so its status text is empty.
  EXPECT_EQ(R.Assertions[0].Status, "");
  EXPECT_EQ(R.Assertions[1].Status, "Out of Resources");
  EXPECT_EQ(R.Assertions[2].Condition, "!EFI_ERROR (Status)");
  EXPECT_EQ(R.Assertions[2].Status, "Invalid Parameter") << "registered with the null event";
  ASSERT_EQ(R.Breakpoints.size(), 3u);
  EXPECT_THAT(R.Breakpoints[0].LastLine, HasSubstr("GuidHob != ((void *) 0)"));
  EXPECT_THAT(R.Breakpoints[1].During, HasSubstr("CreateEvent"));
  EXPECT_THAT(R.Breakpoints[2].During, HasSubstr("RegisterProtocolNotify"));
  EXPECT_EQ(R.EntryStatus, EFI_SUCCESS);
}

// Failures are planned by call number: the first LocateProtocol (the IPMI transport) works,
// the second (the Variable Write Architectural Protocol) fails, so the removal is deferred.
TEST(Runner, PlannedFailuresHitTheChosenCall) {
  const RunResult R = RunDocument({{"variable", {{"size", 16}}},
                                   {"failures",
                                    {{{"service", "LocateProtocol"},
                                      {"status", "EFI_NOT_FOUND"},
                                      {"skip", 1},
                                      {"count", 1}}}}});

  EXPECT_EQ(R.Ipmi.size(), 1u);
  ASSERT_EQ(R.Events.size(), 1u);
  // The protocol is not installed again after the planned failure, so the notification never runs
  // and the variable stays, as the next line checks.
  EXPECT_EQ(R.Events[0].NotifyCount, 0u);
  EXPECT_TRUE(R.VariableAfter.Present);
}

TEST(Runner, TheFirstOfTwoUuidHobsIsSent) {
  // The two values differ in every byte, so a mix of them could not pass for the first.
  const RunResult R = RunDocument({{"hobs",
                                    {{"systemUuid",
                                      {{"value", "00112233-4455-6677-8899-AABBCCDDEEFF"},
                                       {"duplicate", "FFEEDDCC-BBAA-9988-7766-554433221100"}}}}}});

  ASSERT_EQ(R.Ipmi.size(), 1u);
  EXPECT_EQ(FormatUuid(R.Ipmi[0].Data.data()), "00112233-4455-6677-8899-AABBCCDDEEFF");
}

// One row of the MaskSource suite: a scenario and the mask and origin it must lead to. Name also
// becomes part of the test name, so it must be unique and made of letters, digits and underscores.
struct MaskCase {
  const char *Name;
  json Document;
  uint32_t Value;
  const char *Source;
};
// A case shows as its name in the test list and in failures, not as its bytes.
void PrintTo(const MaskCase &Case, std::ostream *Out) { *Out << Case.Name; }

class MaskSource : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskSource, TheSettledMaskAndItsOriginAreReported) {
  const RunResult R = RunDocument(GetParam().Document);
  EXPECT_TRUE(R.Mask.Settled);
  EXPECT_EQ(R.Mask.Value, GetParam().Value);
  EXPECT_EQ(R.Mask.Source, GetParam().Source);
}

// The mask is spread over four CMOS bytes, lowest first: 0x7A holds 0x44 and 0x7D holds 0x80,
// which gives 0x80223344. The JSON library reads a list of pairs that each start with a string as
// an object.
const json CMOS_MASK = {{"0x7A", "0x44"}, {"0x7B", "0x33"}, {"0x7C", "0x22"}, {"0x7D", "0x80"}};

// CMOS_MASK is in every row, so each other source has to win against a real value. The HOB beats
// CMOS, even with a mask of zero, because its presence decides and not its value. The initial
// setting beats both. The preset word counts only without configuration tables; with them CMOS
// decides again, which the last row shows with a word other than the expected mask.
INSTANTIATE_TEST_SUITE_P(
    Sources, MaskSource,
    ::testing::Values(
        MaskCase{"Cmos", {{"cmos", CMOS_MASK}}, 0x80223344u, "cmos"},
        MaskCase{"Hob",
                 {{"cmos", CMOS_MASK}, {"hobs", {{"debugMask", "0x8000004F"}}}},
                 0x8000004Fu,
                 "hob"},
        MaskCase{"HobOfZero", {{"cmos", CMOS_MASK}, {"hobs", {{"debugMask", 0}}}}, 0u, "hob"},
        MaskCase{"InitialSetting",
                 {{"cmos", CMOS_MASK},
                  {"hobs", {{"debugMask", "0x1"}}},
                  {"settings", {{"DebugLevelInitialMask", "0x80000002"}}}},
                 0x80000002u,
                 "initial-setting"},
        MaskCase{"PresetWordWithoutTables",
                 {{"configurationTables", false},
                  {"settings", {{"DebugLevelPresetWord", "0x8000000000000000"}}},
                  {"cmos", CMOS_MASK}},
                 0u,
                 "preset-word"},
        MaskCase{
            "PresetWordIgnoredWithTables",
            {{"settings", {{"DebugLevelPresetWord", "0x80000000000000FF"}}}, {"cmos", CMOS_MASK}},
            0x80223344u,
            "cmos"}),
    [](const ::testing::TestParamInfo<MaskCase> &Info) { return std::string(Info.param.Name); });

// A mask HOB too short for four data bytes may be read past its end or passed over; either
// way the report names the source the module really used.
TEST(Runner, AShortMaskHobIsReportedAsWhatTheModuleMadeOfIt) {
  const RunResult R =
      RunDocument({{"cmos", CMOS_MASK},
                   {"hobs", {{"debugMask", {{"value", "0x8000004F"}, {"dataBytes", 2}}}}}});
  ASSERT_TRUE(R.Mask.Settled);
  // Only CMOS can give this value here, since the HOB was planned with 0x8000004F, so the value
  // tells which path the module took. The other branch checks only the source, because bytes read
  // past a short HOB have no fixed content.
  if (R.Mask.Value == 0x80223344u) {
    EXPECT_EQ(R.Mask.Source, "cmos");
    EXPECT_THAT(R.Mask.SourceText, HasSubstr("the mask HOB (2 data bytes) was not taken"));
  } else {
    EXPECT_EQ(R.Mask.Source, "hob");
  }
}

// --trace: the firmware calls sit between the hardware accesses around them.
TEST(Trace, FirmwareCallsAreInterleavedWhereTheyHappened) {
  const RunResult R = RunExample("bmc-failure");
  const std::vector<TraceLine> Lines = InterleavedTrace(R);
  // Gives the index of the first line that contains Needle. The literal is -1L because both
  // returns of a lambda with a deduced type must have the same type, here long.
  auto Find = [&](const std::string &Needle) {
    for (size_t I = 0; I < Lines.size(); ++I) {
      if (Lines[I].Text.find(Needle) != std::string::npos) return long(I);
    }
    return -1L;
  };
  const long Install = Find("InstallMultipleProtocolInterfaces");
  const long MaskRead = Find("io w8 0x70 CMOS.INDEX <- 0x7A");
  const long ConsoleDone = Find("io w8 0x2FC UART1.MCR <- 0x00");
  const long Send = Find("SendIpmiCommand");
  // 0x5B is '[', the first character of FAILURE_LINE.
  const long FirstByte = Find("io w8 0x3F8 UART0.THR <- 0x5B");
  // Needed before the comparisons: a missing line gives -1, which would pass as the smaller side
  // of EXPECT_LT.
  ASSERT_TRUE(Install >= 0 && MaskRead >= 0 && ConsoleDone >= 0 && Send >= 0 && FirstByte >= 0);
  EXPECT_LT(Install, MaskRead) << "the mask protocol is installed before the mask is queried";
  EXPECT_LT(MaskRead, ConsoleDone);
  EXPECT_LT(ConsoleDone, Send);
  EXPECT_LT(Send, FirstByte);
  EXPECT_TRUE(Lines[size_t(Send)].Event);
  EXPECT_EQ(Lines[size_t(Send)].Kind, "ipmi");
}

TEST(Trace, APollIsFoldedButAShortRepeatIsNot) {
  const RunResult R = RunExample("flow-control-stuck-cts");
  const std::vector<TraceLine> Lines = InterleavedTrace(R);
  // The data path asks UART0, then UART1, for permission to send, for 20 ms: one cycle of two
  // lines with a repeat count.
  const TraceLine *Poll = nullptr;
  size_t LcrReads = 0;
  // Starts at 1 because the body looks at the line before.
  for (size_t I = 1; I < Lines.size(); ++I) {
    // A folded cycle of two shows as neighbouring lines, UART0 and then UART1, and the period and
    // repeat count are read from the second.
    if (Lines[I].Period == 2 && Lines[I].Text.find("UART1.MSR") != std::string::npos &&
        Lines[I - 1].Text.find("UART0.MSR") != std::string::npos) {
      // Points into Lines, which must not change while Poll is in use. If several lines match, the
      // last one is kept.
      Poll = &Lines[I];
    }
    if (Lines[I].Text == "io r8 0x3FB UART0.LCR -> 0x00") ++LcrReads;
  }
  ASSERT_NE(Poll, nullptr);
  // More than 9000 cycles in 20 ms is at most about 2.2 us for each pair of reads.
  EXPECT_GT(Poll->Repeats, 9000u);
  // The last repeat lies no more than 10 us before the 20 ms mark, so the fold covers the wait to
  // its end.
  EXPECT_GE(Poll->LastTimeNs, 19'990'000u);
  EXPECT_LT(Lines.size(), R.Trace.size() / 10);
  // Folded into one line with a repeat count, the two reads would count as 1.
  EXPECT_EQ(LcrReads, 2u) << "the console reads LCR twice in a row during set-up";
}

// The machine records a configuration access as its 0xCFC cycle and as the access it decodes
// to; the trace lists each once, as the decoded access, and in the same order as the bus.
TEST(Runner, TheTraceListsEachConfigurationAccessOnce) {
  const RunResult R = RunExample("pci-uart-two-bridges");
  ASSERT_TRUE(R.Completed);
  std::vector<std::string> Decoded;
  // This list comes straight from the recorded accesses and is the reference for what the trace
  // prints.
  for (const sim::Access &A : R.Trace) {
    if (A.kind == sim::Access::Kind::PciRead || A.kind == sim::Access::Kind::PciWrite) {
      Decoded.push_back(A.Describe());
    }
  }
  ASSERT_FALSE(Decoded.empty());
  std::vector<std::string> Listed;
  for (const TraceLine &L : InterleavedTrace(R)) {
    // The space after "PCI" matters: an address cycle prints as "PCI.ADDRESS" and does not match,
    // so only data-port lines are refused.
    EXPECT_FALSE(L.Kind == "io" && L.Text.find(" 0xCF") != std::string::npos &&
                 L.Text.find(" PCI ") != std::string::npos)
        << "the data-port twin of a decoded access: " << L.Text;
    if (L.Kind == "pci") {
      // Repeats counts the occurrences after the first, so the loop includes its upper bound: a
      // line with 0 repeats is added once.
      for (uint64_t K = 0; K <= L.Repeats; ++K) Listed.push_back(L.Text);
    }
  }
  // Comparing whole lists catches a lost, doubled or reordered access alike.
  EXPECT_EQ(Listed, Decoded);
  // The address cycles stay: they are accesses of their own.
  const std::string Text = TextReport(R, true);
  // The value is cut after 0x8000 so that it matches any address with the enable bit set on bus 0,
  // whatever the device and register.
  EXPECT_THAT(Text, HasSubstr("io w32 0xCF8 PCI.ADDRESS <- 0x8000"));
}

}  // namespace
}  // namespace qsim
