// The PEI module against the simulated machine's fw_cfg device and a fake PEI core: which
// files make which HOBs, what a broken or missing device leaves (nothing, quickly), what a
// failing CreateHob leaves (nothing written), and that the driver's own HOB lookups read the
// list the module built.
#include <gtest/gtest.h>

#include <Guid/ModuleGuids.h>

#include <array>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "FirmwareChain/QuorvelPei/FwCfgFile.h"
#include "FirmwareChain/QuorvelPei/QuorvelPei.h"
#include "FirmwareChain/QuorvelPei/Test/FakePeiServices.h"
#include "Product/Kit/HobLib.h"
#include "Product/Kit/UefiDriverEntryPoint.h"
#include "Product/Library/DebugPrintMask/DebugPrintMask.h"
#include "Simulation/FakeFirmware/FakeFirmware.h"
#include "Simulation/FreshImage.h"
#include "Simulation/Invariants/InvariantChecks.h"
#include "Simulation/SimulatedMachine/Machine.h"

namespace {

using Bytes = std::vector<uint8_t>;
using File = std::pair<std::string, Bytes>;

// No byte here or in MASK may equal the fake's 0xCC marker, or the test that looks for unwritten
// bytes would fail on correct data.
const Bytes UUID = {0x8F, 0x26, 0x9F, 0x22, 0xB0, 0x23, 0x36, 0x44,
                    0x83, 0xE3, 0x8B, 0x7A, 0xE0, 0x8A, 0x6B, 0xD8};
const Bytes MASK = {0x40, 0x00, 0x00, 0x80};  // 0x80000040, little-endian

const std::string UUID_NAME = SYSTEM_UUID_FILE;
const std::string MASK_NAME = DEBUG_MASK_FILE;

// A created HOB taken apart for comparison. Data includes the padding, so the 4-byte mask shows up
// as 8 bytes.
struct GuidHob {
  uint16_t Length;
  EFI_GUID Name;
  Bytes Data;  // everything after the name, up to HobLength
};

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, 16) == 0; }

// Every HOB between the hand-off HOB and the end HOB, which must all be GUID HOBs.
std::vector<GuidHob> CreatedHobs(const Bytes &List) {
  // The walk starts behind the hand-off HOB and steps by each HOB's own length, so a wrong length
  // written by the module shows up as a wrong next header.
  std::vector<GuidHob> Hobs;
  size_t Offset = pei_test::FakePeiServices::HANDOFF_LENGTH;
  // A generic header takes 8 bytes; the bound ends the walk if the list has no end HOB.
  while (Offset + 8 <= List.size()) {
    EFI_HOB_GENERIC_HEADER Header;
    std::memcpy(&Header, List.data() + Offset, sizeof(Header));
    if (Header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      break;
    }
    EXPECT_EQ(Header.HobType, EFI_HOB_TYPE_GUID_EXTENSION);
    // 8 bytes of generic header and 16 of GUID are the least a GUID HOB can have; its data starts
    // at offset 24.
    EXPECT_GE(Header.HobLength, 24);
    GuidHob Hob;
    Hob.Length = Header.HobLength;
    std::memcpy(&Hob.Name, List.data() + Offset + 8, sizeof(EFI_GUID));
    Hob.Data.assign(List.begin() + long(Offset) + 24,
                    List.begin() + long(Offset) + Header.HobLength);
    Hobs.push_back(Hob);
    Offset += Header.HobLength;
  }
  return Hobs;
}

// One directory entry as the device lays it out.
Bytes DirectoryEntry(uint32_t Size, uint16_t Select, const std::string &Name) {
  // The numbers are big-endian, unlike the mask file's contents: size 16 with selector 0x0020
  // becomes 00 00 00 10 00 20, followed by two reserved zero bytes.
  Bytes Entry = {uint8_t(Size >> 24),
                 uint8_t(Size >> 16),
                 uint8_t(Size >> 8),
                 uint8_t(Size),
                 uint8_t(Select >> 8),
                 uint8_t(Select),
                 0,
                 0};
  Bytes Field(FW_CFG_FILE_NAME_BYTES, 0);
  // A name as long as the field or longer is cut to fit and leaves no terminating zero, which the
  // NameFieldWithoutNul case depends on.
  std::copy(Name.begin(), Name.begin() + long(std::min<size_t>(Name.size(), Field.size())),
            Field.begin());
  Entry.insert(Entry.end(), Field.begin(), Field.end());
  return Entry;
}

// Count is written as given and not taken from Entries, so a case can announce more entries than
// it supplies.
Bytes Directory(uint32_t Count, const std::vector<Bytes> &Entries) {
  Bytes All = {uint8_t(Count >> 24), uint8_t(Count >> 16), uint8_t(Count >> 8), uint8_t(Count)};
  for (const Bytes &Entry : Entries) {
    All.insert(All.end(), Entry.begin(), Entry.end());
  }
  return All;
}

// Every test gets its own machine and its own fake PEI core, so files, HOBs and injected failures
// do not carry over to the next test.
class QuorvelPeiTest : public ::testing::Test {
 protected:
  void AddFiles(const std::vector<File> &Files) {
    for (const auto &[Name, Contents] : Files) {
      Machine->FwCfg().AddFile(Name, Contents);
    }
  }

  // The file handle can be null because the entry point leaves that parameter unnamed and never
  // uses it.
  EFI_STATUS RunEntry() { return QuorvelPeiEntry(nullptr, Pei.Services()); }

  sim::ScopedMachine Machine;
  pei_test::FakePeiServices Pei;
};

// ---- Which files make which HOBs ----

struct FilesCase {
  // Also used as the generated test's name, so it has to be unique within the suite and made of
  // characters GoogleTest accepts there.
  const char *Name;
  std::vector<File> Files;
  bool UuidHob;
  bool MaskHob;
};

// GoogleTest finds this overload by argument lookup and prints the case name instead of dumping
// the structure's bytes.
void PrintTo(const FilesCase &Case, std::ostream *Out) { *Out << Case.Name; }

class FilesToHobs : public QuorvelPeiTest, public ::testing::WithParamInterface<FilesCase> {};

TEST_P(FilesToHobs, EachFileOfTheRightSizeMakesItsHob) {
  AddFiles(GetParam().Files);
  EXPECT_EQ(RunEntry(), EFI_SUCCESS);

  std::vector<std::pair<EFI_GUID, Bytes>> Expected;
  // The expected order is UUID, then mask, whatever order the device lists the files in, because
  // the entry point asks for them in that order. BothFilesMaskListedFirst checks this.
  if (GetParam().UuidHob) {
    Expected.emplace_back(gSystemUuidHobGuid, UUID);
  }
  if (GetParam().MaskHob) {
    // 24 + 4 = 28 bytes round up to 32, which leaves four zero bytes behind the mask.
    Expected.emplace_back(gGenericVariableGuid, Bytes{0x40, 0x00, 0x00, 0x80, 0, 0, 0, 0});
  }
  const std::vector<GuidHob> Hobs = CreatedHobs(Pei.Bytes());
  // An assertion and not an expectation, because the loop below indexes both lists with the same
  // index.
  ASSERT_EQ(Hobs.size(), Expected.size());
  for (size_t Index = 0; Index < Hobs.size(); Index++) {
    SCOPED_TRACE(Index);
    EXPECT_TRUE(SameGuid(Hobs[Index].Name, Expected[Index].first));
    EXPECT_EQ(Hobs[Index].Data, Expected[Index].second);
  }
}

// The wrong sizes sit one byte either side of 16, plus empty. The near-miss names are a prefix, an
// extension and another folder, so only a whole-name match passes. MaskAsEightBytes also has a
// good UUID file, to show that one refused file does not cost the other its HOB.
INSTANTIATE_TEST_SUITE_P(
    QuorvelPei, FilesToHobs,
    ::testing::Values(
        FilesCase{"UuidFile", {{UUID_NAME, UUID}}, true, false},
        FilesCase{"MaskFile", {{MASK_NAME, MASK}}, false, true},
        FilesCase{"BothFilesMaskListedFirst", {{MASK_NAME, MASK}, {UUID_NAME, UUID}}, true, true},
        FilesCase{"OtherFilesAroundOurs",
                  {{"etc/boot-order", Bytes(8, 1)}, {UUID_NAME, UUID}, {"etc/e820", Bytes(20, 2)}},
                  true,
                  false},
        FilesCase{"NoFiles", {}, false, false},
        FilesCase{"OnlyOtherFiles", {{"etc/boot-order", Bytes(8, 1)}}, false, false},
        FilesCase{"UuidOneByteShort", {{UUID_NAME, Bytes(15, 0xAA)}}, false, false},
        FilesCase{"UuidOneByteLong", {{UUID_NAME, Bytes(17, 0xAA)}}, false, false},
        FilesCase{"UuidEmpty", {{UUID_NAME, {}}}, false, false},
        FilesCase{
            "MaskAsEightBytes", {{UUID_NAME, UUID}, {MASK_NAME, Bytes(8, 0xFF)}}, true, false},
        FilesCase{
            "MaskAsText", {{MASK_NAME, {'0', 'x', '8', '0', '0', '0', '0', '0'}}}, false, false},
        FilesCase{"NameIsAPrefixOfOurs", {{"opt/quorvel/system-uui", UUID}}, false, false},
        FilesCase{"NameExtendsOurs", {{"opt/quorvel/system-uuid.bin", UUID}}, false, false},
        FilesCase{"NameInAnotherFolder", {{"opt/other/system-uuid", UUID}}, false, false}),
    [](const ::testing::TestParamInfo<FilesCase> &Info) { return std::string(Info.param.Name); });

// ---- A missing or broken device: no HOB, and a bounded number of reads ----

struct DeviceCase {
  const char *Name;
  // Applied after the real files were added, usually by replacing the signature item 0x0000 or the
  // file directory item 0x0019.
  std::function<void(sim::FwCfg &)> Break;
  // An absent device needs its own path in the test, since nobody claims the port accesses then.
  bool Absent;
  uint64_t MaxDataReads;  // data port reads the module may make: the signature, then one
                          // directory search for each of its three files
};

void PrintTo(const DeviceCase &Case, std::ostream *Out) { *Out << Case.Name; }

class BrokenDevice : public QuorvelPeiTest, public ::testing::WithParamInterface<DeviceCase> {};

TEST_P(BrokenDevice, LeavesNoHobAndStopsEarly) {
  // A real file is there to be found: only the fault keeps the module from it.
  AddFiles({{UUID_NAME, UUID}, {MASK_NAME, MASK}});
  GetParam().Break(Machine->FwCfg());
  EFI_STATUS Status;
  if (GetParam().Absent) {
    // Has to be alive while the entry point runs: it covers the accesses to the two fw_cfg ports
    // that no device answers.
    sim::ExpectUnclaimedAccesses Floating(FW_CFG_SELECTOR_PORT, FW_CFG_DATA_PORT);
    Status = RunEntry();
    // Five accesses in all also prove that the module gave up at the signature and never searched
    // for the serial path file or the two others.
    EXPECT_EQ(Floating.Seen(), 5u) << "one selector write and the four signature reads";
  } else {
    Status = RunEntry();
  }
  // A machine without a usable device is not an error to the PEI core; the module just leaves its
  // HOBs out.
  EXPECT_EQ(Status, EFI_SUCCESS);
  // The list could look unchanged even after a failed CreateHob, so the calls themselves are
  // checked as well.
  EXPECT_TRUE(Pei.Calls().empty());
  EXPECT_TRUE(CreatedHobs(Pei.Bytes()).empty());
  EXPECT_LE(Machine->FwCfg().DataReads(), GetParam().MaxDataReads);
}

// The file selectors AddFiles gave the two files.
constexpr uint16_t UUID_SELECT = 0x0020;
// Selectors follow the order of the AddFiles call in the test above, the UUID file first; swapping
// the two there would make these constants wrong.
constexpr uint16_t MASK_SELECT = 0x0021;

INSTANTIATE_TEST_SUITE_P(
    QuorvelPei, BrokenDevice,
    ::testing::Values(
        DeviceCase{"NoDevice", [](sim::FwCfg &Device) { Device.SetAbsent(true); }, true, 0},
        DeviceCase{"WrongSignature",
                   [](sim::FwCfg &Device) {
                     // Only the last of the four bytes differs, so all of them have to be
                     // compared. The budget of 4 leaves no read for a directory search.
                     Device.SetItem(0x0000, {'Q', 'E', 'M', 'X'});
                   },
                   false, 4},
        DeviceCase{"DirectoryCountAllOnes",
                   [](sim::FwCfg &Device) {
                     // The budget is 4 + 3 * 4 = 16: each of the three searches may read the
                     // 4-byte count and nothing more. Valid entries follow it, so a search that
                     // went on would find the files and make HOBs.
                     Device.SetItem(0x0019, Directory(0xFFFFFFFF,
                                                      {DirectoryEntry(16, UUID_SELECT, UUID_NAME),
                                                       DirectoryEntry(4, MASK_SELECT, MASK_NAME)}));
                   },
                   false, 4 + 3 * 4},
        DeviceCase{"DirectoryCountOnePastTheFileSelectors",
                   [](sim::FwCfg &Device) {
                     // The smallest count that must be refused, next to the extreme one above.
                     Device.SetItem(0x0019, Directory(FW_CFG_MAX_FILES + 1,
                                                      {DirectoryEntry(16, UUID_SELECT, UUID_NAME),
                                                       DirectoryEntry(4, MASK_SELECT, MASK_NAME)}));
                   },
                   false, 4 + 3 * 4},
        DeviceCase{"CountLongerThanTheEntries",
                   [](sim::FwCfg &Device) {
                     // 200 is an acceptable count, so each search may walk all the announced
                     // entries of 64 bytes: 4 + 3 * (4 + 12800) = 38416 reads. None of them
                     // carries a name the module wants.
                     Device.SetItem(0x0019,
                                    Directory(200, {DirectoryEntry(8, 0x0022, "etc/boot-order")}));
                   },
                   false, 4 + 3 * (4 + 200 * 64)},
        DeviceCase{"EntryPointsAtTheSignature",
                   [](sim::FwCfg &Device) {
                     // Names and sizes are right, so only the selector can give these entries
                     // away: both lie below 0x0020, where the selectors of files begin. The budget
                     // is 4 + 3 * (4 + 128) = 400 reads.
                     Device.SetItem(0x0019, Directory(2, {DirectoryEntry(16, 0x0000, UUID_NAME),
                                                          DirectoryEntry(4, 0x0001, MASK_NAME)}));
                   },
                   false, 4 + 3 * (4 + 2 * 64)},
        DeviceCase{"EntrySelectorBeyondTheItems",
                   [](sim::FwCfg &Device) {
                     // These are the two files' real selectors with bit 14 or bit 15 set. Code
                     // that dropped the high bits would reach the real contents and make the HOBs.
                     Device.SetItem(0x0019, Directory(2, {DirectoryEntry(16, 0x4020, UUID_NAME),
                                                          DirectoryEntry(4, 0x8021, MASK_NAME)}));
                   },
                   false, 4 + 3 * (4 + 2 * 64)},
        DeviceCase{
            "NameFieldWithoutNul",
            [](sim::FwCfg &Device) {
              // The UUID name has 23 characters, and 40 more overfill the 56-byte field, so no
              // zero ends it. A comparison that stopped at the end of the wanted name would accept
              // it.
              Device.SetItem(
                  0x0019,
                  Directory(2, {DirectoryEntry(16, UUID_SELECT, UUID_NAME + std::string(40, 'x')),
                                DirectoryEntry(4, MASK_SELECT, MASK_NAME + std::string(40, 'x'))}));
            },
            false, 4 + 3 * (4 + 2 * 64)}),
    [](const ::testing::TestParamInfo<DeviceCase> &Info) { return std::string(Info.param.Name); });

// ---- The HOBs as the PEI core sees them ----

TEST_F(QuorvelPeiTest, HobsAreRoundedToEightAndTheirPaddingIsZero) {
  AddFiles({{UUID_NAME, UUID}, {MASK_NAME, MASK}});
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);

  // Checked before the calls are indexed below; the first is the UUID's and the second the mask's.
  ASSERT_EQ(Pei.Calls().size(), 2u);
  EXPECT_EQ(Pei.Calls()[0].Type, EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(Pei.Calls()[0].Length, 40);  // 24 + 16
  EXPECT_EQ(Pei.Calls()[1].Type, EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(Pei.Calls()[1].Length, 32);  // 24 + 4, rounded up to 8

  // Every byte after the core's header is the module's: none keeps the fake's marker.
  const Bytes List = Pei.Bytes();
  // The first created HOB starts right behind the hand-off HOB. Its 8-byte header belongs to the
  // core, so the check begins at First + 8.
  const size_t First = pei_test::FakePeiServices::HANDOFF_LENGTH;
  for (size_t Offset = First + 8; Offset < First + 40; Offset++) {
    EXPECT_NE(List[Offset], pei_test::FakePeiServices::UNWRITTEN_BYTE) << Offset;
  }
  // The mask HOB starts at First + 40, behind the UUID HOB, so its name, data and padding run from
  // First + 48 to First + 72.
  for (size_t Offset = First + 48; Offset < First + 72; Offset++) {
    EXPECT_NE(List[Offset], pei_test::FakePeiServices::UNWRITTEN_BYTE) << Offset;
  }
  // 56 + 40 + 32 = 128: the end HOB sits directly behind the second HOB, with no gap.
  EXPECT_EQ(Pei.EndOffset(), First + 40 + 32);
}

// One way for CreateHob to fail, with the status the entry point must return for it.
struct CreateHobFault {
  const char *Name;
  std::function<void(pei_test::FakePeiServices &)> Inject;
  EFI_STATUS Status;
};

void PrintTo(const CreateHobFault &Case, std::ostream *Out) { *Out << Case.Name; }

class CreateHobFails : public QuorvelPeiTest,
                       public ::testing::WithParamInterface<CreateHobFault> {};

TEST_P(CreateHobFails, NothingIsWrittenAndTheFailureIsReturned) {
  AddFiles({{UUID_NAME, UUID}, {MASK_NAME, MASK}});
  // Taken before the fault is set and before the module runs, so the later comparison covers every
  // byte of the list, end HOB included.
  const Bytes Before = Pei.Bytes();
  GetParam().Inject(Pei);

  // A failure status comes back as the core gave it; success without a HOB is the one case the
  // module turns into a status of its own.
  EXPECT_EQ(RunEntry(), GetParam().Status);
  EXPECT_EQ(Pei.Bytes(), Before);
  EXPECT_EQ(Pei.Calls().size(), 1u) << "the module stops at the first failure";
}

// Two different error codes show that the status is passed through and not replaced by a fixed
// one.
INSTANTIATE_TEST_SUITE_P(
    QuorvelPei, CreateHobFails,
    ::testing::Values(CreateHobFault{"OutOfResources",
                                     [](pei_test::FakePeiServices &Pei) {
                                       Pei.FailCreateHob(EFI_OUT_OF_RESOURCES);
                                     },
                                     EFI_OUT_OF_RESOURCES},
                      CreateHobFault{"InvalidParameter",
                                     [](pei_test::FakePeiServices &Pei) {
                                       Pei.FailCreateHob(EFI_INVALID_PARAMETER);
                                     },
                                     EFI_INVALID_PARAMETER},
                      CreateHobFault{"SuccessWithoutAHob",
                                     [](pei_test::FakePeiServices &Pei) { Pei.ReturnNoHob(); },
                                     EFI_OUT_OF_RESOURCES}),
    [](const ::testing::TestParamInfo<CreateHobFault> &Info) {
      return std::string(Info.param.Name);
    });

TEST_F(QuorvelPeiTest, HobMemoryFullForTheSecondHobKeepsTheFirst) {
  // The sum is the hand-off HOB, the UUID HOB, the end HOB and 16 spare bytes. The mask HOB needs
  // 32, so the second CreateHob has to fail.
  pei_test::FakePeiServices Tight(56 + 40 + 8 + 16);  // room for the UUID HOB only
  AddFiles({{UUID_NAME, UUID}, {MASK_NAME, MASK}});
  // The failure is returned although the first HOB exists: the module does not undo what it has
  // already built.
  EXPECT_EQ(QuorvelPeiEntry(nullptr, Tight.Services()), EFI_OUT_OF_RESOURCES);
  const std::vector<GuidHob> Hobs = CreatedHobs(Tight.Bytes());
  ASSERT_EQ(Hobs.size(), 1u);
  EXPECT_TRUE(SameGuid(Hobs[0].Name, gSystemUuidHobGuid));
  EXPECT_EQ(Hobs[0].Data, UUID);
}

// ---- The driver reads what the module built ----

class DriverReadsPeiHobs : public QuorvelPeiTest {
 protected:
  // The driver's globals outlive a single test, so they are reset on both sides. Otherwise a mask
  // settled in one test would still be settled in the next.
  DriverReadsPeiHobs() { ResetModuleGlobalsToLoadState(); }
  ~DriverReadsPeiHobs() override { ResetModuleGlobalsToLoadState(); }

  // The DXE phase finds the list the PEI phase built under the HOB list GUID.
  void HandOver() { Firmware.SetConfigurationTable(gEfiHobListGuid, Pei.HobList()); }

  // Stands in for the DXE side, while Pei from the base class holds the HOB list; HandOver joins
  // the two.
  fake::Firmware Firmware;
  fake::RecordingIpmiTransport Ipmi;
};

TEST_F(DriverReadsPeiHobs, HobLibFindsTheUuidAndTheMaskConstructorTheMask) {
  AddFiles({{MASK_NAME, MASK}, {UUID_NAME, UUID}});
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  // Must follow the module's run and precede the driver code, which looks the list up through the
  // configuration table.
  HandOver();

  VOID *UuidHob = GetNextGuidHob(&gSystemUuidHobGuid, Pei.HobList());
  ASSERT_NE(UuidHob, nullptr);
  // The HOB's length of 40 less the 24 bytes before the data; a UUID needs no padding, so the size
  // is exact.
  EXPECT_EQ(GetGuidHobDataSize(UuidHob), 16u);
  const auto *Data = static_cast<const uint8_t *>(GetGuidHobData(UuidHob));
  EXPECT_EQ(Bytes(Data, Data + 16), UUID);

  ASSERT_EQ(DebugPrintMaskConstructor(Firmware.ImageHandle(), Firmware.SystemTable()), EFI_SUCCESS);
  EXPECT_TRUE(DebugLevelMaskSettled());
  // The file's bytes 40 00 00 80 come back as the little-endian number, unaffected by the four
  // padding bytes behind them.
  EXPECT_EQ(QueryDebugLevelMask(), 0x80000040u);
}

TEST_F(DriverReadsPeiHobs, DriverEntrySendsTheFileBytesToTheBmc) {
  AddFiles({{UUID_NAME, UUID}});
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  HandOver();
  // The transport has to be in place before the driver's entry runs, because the request is sent
  // during that call.
  Ipmi.Install(Firmware);

  EXPECT_EQ(DriverImageEntry(Firmware.ImageHandle(), Firmware.SystemTable()), EFI_SUCCESS);
  ASSERT_EQ(Ipmi.Requests().size(), 1u);
  // The request carries the file's 16 bytes in file order, so neither the module nor the driver
  // swaps any GUID fields on the way.
  EXPECT_EQ(Ipmi.Requests()[0].Bytes, UUID);
  // Without a mask HOB the driver settles its mask from CMOS (all zero here).
  EXPECT_EQ(QueryDebugLevelMask(), 0u);
}

}  // namespace
