// The simulated machine's fw_cfg device, through its bus face: what a selector write and the
// data reads after it return, what the directory looks like byte for byte, and which
// accesses the device does not decode.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Simulation/Invariants/InvariantChecks.h"
#include "Simulation/SimulatedMachine/Machine.h"

namespace {

using sim::FwCfg;

// Selects the item and then reads it a byte at a time, because the data port decodes only byte
// accesses. Count may run past the item's end, which yields zeros.
std::vector<uint8_t> ReadItem(sim::Machine &Machine, uint16_t Selector, size_t Count) {
  // The width of 2 matters: a one-byte write to this port does not select.
  Machine.IoWrite(FwCfg::SELECTOR_PORT, 2, Selector);
  std::vector<uint8_t> Bytes;
  for (size_t Index = 0; Index < Count; Index++) {
    Bytes.push_back(uint8_t(Machine.IoRead(FwCfg::DATA_PORT, 1)));
  }
  return Bytes;
}

std::vector<uint8_t> Text(const std::string &Value) { return {Value.begin(), Value.end()}; }

TEST(FwCfgDevice, FixedItemsReadAsTheDeviceHasThem) {
  sim::ScopedMachine Machine;
  struct Case {
    const char *Name;
    uint16_t Selector;
    std::vector<uint8_t> Bytes;  // read one past the item's end: the extra byte is 0
  };
  // The revision is little-endian, 1 in the first byte, unlike the big-endian numbers of the
  // directory.
  const Case Cases[] = {
      {"signature", 0x0000, {'Q', 'E', 'M', 'U', 0}},
      {"interface revision 1, no DMA", 0x0001, {1, 0, 0, 0, 0}},
      {"empty directory", 0x0019, {0, 0, 0, 0, 0}},
      {"no such item", 0x0123, {0, 0, 0}},
      {"no file at the first file selector yet", 0x0020, {0, 0}},
  };
  // The rows can share one machine because ReadItem selects afresh and so starts at offset 0.
  for (const Case &Item : Cases) {
    SCOPED_TRACE(Item.Name);
    EXPECT_EQ(ReadItem(*Machine, Item.Selector, Item.Bytes.size()), Item.Bytes);
  }
}

TEST(FwCfgDevice, DirectoryListsFilesBigEndianWithNulPaddedNames) {
  sim::ScopedMachine Machine;
  // Files get selectors from 0x0020 upwards in the order they are added.
  EXPECT_EQ(Machine->FwCfg().AddFile("etc/boot-order", Text("abc")), 0x0020);
  EXPECT_EQ(Machine->FwCfg().AddFile("opt/x", std::vector<uint8_t>(0x1234, 7)), 0x0021);

  // A four-byte count followed by two entries of 64 bytes, 132 bytes in all.
  const std::vector<uint8_t> Directory = ReadItem(*Machine, 0x0019, 4 + 2 * 64);
  EXPECT_EQ(std::vector<uint8_t>(Directory.begin(), Directory.begin() + 4),
            (std::vector<uint8_t>{0, 0, 0, 2}));
  struct Entry {
    size_t Offset;
    // Four bytes of size, two of selector and two reserved. The size 0x1234 has two different
    // bytes, so a wrong byte order would show.
    std::vector<uint8_t> SizeSelectReserved;
    std::string Name;
  };
  const Entry Entries[] = {
      {4, {0, 0, 0, 3, 0x00, 0x20, 0, 0}, "etc/boot-order"},
      {68, {0, 0, 0x12, 0x34, 0x00, 0x21, 0, 0}, "opt/x"},
  };
  for (const Entry &Expected : Entries) {
    SCOPED_TRACE(Expected.Name);
    const auto At = Directory.begin() + long(Expected.Offset);
    EXPECT_EQ(std::vector<uint8_t>(At, At + 8), Expected.SizeSelectReserved);
    // The name field is 56 bytes. Comparing all of it checks the padding as well as the name.
    std::vector<uint8_t> Name(56, 0);
    std::copy(Expected.Name.begin(), Expected.Name.end(), Name.begin());
    EXPECT_EQ(std::vector<uint8_t>(At + 8, At + 64), Name);
  }
}

TEST(FwCfgDevice, SelectingRewindsAndReadsPastTheEndReturnZero) {
  sim::ScopedMachine Machine;
  const uint16_t File = Machine->FwCfg().AddFile("opt/f", {0x11, 0x22});
  EXPECT_EQ(ReadItem(*Machine, File, 4), (std::vector<uint8_t>{0x11, 0x22, 0, 0}));
  // Returns the first byte again although the reads before ran past the end. It also leaves the
  // offset at 1, which the selector port read below relies on.
  EXPECT_EQ(ReadItem(*Machine, File, 1), (std::vector<uint8_t>{0x11}));
  // The selector port reads data too, and a byte write is accepted and changes nothing.
  Machine->IoWrite(FwCfg::DATA_PORT, 1, 0x99);
  Machine->IoWrite(FwCfg::SELECTOR_PORT, 1, 0x99);
  // 0x22 is the byte at offset 1, so neither byte write moved the offset or changed the selection.
  EXPECT_EQ(Machine->IoRead(FwCfg::SELECTOR_PORT, 1), 0x22u);
  EXPECT_EQ(Machine->FwCfg().Selector(), File);
  EXPECT_EQ(Machine->FwCfg().Item(File), (std::vector<uint8_t>{0x11, 0x22}));
}

TEST(FwCfgDevice, AccessesOfOtherWidthsAreNotDecoded) {
  sim::ScopedMachine Machine;
  sim::ExpectUnclaimedAccesses Expected(FwCfg::SELECTOR_PORT, FwCfg::DATA_PORT);
  Machine->IoWrite(FwCfg::SELECTOR_PORT, 2, 0x0000);
  EXPECT_EQ(Machine->IoRead(FwCfg::SELECTOR_PORT, 2), 0xFFFFu);  // the selector is write-only
  EXPECT_EQ(Machine->IoRead(FwCfg::SELECTOR_PORT, 4), 0xFFFFFFFFu);
  // Taken as a selector write, this would select item 1, and the read below would return 1 instead
  // of 'Q'.
  Machine->IoWrite(FwCfg::DATA_PORT, 2, 0x0001);  // not a selector write
  EXPECT_EQ(Machine->FwCfg().Selector(), 0x0000);
  // The undecoded reads have not consumed any bytes of the item.
  EXPECT_EQ(Machine->FwCfg().Offset(), 0u);
  EXPECT_EQ(Machine->IoRead(FwCfg::DATA_PORT, 1), uint32_t('Q'));
  // The two wide reads and the wide data write. The select and the final byte read are decoded and
  // do not count.
  EXPECT_EQ(Expected.Seen(), 3u);
}

TEST(FwCfgDevice, AbsentDeviceFloatsToAllOnes) {
  sim::ScopedMachine Machine;
  Machine->FwCfg().SetAbsent(true);
  sim::ExpectUnclaimedAccesses Expected(FwCfg::SELECTOR_PORT, FwCfg::DATA_PORT);
  EXPECT_EQ(ReadItem(*Machine, 0x0000, 4), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(Machine->FwCfg().Selects(), 0u);
  // One selector write and four data reads.
  EXPECT_EQ(Expected.Seen(), 5u);
}

TEST(FwCfgDevice, ReplacedDirectoryStaysAsTheTestWroteIt) {
  sim::ScopedMachine Machine;
  // Has to come before AddFile, so that the test can show that adding a file does not rebuild a
  // directory that was set by hand.
  Machine->FwCfg().SetItem(0x0019, {0xFF, 0xFF, 0xFF, 0xFF});
  Machine->FwCfg().AddFile("opt/f", {1});
  EXPECT_EQ(ReadItem(*Machine, 0x0019, 6), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0, 0}));
}

TEST(FwCfgDevice, FileNamesMustFitTheDirectoryEntry) {
  sim::ScopedMachine Machine;
  EXPECT_THROW(Machine->FwCfg().AddFile("", {}), std::logic_error);
  // The name must leave room for its terminating NUL in the 56-byte field, so 55 characters is the
  // longest that fits.
  EXPECT_THROW(Machine->FwCfg().AddFile(std::string(56, 'n'), {}), std::logic_error);
  EXPECT_NO_THROW(Machine->FwCfg().AddFile(std::string(55, 'n'), {}));
}

}  // namespace
