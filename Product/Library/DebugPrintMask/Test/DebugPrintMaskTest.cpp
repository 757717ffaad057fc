// The run-time debug print mask: which source settles it at start-up, the TPL rule for
// settling it later, and the debug mask protocol that other modules call.
#include <gtest/gtest.h>

#include <Guid/ModuleGuids.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "Product/Library/DebugPrintMask/DebugPrintMask.h"
#include "Simulation/FakeFirmware/FakeFirmware.h"
#include "Simulation/FreshImage.h"
#include "Simulation/ScopedSettings.h"
#include "Simulation/SimulatedMachine/Machine.h"

namespace {

// Element n holds bits 8n to 8n+7 of the mask, so the position in this array doubles as the shift
// count in SetCmosMask. Index 0x7D therefore carries bits 24 to 31.
constexpr UINT8 CMOS_MASK_INDEXES[] = {0x7A, 0x7B, 0x7C, 0x7D};

// Some configuration table other than the HOB list.
constexpr EFI_GUID OTHER_TABLE_GUID = {
    0x0BAD5EED, 0x1234, 0x4321, {0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}};

// Gives HOB data in the byte order that TakeMaskFromHobList assembles: 0x80000042 becomes 42 00 00
// 80. Each cast keeps only the low eight bits of the shifted value.
std::vector<uint8_t> LittleEndian32(uint32_t Value) {
  return {uint8_t(Value), uint8_t(Value >> 8), uint8_t(Value >> 16), uint8_t(Value >> 24)};
}

// Fixture for a start-up run on a simulated machine and firmware. A test prepares the mask
// sources, calls Construct, and then looks at the result from three sides: the mask through
// CurrentMask, the CMOS indexes in the machine's trace, and the calls the firmware recorded. The
// mask, its settled flag and the saved system table are globals of the library, not members, so
// they have to be reset separately from the fixture.
class DebugPrintMaskTest : public ::testing::Test {
 protected:
  // The reset comes before each test because the settled flag outlives a fixture: left TRUE, it
  // would let a mask from an earlier test answer the query.
  void SetUp() override { ResetModuleGlobalsToLoadState(); }
  // TearDown runs while mFirmware still exists, so the reset happens before the system table that
  // the constructor saved goes away.
  void TearDown() override { ResetModuleGlobalsToLoadState(); }

  // Sets the CMOS contents without leaving a port 0x70 write in the trace, so CmosIndexesRead
  // reports only what the code under test selected. A mask of 0x80000000 puts 0x80 at index 0x7D
  // and zero at the other three.
  void SetCmosMask(uint32_t Mask) {
    for (unsigned Byte = 0; Byte < 4; Byte++) {
      mMachine->Cmos().Write(CMOS_MASK_INDEXES[Byte], uint8_t(Mask >> (8 * Byte)));
    }
  }

  // CMOS indexes selected through port 0x70, in order.
  std::vector<uint8_t> CmosIndexesRead() {
    std::vector<uint8_t> Indexes;
    // Reading a CMOS byte starts with an output of its index to port 0x70, which is why reads are
    // looked for among the I/O writes. The list covers everything since the trace was last
    // cleared, so a second load of the mask would show as eight entries.
    for (const sim::Access &Access : mMachine->Trace(sim::Access::Kind::IoWrite)) {
      if (Access.address == 0x70) {
        Indexes.push_back(uint8_t(Access.value));
      }
    }
    return Indexes;
  }

  std::vector<uint8_t> AllMaskBytesInOrder() { return {0x7A, 0x7B, 0x7C, 0x7D}; }

  // Runs the constructor on the same image handle that InstalledInterface searches. Settings,
  // tables, CMOS contents and TPL must be in place first, because the constructor ends with a
  // query that may settle the mask.
  EFI_STATUS Construct() {
    return DebugPrintMaskConstructor(mFirmware.ImageHandle(), mFirmware.SystemTable());
  }

  // The mask as Get reports it: reading it does not settle it.
  UINT64 CurrentMask() {
    // The seed has bits set in both halves, so a Get that stored only 32 bits would leave
    // 0xDEADBEEF on top and fail the 64-bit comparisons. Passing null as the interface works
    // because DebugMaskGet does not use that argument.
    UINT64 Value = 0xDEADBEEFDEADBEEF;
    EXPECT_EQ(DebugMaskGet(nullptr, &Value), EFI_SUCCESS);
    return Value;
  }

  // A settled mask answers the query without probing the TPL through the saved system table.
  // Asked above TPL_CALLBACK, the probe leaves an unsettled mask unsettled; at or below it, it
  // settles it, so a test asks there only where it expects the mask settled already.
  bool Settled() {
    // Compares call counts instead of reading the flag. This needs a constructor run that saved a
    // system table: without one the query returns before the probe, and the unchanged count would
    // read as settled.
    const size_t Before = mFirmware.Count(fake::Service::RaiseTpl);
    QueryDebugLevelMask();
    return mFirmware.Count(fake::Service::RaiseTpl) == Before;
  }

  // Returns null when the protocol is not on the image handle, which the tests of a failed
  // installation and of the destructor rely on.
  DEBUG_MASK_INTERFACE *InstalledInterface() {
    return static_cast<DEBUG_MASK_INTERFACE *>(
        mFirmware.InterfaceOn(mFirmware.ImageHandle(), gDebugMaskProtocolGuid));
  }

  sim::ScopedMachine mMachine;
  fake::Firmware mFirmware;
  // Changes made through this object are what the constructor reads from gSettings, so they must
  // precede Construct.
  ScopedSettings mSettings;
};

// --- Where the mask comes from at start-up ---

struct SOURCE_CASE {
  // Becomes the last part of the test's name, so it must be unique in the table and free of spaces
  // and punctuation.
  const char *Name;
  // Zero means that the build sets no mask, and the constructor goes on to the other sources.
  UINT32 InitialMask;
  // Bit 63 marks the word as valid and the low 32 bits are the mask, so 0x8000000000001234 stands
  // for 0x1234.
  UINT64 PresetWord;
  std::function<void(fake::Firmware &)> Boot;  // what the earlier phases leave behind
  // Where another source should win, this differs from ExpectedMask, so a wrong fall-through to
  // CMOS changes the result.
  uint32_t CmosMask;
  uint32_t ExpectedMask;
  // Also tells who settles the mask: true means the query at the end of the constructor, after one
  // TPL probe; false means a source taken earlier, with no probe.
  bool ExpectCmosRead;
};

// Test names in listings and failures, instead of the parameter's bytes.
void PrintTo(const SOURCE_CASE &Case, std::ostream *Out) { *Out << Case.Name; }

void PublishMaskHob(fake::Firmware &Firmware, uint32_t Mask) {
  Firmware.PublishHobList(
      fake::HobListBuilder().AddGuidHob(gGenericVariableGuid, LittleEndian32(Mask)).End());
}

// With a table count of zero the constructor takes the branch that consults the preset word, the
// only one that does so when a system table is given.
void NoConfigurationTables(fake::Firmware &Firmware) { Firmware.ClearConfigurationTables(); }

// The cases follow the constructor's branches. Each Boot function runs inside its own test, on
// that test's firmware, and not when the table is built.
const std::vector<SOURCE_CASE> &SourceCases() {
  static const std::vector<SOURCE_CASE> CASES = {
      {"InitialMaskWinsOverHobAndCmos", 0x00400040, 0,
       [](fake::Firmware &Fw) { PublishMaskHob(Fw, 0x12345678); }, 0x80000000, 0x00400040, false},
      {"MaskHob", 0, 0,
       [](fake::Firmware &Fw) {
         // The HOB in front has another GUID and 16 bytes of 0xAA. Taking the first GUID HOB
         // regardless of its name would give 0xAAAAAAAA.
         Fw.PublishHobList(fake::HobListBuilder()
                               .AddGuidHob(gSystemUuidHobGuid, std::vector<uint8_t>(16, 0xAA))
                               .AddGuidHob(gGenericVariableGuid, LittleEndian32(0x80000042))
                               .End());
       },
       0x11111111, 0x80000042, false},
      {"MaskHobHoldingZeroIsFinal", 0, 0, [](fake::Firmware &Fw) { PublishMaskHob(Fw, 0); },
       0x80000000, 0, false},
      {"FirstOfTwoMaskHobs", 0, 0,
       [](fake::Firmware &Fw) {
         // The walk returns at the first usable mask HOB. A result of 0x22 would mean that it had
         // run on and let the last one win.
         Fw.PublishHobList(fake::HobListBuilder()
                               .AddGuidHob(gGenericVariableGuid, LittleEndian32(0x11))
                               .AddGuidHob(gGenericVariableGuid, LittleEndian32(0x22))
                               .End());
       },
       0, 0x11, false},
      {"MaskHobWithExactlyFourDataBytes", 0, 0,
       [](fake::Firmware &Fw) {
         // The boundary of the size check: 28 bytes less the 24-byte header leave 4 data bytes,
         // which is not below MASK_HOB_DATA_BYTES.
         Fw.PublishHobList(
             fake::HobListBuilder()
                 .AddGuidHobWithLength(gGenericVariableGuid, LittleEndian32(0xA5A5A5A5), 28)
                 .End());
       },
       0, 0xA5A5A5A5, false},
      {"NoMaskHobReadsCmos", 0, 0,
       [](fake::Firmware &Fw) {
         Fw.PublishHobList(
             fake::HobListBuilder().AddGuidHob(gSystemUuidHobGuid, std::vector<uint8_t>(16)).End());
       },
       0x80000000, 0x80000000, true},
      {"NoHobListEntryReadsCmos", 0, 0,
       [](fake::Firmware &Fw) { Fw.SetConfigurationTable(OTHER_TABLE_GUID, &Fw); }, 0x80000001,
       0x80000001, true},
      // A table count without a table array: nothing to look the HOB list up in.
      {"TableCountWithoutArrayReadsCmos", 0, 0,
       [](fake::Firmware &Fw) {
         // A count of 1 sends the constructor to the table lookup and not to the preset word, so
         // the lookup itself has to cope with the null array.
         Fw.SystemTable()->NumberOfTableEntries = 1;
         Fw.SystemTable()->ConfigurationTable = nullptr;
       },
       0x80000004, 0x80000004, true},
      {"NullHobListReadsCmos", 0, 0,
       [](fake::Firmware &Fw) { Fw.SetConfigurationTable(gEfiHobListGuid, nullptr); }, 0x00000080,
       0x00000080, true},
      {"AllSourcesEmptyGiveZero", 0, 0,
       [](fake::Firmware &Fw) { Fw.PublishHobList(fake::HobListBuilder().End()); }, 0, 0, true},
      // A mask HOB too short for four data bytes is not the mask HOB; the walk goes on.
      {"ShortMaskHobIsSkipped", 0, 0,
       [](fake::Firmware &Fw) {
         // A length of 27 leaves 3 data bytes, one too few. The mask must come from the second
         // HOB, and 0x44 shows that the walk stepped over the first without stopping.
         Fw.PublishHobList(fake::HobListBuilder()
                               .AddGuidHobWithLength(gGenericVariableGuid, {0x11, 0x22, 0x33}, 27)
                               .AddGuidHob(gGenericVariableGuid, LittleEndian32(0x44))
                               .End());
       },
       0x80000000, 0x44, false},
      {"ShortMaskHobAloneReadsCmos", 0, 0,
       [](fake::Firmware &Fw) {
         // A length of 24 is the header alone, with no data. Nothing is taken, the mask stays 0
         // and unsettled, and the closing query loads CMOS.
         Fw.PublishHobList(
             fake::HobListBuilder().AddGuidHobWithLength(gGenericVariableGuid, {}, 24).End());
       },
       0x80000000, 0x80000000, true},
      // A zero length would never step on: the walk ends there, and CMOS supplies the mask.
      {"ZeroLengthHobEndsTheWalk", 0, 0,
       [](fake::Firmware &Fw) {
         // The complete mask HOB behind the zero-length one tells the outcomes apart: 0x44 would
         // mean that the walk had somehow moved past it.
         Fw.PublishHobList(fake::HobListBuilder()
                               .AddRaw(EFI_HOB_TYPE_GUID_EXTENSION, 0, {})
                               .AddGuidHob(gGenericVariableGuid, LittleEndian32(0x44))
                               .End());
       },
       0x80000000, 0x80000000, true},
      {"PresetWordWithoutConfigurationTables", 0, 0x8000000000001234, NoConfigurationTables,
       0x80000000, 0x1234, false},
      {"PresetWordZeroIsFinal", 0, 0x8000000000000000, NoConfigurationTables, 0x80000000, 0, false},
      {"PresetWordBits32To62Ignored", 0, 0xFFFFFFFF00000005, NoConfigurationTables, 0x80000000, 0x5,
       false},
      {"PresetWordWithoutBit63ReadsCmos", 0, 0x0000000000001234, NoConfigurationTables, 0x80000000,
       0x80000000, true},
      {"PresetWordIgnoredWithConfigurationTables", 0, 0x8000000000001234,
       [](fake::Firmware &Fw) { Fw.SetConfigurationTable(OTHER_TABLE_GUID, &Fw); }, 0x80000000,
       0x80000000, true},
      {"PresetWordIgnoredWhenHobListHasNoMask", 0, 0x8000000000001234,
       [](fake::Firmware &Fw) { Fw.PublishHobList(fake::HobListBuilder().End()); }, 0x00000002,
       0x00000002, true},
  };
  return CASES;
}

// A fixture of its own keeps the plain tests of the base class from being repeated for every
// source case.
class DebugPrintMaskSourceTest : public DebugPrintMaskTest,
                                 public ::testing::WithParamInterface<SOURCE_CASE> {};

TEST_P(DebugPrintMaskSourceTest, ConstructorSettlesMaskFromFirstSource) {
  const SOURCE_CASE &Case = GetParam();
  mSettings->DebugLevelInitialMask = Case.InitialMask;
  mSettings->DebugLevelPresetWord = Case.PresetWord;
  Case.Boot(mFirmware);
  SetCmosMask(Case.CmosMask);

  EXPECT_EQ(Construct(), EFI_SUCCESS);

  // Read through Get before any query made by the test, since a query could settle the mask itself
  // and hide a constructor that had not done so.
  EXPECT_EQ(CurrentMask(), Case.ExpectedMask);
  EXPECT_EQ(QueryDebugLevelMask(), Case.ExpectedMask);
  // Checked after the constructor and one more query, so a single pass over the four indexes also
  // proves that the second query did not load CMOS again.
  EXPECT_EQ(CmosIndexesRead(),
            Case.ExpectCmosRead ? AllMaskBytesInOrder() : std::vector<uint8_t>{});
  // A mask settled in the constructor's walk needs no TPL probe.
  EXPECT_EQ(mFirmware.Count(fake::Service::RaiseTpl), Case.ExpectCmosRead ? 1u : 0u);
  // Stays after the RaiseTPL count above, because on an unsettled mask this helper would add a
  // probe to that count.
  EXPECT_TRUE(Settled());
  EXPECT_TRUE(mFirmware.Faults().empty());
}

INSTANTIATE_TEST_SUITE_P(Sources, DebugPrintMaskSourceTest, ::testing::ValuesIn(SourceCases()),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// Decoy names one byte away from the mask HOB's, and from the HOB list's configuration-table
// GUID: the walk and the lookup pass them over and find the real one after them; alone,
// they leave the mask to CMOS.
class DebugPrintMaskDecoyTest : public DebugPrintMaskTest,
                                public ::testing::WithParamInterface<size_t> {
 protected:
  fake::GuidDecoy MaskDecoy() { return fake::OneByteGuidDecoys(gGenericVariableGuid)[GetParam()]; }
  // The parameter range and the test names come from the decoys of gGenericVariableGuid, so every
  // index in that range must also be valid for the decoys of this GUID.
  fake::GuidDecoy TableDecoy() { return fake::OneByteGuidDecoys(gEfiHobListGuid)[GetParam()]; }
};

// Each wrong outcome has its own value: 0x11111111 if the decoy is accepted, 0x22222222 if the
// real HOB is missed.
TEST_P(DebugPrintMaskDecoyTest, MaskHobDecoyBeforeTheRealOneIsPassedOver) {
  mFirmware.PublishHobList(fake::HobListBuilder()
                               .AddGuidHob(MaskDecoy().Guid, LittleEndian32(0x11111111))
                               .AddGuidHob(gGenericVariableGuid, LittleEndian32(0x80000042))
                               .End());
  SetCmosMask(0x22222222);
  EXPECT_EQ(Construct(), EFI_SUCCESS);
  EXPECT_EQ(CurrentMask(), 0x80000042u);
  EXPECT_TRUE(CmosIndexesRead().empty());
}

TEST_P(DebugPrintMaskDecoyTest, MaskHobDecoyAloneLeavesTheMaskToCmos) {
  mFirmware.PublishHobList(
      fake::HobListBuilder().AddGuidHob(MaskDecoy().Guid, LittleEndian32(0x11111111)).End());
  SetCmosMask(0x22222222);
  EXPECT_EQ(Construct(), EFI_SUCCESS);
  EXPECT_EQ(CurrentMask(), 0x22222222u);
}

TEST_P(DebugPrintMaskDecoyTest, TableDecoyBeforeTheHobListIsPassedOver) {
  int Decoy = 0;
  // Points at a plain int, not at a HOB list, so a lookup that accepted the decoy would start its
  // walk there and not reach the mask HOB.
  mFirmware.SetConfigurationTable(TableDecoy().Guid, &Decoy);
  mFirmware.PublishHobList(
      fake::HobListBuilder().AddGuidHob(gGenericVariableGuid, LittleEndian32(0x80000042)).End());
  SetCmosMask(0x22222222);
  EXPECT_EQ(Construct(), EFI_SUCCESS);
  EXPECT_EQ(CurrentMask(), 0x80000042u);
}

TEST_P(DebugPrintMaskDecoyTest, TableDecoyAloneLeavesTheMaskToCmos) {
  // A decoy table that looks like a HOB list holding a mask HOB.
  std::vector<uint8_t> Hobs = fake::HobListBuilder()
                                  .AddGuidHob(gGenericVariableGuid, LittleEndian32(0x11111111))
                                  .End()
                                  .Bytes();
  // The table refers to the local buffer, which stays alive until Construct has finished. If the
  // GUID comparison ignored the changed byte, the walk would find a well-formed mask HOB and
  // return 0x11111111.
  mFirmware.SetConfigurationTable(TableDecoy().Guid, Hobs.data());
  SetCmosMask(0x22222222);
  EXPECT_EQ(Construct(), EFI_SUCCESS);
  EXPECT_EQ(CurrentMask(), 0x22222222u);
}

INSTANTIATE_TEST_SUITE_P(OneByteOff, DebugPrintMaskDecoyTest,
                         ::testing::Range(size_t(0),
                                          fake::OneByteGuidDecoys(gGenericVariableGuid).size()),
                         [](const auto &Info) {
                           return fake::OneByteGuidDecoys(gGenericVariableGuid)[Info.param].Name;
                         });

// Four different bytes make the order visible: 0x78, 0x56, 0x34 and 0x12 give 0x12345678, while
// the reverse order would give 0x78563412. They are written one by one, so an ordering mistake in
// SetCmosMask could not cancel the same mistake in the reader.
TEST_F(DebugPrintMaskTest, CmosBytesAreAssembledLeastSignificantFirst) {
  mMachine->Cmos().Write(0x7A, 0x78);
  mMachine->Cmos().Write(0x7B, 0x56);
  mMachine->Cmos().Write(0x7C, 0x34);
  mMachine->Cmos().Write(0x7D, 0x12);
  EXPECT_EQ(Construct(), EFI_SUCCESS);
  EXPECT_EQ(CurrentMask(), 0x12345678u);
}

// --- Settling after start-up depends on the caller's TPL ---

TEST_F(DebugPrintMaskTest, QuerySettlesOnlyAtOrBelowCallback) {
  // The limit lies between TPL_CALLBACK and the next level, 8 and 9, because the query holds back
  // only when the TPL is greater than TPL_CALLBACK.
  const struct {
    EFI_TPL Tpl;
    bool Settles;
  } CASES[] = {
      {TPL_APPLICATION, true}, {TPL_CALLBACK, true},    {TPL_CALLBACK + 1, false},
      {TPL_NOTIFY, false},     {TPL_HIGH_LEVEL, false},
  };
  for (const auto &Case : CASES) {
    SCOPED_TRACE(testing::Message() << "TPL " << Case.Tpl);
    // All passes share one fixture. Without this reset the first settled pass would answer for the
    // rest, and without clearing the trace and the calls the counts and positions checked below
    // would include earlier passes.
    ResetModuleGlobalsToLoadState();
    mMachine->ClearTrace();
    mFirmware.ClearCalls();
    SetCmosMask(0x80000000);
    mFirmware.SetCurrentTpl(Case.Tpl);

    EXPECT_EQ(Construct(), EFI_SUCCESS);

    // A pass that does not settle reports 0: no source gave a mask, and the probe returned before
    // CMOS was touched.
    EXPECT_EQ(CurrentMask(), Case.Settles ? 0x80000000u : 0u);
    EXPECT_EQ(CmosIndexesRead(), Case.Settles ? AllMaskBytesInOrder() : std::vector<uint8_t>{});
    // The probe raised to TPL_HIGH_LEVEL and put the caller's TPL straight back.
    EXPECT_EQ(mFirmware.CurrentTpl(), Case.Tpl);
    // An assertion that ends the test, since the next lines index into the list. It must come
    // before Settled, which can add a probe of its own.
    ASSERT_EQ(mFirmware.Calls().size(), 3u);  // install, RaiseTPL, RestoreTPL
    EXPECT_EQ(mFirmware.Calls()[1].Which, fake::Service::RaiseTpl);
    // The level asked for is TPL_HIGH_LEVEL, 31, and the number after the arrow is the level in
    // force before. At TPL_NOTIFY the text is "RaiseTPL(31) -> 16", and the restore must name 16
    // again.
    EXPECT_EQ(mFirmware.Calls()[1].Text, "RaiseTPL(31) -> " + std::to_string(Case.Tpl));
    EXPECT_EQ(mFirmware.Calls()[2].Text, "RestoreTPL(" + std::to_string(Case.Tpl) + ")");
    EXPECT_TRUE(mFirmware.Faults().empty());
    EXPECT_EQ(Settled(), Case.Settles);
    mFirmware.SetCurrentTpl(TPL_APPLICATION);
    // The next pass installs on the same handle, and UEFI refuses a second instance of a protocol
    // on one handle, so this one has to go first.
    mFirmware.UninstallProtocol(mFirmware.ImageHandle(), gDebugMaskProtocolGuid,
                                InstalledInterface());
  }
}

TEST_F(DebugPrintMaskTest, UnsettledMaskIsSettledByLaterQueryAtCallback) {
  SetCmosMask(0x80000000);
  mFirmware.SetCurrentTpl(TPL_NOTIFY);
  EXPECT_EQ(Construct(), EFI_SUCCESS);
  EXPECT_EQ(QueryDebugLevelMask(), 0u);
  // Still at TPL_NOTIFY, so this further query cannot settle the mask ahead of the step below.
  EXPECT_FALSE(Settled());
  EXPECT_TRUE(CmosIndexesRead().empty());

  mFirmware.SetCurrentTpl(TPL_CALLBACK);
  EXPECT_EQ(QueryDebugLevelMask(), 0x80000000u);
  EXPECT_EQ(CmosIndexesRead(), AllMaskBytesInOrder());

  // Settled: a flag test and a load, no firmware call, CMOS not read again.
  mFirmware.ClearCalls();
  mMachine->ClearTrace();
  // CMOS now holds a different mask, so loading it again would change the answer to 0x1 as well as
  // show in the trace.
  SetCmosMask(0x1);
  EXPECT_EQ(QueryDebugLevelMask(), 0x80000000u);
  EXPECT_TRUE(mFirmware.Calls().empty());
  EXPECT_TRUE(CmosIndexesRead().empty());
}

// Covers the time before any system table is saved, when there is nothing to probe the TPL through
// and the setting is returned directly.
TEST_F(DebugPrintMaskTest, QueryBeforeConstructorReturnsInitialMaskWithoutFirmware) {
  mSettings->DebugLevelInitialMask = 0x55;
  SetCmosMask(0x80000000);
  EXPECT_EQ(QueryDebugLevelMask(), 0x55u);
  // The answer is the setting's; the mask itself is still unloaded.
  EXPECT_EQ(CurrentMask(), 0u);
  EXPECT_TRUE(mFirmware.Calls().empty());
  EXPECT_TRUE(CmosIndexesRead().empty());
}

// --- The protocol ---

TEST_F(DebugPrintMaskTest, ConstructorInstallsTheRecordOnTheImageHandle) {
  EXPECT_EQ(Construct(), EFI_SUCCESS);
  DEBUG_MASK_INTERFACE *Interface = InstalledInterface();
  ASSERT_NE(Interface, nullptr);
  // Written as a number and not as the library's constant, so changing the revision that other
  // modules see fails here.
  EXPECT_EQ(Interface->Revision, 0x10000u);
  EXPECT_EQ(Interface->DebugMaskGet, &DebugMaskGet);
  EXPECT_EQ(Interface->DebugMaskSet, &DebugMaskSet);
  EXPECT_EQ(mFirmware.Count(fake::Service::InstallMultipleProtocolInterfaces), 1u);
}

TEST_F(DebugPrintMaskTest, FailedInstallIsReturnedAndMaskStillWorks) {
  SetCmosMask(0x80000000);
  // The constructor saves the system table before it installs and runs its query afterwards
  // whatever the status, which is why the mask is usable below.
  mFirmware.FailNext(fake::Service::InstallMultipleProtocolInterfaces, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Construct(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(InstalledInterface(), nullptr);
  EXPECT_EQ(QueryDebugLevelMask(), 0x80000000u);
}

TEST_F(DebugPrintMaskTest, DestructorUninstallsAndMaskStays) {
  SetCmosMask(0x80000000);
  ASSERT_EQ(Construct(), EFI_SUCCESS);
  EXPECT_EQ(DebugPrintMaskDestructor(mFirmware.ImageHandle(), mFirmware.SystemTable()),
            EFI_SUCCESS);
  EXPECT_EQ(InstalledInterface(), nullptr);
  EXPECT_EQ(mFirmware.Count(fake::Service::UninstallMultipleProtocolInterfaces), 1u);
  // The destructor clears neither the flag nor the saved system table, so queries after it still
  // take the short path.
  EXPECT_TRUE(Settled());
  EXPECT_EQ(QueryDebugLevelMask(), 0x80000000u);
}

TEST_F(DebugPrintMaskTest, DestructorReturnsFailedUninstall) {
  ASSERT_EQ(Construct(), EFI_SUCCESS);
  DEBUG_MASK_INTERFACE *Installed = InstalledInterface();
  ASSERT_NE(Installed, nullptr);
  mFirmware.FailNext(fake::Service::UninstallMultipleProtocolInterfaces, EFI_ACCESS_DENIED);
  EXPECT_EQ(DebugPrintMaskDestructor(mFirmware.ImageHandle(), mFirmware.SystemTable()),
            EFI_ACCESS_DENIED);
  // A failed uninstall is only reported: the record is still on the handle at the same address.
  EXPECT_EQ(InstalledInterface(), Installed);
}

// Without a system table only the preset word can give a mask, nothing is installed, and
// queries keep answering with the initial mask because no table was saved.
TEST_F(DebugPrintMaskTest, ConstructorWithoutSystemTable) {
  mSettings->DebugLevelPresetWord = 0x8000000000000042;
  SetCmosMask(0x80000000);
  EXPECT_EQ(DebugPrintMaskConstructor(mFirmware.ImageHandle(), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CurrentMask(), 0x42u);
  // The preset word did settle the mask at 0x42, but the query also requires a saved system table.
  // Without one it returns DebugLevelInitialMask, which is 0 here.
  EXPECT_EQ(QueryDebugLevelMask(), 0u);
  EXPECT_TRUE(mFirmware.Calls().empty());
  EXPECT_TRUE(CmosIndexesRead().empty());
}

TEST_F(DebugPrintMaskTest, GetStoresZeroExtendedMaskAndRejectsNull) {
  // Bit 31 is set to catch sign extension, which would turn the stored value into
  // 0xFFFFFFFF80000040.
  mSettings->DebugLevelInitialMask = 0x80000040;
  ASSERT_EQ(Construct(), EFI_SUCCESS);
  DEBUG_MASK_INTERFACE *Interface = InstalledInterface();
  ASSERT_NE(Interface, nullptr);

  // All ones beforehand, so the zeros expected in the upper half must have been written by Get.
  UINT64 Mask = 0xFFFFFFFFFFFFFFFF;
  EXPECT_EQ(Interface->DebugMaskGet(Interface, &Mask), EFI_SUCCESS);
  EXPECT_EQ(Mask, 0x0000000080000040u);

  EXPECT_EQ(Interface->DebugMaskGet(Interface, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CurrentMask(), 0x80000040u);
}

TEST_F(DebugPrintMaskTest, SetKeepsLowBitsAndLeavesFinalAsItWas) {
  ASSERT_EQ(Construct(), EFI_SUCCESS);
  ASSERT_TRUE(Settled());
  DEBUG_MASK_INTERFACE *Interface = InstalledInterface();
  ASSERT_NE(Interface, nullptr);

  // The cast to 32 bits drops 0x12345678 and keeps 0x9ABCDEF0. The null interface is accepted
  // because DebugMaskSet does not use it.
  EXPECT_EQ(Interface->DebugMaskSet(nullptr, 0x123456789ABCDEF0), EFI_SUCCESS);
  UINT64 Mask = 0;
  EXPECT_EQ(Interface->DebugMaskGet(nullptr, &Mask), EFI_SUCCESS);
  EXPECT_EQ(Mask, 0x9ABCDEF0u);
  EXPECT_TRUE(Settled());
  EXPECT_EQ(QueryDebugLevelMask(), 0x9ABCDEF0u);
}

TEST_F(DebugPrintMaskTest, SetZeroAfterSettlingDoesNotReadCmosAgain) {
  SetCmosMask(0x80000000);
  ASSERT_EQ(Construct(), EFI_SUCCESS);
  // Removes the constructor's own CMOS reads, leaving only what happens after the set.
  mMachine->ClearTrace();
  EXPECT_EQ(DebugMaskSet(InstalledInterface(), 0), EFI_SUCCESS);
  // The settled flag decides here, not the value: a settled 0 is returned as it is, whereas an
  // unsettled 0 would be loaded from CMOS.
  EXPECT_EQ(QueryDebugLevelMask(), 0u);
  EXPECT_TRUE(CmosIndexesRead().empty());
}

// A mask set before settling survives only if it is nonzero, because the settling query treats 0
// as not loaded yet. With 0x80000000 in CMOS, setting 0x10 leaves 0x10, and setting 0 ends as
// 0x80000000.
TEST_F(DebugPrintMaskTest, WhileUnsettled) {
  const struct {
    const char *Name;
    UINT64 SetTo;
    uint32_t ExpectedSettled;
    bool ExpectCmosRead;
  } CASES[] = {
      {"NonZeroSetIsKeptBySettlingQuery", 0x00000010, 0x00000010, false},
      {"ZeroSetIsLoadedFromCmos", 0, 0x80000000, true},
  };
  for (const auto &Case : CASES) {
    SCOPED_TRACE(Case.Name);
    ResetModuleGlobalsToLoadState();
    SetCmosMask(0x80000000);
    // Construction above TPL_CALLBACK is what leaves the mask unsettled, so the set below arrives
    // before CMOS has been considered.
    mFirmware.SetCurrentTpl(TPL_NOTIFY);
    ASSERT_EQ(Construct(), EFI_SUCCESS);
    DEBUG_MASK_INTERFACE *Interface = InstalledInterface();
    ASSERT_NE(Interface, nullptr);
    mMachine->ClearTrace();
    mFirmware.ClearCalls();

    EXPECT_EQ(Interface->DebugMaskSet(Interface, Case.SetTo), EFI_SUCCESS);
    // Reading the mask does not settle it, and calls no firmware.
    UINT64 Mask = 0xFFFF;
    EXPECT_EQ(Interface->DebugMaskGet(Interface, &Mask), EFI_SUCCESS);
    EXPECT_EQ(Mask, Case.SetTo);
    EXPECT_TRUE(mFirmware.Calls().empty());
    // Comes after the check for no firmware calls, since it probes the TPL itself. The level is
    // still TPL_NOTIFY, so asking does not settle the mask.
    EXPECT_FALSE(Settled());

    mFirmware.SetCurrentTpl(TPL_CALLBACK);
    EXPECT_EQ(QueryDebugLevelMask(), Case.ExpectedSettled);
    EXPECT_TRUE(Settled());
    // The trace was cleared before the set, so these are the reads of the settling query alone:
    // none when the mask was already nonzero.
    EXPECT_EQ(CmosIndexesRead(),
              Case.ExpectCmosRead ? AllMaskBytesInOrder() : std::vector<uint8_t>{});
    mFirmware.SetCurrentTpl(TPL_APPLICATION);
    mFirmware.UninstallProtocol(mFirmware.ImageHandle(), gDebugMaskProtocolGuid, Interface);
  }
}

}  // namespace
