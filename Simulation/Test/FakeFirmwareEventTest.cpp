// The fake firmware's events and task priority levels: protocol notifications are signalled by
// each install and run at their own TPL once the TPL drops below it, as firmware runs them.
#include "Simulation/FakeFirmware/FakeFirmware.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr EFI_GUID ALPHA_GUID = {
    0x1A2B3C4D, 0x0001, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
constexpr EFI_GUID BETA_GUID = {
    0x1A2B3C4D, 0x0002, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}};

// Passed as a notification's context: each run writes down the event and the TPL it ran at,
// then runs Then (if set) inside the notification.
struct NotifyProbe {
  const char *Label = "";
  std::vector<EFI_EVENT> Events;
  std::vector<EFI_TPL> Tpls;
  std::vector<const char *> *Order = nullptr;
  std::function<void()> Then;

  static VOID EFIAPI Notify(EFI_EVENT Event, VOID *Context) {
    auto *Probe = static_cast<NotifyProbe *>(Context);
    Probe->Events.push_back(Event);
    Probe->Tpls.push_back(fake::Firmware::Current()->CurrentTpl());
    if (Probe->Order != nullptr) {
      Probe->Order->push_back(Probe->Label);
    }
    if (Probe->Then) {
      Probe->Then();
    }
  }
};

class FakeFirmwareEvents : public ::testing::Test {
 protected:
  // A notify-signal event registered for Guid's installs, with Probe as its context.
  EFI_EVENT Watch(const EFI_GUID &Guid, NotifyProbe &Probe, EFI_TPL Tpl, VOID **Registration) {
    EFI_EVENT Event = nullptr;
    EXPECT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, Tpl, &NotifyProbe::Notify, &Probe, &Event),
              EFI_SUCCESS);
    EXPECT_EQ(Bs->RegisterProtocolNotify(&Guid, Event, Registration), EFI_SUCCESS);
    return Event;
  }

  EFI_STATUS Install(const EFI_GUID &Guid, void *Interface) {
    EFI_HANDLE Handle = nullptr;
    return Bs->InstallProtocolInterface(&Handle, &Guid, EFI_NATIVE_INTERFACE, Interface);
  }

  fake::Firmware Fw;
  EFI_BOOT_SERVICES *Bs = Fw.BootServices();
};

TEST_F(FakeFirmwareEvents, InstallSignalsTheNotificationWhichRunsAtCallbackOnceTheTplDrops) {
  NotifyProbe Probe;
  VOID *Registration = nullptr;
  EFI_EVENT Event = Watch(ALPHA_GUID, Probe, TPL_CALLBACK, &Registration);
  int First = 1;
  int Second = 2;
  std::vector<void *> Located;
  Probe.Then = [&] {
    // Inside the notification, the registration hands out each new interface once.
    void *Interface = &Probe;
    while (Bs->LocateProtocol(&ALPHA_GUID, Registration, &Interface) == EFI_SUCCESS) {
      Located.push_back(Interface);
    }
    EXPECT_EQ(Interface, nullptr);
  };

  // Installs while the caller is at TPL_NOTIFY only queue it, however many there are.
  EXPECT_EQ(Bs->RaiseTPL(TPL_NOTIFY), TPL_APPLICATION);
  ASSERT_EQ(Install(ALPHA_GUID, &First), EFI_SUCCESS);
  ASSERT_EQ(Install(ALPHA_GUID, &Second), EFI_SUCCESS);
  EXPECT_TRUE(Probe.Events.empty());
  EXPECT_EQ(Fw.FindEvent(Event)->SignalCount, 2u);

  Bs->RestoreTPL(TPL_APPLICATION);
  ASSERT_EQ(Probe.Events.size(), 1u);
  EXPECT_EQ(Probe.Events[0], Event);
  EXPECT_EQ(Probe.Tpls[0], TPL_CALLBACK);
  EXPECT_EQ(Located, (std::vector<void *>{&First, &Second}));
  EXPECT_EQ(Fw.CurrentTpl(), TPL_APPLICATION);

  // At TPL_APPLICATION an install runs the notification before the install returns; other
  // GUIDs do not signal it.
  int Third = 3;
  ASSERT_EQ(Install(BETA_GUID, &Third), EFI_SUCCESS);
  EXPECT_EQ(Probe.Events.size(), 1u);
  ASSERT_EQ(Install(ALPHA_GUID, &Third), EFI_SUCCESS);
  EXPECT_EQ(Probe.Events.size(), 2u);
  EXPECT_EQ(Located.back(), &Third);

  // The log reads in call order: RestoreTPL comes before the calls its notification made.
  std::vector<std::string> Texts;
  for (const fake::ServiceCall &Call : Fw.Calls()) {
    Texts.push_back(Call.Text);
  }
  auto Restore = std::find(Texts.begin(), Texts.end(), "RestoreTPL(4)");
  ASSERT_NE(Restore, Texts.end());
  EXPECT_EQ(Restore[1].rfind("LocateProtocol({1A2B3C4D-0001-4000-8000-000000000001}, ", 0), 0u)
      << Restore[1];
  EXPECT_TRUE(Fw.Faults().empty());
}

TEST_F(FakeFirmwareEvents, HigherTplNotificationsRunFirstAndOnlyAboveTheCurrentTpl) {
  std::vector<const char *> Order;
  NotifyProbe Callback;
  NotifyProbe Notify;
  Callback.Label = "callback";
  Notify.Label = "notify";
  Callback.Order = &Order;
  Notify.Order = &Order;
  VOID *Registration = nullptr;
  Watch(ALPHA_GUID, Callback, TPL_CALLBACK, &Registration);
  Watch(ALPHA_GUID, Notify, TPL_NOTIFY, &Registration);

  // A test standing in for a caller already at TPL_NOTIFY: neither may run yet.
  Fw.SetCurrentTpl(TPL_NOTIFY);
  int Interface = 0;
  ASSERT_EQ(Install(ALPHA_GUID, &Interface), EFI_SUCCESS);
  EXPECT_TRUE(Order.empty());
  // Down to TPL_CALLBACK: only the TPL_NOTIFY one is above it.
  Fw.SetCurrentTpl(TPL_CALLBACK);
  EXPECT_EQ(Order, (std::vector<const char *>{"notify"}));
  EXPECT_EQ(Notify.Tpls, (std::vector<EFI_TPL>{TPL_NOTIFY}));
  Fw.SetCurrentTpl(TPL_APPLICATION);
  EXPECT_EQ(Order, (std::vector<const char *>{"notify", "callback"}));

  // Both pending at once: the TPL_NOTIFY one first although it was created second.
  Order.clear();
  ASSERT_EQ(Install(ALPHA_GUID, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Order, (std::vector<const char *>{"notify", "callback"}));
}

TEST_F(FakeFirmwareEvents, ClosedEventIsNoLongerNotifiedOrAccepted) {
  NotifyProbe Probe;
  VOID *Registration = nullptr;
  EFI_EVENT Event = Watch(ALPHA_GUID, Probe, TPL_CALLBACK, &Registration);
  ASSERT_EQ(Bs->CloseEvent(Event), EFI_SUCCESS);
  int Interface = 0;
  ASSERT_EQ(Install(ALPHA_GUID, &Interface), EFI_SUCCESS);
  EXPECT_TRUE(Probe.Events.empty());
  EXPECT_EQ(Bs->SignalEvent(Event), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->CloseEvent(Event), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Fw.FindEvent(Event)->Closed);
}

TEST_F(FakeFirmwareEvents, SignalEventRunsTheNotificationWithItsContext) {
  NotifyProbe Probe;
  EFI_EVENT Event = nullptr;
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &NotifyProbe::Notify, &Probe, &Event),
            EFI_SUCCESS);
  ASSERT_EQ(Bs->SignalEvent(Event), EFI_SUCCESS);
  EXPECT_EQ(Probe.Events, (std::vector<EFI_EVENT>{Event}));
  EXPECT_EQ(Probe.Tpls, (std::vector<EFI_TPL>{TPL_NOTIFY}));
  fake::EventRecord Record = *Fw.FindEvent(Event);
  EXPECT_EQ(Record.NotifyCount, 1u);
  EXPECT_EQ(Record.Context, &Probe);
  EXPECT_EQ(Record.Function, &NotifyProbe::Notify);
}

TEST_F(FakeFirmwareEvents, CreateEventValidatesTypeTplAndArguments) {
  struct Case {
    const char *Name;
    UINT32 Type;
    EFI_TPL Tpl;
    bool WithFunction;
    bool WithEventOut;
    EFI_STATUS Expected;
  };
  const Case Cases[] = {
      {"SignalAtCallback", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, true, EFI_SUCCESS},
      {"SignalAtNotify", EVT_NOTIFY_SIGNAL, TPL_NOTIFY, true, true, EFI_SUCCESS},
      {"PlainEventNeedsNoFunction", 0, TPL_APPLICATION, false, true, EFI_SUCCESS},
      {"SignalWithoutFunction", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, false, true,
       EFI_INVALID_PARAMETER},
      {"SignalAndWaitTogether", EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, true, true,
       EFI_INVALID_PARAMETER},
      {"SignalAtApplication", EVT_NOTIFY_SIGNAL, TPL_APPLICATION, true, true,
       EFI_INVALID_PARAMETER},
      {"SignalAtHighLevel", EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, true, true, EFI_INVALID_PARAMETER},
      {"NoEventOut", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, false, EFI_INVALID_PARAMETER},
      {"UnknownTypeBit", 0x00000800, TPL_CALLBACK, true, true, EFI_INVALID_PARAMETER},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    size_t Before = Fw.Events().size();
    EFI_EVENT Event = nullptr;
    EFI_STATUS Status =
        Bs->CreateEvent(C.Type, C.Tpl, C.WithFunction ? &NotifyProbe::Notify : nullptr, nullptr,
                        C.WithEventOut ? &Event : nullptr);
    EXPECT_EQ(Status, C.Expected);
    EXPECT_EQ(Fw.Events().size(), Before + (C.Expected == EFI_SUCCESS ? 1 : 0));
    EXPECT_EQ(Event != nullptr, C.Expected == EFI_SUCCESS);
  }
}

TEST_F(FakeFirmwareEvents, RaiseAndRestoreFollowTheTplRulesAndRecordViolations) {
  EXPECT_EQ(Fw.CurrentTpl(), TPL_APPLICATION);
  EXPECT_EQ(Bs->RaiseTPL(TPL_CALLBACK), TPL_APPLICATION);
  EXPECT_EQ(Bs->RaiseTPL(TPL_NOTIFY), TPL_CALLBACK);
  EXPECT_EQ(Bs->RaiseTPL(TPL_NOTIFY), TPL_NOTIFY);  // raising to the same level is allowed
  Bs->RestoreTPL(TPL_CALLBACK);
  Bs->RestoreTPL(TPL_APPLICATION);
  EXPECT_EQ(Fw.CurrentTpl(), TPL_APPLICATION);
  EXPECT_TRUE(Fw.Faults().empty());

  EXPECT_EQ(Bs->RaiseTPL(TPL_NOTIFY), TPL_APPLICATION);
  EXPECT_EQ(Bs->RaiseTPL(TPL_CALLBACK), TPL_NOTIFY);  // lowering through RaiseTPL
  EXPECT_EQ(Fw.Faults().size(), 1u);
  Bs->RestoreTPL(TPL_NOTIFY);  // raising through RestoreTPL
  EXPECT_EQ(Fw.Faults().size(), 2u);
  EXPECT_EQ(Fw.Count(fake::Service::RaiseTpl), 5u);
  EXPECT_EQ(Fw.Calls().front().Text, "RaiseTPL(8) -> 4");
}

TEST_F(FakeFirmwareEvents, NotificationThatLeavesTheTplRaisedIsAFault) {
  NotifyProbe Probe;
  Probe.Then = [&] { Bs->RaiseTPL(TPL_NOTIFY); };
  VOID *Registration = nullptr;
  Watch(ALPHA_GUID, Probe, TPL_CALLBACK, &Registration);
  int Interface = 0;
  ASSERT_EQ(Install(ALPHA_GUID, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Fw.Faults().size(), 1u);
  EXPECT_EQ(Fw.CurrentTpl(), TPL_APPLICATION);
}

}  // namespace
