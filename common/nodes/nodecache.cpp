/*
 * Decides which cached objects of a node can be used as they are, and changes the cached tree
 * under the list guard. NeedsRetrieve is the central test: BoundObject and SelectHandles both
 * build on it, and it combines presence, the dirty marker and the object's C++ type. Objects read
 * from the node enter as copies through add_kyr_to_cache, while RemoveKyr, MarkDirty and
 * ReplaceTree take them out or flag them for another read.
 */
#include "nodes/nodecache.h"

#include <memory>
#include <utility>

#include "kyr/base/ClassTables.h"
#include "kyr/base/ObjectNumbers.h"
#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "tools/utils/QOXmsg.h"

const QOString DIRTY_KYR("DIRTY_KYR");
const QOString KYR_COMPLIANT("KYR_COMPLIANT");

namespace
{
constexpr uint32_t kCacheTimeout = 30;
// Bounds the climb through the class parents, so that a loop in the table cannot hang the caller.
constexpr int kMaxClassSteps = 50;

template <class T>
bool IsKind(const KYRObj* object)
{
    // Derived types pass as well, since the cast asks for T or anything built on it.
    return dynamic_cast<const T*>(object) != nullptr;
}

// Null when the id is not in the completeness table.
using KindTest = bool (*)(const KYRObj*);
struct CompletenessRow
{
    uint32_t classId;
    KindTest test;
};

// Gives the C++ type a cached object must have to count as complete for a class. The null test of
// class 1 accepts any object. A class without a row is judged by its nearest ancestor that has
// one.
constexpr CompletenessRow kCompleteness[] = {
    {1, nullptr},
    {20, &IsKind<RegisterObj>},
    {21, &IsKind<BoolObj>},
    {22, &IsKind<EnumObj>},
    {24, &IsKind<BoundedObj>},
    {30, &IsKind<LogRegisterObj>},
    {31, &IsKind<EventLogRegisterObj>},
    {46, &IsKind<CalendarObj>},
    {49, &IsKind<AddressRegisterObj>},
    {500, &IsKind<ModuleObj>},
    {2000, &IsKind<ManagerObj>},
};

const CompletenessRow* CompletenessOf(uint32_t classId)
{
    for (const CompletenessRow& row : kCompleteness) {
        if (row.classId == classId) {
            return &row;
        }
    }
    return nullptr;
}

// Writes parent only when a row is found. The class id is passed by value, so a caller may give
// the same variable for both arguments.
bool ParentOf(uint32_t classId, uint32_t& parent)
{
    for (const ClassParentRow& row : ClassParentTable) {
        if (row.classId == classId) {
            parent = row.parentId;
            return true;
        }
    }
    return false;
}

// True only if method 1 has a recorded failure with code 9 or 11. Missing results, a null entry,
// which means success, and a failure without a code all give false.
bool IsRemovingFailure(const KyrMethodResults* results)
{
    if (results == nullptr) {
        return false;
    }
    const auto found = results->find(1);
    if (found == results->end() || found->second == nullptr || found->second->Code() == nullptr) {
        return false;
    }
    const auto code = found->second->Code()->Raw();
    return code == 9 || code == 11;
}
} // namespace

NodeCache::NodeCache(ObjList* list) : list_(kCacheTimeout, list)
{
}

NodeCache::~NodeCache() = default;

bool NodeCache::NeedsRetrieve(uint32_t handle, uint32_t classId, bool force) const
{
    // Tested before force, so handle 0 is not read even on a forced request.
    if (handle == 0) {
        return false;
    }
    if (force) {
        return true;
    }
    // The guard stays in scope until the return because the type tests below still use the cached
    // object.
    const GuardedRWPointer<KYRObj*> object = KYRPtr<KYRObj*>(handle, list_).Guard();
    const KYRObj* cached = object.Get();
    if (cached == nullptr || (cached->comment && *cached->comment == DIRTY_KYR)) {
        return true;
    }
    // Climbs from the requested class to the first one with a row. If the table gave class 600 the
    // parent 500, a cached ModuleObj would be enough and any other type would be read again. A
    // class that runs out of parents without meeting a row is read.
    uint32_t id = classId;
    for (int step = 0; step < kMaxClassSteps; ++step) {
        if (const CompletenessRow* row = CompletenessOf(id)) {
            return row->test != nullptr && !row->test(cached);
        }
        if (!ParentOf(id, id)) {
            return true;
        }
    }
    return false;
}

BoundKYRPtr<KYRObj*> NodeCache::BoundObject(uint32_t handle, uint32_t classId) const
{
    // The guard taken by the check is gone when this returns, so the object may leave the cache
    // before it is used; callers still test the pointer for null.
    return BoundKYRPtr<KYRObj*>(NeedsRetrieve(handle, classId, false) ? 0 : handle, list_);
}

std::vector<uint32_t> NodeCache::SelectHandles(const std::vector<uint32_t>& handles,
                                               const std::vector<uint32_t>* classIds, bool force) const
{
    std::vector<uint32_t> selected;
    // Walks backwards and keeps duplicates: {10, 0, 12} with nothing cached gives {12, 10}.
    for (size_t i = handles.size(); i-- > 0;) {
        const uint32_t classId = (classIds != nullptr && i < classIds->size()) ? (*classIds)[i] : 1;
        if (NeedsRetrieve(handles[i], classId, force)) {
            selected.push_back(handles[i]);
        }
    }
    return selected;
}

std::vector<uint32_t> NodeCache::CollectHandles(const std::vector<uint32_t>& handles, uint32_t classId) const
{
    const std::vector<uint32_t> classIds(handles.size(), classId);
    return SelectHandles(handles, &classIds, false);
}

// Every change runs under the list guard: it holds the list's own lock, which every
// reader's guard of this list holds too.
void NodeCache::add_kyr_to_cache(const KYRObj* object, const KyrMethodResults* results)
{
    if (object == nullptr) {
        throw QOXmsg(QOString("NodeCache::add_kyr_to_cache::null_kyr"));
    }
    const GuardedKYRObjListPtr guard = list_.Lock();
    ObjList* list = guard.operator->();
    // The old object leaves the list first but stays alive here, so its details can be carried
    // over below. On a removing failure it is simply destroyed on return.
    const std::unique_ptr<KYRObj> old = list->Remove(object->handle);
    if (IsRemovingFailure(results)) {
        return;
    }
    // The caller keeps its object; the list gets a clone that must point back to this list.
    std::unique_ptr<KYRObj> copy(object->Clone());
    copy->objectList = list;
    // An object read without a name would lose its identity in the tree, so name, label, class,
    // parent and the write-label level come from the old one. An old object without a label
    // supplies its name instead.
    if (old && copy->name.IsEmpty()) {
        copy->name = old->name;
        copy->SetLabel(new QOString(old->Label() ? *old->Label() : old->name));
        copy->classId = old->classId;
        copy->parent = old->parent;
        if (!copy->securityLevels) {
            copy->securityLevels = std::make_unique<SecurityLevels>();
        }
        copy->securityLevels->Set(Method::KYR_write_label, old->HasSecurityLevel(Method::KYR_write_label));
    }
    // Read before release, since the order of argument evaluation is not fixed and the pointer is
    // null afterwards.
    const uint32_t handle = copy->handle;
    list->Insert(handle, copy.release());
}

// The removed object is destroyed at once, so handle lists inside it must be copied before this
// call.
void NodeCache::RemoveKyr(uint32_t handle)
{
    const GuardedKYRObjListPtr guard = list_.Lock();
    guard->Remove(handle);
}

void NodeCache::MarkDirty(uint32_t handle)
{
    const GuardedKYRObjListPtr guard = list_.Lock();
    if (KYRObj* object = guard->Find(handle)) {
        // Replaces the whole comment, so the exact comparison in NeedsRetrieve matches.
        object->SetComment(new QOString(DIRTY_KYR));
    }
}

// Returns handles, not pointers, so the caller can remove the objects after the guard is released.
std::vector<uint32_t> NodeCache::DirtyHandles() const
{
    std::vector<uint32_t> dirty;
    const GuardedKYRObjListPtr guard = list_.Lock();
    for (const auto& [handle, object] : *guard.operator->()) {
        if (object->comment && object->comment->Contains(DIRTY_KYR)) {
            dirty.push_back(handle);
        }
    }
    return dirty;
}

void NodeCache::ReplaceTree(ObjList* list)
{
    // Owned from the first line, so the given list is deleted on every way out.
    std::unique_ptr<ObjList> given(list);
    const GuardedKYRObjListPtr guard = list_.Lock();
    ObjList* cache = guard.operator->();
    // Works on a copy of the handles because removing changes the list itself.
    const std::vector<uint32_t> cached = SortedHandleList(*cache);
    for (auto handle = cached.rbegin(); handle != cached.rend(); ++handle) {
        cache->Remove(*handle);
    }
    if (!given) {
        return;
    }
    // Taken from the back and put in from the front, so neither list shifts its entries.
    const std::vector<uint32_t> moved = SortedHandleList(*given);
    std::vector<std::unique_ptr<KYRObj>> objects(moved.size());
    for (size_t i = moved.size(); i-- > 0;) {
        // Each object goes to the slot of its handle, so the backward walk still leaves them in
        // ascending order for insertion.
        objects[i] = given->Remove(moved[i]);
    }
    cache->Reserve(moved.size());
    for (size_t i = 0; i < moved.size(); ++i) {
        cache->Insert(moved[i], objects[i].release());
    }
}
