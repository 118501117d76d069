/*
 * Gives callers locked access to an object list that is built from a saved text image when none is
 * in memory. TimedObjListPtr::Lock reloads if needed and returns a guard, which takes a read hold
 * on the process-wide registry and then the list lock. Registering and destroying a list pointer
 * take the same registry for writing. TimedKyrObjListPtrWithSave is the counted handle callers
 * lock through.
 */
#include "kyr/objects/TimedObjListPtr.h"

#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "kyr/objects/ObjectTreeFile.h"

namespace
{

constexpr uint32_t kRegistryBuckets = 29;

std::atomic<OwnTreeSource> g_ownTreeSource{nullptr};

} // namespace

PointerBase::~PointerBase() = default;

// ---- GuardedKYRObjListPtr

GuardedKYRObjListPtr::GuardedKYRObjListPtr(ObjList* list, const CriticalSectionDR* listLock)
    : ReadersWriters::AcquireForRead(TimedObjListPtr::AllTimedPtrs::Instance()), GuardedPtr<ObjList*>(list, listLock)
{
}

// A copy takes a read hold and list lock of its own, so each guard releases just what it acquired.
GuardedKYRObjListPtr::GuardedKYRObjListPtr(const GuardedKYRObjListPtr& other)
    : ReadersWriters::AcquireForRead(TimedObjListPtr::AllTimedPtrs::Instance()), GuardedPtr<ObjList*>(other.Get(),
                                                                                                      other.ListLock())
{
}

// The list lock is left by the base that holds it, then the read hold is released.
GuardedKYRObjListPtr::~GuardedKYRObjListPtr() = default;

// ---- TimedObjListPtr

TimedObjListPtr::AllTimedPtrs::AllTimedPtrs() : IdentityBag<TimedObjListPtr>(kRegistryBuckets)
{
}

TimedObjListPtr::AllTimedPtrs::~AllTimedPtrs() = default;

TimedObjListPtr::AllTimedPtrs& TimedObjListPtr::AllTimedPtrs::Instance()
{
    // Never destroyed: guards and list pointers may outlive any static order.
    static AllTimedPtrs* const instance = new AllTimedPtrs();
    return *instance;
}

TimedObjListPtr::TimedObjListPtr(uint32_t timeout, ObjList* list) : list_(list), timeout_(timeout), remaining_(timeout)
{
}

TimedObjListPtr::~TimedObjListPtr()
{
    AllTimedPtrs& registry = AllTimedPtrs::Instance();
    // Guards hold this registry for read, so the entry is removed and the list deleted under the
    // write hold that excludes them.
    ReadersWriters::AcquireForWrite hold(registry);
    registry.Remove(this);
    delete list_;
    list_ = nullptr;
}

void TimedObjListPtr::Register()
{
    AllTimedPtrs& registry = AllTimedPtrs::Instance();
    ReadersWriters::AcquireForWrite hold(registry);
    registry.Insert(this);
}

void TimedObjListPtr::Destroy()
{
    // Needs an object made with new, as the counted handle below makes it.
    delete this;
}

GuardedKYRObjListPtr TimedObjListPtr::Lock()
{
    // Held across the check, the reload and the building of the guard, so two threads cannot both
    // reload the same list.
    const CriticalSectionDR::Acquire hold(*this);
    if (list_ == nullptr) {
        Reload(list_);
    }
    // Every lock puts the remaining time back to the full timeout.
    remaining_.exchange(timeout_);
    return GuardedKYRObjListPtr(list_, this);
}

// ---- TimedObjListPtrWithSave

TimedObjListPtrWithSave::TimedObjListPtrWithSave(uint32_t timeout, ObjList* list) : TimedObjListPtr(timeout, list)
{
    Register();
}

TimedObjListPtrWithSave::~TimedObjListPtrWithSave() = default;

void TimedObjListPtrWithSave::SetSavedImage(const char* text, size_t size)
{
    image_ = std::make_unique<char[]>(size);
    std::memcpy(image_.get(), text, size);
    imageSize_ = static_cast<uint32_t>(size);
}

void TimedObjListPtrWithSave::Reload(ObjList*& list)
{
    // With no image the list stays null, and Lock then returns a guard around a null pointer.
    if (!image_) {
        return;
    }
    std::istringstream input(std::string(image_.get(), imageSize_));
    input.unsetf(std::ios::basefield);
    try {
        list = LoadObjectTree(input, std::cerr).release();
    } catch (const BadDataFile&) {
        // A text that does not parse leaves an empty list and its image is still dropped below, so
        // it is not tried again. Another exception passes out before that, keeping the image for
        // the next Lock.
        list = new ObjList();
    }
    image_.reset();
    imageSize_ = 0;
}

// ---- TimedKyrObjListPtrWithSave

TimedKyrObjListPtrWithSave::TimedKyrObjListPtrWithSave()
{
    // Loaded once, so the pointer tested is the one called even if SetOwnTreeSource runs
    // meanwhile.
    if (const OwnTreeSource source = g_ownTreeSource.load()) {
        *this = source();
    }
}

TimedKyrObjListPtrWithSave::TimedKyrObjListPtrWithSave(uint32_t timeout, ObjList* list)
    : RefCountTimedPointer<TimedObjListPtrWithSave>(new TimedObjListPtrWithSave(timeout, list))
{
}

TimedKyrObjListPtrWithSave::~TimedKyrObjListPtrWithSave() = default;

GuardedKYRObjListPtr TimedKyrObjListPtrWithSave::Lock() const
{
    if (target_ == nullptr) {
        return GuardedKYRObjListPtr(nullptr, nullptr);
    }
    return target_->LockList();
}

void SetOwnTreeSource(OwnTreeSource source)
{
    g_ownTreeSource.store(source);
}
