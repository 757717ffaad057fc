// DEBUG lines and assertions end to end: the call-site tests and the run-time mask decide
// whether anything is formatted, the text goes out on both console UARTs byte for byte, and a
// failed assertion stops in the breakpoint or the 0xE8-marked dead loop.
#include <gtest/gtest.h>

#include <Guid/ModuleGuids.h>

#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "Product/Kit/BaseLib.h"
#include "Product/Library/DebugOutput/DebugLib.h"
#include "Product/Library/DebugPrintMask/DebugPrintMask.h"
#include "Simulation/FakeFirmware/FakeFirmware.h"
#include "Simulation/FreshImage.h"
#include "Simulation/ScopedSettings.h"
#include "Simulation/SimulatedMachine/Machine.h"

namespace {

constexpr uint64_t ONE_SECOND_NS = 1'000'000'000;
constexpr uint16_t POST_CODE_PORT = 0xE8;
// An x86 port write puts the low byte first, so 0x4C6F6F70 leaves as 0x70, 0x6F, 0x6F, 0x4C, which
// reads "pooL".
constexpr uint32_t LOOP_MARKER = 0x4C6F6F70;      // "pooL"
constexpr uint32_t LOOP_END_MARKER = 0x4C456E64;  // "dnEL"
constexpr uint32_t CMOS_MASK_ERROR = 0x80000000;

// Counts how often an assertion macro evaluated its argument. It is global because the free
// functions below update it from inside the macros.
int gEvaluations = 0;

// Returns false so that the assertion around it fails. Its spelling is part of the expected
// console text, so a rename must reach those strings as well.
bool FailsAndCounts() {
  gEvaluations++;
  return false;
}

EFI_STATUS CountedStatus(EFI_STATUS Status) {
  gEvaluations++;
  return Status;
}

// Gives each test a simulated machine, a fake firmware and changeable settings, with the console
// initialized and the trace empty. A test typically picks the run-time mask with one of the two
// mask helpers, adjusts mSettings, runs the macro, and reads the outcome through Wire, the trace
// and the counters.
class DebugLibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetModuleGlobalsToLoadState();
    gEvaluations = 0;
    ASSERT_EQ(DebugLibConstructor(), EFI_SUCCESS);
    mMachine->ClearTrace();
  }
  void TearDown() override { ResetModuleGlobalsToLoadState(); }

  // The mask settled as at a normal boot: no HOB, CMOS giving only DEBUG_LEVEL_ERROR.
  void SettleMaskFromCmos(uint32_t CmosMask = CMOS_MASK_ERROR) {
    // The mask is stored low byte first at CMOS indexes 0x7A to 0x7D: 0x80000000 puts 0 in the
    // first three and 0x80 in 0x7D. It must be there before the constructor runs, because the mask
    // is expected to be settled when that returns.
    for (unsigned Byte = 0; Byte < 4; Byte++) {
      mMachine->Cmos().Write(uint8_t(0x7A + Byte), uint8_t(CmosMask >> (8 * Byte)));
    }
    ASSERT_EQ(DebugPrintMaskConstructor(mFirmware.ImageHandle(), mFirmware.SystemTable()),
              EFI_SUCCESS);
    ASSERT_TRUE(DebugLevelMaskSettled());
    ClearRecords();
  }

  // A mask that stays unsettled: every query then probes the TPL once, so the number of
  // RaiseTPL calls counts the queries.
  void UnsettledMask(UINT64 Mask) {
    mFirmware.SetCurrentTpl(TPL_NOTIFY);
    ASSERT_EQ(DebugPrintMaskConstructor(mFirmware.ImageHandle(), mFirmware.SystemTable()),
              EFI_SUCCESS);
    ASSERT_FALSE(DebugLevelMaskSettled());
    DebugMaskSet(nullptr, Mask);
    ClearRecords();
  }

  void ClearRecords() {
    mMachine->ClearTrace();
    mFirmware.ClearCalls();
  }

  // What has left each UART once the transmitters had time to drain; both must agree.
  std::string Wire() {
    // Simulated time must pass, or characters still waiting in the UARTs would be missing. The
    // text is cumulative: a second call returns the earlier output again, followed by what came
    // since.
    mMachine->Advance(ONE_SECOND_NS);
    std::string First = mMachine->Uart(0).TransmittedText();
    std::string Second = mMachine->Uart(1).TransmittedText();
    EXPECT_EQ(First, Second) << "the two console UARTs disagree";
    return First;
  }

  size_t UartTransmitWrites() {
    return mMachine->Uart(0).Writes("THR") + mMachine->Uart(1).Writes("THR");
  }

  std::vector<uint32_t> PostCodes() { return mMachine->PortE8Writes(); }

  // Position in the trace of the first access matching Predicate, or npos.
  template <typename Predicate>
  size_t FirstInTrace(Predicate Match) {
    // Not found comes back as npos, the largest size_t, which would pass a greater-than check;
    // callers therefore rule it out before comparing positions.
    const auto &Trace = mMachine->Trace();
    for (size_t Index = 0; Index < Trace.size(); Index++) {
      if (Match(Trace[Index])) {
        return Index;
      }
    }
    return std::string::npos;
  }
  size_t LastThrWrite() {
    const auto &Trace = mMachine->Trace();
    // The index is compared before it is decremented, so three entries are visited as 2, 1, 0, and
    // an empty trace ends the loop before the wrapped index is used.
    for (size_t Index = Trace.size(); Index-- > 0;) {
      if (Trace[Index].kind == sim::Access::Kind::IoWrite && Trace[Index].reg == "THR") {
        return Index;
      }
    }
    return std::string::npos;
  }

  sim::ScopedMachine mMachine;
  fake::Firmware mFirmware;
  ScopedSettings mSettings;
};

// --- DEBUG: settings at the call site, then the run-time mask ---

struct DEBUG_CASE {
  const char *Name;
  // Bit 1 enables DEBUG, and 0x1D lacks it; bit 0 enables assertions and has no say here, as the
  // 0x02 case shows.
  UINT8 PropertyMask;
  UINT32 FixedPrintLevelMask;
  UINTN Level;
  UINT64 RuntimeMask;
  bool Printed;
  // Tells the two ways of dropping a line apart: false when the settings stop it, true when the
  // run-time mask was asked, whatever it answered.
  bool Queried;
};

// Test names in listings and failures, instead of the parameter's bytes.
void PrintTo(const DEBUG_CASE &Case, std::ostream *Out) { *Out << Case.Name; }

// One shared bit is enough: 0x80000040 & 0x00000040 is 0x40, so that line prints. A level of
// 0x100000000 shares no bit with the 32-bit fixed mask, so it is dropped even when that mask is
// all ones.
const DEBUG_CASE DEBUG_CASES[] = {
    {"ErrorLinePrinted", 0x1F, 0xFFFFFFFF, DEBUG_LEVEL_ERROR, 0x80000000, true, true},
    {"AnySharedBitPrints", 0x1F, 0xFFFFFFFF, 0x80000040, 0x00000040, true, true},
    {"DebugPropertyBitClear", 0x1D, 0xFFFFFFFF, DEBUG_LEVEL_ERROR, 0xFFFFFFFF, false, false},
    {"FixedPrintLevelExcludes", 0x1F, 0x7FFFFFFF, DEBUG_LEVEL_ERROR, 0xFFFFFFFF, false, false},
    {"LevelBitsAbove31NeverMatch", 0x1F, 0xFFFFFFFF, 0x100000000, 0xFFFFFFFF, false, false},
    {"RuntimeMaskExcludes", 0x1F, 0xFFFFFFFF, DEBUG_LEVEL_ERROR, 0x7FFFFFFF, false, true},
    {"RuntimeMaskZero", 0x1F, 0xFFFFFFFF, DEBUG_LEVEL_ERROR, 0, false, true},
    {"AssertBitDoesNotMatterForDebug", 0x02, 0xFFFFFFFF, DEBUG_LEVEL_ERROR, 0x80000000, true, true},
};

// WithParamInterface is used because TestWithParam derives from ::testing::Test itself, and
// DebugLibTest already brings that base in; combining the two would give the class two Test bases.
class DebugLineTest : public DebugLibTest, public ::testing::WithParamInterface<DEBUG_CASE> {};

TEST_P(DebugLineTest, CallSiteTestsThenRuntimeMask) {
  const DEBUG_CASE &Case = GetParam();
  UnsettledMask(Case.RuntimeMask);
  mSettings->DebugPropertyMask = Case.PropertyMask;
  mSettings->FixedPrintLevelMask = Case.FixedPrintLevelMask;

  DEBUG(Case.Level, "[IPMI] Set System GUID (Tavex OEM Command 0x41) to BMC Failed.\n");

  EXPECT_EQ(Wire(), Case.Printed
                        ? "[IPMI] Set System GUID (Tavex OEM Command 0x41) to BMC Failed.\r\n"
                        : "");
  EXPECT_EQ(mFirmware.Count(fake::Service::RaiseTpl), Case.Queried ? 1u : 0u);
  // The message calls front() on the trace description, which is evaluated only if the expectation
  // fails, that is, when the trace has at least one entry.
  if (!Case.Printed) {
    // Nothing formatted and nothing written: the console was not even asked.
    EXPECT_TRUE(mMachine->Trace().empty()) << mMachine->DescribeTrace().front();
  }
  EXPECT_EQ(mMachine->Debugger().Breakpoints(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Filters, DebugLineTest, ::testing::ValuesIn(DEBUG_CASES),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(DebugLibTest, ExcludedLineStillSettlesTheMask) {
  // Unsettled at TPL_APPLICATION: the first query of the line below settles from CMOS.
  for (unsigned Byte = 0; Byte < 4; Byte++) {
    mMachine->Cmos().Write(uint8_t(0x7A + Byte), uint8_t(0x00000001u >> (8 * Byte)));
  }
  mFirmware.SetCurrentTpl(TPL_NOTIFY);
  ASSERT_EQ(DebugPrintMaskConstructor(mFirmware.ImageHandle(), mFirmware.SystemTable()),
            EFI_SUCCESS);
  mFirmware.SetCurrentTpl(TPL_APPLICATION);
  ClearRecords();

  // The mask read from CMOS here is 0x00000001, and 0x80000000 & 0x00000001 is 0: the line is
  // dropped, yet its query has done the settling that the checks below look for.
  DEBUG(DEBUG_LEVEL_ERROR, "excluded %a\n", "line");

  EXPECT_TRUE(DebugLevelMaskSettled());
  EXPECT_EQ(QueryDebugLevelMask(), 0x00000001u);
  EXPECT_EQ(Wire(), "");
  EXPECT_EQ(UartTransmitWrites(), 0u);
  // Only the four CMOS mask bytes were touched (index and data port each).
  for (const sim::Access &Access : mMachine->Trace()) {
    EXPECT_EQ(Access.device, "CMOS") << Access.Describe();
  }
}

TEST_F(DebugLibTest, DebugLineWithArgumentsReachesBothUarts) {
  SettleMaskFromCmos();
  // UINTN(-12) wraps to 0xFFFFFFFFFFFFFFF4; %d takes the low 32 bits, 0xFFFFFFF4, as signed and
  // prints -12. The cast also gives the variable argument the width the formatter reads.
  DEBUG(DEBUG_LEVEL_ERROR, "%a=%d status %r\n", "count", UINTN(-12), EFI_DEVICE_ERROR);
  EXPECT_EQ(Wire(), "count=-12 status Device Error\r\n");
}

TEST_F(DebugLibTest, LongLineIsCutAt255Characters) {
  SettleMaskFromCmos();
  const std::string Long(300, 'x');
  DEBUG(DEBUG_LEVEL_ERROR, "%a\n", Long.c_str());
  // The 256-byte buffer keeps one byte for the terminator, so 255 of the 300 characters fit and
  // the line end from the format is lost with the rest.
  EXPECT_EQ(Wire(), std::string(255, 'x'));
}

TEST_F(DebugLibTest, EmptyLineAsksTheConsoleForAFlushOnly) {
  SettleMaskFromCmos();
  DEBUG(DEBUG_LEVEL_ERROR, "");
  EXPECT_EQ(Wire(), "");
  EXPECT_EQ(UartTransmitWrites(), 0u);
  // A count of 0 makes the console wait for both transmitters.
  EXPECT_GT(mMachine->Uart(0).Reads("LSR"), 0u);
  EXPECT_GT(mMachine->Uart(1).Reads("LSR"), 0u);
}

TEST_F(DebugLibTest, NullFormatIsReportedAtOurOwnSite) {
  SettleMaskFromCmos();
  PrintDebugLine(DEBUG_LEVEL_ERROR, nullptr);
  const std::regex Expected(
      "ASSERT \\[Quorvel\\] Product/Library/DebugOutput/DebugLib\\.cpp\\([0-9]+\\): "
      "Format != \\(\\(void \\*\\) 0\\)\r\n");
  std::string Text = Wire();
  EXPECT_TRUE(std::regex_match(Text, Expected)) << Text;
  EXPECT_EQ(mMachine->Debugger().Breakpoints(), 1u);
  // Reported before the mask is even asked.
  EXPECT_EQ(mFirmware.Count(fake::Service::RaiseTpl), 0u);
}

TEST_F(DebugLibTest, NullFormatWithAssertionsOffPrintsNothing) {
  // With the mask unsettled, a query would show up as a RaiseTPL call, so the count of 0 below
  // proves that a null format returns before the mask is asked.
  UnsettledMask(0xFFFFFFFF);
  mSettings->DebugPropertyMask = 0x1E;
  PrintDebugLine(DEBUG_LEVEL_ERROR, nullptr);
  EXPECT_EQ(Wire(), "");
  EXPECT_EQ(mMachine->Debugger().Breakpoints(), 0u);
  EXPECT_EQ(mFirmware.Count(fake::Service::RaiseTpl), 0u);
}

// --- ASSERT ---

TEST_F(DebugLibTest, AssertEvaluatesOnlyWithAssertionsEnabled) {
  SettleMaskFromCmos(0);  // assertion lines do not depend on the run-time mask
  const struct {
    const char *Name;
    UINT8 PropertyMask;
    int Evaluations;
    bool Printed;
  } CASES[] = {
      {"Enabled", 0x1F, 1, true},
      {"AssertBitClear", 0x1E, 0, false},
      {"DebugBitClearStillAsserts", 0x1D, 1, true},
  };
  for (const auto &Case : CASES) {
    SCOPED_TRACE(Case.Name);
    mSettings->DebugPropertyMask = Case.PropertyMask;
    gEvaluations = 0;
    // The UART text and the breakpoint count grow from case to case, so each case is judged by
    // what it adds to these starting values.
    const std::string Before = Wire();
    const uint64_t BreakpointsBefore = mMachine->Debugger().Breakpoints();

    // The statement after the assertion derives the expected line number as __LINE__ - 1, so it
    // must stay directly below; even a comment line between the two breaks the match. The same
    // holds for the status assertion tests.
    ASSERT(FailsAndCounts());
    const UINTN Line = __LINE__ - 1;

    EXPECT_EQ(gEvaluations, Case.Evaluations);
    const std::string Expected = "ASSERT [Quorvel] " + std::string(__FILE__) + "(" +
                                 std::to_string(Line) + "): FailsAndCounts()\r\n";
    EXPECT_EQ(Wire().substr(Before.size()), Case.Printed ? Expected : "");
    EXPECT_EQ(mMachine->Debugger().Breakpoints() - BreakpointsBefore, Case.Printed ? 1u : 0u);
  }
}

TEST_F(DebugLibTest, HoldingAssertionPrintsNothing) {
  SettleMaskFromCmos();
  ASSERT(CountedStatus(EFI_SUCCESS) == EFI_SUCCESS);
  EXPECT_EQ(gEvaluations, 1);
  EXPECT_EQ(Wire(), "");
  EXPECT_EQ(mMachine->Debugger().Breakpoints(), 0u);
}

TEST_F(DebugLibTest, AssertionTextIsTakenAfterExpansion) {
  SettleMaskFromCmos();
  const void *Pointer = nullptr;
  ASSERT(Pointer != NULL);
  // NULL shows up as ((void *) 0) because the condition is macro-expanded before it is turned into
  // text, so this check rests on that definition of NULL.
  EXPECT_NE(Wire().find("): Pointer != ((void *) 0)\r\n"), std::string::npos);
}

// --- The string-length bound (MaximumAsciiStringLength) ---

struct LENGTH_BOUND_CASE {
  const char *Name;
  UINT32 Bound;
  size_t Length;
  bool Asserts;
};

void PrintTo(const LENGTH_BOUND_CASE &Case, std::ostream *Out) { *Out << Case.Name; }

// The bound is the longest string allowed; the terminating NUL does not count.
const LENGTH_BOUND_CASE LENGTH_BOUND_CASES[] = {
    {"NoBound", 0, 300, false},
    {"ShorterThanTheBound", 64, 63, false},
    {"ExactlyAtTheBound", 64, 64, false},
    {"OneOverTheBound", 64, 65, true},
    {"EmptyAtBoundOne", 1, 0, false},
    {"OneCharacterAtBoundOne", 1, 1, false},
    {"TwoCharactersAtBoundOne", 1, 2, true},
};

class LengthBoundTest : public DebugLibTest,
                        public ::testing::WithParamInterface<LENGTH_BOUND_CASE> {};

TEST_P(LengthBoundTest, CountsCharactersBeforeTheNulAgainstTheBound) {
  const LENGTH_BOUND_CASE &Case = GetParam();
  SettleMaskFromCmos();
  mSettings->MaximumAsciiStringLength = Case.Bound;
  const std::string Text(Case.Length, 'a');

  EXPECT_EQ(AsciiStrLen(Text.c_str()), Case.Length);

  // A string over the bound is reported once for each excess character. The count of 1 holds
  // because the failing cases exceed their bound by exactly one, 65 against 64 and 2 against 1; a
  // longer string would need a larger count here.
  EXPECT_EQ(mMachine->Debugger().Breakpoints(), Case.Asserts ? 1u : 0u);
  const std::string Out = Wire();
  EXPECT_EQ(Out.find("ASSERT [Quorvel] ") != std::string::npos, Case.Asserts) << Out;
}

INSTANTIATE_TEST_SUITE_P(Bounds, LengthBoundTest, ::testing::ValuesIn(LENGTH_BOUND_CASES),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// An assertion text longer than the bound is still written once, whole: writing it must not
// run the bound check again (that check failing would report itself, without end).
TEST_F(DebugLibTest, AssertionLongerThanTheBoundIsWrittenOnce) {
  SettleMaskFromCmos();
  // The prefix "ASSERT [Quorvel] " alone has 17 characters, so measuring the assertion text
  // against this bound would be certain to fail.
  mSettings->MaximumAsciiStringLength = 8;

  ASSERT(FailsAndCounts());

  EXPECT_EQ(mMachine->Debugger().Breakpoints(), 1u);
  const std::string Out = Wire();
  EXPECT_EQ(Out.find("ASSERT [Quorvel] "), 0u) << Out;
  EXPECT_EQ(Out.find("ASSERT [Quorvel] ", 1), std::string::npos) << Out;
  EXPECT_NE(Out.find("): FailsAndCounts()\r\n"), std::string::npos) << Out;
}

// A DEBUG line over the bound fails the check in its own measurement, once for each character
// past the bound; every one of those reports comes back, and the line still goes out after them.
TEST_F(DebugLibTest, DebugLineOverTheBoundAssertsAndIsStillWritten) {
  SettleMaskFromCmos();
  mSettings->MaximumAsciiStringLength = 16;
  const std::string Line = "a line well over sixteen characters\n";

  DEBUG(DEBUG_LEVEL_ERROR, "%a", Line.c_str());

  // %a copies its argument unconverted, so the line feed stays one character and the text measured
  // is 36 long: 36 - 16 gives 20 reports. With Line as the format itself, the line feed would
  // become CR LF and the count would be 21.
  const uint64_t Excess = Line.size() - 16;
  EXPECT_EQ(mMachine->Debugger().Breakpoints(), Excess);
  const std::string Out = Wire();
  size_t Reports = 0;
  for (size_t At = Out.find("ASSERT [Quorvel] "); At != std::string::npos;
       At = Out.find("ASSERT [Quorvel] ", At + 1)) {
    Reports++;
  }
  EXPECT_EQ(Reports, Excess) << Out;
  EXPECT_NE(Out.find("a line well over sixteen characters"), std::string::npos) << Out;
}

// --- ASSERT_EFI_ERROR ---

TEST_F(DebugLibTest, StatusAssertionNotFoundIsByteExactOnBothUarts) {
  SettleMaskFromCmos();

  ASSERT_EFI_ERROR(EFI_NOT_FOUND);
  const UINTN Line = __LINE__ - 1;

  EXPECT_EQ(Wire(),
            "\r\nASSERT_EFI_ERROR (Status = Not Found)\r\n"
            "ASSERT [Quorvel] " +
                std::string(__FILE__) + "(" + std::to_string(Line) + "): !EFI_ERROR (Status)\r\n");
  EXPECT_EQ(mMachine->Debugger().Breakpoints(), 1u);
  // The breakpoint comes after the last byte was handed to the UARTs.
  size_t Breakpoint =
      FirstInTrace([](const sim::Access &A) { return A.kind == sim::Access::Kind::Breakpoint; });
  ASSERT_NE(Breakpoint, std::string::npos);
  EXPECT_GT(Breakpoint, LastThrWrite());
  EXPECT_TRUE(PostCodes().empty());
}

struct STATUS_ASSERT_CASE {
  const char *Name;
  UINT8 PropertyMask;
  UINT64 RuntimeMask;
  EFI_STATUS Status;
  int Evaluations;
  // The status line is a DEBUG line at error level, so it depends on property bit 1 and on bit 31
  // of the run-time mask; the assertion line depends on property bit 0 and ignores the mask.
  bool StatusLine;
  bool AssertLine;
};

void PrintTo(const STATUS_ASSERT_CASE &Case, std::ostream *Out) { *Out << Case.Name; }

// EFI_ERROR looks at the top bit of the status, so warnings such as 5 and 6 pass whether they have
// a name or not. The argument is evaluated once in every case but the last, where assertions are
// off.
const STATUS_ASSERT_CASE STATUS_ASSERT_CASES[] = {
    {"ErrorPrintsBoth", 0x1F, 0x80000000, EFI_INCOMPATIBLE_VERSION, 1, true, true},
    {"SuccessPassesSilently", 0x1F, 0xFFFFFFFF, EFI_SUCCESS, 1, false, false},
    {"NamedWarningPassesSilently", 0x1F, 0xFFFFFFFF, EFI_WARN_STALE_DATA, 1, false, false},
    {"UnnamedWarningPassesSilently", 0x1F, 0xFFFFFFFF, 6, 1, false, false},
    {"MaskWithoutBit31KeepsOnlyAssertLine", 0x1F, 0x7FFFFFFF, EFI_INCOMPATIBLE_VERSION, 1, false,
     true},
    {"MaskZeroKeepsOnlyAssertLine", 0x1F, 0, EFI_INCOMPATIBLE_VERSION, 1, false, true},
    {"DebugBitClearKeepsOnlyAssertLine", 0x1D, 0xFFFFFFFF, EFI_INCOMPATIBLE_VERSION, 1, false,
     true},
    {"AssertBitClearTestsNothing", 0x1E, 0xFFFFFFFF, EFI_INCOMPATIBLE_VERSION, 0, false, false},
};

class StatusAssertionTest : public DebugLibTest,
                            public ::testing::WithParamInterface<STATUS_ASSERT_CASE> {};

TEST_P(StatusAssertionTest, PrintsAsSettingsAndMaskSelect) {
  const STATUS_ASSERT_CASE &Case = GetParam();
  SettleMaskFromCmos();
  DebugMaskSet(nullptr, Case.RuntimeMask);
  mSettings->DebugPropertyMask = Case.PropertyMask;

  ASSERT_EFI_ERROR(CountedStatus(Case.Status));
  const UINTN Line = __LINE__ - 1;

  std::string Expected;
  // The status name is fixed because the one case that prints this line uses
  // EFI_INCOMPATIBLE_VERSION; a case with another error would need its own text here.
  if (Case.StatusLine) {
    Expected += "\r\nASSERT_EFI_ERROR (Status = Incompatible Version)\r\n";
  }
  if (Case.AssertLine) {
    Expected += "ASSERT [Quorvel] " + std::string(__FILE__) + "(" + std::to_string(Line) +
                "): !EFI_ERROR (Status)\r\n";
  }
  EXPECT_EQ(Wire(), Expected);
  EXPECT_EQ(gEvaluations, Case.Evaluations);
  EXPECT_EQ(mMachine->Debugger().Breakpoints(), Case.AssertLine ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, StatusAssertionTest, ::testing::ValuesIn(STATUS_ASSERT_CASES),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// --- The stop after a failed assertion ---

struct STOP_CASE {
  const char *Name;
  UINT8 PropertyMask;
  uint64_t Breakpoints;
  bool DeadLoop;
};

void PrintTo(const STOP_CASE &Case, std::ostream *Out) { *Out << Case.Name; }

// Bit 4 selects the breakpoint and bit 5 the dead loop. 0x3F has both, and the breakpoint is
// tested first; 0x2F has bit 5 but not bit 4; 0x0F has neither, so execution simply goes on.
const STOP_CASE STOP_CASES[] = {
    {"Breakpoint", 0x1F, 1, false},
    {"BreakpointWinsOverDeadLoop", 0x3F, 1, false},
    {"DeadLoopWithoutBreakpoint", 0x2F, 0, true},
    {"NeitherContinuesAtOnce", 0x0F, 0, false},
};

class AssertionStopTest : public DebugLibTest, public ::testing::WithParamInterface<STOP_CASE> {};

TEST_P(AssertionStopTest, StopsAsPropertyMaskSelectsThenContinues) {
  const STOP_CASE &Case = GetParam();
  constexpr uint64_t RELEASE_AFTER_PASSES = 7;
  SettleMaskFromCmos();
  mSettings->DebugPropertyMask = Case.PropertyMask;
  // Must be armed before the assertion: AssertDeadLoop spins until something outside it changes
  // the index, so without a release the dead loop case would not return.
  mMachine->Debugger().SetDeadLoopRelease(RELEASE_AFTER_PASSES);

  bool Continued = false;
  ASSERT(FailsAndCounts());
  Continued = true;

  EXPECT_TRUE(Continued);
  EXPECT_EQ(Wire().rfind("ASSERT [Quorvel] ", 0), 0u);
  EXPECT_EQ(mMachine->Debugger().Breakpoints(), Case.Breakpoints);
  EXPECT_EQ(mMachine->Debugger().DeadLoopsEntered(), Case.DeadLoop ? 1u : 0u);
  EXPECT_EQ(mMachine->Debugger().DeadLoopsReleased(), Case.DeadLoop ? 1u : 0u);
  if (!Case.DeadLoop) {
    EXPECT_TRUE(PostCodes().empty());
    return;
  }
  EXPECT_EQ(PostCodes(), (std::vector<uint32_t>{LOOP_MARKER, LOOP_END_MARKER}));
  EXPECT_EQ(mMachine->Debugger().DeadLoopPasses(), RELEASE_AFTER_PASSES);

  // Line first, then "pooL" as one 32-bit write, the polls, then "dnEL".
  auto IsPostCode = [](const sim::Access &A) {
    return A.kind == sim::Access::Kind::IoWrite && A.address == POST_CODE_PORT;
  };
  const auto &Trace = mMachine->Trace();
  size_t Enter = FirstInTrace(IsPostCode);
  ASSERT_NE(Enter, std::string::npos);
  EXPECT_GT(Enter, LastThrWrite());
  EXPECT_EQ(Trace[Enter].width, 4u);
  EXPECT_EQ(Trace[Enter].value, LOOP_MARKER);
  size_t Passes = 0;
  size_t Index = Enter + 1;
  // Stops at the first access of another kind, so the passes must be consecutive: with the enter
  // marker at position n, they fill n + 1 to n + 7 and the leave marker is expected at n + 8.
  for (; Index < Trace.size() && Trace[Index].kind == sim::Access::Kind::DeadLoopPass; Index++) {
    Passes++;
  }
  EXPECT_EQ(Passes, RELEASE_AFTER_PASSES);
  ASSERT_LT(Index, Trace.size());
  EXPECT_TRUE(IsPostCode(Trace[Index]));
  EXPECT_EQ(Trace[Index].width, 4u);
  EXPECT_EQ(Trace[Index].value, LOOP_END_MARKER);
}

INSTANTIATE_TEST_SUITE_P(Stops, AssertionStopTest, ::testing::ValuesIn(STOP_CASES),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(DebugLibTest, LongAssertionLineIsCutAndStillStops) {
  SettleMaskFromCmos();
  const std::string LongPath(300, 'p');
  ReportAssertion(LongPath.c_str(), 42, "Condition");
  const std::string Text = Wire();
  // The prefix takes 17 of the 255 characters, which leaves 238 of the 300-character path; the
  // line number, the condition and the line end are all cut off.
  EXPECT_EQ(Text, ("ASSERT [Quorvel] " + LongPath).substr(0, 255));
  EXPECT_EQ(mMachine->Debugger().Breakpoints(), 1u);
}

// --- The constructor ---

// The constructor is the console's initialization and hands back its status.
TEST(DebugLibConstructorTest, ReturnsTheConsoleStatus) {
  static const SERIAL_PCI_PATH_ENTRY ABSENT_PCI_UART[] = {{0x1E, 0, 0},
                                                          {SERIAL_PCI_PATH_END, 0, 0}};
  const struct {
    const char *Name;
    const SERIAL_PCI_PATH_ENTRY *Path;
    EFI_STATUS Expected;
  } CASES[] = {
      {"LegacyUarts", BUILD_SERIAL_PCI_DEVICE_PATH, EFI_SUCCESS},
      {"NoConsoleUart", ABSENT_PCI_UART, EFI_DEVICE_ERROR},
  };
  // Each round builds its own machine and settings instead of using DebugLibTest, whose SetUp
  // demands that the constructor succeed and so could not cover the failing path.
  for (const auto &Case : CASES) {
    SCOPED_TRACE(Case.Name);
    ResetModuleGlobalsToLoadState();
    sim::ScopedMachine Machine;
    ScopedSettings Settings;
    Settings->SerialPciDevicePath = Case.Path;

    EXPECT_EQ(DebugLibConstructor(), Case.Expected);

    const bool Programmed = Case.Expected == EFI_SUCCESS;
    // A divisor of 0 means the baud rate was not programmed: both UARTs must be set up on success,
    // and neither on failure.
    for (int Uart = 0; Uart < 2; Uart++) {
      EXPECT_EQ(Machine->Uart(Uart).Divisor() != 0, Programmed) << "UART" << Uart;
    }
  }
}

}  // namespace
