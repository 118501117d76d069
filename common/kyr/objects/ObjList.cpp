/*
 * Keeps object descriptions in one vector sorted by handle, and counts numbers in a separate bag.
 * Find, Insert and Remove rely on that order for binary search, so Insert must place each new
 * handle where it keeps the vector ascending. The list owns its descriptions, and their objectList
 * pointer follows them in and out.
 */
#include "kyr/objects/ObjList.h"

#include <algorithm>

#include "kyr/objects/KYRObj.h"

namespace
{
constexpr size_t kBagBuckets = 443;
constexpr size_t kSortedInitialCapacity = 11;
} // namespace

Uint32Bag::Uint32Bag() : counts_(kBagBuckets)
{
}

Uint32Bag::~Uint32Bag() = default;

void Uint32Bag::Insert(uint32_t value)
{
    // A missing value starts at zero here, so a stored count is at least 1; inserting 5 twice
    // gives Occurrences(5) == 2 and Entries() == 2.
    ++counts_[value];
    ++entries_;
}

bool Uint32Bag::Contains(uint32_t value) const
{
    return counts_.find(value) != counts_.end();
}

size_t Uint32Bag::Occurrences(uint32_t value) const
{
    const auto it = counts_.find(value);
    return it == counts_.end() ? 0 : it->second;
}

ObjList::ObjList()
{
    InitializeCriticalSection(&lock_);
}

ObjList::~ObjList()
{
    // Cleared by hand because the member's own destructor would run only after the critical
    // section is deleted.
    objects_.clear();
    DeleteCriticalSection(&lock_);
}

namespace
{

template <class Objects>
auto LowerBound(Objects& objects, uint32_t handle)
{
    return std::lower_bound(objects.begin(), objects.end(), handle,
                            [](const auto& entry, uint32_t h) { return entry.first < h; });
}

} // namespace

KYRObj* ObjList::Find(uint32_t handle) const
{
    // A load asks mostly for handles past the last one.
    if (objects_.empty() || handle > objects_.back().first) {
        return nullptr;
    }
    // The search stops at the first handle not below the one asked for: with 2, 5 and 9 held, 7
    // lands on 9 and yields null.
    const auto it = LowerBound(objects_, handle);
    return it != objects_.end() && it->first == handle ? it->second.get() : nullptr;
}

void ObjList::Insert(uint32_t handle, KYRObj* object)
{
    if (object != nullptr) {
        object->objectList = this;
    }
    if (objects_.empty() || handle > objects_.back().first) {
        objects_.emplace_back(handle, object);
        return;
    }
    const auto it = LowerBound(objects_, handle);
    if (it != objects_.end() && it->first == handle) {
        // Resetting to the pointer already held would destroy the object and keep its address.
        if (it->second.get() != object) {
            it->second.reset(object);
        }
        return;
    }
    objects_.emplace(it, handle, object);
}

std::unique_ptr<KYRObj> ObjList::Remove(uint32_t handle)
{
    const auto it = LowerBound(objects_, handle);
    if (it == objects_.end() || it->first != handle) {
        return nullptr;
    }
    // Moved out first, since erasing the entry would destroy a description it still owned.
    std::unique_ptr<KYRObj> object = std::move(it->second);
    objects_.erase(it);
    if (object) {
        object->objectList = nullptr;
    }
    return object;
}

void ObjList::Reserve(size_t count)
{
    objects_.reserve(count);
}

std::vector<uint32_t> SortedHandleList(const ObjList& list)
{
    std::vector<uint32_t> handles;
    handles.reserve(std::max(kSortedInitialCapacity, list.Entries()));
    for (const auto& entry : list) {
        handles.push_back(entry.first);
    }
    return handles;
}
