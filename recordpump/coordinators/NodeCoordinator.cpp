/*
 * Keeps the log coordinators of one node in step with the tree its tree coordinator reports.
 * Messages from the tree drive it: a clean tree updates the managers, a dirty one marks them and
 * requests objects again, a refresh works off the pending handles, and a swapout drops every
 * coordinator. Logs are reached through two structures guarded by the node manager's lock:
 * managers_, which holds counted managers with their modules, and logs_, a plain-pointer index by
 * log handle. Linking activates the managers and requests objects; a failure unlinks the node and
 * schedules it for the suspended-coordinator thread.
 */
#include "NodeCoordinator.h"

#include <cstring>
#include <sstream>

#include "EventLogControllerCoordinator.h"
#include "KYRTreeCoordinator.h"
#include "LogRegisterCoordinator.h"
#include "LogSchema.h"
#include "ManagerCoordinator.h"
#include "RecorderCoordinator.h"
#include "kyr/base/ClassTables.h"
#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "recordpump/client/ClientDiagnostics.h"
#include "recordpump/client/KYRRequest.h"
#include "recordpump/node/KyrSubsystem.h"
#include "recordpump/node/LamFlags.h"
#include "tools/utils/SystemLog.h"

namespace
{

// CreateLogModuleCoordinator pairs these: a module of class 516 needs a log of class 30, one of
// class 522 a log of class 31. Class 535 only selects a different coordinator within the second
// pair.
constexpr uint32_t kLogRegister = 30;
constexpr uint32_t kEventLogRegister = 31;
constexpr uint32_t kRecorderModule = 516;
constexpr uint32_t kEventLogControllerModule = 522;
constexpr uint32_t kSystemLogControllerModule = 535;

bool IsNamed(const PTModel::Message* message, const char* name)
{
    return std::strcmp(message->Name(), name) == 0;
}

} // namespace

// Being a QOXmsg, it is caught in RestoreLogs as an invalid configuration of that one log, and the
// remaining logs go on. A null text becomes an empty one.
NodeCoordinator::CannotRestore::CannotRestore(const char* text) : QOXmsg(QOString(text != nullptr ? text : ""))
{
}

NodeCoordinator::NodeCoordinator(const IRefPtr<KYRTreeCoordinator>& tree)
    : tree_(tree), manager_(tree->GetNodeManager()), node_(tree->GetNodeName())
{
    // The node manager's lock guards everything here.
    if (!manager_) {
        throw QOXmsg("No node manager for the node coordinator");
    }
}

// Detaches first, so the tree no longer has this object as a view while its members are taken
// apart. The managers are swapped into a local and so are released after the inner block has given
// up the lock.
NodeCoordinator::~NodeCoordinator()
{
    DetachFromTree();
    Uint32Dictionary<IRefPtr<ManagerCoordinator>> managers;
    {
        const CriticalSectionDR::Acquire hold(Lock());
        logs_.Clear();
        std::swap(managers, managers_);
        pending_.reset();
    }
}

void NodeCoordinator::DetachFromTree()
{
    // The flag makes a second call harmless, so this can be called ahead of the destructor, which
    // calls it again.
    if (attached_) {
        attached_ = false;
        tree_->RemoveView(this);
    }
}

const CriticalSectionDR& NodeCoordinator::Lock() const
{
    return manager_->FieldLock();
}

QOString NodeCoordinator::GetNodeName()
{
    return node_;
}

QOString NodeCoordinator::HandleText(uint32_t handle)
{
    std::ostringstream text;
    CompleteObjectHandle(handle, node_).Write(text);
    return QOString(text.str().c_str());
}

void NodeCoordinator::WriteProgress(const QOString& line)
{
    WriteOutput("\n" + std::string(line.View()));
}

uint32_t NodeCoordinator::GetLogCount()
{
    const CriticalSectionDR::Acquire hold(Lock());
    return logs_.Entries();
}

// Adds to what the caller's set already holds; a handle that is both a known log and pending
// appears once.
void NodeCoordinator::CollectRequestHandles(std::set<uint32_t>& handles)
{
    const CriticalSectionDR::Acquire hold(Lock());
    for (const auto& slot : logs_) {
        handles.insert(slot.key);
    }
    if (pending_) {
        handles.insert(pending_->begin(), pending_->end());
    }
}

// Moves the pending handles out, so each is worked off by one caller. Both sets get the same
// handles; a null b means the caller needs only the first.
void NodeCoordinator::TakePendingHandles(Uint32Set& a, Uint32Set* b)
{
    const CriticalSectionDR::Acquire hold(Lock());
    if (pending_) {
        for (const uint32_t handle : *pending_) {
            if (b != nullptr) {
                b->Insert(handle);
            }
            a.Insert(handle);
        }
    }
    pending_.reset();
}

void NodeCoordinator::RequestInputs()
{
}

// Clears the index before the managers, as its plain pointers hold no reference to the logs. The
// pending handles are left alone, so they are still there to be requested after the swapout.
void NodeCoordinator::ResetAfterSwapout()
{
    WriteProgress("Node " + node_ + " swapped out. Resetting all affected log coordinators");
    const CriticalSectionDR::Acquire hold(Lock());
    logs_.Clear();
    managers_.Clear();
}

// Only messages of this node's own tree count, and none after shutdown was requested. Clean and
// refresh are skipped while unlinked, but dirty and swapout are still handled, because
// coordinators kept from before would otherwise hold outdated state.
void NodeCoordinator::ReceiveMessage(PTModel* model, PTModel::Message* message)
{
    if (IsShutdownRequested() || model != static_cast<PTModel*>(tree_.Get())) {
        return;
    }
    if (auto* clean = dynamic_cast<NodeManager::CleanTree*>(message)) {
        if (IsLinked()) {
            CleanTreeStep(clean->Objects(), clean->Requested());
        }
    } else if (IsNamed(message, NodeManager::kRefresh)) {
        if (IsLinked()) {
            RefreshStep();
        }
    } else if (IsNamed(message, NodeManager::kDirtyTree)) {
        DirtyTreeStep();
    } else if (IsNamed(message, KYRTreeCoordinator::kNodeSwapout)) {
        SwapoutStep();
    } else if (auto* failed = dynamic_cast<KYRTreeCoordinator::InsertionError*>(message)) {
        // Which database: an empty one names only a missing table.
        QOString database;
        if (const IRefPtr<LogSchemaReference> schema = tree_->GetLogSchema()) {
            database = QuotedDataSource(schema->DataSourceText());
        }
        SuspendFor(node_ + " - failed to write node info to database" + database + " because '" + failed->Text() +
                   "'.");
    }
}

// Takes the pending handles and requests them all, then restores those that already have a log
// coordinator. With 5 and 9 pending and a coordinator for 9 only, both are requested and 9 is
// restored.
void NodeCoordinator::RefreshStep()
{
    Uint32Set a;
    Uint32Set b;
    TakePendingHandles(a, &b);
    const CriticalSectionDR::Acquire hold(Lock());
    // Asked again under the lock: the node may have been unlinked since ReceiveMessage checked,
    // and then the logs are suspended instead of restored.
    if (linked_ && !b.IsEmpty()) {
        manager_->RequestObjects(&b);
    }
    for (const uint32_t handle : a) {
        LogRegisterCoordinator* const* log = logs_.Find(handle);
        if (log == nullptr) {
            continue;
        }
        if (linked_) {
            (*log)->Restore();
        } else {
            (*log)->Suspend();
        }
    }
}

// A copy of the keys, so callers can walk the managers without holding the lock while they call
// into them.
std::vector<uint32_t> NodeCoordinator::ManagerHandles()
{
    const CriticalSectionDR::Acquire hold(Lock());
    return managers_.Keys();
}

IRefPtr<ManagerCoordinator> NodeCoordinator::FindManagerCoordinator(uint32_t manager)
{
    const CriticalSectionDR::Acquire hold(Lock());
    const IRefPtr<ManagerCoordinator>* found = managers_.Find(manager);
    return found != nullptr ? *found : nullptr;
}

void NodeCoordinator::CleanTreeStep(const ObjList* objects, const RequestedObjects* requested)
{
    // Runs before the handles are listed, so managers added by it take part in this same update.
    ProcessTree(objects, requested);
    Uint32Set missing;
    for (const uint32_t handle : ManagerHandles()) {
        if (!IsLinked()) {
            break;
        }
        // One dropped meanwhile (its last log removed) is not made again.
        const IRefPtr<ManagerCoordinator> manager = FindManagerCoordinator(handle);
        if (!manager) {
            continue;
        }
        if (objects != nullptr && objects->Find(handle) != nullptr) {
            // The same requested set serves as both arguments. A manager asked for but not
            // delivered is logged below, and one not asked for yet is gathered for a single
            // request.
            manager->Update(objects, requested, requested);
        } else if (requested != nullptr && requested->levels.count(handle) != 0) {
            WriteSystemLog(LogPriority::Warning, KyrSubsystemNodeName(), LogEventCode::ObjectTree,
                           SLMessage("%s", ("Manager " + HandleText(handle) + " does not exist.").Data()), "RECORDPUMP",
                           "");
        } else {
            missing.Insert(handle);
        }
    }
    if (!missing.IsEmpty()) {
        manager_->RequestObjects(&missing);
    }
}

// Managers are marked even while the node is unlinked, so their descriptions count as changed at
// the next update. Only a linked node asks for objects at once: its known logs and the pending
// ones.
void NodeCoordinator::DirtyTreeStep()
{
    for (const uint32_t handle : ManagerHandles()) {
        if (const IRefPtr<ManagerCoordinator> manager = FindManagerCoordinator(handle)) {
            manager->MarkDirty();
        }
    }
    if (IsLinked()) {
        std::set<uint32_t> handles;
        CollectRequestHandles(handles);
        Uint32Set request;
        for (const uint32_t handle : handles) {
            request.Insert(handle);
        }
        manager_->RequestObjects(&request);
    }
}

void NodeCoordinator::SwapoutStep()
{
    // Released after the lock, so the dropped coordinators go outside it.
    std::vector<IRefPtr<ManagerCoordinator>> dropped;
    // Declared after the vector, so it is destroyed first and the references go without the lock.
    // Without the copies, clearing managers_ could release the last ones while it is held.
    // ResetAfterSwapout takes this lock again on the same thread, so it must allow nesting.
    const CriticalSectionDR::Acquire hold(Lock());
    for (const auto& slot : managers_) {
        dropped.push_back(slot.value);
    }
    ResetAfterSwapout();
    if (linked_) {
        RequestObjects();
    }
}

// Does nothing when already linked. The managers are restored before the objects are requested,
// because an inactive manager ignores updates.
void NodeCoordinator::Link()
{
    const CriticalSectionDR::Acquire hold(Lock());
    if (linked_) {
        return;
    }
    {
        // The coordinator lock is taken inside the node manager's lock, here and in Unlink; keep
        // that order in new code, or two threads can block each other. The cancel withdraws a
        // scheduled resumption, which linking makes needless.
        const CriticalSectionDR::Acquire coordinators(CoordinatorLock());
        SuspendedCoordinatorThread::Cancel(*this);
    }
    linked_ = true;
    for (const auto& slot : managers_) {
        slot.value->Restore();
    }
    RequestObjects();
}

void NodeCoordinator::Unlink()
{
    const CriticalSectionDR::Acquire hold(Lock());
    if (!linked_) {
        return;
    }
    {
        const CriticalSectionDR::Acquire coordinators(CoordinatorLock());
        SuspendedCoordinatorThread::Cancel(*this);
    }
    linked_ = false;
    for (const auto& slot : managers_) {
        slot.value->Suspend();
    }
}

bool NodeCoordinator::IsLinked()
{
    const CriticalSectionDR::Acquire hold(Lock());
    return linked_;
}

// Does nothing on an unlinked node, so of several failures in a row only the first one suspends
// and schedules.
void NodeCoordinator::SuspendFor(const QOString& text)
{
    const CriticalSectionDR::Acquire hold(Lock());
    if (!linked_) {
        return;
    }
    // Must come before Schedule: Unlink cancels whatever is scheduled for this coordinator and
    // would otherwise undo it.
    Unlink();
    SuspendedCoordinatorThread::Schedule(*this, text);
}

IRefPtr<LogRegisterCoordinator> NodeCoordinator::FindLogRegisterCoordinator(uint32_t log)
{
    const CriticalSectionDR::Acquire hold(Lock());
    LogRegisterCoordinator* const* found = logs_.Find(log);
    return found != nullptr ? *found : nullptr;
}

IRefPtr<LAM::ILogCoordinator> NodeCoordinator::FindLogCoordinator(uint32_t log)
{
    return FindLogRegisterCoordinator(log);
}

// The comparisons bind before the conditional, so Late and Alive both give 1 and any other status
// gives 0.
int32_t NodeCoordinator::GetNodeManagerState()
{
    const CriticalSectionDR::Acquire hold(Lock());
    const uint16_t status = manager_->GetCommStatus();
    return status == RequestStatus::Late || status == RequestStatus::Alive ? 1 : 0;
}

IRefPtr<LAM::ITreeCoordinator> NodeCoordinator::TreeCoordinator()
{
    return tree_;
}

// The module is filed with its manager under the module's handle, and its log in logs_ under the
// log's own handle. The manager coordinator is made if there is none yet.
void NodeCoordinator::AddLogModule(uint32_t manager, const IRefPtr<LogModuleCoordinator>& module)
{
    const CriticalSectionDR::Acquire hold(Lock());
    GetManagerCoordinator(manager)->AddModuleCoordinator(module);
    LogRegisterCoordinator* log = module->GetLogCoordinator();
    logs_.Insert(log->GetHandle(), log);
}

// Walks from the log to its module and on to the manager, then undoes what AddLogModule did. A
// manager goes with its last module: with two modules it survives the first removal and is dropped
// at the second. An unknown handle changes nothing.
void NodeCoordinator::RemoveLogCoordinator(uint32_t handle)
{
    // Held until after the lock, so whatever goes is destroyed outside it.
    IRefPtr<LogRegisterCoordinator> log;
    IRefPtr<ManagerCoordinator> dropped;
    const CriticalSectionDR::Acquire hold(Lock());
    LogRegisterCoordinator* const* found = logs_.Find(handle);
    if (found == nullptr) {
        return;
    }
    // This reference keeps the log alive while its parents are read and its module is removed
    // below.
    log = *found;
    logs_.Remove(handle);
    KYRCoordinator* module = log->GetParent();
    auto* manager = module != nullptr ? dynamic_cast<ManagerCoordinator*>(module->GetParent()) : nullptr;
    if (manager == nullptr) {
        return;
    }
    manager->RemoveModuleCoordinator(module->GetHandle());
    if (manager->GetModuleCount() == 0) {
        for (const auto& slot : managers_) {
            // Compared by identity, and the loop ends right after the removal, since the
            // dictionary being walked has just changed.
            if (slot.value.Get() == manager) {
                dropped = slot.value;
                managers_.Remove(slot.key);
                break;
            }
        }
    }
}

// Search and insertion happen under one hold of the lock, so a handle cannot get two managers. A
// new one starts inactive and is restored at once when the node is linked, as Link has already
// gone through the others.
IRefPtr<ManagerCoordinator> NodeCoordinator::GetManagerCoordinator(uint32_t manager)
{
    const CriticalSectionDR::Acquire hold(Lock());
    if (const IRefPtr<ManagerCoordinator>* found = managers_.Find(manager)) {
        return *found;
    }
    IRefPtr<ManagerCoordinator> made(new ManagerCoordinator(manager, tree_));
    if (linked_) {
        made->Restore();
    }
    managers_.Insert(manager, made);
    return made;
}

IRefPtr<LogModuleCoordinator> NodeCoordinator::CreateLogModuleCoordinator(const IRefPtr<ManagerCoordinator>& manager,
                                                                          uint32_t module, uint32_t moduleClass,
                                                                          uint32_t log, uint32_t logClass)
{
    if (ClassIsA(moduleClass, kRecorderModule)) {
        if (logClass != kLogRegister) {
            throw CannotRestore("Input is not a Log Register");
        }
        return IRefPtr<LogModuleCoordinator>(new RecorderCoordinator(module, manager.Get(), log));
    }
    if (ClassIsA(moduleClass, kEventLogControllerModule)) {
        if (logClass != kEventLogRegister) {
            throw CannotRestore("Input is not an Event Log Register");
        }
        // An exact comparison, reached only once ClassIsA has accepted the module as class 522;
        // other classes accepted there get the general coordinator.
        if (moduleClass == kSystemLogControllerModule) {
            return IRefPtr<LogModuleCoordinator>(new SystemLogControllerCoordinator(module, manager.Get(), log));
        }
        return IRefPtr<LogModuleCoordinator>(new EventLogControllerCoordinator(module, manager.Get(), log));
    }
    throw CannotRestore("Input's parent is unexpected class");
}

// Each log is handled on its own: a QOXmsg marks it invalid and the loop goes on, while any other
// exception marks it and leaves the method, so the logs after it are not tried. The outcomes are
// optional.
void NodeCoordinator::RestoreLogs(const ObjList* objects, const Uint32Set& logs, Outcomes* outcomes)
{
    for (const uint32_t handle : logs) {
        try {
            const auto* log = dynamic_cast<const LogRegisterObj*>(objects->Find(handle));
            if (log == nullptr) {
                throw QOXmsg("Log Register not in tree");
            }
            // The handles are followed upwards through the tree: the log's parent is the module,
            // and the module's parent is the manager.
            const KYRObj* module = objects->Find(log->parent);
            if (module == nullptr) {
                throw QOXmsg("Recorder Module not in tree");
            }
            const uint32_t managerHandle = module->parent;
            const IRefPtr<ManagerCoordinator> manager = GetManagerCoordinator(managerHandle);
            const IRefPtr<LogModuleCoordinator> made = CreateLogModuleCoordinator(
                manager, module->handle, module->classId, handle, log->classId);
            AddLogModule(managerHandle, made);
            // Set before Restore is called; if that throws, the handlers below overwrite it with
            // kInvalid.
            if (outcomes != nullptr) {
                (*outcomes)[handle] = kRestored;
            }
            // A manager that is already active has had its Restore and will not pass it on to a
            // module added now, so the new one is restored here.
            if (manager->IsActive()) {
                made->Restore();
            }
            WriteProgress(CurrentTimeText() + " " + HandleText(handle) + ": Log restored from tree.");
        } catch (const QOXmsg& e) {
            if (outcomes != nullptr) {
                (*outcomes)[handle] = kInvalid;
            }
            WriteProgress(HandleText(handle) + ": Log not restored. '" + e.Text() + "'. Configuration is invalid.");
        } catch (...) {
            if (outcomes != nullptr) {
                (*outcomes)[handle] = kInvalid;
            }
            throw;
        }
    }
}

// An unset pointer stands for the empty set, so the set is made with its first handle.
void NodeCoordinator::AddTo(std::unique_ptr<Uint32Set>& set, uint32_t handle)
{
    if (!set) {
        set = std::make_unique<Uint32Set>();
    }
    set->Insert(handle);
}

void NodeCoordinator::RemoveFrom(std::unique_ptr<Uint32Set>& set, uint32_t handle)
{
    if (set) {
        set->Remove(handle);
        // Goes back to unset once the last handle is gone: removing 7 from a set of only 7 leaves
        // no set at all.
        if (set->IsEmpty()) {
            set.reset();
        }
    }
}

// Adds to out without clearing it, so a caller can gather several sets in one.
void NodeCoordinator::CopyFrom(const std::unique_ptr<Uint32Set>& set, Uint32Set& out)
{
    if (set) {
        for (const uint32_t handle : *set) {
            out.Insert(handle);
        }
    }
}

void NodeCoordinator::AddPendingHandle(uint32_t log)
{
    const CriticalSectionDR::Acquire hold(Lock());
    AddTo(pending_, log);
}

void NodeCoordinator::RemovePendingHandle(uint32_t log)
{
    const CriticalSectionDR::Acquire hold(Lock());
    RemoveFrom(pending_, log);
}

void NodeCoordinator::CopyPendingHandles(Uint32Set& out)
{
    const CriticalSectionDR::Acquire hold(Lock());
    CopyFrom(pending_, out);
}

uint32_t NodeCoordinator::PendingHandleCount()
{
    const CriticalSectionDR::Acquire hold(Lock());
    return pending_ ? pending_->Entries() : 0;
}

void NodeCoordinator::CopyLogHandles(Uint32Set& out)
{
    const CriticalSectionDR::Acquire hold(Lock());
    for (const auto& slot : logs_) {
        out.Insert(slot.key);
    }
}

uint32_t NodeCoordinator::ManagerCoordinatorCount()
{
    const CriticalSectionDR::Acquire hold(Lock());
    return managers_.Entries();
}
