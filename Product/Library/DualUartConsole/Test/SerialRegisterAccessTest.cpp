// Register addressing: base + index * stride, as an I/O port byte or an MMIO byte.
#include <gtest/gtest.h>

#include <ostream>

#include "Product/Library/DualUartConsole/SerialPortLib.h"
#include "Product/Library/DualUartConsole/SerialRegisters.h"
#include "Simulation/Invariants/InvariantChecks.h"
#include "Simulation/ScopedSettings.h"
#include "Simulation/SimulatedMachine/Machine.h"

namespace {

using Kind = sim::Access::Kind;

struct AddressCase {
  // This becomes the suffix of the generated test name, so it must be unique within the suite and
  // hold only letters, digits and underscores.
  const char *Name;
  BOOLEAN UseMmio;
  UINT32 Stride;
  UINT64 Base;
  UINTN Index;
  // Base + Index * Stride, cut to 16 bits for a port: 0x3F8 + 5 * 4 = 0x40C, while 0x1000002F8 + 6
  // = 0x1000002FE becomes port 0x2FE. MMIO keeps the full sum.
  uint64_t ExpectedAddress;
};

// Test names in listings and failures, instead of the parameter's bytes.
void PrintTo(const AddressCase &Case, std::ostream *Out) { *Out << Case.Name; }

class SerialRegisterAddressing : public ::testing::TestWithParam<AddressCase> {};

TEST_P(SerialRegisterAddressing, ReadAndWriteReachOneByteAtBasePlusIndexTimesStride) {
  // Expected: the test checks that the gaps between strided registers are left alone.
  sim::ExpectUnclaimedAccesses ExpectedUnclaimed;
  const AddressCase &Case = GetParam();
  sim::ScopedMachine Machine;
  ScopedSettings Settings;
  // The access functions take just a base and an index, so the access kind and stride must be in
  // the settings before the first call.
  Settings->SerialUseMmio = Case.UseMmio;
  Settings->SerialRegisterStride = Case.Stride;

  // The result is not checked, because the trace carries the evidence; reading before writing
  // fixes the read as entry 0.
  SerialRegisterRead(Case.Base, Case.Index);
  EXPECT_EQ(SerialRegisterWrite(Case.Base, Case.Index, 0x5A), 0x5A);

  const Kind Read = Case.UseMmio ? Kind::MmioRead : Kind::IoRead;
  const Kind Write = Case.UseMmio ? Kind::MmioWrite : Kind::IoWrite;
  const std::vector<sim::Access> &Trace = Machine->Trace();
  // ASSERT ends the test here, since the indexing below needs both entries. A count of two also
  // rules out a touch on a neighbouring register.
  ASSERT_EQ(Trace.size(), 2u);
  EXPECT_EQ(Trace[0].kind, Read);
  EXPECT_EQ(Trace[0].width, 1u);
  EXPECT_EQ(Trace[0].address, Case.ExpectedAddress);
  EXPECT_EQ(Trace[1].kind, Write);
  EXPECT_EQ(Trace[1].width, 1u);
  EXPECT_EQ(Trace[1].address, Case.ExpectedAddress);
  EXPECT_EQ(Trace[1].value, 0x5Au);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, SerialRegisterAddressing,
    ::testing::Values(
        AddressCase{"IoStride1", FALSE, 1, 0x3F8, R_UART_LCR, 0x3FB},
        AddressCase{"IoStride4", FALSE, 4, 0x3F8, R_UART_LSR, 0x40C},
        AddressCase{"IoPortIsLow16BitsOfSum", FALSE, 1, 0x1000002F8ull, R_UART_MSR, 0x2FE},
        AddressCase{"MmioStride4", TRUE, 4, 0xFED00000, R_UART_LSR, 0xFED00014},
        AddressCase{"MmioKeepsHighBits", TRUE, 1, 0x100000000ull, R_UART_IIR, 0x100000002ull}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST(SerialRegisterAccess, MmioUartWithStride4IsProgrammedAndReadBack) {
  sim::ScopedMachine Machine;
  ScopedSettings Settings;
  Settings->SerialUseMmio = TRUE;
  Settings->SerialRegisterStride = 4;
  // The UART's stride must match the setting, so that index 3 means 0xFED00000 + 3 * 4 =
  // 0xFED0000C on both sides.
  sim::Uart16550 &Uart = Machine->AddUart("MMIOUART", 0xFED00000, /*mmio=*/true, /*stride=*/4);

  SerialRegisterWrite(0xFED00000, R_UART_LCR, 0x1B);

  // The UART's own state is checked as well, since a write and a read sharing one wrong address
  // could still agree with each other.
  EXPECT_EQ(Uart.Lcr(), 0x1B);
  EXPECT_EQ(SerialRegisterRead(0xFED00000, R_UART_LCR), 0x1B);
  EXPECT_TRUE(Machine->Unclaimed().empty());
}

}  // namespace
