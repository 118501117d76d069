// The bounded queues between a connection's callers and its threads: a list under a
// lock, a count of queued items and one of free places. Callers take a place (or an
// item) before they Put (or Take). A connection's broken and stop signals end every
// wait of its queues.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <vector>

#include "tools/utils/QOXmsg.h"
#include "tools/utils/RefBase.h"

// How a wait of a queue ended.
enum class NetWait
{
    Taken,
    Broken,
    Stopped,
    TimedOut
};

// What a connection's signals wake when they change.
class NetWaiters
{
public:
    virtual void WakeWaiters() = 0;

protected:
    ~NetWaiters() = default;
};

// Broken: a thread of the connection failed or it was closed; a new connection resets
// it. Stopped: the connection was disconnected for good.
class NetSignals
{
public:
    bool Broken() const { return broken_.load(); }
    bool Stopped() const { return stopped_.load(); }
    void SetBroken();
    void ResetBroken() { broken_.store(false); }
    void SetStopped();
    // Before any thread waits on them.
    void Watch(NetWaiters& waiters) { waiters_.push_back(&waiters); }

private:
    void WakeAll();

    std::atomic<bool> broken_{false};
    std::atomic<bool> stopped_{false};
    std::vector<NetWaiters*> waiters_;
};

class NetQueueCore : public NetWaiters
{
public:
    // A capacity that is not positive as a 32-bit signed number fails with
    // Win32::Exception.
    NetQueueCore(uint32_t capacity) : capacity_(capacity), spaces_(capacity)
    {
        if (LONG(capacity) <= 0) {
            throw Win32::Exception(DWORD(ERROR_INVALID_PARAMETER));
        }
    }
    NetQueueCore(const NetQueueCore&) = delete;
    NetQueueCore& operator=(const NetQueueCore&) = delete;
    virtual ~NetQueueCore() = default;

    void WakeWaiters() override
    {
        // Taken and let go, so a waiter has either seen the signal or sleeps already.
        {
            std::lock_guard<std::mutex> guard(lock_);
        }
        itemsChanged_.notify_all();
        spacesChanged_.notify_all();
    }

    // One queued item, or one free place, taken within the time-out (INFINITE: no
    // limit); a broken connection wins over a stopped one, and both over the count.
    NetWait TakeItem(const NetSignals* signals, DWORD timeoutMs)
    {
        return TakeCount(items_, itemsChanged_, signals, timeoutMs);
    }
    NetWait TakePlace(const NetSignals* signals, DWORD timeoutMs)
    {
        return TakeCount(spaces_, spacesChanged_, signals, timeoutMs);
    }

    // A place taken that no item will fill.
    void ReturnPlace()
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            ++spaces_;
        }
        spacesChanged_.notify_one();
    }

    uint32_t Capacity() const { return capacity_; }

protected:
    // Under lock_.
    void ItemAddedLocked() { ++items_; }
    void PlaceFreedLocked() { ++spaces_; }

    std::mutex lock_;
    std::condition_variable itemsChanged_;
    std::condition_variable spacesChanged_;

private:
    NetWait TakeCount(uint32_t& count, std::condition_variable& changed, const NetSignals* signals, DWORD timeoutMs)
    {
        const auto ready = [&] {
            return count > 0 || (signals != nullptr && (signals->Broken() || signals->Stopped()));
        };
        std::unique_lock<std::mutex> guard(lock_);
        // No wait at all for none: a wait for a time already past may still sleep.
        if (timeoutMs == 0) {
            if (!ready()) {
                return NetWait::TimedOut;
            }
        } else if (timeoutMs == INFINITE) {
            changed.wait(guard, ready);
        } else if (!changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), ready)) {
            return NetWait::TimedOut;
        }
        if (signals != nullptr && signals->Broken()) {
            return NetWait::Broken;
        }
        if (signals != nullptr && signals->Stopped()) {
            return NetWait::Stopped;
        }
        --count;
        return NetWait::Taken;
    }

    uint32_t capacity_;
    uint32_t items_ = 0;
    uint32_t spaces_;
};

inline void NetSignals::SetBroken()
{
    broken_.store(true);
    WakeAll();
}

inline void NetSignals::SetStopped()
{
    stopped_.store(true);
    WakeAll();
}

inline void NetSignals::WakeAll()
{
    for (NetWaiters* waiters : waiters_) {
        waiters->WakeWaiters();
    }
}

template <class T>
class NetQueueBase : public NetQueueCore
{
public:
    using NetQueueCore::NetQueueCore;

    virtual uint32_t Count()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return uint32_t(list_.size());
    }

    // False (and the item left out) when the queue is full.
    bool Put(const IRefPtr<T>& item) { return PutAt(item, false); }

    // The head, or null when empty.
    IRefPtr<T> Take()
    {
        IRefPtr<T> item;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (list_.empty()) {
                return item;
            }
            item = RemoveFirst();
            PlaceFreedLocked();
        }
        spacesChanged_.notify_one();
        return item;
    }

protected:
    bool PutAt(const IRefPtr<T>& item, bool first)
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (list_.size() >= Capacity()) {
                return false;
            }
            if (first) {
                list_.push_front(item);
            } else {
                Insert(item);
            }
            ItemAddedLocked();
        }
        itemsChanged_.notify_one();
        return true;
    }

    // Under the lock.
    virtual IRefPtr<T> RemoveFirst()
    {
        if (list_.empty()) {
            return nullptr;
        }
        IRefPtr<T> head = list_.front();
        list_.pop_front();
        return head;
    }
    virtual void Insert(const IRefPtr<T>& item) = 0;

    std::list<IRefPtr<T>> list_;
};

// First in, first out.
template <class T>
class NetOrderedQueue : public NetQueueBase<T>
{
public:
    using NetQueueBase<T>::NetQueueBase;

    // Ahead of every item queued: for one whose turn has already come.
    bool PutFirst(const IRefPtr<T>& item) { return this->PutAt(item, true); }

protected:
    void Insert(const IRefPtr<T>& item) override { this->list_.push_back(item); }
};

// Highest Priority() first; equal keys keep their arrival order.
template <class T>
class NetSortedQueue : public NetQueueBase<T>
{
public:
    using NetQueueBase<T>::NetQueueBase;

protected:
    void Insert(const IRefPtr<T>& item) override
    {
        const unsigned key = item->Priority();
        auto at = this->list_.begin();
        while (at != this->list_.end() && unsigned((*at)->Priority()) >= key) {
            ++at;
        }
        this->list_.insert(at, item);
    }
};
