// The cached object tree of one remote node: which cached objects may be used, the
// stale marker, and storing, removing and replacing cached objects.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "kyr/objects/kyrptrs.h"
#include "tools/utils/QOString.h"

class ExceptionType;
class ObjList;

// A cached object whose comment is exactly this needs reading again.
extern const QOString DIRTY_KYR;
// Register text of a node that follows the object model fully.
extern const QOString KYR_COMPLIANT;

// One object's statement outcomes: method → the failure, or null for success.
using KyrMethodResults = std::unordered_map<uint32_t, ExceptionType*>;

class NodeCache
{
public:
    // Takes ownership of the (normally empty) list; the handle times out after 30.
    explicit NodeCache(ObjList* list);
    NodeCache(const NodeCache&) = delete;
    NodeCache& operator=(const NodeCache&) = delete;
    virtual QOString NodeName() const = 0;
    virtual ~NodeCache();

    TimedKyrObjListPtrWithSave ObjectList() const { return list_; }

    bool NeedsRetrieve(uint32_t handle, uint32_t classId, bool force) const;
    // Bound to handle 0 unless the object may be used as it is.
    BoundKYRPtr<KYRObj*> BoundObject(uint32_t handle, uint32_t classId) const;
    // The handles that need reading, last input first; no class ids means class 1.
    std::vector<uint32_t> SelectHandles(const std::vector<uint32_t>& handles, const std::vector<uint32_t>* classIds,
                                        bool force) const;
    std::vector<uint32_t> CollectHandles(const std::vector<uint32_t>& handles, uint32_t classId) const;

    // Stores a copy; a method-1 failure of code 9 or 11 removes the object instead.
    void add_kyr_to_cache(const KYRObj* object, const KyrMethodResults* results);
    void RemoveKyr(uint32_t handle);
    void MarkDirty(uint32_t handle);
    // Objects whose comment contains the marker, in list order.
    std::vector<uint32_t> DirtyHandles() const;
    // Empties the cache, then moves in the objects of list (may be null) and deletes it.
    void ReplaceTree(ObjList* list);

private:
    TimedKyrObjListPtrWithSave list_;
};
