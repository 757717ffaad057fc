// PCI configuration mechanism #1 and the configuration spaces behind it.
#include <gtest/gtest.h>

#include <Product/Kit/CpuAccess.h>
#include <Product/Library/DualUartConsole/SerialRegisters.h>

#include "Simulation/Invariants/InvariantChecks.h"
#include "Simulation/SimulatedMachine/Machine.h"

namespace {

constexpr UINT16 ADDRESS_PORT = 0xCF8;
constexpr UINT16 DATA_PORT = 0xCFC;

constexpr UINT32 ConfigAddress(UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Register) {
  return 0x80000000u | Bus << 16 | Device << 11 | Function << 8 | (Register & 0xFC);
}

UINT32 ConfigRead32(UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Register) {
  CpuPortOut32(ADDRESS_PORT, ConfigAddress(Bus, Device, Function, Register));
  return CpuPortIn32(DATA_PORT);
}

void ConfigWrite32(UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Register, UINT32 Value) {
  CpuPortOut32(ADDRESS_PORT, ConfigAddress(Bus, Device, Function, Register));
  CpuPortOut32(DATA_PORT, Value);
}

void ConfigWrite16(UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Register, UINT16 Value) {
  CpuPortOut32(ADDRESS_PORT, ConfigAddress(Bus, Device, Function, Register));
  CpuPortOut16(UINT16(DATA_PORT + (Register & 2)), Value);
}

TEST(MachinePci, AbsentFunctionReadsAllOnesAndIgnoresWrites) {
  sim::ScopedMachine Machine;
  ConfigWrite32(3, 5, 0, 0x10, 0x12345678);
  EXPECT_EQ(ConfigRead32(3, 5, 0, 0x00), 0xFFFFFFFFu);
  EXPECT_EQ(CpuPortIn8(DATA_PORT + 1), 0xFF);
  EXPECT_EQ(CpuPortIn16(DATA_PORT + 2), 0xFFFF);
  EXPECT_EQ(Machine->FindPciFunction(3, 5, 0), nullptr);
  // A removed standard function is absent the same way.
  Machine->RemovePciFunction(0, 0x1F, 0);
  EXPECT_EQ(ConfigRead32(0, 0x1F, 0, 0x80), 0xFFFFFFFFu);
  EXPECT_TRUE(Machine->Unclaimed().empty());
}

TEST(MachinePci, ReadOnlyRegistersKeepTheirValues) {
  sim::ScopedMachine Machine;
  const UINT32 HostIds = ConfigRead32(0, 0, 0, 0x00);
  EXPECT_NE(HostIds, 0xFFFFFFFFu);
  ConfigWrite32(0, 0, 0, 0x00, 0);
  EXPECT_EQ(ConfigRead32(0, 0, 0, 0x00), HostIds);

  // The environment marker is set by the platform, not by configuration writes.
  ConfigWrite32(0, 0, 0, 0xFC, 0xFFFFFFFF);
  EXPECT_EQ(ConfigRead32(0, 0, 0, 0xFC) & 0xFF, 0u);
  Machine->SetEnvironmentMarker(0x01);
  EXPECT_EQ(ConfigRead32(0, 0, 0, 0xFC) & 0xFF, 0x01u);

  // The LPC bridge's decode dword takes the whole value.
  ConfigWrite32(0, 0x1F, 0, 0x80, 0x340B1010);
  EXPECT_EQ(Machine->LpcDecodeDword(), 0x340B1010u);

  // A test-face mask: only the low nibble of this byte is writable. The function sits on bus
  // 1, behind a bridge that leads there.
  Machine->AddPciBridge(0, 0x1C, 0).SetBusNumbers(0, 1, 1);
  sim::PciFunction &Function = Machine->AddPciFunction(1, 2, 3);
  Function.Write8(0x40, 0xA0);
  Function.SetWritableMask(0x40, 1, 0x0F);
  ConfigWrite32(1, 2, 3, 0x40, 0xFFFFFF05);
  EXPECT_EQ(Function.Read32(0x40), 0xA5u);
}

TEST(MachinePci, OnlyDwordAccessesToCf8LatchTheAddress) {
  // Expected: narrow accesses to 0xCF8, and the data port without the enable bit, decode nothing.
  sim::ExpectUnclaimedAccesses ExpectedUnclaimed;
  sim::ScopedMachine Machine;
  CpuPortOut32(ADDRESS_PORT, ConfigAddress(0, 0x1F, 1, 0x10));
  CpuPortOut8(ADDRESS_PORT, 0x00);
  CpuPortOut16(ADDRESS_PORT + 2, 0x0000);
  EXPECT_EQ(CpuPortIn32(ADDRESS_PORT), ConfigAddress(0, 0x1F, 1, 0x10));
  EXPECT_EQ(CpuPortIn32(DATA_PORT), sim::Sideband::DEFAULT_BAR);
  // The narrow writes went to ordinary I/O space, where nothing answers.
  EXPECT_EQ(Machine->Unclaimed().size(), 2u);

  // With the enable bit clear the data port is not a configuration access at all.
  CpuPortOut32(ADDRESS_PORT, ConfigAddress(0, 0x1F, 1, 0x10) & 0x7FFFFFFF);
  EXPECT_EQ(CpuPortIn32(DATA_PORT), 0xFFFFFFFFu);
  EXPECT_EQ(Machine->Unclaimed().size(), 3u);
  EXPECT_EQ(Machine->Trace(sim::Access::Kind::PciRead).size(), 1u);
}

// Narrow accesses through the data port reach the byte lanes of the latched dword.
struct DataPortCase {
  UINT16 Port;
  unsigned Width;
  UINT32 Value;
  UINT32 Register;
};

const DataPortCase DATA_PORT_CASES[] = {
    {0xCFC, 1, 0x04, 0x10},       {0xCFD, 1, 0x00, 0x11},   {0xCFE, 1, 0x00, 0x12},
    {0xCFF, 1, 0xFD, 0x13},       {0xCFC, 2, 0x0004, 0x10}, {0xCFE, 2, 0xFD00, 0x12},
    {0xCFC, 4, 0xFD000004, 0x10},
};

TEST(MachinePci, DataPortOffsetsSelectBytesOfTheRegister) {
  for (const DataPortCase &Case : DATA_PORT_CASES) {
    SCOPED_TRACE(testing::Message() << "port " << std::hex << Case.Port << " width " << Case.Width);
    sim::ScopedMachine Machine;
    CpuPortOut32(ADDRESS_PORT, ConfigAddress(0, 0x1F, 1, 0x10));
    Machine->ClearTrace();
    const UINT32 Value = Case.Width == 1   ? CpuPortIn8(Case.Port)
                         : Case.Width == 2 ? CpuPortIn16(Case.Port)
                                           : CpuPortIn32(Case.Port);
    EXPECT_EQ(Value, Case.Value);
    const std::vector<sim::Access> Decoded = Machine->Trace(sim::Access::Kind::PciRead);
    ASSERT_EQ(Decoded.size(), 1u);
    EXPECT_EQ(Decoded[0].address, (0u << 20 | 0x1Fu << 15 | 1u << 12 | Case.Register));
    EXPECT_EQ(Decoded[0].width, Case.Width);
    EXPECT_EQ(Decoded[0].value, Case.Value);
  }
}

TEST(MachinePci, NarrowWritesChangeOnlyTheirBytes) {
  sim::ScopedMachine Machine;
  ConfigWrite32(0, 0x1F, 0, 0x80, 0x11223344);
  CpuPortOut32(ADDRESS_PORT, ConfigAddress(0, 0x1F, 0, 0x80));
  CpuPortOut8(DATA_PORT + 1, 0xAA);
  CpuPortOut16(DATA_PORT + 2, 0xBBCC);
  EXPECT_EQ(Machine->LpcDecodeDword(), 0xBBCCAA44u);
  const std::vector<sim::Access> Writes = Machine->Trace(sim::Access::Kind::PciWrite);
  ASSERT_EQ(Writes.size(), 3u);
  EXPECT_EQ(Writes[1].Describe(), "pci w8 00:1f.0+0x81 <- 0xAA");
  EXPECT_EQ(Writes[2].Describe(), "pci w16 00:1f.0+0x82 <- 0xBBCC");
}

// Writing all ones to a BAR reads back its size mask, with the type bits unchanged.
struct BarCase {
  const char *Name;
  sim::BarKind Kind;
  UINT32 Size;
  UINT32 Initial;  // what it reads before sizing
  UINT32 Sized;    // what it reads after all ones
};

const BarCase BARS[] = {
    {"8-byte I/O", sim::BarKind::Io, 8, 0x00000001, 0xFFFFFFF9},
    {"256-byte I/O", sim::BarKind::Io, 256, 0x00000001, 0xFFFFFF01},
    {"4 KB memory", sim::BarKind::Memory32, 4096, 0x00000000, 0xFFFFF000},
    {"16-byte memory", sim::BarKind::Memory32, 16, 0x00000000, 0xFFFFFFF0},
    {"unimplemented", sim::BarKind::Unimplemented, 0, 0x00000000, 0x00000000},
};

TEST(MachinePci, BarSizing) {
  for (const BarCase &Case : BARS) {
    SCOPED_TRACE(Case.Name);
    sim::ScopedMachine Machine;
    sim::PciFunction &Endpoint = Machine->AddPciEndpoint(0, 4, 0);
    Endpoint.ConfigureBar(2, Case.Kind, Case.Size);
    EXPECT_EQ(ConfigRead32(0, 4, 0, 0x18), Case.Initial);
    ConfigWrite32(0, 4, 0, 0x18, 0xFFFFFFFF);
    EXPECT_EQ(ConfigRead32(0, 4, 0, 0x18), Case.Sized);
    ConfigWrite32(0, 4, 0, 0x18, 0x3FF);  // low bits never stick
    EXPECT_EQ(ConfigRead32(0, 4, 0, 0x18), 0x3FF & Case.Sized);
    // The other BARs are unimplemented.
    EXPECT_EQ(ConfigRead32(0, 4, 0, 0x10), 0u);
  }
}

TEST(MachinePci, BridgeRegistersHaveTheirReadOnlyBits) {
  sim::ScopedMachine Machine;
  sim::PciFunction &Bridge = Machine->AddPciBridge(0, 0x1C, 0);
  EXPECT_EQ(ConfigRead32(0, 0x1C, 0, 0x0C) >> 16 & 0x7F, 0x01u);  // header type 1
  ConfigWrite32(0, 0x1C, 0, 0x18, 0x00050200);
  EXPECT_EQ(Bridge.Read8(0x19), 0x02);
  EXPECT_EQ(Bridge.Read8(0x1A), 0x05);
  ConfigWrite32(0, 0x1C, 0, 0x1C, 0x0000FFFF);  // I/O base/limit: bit 0 says 32-bit decode
  EXPECT_EQ(Bridge.Read16(0x1C), 0xF1F1);
  ConfigWrite32(0, 0x1C, 0, 0x20, 0xFFFFFFFF);
  EXPECT_EQ(Bridge.Read32(0x20), 0xFFF0FFF0u);
  ConfigWrite32(0, 0x1C, 0, 0x30, 0x00020001);
  EXPECT_EQ(Bridge.Read16(0x30), 0x0001);
  EXPECT_EQ(Bridge.Read16(0x32), 0x0002);
  ConfigWrite16(0, 0x1C, 0, 0x04, 0xFFFF);
  EXPECT_EQ(Bridge.Command() & 0x7, 0x7);

  // The test-face helpers build the same encodings.
  Bridge.SetIoWindow(0x12000, 0x12FFF);
  EXPECT_EQ(Bridge.Read8(0x1C), 0x21);
  EXPECT_EQ(Bridge.Read16(0x30), 0x0001);
  Bridge.SetMemoryWindow(0xFE000000, 0xFE0FFFFF);
  EXPECT_EQ(Bridge.Read16(0x20), 0xFE00);
  EXPECT_EQ(Bridge.Read16(0x22), 0xFE00);
}

TEST(MachinePci, PowerManagementStateIsWritable) {
  sim::ScopedMachine Machine;
  sim::PciFunction &Endpoint = Machine->AddPciEndpoint(0, 6, 0);
  Endpoint.AddPowerManagement(0x44, 3);
  EXPECT_EQ(Endpoint.Read8(0x34), 0x40);          // capability list starts at the header
  EXPECT_EQ(Endpoint.Read8(0x40), 0x01);          // power management capability ID
  EXPECT_EQ(Endpoint.Read16(0x06) & 0x10, 0x10);  // status: capability list present
  ConfigWrite16(0, 6, 0, 0x44, 0xFFFC);
  EXPECT_EQ(Endpoint.PowerState(), 0);
  EXPECT_EQ(Endpoint.Read16(0x44), 0x0000);  // only PowerState is writable
}

// A PCI UART answers at its BAR only while it decodes that space and is in D0.
struct PciUartCase {
  const char *Name;
  sim::BarKind Kind;
  UINT16 DecodeBit;
};

const PciUartCase PCI_UARTS[] = {
    {"I/O BAR", sim::BarKind::Io, 0x0001},
    {"memory BAR", sim::BarKind::Memory32, 0x0002},
};

TEST(MachinePci, UartAppearsAtItsBarWhenDecodingInD0) {
  // Expected: the UART is probed at its BAR before it decodes there.
  sim::ExpectUnclaimedAccesses ExpectedUnclaimed;
  for (const PciUartCase &Case : PCI_UARTS) {
    SCOPED_TRACE(Case.Name);
    sim::ScopedMachine Machine;
    const bool Mmio = Case.Kind == sim::BarKind::Memory32;
    const UINT32 Address = Mmio ? 0xFE100000 : 0x2E8;
    sim::PciUartSetup Setup;
    Setup.name = "PCIUART";
    // BAR 0 is the other kind, so the UART sits behind BAR 1.
    Setup.bars = {{Mmio ? sim::BarKind::Io : sim::BarKind::Memory32, Mmio ? 8u : 4096u, 0},
                  {Case.Kind, Mmio ? 4096u : 8u, Address}};
    Setup.uartBar = 1;
    Setup.pmcsrOffset = 0x44;
    Setup.powerState = 3;
    sim::Uart16550 &Uart = Machine->AddPciUart(0, 0x1E, 2, Setup);
    const int Index = 2;  // after UART0 and UART1

    auto WriteLcr = [&](UINT8 Value) {
      if (Mmio) {
        CpuMmioStore8(Address + R_UART_LCR, Value);
      } else {
        CpuPortOut8(UINT16(Address + R_UART_LCR), Value);
      }
    };

    WriteLcr(0x01);  // not decoding yet
    ConfigWrite16(0, 0x1E, 2, 0x04, Case.DecodeBit);
    WriteLcr(0x02);  // decoding, but in D3hot
    EXPECT_EQ(Uart.Lcr(), 0);
    EXPECT_FALSE(Machine->UartBase(Index).has_value());
    EXPECT_EQ(Machine->Unclaimed().size(), 2u);

    ConfigWrite16(0, 0x1E, 2, 0x44, 0x0000);
    WriteLcr(0x03);
    EXPECT_EQ(Uart.Lcr(), 0x03);
    EXPECT_EQ(Machine->UartBase(Index), uint64_t(Address));

    // Moving the BAR moves the registers.
    ConfigWrite32(0, 0x1E, 2, 0x14, Address + 0x1000);
    WriteLcr(0x07);
    EXPECT_EQ(Uart.Lcr(), 0x03);
    EXPECT_EQ(Machine->UartBase(Index), uint64_t(Address + 0x1000));

    // Turning decoding off hides it again.
    ConfigWrite16(0, 0x1E, 2, 0x04, 0x0000);
    EXPECT_FALSE(Machine->UartBase(Index).has_value());
  }
}

}  // namespace
