/*
 * Gives the coordinators of a node their shared services: counting along the parent chain, access
 * to the node's lock and tree coordinator, and the active flag with its timed retry. Most lookups
 * climb through GetTreeCoordinator, which asks the parent until an override answers. A failing
 * coordinator calls SuspendFor, and the retry thread later calls Retry, which makes it active
 * again.
 */
#include "KYRCoordinator.h"

#include <string>

#include "KYRTreeCoordinator.h"
#include "kyr/objects/ObjList.h"
#include "recordpump/client/KYRRequest.h"
#include "recordpump/node/KyrSubsystem.h"
#include "tools/utils/ReportCaught.h"

KYRCoordinator::Exception::~Exception() = default;
KYRCoordinator::DefnException::~DefnException() = default;

KYRCoordinator::KYRCoordinator(uint32_t handle, KYRCoordinator* parent) : handle_(handle), parent_(parent)
{
}

KYRCoordinator::~KYRCoordinator() = default;

// The call recurses upwards: with a log below a module below a manager, one AddRef on the log
// raises all three counts. Release must mirror this exactly.
void KYRCoordinator::AddRef() noexcept
{
    RefBase::AddRef();
    if (parent_ != nullptr) {
        parent_->AddRef();
    }
}

void KYRCoordinator::Release() noexcept
{
    // Read first: the release below may destroy this.
    KYRCoordinator* const parent = parent_;
    // This object goes first, so its destructor still runs while the parent is counted.
    RefBase::Release();
    if (parent != nullptr) {
        parent->Release();
    }
}

KYRCoordinator* KYRCoordinator::GetParent()
{
    return parent_;
}

KYRTreeCoordinator* KYRCoordinator::GetTreeCoordinator()
{
    if (parent_ == nullptr) {
        throw Exception("Coordinator without a manager coordinator");
    }
    return parent_->GetTreeCoordinator();
}

void KYRCoordinator::SetActive(bool active)
{
    const CriticalSectionDR::Acquire node(GetLock());
    {
        // The node lock is taken before the coordinator lock; code that needs both must keep this
        // order or risk a deadlock. Cancelling in both directions means that no old retry outlasts
        // a change of state.
        const CriticalSectionDR::Acquire retry(CoordinatorLock());
        SuspendedCoordinatorThread::Cancel(*this);
    }
    active_.store(active);
}

void KYRCoordinator::Suspend()
{
    SetActive(false);
}

void KYRCoordinator::Restore()
{
    SetActive(true);
}

bool KYRCoordinator::IsActive()
{
    return active_.load();
}

bool KYRCoordinator::IsNodeAlive()
{
    const CriticalSectionDR::Acquire node(GetLock());
    const uint16_t status = GetTreeCoordinator()->GetNodeManager()->GetCommStatus();
    return status == RequestStatus::Late || status == RequestStatus::Alive;
}

bool KYRCoordinator::IsConfigured()
{
    return true;
}

CriticalSectionDR& KYRCoordinator::GetLock()
{
    return GetTreeCoordinator()->NodeLock();
}

QOString KYRCoordinator::GetNodeName()
{
    return GetTreeCoordinator()->GetNodeName();
}

CompleteObjectHandle KYRCoordinator::GetCompleteHandle()
{
    return CompleteObjectHandle(handle_, GetNodeName());
}

IRefPtr<LogSchemaReference> KYRCoordinator::GetLogSchema()
{
    return GetTreeCoordinator()->GetLogSchema();
}

const KYRObj* KYRCoordinator::FindObject(const ObjList* objects)
{
    // A null list is treated like an absent handle, so callers need no check of their own.
    const KYRObj* object = objects != nullptr ? objects->Find(handle_) : nullptr;
    if (object == nullptr) {
        throw DefnException(QOString((std::to_string(handle_) + " is not in tree.").c_str()));
    }
    return object;
}

void KYRCoordinator::SuspendFor(const QOString& text)
{
    const CriticalSectionDR::Acquire node(GetLock());
    if (!IsActive()) {
        return;
    }
    Suspend();
    // Scheduled after Suspend, because Suspend cancels any retry and would withdraw this one.
    // Suspend also takes the node lock again while it is held here.
    SuspendedCoordinatorThread::Schedule(*this, text);
}

void KYRCoordinator::ReportCaught(const char* file, int line) noexcept
{
    // The function is noexcept, so an exception leaving it would end the process.
    try {
        ReportCurrentCaught(KyrSubsystemNodeName(), file, line, {.kinds = CaughtKinds::NotStructured});
    } catch (...) {
        // Nothing is left to report a failed report to.
    }
}

RefBase* KYRCoordinator::RetryHolder()
{
    return this;
}

const CriticalSectionDR& KYRCoordinator::RetryNodeLock()
{
    return GetLock();
}

void KYRCoordinator::Retry()
{
    Restore();
}
