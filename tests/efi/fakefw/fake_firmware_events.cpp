// The fake firmware's events, timers in virtual time and task priority
// levels.
#include "fake_firmware_internal.h"

#include <memory>
#include <vector>

namespace fakefw {

// Keeps the events as heap records in events_, whose addresses serve as the EFI_EVENT handles, and
// runs their timers without real waiting. Services turn a handle into its record through
// find_event, then change its flags or timer fields. WaitForEvent moves time_100ns_ forward by the
// delay of the timer it picks, so a test with long timeouts finishes at once. Closed records stay
// in the list, which lets tests inspect them and keeps their addresses from being reused.
event_record* fake_firmware::impl::find_event(fake_firmware& f, EFI_EVENT e) {
    for (auto& rec : f.events_) {
        // Compares addresses and does not dereference the handle, so null, stale or made-up
        // handles simply find nothing. A closed event counts as not found.
        if (rec.get() == e && !rec->closed) {
            return rec.get();
        }
    }
    return nullptr;
}

// Shared by CreateEvent, which passes a null group, and CreateEventEx. The group GUID is copied
// into the record, so the caller's copy may go away afterwards.
EFI_STATUS fake_firmware::impl::create_event(fake_firmware& f, UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, VOID* ctx,
                                             const EFI_GUID* group, EFI_EVENT* event) {
    if (event == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    // Both notify types need a function to call; a plain event or a pure timer may have none.
    if ((type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != 0 && fn == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    // An event is notified either when waited on or when signalled, not both.
    if ((type & EVT_NOTIFY_WAIT) != 0 && (type & EVT_NOTIFY_SIGNAL) != 0) {
        return EFI_INVALID_PARAMETER;
    }
    auto rec = std::make_unique<event_record>();
    *rec = event_record{type, tpl, fn, ctx, group != nullptr, group ? *group : EFI_GUID{}, false, TimerCancel, 0,
                        false};
    *event = rec.get();
    // The handle was taken from rec before this move, which leaves rec empty.
    f.events_.push_back(std::move(rec));
    return EFI_SUCCESS;
}

// Runs the notify function right here, inside the service that signals, with no queue and no look
// at the event's task priority level.
void fake_firmware::impl::signal(event_record* e) {
    e->signaled = true;
    if ((e->type & EVT_NOTIFY_SIGNAL) != 0 && e->notify != nullptr) {
        e->notify(e, e->context);
    }
}

namespace {
using I = fake_firmware::impl;

EFI_TPL EFIAPI s_raise_tpl(EFI_TPL t) {
    EFI_TPL old = TPL_APPLICATION;
    I::run(svc::RaiseTPL, {t}, [](fake_firmware&) { return EFI_SUCCESS; });
    return old;
}
VOID EFIAPI s_restore_tpl(EFI_TPL t) {
    I::run(svc::RestoreTPL, {t}, [](fake_firmware&) { return EFI_SUCCESS; });
}
EFI_STATUS EFIAPI s_create_event(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, VOID* ctx, EFI_EVENT* ev) {
    return I::run(svc::CreateEvent, {type, tpl, u(reinterpret_cast<void*>(fn)), u(ctx), u(ev)},
                  [=](fake_firmware& f) { return I::create_event(f, type, tpl, fn, ctx, nullptr, ev); });
}
EFI_STATUS EFIAPI s_create_event_ex(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, const VOID* ctx,
                                    const EFI_GUID* group, EFI_EVENT* ev) {
    return I::run(svc::CreateEventEx, {type, tpl, u(reinterpret_cast<void*>(fn)), u(ctx), u(group), u(ev)},
                  [=](fake_firmware& f) {
                      // The cast only fits the shared helper's parameter type; create_event stores
                      // the context without writing through it.
                      return I::create_event(f, type, tpl, fn, const_cast<VOID*>(ctx), group, ev);
                  });
}
EFI_STATUS EFIAPI s_set_timer(EFI_EVENT ev, EFI_TIMER_DELAY type, UINT64 trigger) {
    return I::run(svc::SetTimer, {u(ev), type, trigger}, [=](fake_firmware& f) {
        event_record* e = I::find_event(f, ev);
        // Beyond an open event, this needs one created with EVT_TIMER and one of the three delay
        // types up to TimerRelative.
        if (e == nullptr || (e->type & EVT_TIMER) == 0 || type > TimerRelative) {
            return EFI_INVALID_PARAMETER;
        }
        e->timer_type = type;
        // Kept as a delay in 100 ns units, not as a point in time; WaitForEvent adds it to the
        // clock when the timer fires.
        e->trigger_time = trigger;
        if (type == TimerCancel) {
            e->signaled = false;
        }
        return EFI_SUCCESS;
    });
}
// First validates the whole list, then looks for an event that is ready now, and only then lets a
// timer fire.
EFI_STATUS EFIAPI s_wait_for_event(UINTN n, EFI_EVENT* evs, UINTN* index) {
    return I::run(svc::WaitForEvent, {n, u(evs), u(index)}, [=](fake_firmware& f) {
        if (n == 0 || evs == nullptr || index == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        std::vector<event_record*> recs;
        for (UINTN i = 0; i < n; ++i) {
            event_record* e = I::find_event(f, evs[i]);
            // Events of the notify-signal type cannot be waited on; the index tells the caller
            // which entry was refused.
            if (e == nullptr || (e->type & EVT_NOTIFY_SIGNAL) != 0) {
                *index = i;
                return EFI_INVALID_PARAMETER;
            }
            recs.push_back(e);
        }
        // Keys already typed and signalled events end the wait at once; else
        // the earliest armed timer fires after its delay of virtual time.
        for (UINTN i = 0; i < n; ++i) {
            // The lowest index wins when several are ready. Clearing the flag consumes a signal,
            // whereas the key event stays ready until ReadKeyStroke has emptied the queue.
            if (recs[i]->signaled || (evs[i] == f.wait_for_key_ && !f.keys_.empty())) {
                recs[i]->signaled = false;
                *index = i;
                return EFI_SUCCESS;
            }
        }
        UINTN best = n;
        for (UINTN i = 0; i < n; ++i) {
            // Picks the shortest delay among the armed timers; the strict comparison leaves a tie
            // to the lower index. With delays of 50000 and 20000, the second is chosen and the
            // clock moves on by 20000, which is 2 ms.
            if ((recs[i]->type & EVT_TIMER) != 0 && recs[i]->timer_type != TimerCancel &&
                (best == n || recs[i]->trigger_time < recs[best]->trigger_time)) {
                best = i;
            }
        }
        // Nothing is ready and no timer is armed, so real firmware would hang here; the fake
        // records it and returns instead.
        if (best == n) {
            f.add_violation("WaitForEvent on events that can never be signalled");
            return EFI_UNSUPPORTED;
        }
        f.time_100ns_ += recs[best]->trigger_time;
        // A relative timer fires once and is disarmed; a periodic one stays armed for the next
        // wait. The signalled flag is not set, since this wait already consumes the event.
        if (recs[best]->timer_type == TimerRelative) {
            recs[best]->timer_type = TimerCancel;
        }
        *index = best;
        return EFI_SUCCESS;
    });
}
EFI_STATUS EFIAPI s_signal_event(EFI_EVENT ev) {
    return I::run(svc::SignalEvent, {u(ev)}, [=](fake_firmware& f) {
        event_record* e = I::find_event(f, ev);
        if (e == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        I::signal(e);
        return EFI_SUCCESS;
    });
}
EFI_STATUS EFIAPI s_close_event(EFI_EVENT ev) {
    return I::run(svc::CloseEvent, {u(ev)}, [=](fake_firmware& f) {
        event_record* e = I::find_event(f, ev);
        if (e == nullptr) {
            f.add_violation("CloseEvent of an unknown or closed event");
            return EFI_INVALID_PARAMETER;
        }
        // Only marked, not erased, so a second close finds no open event and is recorded as a
        // violation.
        e->closed = true;
        return EFI_SUCCESS;
    });
}
EFI_STATUS EFIAPI s_check_event(EFI_EVENT ev) {
    return I::run(svc::CheckEvent, {u(ev)}, [=](fake_firmware& f) {
        event_record* e = I::find_event(f, ev);
        if (e == nullptr || (e->type & EVT_NOTIFY_SIGNAL) != 0) {
            return EFI_INVALID_PARAMETER;
        }
        // Consumes the signal like WaitForEvent does, but does not move the clock or fire a timer.
        if (e->signaled || (ev == f.wait_for_key_ && !f.keys_.empty())) {
            e->signaled = false;
            return EFI_SUCCESS;
        }
        return EFI_NOT_READY;
    });
}

#if defined(__arm__)
// The trigger time in r2:r3 (see fake_firmware_internal.h).
EFI_STATUS w_set_timer(uint32_t event, uint32_t type, uint32_t trigger_low, uint32_t trigger_high) {
    return s_set_timer(reinterpret_cast<EFI_EVENT>(event), static_cast<EFI_TIMER_DELAY>(type),
                       pair(trigger_low, trigger_high));
}
#endif

}  // namespace

void fake_firmware::impl::wire_event_services(fake_firmware& f) {
    f.bs_.RaiseTPL = s_raise_tpl;
    f.bs_.RestoreTPL = s_restore_tpl;
    f.bs_.CreateEvent = s_create_event;
    f.bs_.SetTimer = s_set_timer;
    f.bs_.WaitForEvent = s_wait_for_event;
    f.bs_.SignalEvent = s_signal_event;
    f.bs_.CloseEvent = s_close_event;
    f.bs_.CheckEvent = s_check_event;
    f.bs_.CreateEventEx = s_create_event_ex;
#if defined(__arm__)
    // Has to follow the typed assignment above, which it replaces on 32-bit ARM.
    f.bs_.SetTimer = as_service<EFI_SET_TIMER>(w_set_timer);
#endif
}

// Includes closed events, so a test can check what was created even after cleanup. The pointers
// refer to records the fake owns.
std::vector<const event_record*> fake_firmware::events() const {
    std::vector<const event_record*> out;
    for (size_t i = 1; i < events_.size(); ++i) {  // the console's key event is the firmware's own
        out.push_back(events_[i].get());
    }
    return out;
}

size_t fake_firmware::open_event_count() const {
    size_t n = 0;
    for (size_t i = 1; i < events_.size(); ++i) {
        n += events_[i]->closed ? 0 : 1;
    }
    return n;
}

}  // namespace fakefw
