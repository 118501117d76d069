#include "kyr/objects/ObjList.h"

#include "kyr/objects/KYRObj.h"

namespace
{
constexpr size_t kBagBuckets = 443;
constexpr size_t kListBuckets = 281;
} // namespace

Uint32Bag::Uint32Bag() : counts_(kBagBuckets) {}

Uint32Bag::~Uint32Bag() = default;

void Uint32Bag::Insert(uint32_t value)
{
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

ObjList::ObjList() : objects_(kListBuckets)
{
    InitializeCriticalSection(&lock_);
}

ObjList::~ObjList()
{
    objects_.clear();
    DeleteCriticalSection(&lock_);
}

KYRObj* ObjList::Find(uint32_t handle) const
{
    const auto it = objects_.find(handle);
    return it == objects_.end() ? nullptr : it->second.get();
}

void ObjList::Insert(uint32_t handle, KYRObj* object)
{
    auto& slot = objects_[handle];
    if (slot.get() != object) {
        slot.reset(object);
    }
}
