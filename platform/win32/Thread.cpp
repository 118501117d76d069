// Threads: per-thread records (for any thread, made lazily), CreateThread and the C
// runtime's start, resume, exit codes and priorities.
#include "KernelObject.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

namespace Win32Platform
{

namespace
{

// Null until the thread first needs a record. The pthread key holds the same pointer, because its
// destructor is what frees the record.
thread_local ThreadRecord* t_record = nullptr;
thread_local DWORD t_tid = 0;

// Runs after the thread's C++ thread-locals are gone: nothing of the thread that could
// still take a mutex or wait is left when its handle signals.
void EndThreadRecord(void* p)
{
    auto* rec = static_cast<ThreadRecord*>(p);
    Core& core = TheCore();
    std::vector<MutexObject*> owned;
    ThreadObject* object;
    {
        std::lock_guard<std::mutex> lk(core.lock);
        // Moving the list out of the record lets the references be dropped after the lock is
        // released.
        owned.swap(rec->owned);
        for (MutexObject* m : owned) {
            // A mutex still owned at thread end becomes free and is marked abandoned before its
            // waiters are woken, so they see the new state.
            m->owner = nullptr;
            m->recursion = 0;
            m->abandoned = true;
            WakeWaitersLocked(m);
        }
        object = rec->object;
        if (object) {
            // The code is stored before the wake and under the same lock as ended, so a reader
            // that sees ended also sees the final code.
            object->exitCode = rec->exitCode;
            object->ended = true;
            WakeWaitersLocked(object);
        }
        (rec->prev ? rec->prev->next : core.threadsHead) = rec->next;
        if (rec->next) {
            rec->next->prev = rec->prev;
        }
    }
    for (MutexObject* m : owned) {
        m->Release();
    }
    if (object) {
        object->Release();
    }
    // If a later key destructor on this thread asks for the record, CurrentThreadRecord makes a
    // new one instead of returning the deleted one.
    t_record = nullptr;
    delete rec;
}

pthread_key_t RecordKey()
{
    static pthread_key_t key = [] {
        pthread_key_t k;
        pthread_key_create(&k, EndThreadRecord);
        return k;
    }();
    return key;
}

// Binds a new record to the calling thread; object (counted) may be null.
ThreadRecord* MakeRecord(ThreadObject* object)
{
    auto* rec = new ThreadRecord;
    rec->tid = GetCurrentThreadId();
    rec->object = object;
    pthread_key_t key = RecordKey();
    Core& core = TheCore();
    {
        std::lock_guard<std::mutex> lk(core.lock);
        rec->next = core.threadsHead;
        if (core.threadsHead) {
            core.threadsHead->prev = rec;
        }
        core.threadsHead = rec;
    }
    t_record = rec;
    // A key's destructor runs only for a non-null value, so this call is what makes
    // EndThreadRecord run at thread exit.
    pthread_setspecific(key, rec);
    return rec;
}

void* ThreadMain(void* arg)
{
    auto* t = static_cast<ThreadObject*>(arg);
    ThreadRecord* rec = MakeRecord(t); // takes over the running thread's reference
    bool run;
    {
        std::unique_lock<std::mutex> lk(TheCore().lock);
        // The gate serves two waits: StartThread waits for tidKnown, and this thread waits to be
        // resumed or cancelled. The id is published first, since a suspended thread would
        // otherwise hold up its creator.
        t->tid = rec->tid;
        t->tidKnown = true;
        t->gate.notify_all();
        t->gate.wait(lk, [t] { return t->suspendCount == 0 || t->cancelled; });
        run = !t->cancelled;
    }
    if (run) {
        // The code goes to the record first. EndThreadRecord copies it to the object later, so the
        // thread still reads as active while its thread-locals are destroyed.
        rec->exitCode = t->routine ? t->routine(t->parameter) : t->crtRoutine(t->parameter);
    }
    return nullptr;
}

size_t DefaultStackSize()
{
    static size_t size = [] {
        pthread_attr_t attr;
        size_t s = 0;
        pthread_attr_init(&attr);
        pthread_attr_getstacksize(&attr, &s);
        pthread_attr_destroy(&attr);
        return s;
    }();
    return size;
}

HANDLE StartThread(size_t stackSize, ThreadObject* t, DWORD flags, LPDWORD threadId)
{
    t->suspendCount = (flags & CREATE_SUSPENDED) != 0 ? 1 : 0;
    // A requested size below the default gets the default.
    size_t stack = std::max(stackSize, DefaultStackSize());
    long page = sysconf(_SC_PAGESIZE);
    if (page > 0) {
        // Rounds up to whole pages: with 4096-byte pages and an 8 MiB default, a request of
        // 8388609 becomes 8392704.
        stack = (stack + size_t(page) - 1) / size_t(page) * size_t(page);
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_attr_setstacksize(&attr, stack);
    Core& core = TheCore();
    HANDLE h;
    {
        std::lock_guard<std::mutex> lk(core.lock);
        // The handle takes over the reference the object was created with; if no handle can be
        // made, that reference is released below.
        h = AddHandleLocked(t);
    }
    if (h == nullptr) {
        pthread_attr_destroy(&attr);
        t->Release();
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // Counted before pthread_create, because the new thread may finish and release it before this
    // function goes on.
    t->AddRef(); // the running thread's
    pthread_t pt;
    if (rc == 0) {
        rc = pthread_create(&pt, &attr, ThreadMain, t);
    }
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        KernelObject* removed;
        {
            std::lock_guard<std::mutex> lk(core.lock);
            // Both references are undone here: the handle's through the removed entry, then the
            // one meant for the thread that did not start.
            removed = RemoveHandleLocked(h);
        }
        removed->Release();
        t->Release();
        SetLastError(rc == EINVAL ? ERROR_INVALID_PARAMETER : ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // The id is the new thread's own: wait until it has told it.
    std::unique_lock<std::mutex> lk(core.lock);
    // The thread may already have ended by now. tidKnown stays true, and the handle's reference
    // keeps t alive.
    t->gate.wait(lk, [t] { return t->tidKnown; });
    if (threadId) {
        *threadId = t->tid;
    }
    return h;
}

template <class F>
auto WithThread(HANDLE h, F&& f, decltype(f(static_cast<ThreadObject*>(nullptr))) failed)
{
    // Fetched before locking, since a first call makes a record and MakeRecord takes the same
    // non-recursive mutex.
    ThreadRecord* self = CurrentThreadRecord();
    std::unique_lock<std::mutex> lk(TheCore().lock);
    KernelObject* o = LookupLocked(h, self);
    if (o == nullptr || o->Kind() != ObjectKind::Thread) {
        lk.unlock();
        SetLastError(ERROR_INVALID_HANDLE);
        return failed;
    }
    // f runs with the core lock held, so it must not take that lock or call WithThread again.
    return f(static_cast<ThreadObject*>(o));
}

} // namespace

ThreadRecord* CurrentThreadRecord()
{
    ThreadRecord* rec = t_record;
    return rec ? rec : MakeRecord(nullptr);
}

ThreadObject* SelfObjectLocked(ThreadRecord* self)
{
    if (self->object == nullptr) {
        // A thread that StartThread did not create gets its object here, on first need and with
        // its id already known. EndThreadRecord then marks it ended like the others.
        self->object = new ThreadObject; // the record's reference
        self->object->tid = self->tid;
        self->object->tidKnown = true;
    }
    return self->object;
}

void ThreadObject::LastHandleClosed()
{
    // Never resumed and no way left to resume it: it ends without running.
    if (suspendCount > 0) {
        // ThreadMain, still waiting at the gate, wakes and returns without calling its routine.
        // The record's destructor then marks the object ended and drops the thread's reference.
        cancelled = true;
        gate.notify_all();
    }
}

} // namespace Win32Platform

using namespace Win32Platform;

DWORD GetCurrentThreadId()
{
    DWORD tid = t_tid;
    if (tid == 0) {
        // No running thread has id 0, so 0 marks the value as not fetched yet and later calls skip
        // the system call.
        tid = t_tid = static_cast<DWORD>(syscall(SYS_gettid));
    }
    return tid;
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                    LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId)
{
    (void)lpThreadAttributes;
    if (lpStartAddress == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* t = new ThreadObject;
    // _beginthreadex sets crtRoutine instead, and ThreadMain picks between the two by testing
    // routine.
    t->routine = lpStartAddress;
    t->parameter = lpParameter;
    return StartThread(dwStackSize, t, dwCreationFlags, lpThreadId);
}

uintptr_t _beginthreadex(void* security, unsigned stack_size, unsigned (*start_address)(void*), void* arglist,
                         unsigned initflag, unsigned* thrdaddr)
{
    (void)security;
    if (start_address == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto* t = new ThreadObject;
    t->crtRoutine = start_address;
    t->parameter = arglist;
    DWORD id = 0;
    HANDLE h = StartThread(stack_size, t, initflag, &id);
    if (h != nullptr && thrdaddr != nullptr) {
        *thrdaddr = id;
    }
    return reinterpret_cast<uintptr_t>(h);
}

DWORD ResumeThread(HANDLE hThread)
{
    return WithThread(
        hThread,
        [](ThreadObject* t) -> DWORD {
            DWORD previous = t->suspendCount;
            // The result is the count before the call: 1 means this call let the thread go, 0
            // means it was not suspended. The test for 0 also keeps the unsigned count from
            // wrapping.
            if (previous > 0 && --t->suspendCount == 0) {
                t->gate.notify_all();
            }
            return previous;
        },
        DWORD(0xFFFFFFFF));
}

BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode)
{
    if (lpExitCode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return WithThread(
        hThread,
        [lpExitCode](ThreadObject* t) -> BOOL {
            *lpExitCode = t->ended ? t->exitCode : STILL_ACTIVE;
            return TRUE;
        },
        BOOL(FALSE));
}

// Priorities are recorded only: the scheduler is not asked.
BOOL SetThreadPriority(HANDLE hThread, int nPriority)
{
    if (nPriority < THREAD_PRIORITY_IDLE || nPriority > THREAD_PRIORITY_TIME_CRITICAL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return WithThread(
        hThread,
        [nPriority](ThreadObject* t) -> BOOL {
            t->priority = nPriority;
            return TRUE;
        },
        BOOL(FALSE));
}

int GetThreadPriority(HANDLE hThread)
{
    // The failure value lies outside the range SetThreadPriority accepts, so it cannot be mistaken
    // for a priority stored there.
    return WithThread(
        hThread, [](ThreadObject* t) -> int { return t->priority; }, int(THREAD_PRIORITY_ERROR_RETURN));
}
