// The bounded queues between a connection's callers and its threads: a list under a
// lock, a semaphore counting queued items and one counting free places. Callers take
// a place (or an item) from the semaphore before they Put (or Take).
#pragma once

#include <cstdint>
#include <list>

#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/RefBase.h"
#include "tools/utils/Win32Sync.h"

template <class T>
class NetQueueBase
{
public:
    // A capacity that is not positive fails with the semaphores' Win32::Exception.
    explicit NetQueueBase(uint32_t capacity)
        : capacity_(capacity),
          items_(new Win32::Semaphore(Win32::MaximumCount(LONG(capacity)), Win32::InitialCount(0))),
          spaces_(new Win32::Semaphore(Win32::MaximumCount(LONG(capacity)), Win32::InitialCount(LONG(capacity))))
    {
    }
    NetQueueBase(const NetQueueBase&) = delete;
    NetQueueBase& operator=(const NetQueueBase&) = delete;
    virtual ~NetQueueBase() = default;

    virtual uint32_t Count()
    {
        CriticalSectionDR::Acquire guard(lock_);
        return uint32_t(list_.size());
    }

    // False (and the item left out) when the queue is full.
    bool Put(const IRefPtr<T>& item) { return PutAt(item, false); }

    // A place taken from the space semaphore that no item will fill.
    void ReturnPlace() { spaces_->Release(1); }

    // The head, or null when empty.
    IRefPtr<T> Take()
    {
        IRefPtr<T> item;
        {
            CriticalSectionDR::Acquire guard(lock_);
            if (list_.empty()) {
                return item;
            }
            item = RemoveFirst();
        }
        spaces_->Release(1);
        return item;
    }

    Win32::Semaphore* ItemSemaphore() const { return items_.Get(); }
    Win32::Semaphore* SpaceSemaphore() const { return spaces_.Get(); }
    uint32_t Capacity() const { return capacity_; }

protected:
    bool PutAt(const IRefPtr<T>& item, bool first)
    {
        {
            CriticalSectionDR::Acquire guard(lock_);
            if (list_.size() >= capacity_) {
                return false;
            }
            if (first) {
                list_.push_front(item);
            } else {
                Insert(item);
            }
        }
        items_->Release(1);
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

private:
    CriticalSectionDR lock_;
    uint32_t capacity_;
    IRefPtr<Win32::Semaphore> items_;
    IRefPtr<Win32::Semaphore> spaces_;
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
