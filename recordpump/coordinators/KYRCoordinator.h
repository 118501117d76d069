// The base of the coordinators that mirror, for one data source, the objects of a
// node's tree that lead to a log: managers, logging modules and log registers. Every
// coordinator of a node shares that node's lock; a reference counted on one is also
// counted on its parent, so a held coordinator keeps its whole chain alive.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "SuspendedCoordinatorThread.h"
#include "kyr/base/CompleteObjectHandle.h"
#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/QOString.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/RefBase.h"

class KYRObj;
class KYRTreeCoordinator;
class LogSchemaReference;
class ObjList;
struct RequestedObjects;

class KYRCoordinator : public RefBase, public RetryTarget
{
public:
    // A failure of a coordinator.
    class Exception : public QOXmsg
    {
    public:
        explicit Exception(const QOString& text) : QOXmsg(text) {}
        Exception(const Exception&) = default;
        ~Exception() override;
    };
    // The coordinator's object is missing from, or wrong in, the node's tree.
    class DefnException : public Exception
    {
    public:
        explicit DefnException(const QOString& text) : Exception(text) {}
        DefnException(const DefnException&) = default;
        ~DefnException() override;
    };

    // Starts inactive and uncounted; the parent is not counted by the field.
    KYRCoordinator(uint32_t handle, KYRCoordinator* parent);
    ~KYRCoordinator() override;
    KYRCoordinator(const KYRCoordinator&) = delete;
    KYRCoordinator& operator=(const KYRCoordinator&) = delete;

    // Count on this coordinator and on every ancestor.
    void AddRef() noexcept override;
    void Release() noexcept override;
    virtual KYRCoordinator* GetParent();
    // The node's tree coordinator, found through the parents; not counted (the chain's
    // manager coordinator holds it).
    virtual KYRTreeCoordinator* GetTreeCoordinator();
    // objects: the node's tree by handle; requested: what the request that produced
    // them asked for (may be null); passThrough: handed on to the data coordinators.
    virtual void Update(const ObjList* objects, const RequestedObjects* requested,
                        const RequestedObjects* passThrough) = 0;
    // Withdraw from the retry set, then clear (Suspend) or set (Restore) active.
    virtual void Suspend();
    virtual void Restore();
    virtual bool IsActive();
    // The node manager's comm status is "late" (3) or "alive" (4).
    virtual bool IsNodeAlive();
    virtual bool IsConfigured();

    // The node manager's lock: one for every coordinator of the node.
    CriticalSectionDR& GetLock();
    uint32_t GetHandle() const noexcept { return handle_; }
    QOString GetNodeName();
    CompleteObjectHandle GetCompleteHandle();
    IRefPtr<LogSchemaReference> GetLogSchema();
    // The description of this coordinator's handle; DefnException "<handle> is not in
    // tree." when absent.
    const KYRObj* FindObject(const ObjList* objects);
    // When active: Suspend, then retried 60 s later with the text logged.
    void SuspendFor(const QOString& text);

    // Inside a catch block: the exception in flight to the system log as "Caught: '%s'
    // file %s line %i" (a COM error's or QOXmsg's text, else "unknown exception"), by
    // ReportCurrentCaught.
    static void ReportCaught(const char* file, int line) noexcept;

    RefBase* RetryHolder() override;
    const CriticalSectionDR& RetryNodeLock() override;
    void Retry() override;

private:
    // Under the node lock, withdraws from the retry set and sets active.
    void SetActive(bool active);
    std::atomic<bool> active_{false};
    const uint32_t handle_;
    KYRCoordinator* const parent_;
};

// A parent's counted hold on a child coordinator (an object coordinator or a data
// coordinator): it counts on the child alone, not on the child's ancestors, so the
// parent's own dictionary does not keep the parent alive. The last release of a
// child that only its parent holds destroys it without touching the parent.
template <class T>
class ChildHold
{
public:
    ChildHold() noexcept = default;
    explicit ChildHold(T* child) noexcept : child_(child)
    {
        if (child_ != nullptr) {
            Counted(child_)->RefBase::AddRef();
        }
    }
    ChildHold(ChildHold&& other) noexcept : child_(other.child_) { other.child_ = nullptr; }
    ChildHold& operator=(ChildHold&& other) noexcept
    {
        if (this != &other) {
            Reset();
            child_ = other.child_;
            other.child_ = nullptr;
        }
        return *this;
    }
    ChildHold(const ChildHold&) = delete;
    ChildHold& operator=(const ChildHold&) = delete;
    ~ChildHold() { Reset(); }

    void Reset() noexcept
    {
        if (T* child = child_) {
            child_ = nullptr;
            Counted(child)->RefBase::Release();
        }
    }
    T* Get() const noexcept { return child_; }
    T* operator->() const noexcept { return child_; }
    explicit operator bool() const noexcept { return child_ != nullptr; }

private:
    // The RefBase whose count the coordinator's AddRef and Release use.
    static RefBase* Counted(T* child) noexcept
    {
        if constexpr (std::is_base_of_v<KYRCoordinator, T>) {
            return static_cast<KYRCoordinator*>(child);
        } else {
            return child;
        }
    }

    T* child_ = nullptr;
};
