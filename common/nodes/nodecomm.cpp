/*
 * Keeps the books on the programs sent to one node: builds them in groups, sends them, and routes
 * finished groups to virtual callbacks by purpose. A group stays in the outstanding set from
 * NewGroup until GroupComplete, Abandon or CancelAll takes it out, and whoever takes it out
 * settles its deletion. Failed objects are resent on threads of their own, held in a retry list.
 * Where locks nest, the order is operation lock, group set lock, state lock, and new code must
 * keep to it.
 */
#include "nodes/nodecomm.h"

#include <algorithm>

#include "network/NOM.h"
#include "network/NOMRecords.h"
#include "nodes/kyrcomm.h"
#include "nodes/linkpilot.h"
#include "nodes/mssngr.h"
#include "nodes/pgmgroup.h"
#include "qodl/DiagStream.h"
#include "qodl/QODiagnostic.h"
#include "tools/utils/ReportCaught.h"
#include "tools/utils/Win32Thread.h"

namespace
{
// Room kept free in a program for its header and the reply's framing.
constexpr uint32_t kProgramHeadroom = 100;
} // namespace

// The first test matches part of the type, the second the whole of it; other types, "UNKNOWN"
// included, get the last pair. The size limits come to 1024 - 100 = 924, 65536 - 100 = 65436 and
// 4096 - 100 = 3996 bytes.
NodeProgramLimits NodeProgramLimitsFor(const QOString& nodeType)
{
    if (nodeType.Contains("T710") || nodeType.Contains("T730")) {
        return {10, 1024 - kProgramHeadroom};
    }
    if (nodeType == "LOOKUPHOST" || nodeType == "RECORDPUMP" || nodeType == "HYP") {
        return {1, 65536 - kProgramHeadroom};
    }
    return {40, 4096 - kProgramHeadroom};
}

QOString NodeTypeOf(const QOString& nodeName)
{
    NOM& nom = *NOM::Instance();
    nom.Refresh(false);
    NOMDevice device;
    // Devices are searched first, so a name known both as a device and as a software node gets the
    // device's type.
    if (nom.FindDevice(nodeName, device)) {
        return device.Type;
    }
    NOMSoftwareNode node;
    if (nom.FindSoftwareNode(nodeName, node)) {
        return node.Type;
    }
    return QOString("UNKNOWN");
}

// ---------------------------------------------------------------------------------------
// The communicator.

namespace
{
constexpr uint32_t kFactoryModule = 3;

// Completions this thread is inside, of any node.
thread_local uint32_t completingHere = 0;

// The lines the retry thread's entries have always shown.
constexpr int kRetryXmsgLine = 903;
constexpr int kRetryOtherLine = 910;
} // namespace

// The retry list holds the thread objects; a thread that ends leaves the list itself.
class NodeCommunicator::RetryThread : public Win32::MTAThread
{
public:
    RetryThread(NodeCommunicator* communicator, ProgramGroup* group, const std::vector<KyrCommunicator*>& failed)
        : communicator_(communicator), group_(group), failed_(failed)
    {
    }

protected:
    // The first two handlers fall through to RetryEnded, so the thread leaves the list. The last
    // one returns early, and RetryThreadCount goes on counting the thread until CancelAll takes
    // the list.
    DWORD Main() override
    {
        try {
            communicator_->Resend(group_, failed_);
        } catch (const NodeMessenger::NoSuchNode&) {
            // The node left the network: nothing to resend to.
        } catch (const QOXmsg& e) {
            ReportCaught("RetryThread", e.Text().Data(), "nodecomm", kRetryXmsgLine);
        } catch (...) {
            // Left in the list for the cancellation to dispose of.
            ReportCaught("RetryThread", "unknown exception", "nodecomm", kRetryOtherLine);
            return 0;
        }
        communicator_->RetryEnded(this);
        return 0;
    }

private:
    NodeCommunicator* communicator_;
    ProgramGroup* group_;
    std::vector<KyrCommunicator*> failed_;
};

NodeCommunicator::NodeCommunicator(const QOString& nodeName)
    : nodeType_(NodeTypeOf(nodeName)), security_(static_cast<NodeSecurityInfo*>(nullptr))
{
    // Type and limits are set once, here. A later change of the node's type in the network model
    // does not reach this object.
    const NodeProgramLimits limits = NodeProgramLimitsFor(nodeType_);
    statementLimit_ = limits.StatementLimit;
    programSizeLimit_ = limits.ProgramSizeLimit;
}

NodeCommunicator::~NodeCommunicator()
{
    CancelAll();
}

void NodeCommunicator::OnCommunicationsError(uint32_t code, uint32_t)
{
    // A tolerated code 1 leaves the state as it was. Error is not lasting: the next NewGroup sets
    // Busy over it.
    if (code == 1 && tolerateBadProgram_) {
        return;
    }
    SetState(Error);
}

NodeSecurityRef NodeCommunicator::GetSecurityInfo()
{
    // The reference is copied under the lock, so the caller keeps what it got even if
    // SetSecurityInfo replaces it meanwhile.
    CriticalSectionDR::Acquire guard(stateLock_);
    return security_;
}

void NodeCommunicator::SetSecurityInfo(const NodeSecurityRef& info)
{
    CriticalSectionDR::Acquire guard(stateLock_);
    security_ = info;
}

NodeCommunicator::State NodeCommunicator::GetState()
{
    CriticalSectionDR::Acquire guard(stateLock_);
    return state_;
}

void NodeCommunicator::SetState(State state)
{
    CriticalSectionDR::Acquire guard(stateLock_);
    state_ = state;
}

bool NodeCommunicator::IsOutstanding(ProgramGroup* group)
{
    // The answer can be out of date once the lock is released. Code that goes on to use the group
    // repeats the test under its own lock, as StartRetry and Resend do.
    CriticalSectionDR::Acquire guard(groupSetLock_);
    return outstanding_.Contains(group);
}

uint32_t NodeCommunicator::OutstandingCount()
{
    CriticalSectionDR::Acquire guard(groupSetLock_);
    return outstanding_.Entries();
}

uint32_t NodeCommunicator::RetryThreadCount()
{
    CriticalSectionDR::Acquire guard(groupSetLock_);
    // The list is made by StartRetry and taken away by CancelAll, so a null list counts as 0.
    return retries_ ? static_cast<uint32_t>(retries_->size()) : 0;
}

ProgramGroup* NodeCommunicator::NewGroup(uint32_t purpose, const QOString& taskId)
{
    auto* group = new ProgramGroup(this, purpose, taskId);
    {
        // The group enters the set before the caller can send a program of it, so even a quick
        // completion finds it there.
        CriticalSectionDR::Acquire guard(groupSetLock_);
        outstanding_.Insert(group);
    }
    SetState(Busy);
    return group;
}

bool NodeCommunicator::GroupComplete(ProgramGroup* group)
{
    // Whoever takes the group out of the set owns it. Taken here, it is out before its
    // callback, so a cancellation meanwhile does not delete it under the completing
    // thread; taken by a cancellation, it is being deleted and is not touched. The
    // count keeps the node alive until the end.
    ++completing_;
    ++completingHere;
    bool removed = false;
    {
        CriticalSectionDR::Acquire guard(groupSetLock_);
        removed = outstanding_.Remove(group);
    }
    if (!removed) {
        --completingHere;
        --completing_;
        return false;
    }
    try {
        // The callback runs outside the group set lock, so it can start a new group or a retry
        // without holding up other threads. A purpose without a case has no callback and still
        // counts as completed.
        switch (group->GetPurpose()) {
        case ProgramGroup::RetrieveObjects:
            OnRetrieveComplete(group);
            break;
        case ProgramGroup::CheckManagers:
            OnDirtyKyrsDetermined(group);
            break;
        case ProgramGroup::ReadFactoryRegisters:
            OnFactoryRegistersRead(group);
            break;
        case ProgramGroup::Send:
            OnSendComplete(group);
            break;
        case ProgramGroup::CreateModules:
            OnCreateModulesComplete(group);
            break;
        case ProgramGroup::DestroyModules:
            OnDestroyModulesComplete(group);
            break;
        default:
            break;
        }
    } catch (const QOXmsg& e) {
        // The group must still leave the set, or it would never be deleted.
        DiagStream trace(LinkPilotDiagnostics());
        trace << NodeName().Data() << "-completion callback failed: " << e.Text().Data() << "\n";
    }
    {
        CriticalSectionDR::Acquire guard(groupSetLock_);
        // A callback that began another group has already put it in the set, and then the node
        // does not go to Idle.
        if (outstanding_.Entries() == 0) {
            SetState(Idle);
        }
    }
    --completingHere;
    // The last use of a member: once this reaches 0, a CancelAll waiting on another thread may
    // return and the node may be destroyed. The result is a local for that reason.
    --completing_;
    return removed;
}

void NodeCommunicator::Retrieve(const std::vector<uint32_t>& handles, const std::vector<uint32_t>& classIds,
                                const std::vector<bool>& fullRead, const QOString& taskId, bool displayNames)
{
    // Held from NewGroup to Close, so CancelAll cannot delete the group while it is being built.
    CriticalSectionDR::Acquire guard(operationLock_);
    ProgramGroup* group = NewGroup(ProgramGroup::RetrieveObjects, taskId);
    try {
        BuildRetrieval(group, handles, classIds, fullRead, displayNames);
    } catch (...) {
        // A retrieval that could not be built leaves no group behind.
        Abandon(group);
        throw;
    }
    group->Close();
}

void NodeCommunicator::Abandon(ProgramGroup* group)
{
    {
        // Retrieve calls this with the operation lock held. The group leaves the set before it is
        // deleted, so no lookup can find a dead one.
        CriticalSectionDR::Acquire set(groupSetLock_);
        outstanding_.Remove(group);
        if (outstanding_.Entries() == 0) {
            SetState(Idle);
        }
    }
    delete group;
}

void NodeCommunicator::BuildRetrieval(ProgramGroup* group, const std::vector<uint32_t>& handles,
                                      const std::vector<uint32_t>& classIds, const std::vector<bool>& fullRead,
                                      bool displayNames)
{
    KYRProgram* current = nullptr;
    bool lastSent = false;
    // Goes from the last handle to the first, so the index given to AfterAdding is also the number
    // of handles still to come.
    for (size_t i = handles.size(); i-- > 0;) {
        // Either list may be shorter than handles: a missing entry means class 1 and no full read.
        const uint32_t classId = i < classIds.size() ? classIds[i] : 1;
        const bool full = i < fullRead.size() && fullRead[i];
        KyrCommunicator* c = MakeCommunicator(handles[i], classId, full, group);
        // Tested before a program is made, so a list that yields no communicator sends nothing.
        if (c == nullptr) {
            continue;
        }
        if (current == nullptr) {
            current = group->NewProgram();
        }
        c->SetReadsDisplayName(displayNames);
        c->BuildRetrieveStatements(&current, full);
        group->AfterAdding(&current, static_cast<int32_t>(statementLimit_), static_cast<uint32_t>(i));
        lastSent = i == 0;
    }
    // AfterAdding at index 0 is taken to have sent the program. For handles {5, 6} with no
    // communicator for 5, the flag is still false from index 1, and the open program holding 6
    // goes out here.
    if (!lastSent && current != nullptr) {
        group->SendProgram(current);
    }
}

void NodeCommunicator::CheckManagers(const std::vector<uint32_t>& managers, const QOString& taskId)
{
    CriticalSectionDR::Acquire guard(operationLock_);
    ProgramGroup* group = NewGroup(ProgramGroup::CheckManagers, taskId);
    // The managers' counters and the factory module's setup handles share one program; the
    // statement limit that BuildRetrieval passes on is not applied here.
    KYRProgram* program = group->NewProgram();
    for (size_t i = managers.size(); i-- > 0;) {
        (new ManagerCommunicator(managers[i], group))->AddAggregateSetupCounterRead(program);
    }
    (new ModuleCommunicator(kFactoryModule, group))->AddSetupHandlesRead(program);
    group->SendProgram(program);
    group->Close();
}

void NodeCommunicator::CheckFactoryRegisters(uint32_t h1, uint32_t h2, uint32_t h3)
{
    CriticalSectionDR::Acquire guard(operationLock_);
    // The reads share one program, and their result arrives through OnFactoryRegistersRead. The
    // task id is empty, so no caller's tag is tied to this group.
    ProgramGroup* group = NewGroup(ProgramGroup::ReadFactoryRegisters, QOString());
    KYRProgram* program = group->NewProgram();
    for (uint32_t handle : {h1, h2, h3}) {
        if (handle != 0) {
            RegisterCommunicator::ReadValueOf(program, handle, group);
        }
    }
    group->SendProgram(program);
    group->Close();
}

void NodeCommunicator::StartRetry(ProgramGroup* group, const std::vector<KyrCommunicator*>& failed)
{
    // The test and the insertion share one hold of the lock, as do the matching steps in
    // CancelAll. A cancellation therefore either finds the thread in the list or has already taken
    // the group, and then no thread starts.
    CriticalSectionDR::Acquire guard(groupSetLock_);
    if (!outstanding_.Contains(group)) {
        return;
    }
    if (!retries_) {
        retries_ = std::make_unique<std::vector<IRefPtr<RetryThread>>>();
    }
    IRefPtr<RetryThread> thread(new RetryThread(this, group, failed));
    retries_->push_back(thread);
    thread->Start();
}

void NodeCommunicator::Resend(ProgramGroup* group, const std::vector<KyrCommunicator*>& failed)
{
    CriticalSectionDR::Acquire guard(operationLock_);
    {
        CriticalSectionDR::Acquire set(groupSetLock_);
        // The pointer is looked up before it is followed, since a cancellation may have deleted
        // the group while this thread waited for the operation lock. From here on that lock keeps
        // CancelAll from deleting it.
        if (!outstanding_.Contains(group) || group->GetPurpose() != ProgramGroup::RetrieveObjects) {
            return;
        }
    }
    // One object a program, so one unanswerable object does not cost the others.
    std::vector<KYRProgram*> programs;
    for (KyrCommunicator* c : failed) {
        KYRProgram* program = group->NewProgram();
        // Statements are built for the whole list before anything is sent, so a throw here leaves
        // nothing resent. Three failed objects give three programs, with full reads.
        c->BuildRetrieveStatements(&program, true);
        programs.push_back(program);
    }
    group->ResendStarted();
    for (KYRProgram* program : programs) {
        group->SendProgram(program);
    }
}

void NodeCommunicator::RetryEnded(RetryThread* thread)
{
    // Declared before the guard so that it is destroyed after it: the list's reference to the
    // thread is dropped outside the lock.
    IRefPtr<RetryThread> leaving;
    CriticalSectionDR::Acquire guard(groupSetLock_);
    // CancelAll has taken the list and waits for the threads itself, so there is nothing to leave.
    if (!retries_) {
        return;
    }
    auto it = std::find_if(retries_->begin(), retries_->end(),
                           [thread](const IRefPtr<RetryThread>& t) { return t.Get() == thread; });
    if (it != retries_->end()) {
        leaving = std::move(*it);
        retries_->erase(it);
    }
}

void NodeCommunicator::PrintState(std::ostream& os)
{
    // Held while printing, so no group can be taken out and deleted meanwhile. The state shows as
    // a number: 0 idle, 1 busy, 2 error.
    CriticalSectionDR::Acquire guard(groupSetLock_);
    os << "State: " << static_cast<uint32_t>(GetState()) << "\n";
    for (ProgramGroup* group : outstanding_) {
        group->Print(os);
    }
}

void NodeCommunicator::CancelAll()
{
    std::unique_ptr<std::vector<IRefPtr<RetryThread>>> threads;
    {
        // Groups are deleted under the operation lock: a resend holds it while it uses
        // its group.
        CriticalSectionDR::Acquire operation(operationLock_);
        std::vector<ProgramGroup*> groups;
        {
            CriticalSectionDR::Acquire set(groupSetLock_);
            for (ProgramGroup* group : outstanding_) {
                groups.push_back(group);
            }
            // From here GroupComplete returns false for these groups and StartRetry ignores them,
            // so the deletion below has them to itself.
            outstanding_.Clear();
            threads = std::move(retries_);
        }
        for (ProgramGroup* group : groups) {
            delete group;
        }
        SetState(Idle);
    }
    // Done only after the operation lock is released: a retry thread may be blocked on that lock
    // in Resend, and waiting for it with the lock held would never end.
    if (threads) {
        for (const IRefPtr<RetryThread>& thread : *threads) {
            thread->Wait(INFINITE);
        }
    }
    // A completion running on another thread still uses this node; its end is near.
    // One on this thread (a view letting the node go in its handler) cannot be waited for.
    while (completingHere == 0 && completing_.load() != 0) {
        // Gives up the time slice and looks again; the count has no event to wait on.
        Sleep(0);
    }
}
