// The waitable-object core of the Win32 stand-in: counted kernel objects, the handle
// table and the waiter records, all under one process-wide lock so that a wait over
// several objects can test and take them atomically.
#pragma once

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace Win32Platform
{

class KernelObject;
class ThreadObject;
class MutexObject;
struct Waiter;

// Per-thread state of any thread that has used the core (made lazily for threads not
// started by CreateThread). Destroyed at thread exit, after the C++ thread-locals.
struct ThreadRecord
{
    DWORD tid = 0;
    std::condition_variable wake; // the thread's waits block here, on the core lock
    ThreadObject* object = nullptr; // counted; made on first need for foreign threads
    std::vector<MutexObject*> owned; // counted; abandoned at thread exit
    DWORD exitCode = 0;
    ThreadRecord* prev = nullptr;
    ThreadRecord* next = nullptr;
};

// One link of a waiter into one object's queue. Left uninitialised: a wait fills the
// blocks it uses, and clearing all 64 would cost every wait.
struct WaitBlock
{
    Waiter* waiter;
    KernelObject* object;
    WaitBlock* prev;
    WaitBlock* next;
};

// A thread blocked in a wait (or Sleep, with no objects).
struct Waiter
{
    ThreadRecord* thread = nullptr;
    DWORD count = 0;
    bool waitAll = false;
    bool done = false;
    DWORD result = WAIT_TIMEOUT;
    bool hasDeadline = false;
    ULONGLONG deadline = 0; // platform tick
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
    WaitBlock blocks[MAXIMUM_WAIT_OBJECTS];
};

enum class ObjectKind
{
    Event,
    Semaphore,
    Mutex,
    Timer,
    Thread,
    Other
};

// Base of everything a handle can refer to. The count covers handles, blocked waiters,
// owned mutexes and running threads; the members below the lock note are guarded by
// the core lock.
class KernelObject
{
public:
    explicit KernelObject(ObjectKind kind) : kind_(kind) {}
    virtual ~KernelObject() = default;
    KernelObject(const KernelObject&) = delete;
    KernelObject& operator=(const KernelObject&) = delete;

    ObjectKind Kind() const { return kind_; }
    void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
    // Never called with the core lock held: the last release deletes.
    void Release()
    {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete this;
        }
    }

    // --- under the core lock ---
    virtual bool IsSignalledFor(const ThreadRecord* thread) const = 0;
    // Takes a signalled object for thread; true when that takes an abandoned mutex.
    virtual bool Take(ThreadRecord* thread) = 0;
    // Time-driven objects catch up with now; true when they became signalled.
    virtual bool Refresh(ULONGLONG now)
    {
        (void)now;
        return false;
    }
    // The tick at which the object will signal by itself, if any.
    virtual bool NextDue(ULONGLONG& due) const
    {
        (void)due;
        return false;
    }
    // The clock was replaced: keep what remains until the object's own due time.
    virtual void Rebase(ULONGLONG oldNow, ULONGLONG newNow)
    {
        (void)oldNow;
        (void)newNow;
    }
    virtual void LastHandleClosed() {}
    // A thread is about to block on the object (objects changed by other processes
    // start watching for it here).
    virtual void WillBlock() {}

    int handles = 0;
    WaitBlock* head = nullptr;
    WaitBlock* tail = nullptr;

private:
    std::atomic<int> refs_{1};
    ObjectKind kind_;
};

// The process-wide core. Made on first use and never destroyed, so detached threads
// and thread-exit hooks may use it during process exit.
struct Core
{
    std::mutex lock;

    struct Slot
    {
        KernelObject* object = nullptr;
        uint32_t generation = 0;
    };
    std::vector<Slot> slots;
    std::vector<uint32_t> freeSlots;

    Waiter* blockedHead = nullptr;
    Waiter* blockedTail = nullptr;
    ThreadRecord* threadsHead = nullptr;
    std::vector<KernelObject*> activeTimers;
};

Core& TheCore();

// The calling thread's record, made on first use.
ThreadRecord* CurrentThreadRecord();

// --- under the core lock ---
// Adds a handle for object, taking over one reference; nullptr when the table is full.
HANDLE AddHandleLocked(KernelObject* object);
// Frees a handle's slot and gives its object with the reference the handle held;
// nullptr when unknown. Runs LastHandleClosed when it was the last handle.
KernelObject* RemoveHandleLocked(HANDLE handle);
// The object of a handle (no reference taken); the pseudo-handle of the current
// thread gives its thread object. nullptr when unknown.
KernelObject* LookupLocked(HANDLE handle, ThreadRecord* self);
ThreadObject* SelfObjectLocked(ThreadRecord* self);
// Satisfies every waiter of object that can now be satisfied.
void WakeWaitersLocked(KernelObject* object);
void RefreshLocked(KernelObject* object, ULONGLONG now);
void AddActiveTimerLocked(KernelObject* timer);
void RemoveActiveTimerLocked(KernelObject* timer);
void RebaseDeadlinesLocked(ULONGLONG oldNow, ULONGLONG newNow);
// Current platform tick (64-bit ms).
ULONGLONG NowTick();
// Sleep on the platform clock; 0 yields.
void SleepCore(DWORD milliseconds);

class ThreadObject : public KernelObject
{
public:
    ThreadObject() : KernelObject(ObjectKind::Thread) {}
    bool IsSignalledFor(const ThreadRecord*) const override { return ended; }
    bool Take(ThreadRecord*) override { return false; }
    void LastHandleClosed() override;

    bool ended = false;
    DWORD exitCode = STILL_ACTIVE;
    DWORD tid = 0;
    bool tidKnown = false;
    int priority = THREAD_PRIORITY_NORMAL;
    DWORD suspendCount = 0;
    bool cancelled = false;
    std::condition_variable gate; // start handshake and resume, on the core lock

    LPTHREAD_START_ROUTINE routine = nullptr;
    unsigned (*crtRoutine)(void*) = nullptr;
    void* parameter = nullptr;
};

class MutexObject : public KernelObject
{
public:
    MutexObject() : KernelObject(ObjectKind::Mutex) {}
    bool IsSignalledFor(const ThreadRecord* thread) const override { return owner == nullptr || owner == thread; }
    bool Take(ThreadRecord* thread) override;

    ThreadRecord* owner = nullptr;
    DWORD recursion = 0;
    bool abandoned = false;
};

} // namespace Win32Platform
