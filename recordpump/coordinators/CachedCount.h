// The count of an object that a process-wide cache lists without counting: lookups
// take their reference under the cache's lock, so the last release must decrement
// and leave the cache under that lock too, or a lookup in between would find an
// object that is going (and two releases could both destroy it).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

class CachedCount
{
public:
    void Add() noexcept { count_.fetch_add(1, std::memory_order_relaxed); }
    // True when this was the last reference: leave has removed the object from the
    // cache (under its lock) and the caller destroys it, after the lock.
    template <class Leave>
    bool Release(std::mutex& cacheLock, Leave leave) noexcept
    {
        uint32_t count = count_.load(std::memory_order_relaxed);
        while (count > 1) {
            if (count_.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) {
                return false;
            }
        }
        const std::lock_guard<std::mutex> guard(cacheLock);
        if (count_.fetch_sub(1, std::memory_order_acq_rel) != 1) {
            return false;
        }
        leave();
        return true;
    }
    // Counts one unless the object is already going (count 0); under no lock.
    bool AddUnlessGone() noexcept
    {
        uint32_t count = count_.load(std::memory_order_relaxed);
        do {
            if (count == 0) {
                return false;
            }
        } while (!count_.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel));
        return true;
    }
    uint32_t Value() const noexcept { return count_.load(); }

private:
    std::atomic<uint32_t> count_{0};
};
