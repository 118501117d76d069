/*
 * Creates, duplicates and closes kernel handles, and turns the result codes of waits into true,
 * false or an exception. Constructors pass a new handle to the base, whose destructor closes it. A
 * mutex acquisition is a single wait with the time-out turned into an exception. SyncVector copies
 * its objects' handles into an array for each wait and reports which one ended it.
 */
#include "tools/utils/Win32Sync.h"

namespace Win32
{

namespace
{

// What a wait on an abandoned mutex reports: ERROR_SEM_OWNER_DIED, "The previous
// ownership of this semaphore has ended."
constexpr DWORD kAbandonedWait = 105;

bool IsInvalidValue(HANDLE handle)
{
    return handle == INVALID_HANDLE_VALUE;
}

[[noreturn]] void ThrowAbandoned()
{
    throw Exception(kAbandonedWait);
}

} // namespace

Handle::Handle(HANDLE handle, int mode) : handle_(INVALID_HANDLE_VALUE)
{
    if (mode == Duplicate) {
        HANDLE copy = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, FALSE,
                             DUPLICATE_SAME_ACCESS)) {
            throw Exception();
        }
        handle_ = copy;
    } else {
        handle_ = handle;
    }
}

Handle::~Handle()
{
    if (!IsInvalidValue(handle_)) {
        CloseHandle(handle_);
    }
}

bool Handle::IsInvalid() const
{
    return IsInvalidValue(handle_);
}

bool Sync::Wait(DWORD timeout)
{
    DWORD result = WaitForSingleObject(handle_, timeout);
    if (result == WAIT_OBJECT_0) {
        return true;
    }
    if (result == WAIT_TIMEOUT) {
        return false;
    }
    if (result == WAIT_ABANDONED_0) {
        ::ReleaseMutex(handle_);
        ThrowAbandoned();
    }
    throw Exception();
}

Event::Event(int resetMode) : Event(resetMode, false)
{
}

Event::Event(int resetMode, bool initialState)
    : Sync(CreateEventA(nullptr, resetMode == ManualReset ? TRUE : FALSE, initialState ? TRUE : FALSE, nullptr))
{
    // The create call reports failure with null, but the base treats only all ones as no handle.
    // The swap keeps the base destructor, which runs when this constructor throws, from closing a
    // null handle.
    if (handle_ == nullptr) {
        handle_ = INVALID_HANDLE_VALUE;
        throw Exception();
    }
}

void Event::Set()
{
    if (!SetEvent(handle_)) {
        throw Exception();
    }
}

void Event::Reset()
{
    if (!ResetEvent(handle_)) {
        throw Exception();
    }
}

Semaphore::Semaphore(MaximumCount maximum, InitialCount initial)
    : Sync(CreateSemaphoreA(nullptr, initial.value, maximum.value, nullptr))
{
    if (handle_ == nullptr) {
        handle_ = INVALID_HANDLE_VALUE;
        throw Exception();
    }
}

LONG Semaphore::Release(LONG)
{
    LONG previous = 0;
    if (!ReleaseSemaphore(handle_, 1, &previous)) {
        throw Exception();
    }
    return previous;
}

Mutex::AcquireTimeoutExc::AcquireTimeoutExc() : QOXmsg("AcquireTimeout")
{
}

Mutex::AcquireTimeoutExc::~AcquireTimeoutExc() = default;

Mutex::Mutex() : Sync(CreateMutexA(nullptr, FALSE, nullptr))
{
    if (handle_ == nullptr) {
        handle_ = INVALID_HANDLE_VALUE;
        throw Exception();
    }
}

void Mutex::Acquire(DWORD timeout)
{
    // False means time-out and nothing else: an abandoned or failed wait leaves Wait as an
    // Exception, so callers can meet two kinds of exception here.
    if (!Wait(timeout)) {
        throw AcquireTimeoutExc();
    }
}

void Mutex::ReleaseMutex()
{
    if (!::ReleaseMutex(handle_)) {
        DWORD error = GetLastError();
        if (error != 0) {
            throw Exception(error);
        }
    }
}

SyncVector::SyncVector()
{
    entries_.reserve(11);
}

void SyncVector::Append(Sync* object)
{
    // Wait copies the handles into an array of this same size, so the bound here keeps its loop
    // inside the array.
    if (object == nullptr || entries_.size() >= MAXIMUM_WAIT_OBJECTS) {
        throw Exception(ERROR_INVALID_PARAMETER);
    }
    entries_.push_back(object);
}

bool SyncVector::Remove(Sync* object)
{
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (*it == object) {
            // Later entries move down one place, so the indexes that Wait reports for them change
            // too.
            entries_.erase(it);
            return true;
        }
    }
    return false;
}

bool SyncVector::Wait(DWORD* index, bool waitAll, DWORD timeout) const
{
    DWORD count = static_cast<DWORD>(entries_.size());
    if (count == 0) {
        throw Exception(ERROR_INVALID_PARAMETER);
    }
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    for (DWORD i = 0; i < count; ++i) {
        handles[i] = entries_[i]->GetHandle();
    }
    DWORD result = WaitForMultipleObjects(count, handles, waitAll ? TRUE : FALSE, timeout);
    // With 3 objects, a result of 129 (128 + 1) means that the mutex at index 1 was abandoned.
    if (result >= WAIT_ABANDONED_0 && result < WAIT_ABANDONED_0 + count) {
        // Of a wait-any only the abandoned mutex changed hands: give it back.
        if (!waitAll) {
            ::ReleaseMutex(handles[result - WAIT_ABANDONED_0]);
        }
        ThrowAbandoned();
    }
    if (result == WAIT_FAILED) {
        throw Exception();
    }
    // WAIT_OBJECT_0 is 0, so the result is already the index. When several objects are signalled,
    // a wait-any gives the lowest, which makes the order of appending a priority.
    if (index != nullptr) {
        *index = result;
    }
    return result != WAIT_TIMEOUT;
}

} // namespace Win32
