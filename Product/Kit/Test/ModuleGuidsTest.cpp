// The names this module shares with others: the earlier boot phase that builds the HOBs, the
// firmware's configuration table and protocols, the variable's owner, the IPMI transport and
// the modules that call the debug mask protocol. Each is held to the bytes those modules put
// in memory, so that a name changed here alone fails, not only a name changed on both sides
// of the simulation.
#include <gtest/gtest.h>

#include <Guid/ModuleGuids.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

namespace {

struct GuidCase {
  const char *Name;
  const EFI_GUID *Guid;
  std::array<uint8_t, 16> Bytes;  // as the GUID lies in memory (little-endian first three fields)
};

// Test names in listings and failures, instead of the parameter's bytes.
void PrintTo(const GuidCase &Case, std::ostream *Out) { *Out << Case.Name; }

class ModuleGuid : public ::testing::TestWithParam<GuidCase> {};

TEST_P(ModuleGuid, LiesInMemoryAsTheOtherModulesWriteIt) {
  const GuidCase &Case = GetParam();
  std::array<uint8_t, 16> InMemory;
  static_assert(sizeof(EFI_GUID) == 16, "a GUID is 16 bytes");
  std::memcpy(InMemory.data(), Case.Guid, sizeof(InMemory));
  EXPECT_EQ(InMemory, Case.Bytes);
}

INSTANTIATE_TEST_SUITE_P(Names, ModuleGuid,
                         ::testing::Values(
                             // {7739F24C-93D7-11D4-9A3A-0090273FC14D}
                             GuidCase{"HobListTable",
                                      &gEfiHobListGuid,
                                      {0x4C, 0xF2, 0x39, 0x77, 0xD7, 0x93, 0xD4, 0x11, 0x9A, 0x3A,
                                       0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}},
                             // {229F268F-23B0-4436-83E3-8B7AE08A6BD8}
                             GuidCase{"SystemUuidHob",
                                      &gSystemUuidHobGuid,
                                      {0x8F, 0x26, 0x9F, 0x22, 0xB0, 0x23, 0x36, 0x44, 0x83, 0xE3,
                                       0x8B, 0x7A, 0xE0, 0x8A, 0x6B, 0xD8}},
                             // {59D1C24F-50F1-401A-B101-F33E0DAED443}
                             GuidCase{"DebugMaskHob",
                                      &gGenericVariableGuid,
                                      {0x4F, 0xC2, 0xD1, 0x59, 0xF1, 0x50, 0x1A, 0x40, 0xB1, 0x01,
                                       0xF3, 0x3E, 0x0D, 0xAE, 0xD4, 0x43}},
                             // {EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9}
                             GuidCase{"MfgSystemUuidVendor",
                                      &gMfgSystemUuidVendorGuid,
                                      {0x43, 0xD6, 0x87, 0xEC, 0xA4, 0xEB, 0xB5, 0x4B, 0xA1, 0xE5,
                                       0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}},
                             // {6441F818-6362-4E44-B570-7DBA31DD2453}
                             GuidCase{"VariableWriteArchProtocol",
                                      &gEfiVariableWriteArchProtocolGuid,
                                      {0x18, 0xF8, 0x41, 0x64, 0x62, 0x63, 0x44, 0x4E, 0xB5, 0x70,
                                       0x7D, 0xBA, 0x31, 0xDD, 0x24, 0x53}},
                             // {5B1B31A1-9562-11D2-8E3F-00A0C969723B}
                             GuidCase{"LoadedImageProtocol",
                                      &gEfiLoadedImageProtocolGuid,
                                      {0xA1, 0x31, 0x1B, 0x5B, 0x62, 0x95, 0xD2, 0x11, 0x8E, 0x3F,
                                       0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}},
                             // {6BB945E8-3743-433E-B90E-29B30D5DC630}
                             GuidCase{"IpmiTransportProtocol",
                                      &gIpmiTransportProtocolGuid,
                                      {0xE8, 0x45, 0xB9, 0x6B, 0x43, 0x37, 0x3E, 0x43, 0xB9, 0x0E,
                                       0x29, 0xB3, 0x0D, 0x5D, 0xC6, 0x30}},
                             // {4C8A2451-C207-405B-9694-99EA13251341}
                             GuidCase{"DebugMaskProtocol",
                                      &gDebugMaskProtocolGuid,
                                      {0x51, 0x24, 0x8A, 0x4C, 0x07, 0xC2, 0x5B, 0x40, 0x96, 0x94,
                                       0x99, 0xEA, 0x13, 0x25, 0x13, 0x41}}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
