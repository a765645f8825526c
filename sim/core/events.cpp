// Events, timers and TPLs: notifications queue by their TPL and run, highest first, as the
// current TPL drops below theirs; a notify function runs at its own TPL.
#include <algorithm>
#include <string>

#include "sim/core/platform.h"
#include "sim/core/platform_internal.h"
#include "sim/runtime/guid_text.h"

namespace sim {

namespace {
constexpr EFI_GUID gExitBootServicesGroup = EFI_EVENT_GROUP_EXIT_BOOT_SERVICES;
constexpr EFI_GUID gVirtualAddressChangeGroup = EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE;
constexpr uint64_t kTimerTickUs = 10000;  // a "next tick" trigger of 0 fires one tick later

// The event types UEFI defines; EVT_RUNTIME may be added to any of them.
bool IsValidEventType(UINT32 type) {
  // This type contains the EVT_RUNTIME bit itself. Masking it off below would leave a value that
  // no case accepts, so it is matched whole first.
  if (type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) return true;
  switch (type & ~EVT_RUNTIME) {
    case 0:
    case EVT_TIMER:
    case EVT_TIMER | EVT_NOTIFY_SIGNAL:
    case EVT_TIMER | EVT_NOTIFY_WAIT:
    case EVT_NOTIFY_SIGNAL:
    case EVT_NOTIFY_WAIT:
    case EVT_SIGNAL_EXIT_BOOT_SERVICES:
      return true;
    default:
      return false;
  }
}
}  // namespace

EFI_TPL Platform::RaiseTPL(EFI_TPL newTpl) {
  const EFI_TPL old = tpl_;
  // A refused request changes only the violation count and the notes. The caller still gets the
  // current level, so a matching RestoreTPL stays harmless.
  if (newTpl < tpl_ || newTpl > TPL_HIGH_LEVEL) {
    ++tplViolations_;
    Note("tpl", "RaiseTPL(" + std::to_string(newTpl) + ") at TPL " + std::to_string(tpl_) + " ignored");
    return old;
  }
  tpl_ = newTpl;
  return old;
}

void Platform::RestoreTPL(EFI_TPL oldTpl) {
  if (oldTpl > tpl_) {
    ++tplViolations_;
    Note("tpl", "RestoreTPL(" + std::to_string(oldTpl) + ") at TPL " + std::to_string(tpl_) + " ignored");
    return;
  }
  // Timer interrupts are masked at TPL_HIGH_LEVEL; what fell due meanwhile fires now.
  if (tpl_ == TPL_HIGH_LEVEL && oldTpl < TPL_HIGH_LEVEL) {
    tpl_ = TPL_HIGH_LEVEL;
    // While the level is TPL_HIGH_LEVEL, the raise and restore around each timer dispatch nothing,
    // so expired timers only queue their notifications. The loop below then runs them in priority
    // order with the rest.
    FireDueTimers();
  }
  // The search restarts from the top after each drained level, because a notify function may have
  // queued work at a higher one. Restoring to 4 with entries at 8 and 16 runs 16, then 8, then
  // settles at 4. Entries at or below oldTpl stay queued for a later drop.
  for (;;) {
    EFI_TPL highest = 0;
    for (EFI_TPL p = TPL_HIGH_LEVEL; p > oldTpl; --p)
      if (!pending_[p].empty()) {
        highest = p;
        break;
      }
    if (highest == 0) break;
    tpl_ = highest;
    DispatchNotifies(highest);
  }
  tpl_ = oldTpl;
}

void Platform::DispatchNotifies(EFI_TPL priority) {
  auto &queue = pending_[priority];
  while (!queue.empty()) {
    // The entry leaves the queue before its function runs, and the event is not touched after the
    // call, because the function may close it and free the record.
    Event *event = queue.front();
    queue.pop_front();
    event->queued = false;
    // A signal event is reset before its function runs, so the function may signal it again.
    if (event->type & EVT_NOTIFY_SIGNAL) event->signaled = false;
    const EFI_EVENT_NOTIFY notify = event->notify;
    VOID *context = const_cast<VOID *>(event->context);
    notify(event, context);
    if (tpl_ != priority) {
      ++tplViolations_;
      Note("tpl",
           "a notify function returned at TPL " + std::to_string(tpl_) + " instead of " + std::to_string(priority));
      // Forcing the level back lets the rest of this queue run at its own TPL.
      tpl_ = priority;
    }
  }
}

void Platform::QueueNotify(Event *event) {
  // An event sits in its queue at most once, and events of equal TPL run in the order they were
  // queued.
  if (event->queued) return;
  event->queued = true;
  pending_[event->notifyTpl].push_back(event);
}

void Platform::SignalOne(Event *event) {
  // Signals that arrive before the flag is reset merge into one. DispatchNotifies resets it for
  // events with EVT_NOTIFY_SIGNAL, CheckEvent for the others.
  if (event->signaled) return;
  event->signaled = true;
  if (event->type & EVT_NOTIFY_SIGNAL) QueueNotify(event);
}

Platform::Event *Platform::ToEvent(EFI_EVENT event) const {
  auto *e = static_cast<Event *>(event);
  // The handle is looked up by pointer value and not dereferenced, so a closed or foreign handle
  // gives nullptr instead of a read through it.
  return eventSet_.count(e) ? e : nullptr;
}

bool Platform::IsEvent(EFI_EVENT event) const {
  return ToEvent(event) != nullptr;
}

EFI_STATUS Platform::CreateEvent(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, const VOID *context,
                                 EFI_EVENT *event) {
  return CreateEventEx(type, notifyTpl, notify, context, nullptr, event);
}

EFI_STATUS Platform::CreateEventEx(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, const VOID *context,
                                   const EFI_GUID *group, EFI_EVENT *event) {
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  if (!IsValidEventType(type)) return EFI_INVALID_PARAMETER;
  std::optional<EFI_GUID> eventGroup;
  if (type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    // These types name their group themselves.
    if (group != nullptr) return EFI_INVALID_PARAMETER;
    eventGroup = type == EVT_SIGNAL_EXIT_BOOT_SERVICES ? gExitBootServicesGroup : gVirtualAddressChangeGroup;
  } else if (group != nullptr) {
    eventGroup = *group;
  }
  // Both group types above carry the signal bit, so they are checked here too. Events without a
  // notify bit may have a null function and any level.
  if (type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) {
    if (notify == nullptr || notifyTpl <= TPL_APPLICATION || notifyTpl >= TPL_HIGH_LEVEL) return EFI_INVALID_PARAMETER;
  }
  auto record = std::make_unique<Event>();
  record->type = type;
  record->notifyTpl = notifyTpl;
  record->notify = notify;
  record->context = context;
  record->group = eventGroup;
  Event *e = record.get();
  // events_ owns the record and keeps creation order; eventSet_ only indexes the pointer for
  // ToEvent. The two must change together.
  events_.push_back(std::move(record));
  eventSet_.insert(e);
  *event = e;
  return EFI_SUCCESS;
}

EFI_STATUS Platform::SignalEvent(EFI_EVENT event) {
  Event *e = ToEvent(event);
  if (e == nullptr) return EFI_INVALID_PARAMETER;
  // At TPL_HIGH_LEVEL signalling only queues, so no notify function can alter events_ during the
  // walk. The functions run in RestoreTPL, once the whole group has been signalled.
  const EFI_TPL old = RaiseTPL(TPL_HIGH_LEVEL);
  if (e->group) {
    // Signalling any member signals the whole group, in creation order.
    const EFI_GUID group = *e->group;
    for (auto &other : events_)
      if (other->group && *other->group == group) SignalOne(other.get());
  } else {
    SignalOne(e);
  }
  RestoreTPL(old);
  return EFI_SUCCESS;
}

// Signals a group by GUID alone, without a member event at hand; a group without members is no
// error.
void Platform::SignalEventGroup(const EFI_GUID &group) {
  Note("event", "signal group " + DescribeGuid(group));
  const EFI_TPL old = RaiseTPL(TPL_HIGH_LEVEL);
  for (auto &other : events_)
    if (other->group && *other->group == group) SignalOne(other.get());
  RestoreTPL(old);
}

EFI_STATUS Platform::CloseEvent(EFI_EVENT event) {
  Event *e = ToEvent(event);
  if (e == nullptr) return EFI_INVALID_PARAMETER;
  // A queued event must leave its queue before the record is freed, or DispatchNotifies would
  // follow a dangling pointer.
  if (e->queued) {
    auto &queue = pending_[e->notifyTpl];
    queue.erase(std::remove(queue.begin(), queue.end(), e), queue.end());
  }
  // A protocol notification dies with its event.
  registrations_.remove_if([e](const std::unique_ptr<Registration> &r) { return r->event == e; });
  eventSet_.erase(e);
  events_.remove_if([e](const std::unique_ptr<Event> &r) { return r.get() == e; });
  return EFI_SUCCESS;
}

EFI_STATUS Platform::CheckEvent(EFI_EVENT event) {
  Event *e = ToEvent(event);
  if (e == nullptr || (e->type & EVT_NOTIFY_SIGNAL)) return EFI_INVALID_PARAMETER;
  if (!e->signaled && (e->type & EVT_NOTIFY_WAIT)) {
    // A wait event's function is its chance to signal it.
    const EFI_TPL old = RaiseTPL(TPL_HIGH_LEVEL);
    // Restoring the TPL runs the function before the test below, provided the caller's level is
    // lower than the event's. Otherwise it stays queued until the level drops.
    QueueNotify(e);
    RestoreTPL(old);
    if (ToEvent(event) == nullptr) return EFI_NOT_READY;  // closed by its own notify function
  }
  if (e->signaled) {
    // A successful check consumes the signal.
    e->signaled = false;
    return EFI_SUCCESS;
  }
  return EFI_NOT_READY;
}

EFI_STATUS Platform::SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 triggerTime) {
  Event *e = ToEvent(event);
  if (e == nullptr || !(e->type & EVT_TIMER) || type > TimerRelative) return EFI_INVALID_PARAMETER;
  if (type == TimerCancel) {
    // Cancelling only disarms the timer; a signal or notification it has already caused remains.
    e->armed = false;
    return EFI_SUCCESS;
  }
  // 100 ns units, rounded up to whole microseconds; 0 means the next tick.
  uint64_t us = triggerTime / 10 + (triggerTime % 10 != 0);
  // A trigger of 25 units gives 3 us. Since us is never 0 from here on, a periodUs of 0 can mean
  // one-shot, and the catch-up loop in FireDueTimers always moves forward.
  if (us == 0) us = kTimerTickUs;
  e->armed = true;
  e->dueUs = clock_.NowUs() + us;
  e->periodUs = type == TimerPeriodic ? us : 0;
  e->armSequence = ++timerSequence_;
  return EFI_SUCCESS;
}

// The time returned may already be past when timers were held back at TPL_HIGH_LEVEL; AdvanceTo
// ignores such a value, so the clock never steps back.
std::optional<uint64_t> Platform::NextTimerDue() const {
  std::optional<uint64_t> due;
  for (const auto &e : events_)
    if (e->armed && (!due || e->dueUs < *due)) due = e->dueUs;
  return due;
}

void Platform::FireDueTimers() {
  // One timer at a time, earliest (then first armed) first; a notify may re-arm or close.
  for (;;) {
    Event *next = nullptr;
    for (auto &e : events_)
      if (e->armed && e->dueUs <= clock_.NowUs() &&
          (next == nullptr || e->dueUs < next->dueUs ||
           (e->dueUs == next->dueUs && e->armSequence < next->armSequence)))
        next = e.get();
    if (next == nullptr) return;
    // The timer is updated before it is signalled, so a SetTimer call from its notify function is
    // not overwritten. Due at 100 with period 50 and the clock at 230, it moves to 250.
    if (next->periodUs != 0) {
      // A periodic timer that fell behind fires once and catches up.
      while (next->dueUs <= clock_.NowUs()) next->dueUs += next->periodUs;
    } else {
      next->armed = false;
    }
    const EFI_TPL old = RaiseTPL(TPL_HIGH_LEVEL);
    SignalOne(next);
    // When this drops below TPL_HIGH_LEVEL, RestoreTPL calls FireDueTimers again, so the other due
    // timers are signalled before any notification runs. The list is therefore searched afresh
    // each round.
    RestoreTPL(old);
  }
}

EFI_STATUS Platform::Stall(UINTN us) {
  for (auto &observer : stallObservers_) observer(us);
  const uint64_t now = clock_.NowUs();
  // The sum saturates instead of wrapping, so a huge stall still trips the time limit.
  const uint64_t target = us > UINT64_MAX - now ? UINT64_MAX : now + us;
  if (target > timeLimitUs_) {
    clock_.AdvanceTo(timeLimitUs_);
    Hang("virtual time limit passed in Stall");
  }
  // The clock steps from one due time to the next, so notify functions run at the time they were
  // due and not at the end of the stall.
  for (;;) {
    const auto due = NextTimerDue();
    if (!due || *due > target) break;
    clock_.AdvanceTo(*due);
    if (tpl_ < TPL_HIGH_LEVEL)
      FireDueTimers();
    else
      break;  // interrupts masked: the timers fire when the TPL drops
  }
  clock_.AdvanceTo(target);
  if (tpl_ < TPL_HIGH_LEVEL) FireDueTimers();
  return EFI_SUCCESS;
}

EFI_STATUS Platform::WaitForEvent(UINTN count, EFI_EVENT *events, UINTN *index) {
  if (count == 0 || events == nullptr || index == nullptr) return EFI_INVALID_PARAMETER;
  if (tpl_ != TPL_APPLICATION) return EFI_UNSUPPORTED;
  const uint64_t deadline = std::min(timeLimitUs_, clock_.NowUs() + waitLimitUs_);
  uint64_t idleRounds = 0;
  for (;;) {
    for (UINTN i = 0; i < count; ++i) {
      const EFI_STATUS status = CheckEvent(events[i]);
      // An invalid event also ends the wait, with its index and error reported. When several are
      // signalled, the lowest index wins and the others keep their signals.
      if (status != EFI_NOT_READY) {
        *index = i;
        return status;
      }
    }
    bool progress = false;
    // The call comes first in the expression so that every hook runs, even after an earlier one
    // reported progress.
    for (auto &hook : idleHooks_) progress = hook() || progress;
    // Progress rechecks the events without moving the clock. After 999999 such rounds in a row the
    // next one goes on to the timers, so hooks that keep reporting progress cannot freeze virtual
    // time.
    if (progress && ++idleRounds < 1000000) continue;
    idleRounds = 0;
    const auto due = NextTimerDue();
    if (!due) Hang("WaitForEvent: no timer armed and nothing else can signal");
    if (*due > deadline) {
      clock_.AdvanceTo(deadline);
      Hang("WaitForEvent: nothing signalled within the wait limit");
    }
    clock_.AdvanceTo(*due);
    FireDueTimers();
  }
}

}  // namespace sim
