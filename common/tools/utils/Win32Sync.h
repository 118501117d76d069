// Counted owners of Windows handles (events, semaphores, mutexes) and the waits on
// one or several of them. Every failing system call throws Win32::Exception.
#pragma once

#include <cstddef>
#include <type_traits>
#include <vector>

#include <windows.h>

#include "tools/utils/QOXmsg.h"
#include "tools/utils/RefBase.h"

namespace Win32
{

// Owns one handle and closes it at the end; all ones means none.
class Handle : public RefBase
{
public:
    // How the constructor takes a handle it is given.
    enum Mode
    {
        Adopt = 0,
        Duplicate = 1, // a duplicate within the process, same access
    };

    explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE, int mode = Adopt);
    ~Handle() override;

    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    // Only the all-ones value is invalid; a null handle is not.
    virtual bool IsInvalid() const;

    HANDLE GetHandle() const { return handle_; }

protected:
    HANDLE handle_;
};

// A handle that can be waited on.
class Sync : public Handle
{
public:
    using Handle::Handle;

    // True when signalled, false on time-out. An abandoned or failed wait throws; an
    // abandoned mutex is given back first, so it does not stay owned by a thread
    // that was told the wait failed.
    bool Wait(DWORD timeout);
};

class Event : public Sync
{
public:
    enum ResetMode
    {
        AutoReset = 0,
        ManualReset = 1,
    };

    // Manual reset when the mode is 1, else auto-reset; not signalled.
    explicit Event(int resetMode);
    Event(int resetMode, bool initialState);

    void Set();
    void Reset();
};

// The counts of a semaphore have distinct types so the two cannot be swapped.
struct MaximumCount
{
    explicit constexpr MaximumCount(LONG count) : value(count) {}
    LONG value;
};

struct InitialCount
{
    explicit constexpr InitialCount(LONG count) : value(count) {}
    LONG value;
};

class Semaphore : public Sync
{
public:
    Semaphore(MaximumCount maximum, InitialCount initial);

    // Releases by one whatever the count asked; the count before the release.
    LONG Release(LONG count);
    // Release() without a count stays the holders' release of the base.
    using Sync::Release;
};

class Mutex : public Sync
{
public:
    // Thrown by a timed acquisition that runs out of time.
    class AcquireTimeoutExc : public QOXmsg
    {
    public:
        AcquireTimeoutExc();
        ~AcquireTimeoutExc() override;
    };

    // Unnamed, not initially owned.
    Mutex();

    // Waits up to the time-out for ownership; AcquireTimeoutExc when it runs out.
    void Acquire(DWORD timeout);
    // Gives ownership back (ReleaseMutex); a failure with a non-zero last error
    // throws. Named apart from Release(), which is the holders' count.
    void ReleaseMutex();
};

// An ordered list of waitable objects it does not own, at most 64.
class SyncVector
{
public:
    SyncVector();

    // Throws Win32::Exception (87) when the list already holds 64 objects or the
    // object is null.
    void Append(Sync* object);
    // Removes the first entry of the object; false when it is not in the list.
    bool Remove(Sync* object);

    size_t Count() const { return entries_.size(); }
    Sync* operator[](size_t index) const { return entries_.at(index); }

    // Waits for any one (or, with waitAll, all) of the objects. Stores the 0-based
    // index of the object that ended a wait-any, or 258 on time-out; true unless it
    // timed out. An empty list, an abandoned or a failed wait throws.
    bool Wait(DWORD* index, bool waitAll, DWORD timeout) const;

    // The objects follow the time-out and end at the first null pointer.
    template <typename... Objects>
    static bool WaitAny(DWORD* index, DWORD timeout, Objects... objects)
    {
        return Collect(objects...).Wait(index, false, timeout);
    }
    template <typename... Objects>
    static bool WaitAll(DWORD timeout, Objects... objects)
    {
        return Collect(objects...).Wait(nullptr, true, timeout);
    }

private:
    template <typename... Objects>
    static SyncVector Collect(Objects... objects)
    {
        static_assert(((std::is_convertible_v<Objects, Sync*> || std::is_null_pointer_v<Objects>)&&...),
                      "SyncVector waits take Win32::Sync pointers");
        SyncVector list;
        bool ended = false;
        (list.AppendUntilNull(ended, objects), ...);
        return list;
    }
    template <typename Object>
    void AppendUntilNull(bool& ended, Object object)
    {
        Sync* sync = nullptr;
        if constexpr (!std::is_null_pointer_v<Object>) {
            sync = object;
        }
        if (ended || sync == nullptr) {
            ended = true;
            return;
        }
        Append(sync);
    }

    std::vector<Sync*> entries_;
};

} // namespace Win32
