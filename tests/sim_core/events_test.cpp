// TPL rules and event notification order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/core/platform.h"

namespace {

using sim::Platform;

// The log that all probes of one test share. Entries read "name@TPL", so one comparison checks
// both the order of the notifies and the level each ran at.
struct Recorder {
  Platform *platform;
  std::vector<std::string> order;
};

// The context of one event. Make passes its address to the platform, so a probe has to outlive any
// notify of its event.
struct Probe {
  Recorder *recorder;
  std::string name;
  EFI_EVENT chain = nullptr;  // signalled from inside this notify
};

VOID EFIAPI RecordNotify(EFI_EVENT, VOID *context) {
  auto *probe = static_cast<Probe *>(context);
  // CurrentTpl is read inside the notify, so the entry shows the level it really runs at: 8 for
  // TPL_CALLBACK, 16 for TPL_NOTIFY.
  probe->recorder->order.push_back(probe->name + "@" + std::to_string(probe->recorder->platform->CurrentTpl()));
  // Signalled after the entry is logged, so a notify that preempts this one still appears behind
  // it.
  if (probe->chain != nullptr) (void)probe->recorder->platform->SignalEvent(probe->chain);
}

class EventTest : public ::testing::Test {
 protected:
  // Fills in the probe's recorder, which is why tests can leave it null. The check is an EXPECT
  // because gtest's ASSERT macros cannot be used in a function that returns a value; on failure
  // the caller may get a null event.
  EFI_EVENT Make(Probe &probe, EFI_TPL tpl, const EFI_GUID *group = nullptr, UINT32 type = EVT_NOTIFY_SIGNAL) {
    probe.recorder = &rec;
    EFI_EVENT e = nullptr;
    EXPECT_EQ(p.CreateEventEx(type, tpl, RecordNotify, &probe, group, &e), EFI_SUCCESS);
    return e;
  }
  Platform p;
  Recorder rec{&p, {}};
};

TEST_F(EventTest, PendingNotifiesRunHighestTplFirstWhenTplDrops) {
  Probe a{nullptr, "a"}, b{nullptr, "b"}, c{nullptr, "c"};
  EFI_EVENT ea = Make(a, TPL_CALLBACK), eb = Make(b, TPL_NOTIFY), ec = Make(c, TPL_CALLBACK);
  // At TPL_HIGH_LEVEL none of the three notifies can run, so the signals only queue them.
  const EFI_TPL old = p.RaiseTPL(TPL_HIGH_LEVEL);
  ASSERT_EQ(old, static_cast<EFI_TPL>(TPL_APPLICATION));
  ASSERT_EQ(p.SignalEvent(ea), EFI_SUCCESS);
  ASSERT_EQ(p.SignalEvent(eb), EFI_SUCCESS);
  ASSERT_EQ(p.SignalEvent(ec), EFI_SUCCESS);
  EXPECT_TRUE(rec.order.empty());
  // Dropping to TPL_NOTIFY releases nothing yet: none is above TPL_NOTIFY.
  p.RestoreTPL(TPL_NOTIFY);
  EXPECT_TRUE(rec.order.empty());
  // Only notifies strictly above the new level are released: b at 16 runs, while a and c at 8 stay
  // queued.
  p.RestoreTPL(TPL_CALLBACK);
  EXPECT_EQ(rec.order, (std::vector<std::string>{"b@16"}));
  p.RestoreTPL(TPL_APPLICATION);
  // Within one level the order is that of the signals, so a runs before c.
  EXPECT_EQ(rec.order, (std::vector<std::string>{"b@16", "a@8", "c@8"}));
  EXPECT_EQ(p.CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
}

TEST_F(EventTest, SignalBelowTheNotifyTplRunsAtOnceAndAtOrAboveItWaits) {
  Probe a{nullptr, "a"};
  EFI_EVENT ea = Make(a, TPL_CALLBACK);
  ASSERT_EQ(p.SignalEvent(ea), EFI_SUCCESS);
  EXPECT_EQ(rec.order, (std::vector<std::string>{"a@8"}));
  const EFI_TPL old = p.RaiseTPL(TPL_CALLBACK);
  ASSERT_EQ(p.SignalEvent(ea), EFI_SUCCESS);
  ASSERT_EQ(p.SignalEvent(ea), EFI_SUCCESS);  // already pending: queued once
  EXPECT_EQ(rec.order.size(), 1u);
  p.RestoreTPL(old);
  // Two signals while the notify was pending give one run, and a notify that has run can be queued
  // again.
  EXPECT_EQ(rec.order, (std::vector<std::string>{"a@8", "a@8"}));
}

TEST_F(EventTest, NotifySignallingOthersRunsHigherAtOnceAndEqualAfterItself) {
  Probe inner{nullptr, "notify-level"}, same{nullptr, "callback-level"}, outer{nullptr, "outer"};
  EFI_EVENT eInner = Make(inner, TPL_NOTIFY);
  EFI_EVENT eSame = Make(same, TPL_CALLBACK);
  // outer signals `same` first, then `inner`: inner preempts, same waits for outer to return.
  Probe outer2{nullptr, "outer2"};
  // The chains may be set after the probes exist but must be in place before the TPL drops,
  // because RecordNotify reads them when it runs.
  outer.chain = eSame;
  EFI_EVENT eOuter = Make(outer, TPL_CALLBACK);
  outer2.chain = eInner;
  EFI_EVENT eOuter2 = Make(outer2, TPL_CALLBACK);
  const EFI_TPL old = p.RaiseTPL(TPL_HIGH_LEVEL);
  ASSERT_EQ(p.SignalEvent(eOuter), EFI_SUCCESS);
  ASSERT_EQ(p.SignalEvent(eOuter2), EFI_SUCCESS);
  p.RestoreTPL(old);
  // Both outer notifies are queued at 8. The first queues "callback-level" behind outer2; outer2
  // then signals "notify-level", which at 16 runs before outer2 returns. Only after that does
  // "callback-level" get its turn.
  EXPECT_EQ(rec.order, (std::vector<std::string>{"outer@8", "outer2@8", "notify-level@16", "callback-level@8"}));
}

TEST_F(EventTest, ClosingAPendingEventDropsItsNotification) {
  Probe a{nullptr, "a"}, b{nullptr, "b"};
  EFI_EVENT ea = Make(a, TPL_CALLBACK), eb = Make(b, TPL_CALLBACK);
  // Raising to the events' own level is enough to hold their notifies back.
  const EFI_TPL old = p.RaiseTPL(TPL_CALLBACK);
  ASSERT_EQ(p.SignalEvent(ea), EFI_SUCCESS);
  ASSERT_EQ(p.SignalEvent(eb), EFI_SUCCESS);
  ASSERT_EQ(p.CloseEvent(ea), EFI_SUCCESS);
  p.RestoreTPL(old);
  EXPECT_EQ(rec.order, (std::vector<std::string>{"b@8"}));
  // Once closed, the handle is refused by both calls, so a second close is an error and not a
  // silent success.
  EXPECT_EQ(p.SignalEvent(ea), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p.CloseEvent(ea), EFI_INVALID_PARAMETER);
}

TEST_F(EventTest, SignallingAnyGroupMemberSignalsTheWholeGroup) {
  static constexpr EFI_GUID kReadyToBoot = EFI_EVENT_GROUP_READY_TO_BOOT;
  static constexpr EFI_GUID kEndOfDxe = EFI_EVENT_GROUP_END_OF_DXE;
  static constexpr EFI_GUID kExitBootServices = EFI_EVENT_GROUP_EXIT_BOOT_SERVICES;
  Probe r1{nullptr, "r1"}, r2{nullptr, "r2"}, eod{nullptr, "eod"}, ebs{nullptr, "ebs"}, lone{nullptr, "lone"};
  EFI_EVENT er1 = Make(r1, TPL_CALLBACK, &kReadyToBoot);
  // The handle is not kept, as this event is reached only through its group.
  Make(r2, TPL_NOTIFY, &kReadyToBoot);
  Make(eod, TPL_CALLBACK, &kEndOfDxe);
  Make(ebs, TPL_NOTIFY, nullptr, EVT_SIGNAL_EXIT_BOOT_SERVICES);  // joins its group by type
  Make(lone, TPL_CALLBACK);
  ASSERT_EQ(p.SignalEvent(er1), EFI_SUCCESS);
  // r2 runs first although r1 was the one signalled: the whole group is queued before any notify
  // runs, and then the higher level wins.
  EXPECT_EQ(rec.order, (std::vector<std::string>{"r2@16", "r1@8"}));
  rec.order.clear();
  // Signals a group by its GUID, without needing the handle of a member.
  p.SignalEventGroup(kEndOfDxe);
  p.SignalEventGroup(kExitBootServices);
  EXPECT_EQ(rec.order, (std::vector<std::string>{"eod@8", "ebs@16"}));
  // A group type may not also name a group.
  EFI_EVENT e;
  EXPECT_EQ(p.CreateEventEx(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, RecordNotify, &lone, &kEndOfDxe, &e),
            EFI_INVALID_PARAMETER);
}

TEST_F(EventTest, CreateEventRejectsBadTypesAndTpls) {
  // In order: both notify kinds at once, a notify TPL that is not above TPL_APPLICATION, one that
  // is not below TPL_HIGH_LEVEL, a notify type without a function, and an undefined type bit.
  struct Case {
    UINT32 type;
    EFI_TPL tpl;
    bool withNotify;
  } const cases[] = {
      {EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, true},
      {EVT_NOTIFY_SIGNAL, TPL_APPLICATION, true},
      {EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, true},
      {EVT_NOTIFY_WAIT, TPL_CALLBACK, false},
      {0x00000001u, TPL_CALLBACK, true},
  };
  Probe probe{&rec, "x"};
  for (const auto &c : cases) {
    EFI_EVENT e = nullptr;
    EXPECT_EQ(p.CreateEvent(c.type, c.tpl, c.withNotify ? RecordNotify : nullptr, &probe, &e), EFI_INVALID_PARAMETER)
        << std::hex << c.type << " at " << c.tpl;
  }
  // The type is valid here and the timer test creates the same event; it is the null output
  // pointer that gets refused.
  EXPECT_EQ(p.CreateEvent(EVT_TIMER, 0, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(EventTest, TplMayOnlyBeRaisedUpAndRestoredDown) {
  const EFI_TPL old = p.RaiseTPL(TPL_NOTIFY);
  // Raising from 16 to 8 leaves the level alone, returns the current one and counts a violation.
  // The upward restore below counts the second, and the proper restore at the end adds none.
  EXPECT_EQ(p.RaiseTPL(TPL_CALLBACK), static_cast<EFI_TPL>(TPL_NOTIFY));
  EXPECT_EQ(p.CurrentTpl(), static_cast<EFI_TPL>(TPL_NOTIFY));
  p.RestoreTPL(TPL_HIGH_LEVEL);
  EXPECT_EQ(p.CurrentTpl(), static_cast<EFI_TPL>(TPL_NOTIFY));
  EXPECT_EQ(p.TplViolations(), 2u);
  p.RestoreTPL(old);
  EXPECT_EQ(p.TplViolations(), 2u);
}

TEST_F(EventTest, TimersFireOnTheVirtualClock) {
  Probe tick{nullptr, "tick"};
  EFI_EVENT periodic = Make(tick, TPL_CALLBACK, nullptr, EVT_TIMER | EVT_NOTIFY_SIGNAL);
  // Timer periods are in units of 100 ns while Stall takes microseconds, hence the extra factor of
  // 10.
  ASSERT_EQ(p.SetTimer(periodic, TimerPeriodic, 10 * 1000 * 10), EFI_SUCCESS);  // 10 ms
  ASSERT_EQ(p.Stall(35 * 1000), EFI_SUCCESS);
  // In 35 ms the timer falls due at 10, 20 and 30 ms.
  EXPECT_EQ(rec.order.size(), 3u);
  EXPECT_EQ(p.Clock().NowUs(), 35000u);

  // A timer falling due while the TPL is at its level fires once the TPL drops.
  const EFI_TPL old = p.RaiseTPL(TPL_CALLBACK);
  // The clock goes from 35 to 45 ms, past the expiry at 40 ms, but a TPL_CALLBACK notify cannot
  // run at that same level.
  ASSERT_EQ(p.Stall(10 * 1000), EFI_SUCCESS);
  EXPECT_EQ(rec.order.size(), 3u);
  p.RestoreTPL(old);
  EXPECT_EQ(rec.order.size(), 4u);
  ASSERT_EQ(p.SetTimer(periodic, TimerCancel, 0), EFI_SUCCESS);
  ASSERT_EQ(p.Stall(100 * 1000), EFI_SUCCESS);
  EXPECT_EQ(rec.order.size(), 4u);

  // WaitForEvent moves the clock to the timer that ends the wait.
  EFI_EVENT oneShot = nullptr;
  // Has no notify function, so it can be both waited on and checked.
  ASSERT_EQ(p.CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &oneShot), EFI_SUCCESS);
  ASSERT_EQ(p.SetTimer(oneShot, TimerRelative, 2500 * 10), EFI_SUCCESS);
  const uint64_t before = p.Clock().NowUs();
  UINTN index = 99;
  EFI_EVENT waitList[] = {oneShot};
  ASSERT_EQ(p.WaitForEvent(1, waitList, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(p.Clock().NowUs() - before, 2500u);
  EXPECT_EQ(p.CheckEvent(oneShot), EFI_NOT_READY);           // the wait consumed the signal
  EXPECT_EQ(p.CheckEvent(periodic), EFI_INVALID_PARAMETER);  // a notify-signal event
  EXPECT_EQ(p.SetTimer(Make(tick, TPL_CALLBACK), TimerRelative, 1), EFI_INVALID_PARAMETER);  // no EVT_TIMER

  // Only at TPL_APPLICATION.
  const EFI_TPL raised = p.RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(p.WaitForEvent(1, waitList, &index), EFI_UNSUPPORTED);
  p.RestoreTPL(raised);
}

// A wait event's notify runs only while it is waited on (and may signal it then); a
// notify-signal event cannot be waited on at all.
TEST_F(EventTest, WaitEventsNotifyWhileWaitedOnAndSignalEventsCannotBeWaitedOn) {
  Probe waiter{nullptr, "wait"};
  EFI_EVENT wait = Make(waiter, TPL_CALLBACK, nullptr, EVT_NOTIFY_WAIT);
  Probe signal{nullptr, "signal"};
  EFI_EVENT notifySignal = Make(signal, TPL_CALLBACK);

  ASSERT_EQ(p.SignalEvent(notifySignal), EFI_SUCCESS);
  // The signal above ran at once and logged an entry; clearing it leaves only what the waits
  // cause.
  rec.order.clear();
  UINTN index = 99;
  EFI_EVENT mixed[] = {wait, notifySignal};
  EXPECT_EQ(p.WaitForEvent(2, mixed, &index), EFI_INVALID_PARAMETER);
  // On failure the index names the entry that cannot be waited on. Entry 0 was examined first,
  // which is why its notify ran.
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(rec.order, (std::vector<std::string>{"wait@8"}));  // checked once, found not signalled

  // The event chains to itself: checking it runs the notify, the notify signals it, and the wait
  // ends without a timer.
  waiter.chain = wait;  // from now on its notify signals it
  index = 99;
  EXPECT_EQ(p.WaitForEvent(1, &wait, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(rec.order, (std::vector<std::string>{"wait@8", "wait@8"}));
}

}  // namespace
