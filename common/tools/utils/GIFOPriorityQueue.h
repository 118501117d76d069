// Priority queue of (priority, item) pairs: highest priority first, and first in,
// first out among equal priorities. A sorted vector: insertion is a binary search and
// a shift, removal takes the front.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

template <typename Key, typename Value>
struct AssociationDR
{
    Key key;
    Value value;
};

template <typename T>
class GIFOPriorityQueue
{
public:
    using Pair = AssociationDR<uint16_t, T*>;

    GIFOPriorityQueue() { items_.reserve(kGrowth); }

    void Insert(uint16_t priority, T* item)
    {
        // Binary search of the descending vector for an element of this priority.
        size_t low = 0;
        size_t high = items_.size();
        bool found = false;
        while (low < high) {
            size_t mid = low + (high - low) / 2;
            uint16_t p = items_[mid].key;
            if (p == priority) {
                low = mid;
                found = true;
                break;
            }
            if (p > priority) {
                low = mid + 1;
            } else {
                high = mid;
            }
        }
        size_t at = low;
        if (found) {
            while (at < items_.size() && items_[at].key == priority) {
                ++at;
            }
        } else {
            while (at < items_.size() && items_[at].key > priority) {
                ++at;
            }
        }
        if (items_.size() == items_.capacity()) {
            items_.reserve(items_.size() + kGrowth);
        }
        items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(at), Pair{priority, item});
    }

    // The front pair: the highest priority, the oldest of it. The queue must not be empty.
    Pair RemoveFirst()
    {
        if (items_.empty()) {
            throw std::out_of_range("GIFOPriorityQueue is empty");
        }
        Pair first = items_.front();
        items_.erase(items_.begin());
        return first;
    }

    const Pair& operator[](size_t index) const { return items_.at(index); }
    bool IsEmpty() const { return items_.empty(); }
    size_t Count() const { return items_.size(); }

private:
    static constexpr size_t kGrowth = 11;
    std::vector<Pair> items_;
};
