// Re-entrant critical sections: an owner id and a recursion count over a plain mutex,
// with a count of the threads blocked entering (for tests that must know).
#include "KernelObject.h"

#include "win32/platform_clock.h"

namespace
{

// Allocated by InitializeCriticalSection and reached through the Impl pointer of the caller's
// CRITICAL_SECTION until DeleteCriticalSection frees it.
struct Section
{
    std::mutex lock;
    // Thread id of the holder, 0 when free. Relaxed order is enough: a thread finds its own id
    // here only if it stored it itself, and the mutex orders the data it protects.
    std::atomic<DWORD> owner{0};
    DWORD recursion = 0; // the owner's only
    std::atomic<int> blocked{0};
    // Running total of enters that found the mutex taken; unlike blocked it does not go down
    // again.
    std::atomic<DWORD> contention{0};
};

Section* Of(LPCRITICAL_SECTION cs)
{
    return static_cast<Section*>(cs->Impl);
}

} // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    lpCriticalSection->Impl = new Section;
}

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount)
{
    (void)dwSpinCount;
    InitializeCriticalSection(lpCriticalSection);
    return TRUE;
}

void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    Section* s = Of(lpCriticalSection);
    DWORD me = GetCurrentThreadId();
    // Re-entry has to be caught before the mutex is touched, since locking a std::mutex twice from
    // one thread is undefined.
    if (s->owner.load(std::memory_order_relaxed) == me) {
        ++s->recursion;
        return;
    }
    if (!s->lock.try_lock()) {
        s->blocked.fetch_add(1, std::memory_order_relaxed);
        s->contention.fetch_add(1, std::memory_order_relaxed);
        s->lock.lock();
        s->blocked.fetch_sub(1, std::memory_order_relaxed);
    }
    s->owner.store(me, std::memory_order_relaxed);
    s->recursion = 1;
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    Section* s = Of(lpCriticalSection);
    DWORD me = GetCurrentThreadId();
    if (s->owner.load(std::memory_order_relaxed) == me) {
        ++s->recursion;
        return TRUE;
    }
    if (!s->lock.try_lock()) {
        return FALSE;
    }
    s->owner.store(me, std::memory_order_relaxed);
    s->recursion = 1;
    return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    Section* s = Of(lpCriticalSection);
    // A leave by a thread that does not own the section would unlock another's.
    if (s->owner.load(std::memory_order_relaxed) != GetCurrentThreadId()) {
        return;
    }
    // Two enters need two leaves: recursion goes 2, 1, 0 and the last one unlocks. The owner is
    // cleared first, because a store after the unlock could wipe out the id of the next holder.
    if (--s->recursion == 0) {
        s->owner.store(0, std::memory_order_relaxed);
        s->lock.unlock();
    }
}

void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    // No thread may hold or wait for the section now, as destroying a locked mutex is undefined.
    delete Of(lpCriticalSection);
    lpCriticalSection->Impl = nullptr;
}

size_t Win32Platform::BlockedOn(const CRITICAL_SECTION* section)
{
    if (section == nullptr || section->Impl == nullptr) {
        return 0;
    }
    return size_t(static_cast<const Section*>(section->Impl)->blocked.load(std::memory_order_relaxed));
}

DWORD GetCriticalSectionContentionCount(const CRITICAL_SECTION* lpCriticalSection)
{
    if (lpCriticalSection == nullptr || lpCriticalSection->Impl == nullptr) {
        return 0;
    }
    return static_cast<const Section*>(lpCriticalSection->Impl)->contention.load(std::memory_order_relaxed);
}
