/*
 * Turns a logging module's description in the object tree into a configuration of its recorded
 * inputs and running streams of its log. Update takes a dirty module over once its registers are
 * in the tree, advances the pending configuration and passes the tree to the streams;
 * ReceiveMessage does the last two for the trees it watches, and a dirty tree sends the module
 * back to the start. Other nodes' tree coordinators are attached on first use and left on
 * destruction. The node lock guards that map and the dropping of the pending configuration, and is
 * released before another node's tree is entered.
 */
#include "LogModuleCoordinator.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "DataCoordinator.h"
#include "LogRegisterCoordinator.h"
#include "ManagerCoordinator.h"
#include "PollingControl.h"
#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/typescpp/PICType.h"
#include "recordpump/client/KYRRequest.h"
#include "recordpump/node/KyrSubsystem.h"
#include "tools/utils/MemoryBlob.h"
#include "tools/utils/ReportCaught.h"
#include "tools/utils/SystemLog.h"

namespace
{

bool IsNamed(const PTModel::Message* message, const char* name)
{
    return std::strcmp(message->Name(), name) == 0;
}

QOString Text(const CompleteObjectHandle& handle)
{
    std::ostringstream text;
    handle.Write(text);
    return QOString(text.str().c_str());
}

bool IsLateOrAlive(uint16_t status)
{
    return status == RequestStatus::Late || status == RequestStatus::Alive;
}

} // namespace

LogModuleCoordinator::LogModuleCoordinator(uint32_t module, ManagerCoordinator* parent)
    : ModuleCoordinator(module, parent)
{
}

LogModuleCoordinator::~LogModuleCoordinator()
{
    // Virtual calls made here end in this class, so an override of DetachForeignTrees further down
    // the family runs only if that class's own destructor makes the call.
    CloseForeignTrees();
}

void LogModuleCoordinator::CloseForeignTrees()
{
    {
        const CriticalSectionDR::Acquire hold(GetLock());
        // Set before the map is taken: a ForeignTree call that gets the lock later finds the flag
        // and enters no new tree.
        closing_ = true;
    }
    DetachForeignTrees();
}

void LogModuleCoordinator::Update(const ObjList* objects, const RequestedObjects* requested,
                                  const RequestedObjects* passThrough)
{
    try {
        UpdateBody(objects, requested, passThrough);
    } catch (...) {
        // An update ends normally: the next one tries again.
        ReportCaught("logmodcrd", __LINE__);
    }
}

// A dirty module is taken over all at once or not at all: every nonzero setup handle and the log's
// own handle must be a register in the tree. With setups {0, 12, 15} and log 20, the update waits
// for 12, 15 and 20. Until then the module stays dirty and the next update checks again.
void LogModuleCoordinator::UpdateBody(const ObjList* objects, const RequestedObjects* requested,
                                      const RequestedObjects* passThrough)
{
    if (!IsActive() || IsDisabledByPollingControl()) {
        return;
    }
    const QOString node = GetNodeName();
    const ModuleObj* module = FindModule(objects);
    LogRegisterCoordinator* log = GetLogCoordinator();
    if (IsDirty()) {
        Uint32Set required;
        if (module->setups) {
            for (const uint32_t handle : *module->setups) {
                // A setup of 0 names no register, so there is nothing to wait for.
                if (handle != 0) {
                    required.Insert(handle);
                }
            }
        }
        required.Insert(log->GetHandle());
        const bool complete = std::all_of(required.begin(), required.end(), [objects](uint32_t handle) {
            return dynamic_cast<const RegisterObj*>(objects->Find(handle)) != nullptr;
        });
        if (complete) {
            SetInputHandles(module->inputs.get());
            SetSetupHandles(module->setups.get());
            SetOutputHandles(module->outputs.get());
            // Comes after the three handle setters, so an override of ApplySetup can rely on the
            // handles of the same description.
            ApplySetups(*module);
            SetSetupCount(module->setupCount);
            MarkClean();
            log->Update(objects, requested, passThrough);
            std::vector<CompleteObjectHandle> recorded;
            CollectRecordedInputs(module->inputs.get(), recorded);
            // The pending configuration changes under the node lock here as it does in Suspend and
            // MarkDirty.
            const CriticalSectionDR::Acquire hold(GetLock());
            // Find needs no null check for the log: the completeness test above has already found
            // its handle in the same tree.
            StartPending(module->LabelOrName(), objects->Find(log->GetHandle())->LabelOrName(), recorded);
        } else if (ReportMissing(node, required, *module, requested) != 0) {
            // The registers were asked for and did not come, so they are not requested again here.
            // MarkDirty also drops the streams and the pending configuration of the former
            // description.
            MarkDirty();
        } else {
            RequestObjects(node, required);
        }
    }
    ProcessPending(objects, node, requested);
    log->UpdateDataCoordinators(node, false, objects, requested, RequestStatus::Alive, passThrough);
}

void LogModuleCoordinator::ReceiveMessage(PTModel* model, PTModel::Message* message)
{
    try {
        ReceiveBody(model, message);
    } catch (const KYRCoordinator::DefnException&) {
        // The object is not (yet) in the tree: the next update sees it again.
    } catch (...) {
        // Unlike an update's, a structured exception's entry names it.
        ReportCurrentCaught(KyrSubsystemNodeName(), "logmodcrd", __LINE__);
    }
}

// Messages come from the own tree and from attached foreign ones, so each branch has to mind which
// node is speaking. A clean tree advances the configuration and the streams but does not take over
// a dirty module; that is left to Update.
void LogModuleCoordinator::ReceiveBody(PTModel*, PTModel::Message* message)
{
    if (!IsActive() || IsShutdownRequested()) {
        return;
    }
    LogRegisterCoordinator* log = GetLogCoordinator();
    if (auto* clean = dynamic_cast<NodeManager::CleanTree*>(message)) {
        // The sender's node, not necessarily the own one; the objects and the requested set belong
        // to it.
        const QOString node = clean->GetNodeName();
        ProcessPending(clean->Objects(), node, clean->Requested());
        log->UpdateDataCoordinators(node, false, clean->Objects(), clean->Requested(), RequestStatus::Alive,
                                    clean->Requested());
    } else if (IsNamed(message, NodeManager::kDirtyTree) || IsNamed(message, KYRTreeCoordinator::kNodeSwapout)) {
        // A change in a foreign tree counts as well, because recorded inputs may live there.
        // Whichever node sent the message, the module itself is requested from the own node.
        MarkDirty();
        Uint32Set module;
        module.Insert(GetHandle());
        RequestObjects(GetNodeName(), module);
    } else if (auto* failed = dynamic_cast<KYRTreeCoordinator::InsertionError*>(message)) {
        SuspendFor(failed->Text());
    } else if (auto* refresh = dynamic_cast<NodeManager::Refresh*>(message)) {
        const QOString node = refresh->GetNodeName();
        const NodeManager::Reference manager = NodeManagerOf(node);
        // A refresh brings a communication status and no objects, hence the null lists. A node
        // without a manager is passed on as Pending.
        log->UpdateDataCoordinators(node, true, nullptr, nullptr,
                                    manager ? manager->GetCommStatus() : RequestStatus::Pending, nullptr);
    }
}

// For another node this can attach its tree as a side effect, through ForeignTree. Call it then
// without the own node lock, since the other node's locks are taken on the way.
NodeManager::Reference LogModuleCoordinator::NodeManagerOf(const QOString& node)
{
    if (node == GetNodeName()) {
        return GetTreeCoordinator()->GetNodeManager();
    }
    return ForeignTree(node)->GetNodeManager();
}

void LogModuleCoordinator::Suspend()
{
    // Held over all three steps, so nobody holding the node lock sees a suspended module with its
    // streams or its configuration still under way.
    const CriticalSectionDR::Acquire hold(GetLock());
    ModuleCoordinator::Suspend();
    GetLogCoordinator()->Suspend();
    DropPending();
}

void LogModuleCoordinator::Restore()
{
    const CriticalSectionDR::Acquire hold(GetLock());
    ModuleCoordinator::Restore();
    GetLogCoordinator()->Restore();
    // Only the module's own handle is requested. Its setups and log register follow from
    // UpdateBody, once the description is there to name them.
    if (IsDirty()) {
        Uint32Set module;
        module.Insert(GetHandle());
        GetTreeCoordinator()->GetNodeManager()->RequestObjects(&module);
    }
}

bool LogModuleCoordinator::IsNodeAlive()
{
    if (!ModuleCoordinator::IsNodeAlive()) {
        return false;
    }
    // The references are copied so that the trees stay alive after the lock is released, even if
    // DetachForeignTrees empties the map meanwhile. Without foreign nodes the list is empty and
    // the own node's answer decides.
    std::vector<KYRTreeCoordinatorReference> trees;
    {
        const CriticalSectionDR::Acquire hold(GetLock());
        if (foreign_) {
            for (const auto& [node, tree] : *foreign_) {
                trees.push_back(tree);
            }
        }
    }
    // Each foreign node's status under its own lock, never two node locks at once.
    return std::all_of(trees.begin(), trees.end(), [](const KYRTreeCoordinatorReference& tree) {
        // A foreign node without a manager counts as not alive.
        const NodeManager::Reference manager = tree->GetNodeManager();
        return manager && IsLateOrAlive(manager->GetCommStatus());
    });
}

bool LogModuleCoordinator::IsConfigured()
{
    return configured_;
}

// The streams go first, before the lock is taken here, because DropDataCoordinators detaches them
// from their inputs outside the node lock. The configured flag is atomic and needs no lock.
void LogModuleCoordinator::MarkDirty()
{
    GetLogCoordinator()->DropDataCoordinators();
    ModuleCoordinator::MarkDirty();
    configured_ = false;
    const CriticalSectionDR::Acquire hold(GetLock());
    DropPending();
}

void LogModuleCoordinator::DetachForeignTrees()
{
    std::unique_ptr<std::map<QOString, KYRTreeCoordinatorReference>> trees;
    {
        const CriticalSectionDR::Acquire hold(GetLock());
        // Moving the map out leaves a null pointer, so a repeated call does nothing, and
        // RemoveView runs without the own node lock.
        trees = std::move(foreign_);
    }
    if (trees) {
        for (auto& [node, tree] : *trees) {
            tree->RemoveView(this);
        }
    }
}

// This setter and the next two keep nothing by default; a kind of module overrides those it needs.
// The list is null when the description has none.
void LogModuleCoordinator::SetSetupHandles(const std::vector<uint32_t>*)
{
}

void LogModuleCoordinator::SetOutputHandles(const std::vector<uint32_t>*)
{
}

void LogModuleCoordinator::SetInputHandles(const std::vector<CompleteObjectHandle>*)
{
}

bool LogModuleCoordinator::ApplySetup(uint16_t, const PICType&)
{
    return false;
}

bool LogModuleCoordinator::IsEventLog()
{
    return false;
}

// The lookup goes by node, log handle and kind of log. Without a log coordinator there is no
// handle to look up, and polling counts as enabled.
bool LogModuleCoordinator::IsDisabledByPollingControl()
{
    LogRegisterCoordinator* log = GetLogCoordinator();
    if (log == nullptr) {
        return false;
    }
    return PollingControl::IsRecorderPollingDisabled(GetNodeName(), log->GetHandle(), IsEventLog());
}

void LogModuleCoordinator::ApplySetups(const ModuleObj& module)
{
    if (!module.setups || module.objectList == nullptr) {
        return;
    }
    // The values are made with this arena, which ends with the method, so an ApplySetup override
    // has to copy whatever it keeps.
    RegisteredMemoryBlob arena;
    const std::vector<uint32_t>& setups = *module.setups;
    for (size_t i = 0; i < setups.size(); ++i) {
        const auto* setup = dynamic_cast<const RegisterObj*>(module.objectList->Find(setups[i]));
        if (setup == nullptr) {
            continue;
        }
        // The index is the position in the description, not a count of registers found: setups
        // {16, 17, 18} with 17 absent give calls for 1 and 3. The answer is not used, so an index
        // a kind does not take is passed over.
        ApplySetup(uint16_t(i + 1), *setup->MakeValue(&arena));
    }
}

// Looks the node up, makes the tree with the lock released, then takes the lock again to enter it.
// The state can change in between, so both the closing flag and the map are checked a second time.
KYRTreeCoordinatorReference LogModuleCoordinator::ForeignTree(const QOString& node)
{
    {
        const CriticalSectionDR::Acquire hold(GetLock());
        if (foreign_) {
            const auto found = foreign_->find(node);
            if (found != foreign_->end()) {
                return found->second;
            }
        }
    }
    // Made outside the own node lock: the other node's manager and tree coordinator
    // have locks of their own.
    const IRefPtr<LogSchemaReference> schema = GetTreeCoordinator()->GetLogSchema();
    KYRTreeCoordinatorReference tree = KYRTreeCoordinatorReference::Lookup(schema, NodeManager::FindRemote(node));
    {
        const CriticalSectionDR::Acquire hold(GetLock());
        if (closing_) {
            // A message that reaches a coordinator being destroyed attaches nothing more.
            return tree;
        }
        if (!foreign_) {
            foreign_ = std::make_unique<std::map<QOString, KYRTreeCoordinatorReference>>();
        }
        // Another thread may have entered the same node while the lock was open. Its entry wins
        // and the tree found here is let go, which keeps one tree per node.
        const auto [entry, stored] = foreign_->emplace(node, tree);
        if (!stored) {
            return entry->second;
        }
    }
    // The own lock has been released by the end of the block above. Test and addition share the
    // tree's lock, so two threads cannot both add this view.
    const CriticalSectionDR::Acquire model(tree->GetLock());
    if (!tree->HasView(this)) {
        tree->AddView(this);
    }
    return tree;
}

void LogModuleCoordinator::RequestObjects(const QOString& node, const Uint32Set& handles)
{
    NodeManagerOf(node)->RequestObjects(&handles);
}

void LogModuleCoordinator::RequestHandles(const QOString& node, const CompleteHandleDictionary::Levels& levels)
{
    std::unordered_map<uint32_t, uint32_t> table;
    // The node manager takes a plain table of handle to level; levels are narrowed to 32 bits.
    levels.ForEach([&table](uint32_t handle, unsigned long level) { table[handle] = uint32_t(level); });
    NodeManagerOf(node)->RequestHandleSet(table);
}

void LogModuleCoordinator::RequestMissing(const CompleteHandleDictionary& missing)
{
    missing.Nodes().ForEach([this](const QOString& node, const CompleteHandleDictionary::NodeLevels& levels) {
        // A node can be listed without levels; nothing is requested from it.
        if (levels) {
            RequestHandles(node, *levels);
        }
    });
}

// Counts only handles that were asked for and are still not registers in the module's tree. With
// required {5, 7, 9}, requested {5, 7} and only 5 delivered, 7 is reported and the answer is 1; 9
// has not been asked for and does not count. Without a requested set nothing can be called
// missing, and the answer is 0.
uint32_t LogModuleCoordinator::ReportMissing(const QOString& node, const Uint32Set& required, const ModuleObj& module,
                                             const RequestedObjects* requested)
{
    if (requested == nullptr) {
        return 0;
    }
    std::vector<uint32_t> missing;
    for (const uint32_t handle : required) {
        // Not a register counts as missing too: waiting for it would never end.
        if (requested->levels.count(handle) != 0 &&
            (module.objectList == nullptr ||
             dynamic_cast<const RegisterObj*>(module.objectList->Find(handle)) == nullptr)) {
            missing.push_back(handle);
        }
    }
    if (missing.empty()) {
        return 0;
    }
    // Sorted so that the same handles give the same text, whatever order the set yields.
    std::sort(missing.begin(), missing.end());

    QOString what("* WARNING *  ");
    const KYRObj* shown = &module;
    uint32_t shownHandle = module.handle;
    // The entry names the module's first output if there is one, and the module otherwise. An
    // output that is not in the tree leaves the name out, and only the handles are logged.
    if (module.outputs && !module.outputs->empty()) {
        shownHandle = module.outputs->front();
        shown = module.objectList != nullptr ? module.objectList->Find(shownHandle) : nullptr;
    }
    if (shown != nullptr) {
        what += shown->LabelOrName();
        // The name is added in brackets only when a label is shown in its place.
        if (shown->LabelOrName() != shown->name) {
            what += " [" + shown->name + "]";
        }
        what += " (" + Text(CompleteObjectHandle(shownHandle, node)) + ")";
    }
    std::ostringstream handles;
    // Handles appear in hexadecimal, separated by commas: 16 and 255 become "10,ff".
    handles << std::hex;
    for (size_t i = 0; i < missing.size(); ++i) {
        handles << (i == 0 ? "" : ",") << missing[i];
    }
    WriteSystemLog(LogPriority::Error, KyrSubsystemNodeName(), LogEventCode::Configuration,
                   SLMessage("%s missing required kyrs (%s). This may degrade Record Pump performance.", what.Data(),
                             handles.str().c_str()),
                   "RECORDPUMP", "");
    return uint32_t(missing.size());
}

std::vector<QOString> LogModuleCoordinator::ForeignNodes()
{
    std::vector<QOString> nodes;
    const CriticalSectionDR::Acquire hold(GetLock());
    if (foreign_) {
        for (const auto& [node, tree] : *foreign_) {
            nodes.push_back(node);
        }
    }
    return nodes;
}

// From here on are the hooks through which the input configuration reaches this module: its lock,
// identity, state and streams. They mostly forward, so a change to MarkDirty, Restore or
// SuspendFor also changes what the configuration does.
const CriticalSectionDR& LogModuleCoordinator::ConfigurationLock()
{
    return GetLock();
}

QOString LogModuleCoordinator::ConfigurationNode()
{
    return GetNodeName();
}

uint32_t LogModuleCoordinator::ConfigurationModuleHandle()
{
    return GetHandle();
}

uint32_t LogModuleCoordinator::ConfigurationLogHandle()
{
    return GetLogCoordinator()->GetHandle();
}

// Throws when there is no data source, so the caller never gets an empty reference. Raised during
// Update or ReceiveMessage, the exception is caught and reported there.
LogSchema& LogModuleCoordinator::ConfigurationSchema()
{
    const IRefPtr<LogSchemaReference> schema = GetLogSchema();
    if (!schema) {
        throw QOXmsg("No data source");
    }
    // The tree coordinator holds the reference as long as this coordinator lives.
    return schema->Schema();
}

bool LogModuleCoordinator::ConfigurationIsDirty()
{
    return IsDirty();
}

bool LogModuleCoordinator::ConfigurationIsActive()
{
    return IsActive();
}

void LogModuleCoordinator::ConfigurationMarkDirty()
{
    MarkDirty();
}

void LogModuleCoordinator::ConfigurationRestore()
{
    Restore();
}

void LogModuleCoordinator::ConfigurationRequestMissing(const CompleteHandleDictionary& missing)
{
    RequestMissing(missing);
}

void LogModuleCoordinator::ConfigurationSuspendFor(const QOString& text)
{
    SuspendFor(text);
}

// The flag stays set until MarkDirty clears it; Suspend leaves it alone.
void LogModuleCoordinator::ConfigurationCompleted()
{
    configured_ = true;
}

// Unlike MarkDirty, this leaves the module clean and the pending configuration in place.
void LogModuleCoordinator::DropStreams()
{
    GetLogCoordinator()->DropDataCoordinators();
}

// Makes the stream if the log has none of that name. The returned reference keeps it alive until
// Start has ended, even if the streams are dropped meanwhile.
void LogModuleCoordinator::StartStream(const QOString& stream, const Uint32Set& columns,
                                       std::optional<uint32_t> position, std::optional<double> time)
{
    GetLogCoordinator()->GetDataCoordinator(stream)->Start(columns, position, time);
}

// A name not in use makes a new stream here too, one that has not been started, so StartStream
// belongs before it.
void LogModuleCoordinator::PollStream(const QOString& stream)
{
    GetLogCoordinator()->GetDataCoordinator(stream)->Poll();
}
