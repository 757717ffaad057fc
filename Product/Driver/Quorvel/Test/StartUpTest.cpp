// The image from DriverImageEntry to the resident state, on the simulated platform.
#include <gmock/gmock.h>

#include <cstdio>
#include <ostream>
#include <string>

#include "Product/Driver/Quorvel/Test/BootWorld.h"
#include "Product/Kit/HobLib.h"
#include "Product/Kit/UefiServicesTableLib.h"
#include "Product/Library/DebugPrintMask/DebugPrintMask.h"
#include "Simulation/ScopedSettings.h"

namespace quorvel_test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

class StartUp : public BootWorld {};

TEST_F(StartUp, TypicalBootHandsOffTheGuidDeletesTheVariableAndStaysResident) {
  const UINT8 *UuidData = PublishHobs();
  Ipmi.Install(Firmware);
  InstallVariableWriteProtocol();
  StoreMfgSystemUuid(16);
  Machine->Cmos().Write(0x7D, 0x80);  // mask 0x80000000: error lines only
  Machine->Cmos().Write(0x6F, 0x02);  // 57600 baud

  EXPECT_EQ(Boot(), EFI_SUCCESS);

  ASSERT_EQ(Ipmi.Requests().size(), 1u);
  const auto &Request = Ipmi.Requests()[0];
  EXPECT_EQ(Request.This, Ipmi.Transport());
  EXPECT_EQ(Request.NetFunction, 0x30);
  EXPECT_EQ(Request.Lun, 0);
  EXPECT_EQ(Request.Command, 0x41);
  EXPECT_EQ(Request.CommandData, UuidData) << "the request must point into the HOB itself";
  EXPECT_EQ(Request.Bytes, std::vector<uint8_t>(SYSTEM_UUID.begin(), SYSTEM_UUID.end()));
  EXPECT_EQ(Request.CommandDataSize, 16);
  EXPECT_EQ(Request.ResponseSize, 1);

  EXPECT_FALSE(MfgSystemUuidPresent());
  EXPECT_THAT(Firmware.Events(), IsEmpty());

  // The mask protocol is on the image handle and the mask settled from CMOS.
  auto *Mask = static_cast<DEBUG_MASK_INTERFACE *>(
      Firmware.InterfaceOn(Firmware.ImageHandle(), gDebugMaskProtocolGuid));
  ASSERT_NE(Mask, nullptr);
  EXPECT_EQ(Mask->DebugMaskGet, &DebugMaskGet);
  EXPECT_EQ(Mask->DebugMaskSet, &DebugMaskSet);
  UINT64 Value = 0;
  EXPECT_EQ(Mask->DebugMaskGet(Mask, &Value), EFI_SUCCESS);
  EXPECT_EQ(Value, 0x80000000u);

  // Both UARTs set up alike, and a good boot prints nothing.
  for (int Uart = 0; Uart < 2; Uart++) {
    EXPECT_EQ(Machine->Uart(Uart).Lcr(), 0x03);
    EXPECT_EQ(Machine->Uart(Uart).Divisor(), 2);
    EXPECT_EQ(Machine->Uart(Uart).Mcr(), 0x00);
  }
  EXPECT_EQ(Sent(0), "");
  EXPECT_EQ(Sent(1), "");
  EXPECT_EQ(Machine->Debugger().Breakpoints(), 0u);

  // The globals a resident image keeps.
  EXPECT_EQ(gImageHandle, Firmware.ImageHandle());
  EXPECT_EQ(gST, Firmware.SystemTable());
  EXPECT_EQ(gBS, Firmware.BootServices());
  EXPECT_EQ(gRT, Firmware.RuntimeServices());
  // The HOB list's start stays cached: the configuration table is not looked at again.
  Firmware.ClearConfigurationTables();
  EXPECT_NE(GetHobList(), nullptr);
  EXPECT_EQ(Machine->Debugger().Breakpoints(), 0u);
  EXPECT_EQ(Firmware.LoadedImage()->Unload, nullptr);
  EXPECT_THAT(Firmware.Faults(), IsEmpty());
}

TEST_F(StartUp, ABmcFailureIsPrintedIdenticallyOnBothUarts) {
  PublishHobs();
  Ipmi.Install(Firmware);
  Ipmi.SetStatus(EFI_DEVICE_ERROR);
  Machine->Cmos().Write(0x7D, 0x80);

  EXPECT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(Sent(0), "[IPMI] Set System GUID (Tavex OEM Command 0x41) to BMC Failed.\r\n");
  EXPECT_EQ(Sent(1), Sent(0));
  EXPECT_EQ(Machine->Uart(0).Overruns(), 0u);
}

TEST_F(StartUp, EveryFailureOfTheTasksStillEndsInSuccess) {
  // No UUID HOB, no transport, no variable write protocol, and event creation refused.
  PublishHobs(/*WithUuid=*/false);
  Firmware.FailNext(fake::Service::CreateEvent, EFI_OUT_OF_RESOURCES);
  StoreMfgSystemUuid(16);
  Machine->Cmos().Write(0x7D, 0x80);

  EXPECT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_TRUE(MfgSystemUuidPresent());
  EXPECT_EQ(Firmware.Count(fake::Service::RegisterProtocolNotify), 1u);
  // The missing HOB, then the two status assertions of the deferred path.
  std::string Text = Sent(0);
  EXPECT_THAT(Text, HasSubstr("GuidHob != ((void *) 0)"));
  EXPECT_THAT(Text, HasSubstr("ASSERT_EFI_ERROR (Status = Out of Resources)"));
  EXPECT_EQ(Machine->Debugger().Breakpoints(), 3u);
}

TEST_F(StartUp, AFailedMaskInstallIsAssertedAndStartUpGoesOn) {
  PublishHobs();
  Ipmi.Install(Firmware);
  Firmware.FailNext(fake::Service::InstallMultipleProtocolInterfaces, EFI_OUT_OF_RESOURCES);

  EXPECT_EQ(Boot(), EFI_SUCCESS);
  // Reported before the console exists: the UARTs' FIFOs are still off, so the console
  // refuses the text, but the breakpoint still stops the machine.
  EXPECT_EQ(Machine->Debugger().Breakpoints(), 1u);
  EXPECT_EQ(Sent(0), "");
  EXPECT_EQ(Ipmi.Requests().size(), 1u);
  EXPECT_EQ(gRT, Firmware.RuntimeServices());
}

TEST_F(StartUp, AConsoleWithoutAUartIsAssertedAndStartUpGoesOn) {
  // A PCI path to a UART that is not there: the location fails, so does initialization.
  static constexpr SERIAL_PCI_PATH_ENTRY MISSING_UART[] = {{0x05, 0, 0}, {0xFF, 0, 0}};
  ScopedSettings Settings;
  Settings->SerialPciDevicePath = MISSING_UART;
  PublishHobs();
  Ipmi.Install(Firmware);

  EXPECT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(Machine->Debugger().Breakpoints(), 1u);
  EXPECT_EQ(Machine->Uart(0).Lcr(), 0x00) << "no UART is touched";
  EXPECT_EQ(Ipmi.Requests().size(), 1u);
}

struct RevisionCase {
  UINT32 Required;
  UINT32 TableRevision;
  EFI_STATUS Expected;
};

// Test names in listings and failures, instead of the parameter's bytes.
std::string RevisionCaseName(const RevisionCase &Case) {
  char Name[40];
  std::snprintf(Name, sizeof(Name), "Requires%08XTable%08X", unsigned(Case.Required),
                unsigned(Case.TableRevision));
  return Name;
}

void PrintTo(const RevisionCase &Case, std::ostream *Out) { *Out << RevisionCaseName(Case); }

class RequiredRevision : public BootWorld, public ::testing::WithParamInterface<RevisionCase> {};

TEST_P(RequiredRevision, OlderTablesAreRefusedBeforeAnythingRuns) {
  ScopedSettings Settings;
  Settings->RequiredFirmwareRevision = GetParam().Required;
  Firmware.SetRevision(GetParam().TableRevision);
  PublishHobs();
  Ipmi.Install(Firmware);
  Machine->ClearTrace();
  Firmware.ClearCalls();

  EXPECT_EQ(Boot(), GetParam().Expected);
  bool Refused = GetParam().Expected == EFI_INCOMPATIBLE_VERSION;
  EXPECT_EQ(Firmware.Calls().empty(), Refused);
  EXPECT_EQ(Machine->Trace().empty(), Refused);
  EXPECT_EQ(Ipmi.Requests().size(), Refused ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Revisions, RequiredRevision,
                         ::testing::Values(RevisionCase{0, 0, EFI_SUCCESS},
                                           RevisionCase{0x00020046, 0x00020046, EFI_SUCCESS},
                                           RevisionCase{0x00020046, 0x00020047, EFI_SUCCESS},
                                           RevisionCase{0x00020046, 0x00020045,
                                                        EFI_INCOMPATIBLE_VERSION}),
                         [](const auto &Info) { return RevisionCaseName(Info.param); });

TEST_F(StartUp, WithUnloadSupportTheUnloadHandlerRunsTheDestructor) {
  ScopedSettings Settings;
  Settings->UnloadSupported = 1;
  PublishHobs();

  EXPECT_EQ(Boot(), EFI_SUCCESS);
  ASSERT_EQ(Firmware.LoadedImage()->Unload, &DriverImageUnload);
  ASSERT_NE(Firmware.InterfaceOn(Firmware.ImageHandle(), gDebugMaskProtocolGuid), nullptr);

  EXPECT_EQ(Firmware.LoadedImage()->Unload(Firmware.ImageHandle()), EFI_SUCCESS);
  EXPECT_EQ(Firmware.InterfaceOn(Firmware.ImageHandle(), gDebugMaskProtocolGuid), nullptr);
}

// An unload that cannot remove the mask protocol refuses: the image stays, and with it the
// protocol and the variable-write notification, both still usable.
TEST_F(StartUp, UnloadRefusesWhenTheDestructorFailsAndKeepsEverything) {
  ScopedSettings Settings;
  Settings->UnloadSupported = 1;
  PublishHobs();
  Machine->Cmos().Write(0x7D, 0x80);
  StoreMfgSystemUuid(16);
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  ASSERT_EQ(Firmware.Events().size(), 1u);
  uint64_t BreakpointsBefore = Machine->Debugger().Breakpoints();

  Firmware.FailNext(fake::Service::UninstallMultipleProtocolInterfaces, EFI_ACCESS_DENIED);
  EXPECT_EQ(DriverImageUnload(Firmware.ImageHandle()), EFI_ACCESS_DENIED);
  EXPECT_EQ(Machine->Debugger().Breakpoints(), BreakpointsBefore + 1);
  EXPECT_THAT(Sent(0), HasSubstr("ASSERT_EFI_ERROR (Status = Access Denied)"));

  EXPECT_NE(Firmware.InterfaceOn(Firmware.ImageHandle(), gDebugMaskProtocolGuid), nullptr);
  EXPECT_EQ(Firmware.Count(fake::Service::CloseEvent), 0u);
  EXPECT_FALSE(Firmware.Events()[0].Closed);
  // The deferred deletion still happens when the variable driver arrives.
  InstallVariableWriteProtocol();
  EXPECT_FALSE(MfgSystemUuidPresent());
}

// After a successful unload nothing points into the image: the protocol is gone and the
// notification event is closed, so a later write-protocol install calls nothing of ours.
TEST_F(StartUp, UnloadClosesTheVariableWriteEvent) {
  ScopedSettings Settings;
  Settings->UnloadSupported = 1;
  PublishHobs();
  StoreMfgSystemUuid(16);
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  ASSERT_EQ(Firmware.Events().size(), 1u);

  EXPECT_EQ(DriverImageUnload(Firmware.ImageHandle()), EFI_SUCCESS);
  EXPECT_EQ(Firmware.InterfaceOn(Firmware.ImageHandle(), gDebugMaskProtocolGuid), nullptr);
  EXPECT_TRUE(Firmware.Events()[0].Closed);

  InstallVariableWriteProtocol();
  EXPECT_EQ(Firmware.Events()[0].NotifyCount, 0u);
  EXPECT_TRUE(MfgSystemUuidPresent());
}

// With the write protocol present at entry no event was created, and none is closed.
TEST_F(StartUp, UnloadWithoutADeferredDeletionClosesNothing) {
  ScopedSettings Settings;
  Settings->UnloadSupported = 1;
  PublishHobs();
  InstallVariableWriteProtocol();
  ASSERT_EQ(Boot(), EFI_SUCCESS);

  EXPECT_EQ(DriverImageUnload(Firmware.ImageHandle()), EFI_SUCCESS);
  EXPECT_EQ(Firmware.Count(fake::Service::CloseEvent), 0u);
}

// A refused close keeps the event, and the unload reports it.
TEST_F(StartUp, UnloadRefusesWhenTheEventCannotBeClosed) {
  ScopedSettings Settings;
  Settings->UnloadSupported = 1;
  PublishHobs();
  ASSERT_EQ(Boot(), EFI_SUCCESS);

  Firmware.FailNext(fake::Service::CloseEvent, EFI_INVALID_PARAMETER);
  EXPECT_EQ(DriverImageUnload(Firmware.ImageHandle()), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Firmware.Events().size(), 1u);
  EXPECT_FALSE(Firmware.Events()[0].Closed);
}

TEST_F(StartUp, WithUnloadSupportAFailedLookupLeavesUnloadAlone) {
  ScopedSettings Settings;
  Settings->UnloadSupported = 1;
  PublishHobs();
  Firmware.FailNext(fake::Service::HandleProtocol, EFI_UNSUPPORTED);

  EXPECT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(Firmware.LoadedImage()->Unload, nullptr);
  EXPECT_EQ(Machine->Debugger().Breakpoints(), 1u);
}

TEST_F(StartUp, WithoutUnloadSupportTheLoadedImageIsNeverLookedUp) {
  PublishHobs();
  EXPECT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(Firmware.Count(fake::Service::HandleProtocol), 0u);
}

}  // namespace
}  // namespace quorvel_test
