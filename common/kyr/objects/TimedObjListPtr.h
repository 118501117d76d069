// Object lists held through counted handles, and the one process-wide object-list lock.
// Every list pointer is registered with TimedObjListPtr::AllTimedPtrs, whose
// readers-writers lock every guard holds for reading; creating or destroying a list
// pointer takes it for writing. A thread that holds a guard must therefore never
// create or destroy a list pointer: it would wait for its own read hold.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "kyr/objects/ObjList.h"
#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/QOCollections.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/ReadersWriters.h"
#include "tools/utils/RefBase.h"

// Root of the pointer classes of the object lists.
class PointerBase
{
public:
    PointerBase() = default;
    PointerBase(const PointerBase&) = default;
    PointerBase& operator=(const PointerBase&) = default;
    virtual ~PointerBase();
};

template <class P>
class GuardedObjectPointerBase;

// Holds a list's own lock (or none) for the guard's lifetime.
template <class T>
class GuardedObjectPointerBase<T*> : public PointerBase
{
public:
    GuardedObjectPointerBase(const GuardedObjectPointerBase&) = delete;
    GuardedObjectPointerBase& operator=(const GuardedObjectPointerBase&) = delete;
    ~GuardedObjectPointerBase() override = default;

    virtual T* operator->() const = 0;

    // The list lock held, or null.
    const CriticalSectionDR* HeldLock() const noexcept { return heldLock_; }

protected:
    explicit GuardedObjectPointerBase(const CriticalSectionDR* listLock)
        : holder_(listLock ? std::make_unique<CriticalSectionDR::Acquire>(listLock) : nullptr), heldLock_(listLock)
    {
    }

private:
    std::unique_ptr<CriticalSectionDR::Acquire> holder_;
    const CriticalSectionDR* heldLock_;
};

template <class P>
class GuardedPtr;

template <class T>
class GuardedPtr<T*> : public GuardedObjectPointerBase<T*>
{
public:
    ~GuardedPtr() override = default;

    // Throws "Null pointer" when nothing is guarded.
    T* operator->() const override
    {
        if (object_ == nullptr) {
            ThrowNullPointer();
        }
        return object_;
    }
    T* Get() const noexcept { return object_; }

protected:
    GuardedPtr(T* object, const CriticalSectionDR* listLock) : GuardedObjectPointerBase<T*>(listLock), object_(object)
    {
    }

private:
    T* object_;
};

// Locked access to a whole list: the process-wide lock for reading, then the list's
// own lock, for as long as the guard lives.
class GuardedKYRObjListPtr : public ReadersWriters::AcquireForRead, public GuardedPtr<ObjList*>
{
public:
    // The list may be null (then access throws); so may the lock.
    GuardedKYRObjListPtr(ObjList* list, const CriticalSectionDR* listLock);
    // One more read hold and one more level of the same list lock.
    GuardedKYRObjListPtr(const GuardedKYRObjListPtr& other);
    GuardedKYRObjListPtr& operator=(const GuardedKYRObjListPtr&) = delete;
    ~GuardedKYRObjListPtr() override;

    // The list's lock, null for a guard without one.
    const CriticalSectionDR* ListLock() const noexcept { return HeldLock(); }
};

// A registered list pointer: the list (or none), its lock, and its time-out.
class TimedObjListPtr : public ReferenceCountBase, public CriticalSectionDR
{
public:
    // The registry of every list pointer; its lock is the process-wide object-list
    // lock. Made on first use and never destroyed.
    class AllTimedPtrs : public IdentityBag<TimedObjListPtr>, public ReadersWriters
    {
    public:
        static AllTimedPtrs& Instance();

    private:
        AllTimedPtrs();
        ~AllTimedPtrs() override;
    };

    TimedObjListPtr(const TimedObjListPtr&) = delete;
    TimedObjListPtr& operator=(const TimedObjListPtr&) = delete;
    // Under the write lock: leaves the registry and deletes the list.
    ~TimedObjListPtr() override;

    // Called by the last counted handle.
    void Destroy() override;
    // Makes the list resident if it can and returns its guard.
    virtual GuardedKYRObjListPtr Lock();
    GuardedKYRObjListPtr LockList() { return Lock(); }

    uint32_t Timeout() const noexcept { return timeout_; }
    uint32_t RemainingTime() const noexcept { return remaining_.load(); }

protected:
    TimedObjListPtr(uint32_t timeout, ObjList* list);
    // Under the write lock, enters the registry; the constructors of the concrete
    // pointers call it once they are complete.
    void Register();
    // Called under the list lock while the list is absent.
    virtual void Reload(ObjList*& list) = 0;

private:
    ObjList* list_;
    uint32_t timeout_;
    std::atomic<uint32_t> remaining_;
};

// A list pointer that can read its list back from a saved ".dat" image.
class TimedObjListPtrWithSave : public TimedObjListPtr
{
public:
    // Takes ownership of the list (null: absent).
    TimedObjListPtrWithSave(uint32_t timeout, ObjList* list);
    ~TimedObjListPtrWithSave() override;

    bool HasSavedImage() const noexcept { return image_ != nullptr; }

protected:
    // The system never stores an image; tests do.
    void SetSavedImage(const char* text, size_t size);
    // From the saved image, if any: a text that does not parse gives an empty list;
    // either way the image is dropped. NotQuotable leaves both as they are.
    void Reload(ObjList*& list) override;

private:
    std::unique_ptr<char[]> image_;
    uint32_t imageSize_ = 0;
};

// A counted handle on a list pointer (or on nothing).
template <class T>
class RefCountTimedPointer
{
public:
    RefCountTimedPointer() noexcept = default;
    // Counts one reference of the target.
    explicit RefCountTimedPointer(T* target) noexcept : target_(target)
    {
        if (target_) {
            target_->AddReference();
        }
    }
    RefCountTimedPointer(const RefCountTimedPointer& other) noexcept : RefCountTimedPointer(other.target_) {}
    RefCountTimedPointer(RefCountTimedPointer&& other) noexcept : target_(other.target_) { other.target_ = nullptr; }
    RefCountTimedPointer& operator=(const RefCountTimedPointer& other)
    {
        RefCountTimedPointer copy(other);
        std::swap(target_, copy.target_);
        return *this;
    }
    RefCountTimedPointer& operator=(RefCountTimedPointer&& other)
    {
        RefCountTimedPointer moved(std::move(other));
        std::swap(target_, moved.target_);
        return *this;
    }
    virtual ~RefCountTimedPointer()
    {
        if (target_) {
            ReferenceCountBase::Release(target_);
        }
    }

    T* Get() const noexcept { return target_; }
    bool IsNull() const noexcept { return target_ == nullptr; }

protected:
    T* target_ = nullptr;
};

// How every subsystem holds an object list; passed and stored by value.
class TimedKyrObjListPtrWithSave : public RefCountTimedPointer<TimedObjListPtrWithSave>
{
public:
    // The server's own tree, from the source the object subsystem installs; empty
    // without a source or before the tree is loaded.
    TimedKyrObjListPtrWithSave();
    // An empty handle.
    TimedKyrObjListPtrWithSave(std::nullptr_t) noexcept {}
    // A new list pointer owning the list (which may be null).
    TimedKyrObjListPtrWithSave(uint32_t timeout, ObjList* list);
    // Shares an existing list pointer.
    explicit TimedKyrObjListPtrWithSave(TimedObjListPtrWithSave* target) noexcept
        : RefCountTimedPointer<TimedObjListPtrWithSave>(target)
    {
    }
    TimedKyrObjListPtrWithSave(const TimedKyrObjListPtrWithSave&) = default;
    TimedKyrObjListPtrWithSave(TimedKyrObjListPtrWithSave&&) = default;
    TimedKyrObjListPtrWithSave& operator=(const TimedKyrObjListPtrWithSave&) = default;
    TimedKyrObjListPtrWithSave& operator=(TimedKyrObjListPtrWithSave&&) = default;
    ~TimedKyrObjListPtrWithSave() override;

    // One read hold and one level of the list lock. An empty handle gives a guard with
    // the read hold only, whose access throws "Null pointer".
    GuardedKYRObjListPtr Lock() const;
    // The list pointer's lock, null for an empty handle.
    const CriticalSectionDR* ListLock() const noexcept { return target_; }
};

// The source of the server's own tree for the default handle; null uninstalls it.
using OwnTreeSource = TimedKyrObjListPtrWithSave (*)();
void SetOwnTreeSource(OwnTreeSource source);
