// The fake firmware's protocol database, configuration tables, failure injection, call log and
// the slots it does not implement.
#include "Simulation/FakeFirmware/FakeFirmware.h"

#include <Guid/ModuleGuids.h>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <vector>

namespace {

// The three test GUIDs differ only in their second group and their last byte.
constexpr EFI_GUID ALPHA_GUID = {
    0x1A2B3C4D, 0x0001, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
constexpr EFI_GUID BETA_GUID = {
    0x1A2B3C4D, 0x0002, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}};
constexpr EFI_GUID GAMMA_GUID = {
    0x1A2B3C4D, 0x0003, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03}};

class FakeFirmwareProtocols : public ::testing::Test {
 protected:
  fake::Firmware Fw;
  // Initialized from Fw, so it must stay declared after it.
  EFI_BOOT_SERVICES *Bs = Fw.BootServices();
  int A = 1, B = 2, C = 3;
};

TEST_F(FakeFirmwareProtocols, StartsWithTheImageHandleAndNoConfigurationTables) {
  EFI_SYSTEM_TABLE *St = Fw.SystemTable();
  // The major revision sits in the upper 16 bits and the minor in the lower 16, so this is
  // 0x00020046, UEFI 2.7.
  EXPECT_EQ(St->Hdr.Revision, (2u << 16) | 70u);
  EXPECT_EQ(St->BootServices, Bs);
  EXPECT_EQ(St->RuntimeServices, Fw.RuntimeServices());
  EXPECT_EQ(St->NumberOfTableEntries, 0u);
  // The single handle is the image handle, which carries the loaded image protocol. Tests that
  // count handles must allow for it.
  EXPECT_EQ(Fw.HandleCount(), 1u);

  VOID *Interface = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(Fw.ImageHandle(), &gEfiLoadedImageProtocolGuid, &Interface),
            EFI_SUCCESS);
  EXPECT_EQ(Interface, Fw.LoadedImage());
  EXPECT_EQ(Fw.LoadedImage()->SystemTable, St);
  EXPECT_EQ(Fw.LoadedImage()->Unload, nullptr);
}

// Walks two handles through their life. First gets ALPHA and BETA, Second gets ALPHA only; First
// then loses both protocols and stops being a handle, while Second goes on serving ALPHA.
TEST_F(FakeFirmwareProtocols, DatabaseKeepsHandlesAndRefusesWhatFirmwareRefuses) {
  EFI_HANDLE First = nullptr;
  ASSERT_EQ(Bs->InstallProtocolInterface(&First, &ALPHA_GUID, EFI_NATIVE_INTERFACE, &A),
            EFI_SUCCESS);
  ASSERT_NE(First, nullptr);
  // The same GUID twice on one handle is refused; on another handle it is fine.
  EXPECT_EQ(Bs->InstallProtocolInterface(&First, &ALPHA_GUID, EFI_NATIVE_INTERFACE, &B),
            EFI_INVALID_PARAMETER);
  EFI_HANDLE Second = Fw.InstallProtocol(ALPHA_GUID, &B);
  ASSERT_EQ(Bs->InstallProtocolInterface(&First, &BETA_GUID, EFI_NATIVE_INTERFACE, &C),
            EFI_SUCCESS);
  EXPECT_EQ(Fw.ProtocolsOn(First).size(), 2u);
  EXPECT_EQ(Fw.HandlesWith(ALPHA_GUID), (std::vector<EFI_HANDLE>{First, Second}));

  // LocateProtocol: the first in install order.
  VOID *Interface = nullptr;
  ASSERT_EQ(Bs->LocateProtocol(&ALPHA_GUID, nullptr, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, &A);
  // Set to a non-null value first, so that the null afterwards proves the failed lookup cleared
  // it.
  Interface = &A;
  EXPECT_EQ(Bs->LocateProtocol(&GAMMA_GUID, nullptr, &Interface), EFI_NOT_FOUND);
  EXPECT_EQ(Interface, nullptr);
  EXPECT_EQ(Bs->LocateProtocol(&ALPHA_GUID, nullptr, nullptr), EFI_INVALID_PARAMETER);

  // Second is a live handle that merely lacks BETA, hence EFI_UNSUPPORTED. A handle that no longer
  // exists gives EFI_INVALID_PARAMETER, as the check on First below shows.
  EXPECT_EQ(Bs->HandleProtocol(Second, &BETA_GUID, &Interface), EFI_UNSUPPORTED);

  // Uninstall wants the very interface that was installed.
  EXPECT_EQ(Bs->UninstallProtocolInterface(First, &ALPHA_GUID, &B), EFI_NOT_FOUND);
  ASSERT_EQ(Bs->UninstallProtocolInterface(First, &ALPHA_GUID, &A), EFI_SUCCESS);
  // With ALPHA gone from First, the next one in install order is the interface on Second.
  ASSERT_EQ(Bs->LocateProtocol(&ALPHA_GUID, nullptr, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, &B);
  // Removing the last protocol removes the handle.
  ASSERT_EQ(Bs->UninstallProtocolInterface(First, &BETA_GUID, &C), EFI_SUCCESS);
  EXPECT_FALSE(Fw.IsHandle(First));
  EXPECT_EQ(Bs->HandleProtocol(First, &BETA_GUID, &Interface), EFI_INVALID_PARAMETER);
  // Only a null handle asks for a new one. First still holds its old non-null value, and
  // installing onto that does not bring the handle back.
  EXPECT_EQ(Bs->InstallProtocolInterface(&First, &BETA_GUID, EFI_NATIVE_INTERFACE, &C),
            EFI_INVALID_PARAMETER);
}

TEST_F(FakeFirmwareProtocols, LocateHandleReportsTheSizeItNeeds) {
  EFI_HANDLE First = Fw.InstallProtocol(ALPHA_GUID, &A);
  EFI_HANDLE Second = Fw.InstallProtocol(ALPHA_GUID, &B);
  EFI_HANDLE Buffer[2] = {};
  // The size is in bytes and has room for one handle, while two match.
  UINTN Size = sizeof(EFI_HANDLE);
  EXPECT_EQ(Bs->LocateHandle(ByProtocol, &ALPHA_GUID, nullptr, &Size, Buffer),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 2 * sizeof(EFI_HANDLE));
  // A buffer that is too small is left untouched, not filled in part.
  EXPECT_EQ(Buffer[0], nullptr);
  // Size still holds the value the failed call wrote, room for two handles, so the same call now
  // succeeds. This is the usual ask, then retry, sequence.
  ASSERT_EQ(Bs->LocateHandle(ByProtocol, &ALPHA_GUID, nullptr, &Size, Buffer), EFI_SUCCESS);
  EXPECT_EQ(Buffer[0], First);
  EXPECT_EQ(Buffer[1], Second);
  EXPECT_EQ(Bs->LocateHandle(ByProtocol, &GAMMA_GUID, nullptr, &Size, Buffer), EFI_NOT_FOUND);
}

TEST_F(FakeFirmwareProtocols, InstallMultipleInstallsEveryPairBeforeNotifying) {
  // Context of the notification: it notes how many protocols the handle carried at the moment the
  // notification ran.
  struct Seen {
    fake::Firmware *Fw;
    EFI_HANDLE Handle = nullptr;
    size_t ProtocolsThen = 0;
  } State{&Fw};
  EFI_EVENT Event = nullptr;
  // The event runs at TPL_CALLBACK and the test installs at TPL_APPLICATION, so the notification
  // has already run when the install returns.
  ASSERT_EQ(Bs->CreateEvent(
                EVT_NOTIFY_SIGNAL, TPL_CALLBACK,
                [](EFI_EVENT, VOID *Context) EFIAPI {
                  auto *S = static_cast<Seen *>(Context);
                  // Reads the handle through State, so this works only if the firmware stores the
                  // new handle before it signals the event.
                  S->ProtocolsThen = S->Fw->ProtocolsOn(S->Handle).size();
                },
                &State, &Event),
            EFI_SUCCESS);
  VOID *Registration = nullptr;
  ASSERT_EQ(Bs->RegisterProtocolNotify(&ALPHA_GUID, Event, &Registration), EFI_SUCCESS);

  // The handle is passed from inside State so that the notification can see it. The arguments
  // after it are GUID and interface pairs, and the null ends the list.
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&State.Handle, &ALPHA_GUID, &A, &BETA_GUID, &B,
                                                  &GAMMA_GUID, &C, nullptr),
            EFI_SUCCESS);
  ASSERT_NE(State.Handle, nullptr);
  EXPECT_EQ(Fw.InterfaceOn(State.Handle, ALPHA_GUID), &A);
  EXPECT_EQ(Fw.InterfaceOn(State.Handle, BETA_GUID), &B);
  EXPECT_EQ(Fw.InterfaceOn(State.Handle, GAMMA_GUID), &C);
  // The watched GUID is in the first pair. Notifying after each pair would have recorded 1 here; 3
  // means all pairs were in place.
  EXPECT_EQ(State.ProtocolsThen, 3u);
  EXPECT_EQ(Fw.Count(fake::Service::InstallMultipleProtocolInterfaces), 1u);
  // The log holds the one call the test made; the single installs behind it are not logged as
  // calls.
  EXPECT_EQ(Fw.Count(fake::Service::InstallProtocolInterface), 0u);
}

TEST_F(FakeFirmwareProtocols, InstallMultipleIsAllOrNothing) {
  // A pair that cannot go in (a GUID the handle already has) undoes the ones before it.
  EFI_HANDLE Existing = Fw.InstallProtocol(BETA_GUID, &B);
  // ALPHA can go onto this handle, but BETA is already there with &B. The call must therefore take
  // ALPHA off again and leave the old BETA interface alone.
  EFI_HANDLE Handle = Existing;
  EXPECT_EQ(
      Bs->InstallMultipleProtocolInterfaces(&Handle, &ALPHA_GUID, &A, &BETA_GUID, &C, nullptr),
      EFI_INVALID_PARAMETER);
  EXPECT_EQ(Handle, Existing);
  EXPECT_EQ(Fw.ProtocolsOn(Existing).size(), 1u);
  EXPECT_EQ(Fw.InterfaceOn(Existing, BETA_GUID), &B);

  // Onto a new handle, with the same GUID twice in the list: no handle is left behind.
  size_t Handles = Fw.HandleCount();
  // Null asks for a new handle. ALPHA and GAMMA go in, the second ALPHA is refused, and undoing
  // the first two must also remove the handle and leave the caller's variable null.
  Handle = nullptr;
  EXPECT_EQ(Bs->InstallMultipleProtocolInterfaces(&Handle, &ALPHA_GUID, &A, &GAMMA_GUID, &C,
                                                  &ALPHA_GUID, &A, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Handle, nullptr);
  EXPECT_EQ(Fw.HandleCount(), Handles);
  EXPECT_TRUE(Fw.HandlesWith(ALPHA_GUID).empty());
  EXPECT_TRUE(Fw.HandlesWith(GAMMA_GUID).empty());
}

// ALPHA matches, but BETA is installed with &B and not &C, so ALPHA must be back after the call.
// The status is EFI_INVALID_PARAMETER, whereas a single uninstall with the wrong interface returns
// EFI_NOT_FOUND.
TEST_F(FakeFirmwareProtocols, UninstallMultipleRestoresEverythingWhenOnePairIsWrong) {
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(
      Bs->InstallMultipleProtocolInterfaces(&Handle, &ALPHA_GUID, &A, &BETA_GUID, &B, nullptr),
      EFI_SUCCESS);
  EXPECT_EQ(
      Bs->UninstallMultipleProtocolInterfaces(Handle, &ALPHA_GUID, &A, &BETA_GUID, &C, nullptr),
      EFI_INVALID_PARAMETER);
  EXPECT_EQ(Fw.InterfaceOn(Handle, ALPHA_GUID), &A);
  EXPECT_EQ(Fw.InterfaceOn(Handle, BETA_GUID), &B);

  ASSERT_EQ(
      Bs->UninstallMultipleProtocolInterfaces(Handle, &ALPHA_GUID, &A, &BETA_GUID, &B, nullptr),
      EFI_SUCCESS);
  EXPECT_FALSE(Fw.IsHandle(Handle));
}

TEST_F(FakeFirmwareProtocols, ConfigurationTableServiceAddsReplacesAndRemoves) {
  EFI_SYSTEM_TABLE *St = Fw.SystemTable();
  ASSERT_EQ(Bs->InstallConfigurationTable(&ALPHA_GUID, &A), EFI_SUCCESS);
  ASSERT_EQ(Bs->InstallConfigurationTable(&BETA_GUID, &B), EFI_SUCCESS);
  // A GUID already in the table has its pointer replaced in place: ALPHA stays at index 0 and the
  // count stays at 2.
  ASSERT_EQ(Bs->InstallConfigurationTable(&ALPHA_GUID, &C), EFI_SUCCESS);
  ASSERT_EQ(St->NumberOfTableEntries, 2u);
  EXPECT_TRUE(fake::SameGuid(St->ConfigurationTable[0].VendorGuid, ALPHA_GUID));
  EXPECT_EQ(St->ConfigurationTable[0].VendorTable, &C);

  // A null table removes the entry, and BETA moves from index 1 to index 0. Removing a GUID that
  // is not there is an error, as the repeated call shows.
  ASSERT_EQ(Bs->InstallConfigurationTable(&ALPHA_GUID, nullptr), EFI_SUCCESS);
  ASSERT_EQ(St->NumberOfTableEntries, 1u);
  EXPECT_TRUE(fake::SameGuid(St->ConfigurationTable[0].VendorGuid, BETA_GUID));
  EXPECT_EQ(Bs->InstallConfigurationTable(&ALPHA_GUID, nullptr), EFI_NOT_FOUND);

  Fw.ClearConfigurationTables();
  EXPECT_EQ(St->NumberOfTableEntries, 0u);
}

// Each case arms one failure on a fresh firmware, makes the call, and checks that the service
// did none of its work; the same call made again succeeds and does it.
TEST(FakeFirmwareFailures, InjectedFailureReturnsTheStatusWithoutDoingTheWork) {
  // WorkUndone is checked twice: it must be true after the failed call and false after the
  // successful one. A new case therefore needs a Call that can succeed on a fresh firmware and a
  // check that tells the two states apart.
  struct Case {
    fake::Service Which;
    std::function<EFI_STATUS(fake::Firmware &)> Call;
    std::function<bool(fake::Firmware &)> WorkUndone;
  };
  // Static, so the lambdas can use these without capturing them. They outlive each case's
  // firmware, so a case that checks an output sets it again at the start of its Call.
  static int sInterface;
  static EFI_EVENT sEvent;
  static VOID *sLocated;
  const Case Cases[] = {
      {fake::Service::InstallProtocolInterface,
       [](fake::Firmware &F) {
         EFI_HANDLE H = nullptr;
         return F.BootServices()->InstallProtocolInterface(&H, &ALPHA_GUID, EFI_NATIVE_INTERFACE,
                                                           &sInterface);
       },
       [](fake::Firmware &F) { return F.HandlesWith(ALPHA_GUID).empty(); }},
      {fake::Service::InstallMultipleProtocolInterfaces,
       [](fake::Firmware &F) {
         EFI_HANDLE H = nullptr;
         return F.BootServices()->InstallMultipleProtocolInterfaces(&H, &ALPHA_GUID, &sInterface,
                                                                    nullptr);
       },
       [](fake::Firmware &F) { return F.HandlesWith(ALPHA_GUID).empty(); }},
      {fake::Service::CreateEvent,
       [](fake::Firmware &F) {
         // The variable's own address serves as a marker that is not a created event. If it is
         // still there after the failure, CreateEvent did not write its output.
         sEvent = &sEvent;
         return F.BootServices()->CreateEvent(0, TPL_APPLICATION, nullptr, nullptr, &sEvent);
       },
       [](fake::Firmware &F) { return sEvent == &sEvent && F.Events().empty(); }},
      {fake::Service::LocateProtocol,
       [](fake::Firmware &F) {
         // Starts non-null because a failed LocateProtocol is expected to set its output to null,
         // unlike CreateEvent, which leaves its output alone. On success it receives the loaded
         // image interface, which is present from the start.
         sLocated = &sLocated;
         return F.BootServices()->LocateProtocol(&gEfiLoadedImageProtocolGuid, nullptr, &sLocated);
       },
       [](fake::Firmware &) { return sLocated == nullptr; }},
      {fake::Service::InstallConfigurationTable,
       [](fake::Firmware &F) {
         return F.BootServices()->InstallConfigurationTable(&ALPHA_GUID, &sInterface);
       },
       [](fake::Firmware &F) { return F.SystemTable()->NumberOfTableEntries == 0; }},
      {fake::Service::SetVariable,
       [](fake::Firmware &F) {
         return F.RuntimeServices()->SetVariable(u"Name", &ALPHA_GUID,
                                                 EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, &sInterface);
       },
       [](fake::Firmware &F) { return F.VariableCount() == 0; }},
      {fake::Service::Stall, [](fake::Firmware &F) { return F.BootServices()->Stall(10); },
       [](fake::Firmware &F) { return F.StalledMicroseconds() == 0; }},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(fake::ServiceName(C.Which));
    // A new firmware for each case, so the log, the events and the tables start afresh and no
    // armed failure carries over.
    fake::Firmware Fw;
    Fw.FailNext(C.Which, EFI_DEVICE_ERROR);
    EXPECT_EQ(C.Call(Fw), EFI_DEVICE_ERROR);
    EXPECT_TRUE(C.WorkUndone(Fw));
    // An injected failure is logged like any other call, with the injected status. The count of 1
    // also shows that the firmware's own setup leaves nothing in the log.
    ASSERT_EQ(Fw.Calls().size(), 1u);
    EXPECT_EQ(Fw.Calls()[0].Which, C.Which);
    EXPECT_EQ(Fw.Calls()[0].Status, EFI_DEVICE_ERROR);
    // FailNext without a count covers one call, so the second call does the real work.
    EXPECT_EQ(C.Call(Fw), EFI_SUCCESS);
    EXPECT_FALSE(C.WorkUndone(Fw));
  }
}

TEST_F(FakeFirmwareProtocols, FailNextCountsDownAndFailAlwaysStays) {
  VOID *Interface = nullptr;
  // The count of 2 makes the next two calls fail; the third reaches the real service. Arming one
  // service leaves the others as they were.
  Fw.FailNext(fake::Service::HandleProtocol, EFI_ACCESS_DENIED, 2);
  Fw.FailAlways(fake::Service::GetVariable, EFI_DEVICE_ERROR);
  for (int I = 0; I < 2; ++I) {
    EXPECT_EQ(Bs->HandleProtocol(Fw.ImageHandle(), &gEfiLoadedImageProtocolGuid, &Interface),
              EFI_ACCESS_DENIED);
  }
  EXPECT_EQ(Bs->HandleProtocol(Fw.ImageHandle(), &gEfiLoadedImageProtocolGuid, &Interface),
            EFI_SUCCESS);
  UINTN Size = 0;
  for (int I = 0; I < 3; ++I) {
    EXPECT_EQ(Fw.RuntimeServices()->GetVariable(u"X", &ALPHA_GUID, nullptr, &Size, nullptr),
              EFI_DEVICE_ERROR);
  }
  Fw.ClearFailures();
  // EFI_NOT_FOUND comes from the real lookup, since no variable of this name was ever set.
  EXPECT_EQ(Fw.RuntimeServices()->GetVariable(u"X", &ALPHA_GUID, nullptr, &Size, nullptr),
            EFI_NOT_FOUND);
  // RaiseTPL returns the previous TPL and not a status, so there is nothing to inject; arming it
  // is reported as a mistake in the test.
  EXPECT_THROW(Fw.FailNext(fake::Service::RaiseTpl, EFI_DEVICE_ERROR), std::logic_error);
}

TEST_F(FakeFirmwareProtocols, CallLogDecodesArgumentsAndResults) {
  VOID *Interface = nullptr;
  // Nothing has installed this protocol, so the lookup fails. The log leaves out the null
  // registration and prints the GUID and the status as text.
  Bs->LocateProtocol(&gEfiVariableWriteArchProtocolGuid, nullptr, &Interface);
  Bs->Stall(50);
  Bs->Stall(25);
  // The null size pointer makes this call invalid. It is still logged, with the variable name
  // turned from UTF-16 into quoted plain text.
  Fw.RuntimeServices()->GetVariable(u"MfgSystemUuid", &gMfgSystemUuidVendorGuid, nullptr, nullptr,
                                    nullptr);
  ASSERT_EQ(Fw.Calls().size(), 4u);
  EXPECT_EQ(Fw.Calls()[0].Text,
            "LocateProtocol({6441F818-6362-4E44-B570-7DBA31DD2453}) -> Not Found");
  EXPECT_EQ(Fw.Calls()[0].Status, EFI_NOT_FOUND);
  EXPECT_EQ(Fw.Calls()[1].Text, "Stall(50) -> Success");
  EXPECT_EQ(Fw.Calls()[3].Text,
            "GetVariable(\"MfgSystemUuid\", {EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9}, NULL) -> "
            "Invalid Parameter");
  EXPECT_EQ(Fw.Count(fake::Service::Stall), 2u);
  // The stalls add up: 50 + 25 = 75.
  EXPECT_EQ(Fw.StalledMicroseconds(), 75u);
  Fw.ClearCalls();
  EXPECT_TRUE(Fw.Calls().empty());
}

TEST_F(FakeFirmwareProtocols, SlotsWithoutAServiceFailLoudly) {
  EXPECT_THROW(Bs->LocateHandleBuffer(ByProtocol, &ALPHA_GUID, nullptr, nullptr, nullptr),
               std::logic_error);
  EXPECT_THROW(Fw.RuntimeServices()->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr),
               std::logic_error);
  try {
    // The slot is called through a pointer type without parameters, which spares the test a full
    // argument list. That works only because the slot throws without using any arguments; a real
    // implementation in this slot would need a properly typed call.
    reinterpret_cast<EFI_STATUS(EFIAPI *)()>(Bs->OpenProtocol)();
    // Reached only if the slot returned. Without this line a silent return would pass the test.
    ADD_FAILURE() << "OpenProtocol did not throw";
  } catch (const std::logic_error &Error) {
    EXPECT_STREQ(Error.what(), "unexpected call of OpenProtocol");
  }
  try {
    reinterpret_cast<EFI_STATUS(EFIAPI *)()>(Fw.RuntimeServices()->QueryVariableInfo)();
    ADD_FAILURE() << "QueryVariableInfo did not throw";
  } catch (const std::logic_error &Error) {
    EXPECT_STREQ(Error.what(), "unexpected call of QueryVariableInfo");
  }
}

TEST_F(FakeFirmwareProtocols, NewestFirmwareIsCurrentUntilItGoes) {
  EXPECT_EQ(fake::Firmware::Current(), &Fw);
  {
    // Creating a second firmware makes it the current one, and the end of this block destroys it,
    // which makes Fw current again. NotifyProbe-style callbacks that ask for Current() therefore
    // get the newest live firmware.
    fake::Firmware Inner;
    EXPECT_EQ(fake::Firmware::Current(), &Inner);
    Inner.BootServices()->Stall(1);
    EXPECT_EQ(Inner.Count(fake::Service::Stall), 1u);
  }
  EXPECT_EQ(fake::Firmware::Current(), &Fw);
  // The stall made on Inner was counted there alone; each firmware keeps its own log.
  EXPECT_EQ(Fw.Count(fake::Service::Stall), 0u);
}

}  // namespace
