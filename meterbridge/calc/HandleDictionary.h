// A dictionary keyed by 32-bit handles with the system's fixed 11-bucket order: buckets
// by (k xor (k >> 3)) modulo 11 ascending, entries of a bucket in insertion order. The
// order is observable (evaluation order of equal ranks, the pool's load rule).
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

template <class V>
class HandleDictionary
{
public:
    static constexpr uint32_t kBuckets = 11;
    using Entry = std::pair<uint32_t, V>;

    static uint32_t BucketOf(uint32_t key) noexcept { return (key ^ (key >> 3)) % kBuckets; }

    V* Find(uint32_t key)
    {
        for (Entry& e : buckets_[BucketOf(key)]) {
            if (e.first == key) {
                return &e.second;
            }
        }
        return nullptr;
    }
    const V* Find(uint32_t key) const { return const_cast<HandleDictionary*>(this)->Find(key); }

    // Replaces the value of a key already present, keeping its place.
    V& Insert(uint32_t key, V value)
    {
        if (V* held = Find(key)) {
            *held = std::move(value);
            return *held;
        }
        ++count_;
        return buckets_[BucketOf(key)].emplace_back(key, std::move(value)).second;
    }

    bool Remove(uint32_t key)
    {
        auto& bucket = buckets_[BucketOf(key)];
        for (auto it = bucket.begin(); it != bucket.end(); ++it) {
            if (it->first == key) {
                bucket.erase(it);
                --count_;
                return true;
            }
        }
        return false;
    }

    void Clear()
    {
        for (auto& bucket : buckets_) {
            bucket.clear();
        }
        count_ = 0;
    }

    size_t Entries() const noexcept { return count_; }
    bool IsEmpty() const noexcept { return count_ == 0; }

    // Calls f(key, value) in the dictionary's order.
    template <class F>
    void ForEach(F&& f)
    {
        for (auto& bucket : buckets_) {
            for (Entry& e : bucket) {
                f(e.first, e.second);
            }
        }
    }
    template <class F>
    void ForEach(F&& f) const
    {
        for (const auto& bucket : buckets_) {
            for (const Entry& e : bucket) {
                f(e.first, e.second);
            }
        }
    }

private:
    std::array<std::vector<Entry>, kBuckets> buckets_;
    size_t count_ = 0;
};
