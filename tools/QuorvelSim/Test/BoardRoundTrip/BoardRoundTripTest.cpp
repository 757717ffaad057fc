// One board file, two readings: the record an image is built with (tools/board generate
// --header, compiled here) and the values quorvel-sim runs a board with (tools/board show
// --json, through the loader). A setting the two carry differently would make the simulation
// of a board boot another image than the one built for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tools/QuorvelSim/Board.h"
#include "tools/QuorvelSim/Test/BoardRoundTrip/GeneratedRecords.h"

namespace qsim::roundtrip {
namespace {

class BoardRoundTrip : public ::testing::TestWithParam<const GeneratedRecord *> {};

// Field by field, written out here rather than taken from quorvel-sim's own table of the
// settings, so that a field the table missed shows up as a difference.
TEST_P(BoardRoundTrip, TheLoaderGivesEveryValueOfTheGeneratedRecord) {
  const GeneratedRecord &Record = *GetParam();
  const MODULE_SETTINGS &Built = *Record.Settings;
  const BoardValues Loaded = LoadBoard(QUORVEL_BOARD_READER, Record.File);
  const MODULE_SETTINGS &Run = Loaded.Settings;
  EXPECT_EQ(Loaded.Origin.Name, Record.Board);

#define QSIM_SAME(Field) EXPECT_EQ(uint64_t(Run.Field), uint64_t(Built.Field)) << #Field
  QSIM_SAME(RequiredFirmwareRevision);
  QSIM_SAME(UnloadSupported);
  QSIM_SAME(DebugLevelInitialMask);
  QSIM_SAME(DebugLevelPresetWord);
  QSIM_SAME(DebugPropertyMask);
  QSIM_SAME(FixedPrintLevelMask);
  QSIM_SAME(MaximumAsciiStringLength);
  QSIM_SAME(SerialUseMmio);
  QSIM_SAME(SerialRegisterStride);
  QSIM_SAME(SerialFifoControl);
  QSIM_SAME(SerialBaseAddress);
  QSIM_SAME(SerialLineControl);
  QSIM_SAME(SerialExtendedTxFifoSize);
  QSIM_SAME(SerialHardwareFlowControl);
  QSIM_SAME(SerialDetectCable);
  QSIM_SAME(LpcIoDecodeRanges);
  QSIM_SAME(LpcIoDecodeMask);
  QSIM_SAME(LpcIoEnables);
  QSIM_SAME(LpcIoEnablesMask);
#undef QSIM_SAME
  ASSERT_NE(Built.ModuleBaseName, nullptr);
  EXPECT_EQ(Loaded.ModuleBaseName, std::string(Built.ModuleBaseName));

  // The path entry by entry, the end entry included.
  std::vector<SERIAL_PCI_PATH_ENTRY> BuiltPath;
  for (const SERIAL_PCI_PATH_ENTRY *E = Built.SerialPciDevicePath;; ++E) {
    BuiltPath.push_back(*E);
    if (E->Device == SERIAL_PCI_PATH_END) break;
  }
  ASSERT_EQ(Loaded.PciPath.size(), BuiltPath.size());
  for (size_t I = 0; I < BuiltPath.size(); ++I) {
    EXPECT_EQ(Loaded.PciPath[I].Device, BuiltPath[I].Device) << "entry " << I;
    EXPECT_EQ(Loaded.PciPath[I].Function, BuiltPath[I].Function) << "entry " << I;
    EXPECT_EQ(Loaded.PciPath[I].PowerControlOffset, BuiltPath[I].PowerControlOffset)
        << "entry " << I;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryBoard, BoardRoundTrip, ::testing::ValuesIn(GeneratedRecords()),
                         [](const ::testing::TestParamInfo<const GeneratedRecord *> &Info) {
                           return std::string(Info.param->Test);
                         });

// The globs found the boards: the reference board, the examples beside it, and the test's own
// board with a PCI path.
TEST(BoardRoundTripTable, HoldsTheReferenceBoardTheExamplesAndAPciPath) {
  std::vector<std::string> Names;
  bool SomePath = false;
  for (const GeneratedRecord *R : GeneratedRecords()) {
    Names.push_back(R->Board);
    SomePath = SomePath || R->Settings->SerialPciDevicePath[0].Device != SERIAL_PCI_PATH_END;
  }
  EXPECT_TRUE(SomePath);
  for (const char *Board : {"reference", "no-fifo", "future-firmware", "flow-control"}) {
    EXPECT_NE(std::find(Names.begin(), Names.end(), Board), Names.end()) << Board;
  }
}

}  // namespace
}  // namespace qsim::roundtrip
