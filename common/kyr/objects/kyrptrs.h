// Guarded pointers to one object of a tree. A KYRPtr keeps the object's handle and a
// counted handle of its list, never the object itself; every use locks the list, finds
// the object, checks its class and hands out a GuardedRWPointer that holds the locks
// until the end of the full expression (or of the scope that keeps it).
//
// A thread that holds a GuardedRWPointer or a GuardedKYRObjListPtr must never create or
// destroy a list pointer (nor drop the last handle of one): that waits for the
// process-wide lock for writing, which its own read hold keeps from it.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>

#include "kyr/objects/KYRObj.h"
#include "kyr/objects/TimedObjListPtr.h"
#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/ReadersWriters.h"

// The list an object lives in, and its handle there.
template <class L = TimedKyrObjListPtrWithSave>
class BoundKYRPtrBase : public PointerBase
{
public:
    BoundKYRPtrBase(uint32_t handle, const L& list) : list_(list), handle_(handle) {}
    ~BoundKYRPtrBase() override = default;

    L List() const { return list_; }
    const CriticalSectionDR* ListLock() const noexcept { return list_.ListLock(); }
    uint32_t Handle() const noexcept { return handle_; }

private:
    L list_;
    uint32_t handle_;
};

template <class P, class L = TimedKyrObjListPtrWithSave>
class BoundKYRPtr;

template <class T, class L>
class BoundKYRPtr<T*, L> : public BoundKYRPtrBase<L>
{
public:
    using BoundKYRPtrBase<L>::BoundKYRPtrBase;
    ~BoundKYRPtr() override = default;
};

template <class P>
class GuardedRWPointer;

// The object found (or null) with the process-wide read hold and the list lock.
template <class T>
class GuardedRWPointer<T*> : public PointerBase
{
public:
    GuardedRWPointer(T* object, ReadersWriters* lock, const CriticalSectionDR* listLock)
        : readHold_(lock), holder_(listLock ? std::make_unique<CriticalSectionDR::Acquire>(listLock) : nullptr),
          listLock_(listLock), object_(object)
    {
    }
    GuardedRWPointer(const GuardedRWPointer& other)
        : GuardedRWPointer(other.object_, &TimedObjListPtr::AllTimedPtrs::Instance(), other.listLock_)
    {
    }
    GuardedRWPointer& operator=(const GuardedRWPointer&) = delete;
    // The list lock is left first, then the read hold is released.
    ~GuardedRWPointer() override { holder_.reset(); }

    // Throws "NULL POINTER..." when no object of the class was found.
    T* operator->() const
    {
        if (object_ == nullptr) {
            throw NullPointerError();
        }
        return object_;
    }
    T* Get() const noexcept { return object_; }

private:
    // Built once per class and kept; each throw throws a copy.
    static const QOXmsg& NullPointerError()
    {
        static const QOXmsg* const error = new QOXmsg(QOString("NULL POINTER"
                                                               "kyr/objects/kyrptrs"));
        return *error;
    }

    ReadersWriters::AcquireForRead readHold_;
    std::unique_ptr<CriticalSectionDR::Acquire> holder_;
    const CriticalSectionDR* listLock_;
    T* object_;
};

template <class P, class L = TimedKyrObjListPtrWithSave>
class KYRPtr;

// A stored reference to one object of a tree. It holds no lock; only its guards do.
template <class T, class L>
class KYRPtr<T*, L> : public PointerBase
{
public:
    KYRPtr(uint32_t handle, const L& list) : bound_(handle, list) {}
    // The same handle and list; the class is tested only at use.
    template <class U>
    KYRPtr(const KYRPtr<U*, L>& other) : bound_(other.Handle(), other.List())
    {
    }
    KYRPtr(const KYRPtr&) = default;
    KYRPtr& operator=(const KYRPtr&) = default;
    ~KYRPtr() override = default;

    L List() const { return bound_.List(); }
    uint32_t Handle() const noexcept { return bound_.Handle(); }

    // The object, or null when it is missing or not a T, under its locks.
    GuardedRWPointer<T*> Guard() const
    {
        const CriticalSectionDR* listLock = bound_.ListLock();
        const GuardedKYRObjListPtr listGuard = L(bound_.List()).Lock();
        KYRObj* found = listGuard->Find(bound_.Handle());
        T* object;
        if constexpr (std::is_same_v<T, KYRObj>) {
            object = found;
        } else {
            object = dynamic_cast<T*>(found);
        }
        // Built while the list guard still holds, so the object cannot go in between.
        return GuardedRWPointer<T*>(object, &TimedObjListPtr::AllTimedPtrs::Instance(), listLock);
    }
    GuardedRWPointer<T*> operator->() const { return Guard(); }
    // The bare object with no lock held: it carries no protection.
    T* Get() const { return Guard().Get(); }
    // The same object as a plain object pointer, the list made resident on the way.
    KYRPtr<KYRObj*, L> ToObjPtr() const
    {
        const GuardedRWPointer<T*> guard = Guard();
        return KYRPtr<KYRObj*, L>(bound_.Handle(), bound_.List());
    }

private:
    BoundKYRPtr<T*, L> bound_;
};
