// Events, semaphores, mutexes and waitable timers on the waitable-object core.
#include "KernelObject.h"

#include "win32/faultsource.h"

#include "win32/platform_clock.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "SharedEvent.h"
#include "win32/InstallationSettings.h"

namespace Win32Platform
{

namespace
{

// An unnamed event lives in manual and signalled. One with shared_ set keeps both values in the
// mapped state and leaves these two fields unused; other processes change that state without this
// process's core lock.
class EventObject : public KernelObject
{
public:
    EventObject(bool manual, bool initial) : KernelObject(ObjectKind::Event), manual(manual), signalled(initial) {}
    // An event opened by name: its state is the one the user's processes share.
    EventObject(std::string name, std::unique_ptr<Posix::SharedEvent> shared)
        : KernelObject(ObjectKind::Event), manual(false), signalled(false), name_(std::move(name)),
          shared_(std::move(shared))
    {
    }
    bool IsSignalledFor(const ThreadRecord*) const override
    {
        return shared_ ? shared_->State().signalled.load() != 0 : signalled;
    }
    bool Take(ThreadRecord*) override
    {
        if (shared_) {
            if (shared_->State().manual.load() == 0) {
                shared_->State().signalled.store(0);
            }
        } else if (!manual) {
            signalled = false;
        }
        return false;
    }
    void SetSignalled(bool on)
    {
        if (!shared_) {
            signalled = on;
            return;
        }
        // State first, then the sequence: a watcher that sees the new sequence also sees the new
        // state.
        shared_->State().signalled.store(on ? 1 : 0);
        shared_->Changed();
    }
    void WillBlock() override;
    void LastHandleClosed() override;

    bool manual;
    bool signalled;

private:
    void Watch(uint32_t seen);

    std::string name_;
    std::unique_ptr<Posix::SharedEvent> shared_;
    bool watching_ = false; // under the core lock
    std::atomic<bool> closing_{false};
};

// The named events this process has open, under the core lock.
std::map<std::string, EventObject*>& NamedEvents()
{
    // Allocated once and not destroyed at exit, so threads still running then can use the map. Its
    // pointers hold no reference; LastHandleClosed takes the entry out.
    static auto* events = new std::map<std::string, EventObject*>;
    return *events;
}

// Another process may set the event while a thread here waits: a watcher of the shared
// sequence wakes the waiters. It holds a reference until the last handle is closed.
void EventObject::WillBlock()
{
    if (!shared_ || watching_ || closing_) {
        return;
    }
    // Not cleared again, so an object starts at most one watcher however many threads wait on it.
    watching_ = true;
    AddRef();
    // Read before the thread starts: a change made after this point differs from seen, so the
    // watcher notices it even if it first runs later.
    const uint32_t seen = shared_->State().sequence.load();
    std::thread([this, seen] { Watch(seen); }).detach();
}

void EventObject::Watch(uint32_t seen)
{
    // Bounds how long the watcher sleeps on if the wake from LetGo falls between its check of
    // closing_ and its sleep.
    constexpr int kWatchSliceMs = 1000;
    while (!closing_) {
        shared_->WaitForChange(seen, kWatchSliceMs);
        const uint32_t now = shared_->State().sequence.load();
        // A timeout or a wake without a bump leaves the sequence equal and wakes nobody. Several
        // bumps between two looks, say from 7 to 10, give one wake, which is enough because
        // IsSignalledFor reads the state and not the count.
        if (now != seen) {
            seen = now;
            std::lock_guard<std::mutex> lk(TheCore().lock);
            WakeWaitersLocked(this);
        }
    }
    Release();
}

void EventObject::LastHandleClosed()
{
    if (!shared_) {
        return;
    }
    auto& events = NamedEvents();
    auto found = events.find(name_);
    if (found != events.end() && found->second == this) {
        events.erase(found);
    }
    // Set before LetGo, so that a watcher roused by its wake finds the flag and leaves the loop.
    closing_ = true;
    shared_->LetGo();
}

class SemaphoreObject : public KernelObject
{
public:
    SemaphoreObject(LONG initial, LONG maximum) : KernelObject(ObjectKind::Semaphore), count(initial), maximum(maximum)
    {
    }
    bool IsSignalledFor(const ThreadRecord*) const override { return count > 0; }
    bool Take(ThreadRecord*) override
    {
        --count;
        return false;
    }

    LONG count;
    LONG maximum;
};

class TimerObject : public KernelObject
{
public:
    explicit TimerObject(bool manual) : KernelObject(ObjectKind::Timer), manual(manual) {}
    bool IsSignalledFor(const ThreadRecord*) const override { return signalled; }
    bool Take(ThreadRecord*) override
    {
        if (!manual) {
            signalled = false;
        }
        return false;
    }
    // A periodic timer that fell behind fires once and resumes on its period grid.
    bool Refresh(ULONGLONG now) override
    {
        if (!active || now < due) {
            return false;
        }
        if (period > 0) {
            // Moves due to the first grid point after now. With due 1000, period 300 and now 1700,
            // 700 / 300 is 2, plus 1 gives 3 periods, so due becomes 1900. When now equals due it
            // moves by one period.
            due += ((now - due) / ULONGLONG(period) + 1) * ULONGLONG(period);
        } else {
            Deactivate();
        }
        signalled = true;
        return true;
    }
    bool NextDue(ULONGLONG& at) const override
    {
        if (active) {
            at = due;
        }
        return active;
    }
    // Keeps the time still to run when the tick base changes: due 5200 at old 5000 becomes 300 at
    // new 100. An overdue timer becomes due at newNow; the test also keeps the unsigned
    // subtraction from wrapping.
    void Rebase(ULONGLONG oldNow, ULONGLONG newNow) override { due = newNow + (due > oldNow ? due - oldNow : 0); }
    void LastHandleClosed() override { Deactivate(); }

    void Deactivate()
    {
        if (active) {
            active = false;
            RemoveActiveTimerLocked(this);
        }
    }

    bool manual;
    bool signalled = false;
    bool active = false;
    ULONGLONG due = 0;
    LONG period = 0;
};

// Objects are unnamed here: a name is refused.
bool RefuseName(LPCSTR name)
{
    if (name != nullptr && name[0] != '\0') {
        SetLastError(ERROR_NOT_SUPPORTED);
        return true;
    }
    return false;
}

// Takes over the caller's reference and must be entered without the core lock. On failure the
// object is released here, so the caller may use it afterwards only through another reference, as
// CreateMutexA does for an owned mutex.
HANDLE Publish(KernelObject* object)
{
    HANDLE h;
    {
        std::lock_guard<std::mutex> lk(TheCore().lock);
        h = AddHandleLocked(object);
    }
    if (h == nullptr) {
        object->Release();
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return h;
}

// No reference is taken, so the pointer is good only while the core lock is held. A failed lookup
// and an object of another kind both give null.
template <class T>
T* FindLocked(HANDLE handle, ObjectKind kind)
{
    KernelObject* o = LookupLocked(handle, nullptr);
    return o != nullptr && o->Kind() == kind ? static_cast<T*>(o) : nullptr;
}

// Rounds up without forming a + b - 1, which could overflow: 15000 by 10000 gives 2, and so does
// 20000 by 10000.
ULONGLONG CeilDiv(ULONGLONG a, ULONGLONG b)
{
    return a / b + (a % b != 0 ? 1 : 0);
}

} // namespace

bool MutexObject::Take(ThreadRecord* thread)
{
    if (owner == thread) {
        ++recursion;
        return false;
    }
    // Ownership is kept in three places: owner with recursion, the thread's owned list, and a
    // reference that keeps the mutex alive. ReleaseMutex undoes all three at the last release;
    // nested takes only count.
    owner = thread;
    recursion = 1;
    AddRef();
    thread->owned.push_back(this);
    // Reported and cleared together, so only the first new owner after an abandonment is told.
    bool wasAbandoned = abandoned;
    abandoned = false;
    return wasAbandoned;
}

} // namespace Win32Platform

using namespace Win32Platform;

namespace
{

// Opens (or with create makes) the named event; the handle, or null with the error.
// The name counts within the installation only: two installations of one user never
// share an event.
HANDLE OpenNamedEvent(const std::string& given, bool create, bool manual, bool initial)
{
    // The '|' makes PlainName fail, so these events are stored under a digest. The directory also
    // counts towards the length limit in SharedEvent::Open.
    const std::string name = InstallationSettings::Directory() + "|" + given;
    Core& core = TheCore();
    std::unique_lock<std::mutex> lk(core.lock);
    auto found = NamedEvents().find(name);
    if (found == NamedEvents().end()) {
        // Opening the file may block on another process's directory lock, so it runs without the
        // core lock. The map is searched again afterwards, because another thread may have added
        // the name.
        lk.unlock();
        std::unique_ptr<Posix::SharedEvent> shared;
        const auto outcome = Posix::SharedEvent::Open(name, create, manual, initial, shared);
        switch (outcome) {
        case Posix::SharedEvent::Outcome::NotFound:
            SetLastError(ERROR_FILE_NOT_FOUND);
            return nullptr;
        case Posix::SharedEvent::Outcome::BadName:
            SetLastError(ERROR_INVALID_NAME);
            return nullptr;
        case Posix::SharedEvent::Outcome::Failed:
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        default:
            break;
        }
        lk.lock();
        found = NamedEvents().find(name);
        if (found == NamedEvents().end()) {
            auto* event = new EventObject(name, std::move(shared));
            HANDLE h = AddHandleLocked(event);
            if (h == nullptr) {
                event->LastHandleClosed();
                lk.unlock();
                event->Release();
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                return nullptr;
            }
            // Entered only once a handle exists, since closing the last handle is what removes the
            // entry.
            NamedEvents()[name] = event;
            lk.unlock();
            SetLastError(create && outcome == Posix::SharedEvent::Outcome::Opened ? ERROR_ALREADY_EXISTS
                                                                                  : ERROR_SUCCESS);
            return h;
        }
        // Another thread of this process opened it meanwhile; its object serves both.
    }
    EventObject* event = found->second;
    event->AddRef();
    HANDLE h = AddHandleLocked(event);
    lk.unlock();
    if (h == nullptr) {
        event->Release();
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // For an event already open here, manual and initial have no effect; a create learns this from
    // the last error, together with a valid handle.
    SetLastError(create ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

} // namespace

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName)
{
    (void)lpEventAttributes;
    DWORD code;
    if (TakeFault("CreateEventA", code)) {
        SetLastError(code);
        return nullptr;
    }
    if (lpName != nullptr && lpName[0] != '\0') {
        return OpenNamedEvent(lpName, true, bManualReset != FALSE, bInitialState != FALSE);
    }
    return Publish(new EventObject(bManualReset != FALSE, bInitialState != FALSE));
}

HANDLE OpenEventA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName)
{
    (void)dwDesiredAccess;
    (void)bInheritHandle;
    DWORD code;
    if (TakeFault("OpenEventA", code)) {
        SetLastError(code);
        return nullptr;
    }
    if (lpName == nullptr || lpName[0] == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return OpenNamedEvent(lpName, false, false, false);
}

BOOL SetEvent(HANDLE hEvent)
{
    std::unique_lock<std::mutex> lk(TheCore().lock);
    auto* e = FindLocked<EventObject>(hEvent, ObjectKind::Event);
    if (e == nullptr) {
        lk.unlock();
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Other processes learn of the change through their watchers; waiters in this process are
    // woken directly below.
    e->SetSignalled(true);
    WakeWaitersLocked(e);
    return TRUE;
}

BOOL ResetEvent(HANDLE hEvent)
{
    std::unique_lock<std::mutex> lk(TheCore().lock);
    auto* e = FindLocked<EventObject>(hEvent, ObjectKind::Event);
    if (e == nullptr) {
        lk.unlock();
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    e->SetSignalled(false);
    return TRUE;
}

HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES lpSemaphoreAttributes, LONG lInitialCount, LONG lMaximumCount,
                        LPCSTR lpName)
{
    (void)lpSemaphoreAttributes;
    if (lMaximumCount <= 0 || lInitialCount < 0 || lInitialCount > lMaximumCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (RefuseName(lpName)) {
        return nullptr;
    }
    return Publish(new SemaphoreObject(lInitialCount, lMaximumCount));
}

BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount)
{
    if (lReleaseCount <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::unique_lock<std::mutex> lk(TheCore().lock);
    auto* s = FindLocked<SemaphoreObject>(hSemaphore, ObjectKind::Semaphore);
    if (s == nullptr) {
        lk.unlock();
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The sum is formed in 64 bits so that it cannot wrap. With maximum 5 and count 3, releasing 3
    // gives 6 and is refused as a whole; the count stays 3.
    if (int64_t(s->count) + lReleaseCount > s->maximum) {
        lk.unlock();
        SetLastError(ERROR_TOO_MANY_POSTS);
        return FALSE;
    }
    if (lpPreviousCount) {
        *lpPreviousCount = s->count;
    }
    s->count += lReleaseCount;
    WakeWaitersLocked(s);
    return TRUE;
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCSTR lpName)
{
    (void)lpMutexAttributes;
    if (RefuseName(lpName)) {
        return nullptr;
    }
    auto* m = new MutexObject;
    if (bInitialOwner) {
        ThreadRecord* self = CurrentThreadRecord();
        std::lock_guard<std::mutex> lk(TheCore().lock);
        // Taken before the handle is published, so no other thread can get the mutex first.
        m->Take(self);
    }
    HANDLE h = Publish(m);
    if (h == nullptr && bInitialOwner) {
        // Unreachable in practice (the handle table is full): give the ownership back.
        ThreadRecord* self = CurrentThreadRecord();
        std::unique_lock<std::mutex> lk(TheCore().lock);
        // Publish has dropped the creator's reference; the one from Take keeps m alive until the
        // Release below.
        self->owned.erase(std::find(self->owned.begin(), self->owned.end(), m));
        lk.unlock();
        m->Release();
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return h;
}

BOOL ReleaseMutex(HANDLE hMutex)
{
    ThreadRecord* self = CurrentThreadRecord();
    std::unique_lock<std::mutex> lk(TheCore().lock);
    auto* m = FindLocked<MutexObject>(hMutex, ObjectKind::Mutex);
    if (m == nullptr) {
        lk.unlock();
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (m->owner != self) {
        lk.unlock();
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    // Three nested takes need three releases: the steps to 2 and to 1 return here, and only the
    // step to 0 frees the mutex.
    if (--m->recursion > 0) {
        return TRUE;
    }
    // The old ownership is cleared before the wake, so that a woken waiter does not find it still
    // in place.
    m->owner = nullptr;
    self->owned.erase(std::find(self->owned.begin(), self->owned.end(), m));
    WakeWaitersLocked(m);
    lk.unlock();
    m->Release(); // the owner's reference
    return TRUE;
}

HANDLE CreateWaitableTimerA(LPSECURITY_ATTRIBUTES lpTimerAttributes, BOOL bManualReset, LPCSTR lpTimerName)
{
    (void)lpTimerAttributes;
    if (RefuseName(lpTimerName)) {
        return nullptr;
    }
    return Publish(new TimerObject(bManualReset != FALSE));
}

// A completion routine would run only in an alertable wait; there are none here, so it
// is never called, as on Windows for a thread that never waits alertably.
BOOL SetWaitableTimer(HANDLE hTimer, const LARGE_INTEGER* lpDueTime, LONG lPeriod,
                      PTIMERAPCROUTINE pfnCompletionRoutine, LPVOID lpArgToCompletionRoutine, BOOL fResume)
{
    (void)pfnCompletionRoutine;
    (void)lpArgToCompletionRoutine;
    (void)fResume;
    if (lpDueTime == nullptr || lPeriod < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::unique_lock<std::mutex> lk(TheCore().lock);
    auto* t = FindLocked<TimerObject>(hTimer, ObjectKind::Timer);
    if (t == nullptr) {
        lk.unlock();
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    ULONGLONG now = NowTick();
    LONGLONG dueTime = lpDueTime->QuadPart;
    ULONGLONG due;
    // Negative due times are relative, in units of 100 ns, and are rounded up to whole ticks so
    // that the timer is not early: -15000 is 1.5 ms and gives 2. Subtracting from unsigned zero
    // also handles the smallest LONGLONG, whose negation would overflow.
    if (dueTime < 0) {
        due = now + CeilDiv(0ull - ULONGLONG(dueTime), 10000);
    } else {
        ULONGLONG utcNow = CurrentClock().UtcFileTime();
        ULONGLONG at = ULONGLONG(dueTime);
        // A time already reached, 0 included, is due now; testing this first keeps at - utcNow
        // from wrapping.
        due = at <= utcNow ? now : now + CeilDiv(at - utcNow, 10000);
    }
    t->signalled = false;
    t->due = due;
    t->period = lPeriod;
    t->active = true;
    AddActiveTimerLocked(t);
    RefreshLocked(t, now);
    // Waiters sleeping towards the old due time recompute theirs.
    for (WaitBlock* b = t->head; b; b = b->next) {
        b->waiter->thread->wake.notify_one();
    }
    return TRUE;
}

BOOL CancelWaitableTimer(HANDLE hTimer)
{
    std::unique_lock<std::mutex> lk(TheCore().lock);
    auto* t = FindLocked<TimerObject>(hTimer, ObjectKind::Timer);
    if (t == nullptr) {
        lk.unlock();
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Stops further firing but leaves signalled alone, so a timer that has already fired can still
    // satisfy a wait.
    t->Deactivate();
    return TRUE;
}
