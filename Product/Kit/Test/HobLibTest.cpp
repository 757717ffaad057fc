// The HOB library: the GUID HOB lookup, the cached list, and walks over lists that an earlier
// boot phase got wrong.
#include <gtest/gtest.h>

#include <ostream>

#include <Guid/ModuleGuids.h>

#include "Product/Kit/HobLib.h"
#include "Product/Kit/UefiLib.h"
#include "Product/Kit/UefiServicesTableLib.h"
#include "Product/Library/DualUartConsole/SerialPortLib.h"
#include "Simulation/FakeFirmware/FakeFirmware.h"
#include "Simulation/FreshImage.h"
#include "Simulation/SimulatedMachine/Machine.h"

// Test names in listings and failures, instead of the decoy's bytes.
namespace fake {
static void PrintTo(const GuidDecoy &Decoy, std::ostream *Out) { *Out << Decoy.Name; }
}  // namespace fake

namespace {

constexpr EFI_GUID OTHER_GUID = {0x11111111, 0x2222, 0x3333, {4, 5, 6, 7, 8, 9, 10, 11}};

class HobLib : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetModuleGlobalsToLoadState();
    UefiBootServicesTableLibConstructor(Firmware.ImageHandle(), Firmware.SystemTable());
  }
  void TearDown() override { ResetModuleGlobalsToLoadState(); }

  // Publishes the list and returns its start.
  const UINT8 *Publish(const fake::HobListBuilder &Builder) {
    return static_cast<const UINT8 *>(Firmware.PublishHobList(Builder));
  }

  sim::ScopedMachine Machine;
  fake::Firmware Firmware;
};

TEST_F(HobLib, FirstGuidHobIsTheEarliestOfThatName) {
  fake::HobListBuilder Builder;
  Builder.AddGuidHob(OTHER_GUID, {1});
  size_t FirstOffset = Builder.NextOffset();
  Builder.AddGuidHob(gSystemUuidHobGuid, {0xA1});
  Builder.AddGuidHob(gSystemUuidHobGuid, {0xB2});
  Builder.End();
  const UINT8 *List = Publish(Builder);

  HobLibConstructor(Firmware.ImageHandle(), Firmware.SystemTable());
  VOID *Hob = GetFirstGuidHob(&gSystemUuidHobGuid);
  ASSERT_EQ(Hob, List + FirstOffset);
  EXPECT_EQ(*static_cast<UINT8 *>(GetGuidHobData(Hob)), 0xA1);
  EXPECT_EQ(GetGuidHobDataSize(Hob), 8u);
}

TEST_F(HobLib, AnAbsentNameEndsAtTheEndHob) {
  fake::HobListBuilder Builder;
  Builder.AddGuidHob(OTHER_GUID, {1, 2, 3, 4}).End();
  Builder.AddGuidHob(gSystemUuidHobGuid, {1});  // past the end: never reached
  Publish(Builder);
  EXPECT_EQ(GetFirstGuidHob(&gSystemUuidHobGuid), nullptr);
}

// Lengths that cannot step past the HOB end the walk instead of spinning on it or walking
// backwards; a GUID HOB too short to hold its name is never compared.
struct MalformedList {
  const char *Name;
  UINT16 Type;
  UINT16 Length;
};

// Test names in listings and failures, instead of the parameter's bytes.
void PrintTo(const MalformedList &Case, std::ostream *Out) { *Out << Case.Name; }

class HobLibMalformed : public HobLib, public ::testing::WithParamInterface<MalformedList> {};

TEST_P(HobLibMalformed, EndsTheWalkWithoutAMatch) {
  fake::HobListBuilder Builder;
  Builder.AddRaw(GetParam().Type, GetParam().Length, std::vector<uint8_t>(16, 0));
  Builder.AddGuidHob(gSystemUuidHobGuid, {1}).End();
  Publish(Builder);
  EXPECT_EQ(GetFirstGuidHob(&gSystemUuidHobGuid), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Lengths, HobLibMalformed,
                         ::testing::Values(MalformedList{"ZeroLength", 0x0003, 0},
                                           MalformedList{"ShorterThanHeader", 0x0003, 4},
                                           MalformedList{"GuidHobOfHeaderOnly", 0x0004, 8}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// A HOB whose length is not a multiple of 8 breaks the PI rules and leaves the next one at an
// odd address; the walk still reads it (the sanitizer build sees any unaligned access).
TEST_F(HobLib, AHobAfterAnOddLengthIsStillFound) {
  fake::HobListBuilder Builder;
  Builder.AddRaw(0x0003, 13, std::vector<uint8_t>(5, 0xEE));
  size_t UuidOffset = Builder.NextOffset();
  Builder.AddGuidHob(gSystemUuidHobGuid, std::vector<uint8_t>(16, 0xA5)).End();
  const UINT8 *List = Publish(Builder);
  ASSERT_EQ(UuidOffset % 2, 1u);

  VOID *Hob = GetFirstGuidHob(&gSystemUuidHobGuid);
  EXPECT_EQ(Hob, List + UuidOffset);
  EXPECT_EQ(GetGuidHobDataSize(Hob), 16u);
}

TEST_F(HobLib, TheListIsLookedUpOnceAndCached) {
  fake::HobListBuilder Builder;
  Builder.AddGuidHob(gSystemUuidHobGuid, {7}).End();
  const UINT8 *List = Publish(Builder);

  EXPECT_EQ(HobLibConstructor(Firmware.ImageHandle(), Firmware.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(GetHobList(), List);
  // Firmware replacing the table later does not move the module's list.
  Firmware.RemoveConfigurationTable(gEfiHobListGuid);
  EXPECT_EQ(GetHobList(), List);
  EXPECT_NE(GetFirstGuidHob(&gSystemUuidHobGuid), nullptr);
}

TEST_F(HobLib, MissingListIsAssertedTwiceAndLeftNull) {
  // The assertions go out on the console and stop in a breakpoint each.
  ASSERT_EQ(SerialConsoleInitialize(), EFI_SUCCESS);
  Firmware.SetConfigurationTable(OTHER_GUID, &Firmware);

  EXPECT_EQ(GetHobList(), nullptr);
  EXPECT_EQ(GetFirstGuidHob(&gSystemUuidHobGuid), nullptr);

  const std::vector<uint8_t> &Bytes = Machine->Uart(0).AcceptedBytes();
  std::string Text(Bytes.begin(), Bytes.end());
  // The mask is still 0 here, so only the assertion lines themselves are printed.
  EXPECT_NE(Text.find("Product/Kit/HobLib.cpp("), std::string::npos) << Text;
  EXPECT_NE(Text.find("): !EFI_ERROR (Status)\r\n"), std::string::npos) << Text;
  EXPECT_NE(Text.find("mHobList != ((void *) 0)"), std::string::npos) << Text;
  // Two lookups, each with its status assertion and its null assertion.
  EXPECT_EQ(Machine->Debugger().Breakpoints(), 4u);
}

TEST(ConfigurationTableLookup, FirstMatchingEntryOrNotFound) {
  sim::ScopedMachine Machine;
  fake::Firmware Firmware;
  ResetModuleGlobalsToLoadState();
  UefiBootServicesTableLibConstructor(Firmware.ImageHandle(), Firmware.SystemTable());
  int First = 0;
  Firmware.SetConfigurationTable(OTHER_GUID, &First);

  VOID *Table = &Firmware;
  EXPECT_EQ(EfiGetSystemConfigurationTable(&gEfiHobListGuid, &Table), EFI_NOT_FOUND);
  EXPECT_EQ(Table, nullptr);
  EXPECT_EQ(EfiGetSystemConfigurationTable(&OTHER_GUID, &Table), EFI_SUCCESS);
  EXPECT_EQ(Table, &First);
  ResetModuleGlobalsToLoadState();
}

// Entries one byte away from the HOB list's GUID are not it: one placed first is passed
// over, one alone is not found.
class ConfigurationTableDecoy : public ::testing::TestWithParam<fake::GuidDecoy> {};

TEST_P(ConfigurationTableDecoy, IsPassedOverAndAloneIsNotFound) {
  sim::ScopedMachine Machine;
  fake::Firmware Firmware;
  ResetModuleGlobalsToLoadState();
  UefiBootServicesTableLibConstructor(Firmware.ImageHandle(), Firmware.SystemTable());
  int Decoy = 0;
  int Real = 0;
  Firmware.SetConfigurationTable(GetParam().Guid, &Decoy);

  VOID *Table = &Firmware;
  EXPECT_EQ(EfiGetSystemConfigurationTable(&gEfiHobListGuid, &Table), EFI_NOT_FOUND);
  EXPECT_EQ(Table, nullptr);

  Firmware.SetConfigurationTable(gEfiHobListGuid, &Real);
  EXPECT_EQ(EfiGetSystemConfigurationTable(&gEfiHobListGuid, &Table), EFI_SUCCESS);
  EXPECT_EQ(Table, &Real);
  ResetModuleGlobalsToLoadState();
}

INSTANTIATE_TEST_SUITE_P(OneByteOff, ConfigurationTableDecoy,
                         ::testing::ValuesIn(fake::OneByteGuidDecoys(gEfiHobListGuid)),
                         [](const auto &Info) { return Info.param.Name; });

TEST(ServiceGlobals, ConstructorsSetTheGlobalsFromTheSystemTable) {
  sim::ScopedMachine Machine;
  fake::Firmware Firmware;
  ResetModuleGlobalsToLoadState();
  EXPECT_EQ(UefiBootServicesTableLibConstructor(Firmware.ImageHandle(), Firmware.SystemTable()),
            EFI_SUCCESS);
  EXPECT_EQ(UefiRuntimeServicesTableLibConstructor(Firmware.ImageHandle(), Firmware.SystemTable()),
            EFI_SUCCESS);
  EXPECT_EQ(gImageHandle, Firmware.ImageHandle());
  EXPECT_EQ(gST, Firmware.SystemTable());
  EXPECT_EQ(gBS, Firmware.BootServices());
  EXPECT_EQ(gRT, Firmware.RuntimeServices());
  EXPECT_EQ(Machine->Debugger().Breakpoints(), 0u);
  ResetModuleGlobalsToLoadState();
}

}  // namespace
