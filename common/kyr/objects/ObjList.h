// The in-memory tree of one node: the object descriptions by handle with the list's own
// critical section and the tree-revision text; and the bag of handles the writers keep
// as their written set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include <windows.h>

#include "tools/utils/QOString.h"

class KYRObj;

// A bag of numbers: a value inserted twice is held twice.
class Uint32Bag
{
public:
    Uint32Bag();
    Uint32Bag(const Uint32Bag&) = delete;
    Uint32Bag& operator=(const Uint32Bag&) = delete;
    virtual ~Uint32Bag();

    virtual void Insert(uint32_t value);
    bool Contains(uint32_t value) const;
    size_t Occurrences(uint32_t value) const;
    // Every insertion counts.
    size_t Entries() const noexcept { return entries_; }

private:
    std::unordered_map<uint32_t, size_t> counts_;
    size_t entries_ = 0;
};

class ObjList
{
    // Sorted by handle. Trees are read and mostly built in ascending handle order, so a
    // new description usually goes at the end.
    using Objects = std::vector<std::pair<uint32_t, std::unique_ptr<KYRObj>>>;

public:
    // Walks the descriptions in ascending handle order: first is the handle, second
    // the owned description. Inserting or removing invalidates the iterators; the
    // descriptions themselves stay where they are.
    using const_iterator = Objects::const_iterator;

    ObjList();
    ObjList(const ObjList&) = delete;
    ObjList& operator=(const ObjList&) = delete;
    // Destroys every description, then the lock.
    ~ObjList();

    // Null when the handle is not in the list.
    KYRObj* Find(uint32_t handle) const;
    // Takes ownership. A description already held under the handle is destroyed, so
    // replacing an entry loses nothing and leaks nothing.
    void Insert(uint32_t handle, KYRObj* object);
    // Takes the description out of the list and hands it to the caller; null when the
    // handle is not in the list.
    std::unique_ptr<KYRObj> Remove(uint32_t handle);
    size_t Entries() const noexcept { return objects_.size(); }
    bool IsEmpty() const noexcept { return objects_.empty(); }
    // Room for count descriptions in all.
    void Reserve(size_t count);

    const_iterator begin() const noexcept { return objects_.begin(); }
    const_iterator end() const noexcept { return objects_.end(); }

    // The list's own lock; the tree reader and writer do not take it.
    void Lock() { EnterCriticalSection(&lock_); }
    void Unlock() { LeaveCriticalSection(&lock_); }
    CRITICAL_SECTION* ListLock() noexcept { return &lock_; }

    const QOString& TreeRevision() const noexcept { return treeRevision_; }
    void SetTreeRevision(const QOString& revision) { treeRevision_ = revision; }

private:
    Objects objects_;
    CRITICAL_SECTION lock_;
    QOString treeRevision_;
};

// The list's handles in ascending order.
std::vector<uint32_t> SortedHandleList(const ObjList& list);
