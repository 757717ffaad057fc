// The two-UART console on the simulated machine: initialization, bursts, flushing, flow
// control and the strict FIFO path.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "Product/Library/DualUartConsole/SerialPortLib.h"
#include "Product/Library/DualUartConsole/Test/ConsoleTrace.h"
#include "Simulation/Invariants/InvariantChecks.h"
#include "Simulation/ScopedSettings.h"
#include "Simulation/SimulatedMachine/Machine.h"

namespace {

using console_test::ConsolePortSteps;
using console_test::ConsolePortWrites;
using console_test::CountIo;
using console_test::Kind;
using console_test::UartRegisterSteps;

constexpr UINT8 CMOS_BAUD = 0x6F;
constexpr SERIAL_PCI_PATH_ENTRY PATH_END = {SERIAL_PCI_PATH_END, 0, 0};

std::string Pattern(size_t Length) {
  std::string Text;
  for (size_t Index = 0; Index < Length; ++Index) {
    Text.push_back(char('A' + Index % 26));
  }
  return Text;
}

// UART register steps of one write, burst by burst: the FIFO test on the located UART, the
// two TEMT waits, then each byte to both UARTs.
std::vector<std::string> BurstSteps(const std::vector<size_t> &Bursts) {
  std::vector<std::string> Steps;
  for (size_t Burst : Bursts) {
    Steps.insert(Steps.end(), {"U0.IIR", "U0.LSR", "U1.LSR"});
    for (size_t Byte = 0; Byte < Burst; ++Byte) {
      Steps.insert(Steps.end(), {"U0.THR", "U1.THR"});
    }
  }
  return Steps;
}

class DualUartConsole : public ::testing::Test {
 protected:
  // As a fresh load of the image: no rate chosen yet, whatever an earlier test initialized.
  DualUartConsole() { SerialConsoleResetState(); }

  sim::Uart16550 &Uart0() { return mMachine->Uart(0); }
  sim::Uart16550 &Uart1() { return mMachine->Uart(1); }

  void InitializeConsole() {
    ASSERT_EQ(SerialConsoleInitialize(), EFI_SUCCESS);
    mMachine->ClearTrace();
  }

  UINTN Write(const std::string &Text) {
    return SerialConsoleWrite(reinterpret_cast<const UINT8 *>(Text.data()), Text.size());
  }

  UINTN Flush() {
    static const UINT8 ANY_BUFFER = 0;
    return SerialConsoleWrite(&ANY_BUFFER, 0);
  }

  // Lets the transmitters finish whatever they hold.
  void Drain() { mMachine->Advance(1'000'000'000); }

  void UsePath(std::initializer_list<SERIAL_PCI_PATH_ENTRY> Entries) {
    mPath.assign(Entries);
    mPath.push_back(PATH_END);
    mSettings->SerialPciDevicePath = mPath.data();
  }

  // A PCI UART at 02:00.0 in D3hot, behind bridge 00:1c.0 (buses 1-2) and bridge 01:00.0
  // (bus 2), both with I/O window 0x0000-0x0FFF and decoding nothing yet; the path names the
  // UART's PMCSR at 0x44. BarAddress 0 leaves the BAR for the walk to assign.
  sim::Uart16550 &AddSleepingUartBehindTwoBridges(uint32_t BarAddress) {
    for (sim::PciFunction *Bridge :
         {&mMachine->AddPciBridge(0, 0x1C, 0), &mMachine->AddPciBridge(1, 0, 0)}) {
      const uint8_t Bus = Bridge->Bus();
      Bridge->SetBusNumbers(Bus, uint8_t(Bus + 1), 2);
      Bridge->SetIoWindow(0x0000, 0x0FFF);
    }
    sim::PciUartSetup Setup;
    Setup.bars = {{sim::BarKind::Io, 8, BarAddress}};
    Setup.pmcsrOffset = 0x44;
    Setup.powerState = 3;
    UsePath({{0x1C, 0, 0}, {0, 0, 0}, {0, 0, 0x44}});
    return mMachine->AddPciUart(2, 0, 0, Setup);
  }

  // Guards for scenarios that must hang: trip fast instead of after the default budget.
  void ExpectHangs() { mMachine->SetWaitGuard({20'000, 60'000'000'000ULL}); }

  std::vector<SERIAL_PCI_PATH_ENTRY> mPath;
  sim::ScopedMachine mMachine;
  ScopedSettings mSettings;
};

// ---- Initialization ----

TEST_F(DualUartConsole, InitializationBringsUpPlatformThenProgramsBothUartsInOrder) {
  ASSERT_EQ(SerialConsoleInitialize(), EFI_SUCCESS);

  // Power-on UARTs: LCR 0 and divisor 0, so both are programmed in full, UART0 first. Each
  // is told: DLAB on and off again (the divisor is read in between), then DLAB with the
  // divisor high and low bytes, the line settings (which clear DLAB), the FIFOs off and then
  // on, and the modem controls off.
  const std::vector<std::string> Uart0 = {
      "w8 3FB=80", "w8 3FB=00", "w8 3FB=80", "w8 3F9=00", "w8 3F8=01",
      "w8 3FB=03", "w8 3FA=00", "w8 3FA=01", "w8 3FC=00",
  };
  const std::vector<std::string> Uart1 = {
      "w8 2FB=80", "w8 2FB=00", "w8 2FB=80", "w8 2F9=00", "w8 2F8=01",
      "w8 2FB=03", "w8 2FA=00", "w8 2FA=01", "w8 2FC=00",
  };
  std::vector<std::string> Expected = {"w8 70=6F"};  // the CMOS baud byte selected first
  Expected.insert(Expected.end(), Uart0.begin(), Uart0.end());
  Expected.insert(Expected.end(), Uart1.begin(), Uart1.end());
  EXPECT_EQ(ConsolePortWrites(*mMachine), Expected);

  for (int Index : {0, 1}) {
    const sim::Uart16550 &Uart = mMachine->Uart(Index);
    EXPECT_EQ(Uart.Divisor(), 1) << Uart.Name();
    EXPECT_EQ(Uart.Lcr(), 0x03) << Uart.Name();
    EXPECT_EQ(Uart.Fcr(), std::optional<uint8_t>(0x01)) << Uart.Name();
    EXPECT_EQ(Uart.Mcr(), 0x00) << Uart.Name();
  }

  // The platform bring-up is complete before the CMOS byte is read.
  const std::vector<sim::Access> &Trace = mMachine->Trace();
  size_t LastSuperIo = 0;
  size_t FirstCmos = Trace.size();
  for (size_t Index = 0; Index < Trace.size(); ++Index) {
    if (Trace[Index].address == 0x4E || Trace[Index].address == 0x4F) LastSuperIo = Index;
    if (Trace[Index].address == 0x70 && FirstCmos == Trace.size()) FirstCmos = Index;
  }
  EXPECT_LT(LastSuperIo, FirstCmos);
  EXPECT_EQ(mMachine->LpcDecodeDword(), 0x340B1010u);
}

TEST_F(DualUartConsole, CmosBaudByteSelectsDivisorFromBitsTwoAndOne) {
  const struct {
    UINT8 Cmos;
    uint16_t Divisor;
  } CASES[] = {{0x00, 1}, {0x01, 1},  {0x02, 2},  {0x03, 2}, {0x04, 6},
               {0x05, 6}, {0x06, 12}, {0x07, 12}, {0xF9, 1}, {0xFF, 12}};
  for (const auto &Case : CASES) {
    SCOPED_TRACE(testing::Message() << "CMOS 0x6F = 0x" << std::hex << int(Case.Cmos));
    sim::ScopedMachine Machine;
    Machine->Cmos().Write(CMOS_BAUD, Case.Cmos);

    ASSERT_EQ(SerialConsoleInitialize(), EFI_SUCCESS);

    for (int Index : {0, 1}) {
      sim::Uart16550 &Uart = Machine->Uart(Index);
      EXPECT_EQ(Uart.Divisor(), Case.Divisor) << Uart.Name();
      EXPECT_EQ(Uart.Lcr(), 0x03) << Uart.Name();
      EXPECT_EQ(Uart.Fcr(), std::optional<uint8_t>(0x01)) << Uart.Name();
      EXPECT_EQ(Uart.Mcr(), 0x00) << Uart.Name();
    }
  }
}

struct SetUpCase {
  const char *Name;
  uint8_t Lcr;
  uint16_t Divisor;
  bool ExpectProgrammed;
};

// Test names in listings and failures, instead of the parameter's bytes.
void PrintTo(const SetUpCase &Case, std::ostream *Out) { *Out << Case.Name; }

class ConsoleAlreadySetUp : public DualUartConsole,
                            public ::testing::WithParamInterface<SetUpCase> {};

TEST_P(ConsoleAlreadySetUp, UartWithWantedLineSettingsAndDivisorIsLeftAlone) {
  const SetUpCase &Case = GetParam();
  for (int Index : {0, 1}) {
    mMachine->Uart(Index).Preprogram(Case.Lcr, Case.Divisor, /*fcr=*/0xC1, /*mcr=*/0x0B);
  }
  mMachine->ClearTrace();

  ASSERT_EQ(SerialConsoleInitialize(), EFI_SUCCESS);

  for (int Index : {0, 1}) {
    sim::Uart16550 &Uart = mMachine->Uart(Index);
    SCOPED_TRACE(Uart.Name());
    const uint64_t Base = Index == 0 ? 0x3F8 : 0x2F8;
    std::vector<std::pair<uint64_t, uint64_t>> Writes;
    for (const sim::Access &Access : mMachine->Trace(Kind::IoWrite)) {
      if ((Access.address & ~7ull) == Base)
        Writes.emplace_back(Access.address - Base, Access.value);
    }
    // The DLAB round trip that reads the divisor happens either way.
    std::vector<std::pair<uint64_t, uint64_t>> Expected = {{3, Case.Lcr | 0x80u},
                                                           {3, Case.Lcr & 0x7Fu}};
    if (Case.ExpectProgrammed) {
      Expected.insert(
          Expected.end(),
          {{3, 0x80}, {1, 0x00}, {0, 0x01}, {3, 0x03}, {2, 0x00}, {2, 0x01}, {4, 0x00}});
      EXPECT_EQ(Uart.Mcr(), 0x00);
      EXPECT_EQ(Uart.Fcr(), std::optional<uint8_t>(0x01));
    } else {
      EXPECT_EQ(Uart.Mcr(), 0x0B);
      EXPECT_EQ(Uart.Fcr(), std::optional<uint8_t>(0xC1));
      EXPECT_EQ(Uart.Lcr(), Case.Lcr & 0x7F);
    }
    EXPECT_EQ(Writes, Expected);
    EXPECT_EQ(Uart.Divisor(), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(LineStates, ConsoleAlreadySetUp,
                         ::testing::Values(SetUpCase{"WantedSettings", 0x03, 1, false},
                                           SetUpCase{"BreakBitNotCompared", 0x43, 1, false},
                                           SetUpCase{"OtherDivisor", 0x03, 12, true},
                                           SetUpCase{"OtherWordLength", 0x02, 1, true},
                                           SetUpCase{"ParityNotWanted", 0x1B, 1, true}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(DualUartConsole, ReprogrammingWaitsUntilPendingBytesHaveLeft) {
  Uart0().Preprogram(0x03, 12, 0x01, 0x00);  // 9600 baud, left by an earlier stage
  for (char Byte : std::string("bye")) {
    mMachine->IoWrite(0x3F8, 1, uint8_t(Byte));
  }

  ASSERT_EQ(SerialConsoleInitialize(), EFI_SUCCESS);

  EXPECT_EQ(Uart0().TransmittedText(), "bye");
  EXPECT_EQ(Uart0().DroppedByClear(), 0u);
  EXPECT_EQ(Uart0().Divisor(), 1);
}

// A stuck debug UART costs each console call a bounded wait instead of the boot: the wait
// lasts hundreds of character times at the divisor in use, then the call gives up.
struct StuckCase {
  const char *Name;
  UINT8 CmosBaud;  // 0 = 115200 (divisor 1), 6 = 9600 (divisor 12)
  bool Flush;      // a flush instead of a write of two more bytes
  UINTN Result;
};

void PrintTo(const StuckCase &Case, std::ostream *Out) { *Out << Case.Name; }

class ConsoleStuckUart : public DualUartConsole, public ::testing::WithParamInterface<StuckCase> {};

TEST_P(ConsoleStuckUart, GivesUpAfterManyCharacterTimes) {
  const StuckCase &Case = GetParam();
  mMachine->Cmos().Write(CMOS_BAUD, Case.CmosBaud);
  InitializeConsole();
  ASSERT_EQ(Write("ab"), 2u);  // UART0 takes the bytes but never finishes the first
  Uart0().SetTransmitterStuck(true);
  const uint64_t Start = mMachine->NowNs();

  EXPECT_EQ(Case.Flush ? Flush() : Write("cd"), Case.Result);

  const uint64_t Elapsed = mMachine->NowNs() - Start;
  const uint64_t CharacterNs = Uart0().ByteTimeNs();
  EXPECT_GE(Elapsed, 256 * CharacterNs);
  EXPECT_LE(Elapsed, 2048 * CharacterNs);
  EXPECT_EQ(Uart1().TransmittedText(), "ab");  // the rest of the text is dropped on both
}

INSTANTIATE_TEST_SUITE_P(Waits, ConsoleStuckUart,
                         ::testing::Values(StuckCase{"WriteAt115200", 0, false, 0},
                                           StuckCase{"WriteAt9600", 6, false, 0},
                                           StuckCase{"FlushAt115200", 0, true, 0},
                                           StuckCase{"FlushAt9600", 6, true, 0}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// Text can come before initialization: an assertion after a failed install of the mask
// protocol is written before the console's constructor runs. The console does not know the
// rate yet, and an earlier boot stage may have left the UARTs at the slowest rate of the CMOS
// table, 9600 baud, so its waits are as long as they are at 9600.
class ConsoleBeforeInitialization : public DualUartConsole {
 protected:
  void SetUp() override {
    // Both UARTs at 9600 baud (divisor 12), 8N1, with the 64-byte FIFO on.
    for (int Index : {0, 1}) {
      mMachine->Uart(Index).Preprogram(0x03, 12, 0x21, 0x00);
    }
  }
};

TEST_F(ConsoleBeforeInitialization, WaitsOutAFullFifoAtNineThousandSixHundredBaud) {
  // 64 bytes in UART0's FIFO: about 65 character times, 68 ms, before the transmitter is
  // empty.
  const std::string Earlier = Pattern(64);
  for (char Byte : Earlier) {
    mMachine->IoWrite(0x3F8, 1, uint8_t(Byte));
  }
  const std::string Text = "ASSERT before the console\r\n";

  EXPECT_EQ(Write(Text), Text.size());

  Drain();
  EXPECT_EQ(Uart0().TransmittedText(), Earlier + Text);
  EXPECT_EQ(Uart1().TransmittedText(), Text);
  EXPECT_EQ(Uart0().Overruns() + Uart1().Overruns(), 0u);
  EXPECT_EQ(Uart0().Divisor(), 12) << "a write never reprograms the UART";
}

TEST_F(ConsoleBeforeInitialization,
       StuckUartCostsHundredsOfCharacterTimesAtNineThousandSixHundred) {
  mMachine->IoWrite(0x3F8, 1, 'x');
  Uart0().SetTransmitterStuck(true);
  const uint64_t Start = mMachine->NowNs();

  EXPECT_EQ(Write("cd"), 0u);

  const uint64_t Elapsed = mMachine->NowNs() - Start;
  const uint64_t CharacterNs = 1'041'667;  // 10 bits at 9600 baud
  EXPECT_GE(Elapsed, 256 * CharacterNs);
  EXPECT_LE(Elapsed, 2048 * CharacterNs);
  EXPECT_EQ(CountIo(*mMachine, Kind::IoWrite, 0x2F8), 0u) << "the text is dropped on both";
}

TEST_F(DualUartConsole, TransmitterThatNeverDrainsIsReprogrammedAfterTheWait) {
  Uart0().Preprogram(0x03, 12, 0x01, 0x00);
  mMachine->IoWrite(0x3F8, 1, 'x');
  Uart0().SetTransmitterStuck(true);

  EXPECT_EQ(SerialConsoleInitialize(), EFI_SUCCESS);

  EXPECT_EQ(Uart0().Divisor(), 1);
  EXPECT_EQ(Uart1().Divisor(), 1);
}

TEST_F(DualUartConsole, SlowBaudWithFullFifosStaysInsideTheWaitLimit) {
  mMachine->Cmos().Write(CMOS_BAUD, 6);  // 9600
  InitializeConsole();
  const std::string Text = Pattern(200);

  EXPECT_EQ(Write(Text), Text.size());
  EXPECT_EQ(Flush(), 0u);

  EXPECT_EQ(Uart0().TransmittedText(), Text);
  EXPECT_EQ(Uart1().TransmittedText(), Text);
}

class ConsoleMissingUart : public DualUartConsole, public ::testing::WithParamInterface<int> {};

TEST_P(ConsoleMissingUart, OtherUartStillWorksAndWaitsOnTheMissingOnePass) {
  // Expected: the missing UART's ports decode nothing.
  sim::ExpectUnclaimedAccesses ExpectedUnclaimed;
  const int Missing = GetParam();
  const int Present = 1 - Missing;
  mMachine->RemoveUart(Missing);

  ASSERT_EQ(SerialConsoleInitialize(), EFI_SUCCESS);
  const std::string Text = Pattern(20);
  EXPECT_EQ(Write(Text), Text.size());
  EXPECT_EQ(Flush(), 0u);

  EXPECT_EQ(mMachine->Uart(Present).TransmittedText(), Text);
}

INSTANTIATE_TEST_SUITE_P(EitherUart, ConsoleMissingUart, ::testing::Values(0, 1),
                         [](const auto &Info) { return "Uart" + std::to_string(Info.param); });

TEST_F(DualUartConsole, NoLocatedUartMeansDeviceErrorAndNothingSent) {
  // The configured UART has no I/O BAR.
  sim::PciFunction &Uart = mMachine->AddPciEndpoint(0, 5, 0);
  Uart.ConfigureBar(0, sim::BarKind::Memory32, 0x1000, 0xFE000000);
  UsePath({{5, 0, 0}});

  EXPECT_EQ(SerialConsoleInitialize(), EFI_DEVICE_ERROR);
  EXPECT_EQ(Write("lost"), 0u);
  EXPECT_EQ(Flush(), 0u);

  EXPECT_TRUE(ConsolePortSteps(*mMachine).empty());
  for (const sim::Access &Access : mMachine->Trace(Kind::PciWrite)) {
    EXPECT_NE(Access.address & ~0xFFFull, 5u << 15) << "configuration write to the UART";
  }
}

// ---- Writing ----

TEST_F(DualUartConsole, TwentyBytesGoOutInBurstsOfSixteenAndFourOnBothUarts) {
  InitializeConsole();
  const std::string Text = Pattern(20);

  EXPECT_EQ(Write(Text), 20u);

  EXPECT_EQ(UartRegisterSteps(*mMachine), BurstSteps({16, 4}));
  EXPECT_EQ(CountIo(*mMachine, Kind::IoRead, 0x3FA), 2u);
  EXPECT_EQ(mMachine->Trace(Kind::PciRead).size(), 1u);  // the environment marker
  EXPECT_EQ(mMachine->Trace(Kind::PciRead)[0].address, 0xFCu);
  Drain();
  EXPECT_EQ(Uart0().TransmittedText(), Text);
  EXPECT_EQ(Uart1().TransmittedText(), Text);
  EXPECT_EQ(Uart0().Overruns() + Uart1().Overruns(), 0u);
}

TEST_F(DualUartConsole, CountZeroFlushesBothUarts) {
  InitializeConsole();
  ASSERT_EQ(Write(Pattern(20)), 20u);
  ASSERT_FALSE(Uart1().PendingBytes().empty());

  EXPECT_EQ(Flush(), 0u);

  for (int Index : {0, 1}) {
    sim::Uart16550 &Uart = mMachine->Uart(Index);
    EXPECT_TRUE(Uart.PendingBytes().empty()) << Uart.Name();
    EXPECT_EQ(Uart.Lsr() & 0x60, 0x60) << Uart.Name();
    EXPECT_EQ(Uart.Transmitted().size(), 20u) << Uart.Name();
  }
  EXPECT_EQ(CountIo(*mMachine, Kind::IoWrite, 0x3F8), 20u);  // the flush sent nothing
}

TEST_F(DualUartConsole, NullBufferDoesNothingEvenAsAFlush) {
  InitializeConsole();
  for (UINTN Count : {UINTN(0), UINTN(5)}) {
    EXPECT_EQ(SerialConsoleWrite(nullptr, Count), 0u);
  }
  EXPECT_TRUE(mMachine->Trace().empty());
}

struct BurstCase {
  const char *Name;
  UINT8 FifoControl;
  UINT32 ExtendedFifoSize;
  size_t Count;
  std::vector<size_t> Bursts;
};

void PrintTo(const BurstCase &Case, std::ostream *Out) { *Out << Case.Name; }

class ConsoleBurstSize : public DualUartConsole, public ::testing::WithParamInterface<BurstCase> {};

TEST_P(ConsoleBurstSize, BurstsMatchTheFifoSettingWithoutOverrun) {
  const BurstCase &Case = GetParam();
  mSettings->SerialFifoControl = Case.FifoControl;
  mSettings->SerialExtendedTxFifoSize = Case.ExtendedFifoSize;
  InitializeConsole();
  // With the FIFOs configured off, IIR reports no FIFO: the one-byte path still sends.
  const std::string Text = Pattern(Case.Count);

  EXPECT_EQ(Write(Text), Case.Count);

  EXPECT_EQ(UartRegisterSteps(*mMachine), BurstSteps(Case.Bursts));
  Drain();
  for (int Index : {0, 1}) {
    sim::Uart16550 &Uart = mMachine->Uart(Index);
    EXPECT_EQ(Uart.TransmittedText(), Text) << Uart.Name();
    EXPECT_EQ(Uart.Overruns(), 0u) << Uart.Name();
  }
}

INSTANTIATE_TEST_SUITE_P(FifoSettings, ConsoleBurstSize,
                         ::testing::Values(BurstCase{"SixteenByteFifo", 0x07, 64, 20, {16, 4}},
                                           BurstCase{"FifosOff", 0x00, 64, 3, {1, 1, 1}},
                                           BurstCase{
                                               "SixtyFourBitWithoutEnable", 0x20, 64, 3, {1, 1, 1}},
                                           BurstCase{"SixtyFourByteFifo", 0x21, 64, 100, {64, 36}},
                                           BurstCase{"ExtendedSizeSetting", 0x27, 32, 40, {32, 8}},
                                           BurstCase{"ExtendedSizeZero", 0x21, 0, 3, {1, 1, 1}}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

struct FifoStatusCase {
  const char *Name;
  UINT8 Marker;
  uint8_t IirFifoBits;
  bool ExpectSent;
};

void PrintTo(const FifoStatusCase &Case, std::ostream *Out) { *Out << Case.Name; }

class ConsoleFifoStatus : public DualUartConsole,
                          public ::testing::WithParamInterface<FifoStatusCase> {};

TEST_P(ConsoleFifoStatus, BurstGoesOutOnlyWhenIirReportsUsableFifos) {
  const FifoStatusCase &Case = GetParam();
  InitializeConsole();
  mMachine->SetEnvironmentMarker(Case.Marker);
  Uart0().ForceIirFifoBits(Case.IirFifoBits);
  const std::string Text = Pattern(5);

  EXPECT_EQ(Write(Text), Case.ExpectSent ? Text.size() : 0u);

  const size_t ThrWrites =
      CountIo(*mMachine, Kind::IoWrite, 0x3F8) + CountIo(*mMachine, Kind::IoWrite, 0x2F8);
  EXPECT_EQ(ThrWrites, Case.ExpectSent ? 2 * Text.size() : 0u);
}

INSTANTIATE_TEST_SUITE_P(MarkerAndIir, ConsoleFifoStatus,
                         ::testing::Values(FifoStatusCase{"FifosOff", 0, 0x00, false},
                                           FifoStatusCase{"FifosOffStrict", 4, 0x00, false},
                                           FifoStatusCase{"HalfFifoStrict", 4, 0x80, false},
                                           FifoStatusCase{"HalfFifo", 0, 0x80, true},
                                           FifoStatusCase{"HalfFifoOtherMarker", 3, 0x80, true},
                                           FifoStatusCase{"FullFifoStrict", 4, 0xC0, true}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(DualUartConsole, StrictMarkerResetsFifosOfTheLocatedUartOnly) {
  // The located UART is a PCI UART at 0x3E8; the console still writes to 0x3F8 and 0x2F8.
  sim::PciUartSetup Setup;
  Setup.bars = {{sim::BarKind::Io, 8, 0x3E8}};
  sim::Uart16550 &Located = mMachine->AddPciUart(0, 5, 0, Setup);
  UsePath({{5, 0, 0}});
  InitializeConsole();
  mMachine->SetEnvironmentMarker(4);

  EXPECT_EQ(Write("ok"), 2u);

  std::vector<std::string> Located0x3E8;
  for (const sim::Access &Access : mMachine->Trace()) {
    if (console_test::IsIo(Access) && (Access.address & ~7ull) == 0x3E8) {
      Located0x3E8.push_back(console_test::Step(Access));
    }
  }
  EXPECT_EQ(Located0x3E8, (std::vector<std::string>{"w8 3EA=07", "r8 3EA"}));
  EXPECT_EQ(Located.Fcr(), std::optional<uint8_t>(0x07));
  EXPECT_EQ(CountIo(*mMachine, Kind::IoWrite, 0x3FA), 0u);
  EXPECT_EQ(CountIo(*mMachine, Kind::IoWrite, 0x2FA), 0u);
  Drain();
  EXPECT_EQ(Uart0().TransmittedText(), "ok");
  EXPECT_EQ(Uart1().TransmittedText(), "ok");
  EXPECT_TRUE(Located.Transmitted().empty());
}

TEST_F(DualUartConsole, BurstWithoutALocatedUartEndsTheWriteWithZero) {
  sim::PciFunction &Bridge = mMachine->AddPciBridge(0, 0x1C, 0);
  Bridge.SetBusNumbers(0, 1, 1);
  Bridge.SetIoWindow(0x0000, 0x0FFF);
  sim::PciUartSetup Setup;
  Setup.bars = {{sim::BarKind::Io, 8, 0x3E8}};
  sim::Uart16550 &Located = mMachine->AddPciUart(1, 0, 0, Setup);
  Located.Preprogram(0x03, 1, 0x01, 0x00);  // FIFOs on: IIR reports 0xC0
  UsePath({{0x1C, 0, 0}, {0, 0, 0}});
  InitializeConsole();
  // The bridge loses its bus numbers between the location at the start of the write and the
  // one before the first burst: as soon as the first walk enables the UART.
  mMachine->FindPciFunction(1, 0, 0)->onConfigWrite = [&Bridge](uint16_t Offset, unsigned,
                                                                uint32_t) {
    if (Offset == 0x04) Bridge.Write8(0x19, 0);
  };

  EXPECT_EQ(Write("never"), 0u);

  EXPECT_TRUE(UartRegisterSteps(*mMachine).empty());
  EXPECT_EQ(CountIo(*mMachine, Kind::IoRead, 0x3EA), 0u);
}

// ---- Flow control ----

TEST(SerialTransmitAllowed, ModemLinesAgainstFlowControlSettings) {
  struct {
    bool Dsr, Cts;
    bool Off, OnWithoutCable, OnWithCable;
  } const LINES[] = {
      {false, false, true, true, false},
      {false, true, true, true, false},
      {true, false, true, false, false},
      {true, true, true, true, true},
  };
  struct {
    const char *Name;
    BOOLEAN Flow, Cable;
  } const SETTINGS[] = {
      {"Off", FALSE, TRUE}, {"OnWithoutCable", TRUE, FALSE}, {"OnWithCable", TRUE, TRUE}};

  for (const auto &Lines : LINES) {
    for (size_t Column = 0; Column < 3; ++Column) {
      const auto &Setting = SETTINGS[Column];
      SCOPED_TRACE(testing::Message()
                   << Setting.Name << " DSR=" << Lines.Dsr << " CTS=" << Lines.Cts);
      sim::ScopedMachine Machine;
      ScopedSettings Settings;
      Settings->SerialHardwareFlowControl = Setting.Flow;
      Settings->SerialDetectCable = Setting.Cable;
      Machine->Uart(0).SetModemLines(Lines.Cts, Lines.Dsr);
      const bool Expected[] = {Lines.Off, Lines.OnWithoutCable, Lines.OnWithCable};

      EXPECT_EQ(bool(SerialTransmitAllowed(0x3F8)), Expected[Column]);
      EXPECT_EQ(CountIo(*Machine, Kind::IoRead, 0x3FE), Setting.Flow ? 1u : 0u);
    }
  }
}

class ConsoleFlowControl : public DualUartConsole {
 protected:
  void SetUp() override {
    mSettings->SerialHardwareFlowControl = TRUE;
    mSettings->SerialDetectCable = FALSE;
    InitializeConsole();
    // UART0's peer is present (DSR) but not ready (CTS clear); UART1 has no peer at all.
    Uart0().SetModemLines(/*cts=*/false, /*dsr=*/true);
    Uart1().SetModemLines(/*cts=*/false, /*dsr=*/false);
  }
};

TEST_F(ConsoleFlowControl, BytesGoToBothUartsWhenEitherAllowsTransmission) {
  const std::string Text = Pattern(20);
  EXPECT_EQ(Write(Text), 20u);
  Drain();
  EXPECT_EQ(Uart0().TransmittedText(), Text);
  EXPECT_EQ(Uart1().TransmittedText(), Text);
}

TEST_F(ConsoleFlowControl, EachByteWaitsUntilOneUartAllowsIt) {
  Uart1().SetModemLines(/*cts=*/false, /*dsr=*/true);
  Uart1().SetModemLinesAfterMsrReads(50, {/*cts=*/true, /*dsr=*/true});

  EXPECT_EQ(Write("go"), 2u);

  EXPECT_GE(CountIo(*mMachine, Kind::IoRead, 0x2FE), 50u);
  Drain();
  EXPECT_EQ(Uart0().TransmittedText(), "go");
  EXPECT_EQ(Uart1().TransmittedText(), "go");
}

TEST_F(ConsoleFlowControl, FlushWaitsUntilTheFirstUartAllowsTransmission) {
  const uint64_t ReadyAt = mMachine->NowNs() + 3'000'000;
  Uart0().SetModemLinesAt(ReadyAt, {/*cts=*/true, /*dsr=*/true});

  EXPECT_EQ(Flush(), 0u);

  EXPECT_GE(mMachine->NowNs(), ReadyAt);
}

// Neither UART lets a byte go out, for longer than the wait lasts: the write gives up and
// returns 0, and the byte it waited for reaches neither THR.
struct NeverReadyCase {
  const char *Name;
  BOOLEAN DetectCable;
  bool Cts, Dsr;  // the same lines on both UARTs
};

void PrintTo(const NeverReadyCase &Case, std::ostream *Out) { *Out << Case.Name; }

class ConsolePeersNeverReady : public ConsoleFlowControl,
                               public ::testing::WithParamInterface<NeverReadyCase> {};

TEST_P(ConsolePeersNeverReady, WriteGivesUpWithoutSendingTheByte) {
  const NeverReadyCase &Case = GetParam();
  mSettings->SerialDetectCable = Case.DetectCable;
  for (int Index : {0, 1}) {
    mMachine->Uart(Index).SetModemLines(Case.Cts, Case.Dsr);
  }
  const uint64_t Start = mMachine->NowNs();

  EXPECT_EQ(Write("lost"), 0u);

  EXPECT_GE(mMachine->NowNs() - Start, 256 * Uart0().ByteTimeNs());
  EXPECT_EQ(CountIo(*mMachine, Kind::IoWrite, 0x3F8), 0u);
  EXPECT_EQ(CountIo(*mMachine, Kind::IoWrite, 0x2F8), 0u);
  Drain();
  EXPECT_TRUE(Uart0().Transmitted().empty());
  EXPECT_TRUE(Uart1().Transmitted().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ConsolePeersNeverReady,
    ::testing::Values(NeverReadyCase{"PeersPresentWithoutCts", FALSE, false, true},
                      NeverReadyCase{"NoCableWhileCableDetectionIsOn", TRUE, true, false}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(ConsoleFlowControl, FlushWithAPeerThatNeverGetsReadyGivesUp) {
  const uint64_t Start = mMachine->NowNs();
  EXPECT_EQ(Flush(), 0u);
  EXPECT_GE(mMachine->NowNs() - Start, 256 * Uart0().ByteTimeNs());
}

// ---- End to end through PCI ----

TEST_F(DualUartConsole, PciUartBehindTwoBridgesIsLocatedEnabledAndWrittenTo) {
  // The console UART is a PCI UART that takes the legacy base 0x3F8 once its empty BAR is
  // assigned; the board's own UART at 0x3F8 is absent.
  mMachine->RemoveUart(0);
  sim::Uart16550 &Uart = AddSleepingUartBehindTwoBridges(0);
  const sim::PciFunction &Bridge1 = *mMachine->FindPciFunction(0, 0x1C, 0);
  const sim::PciFunction &Bridge2 = *mMachine->FindPciFunction(1, 0, 0);

  ASSERT_EQ(SerialConsoleInitialize(), EFI_SUCCESS);
  const std::string Text = "Quorvel console over PCI\r\n";
  EXPECT_EQ(Write(Text), Text.size());
  EXPECT_EQ(Flush(), 0u);

  const sim::PciFunction &Function = *mMachine->FindPciFunction(2, 0, 0);
  EXPECT_EQ(Function.BarAddress(0), 0x3F8u);
  EXPECT_EQ(Function.PowerState(), 0);
  EXPECT_TRUE(Function.IoDecode());
  EXPECT_TRUE(Bridge1.IoDecode());
  EXPECT_TRUE(Bridge2.IoDecode());
  EXPECT_EQ(Uart.Divisor(), 1);
  EXPECT_EQ(Uart.Lcr(), 0x03);
  EXPECT_EQ(Uart.TransmittedText(), Text);
  EXPECT_EQ(Uart1().TransmittedText(), Text);

  // The walk runs for initialization, for the write, before each of its two bursts and for
  // the flush.
  size_t UartCommandWrites = 0;
  for (const sim::Access &Access : mMachine->Trace(Kind::PciWrite)) {
    UartCommandWrites += Access.address == ((2u << 20) | 0x04) ? 1 : 0;
  }
  EXPECT_EQ(UartCommandWrites, 5u);
}

// The UART sleeps in D3hot behind two bridges that firmware has not turned on yet. Coming out
// of D3hot it has lost its FIFO setting, and it is not one of the two console UARTs that
// initialization programs, so the walk's FCR write is the only one it gets. Made before the
// bridges decode, that write is lost on the board; every later walk finds the UART in D0 and
// writes no FCR, IIR reports no FIFO, and each console write returns 0.
TEST_F(DualUartConsole, UartWokenBehindBridgesThatDoNotDecodeYetGetsItsFifoSetting) {
  sim::Uart16550 &Located = AddSleepingUartBehindTwoBridges(0x3E8);

  std::vector<std::string> Findings;
  UINTN Written[2] = {};
  {
    sim::InvariantChecker Checker([&](sim::InvariantChecker::Rule, const std::string &Message) {
      Findings.push_back(Message);
    });
    ASSERT_EQ(SerialConsoleInitialize(), EFI_SUCCESS);
    Written[0] = Write("first");
    Written[1] = Write("second");
  }

  EXPECT_TRUE(Findings.empty()) << ::testing::PrintToString(Findings);
  EXPECT_EQ(Located.Fcr(), std::optional<uint8_t>(0x01));
  EXPECT_TRUE(Located.FifosEnabled());
  EXPECT_EQ(Written[0], 5u);
  EXPECT_EQ(Written[1], 6u);
  Drain();
  EXPECT_EQ(Uart0().TransmittedText(), "firstsecond");
  EXPECT_EQ(Uart1().TransmittedText(), "firstsecond");
  // Woken once: the first walk's FCR write is the only one the UART ever gets.
  EXPECT_EQ(CountIo(*mMachine, Kind::IoWrite, 0x3EA), 1u);
}

}  // namespace
