// Removal of MfgSystemUuid: at once when variable writes are possible, otherwise from the
// notification of each installation of the variable write protocol.
#include <gmock/gmock.h>

#include <ostream>

#include "Product/Driver/Quorvel/Test/BootWorld.h"
#include "Product/Kit/UefiServicesTableLib.h"
#include "Product/Library/DebugPrintMask/DebugPrintMask.h"
#include "Product/Library/DualUartConsole/SerialPortLib.h"

namespace quorvel_test {
namespace {

using ::testing::HasSubstr;

// Base of the removal tests, which call RemoveMfgSystemUuid directly instead of booting the
// driver. It is judged by the variable's presence, the firmware's call log, the recorded events
// and the UART text.
class Removal : public BootWorld {
 protected:
  // The call log is cleared as the last step of this setup, so the counts in each test cover only
  // what the test body does.
  void SetUp() override { ConstructForDriverEntry(); }

  // Returns copies of the logged texts for one service, in call order; the list is empty if the
  // service was not called.
  std::vector<std::string> CallsOf(fake::Service Which) const {
    std::vector<std::string> Texts;
    for (const auto &Call : Firmware.Calls()) {
      if (Call.Which == Which) {
        Texts.push_back(Call.Text);
      }
    }
    return Texts;
  }
};

struct ImmediateCase {
  const char *Name;
  // Signed so that -1 can stand apart from a stored size.
  int Size;  // -1: no variable
  bool Deleted;
  size_t SetVariableCalls;
};

// Test names in listings and failures, instead of the parameter's bytes.
void PrintTo(const ImmediateCase &Case, std::ostream *Out) { *Out << Case.Name; }

// Removal already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class ImmediateRemoval : public Removal, public ::testing::WithParamInterface<ImmediateCase> {};

// The protocol has to be installed before the removal call, or the deferred path would run. With
// 17 bytes, one GetVariable is made, no SetVariable follows and the variable stays; with 5 bytes,
// both are called and it is gone.
TEST_P(ImmediateRemoval, DeletesOnlyAVariableThatFitsSixteenBytes) {
  InstallVariableWriteProtocol();
  if (GetParam().Size >= 0) {
    StoreMfgSystemUuid(GetParam().Size);
  }

  RemoveMfgSystemUuid();

  EXPECT_EQ(MfgSystemUuidPresent(), GetParam().Size >= 0 && !GetParam().Deleted);
  EXPECT_EQ(Firmware.Count(fake::Service::GetVariable), 1u);
  // Fatal on a mismatch, because the lines below index the first logged call.
  ASSERT_EQ(Firmware.Count(fake::Service::SetVariable), GetParam().SetVariableCalls);
  if (GetParam().SetVariableCalls != 0) {
    EXPECT_THAT(CallsOf(fake::Service::SetVariable)[0], HasSubstr("MfgSystemUuid"));
    // The logged call ends with attributes 0x7 and data size 0; a SetVariable of size zero is how
    // UEFI deletes a variable.
    EXPECT_THAT(CallsOf(fake::Service::SetVariable)[0], HasSubstr(", 0x7, 0)"));
  }
  EXPECT_TRUE(Firmware.Events().empty());
  EXPECT_EQ(Sent(0), "");
}

INSTANTIATE_TEST_SUITE_P(Sizes, ImmediateRemoval,
                         ::testing::Values(ImmediateCase{"Sixteen", 16, true, 1},
                                           ImmediateCase{"Shorter", 5, true, 1},
                                           ImmediateCase{"Seventeen", 17, false, 0},
                                           ImmediateCase{"Absent", -1, false, 0}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(Removal, OtherStoredAttributesStillGetARequestWithSeven) {
  InstallVariableWriteProtocol();
  // Boot service access alone is 0x2, which differs from the 0x7 the driver passes.
  StoreMfgSystemUuid(16, EFI_VARIABLE_BOOTSERVICE_ACCESS);
  RemoveMfgSystemUuid();
  ASSERT_EQ(CallsOf(fake::Service::SetVariable).size(), 1u);
  EXPECT_THAT(CallsOf(fake::Service::SetVariable)[0], HasSubstr(", 0x7, 0)"));
  // The variable services refuse the mismatch; nothing is reported.
  EXPECT_TRUE(MfgSystemUuidPresent());
  EXPECT_EQ(Sent(0), "");
}

TEST_F(Removal, DeferredUntilTheProtocolIsInstalledThenOnEveryInstall) {
  StoreMfgSystemUuid(16);

  RemoveMfgSystemUuid();

  // Nothing touches variables yet; one signal event at TPL_CALLBACK waits for the protocol.
  EXPECT_EQ(Firmware.Count(fake::Service::GetVariable), 0u);
  EXPECT_TRUE(MfgSystemUuidPresent());
  ASSERT_EQ(Firmware.Events().size(), 1u);
  // A copy taken now, so its counters do not move; later checks look up the live record through
  // its event handle.
  fake::EventRecord Event = Firmware.Events()[0];
  EXPECT_EQ(Event.Type, EVT_NOTIFY_SIGNAL);
  EXPECT_EQ(Event.NotifyTpl, TPL_CALLBACK);
  EXPECT_EQ(Event.Context, nullptr);
  EXPECT_EQ(Firmware.Count(fake::Service::RegisterProtocolNotify), 1u);

  InstallVariableWriteProtocol();
  EXPECT_FALSE(MfgSystemUuidPresent());
  EXPECT_EQ(Firmware.Count(fake::Service::SetVariable), 1u);

  // A second instance: the notification runs again, finds nothing and stops there.
  InstallVariableWriteProtocol();
  // Two installations give two notifications and two reads, but still one SetVariable, since the
  // second read found no variable.
  EXPECT_EQ(Firmware.FindEvent(Event.Event)->NotifyCount, 2u);
  EXPECT_EQ(Firmware.Count(fake::Service::GetVariable), 2u);
  EXPECT_EQ(Firmware.Count(fake::Service::SetVariable), 1u);

  // A variable written again in between is deleted again by the next install.
  StoreMfgSystemUuid(8);
  InstallVariableWriteProtocol();
  EXPECT_FALSE(MfgSystemUuidPresent());
  // The event has to stay open after a deletion, or later installations would not reach the
  // notification.
  EXPECT_FALSE(Firmware.FindEvent(Event.Event)->Closed);
  EXPECT_TRUE(Firmware.Faults().empty());
  EXPECT_EQ(Sent(0), "");
}

TEST_F(Removal, AFailedEventCreationStillRegistersAndIsAssertedTwice) {
  StoreMfgSystemUuid(16);
  Firmware.FailNext(fake::Service::CreateEvent, EFI_OUT_OF_RESOURCES);

  RemoveMfgSystemUuid();

  EXPECT_EQ(Firmware.Count(fake::Service::RegisterProtocolNotify), 1u);
  // One breakpoint for the failed creation, one for the registration refused because it was given
  // no event.
  EXPECT_EQ(Machine->Debugger().Breakpoints(), 2u);
  std::string Text = Sent(0);
  // The match stops at the opening parenthesis, since the line number after it shifts with edits
  // to the driver.
  EXPECT_THAT(Text, HasSubstr("\r\nASSERT_EFI_ERROR (Status = Out of Resources)\r\n"
                              "ASSERT [Quorvel] Product/Driver/Quorvel/Quorvel.cpp("));
  EXPECT_THAT(Text, HasSubstr("): !EFI_ERROR (Status)\r\n"));

  InstallVariableWriteProtocol();
  EXPECT_TRUE(MfgSystemUuidPresent()) << "no event, so nothing removes it during this boot";
}

TEST_F(Removal, AVariableLargerThanTheBufferIsNotReadAgain) {
  StoreMfgSystemUuid(32);
  RemoveMfgSystemUuid();
  InstallVariableWriteProtocol();
  EXPECT_TRUE(MfgSystemUuidPresent());
  // The direct call defers without reading, so this single read comes from the notification; 32
  // bytes do not fit, and no retry or delete follows.
  EXPECT_EQ(Firmware.Count(fake::Service::GetVariable), 1u);
  EXPECT_EQ(Firmware.Count(fake::Service::SetVariable), 0u);
}

}  // namespace
}  // namespace quorvel_test
