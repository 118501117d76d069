// The handle table and the waits: every object state, waiter record and handle slot
// changes under the one core lock.
#include "KernelObject.h"

#include "win32/faultsource.h"

#include "win32/platform_clock.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <functional>

namespace Win32Platform
{

namespace
{

// A handle is ((generation << 17) | (slot + 1)) << 2: small multiples of 4 as on
// Windows, below 2^31 so that code storing it in 32 bits keeps it, and a stale handle
// of a reused slot is refused for 4096 reuses.
constexpr uint32_t kSlotBits = 17;
// Both the mask for the slot field and the most slots there can be, 131071. The field holds slot +
// 1, so 0 in it marks a value that was never issued.
constexpr uint32_t kMaxSlots = (1u << kSlotBits) - 1;
constexpr uint32_t kGenerationMask = 0xFFF;

HANDLE EncodeHandle(uint32_t index, uint32_t generation)
{
    // Slot 0 gives 4 in generation 0 and (131072 + 1) * 4 = 524292 in generation 1.
    uintptr_t v = ((uintptr_t(generation) << kSlotBits) | (index + 1)) << 2;
    return reinterpret_cast<HANDLE>(v);
}

// Checks only the form of the value. Callers must still compare the index with the table size and
// the generation with the slot's.
bool DecodeHandle(HANDLE handle, uint32_t& index, uint32_t& generation)
{
    uintptr_t v = reinterpret_cast<uintptr_t>(handle);
    if (v == 0 || (v & 3) != 0) {
        return false;
    }
    v >>= 2;
    uintptr_t slot = v & kMaxSlots;
    uintptr_t gen = v >> kSlotBits;
    if (slot == 0 || gen > kGenerationMask) {
        return false;
    }
    index = uint32_t(slot - 1);
    generation = uint32_t(gen);
    return true;
}

// Adds one block to the list of each object waited on and the waiter to the core's list of blocked
// waits. Both append at the tail, so the oldest wait is looked at first. The waiter lives on the
// blocked thread's stack and must be unlinked before that thread returns. A sleep has no objects
// and joins only the core's list.
void LinkWaiter(Core& core, Waiter& w)
{
    for (DWORD i = 0; i < w.count; ++i) {
        WaitBlock& b = w.blocks[i];
        KernelObject* o = b.object;
        b.prev = o->tail;
        b.next = nullptr;
        if (o->tail) {
            o->tail->next = &b;
        } else {
            o->head = &b;
        }
        o->tail = &b;
    }
    w.prev = core.blockedTail;
    w.next = nullptr;
    if (core.blockedTail) {
        core.blockedTail->next = &w;
    } else {
        core.blockedHead = &w;
    }
    core.blockedTail = &w;
}

// Where a block or waiter has no neighbour, the end of the list is updated instead. An object
// named twice has two blocks in its list, and each is taken out on its own.
void UnlinkWaiter(Core& core, Waiter& w)
{
    for (DWORD i = 0; i < w.count; ++i) {
        WaitBlock& b = w.blocks[i];
        KernelObject* o = b.object;
        (b.prev ? b.prev->next : o->head) = b.next;
        (b.next ? b.next->prev : o->tail) = b.prev;
        b.prev = b.next = nullptr;
    }
    (w.prev ? w.prev->next : core.blockedHead) = w.next;
    (w.next ? w.next->prev : core.blockedTail) = w.prev;
    w.prev = w.next = nullptr;
}

// Unlinks first, so that no later signal is spent on a wait that is over. The woken thread needs
// the core lock to continue, so w stays valid until the caller releases it.
void EndWaitLocked(Core& core, Waiter& w, DWORD result)
{
    UnlinkWaiter(core, w);
    w.result = result;
    w.done = true;
    w.thread->wake.notify_one();
}

// Windows' rules: wait-any takes the lowest signalled index only; wait-all takes all
// at once or nothing.
bool TrySatisfy(Waiter& w)
{
    if (!w.waitAll) {
        for (DWORD i = 0; i < w.count; ++i) {
            KernelObject* o = w.blocks[i].object;
            if (o->IsSignalledFor(w.thread)) {
                // Take claims the object for the thread, and true means it was abandoned. The
                // index is added either way: an abandoned object at index 1 gives WAIT_ABANDONED_0
                // + 1.
                w.result = (o->Take(w.thread) ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
                return true;
            }
        }
        return false;
    }
    // Looks without taking anything, so a wait-all never holds some of its objects while it waits
    // for the others.
    for (DWORD i = 0; i < w.count; ++i) {
        if (!w.blocks[i].object->IsSignalledFor(w.thread)) {
            return false;
        }
    }
    DWORD result = WAIT_OBJECT_0;
    for (DWORD i = 0; i < w.count; ++i) {
        // Take must stay on the left of &&: swapped, the first abandoned object would end the
        // taking and leave the later ones unclaimed. The result names the first abandoned index.
        if (w.blocks[i].object->Take(w.thread) && result == WAIT_OBJECT_0) {
            result = WAIT_ABANDONED_0 + i;
        }
    }
    w.result = result;
    return true;
}

// Blocks until the waiter is ended by a signal, its deadline or a timer it waits on.
void BlockLocked(Core& core, Waiter& w, std::unique_lock<std::mutex>& lk)
{
    // A wake-up alone proves nothing: it may be spurious or come from RebaseDeadlinesLocked after
    // a change of clock. Only done ends the loop, and each round asks for the current clock again.
    while (!w.done) {
        Clock& clock = CurrentClock();
        if (clock.RunsInRealTime()) {
            ULONGLONG now = clock.Tick();
            bool timed = w.hasDeadline;
            ULONGLONG wake = w.deadline;
            for (DWORD i = 0; i < w.count; ++i) {
                ULONGLONG due = 0;
                // Sleeps until the earliest of the deadline and the objects' due times: with a
                // deadline at 500 and a timer due at 300 it wakes at 300.
                if (w.blocks[i].object->NextDue(due) && (!timed || due < wake)) {
                    wake = due;
                    timed = true;
                }
            }
            if (!timed) {
                w.thread->wake.wait(lk);
            } else if (wake > now) {
                // When the wake time has already passed there is no sleep, and the checks below
                // run at once.
                w.thread->wake.wait_for(lk, std::chrono::milliseconds(wake - now));
            }
        } else {
            // The clock ends due waits itself when it moves.
            w.thread->wake.wait(lk);
        }
        if (w.done) {
            break;
        }
        ULONGLONG now = NowTick();
        // A refresh can end this very wait through WakeWaitersLocked, hence the test of done in
        // the loop.
        for (DWORD i = 0; i < w.count && !w.done; ++i) {
            RefreshLocked(w.blocks[i].object, now);
        }
        // Comes after the refresh, so a timer due at the same tick as the deadline satisfies the
        // wait and no timeout is reported.
        if (!w.done && w.hasDeadline && now >= w.deadline) {
            EndWaitLocked(core, w, WAIT_TIMEOUT);
        }
    }
}

DWORD WaitCore(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds)
{
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    ThreadRecord* self = CurrentThreadRecord();
    Core& core = TheCore();
    Waiter w;
    w.thread = self;
    w.count = count;
    w.waitAll = waitAll;
    std::unique_lock<std::mutex> lk(core.lock);
    for (DWORD i = 0; i < count; ++i) {
        // No reference is taken yet: the core lock keeps the objects in place, and only a wait
        // that blocks needs more.
        KernelObject* o = LookupLocked(handles[i], self);
        if (o == nullptr) {
            lk.unlock();
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        w.blocks[i].waiter = &w;
        w.blocks[i].object = o;
    }
    // A wait-all may not name an object twice, while a wait-any may. The sort works on a copy
    // because the order of w.blocks decides the index in the result.
    if (waitAll && count > 1) {
        KernelObject* sorted[MAXIMUM_WAIT_OBJECTS];
        for (DWORD i = 0; i < count; ++i) {
            sorted[i] = w.blocks[i].object;
        }
        std::sort(sorted, sorted + count, std::less<KernelObject*>());
        if (std::adjacent_find(sorted, sorted + count) != sorted + count) {
            lk.unlock();
            SetLastError(ERROR_INVALID_PARAMETER);
            return WAIT_FAILED;
        }
    }
    // Brings timers up to date first, so that one already due counts as signalled even for a wait
    // of 0 ms.
    ULONGLONG now = NowTick();
    for (DWORD i = 0; i < count; ++i) {
        RefreshLocked(w.blocks[i].object, now);
    }
    // Nothing has been linked or referenced so far, so this return and the next need no clean-up.
    if (TrySatisfy(w)) {
        return w.result;
    }
    if (milliseconds == 0) {
        return WAIT_TIMEOUT;
    }
    // Blocked: the wait holds its objects, so a handle closed meanwhile is harmless.
    for (DWORD i = 0; i < count; ++i) {
        w.blocks[i].object->AddRef();
    }
    w.hasDeadline = milliseconds != INFINITE;
    // For INFINITE the sum means nothing, but hasDeadline is false and keeps it from being used.
    w.deadline = now + milliseconds;
    LinkWaiter(core, w);
    for (DWORD i = 0; i < count; ++i) {
        w.blocks[i].object->WillBlock();
    }
    BlockLocked(core, w, lk);
    // Unlinking leaves the object pointers in w.blocks, so the references can be given back here,
    // outside the lock.
    lk.unlock();
    for (DWORD i = 0; i < count; ++i) {
        w.blocks[i].object->Release();
    }
    return w.result;
}

} // namespace

Core& TheCore()
{
    // Never deleted, so threads that outlive main can still use the lock and the table.
    static Core* core = [] {
        auto* c = new Core;
        // A child forked while another thread held the lock (death tests fork) would
        // find it locked for ever: fork only between operations.
        pthread_atfork([] { TheCore().lock.lock(); }, [] { TheCore().lock.unlock(); }, [] { TheCore().lock.unlock(); });
        return c;
    }();
    return *core;
}

ULONGLONG NowTick()
{
    return CurrentClock().Tick();
}

// Takes over the caller's reference without an AddRef; RemoveHandleLocked hands it back. Freed
// slots are used before the table grows, and null means that all 131071 are taken, in which case
// the reference stays with the caller.
HANDLE AddHandleLocked(KernelObject* object)
{
    Core& core = TheCore();
    uint32_t index;
    if (!core.freeSlots.empty()) {
        index = core.freeSlots.back();
        core.freeSlots.pop_back();
    } else if (core.slots.size() < kMaxSlots) {
        index = uint32_t(core.slots.size());
        core.slots.emplace_back();
    } else {
        return nullptr;
    }
    Core::Slot& slot = core.slots[index];
    slot.object = object;
    ++object->handles;
    return EncodeHandle(index, slot.generation);
}

// Frees the handle's slot; the caller owns the reference it held.
KernelObject* RemoveHandleLocked(HANDLE handle)
{
    Core& core = TheCore();
    uint32_t index, generation;
    if (!DecodeHandle(handle, index, generation) || index >= core.slots.size()) {
        return nullptr;
    }
    Core::Slot& slot = core.slots[index];
    if (slot.object == nullptr || slot.generation != generation) {
        return nullptr;
    }
    KernelObject* object = slot.object;
    slot.object = nullptr;
    // Makes every copy of the closed handle stale before the slot is used again. After 4095 the
    // generation returns to 0.
    slot.generation = (slot.generation + 1) & kGenerationMask;
    core.freeSlots.push_back(index);
    // Handles are counted apart from references: a blocked wait holds a reference but no handle,
    // so the last handle can close while threads still wait.
    if (--object->handles == 0) {
        object->LastHandleClosed();
    }
    return object;
}

KernelObject* LookupLocked(HANDLE handle, ThreadRecord* self)
{
    // The pseudo-handle has no slot; it stands for the calling thread, so a caller that passes no
    // thread record gets null.
    if (handle == GetCurrentThread()) {
        return self ? SelfObjectLocked(self) : nullptr;
    }
    Core& core = TheCore();
    uint32_t index, generation;
    if (!DecodeHandle(handle, index, generation) || index >= core.slots.size()) {
        return nullptr;
    }
    const Core::Slot& slot = core.slots[index];
    // A freed slot holds a null object, so a match with its new generation still finds nothing.
    return slot.generation == generation ? slot.object : nullptr;
}

void WakeWaitersLocked(KernelObject* object)
{
    Core& core = TheCore();
    WaitBlock* b = object->head;
    while (b) {
        Waiter* w = b->waiter;
        if (!object->IsSignalledFor(w->thread)) {
            // Only a mutex is signalled for some threads and not others.
            if (object->Kind() != ObjectKind::Mutex) {
                break;
            }
            b = b->next;
            continue;
        }
        // Can fail for a wait-all whose other objects are not signalled; the search then moves on
        // to the next waiter.
        if (TrySatisfy(*w)) {
            EndWaitLocked(core, *w, w->result);
            // Starts again from the head, because ending the wait may also have removed the next
            // block if it named this object twice. Each restart follows the removal of a waiter,
            // so the loop ends. If Take used up the signal, the test above stops it and the other
            // threads stay blocked.
            b = object->head;
            continue;
        }
        b = b->next;
    }
}

void RefreshLocked(KernelObject* object, ULONGLONG now)
{
    if (object->Refresh(now)) {
        WakeWaitersLocked(object);
    }
}

// A timer already listed is not added again, so RemoveActiveTimerLocked needs to erase only one
// entry.
void AddActiveTimerLocked(KernelObject* timer)
{
    auto& timers = TheCore().activeTimers;
    for (KernelObject* t : timers) {
        if (t == timer) {
            return;
        }
    }
    timers.push_back(timer);
}

void RemoveActiveTimerLocked(KernelObject* timer)
{
    auto& timers = TheCore().activeTimers;
    for (size_t i = 0; i < timers.size(); ++i) {
        if (timers[i] == timer) {
            timers.erase(timers.begin() + std::ptrdiff_t(i));
            return;
        }
    }
}

void ClockAdvanced()
{
    Core& core = TheCore();
    std::lock_guard<std::mutex> lk(core.lock);
    ULONGLONG now = NowTick();
    // Firing may deactivate timers, which edits the list.
    std::vector<KernelObject*> timers = core.activeTimers;
    // Timers go before the deadlines below, so a wait whose timer and deadline fall on the same
    // tick is satisfied, as in BlockLocked.
    for (KernelObject* t : timers) {
        RefreshLocked(t, now);
    }
    for (Waiter* w = core.blockedHead; w;) {
        // Read before the wait is ended, since unlinking clears w->next.
        Waiter* next = w->next;
        if (w->hasDeadline && now >= w->deadline) {
            EndWaitLocked(core, *w, WAIT_TIMEOUT);
        }
        w = next;
    }
}

// Moves pending deadlines from one clock's ticks to another's, keeping what remains.
void RebaseDeadlinesLocked(ULONGLONG oldNow, ULONGLONG newNow)
{
    Core& core = TheCore();
    for (Waiter* w = core.blockedHead; w; w = w->next) {
        if (w->hasDeadline) {
            // With the old clock at 4000 and a deadline of 5000, 1000 ms remain; if the new clock
            // reads 100 the deadline becomes 1100. An overdue wait keeps 0 and is due at once.
            ULONGLONG left = w->deadline > oldNow ? w->deadline - oldNow : 0;
            w->deadline = newNow + left;
        }
        // Does not end the wait. The thread wakes, finds done still false and works out its sleep
        // from the new clock.
        w->thread->wake.notify_one();
    }
}

size_t BlockedOn(HANDLE handle)
{
    Core& core = TheCore();
    std::lock_guard<std::mutex> lk(core.lock);
    KernelObject* o = LookupLocked(handle, nullptr);
    if (o == nullptr) {
        return 0;
    }
    size_t n = 0;
    for (WaitBlock* b = o->head; b; b = b->next) {
        // A wait-any may name one object twice: count the waiter once.
        bool seen = false;
        for (WaitBlock* e = o->head; e != b; e = e->next) {
            seen = seen || e->waiter == b->waiter;
        }
        n += seen ? 0 : 1;
    }
    return n;
}

size_t SleepingThreads()
{
    Core& core = TheCore();
    std::lock_guard<std::mutex> lk(core.lock);
    size_t n = 0;
    for (Waiter* w = core.blockedHead; w; w = w->next) {
        // Only SleepCore links a waiter without objects, as WaitCore refuses a count of 0.
        n += w->count == 0 ? 1 : 0;
    }
    return n;
}

void SleepCore(DWORD milliseconds)
{
    // Just gives up the processor; no waiter is linked, so SleepingThreads never counts a sleep of
    // 0.
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    ThreadRecord* self = CurrentThreadRecord();
    Core& core = TheCore();
    Waiter w;
    w.thread = self;
    std::unique_lock<std::mutex> lk(core.lock);
    w.hasDeadline = milliseconds != INFINITE;
    w.deadline = NowTick() + milliseconds;
    LinkWaiter(core, w);
    // With no objects, only the deadline can end this wait, so an INFINITE sleep does not return.
    BlockLocked(core, w, lk);
}

} // namespace Win32Platform

using namespace Win32Platform;

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    return WaitCore(1, &hHandle, false, dwMilliseconds);
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds)
{
    DWORD code;
    // A fault set for this name fails the call with its code before any handle is looked at.
    // WaitForSingleObject does not ask for one.
    if (TakeFault("WaitForMultipleObjects", code)) {
        SetLastError(code);
        return WAIT_FAILED;
    }
    return WaitCore(nCount, lpHandles, bWaitAll != FALSE, dwMilliseconds);
}
