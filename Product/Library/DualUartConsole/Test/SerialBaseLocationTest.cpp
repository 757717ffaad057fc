// Locating the console UART: the fixed base, or a PCI UART behind a chain of bridges whose
// bus numbers and decode windows are checked before anything is enabled.
#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Product/Kit/PciCf8Lib.h"
#include "Product/Library/DualUartConsole/SerialPortLib.h"
#include "Product/Library/DualUartConsole/Test/ConsoleTrace.h"
#include "Simulation/ScopedSettings.h"
#include "Simulation/SimulatedMachine/Machine.h"

namespace {

using console_test::Kind;
using console_test::Step;

// UsePath appends this terminator after the caller's entries. Those entries are read as device,
// function and power control offset, and an offset of 0 leaves the device's power state alone.
constexpr SERIAL_PCI_PATH_ENTRY PATH_END = {SERIAL_PCI_PATH_END, 0, 0};
constexpr UINT16 PMCSR = 0x44;
constexpr UINT16 D3_HOT = 3;

// The register offset ends up in the low byte of the result; the BAR filter further down relies on
// this when it masks a traced address with 0xFF.
uint64_t ConfigAddress(UINT8 Bus, UINT8 Device, UINT8 Function, UINT32 Register) {
  return PciAddress(PciBus{Bus}, PciDevice{Device}, PciFunction{Function}, Register);
}

// Raw bridge window registers, written through the test face as firmware may have left them.
struct IoWindowRegisters {
  // In both low bytes the high nibble holds address bits 15:12 and the low nibble tells the
  // decoding type. With type 1 the upper halves supply bits 31:16; with type 0 they carry no
  // meaning.
  UINT8 Base;         // 0x1C
  UINT8 Limit;        // 0x1D
  UINT16 BaseUpper;   // 0x30
  UINT16 LimitUpper;  // 0x32
};

// A 16-bit decoding window in 4 KB units.
constexpr IoWindowRegisters Io16(UINT8 LowUnit, UINT8 HighUnit) {
  // Shifting the unit into the high nibble leaves type 0 in the low one, so the upper halves can
  // stay zero. Io16(1, 2) gives 0x10 and 0x20, a window from 0x1000 to 0x2FFF because the limit
  // unit is included. Io16(1, 0) puts the base above the limit, which is a closed window.
  return {UINT8(LowUnit << 4), UINT8(HighUnit << 4), 0, 0};
}

struct MemoryWindowRegisters {
  // Bits 15:4 hold address bits 31:20, so the unit is 1 MB and the limit's whole megabyte belongs
  // to the window. Base and limit both 0xFE00 cover 0xFE000000 to 0xFE0FFFFF.
  UINT16 Base;   // 0x20
  UINT16 Limit;  // 0x22
};

// How the trace shows a configuration write.
std::string PciWriteStep(unsigned Width, uint64_t Address, uint64_t Value) {
  // The expected write goes through the same Step formatter as the recorded ones, so both sides
  // compare as text and a failure prints readable steps.
  sim::Access Access;
  Access.kind = Kind::PciWrite;
  Access.width = Width;
  Access.address = Address;
  Access.value = Value;
  return Step(Access);
}

// The tests look at the traced configuration writes without clearing the trace after set-up, so
// they depend on writes made here staying out of it.
void SetIoWindowRegisters(sim::PciFunction &Bridge, const IoWindowRegisters &Io) {
  Bridge.Write8(0x1C, Io.Base);
  Bridge.Write8(0x1D, Io.Limit);
  Bridge.Write16(0x30, Io.BaseUpper);
  Bridge.Write16(0x32, Io.LimitUpper);
}

void SetMemoryWindowRegisters(sim::PciFunction &Bridge, const MemoryWindowRegisters &Memory) {
  Bridge.Write16(0x20, Memory.Base);
  Bridge.Write16(0x22, Memory.Limit);
}

class SerialBaseLocation : public ::testing::Test {
 protected:
  // The settings receive a raw pointer into mPath, so the terminator must be appended before
  // data() is taken: push_back may move the storage. A second call replaces the path and sets the
  // pointer again.
  void UsePath(std::initializer_list<SERIAL_PCI_PATH_ENTRY> Entries) {
    mPath.assign(Entries);
    mPath.push_back(PATH_END);
    mSettings->SerialPciDevicePath = mPath.data();
  }

  std::vector<sim::Access> ConfigWrites() { return mMachine->Trace(Kind::PciWrite); }

  // Declared ahead of mSettings so that it is destroyed later; the path pointer held in the
  // settings stays valid for as long as the settings object exists.
  std::vector<SERIAL_PCI_PATH_ENTRY> mPath;
  sim::ScopedMachine mMachine;
  ScopedSettings mSettings;
};

TEST_F(SerialBaseLocation, EmptyPathIsTheFixedBaseWithoutAnyAccess) {
  // No path has been set and the base setting is untouched, so this also pins the default base
  // that later tests rely on.
  EXPECT_EQ(LocateSerialRegisterBase(), 0x3F8u);
  mSettings->SerialBaseAddress = 0xFED00000;
  EXPECT_EQ(LocateSerialRegisterBase(), 0xFED00000u);
  // The unfiltered trace is checked, so even a configuration read would fail the test, not just a
  // write.
  EXPECT_TRUE(mMachine->Trace().empty());
}

// ---- A UART alone on bus 0: which BAR is taken, and when it is assigned ----

struct BarCase {
  const char *Name;
  BOOLEAN UseMmio;
  UINT64 BaseSetting;
  std::vector<sim::BarSetup> Bars;
  // Zero means that no BAR of the wanted kind exists and that the lookup must fail.
  UINT64 Expected;
  int AssignedBar;  // index of the BAR written with the base, -1 for none
};

// Test names in listings and failures, instead of the parameter's bytes.
void PrintTo(const BarCase &Case, std::ostream *Out) { *Out << Case.Name; }

class SerialBarSelection : public SerialBaseLocation,
                           public ::testing::WithParamInterface<BarCase> {};

TEST_P(SerialBarSelection, TakesFirstBarOfTheWantedKindAndAssignsOnlyAnEmptyOne) {
  const BarCase &Case = GetParam();
  mSettings->SerialUseMmio = Case.UseMmio;
  mSettings->SerialBaseAddress = Case.BaseSetting;
  // A plain endpoint without UART registers is enough here: the path entry has no power control
  // offset, so no FIFO setting has to be written back.
  sim::PciFunction &Uart = mMachine->AddPciEndpoint(0, 5, 0);
  for (unsigned Index = 0; Index < Case.Bars.size(); ++Index) {
    Uart.ConfigureBar(Index, Case.Bars[Index].kind, Case.Bars[Index].size,
                      Case.Bars[Index].address);
  }
  UsePath({{5, 0, 0}});

  EXPECT_EQ(LocateSerialRegisterBase(), Case.Expected);

  std::vector<std::string> BarWrites;
  for (const sim::Access &Write : ConfigWrites()) {
    // The six BARs take four bytes each from 0x10 up to 0x27. The filter keeps the Command
    // register write at 0x04, which is expected on success, out of the BAR comparison.
    if ((Write.address & 0xFF) >= 0x10 && (Write.address & 0xFF) < 0x28) {
      BarWrites.push_back(Step(Write));
    }
  }
  if (Case.AssignedBar >= 0) {
    // Exactly one 32-bit write is allowed, and its value is the expected result, not the raw
    // setting. With a setting of 0x3FC and BAR 0 empty, the write is 0x3F8 to offset 0x10.
    EXPECT_EQ(BarWrites,
              std::vector<std::string>{PciWriteStep(
                  4, ConfigAddress(0, 5, 0, 0x10 + 4 * Case.AssignedBar), Case.Expected)});
  } else {
    EXPECT_TRUE(BarWrites.empty());
  }

  // A failed lookup must leave configuration space untouched. After a successful one only the
  // decode bit of the chosen kind may be on, so both bits are checked in each mode.
  if (Case.Expected == 0) {
    EXPECT_TRUE(ConfigWrites().empty());
  } else {
    EXPECT_EQ(Uart.IoDecode(), !Case.UseMmio);
    EXPECT_EQ(Uart.MemoryDecode(), bool(Case.UseMmio));
  }
}

// The rounding rows differ by kind. For I/O the mask clears three bits: 0x2FC becomes 0x2F8, 0x2EC
// becomes 0x2E8 and 0x3FE becomes 0x3F8. For memory it clears four: 0xFE02000C becomes 0xFE020000,
// where an eight-byte rounding would have left 0xFE020008. In the rows with two BARs the first is
// of the wrong kind, so taking BAR 0 blindly would return the wrong address. 0xFFF8 is the highest
// base whose eight registers still end within 64 KB.
INSTANTIATE_TEST_SUITE_P(
    Bars, SerialBarSelection,
    ::testing::Values(
        BarCase{"IoSkipsMemoryBar",
                FALSE,
                0x3F8,
                {{sim::BarKind::Memory32, 0x1000, 0xFE000000}, {sim::BarKind::Io, 8, 0x2F8}},
                0x2F8,
                -1},
        BarCase{
            "IoBarHoldingAnAddressIsKept", FALSE, 0x3F8, {{sim::BarKind::Io, 8, 0x2F8}}, 0x2F8, -1},
        BarCase{"EmptyIoBarGetsFixedBase", FALSE, 0x3F8, {{sim::BarKind::Io, 8, 0}}, 0x3F8, 0},
        BarCase{"HighestIoBasePassesWithoutBridges",
                FALSE,
                0x3F8,
                {{sim::BarKind::Io, 8, 0xFFF8}},
                0xFFF8,
                -1},
        // A 4-byte I/O BAR reading 0x2FD (address 0x2FC, bit 0 the I/O indicator): the
        // eight registers start at 0x2F8, and the BAR is not rewritten.
        BarCase{
            "FourByteIoBarWithBit2Set", FALSE, 0x3F8, {{sim::BarKind::Io, 4, 0x2FC}}, 0x2F8, -1},
        BarCase{"FourByteIoBarAfterAMemoryBar",
                FALSE,
                0x3F8,
                {{sim::BarKind::Memory32, 0x1000, 0xFE000000}, {sim::BarKind::Io, 4, 0x2EC}},
                0x2E8,
                -1},
        // An unaligned SerialBaseAddress given to an unassigned BAR: what is written, and
        // returned, is the setting rounded down to eight registers (sixteen bytes for a
        // memory BAR).
        BarCase{"UnalignedBaseToEmptyIoBar", FALSE, 0x3FC, {{sim::BarKind::Io, 8, 0}}, 0x3F8, 0},
        BarCase{"UnalignedBaseToEmptyFourByteIoBar",
                FALSE,
                0x3FE,
                {{sim::BarKind::Io, 4, 0}},
                0x3F8,
                0},
        BarCase{"UnalignedBaseToEmptyMemoryBar",
                TRUE,
                0xFE02000C,
                {{sim::BarKind::Memory32, 0x1000, 0}},
                0xFE020000,
                0},
        BarCase{"NoIoBar", FALSE, 0x3F8, {{sim::BarKind::Memory32, 0x1000, 0xFE000000}}, 0, -1},
        BarCase{"MmioSkipsIoBar",
                TRUE,
                0xFE020000,
                {{sim::BarKind::Io, 8, 0x2F8}, {sim::BarKind::Memory32, 0x1000, 0xFE010000}},
                0xFE010000,
                -1},
        BarCase{"EmptyMemoryBarGetsFixedBase",
                TRUE,
                0xFE020000,
                {{sim::BarKind::Memory32, 0x1000, 0}},
                0xFE020000,
                0},
        BarCase{"AnyMemoryAddressPassesWithoutBridges",
                TRUE,
                0xFE020000,
                {{sim::BarKind::Memory32, 0x1000, 0xFFFFF000}},
                0xFFFFF000,
                -1}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// ---- Power state of the UART ----

struct PowerCase {
  const char *Name;
  UINT8 PowerState;
  // Zero tells the code under test not to manage power, even though the simulated device still has
  // the register.
  UINT16 PathPowerControlOffset;
  UINT8 FifoControl;
  UINT8 ExpectedPowerState;
  // An empty value means the FIFO control register was never written, which differs from a write
  // of zero.
  std::optional<uint8_t> ExpectedFcr;
};

void PrintTo(const PowerCase &Case, std::ostream *Out) { *Out << Case.Name; }

class SerialPowerState : public SerialBaseLocation,
                         public ::testing::WithParamInterface<PowerCase> {};

TEST_P(SerialPowerState, UartLeavingLowPowerGetsD0AndItsFifoSettingBack) {
  const PowerCase &Case = GetParam();
  mSettings->SerialFifoControl = Case.FifoControl;
  sim::PciUartSetup Setup;
  // The BAR holds 0x3E8 while the base setting keeps its default of 0x3F8, so the returned address
  // shows that the BAR was used.
  Setup.bars = {{sim::BarKind::Io, 8, 0x3E8}};
  // The device gets its power register in every case, also when the path gives no offset. That row
  // therefore shows that the path entry decides, and the UART stays in D3hot.
  Setup.pmcsrOffset = PMCSR;
  Setup.powerState = Case.PowerState;
  sim::Uart16550 &Uart = mMachine->AddPciUart(0, 5, 0, Setup);
  UsePath({{5, 0, Case.PathPowerControlOffset}});

  EXPECT_EQ(LocateSerialRegisterBase(), 0x3E8u);

  const sim::PciFunction &Function = *mMachine->FindPciFunction(0, 5, 0);
  EXPECT_EQ(Function.PowerState(), Case.ExpectedPowerState);
  EXPECT_EQ(Uart.Fcr(), Case.ExpectedFcr);
  size_t PmcsrReads = 0;
  size_t PmcsrWrites = 0;
  for (const sim::Access &Access : mMachine->Trace()) {
    const bool AtPmcsr = Access.address == ConfigAddress(0, 5, 0, PMCSR);
    // Reads and writes are counted apart, because a device already in D0 has to be read to find
    // that out but must not be written.
    PmcsrReads += (Access.kind == Kind::PciRead && AtPmcsr) ? 1 : 0;
    PmcsrWrites += (Access.kind == Kind::PciWrite && AtPmcsr) ? 1 : 0;
  }
  const bool Managed = Case.PathPowerControlOffset != 0;
  EXPECT_EQ(PmcsrReads > 0, Managed);
  // A power write is due only when the path gives an offset and the device starts outside D0. The
  // D1 and D3hot rows with an offset expect one write; the D0 row and the row without an offset
  // expect none.
  EXPECT_EQ(PmcsrWrites, (Managed && Case.PowerState != 0) ? 1u : 0u);
}

// The expected FIFO value is the setting masked with 0x21, bit 0 being the FIFO enable and bit 5
// the 64-byte mode. 0x07 gives 0x01 and 0xE7 gives 0x21: the reset bits 1 and 2 and the trigger
// level in bits 6 and 7 are dropped. A UART found in D0 has not lost its setting, so nothing is
// written to it.
INSTANTIATE_TEST_SUITE_P(
    States, SerialPowerState,
    ::testing::Values(PowerCase{"D3HotToD0ThenFcr", D3_HOT, PMCSR, 0x07, 0, 0x01},
                      PowerCase{"D1ToD0ThenFcr", 1, PMCSR, 0x07, 0, 0x01},
                      PowerCase{"FcrKeepsOnlyEnableAnd64ByteBits", D3_HOT, PMCSR, 0xE7, 0, 0x21},
                      PowerCase{"D0NeitherWrite", 0, PMCSR, 0x07, 0, std::nullopt},
                      PowerCase{"NoPowerControlOffset", D3_HOT, 0, 0x07, D3_HOT, std::nullopt}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// ---- Two bridges, then the UART: bus numbers and windows ----
//
// Bridge 1 at 00:1c.0, bridge 2 at device 2 of bridge 1's secondary bus, the UART at device 3
// of bridge 2's secondary bus, with an empty BAR and in D3hot, so that every enable and the
// BAR assignment show in the trace. Each failing row is built so that a walk that missed the
// one faulty register would find a working UART behind it.

enum class FailsAt { Nothing, Walk, WindowTest };

struct ChainCase {
  const char *Name;
  // A usable bridge has a secondary bus that is not zero and not above its subordinate bus; equal
  // numbers are valid.
  UINT8 Secondary1, Subordinate1;
  IoWindowRegisters Io1;
  MemoryWindowRegisters Memory1;
  UINT8 Secondary2, Subordinate2;
  IoWindowRegisters Io2;
  MemoryWindowRegisters Memory2;
  BOOLEAN UseMmio;
  UINT64 UartAddress;  // SerialBaseAddress, given to the empty BAR
  // Tells how far the lookup gets. Walk means a bridge is refused before anything is written;
  // WindowTest means the bridges pass, but the UART's address lies outside the window that leads
  // to it, after its BAR was already assigned.
  FailsAt Failure;
};

void PrintTo(const ChainCase &Case, std::ostream *Out) { *Out << Case.Name; }

class SerialBridgeChain : public SerialBaseLocation,
                          public ::testing::WithParamInterface<ChainCase> {
 protected:
  void BuildChain(const ChainCase &Case) {
    sim::PciFunction &Bridge1 = mMachine->AddPciBridge(0, 0x1C, 0);
    Bridge1.SetBusNumbers(0, Case.Secondary1, Case.Subordinate1);
    SetIoWindowRegisters(Bridge1, Case.Io1);
    SetMemoryWindowRegisters(Bridge1, Case.Memory1);
    // The second bridge sits on whatever bus number the first one claims, even a faulty one. With
    // Secondary1 at 0 it lands at 00:02.0 and answers there, so only the bus number check can make
    // that row fail.
    sim::PciFunction &Bridge2 = mMachine->AddPciBridge(Case.Secondary1, 2, 0);
    Bridge2.SetBusNumbers(Case.Secondary1, Case.Secondary2, Case.Subordinate2);
    SetIoWindowRegisters(Bridge2, Case.Io2);
    SetMemoryWindowRegisters(Bridge2, Case.Memory2);

    sim::PciUartSetup Setup;
    // The BAR starts at address 0, which counts as unassigned, so the lookup has to write
    // SerialBaseAddress into it.
    Setup.bars = {
        {Case.UseMmio ? sim::BarKind::Memory32 : sim::BarKind::Io, Case.UseMmio ? 0x1000u : 8u, 0}};
    Setup.pmcsrOffset = PMCSR;
    Setup.powerState = D3_HOT;
    // AddPciUart returns the UART's register model, used later to read the FIFO control value. The
    // configuration side of the same device is fetched separately through FindPciFunction.
    mUart = &mMachine->AddPciUart(Case.Secondary2, 3, 0, Setup);
    UsePath({{0x1C, 0, 0}, {2, 0, 0}, {3, 0, PMCSR}});
  }

  sim::Uart16550 *mUart = nullptr;
};

TEST_P(SerialBridgeChain, ChecksEveryBridgeBeforeAssigningOrEnablingAnything) {
  const ChainCase &Case = GetParam();
  mSettings->SerialUseMmio = Case.UseMmio;
  mSettings->SerialBaseAddress = Case.UartAddress;
  BuildChain(Case);

  const UINT64 Base = LocateSerialRegisterBase();

  sim::PciFunction &Uart = *mMachine->FindPciFunction(Case.Secondary2, 3, 0);
  switch (Case.Failure) {
    case FailsAt::Nothing: {
      EXPECT_EQ(Base, Case.UartAddress);
      EXPECT_EQ(Uart.BarAddress(0), Case.UartAddress);
      EXPECT_EQ(Uart.PowerState(), 0);
      EXPECT_EQ(mUart->Fcr(), std::optional<uint8_t>(0x01));
      // Decoding has to be on in all three devices, since one closed bridge is enough to keep
      // accesses from reaching the UART. The other kind of decoding must stay off in each.
      for (sim::PciFunction *Device : {&Uart, mMachine->FindPciFunction(0, 0x1C, 0),
                                       mMachine->FindPciFunction(Case.Secondary1, 2, 0)}) {
        EXPECT_EQ(Device->IoDecode(), !Case.UseMmio) << Device->Name();
        EXPECT_EQ(Device->MemoryDecode(), bool(Case.UseMmio)) << Device->Name();
      }
      break;
    }
    case FailsAt::Walk:
      EXPECT_EQ(Base, 0u);
      // A fault in either bridge must be found before the BAR is assigned, so not even that write
      // may appear.
      EXPECT_TRUE(ConfigWrites().empty());
      EXPECT_EQ(Uart.BarAddress(0), 0u);
      break;
    case FailsAt::WindowTest: {
      // The empty BAR keeps the base it was given; decoding and power stay as they were.
      EXPECT_EQ(Base, 0u);
      const std::vector<sim::Access> Writes = ConfigWrites();
      // This has to be an ASSERT: the next line indexes the first write and must not run on an
      // empty list.
      ASSERT_EQ(Writes.size(), 1u);
      EXPECT_EQ(Writes[0].address, ConfigAddress(Case.Secondary2, 3, 0, 0x10));
      EXPECT_EQ(Uart.PowerState(), D3_HOT);
      EXPECT_EQ(Uart.Command(), 0);
      break;
    }
  }
}

// Neutral windows for registers a row does not test. This one covers 0x0000 to 0xFFFF and the
// memory one the full 32-bit range, so neither can cause a failure of its own.
constexpr IoWindowRegisters WHOLE_IO = Io16(0x0, 0xF);
constexpr MemoryWindowRegisters WHOLE_MEMORY = {0x0000, 0xFFF0};

// The second bridge's window must lie within the first one's, and the UART's base within the
// second one's. With units 1 to 2 outside and 1 to 1 inside, the bridges nest, but 0x2008 is in
// unit 2 and fails the window test. With memory 0xFE00/0xFE00 outside, an inner limit of 0xFE10
// reaches 0xFE1FFFFF, past 0xFE0FFFFF, so the walk fails. The low four bits of the memory
// registers are masked off, so 0xFE0F reads as 0xFE00 and still nests.
INSTANTIATE_TEST_SUITE_P(
    Chains, SerialBridgeChain,
    ::testing::Values(
        // Bus numbers.
        ChainCase{"SecondaryBusZero", 0, 5, WHOLE_IO, WHOLE_MEMORY, 2, 2, WHOLE_IO, WHOLE_MEMORY,
                  FALSE, 0x3E8, FailsAt::Walk},
        ChainCase{"SecondaryAboveSubordinate", 3, 2, WHOLE_IO, WHOLE_MEMORY, 4, 4, WHOLE_IO,
                  WHOLE_MEMORY, FALSE, 0x3E8, FailsAt::Walk},
        ChainCase{"SecondaryEqualToSubordinate", 1, 2, WHOLE_IO, WHOLE_MEMORY, 2, 2, WHOLE_IO,
                  WHOLE_MEMORY, FALSE, 0x3E8, FailsAt::Nothing},
        // I/O windows, in 4 KB units.
        ChainCase{"ClosedIoWindow", 1, 2, WHOLE_IO, WHOLE_MEMORY, 2, 2, Io16(1, 0), WHOLE_MEMORY,
                  FALSE, 0x1008, FailsAt::Walk},
        // 32-bit I/O decoding: base 0x21 with upper 0x0001 is unit 0x12, beyond 64 KB.
        ChainCase{"IoBaseAbove64K",
                  1,
                  2,
                  {0x21, 0x31, 0x0001, 0x0001},
                  WHOLE_MEMORY,
                  2,
                  2,
                  Io16(2, 3),
                  WHOLE_MEMORY,
                  FALSE,
                  0x2008,
                  FailsAt::Walk},
        ChainCase{"ThirtyTwoBitIoWindow",
                  1,
                  2,
                  {0x11, 0x21, 0x0000, 0x0000},
                  WHOLE_MEMORY,
                  2,
                  2,
                  Io16(1, 2),
                  WHOLE_MEMORY,
                  FALSE,
                  0x1008,
                  FailsAt::Nothing},
        ChainCase{"SixteenBitIoWindowIgnoresUpperHalves",
                  1,
                  2,
                  {0x00, 0x00, 0xFFFF, 0xFFFF},
                  WHOLE_MEMORY,
                  2,
                  2,
                  Io16(0, 0),
                  WHOLE_MEMORY,
                  FALSE,
                  0x3E8,
                  FailsAt::Nothing},
        ChainCase{"WindowTestLooksAtBaseUnitOnly", 1, 2, Io16(0, 0), WHOLE_MEMORY, 2, 2, Io16(0, 0),
                  WHOLE_MEMORY, FALSE, 0x3E8, FailsAt::Nothing},
        ChainCase{"SecondBridgeEqualWindow", 1, 2, Io16(1, 2), WHOLE_MEMORY, 2, 2, Io16(1, 2),
                  WHOLE_MEMORY, FALSE, 0x1008, FailsAt::Nothing},
        ChainCase{"SecondBridgeOneUnitAbove", 1, 2, Io16(1, 2), WHOLE_MEMORY, 2, 2, Io16(1, 3),
                  WHOLE_MEMORY, FALSE, 0x1008, FailsAt::Walk},
        ChainCase{"SecondBridgeOneUnitBelow", 1, 2, Io16(1, 2), WHOLE_MEMORY, 2, 2, Io16(0, 2),
                  WHOLE_MEMORY, FALSE, 0x1008, FailsAt::Walk},
        ChainCase{"UartOutsideInnermostIoWindow", 1, 2, Io16(1, 2), WHOLE_MEMORY, 2, 2, Io16(1, 1),
                  WHOLE_MEMORY, FALSE, 0x2008, FailsAt::WindowTest},
        // Memory windows, in the Memory Base/Limit form. With MMIO the I/O windows do not
        // count, not even a closed one.
        ChainCase{"MmioNestedWindows",
                  1,
                  2,
                  WHOLE_IO,
                  {0xFE00, 0xFE30},
                  2,
                  2,
                  Io16(1, 0),
                  {0xFE10, 0xFE10},
                  TRUE,
                  0xFE100000,
                  FailsAt::Nothing},
        ChainCase{"MmioSecondBridgeEqualWindow",
                  1,
                  2,
                  WHOLE_IO,
                  {0xFE00, 0xFE00},
                  2,
                  2,
                  WHOLE_IO,
                  {0xFE00, 0xFE00},
                  TRUE,
                  0xFE0FF000,
                  FailsAt::Nothing},
        ChainCase{"MmioReservedLowBitsIgnored",
                  1,
                  2,
                  WHOLE_IO,
                  {0xFE00, 0xFE00},
                  2,
                  2,
                  WHOLE_IO,
                  {0xFE0F, 0xFE0F},
                  TRUE,
                  0xFE000000,
                  FailsAt::Nothing},
        ChainCase{"MmioSecondBridgeBeyond",
                  1,
                  2,
                  WHOLE_IO,
                  {0xFE00, 0xFE00},
                  2,
                  2,
                  WHOLE_IO,
                  {0xFE00, 0xFE10},
                  TRUE,
                  0xFE000000,
                  FailsAt::Walk},
        ChainCase{"MmioClosedWindow",
                  1,
                  2,
                  WHOLE_IO,
                  WHOLE_MEMORY,
                  2,
                  2,
                  WHOLE_IO,
                  {0xFE10, 0xFE00},
                  TRUE,
                  0xFE100000,
                  FailsAt::Walk},
        ChainCase{"MmioUartOutsideInnermostWindow",
                  1,
                  2,
                  WHOLE_IO,
                  {0xFE00, 0xFE30},
                  2,
                  2,
                  WHOLE_IO,
                  {0xFE10, 0xFE10},
                  TRUE,
                  0xFE200000,
                  FailsAt::WindowTest}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// ---- Order of the enables ----

TEST_F(SerialBaseLocation, UartIsTurnedOnBeforeTheBridgesAndOnlyDecodeBitsAreSet) {
  sim::PciFunction &Bridge1 = mMachine->AddPciBridge(0, 0x1C, 0);
  Bridge1.SetBusNumbers(0, 1, 2);
  SetIoWindowRegisters(Bridge1, WHOLE_IO);
  // Only the first bridge gets a power register and a path offset. The second has neither, so its
  // turn in the expected list is a Command write alone.
  Bridge1.AddPowerManagement(PMCSR, D3_HOT);
  Bridge1.Write16(0x04, 0x0004);  // bus master left on by earlier firmware
  sim::PciFunction &Bridge2 = mMachine->AddPciBridge(1, 0, 0);
  Bridge2.SetBusNumbers(1, 2, 2);
  SetIoWindowRegisters(Bridge2, WHOLE_IO);
  sim::PciUartSetup Setup;
  Setup.bars = {{sim::BarKind::Io, 8, 0x3E8}};
  Setup.pmcsrOffset = PMCSR;
  Setup.powerState = D3_HOT;
  mMachine->AddPciUart(2, 0, 0, Setup);
  sim::PciFunction &Uart = *mMachine->FindPciFunction(2, 0, 0);
  // Clearing bits 1:0 selects D0 and keeps the other bits as they read. The values must be taken
  // before the lookup runs, so that the expectation starts from the D3hot contents.
  const uint16_t UartPmcsrD0 = Uart.Read16(PMCSR) & 0xFFFC;
  const uint16_t BridgePmcsrD0 = Bridge1.Read16(PMCSR) & 0xFFFC;
  UsePath({{0x1C, 0, PMCSR}, {0, 0, 0}, {0, 0, PMCSR}});

  EXPECT_EQ(LocateSerialRegisterBase(), 0x3E8u);

  std::vector<std::string> Writes;
  for (const sim::Access &Access : mMachine->Trace()) {
    // I/O writes are kept when clearing their low three bits gives 0x3E8, that is for 0x3E8 to
    // 0x3EF. The FIFO write thus lands in the same ordered list as the configuration writes.
    if (Access.kind == Kind::PciWrite ||
        (Access.kind == Kind::IoWrite && (Access.address & ~7ull) == 0x3E8)) {
      Writes.push_back(Step(Access));
    }
  }
  auto PciWrite16 = [](uint64_t Address, uint16_t Value) {
    return PciWriteStep(2, Address, Value);
  };
  // The whole list is compared, so order and count both matter. Each device gets its Command write
  // before its power write, and the bridges follow from the root outwards. The first bridge's
  // Command goes from 0x0004 to 0x0005: I/O decoding is added and the bus master bit survives. The
  // FIFO write comes last because it is an I/O access that must pass through both bridges.
  const std::vector<std::string> Expected = {
      PciWrite16(ConfigAddress(2, 0, 0, 0x04), 0x0001),
      PciWrite16(ConfigAddress(2, 0, 0, PMCSR), UartPmcsrD0),
      PciWrite16(ConfigAddress(0, 0x1C, 0, 0x04), 0x0005),
      PciWrite16(ConfigAddress(0, 0x1C, 0, PMCSR), BridgePmcsrD0),
      PciWrite16(ConfigAddress(1, 0, 0, 0x04), 0x0001),
      "w8 3EA=01",  // FCR of the UART at its new base, once both bridges pass it on
  };
  EXPECT_EQ(Writes, Expected);
  EXPECT_EQ(Bridge1.PowerState(), 0);
}

TEST_F(SerialBaseLocation, BarAssignedBeforeAFailedWindowTestFailsAgainWithoutWrites) {
  sim::PciFunction &Bridge = mMachine->AddPciBridge(0, 0x1C, 0);
  Bridge.SetBusNumbers(0, 1, 1);
  // The window spans 0x1000 to 0x1FFF, while the default base 0x3F8 given to the empty BAR is in
  // unit 0, so the window test must fail after the assignment.
  SetIoWindowRegisters(Bridge, Io16(1, 1));
  sim::PciUartSetup Setup;
  Setup.bars = {{sim::BarKind::Io, 8, 0}};
  mMachine->AddPciUart(1, 0, 0, Setup);
  UsePath({{0x1C, 0, 0}, {0, 0, 0}});

  EXPECT_EQ(LocateSerialRegisterBase(), 0u);
  EXPECT_EQ(mMachine->FindPciFunction(1, 0, 0)->BarAddress(0), 0x3F8u);
  EXPECT_EQ(ConfigWrites().size(), 1u);

  // Without this the BAR write of the first call would still be in the trace. On the second call
  // the BAR already holds 0x3F8, so it is not assigned again and the same window test fails with
  // no write at all.
  mMachine->ClearTrace();
  EXPECT_EQ(LocateSerialRegisterBase(), 0u);
  EXPECT_TRUE(ConfigWrites().empty());
  // Two failed lookups must leave decoding off on both sides, even though the BAR now holds an
  // address.
  EXPECT_FALSE(mMachine->FindPciFunction(1, 0, 0)->IoDecode());
  EXPECT_FALSE(Bridge.IoDecode());
}

TEST(ReadOrAssignPciBar, KeepsAddressBitsAndAssignsOnlyWhenEmpty) {
  sim::ScopedMachine Machine;
  sim::PciFunction &Function = Machine->AddPciEndpoint(0, 6, 0);
  Function.ConfigureBar(0, sim::BarKind::Io, 8, 0x2F8);
  Function.ConfigureBar(1, sim::BarKind::Io, 8, 0);
  const UINT64 Bar0 = ConfigAddress(0, 6, 0, 0x10);
  const UINT64 Bar1 = ConfigAddress(0, 6, 0, 0x14);

  // The BAR reads as 0x2F9 because bit 0 marks I/O space, and the mask removes that bit. The base
  // in the second argument is ignored, since address bits are already set.
  EXPECT_EQ(ReadOrAssignPciBar(Bar0, 0x3F8, 0xFFFFFFF8), 0x2F8u);
  EXPECT_TRUE(Machine->Trace(Kind::PciWrite).empty());

  // An empty BAR takes the base after masking: 0x3FF with 0xFFFFFFF8 gives 0x3F8. The check on the
  // write below makes sure that the masked value, not the raw one, reaches the register.
  EXPECT_EQ(ReadOrAssignPciBar(Bar1, 0x3FF, 0xFFFFFFF8), 0x3F8u);
  const std::vector<sim::Access> Writes = Machine->Trace(Kind::PciWrite);
  ASSERT_EQ(Writes.size(), 1u);
  EXPECT_EQ(Writes[0].address, Bar1);
  EXPECT_EQ(Writes[0].value, 0x3F8u);
}

}  // namespace
