// PCI configuration mechanism #1: the port sequence is the behaviour, so these tests compare
// traces. Every operation must disable interrupts around its use of 0xCF8 and put back
// whatever 0xCF8 held, because an interrupt handler may be halfway through its own access.
#include <gtest/gtest.h>

#include "Product/Kit/PciCf8Lib.h"
#include "Simulation/SimulatedMachine/Machine.h"

namespace {

using sim::Access;

// The io accesses and interrupt-flag changes, as decoded lines.
std::vector<std::string> PortSequence(const sim::Machine &Machine) {
  std::vector<std::string> Lines;
  // Other kinds of trace entry are dropped, so the fixed line positions the tests index depend on
  // port accesses and flag changes alone.
  for (const Access &Entry : Machine.Trace()) {
    switch (Entry.kind) {
      case Access::Kind::IoRead:
      case Access::Kind::IoWrite:
        Lines.push_back(Entry.Describe());
        break;
      case Access::Kind::InterruptsDisabled:
        Lines.push_back("cli");
        break;
      case Access::Kind::InterruptsEnabled:
        Lines.push_back("sti");
        break;
      default:
        break;
    }
  }
  return Lines;
}

class PciCf8Lib : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::PciFunction &Bridge = Machine->AddPciBridge(0, 0x1C, 4);
    // The second number, 4, is the secondary bus at register 0x19, which the byte read test
    // expects back.
    Bridge.SetBusNumbers(0, 4, 5);
    // Lets the low three command bits take writes; the values 3 and 2 written by the OR and AND
    // test fit inside them.
    Bridge.SetWritableMask(0x04, 2, 0x0007);
    // Something else left 0xCF8 pointing at another function.
    Machine->IoWrite(0xCF8, 4, 0x80001234);
    // Drops the write just above, which would otherwise lead every expected sequence.
    Machine->ClearTrace();
  }
  sim::ScopedMachine Machine;
};

TEST_F(PciCf8Lib, ByteReadUsesTheDataPortOffsetAndRestoresTheAddressLatch) {
  UINT8 Value = PciRead8(PciAddress(PciBus{0}, PciDevice{0x1C}, PciFunction{4}, 0x19));

  EXPECT_EQ(Value, 0x04);
  // Device 0x1C, function 4, register 0x19 pack to 0xE4019. Shifted right by 4 and masked that
  // gives 0xE400; adding the dword 0x18 and the enable bit gives 0x8000E418. The remaining byte
  // offset 1 selects port 0xCFD.
  std::vector<std::string> Expected = {
      "cli",
      "io r32 0xCF8 PCI.ADDRESS -> 0x80001234",
      "io w32 0xCF8 PCI.ADDRESS <- 0x8000E418",
      "io r8 0xCFD PCI 00:1c.4+0x19 -> 0x04",
      "io w32 0xCF8 PCI.ADDRESS <- 0x80001234",
      "sti",
  };
  EXPECT_EQ(PortSequence(*Machine), Expected);
  EXPECT_EQ(Machine->PciConfigAddressLatch(), 0x80001234u);
}

TEST_F(PciCf8Lib, OrAndAndReadThenWriteTheSameWordPort) {
  UINT64 Command = PciAddress(PciBus{0}, PciDevice{0x1C}, PciFunction{4}, 0x04);
  EXPECT_EQ(PciOr16(Command, 0x0003), 0x0003);
  EXPECT_EQ(PciAnd16(Command, 0xFFFE), 0x0002);

  std::vector<std::string> Lines = PortSequence(*Machine);
  // Seven lines per operation: cli, save, select, data read, data write, restore, sti. The second
  // operation therefore starts at index 7 and has its data accesses at 10 and 11.
  ASSERT_EQ(Lines.size(), 14u);
  EXPECT_EQ(Lines[3], "io r16 0xCFC PCI 00:1c.4+0x04 -> 0x0000");
  EXPECT_EQ(Lines[4], "io w16 0xCFC PCI 00:1c.4+0x04 <- 0x0003");
  EXPECT_EQ(Lines[10], "io r16 0xCFC PCI 00:1c.4+0x04 -> 0x0003");
  EXPECT_EQ(Lines[11], "io w16 0xCFC PCI 00:1c.4+0x04 <- 0x0002");
  EXPECT_EQ(Machine->FindPciFunction(0, 0x1C, 4)->Command(), 0x0002);
}

TEST_F(PciCf8Lib, EachWidthReachesItsRegister) {
  sim::PciFunction &Function = *Machine->FindPciFunction(0, 0x1C, 4);
  Function.Write32(0x1C, 0xA1B2C3D4);
  UINT64 Base = PciAddress(PciBus{0}, PciDevice{0x1C}, PciFunction{4}, 0x1C);
  // The register is little-endian, so byte 3 is the top one, 0xA1, and the word at offset 2 is the
  // upper half.
  EXPECT_EQ(PciRead8(Base + 3), 0xA1);
  EXPECT_EQ(PciRead16(Base + 2), 0xA1B2);
  EXPECT_EQ(PciRead32(Base), 0xA1B2C3D4u);

  Function.SetWritableMask(0x10, 4, 0xFFFFFFFF);
  EXPECT_EQ(PciWrite32(PciAddress(PciBus{0}, PciDevice{0x1C}, PciFunction{4}, 0x10), 0xFE00),
            0xFE00u);
  EXPECT_EQ(Function.Read32(0x10), 0xFE00u);
}

TEST_F(PciCf8Lib, AnAbsentFunctionReadsAllOnes) {
  EXPECT_EQ(PciRead32(PciAddress(PciBus{3}, PciDevice{2}, PciFunction{1}, 0)), 0xFFFFFFFFu);
  EXPECT_EQ(PciRead16(PciAddress(PciBus{3}, PciDevice{2}, PciFunction{1}, 2)), 0xFFFF);
}

TEST_F(PciCf8Lib, InterruptsDisabledOnEntryStayDisabled) {
  Machine->SetInterruptsEnabled(false);
  PciRead32(PciAddress(PciBus{0}, PciDevice{0x1C}, PciFunction{4}, 0x18));
  EXPECT_FALSE(Machine->InterruptsEnabled());
  // The closing cli follows the write that restores 0xCF8; merely leaving out the sti would make
  // that write the last line.
  EXPECT_EQ(PortSequence(*Machine).back(), "cli");
  EXPECT_EQ(Machine->PciConfigAddressLatch(), 0x80001234u);
}

TEST(PciAddressTest, PacksBusDeviceFunctionAndRegister) {
  // 31 << 15 is 0xF8000, 1 << 12 is 0x1000, and the register adds 0x10.
  EXPECT_EQ(PciAddress(PciBus{0}, PciDevice{31}, PciFunction{1}, 0x10), 0xF9010u);
  // With every field at its maximum, bits 8 to 11 stay zero because the register is cut to eight
  // bits.
  EXPECT_EQ(PciAddress(PciBus{0xFF}, PciDevice{0x1F}, PciFunction{7}, 0xFF), 0xFFFF0FFu);
  // Out-of-range device and function bits are dropped, not carried into the next field.
  EXPECT_EQ(PciAddress(PciBus{0}, PciDevice{0x20}, PciFunction{8}, 0), 0u);
}

}  // namespace
