// The fake firmware names statuses from a table of its own, kept apart from the driver's so
// that its call log and the formatter fuzz read the names independently. The two tables must
// still name the same statuses the same way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Product/Kit/PrintLib.h"
#include "Simulation/FakeFirmware/FakeFirmware.h"

namespace {

// Every value up to past the end of both named ranges, on both sides of the error bit, and
// values that would alias a named one if only some of the bits were looked at.
std::vector<EFI_STATUS> StatusesToCompare() {
  std::vector<EFI_STATUS> Statuses;
  for (UINT64 Code = 0; Code <= 0x40; ++Code) {
    Statuses.push_back(Code);
    Statuses.push_back(MAX_BIT | Code);
  }
  for (EFI_STATUS Status : {0x0000000100000000ULL, 0x0000000100000005ULL, 0x8000000100000002ULL,
                            0x8000000000000100ULL, 0x7FFFFFFFFFFFFFFFULL, 0xFFFFFFFFFFFFFFFFULL}) {
    Statuses.push_back(Status);
  }
  return Statuses;
}

TEST(FakeFirmwareStatusNames, AgreeWithTheDriversNamesForEveryStatus) {
  for (EFI_STATUS Status : StatusesToCompare()) {
    SCOPED_TRACE(testing::Message() << "status 0x" << std::hex << Status);
    const char *Fake = fake::KnownStatusName(Status);
    const CHAR8 *Driver = nullptr;
    const UINTN DriverLength = EfiStatusName(Status, &Driver);
    ASSERT_EQ(Fake == nullptr, Driver == nullptr)
        << "named by one table only: "
        << (Fake != nullptr ? std::string(Fake) : std::string(Driver, DriverLength));
    if (Fake != nullptr) {
      EXPECT_EQ(std::string(Fake), std::string(Driver, DriverLength));
    } else {
      EXPECT_EQ(DriverLength, 0u);
    }
  }
}

}  // namespace
