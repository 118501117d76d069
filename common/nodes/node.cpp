/*
 * Reads what the cache lacks from a remote node, stores the answers and tells the attached views
 * through messages. RetrieveKyrs asks the cache which handles are unusable and either answers at
 * once or starts a read, whose program group comes back in OnRetrieveComplete. The staleness check
 * runs in stages: attempt_to_determine_dirty_kyrs records the cached counters and register texts,
 * OnDirtyKyrsDetermined compares counters and prunes the tree, and OnFactoryRegistersRead compares
 * the texts. The stages share counters_ and factoryValues_, so the recording step must come first.
 */
#include "nodes/node.h"

#include <algorithm>
#include <cstdio>

#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "kyr/objects/kyrptrs.h"
#include "network/NOM.h"
#include "network/NOMRecords.h"
#include "nodes/linkpilot.h"
#include "qodl/DiagStream.h"
#include "qodl/QODiagnostic.h"

namespace
{
// Both are object handles, not class ids; the same numbers look the objects up in the cache and in
// a program group.
constexpr uint32_t kFeatureManager = 2;
constexpr uint32_t kFactoryModule = 3;

QOString Hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return QOString(text);
}

// Returns a copy on purpose: callers use the handles after the guard on the owning object is gone,
// and often after that object has been removed.
std::vector<uint32_t> HandlesOrNone(const std::unique_ptr<std::vector<uint32_t>>& list)
{
    return list ? *list : std::vector<uint32_t>();
}

// A factory module with fewer setups than a position passes 0, which is skipped.
uint32_t SetupAt(const std::vector<uint32_t>& setups, size_t position)
{
    return position < setups.size() ? setups[position] : 0;
}
} // namespace

LinkPilotTaskComplete::~LinkPilotTaskComplete() = default;
RetrieveComplete::~RetrieveComplete() = default;
const char* RetrieveComplete::Name() const
{
    return "RetrieveComplete";
}
CommunicationsError::~CommunicationsError() = default;
const char* CommunicationsError::Name() const
{
    return "CommunicationsError";
}
Node::DirtyKyrsDetermined::~DirtyKyrsDetermined() = default;
const char* Node::DirtyKyrsDetermined::Name() const
{
    return "Node::DirtyKyrsDetermined";
}
// Defines the destructor and the name of one nested message. ProgramReceiveFinished and
// ExceptionsForNode are declared by hand in the header because they carry data, but their
// definitions have the same form.
#define QEL_NODE_MESSAGE_NAME(Name_)                                                                                   \
    Node::Name_::~Name_() = default;                                                                                   \
    const char* Node::Name_::Name() const                                                                              \
    {                                                                                                                  \
        return "Node::" #Name_;                                                                                        \
    }
QEL_NODE_MESSAGE_NAME(ProgramSendStarted)
QEL_NODE_MESSAGE_NAME(ProgramSendFinished)
QEL_NODE_MESSAGE_NAME(ProgramReceiveStarted)
QEL_NODE_MESSAGE_NAME(ProgramReceiveFinished)
QEL_NODE_MESSAGE_NAME(ExceptionsForNode)
#undef QEL_NODE_MESSAGE_NAME

Node::Node(const QOString& name, ObjList* list, PTView* firstView, bool known)
    : NodeCache(list), NodeCommunicator(name), name_(name), known_(known)
{
    if (firstView != nullptr) {
        AddView(firstView);
    }
    LinkPilotDiagnostics();
}

Node::~Node()
{
    // Cancelling belongs in this body: once it ends, the members are destroyed and virtual calls
    // no longer reach the overrides of Node.
    CancelAll();
}

void Node::ModelLine(const char* text)
{
    if (LinkPilotSwitchOn("debug_models")) {
        DiagStream trace(LinkPilotDiagnostics());
        trace << "-" << name_.Data() << text;
    }
}

// Unlike ModelLine, this puts no dash before the node name, so the text brings its own dash and
// line end. The caller builds the text even when the switch is off.
void Node::CacheLine(const QOString& text)
{
    if (LinkPilotSwitchOn("debug_cache_changes")) {
        DiagStream trace(LinkPilotDiagnostics());
        trace << name_.Data() << text.Data();
    }
}

void Node::RetrieveKyr(uint32_t handle, uint32_t classId, bool force, const QOString& taskId)
{
    const std::vector<uint32_t> classes{classId};
    RetrieveKyrs({handle}, &classes, force, taskId, false);
}

void Node::RetrieveKyrs(const std::vector<uint32_t>& handles, uint32_t classId, bool force, const QOString& taskId)
{
    const std::vector<uint32_t> classes(handles.size(), classId);
    RetrieveKyrs(handles, &classes, force, taskId, false);
}

// The other two overloads end here. The class ids run parallel to the handles, so both keep the
// caller's order until the classes are looked up again below.
void Node::RetrieveKyrs(const std::vector<uint32_t>& handles, const std::vector<uint32_t>* classIds, bool force,
                        const QOString& taskId, bool displayNames)
{
    std::vector<uint32_t> needed = SelectHandles(handles, classIds, force);
    // Walks from the back so that erasing does not disturb the indexes still to visit, and keeps
    // the first copy of a duplicate. Handles {5, 7, 5, 9}, all needed, arrive from SelectHandles
    // as {9, 5, 7, 5}; the last 5 is erased, leaving {9, 5, 7}.
    for (size_t i = needed.size(); i-- > 0;) {
        if (std::count(needed.begin(), needed.end(), needed[i]) > 1) {
            needed.erase(needed.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    // With nothing to read, the views still get started, finished at 100 and complete, in that
    // order, so a view waiting for completion is not left hanging. An empty request ends here too.
    if (needed.empty()) {
        if (LinkPilotSwitchOn("debug_models")) {
            DiagStream trace(LinkPilotDiagnostics());
            trace << name_.Data() << "-Already contains kyrs, changing with RetrieveComplete.\n";
        }
        ProgramReceiveStarted started(this);
        Notify(&started);
        ProgramReceiveFinished finished(this, 100.0f, taskId);
        Notify(&finished);
        RetrieveComplete complete(this);
        Notify(&complete);
        return;
    }
    std::vector<uint32_t> classes;
    std::vector<bool> fullRead;
    for (uint32_t handle : needed) {
        // The selection reversed and thinned the handles, so positions in needed no longer match
        // classIds. The class is found through the handle's first position in the original list; a
        // duplicate therefore takes the class of its first occurrence, and a position past the end
        // of classIds gives class 1.
        uint32_t classId = 1;
        if (classIds != nullptr) {
            const auto at = std::find(handles.begin(), handles.end(), handle);
            const size_t position = static_cast<size_t>(at - handles.begin());
            if (position < classIds->size()) {
                classId = (*classIds)[position];
            }
        }
        classes.push_back(classId);
        // Class 1 accepts any cached object that is not dirty. The flag is therefore true for a
        // forced, absent or dirty object, and false for one that is cached but not of the kind its
        // class asks for.
        fullRead.push_back(force || BoundObject(handle, 1).Handle() == 0);
    }
    Retrieve(needed, classes, fullRead, taskId, displayNames);
}

void Node::OnRetrieveComplete(ProgramGroup* group)
{
    // Handles for which the group has no results are passed over, leaving their cached objects as
    // they were. The cache is updated before any message goes out, so views that look into it see
    // the new state.
    for (const auto& [handle, c] : group->Communicators()) {
        if (const KyrMethodResults* results = group->ResultsFor(handle)) {
            add_kyr_to_cache(c->Object(), results);
        }
    }
    if (group->AnyException()) {
        ModelLine("-Changing with ExceptionsForNode.\n");
        // The message refers to the group's records instead of copying them, so a view that needs
        // them later must take its own copy. Completion is still announced afterwards, even when
        // reads failed.
        ExceptionsForNode exceptions(this, group->ResultRecords(), name_);
        Notify(&exceptions);
    }
    ModelLine("-Changing with RetrieveComplete.\n");
    RetrieveComplete complete(this);
    Notify(&complete);
}

// Takes the snapshot that the later stages compare with. It needs a usable feature manager in the
// cache, since that object lists the other managers, and throws before recording anything if there
// is none.
void Node::attempt_to_determine_dirty_kyrs(const QOString& taskId)
{
    std::vector<uint32_t> handles;
    {
        const GuardedRWPointer<ManagerObj*> feature =
            KYRPtr<ManagerObj*>(BoundObject(kFeatureManager, 1).Handle(), ObjectList()).Guard();
        if (feature.Get() == nullptr) {
            CacheLine(QOString("-determine_dirty_kyrs called but fm not in cache - throwing.\n"));
            throw QOXmsg(QOString("Node::attempt_to_determine_dirty_kyrs::feature manager not in cache"));
        }
        // The handles are copied so that the guard ends with this block, before the other objects
        // are looked up and the check is started.
        handles = HandlesOrNone(feature->setups);
    }
    // The feature manager is checked like the managers it lists: setups {100, 200} become {100,
    // 200, 2}.
    handles.push_back(kFeatureManager);
    counters_ = std::make_unique<std::unordered_map<uint32_t, uint32_t>>();
    for (size_t i = handles.size(); i-- > 0;) {
        const GuardedRWPointer<ManagerObj*> manager =
            KYRPtr<ManagerObj*>(BoundObject(handles[i], 1).Handle(), ObjectList()).Guard();
        // A manager that is not usable in the cache gets no entry. OnDirtyKyrsDetermined treats a
        // missing entry as a change.
        if (manager.Get() != nullptr) {
            (*counters_)[handles[i]] = manager->aggregateSetupCounter;
        }
    }
    std::vector<uint32_t> setups;
    bool factoryCached = false;
    {
        const GuardedRWPointer<ModuleObj*> factory =
            KYRPtr<ModuleObj*>(BoundObject(kFactoryModule, 1).Handle(), ObjectList()).Guard();
        if (factory.Get() != nullptr) {
            factoryCached = true;
            setups = HandlesOrNone(factory->setups);
        }
    }
    if (factoryCached) {
        factoryValues_ = std::make_unique<std::unordered_map<uint32_t, QOString>>();
        // These positions must stay the same as those passed to CheckFactoryRegisters, because a
        // register read there without a recorded text empties the tree. With four setups,
        // positions 0 and 3 give handles and position 4 gives 0.
        for (size_t position : {0u, 3u, 4u}) {
            const uint32_t handle = SetupAt(setups, position);
            if (handle == 0) {
                continue;
            }
            const GuardedRWPointer<RegisterObj*> reg =
                KYRPtr<RegisterObj*>(BoundObject(handle, 1).Handle(), ObjectList()).Guard();
            if (reg.Get() != nullptr && reg->valueText) {
                (*factoryValues_)[handle] = *reg->valueText;
            }
        }
    }
    CheckManagers(handles, taskId);
}

// Removes objects whose parent is absent or marked dirty. Top-level objects and children of the
// feature manager are exempt, so the managers survive when the feature manager itself is removed.
// One call looks at the tree as it stood: if 300 hangs under 200 and the parent of 200 is gone,
// this call removes 200, and 300 becomes an orphan for the next call.
void Node::RemoveOrphans()
{
    std::vector<uint32_t> orphans;
    {
        const TimedKyrObjListPtrWithSave list = ObjectList();
        const GuardedKYRObjListPtr guard = list.Lock();
        for (const auto& [handle, object] : *guard.operator->()) {
            const uint32_t parent = object->parent;
            if (parent == 0 || parent == kFeatureManager) {
                continue;
            }
            const KYRObj* above = guard->Find(parent);
            if (above == nullptr || (above->comment && above->comment->Contains(DIRTY_KYR))) {
                CacheLine(QOString("-") + object->name + " no parent in tree - removing.\n");
                orphans.push_back(handle);
            }
        }
    }
    // Removal waits until the scan is over, because it changes the list that the loop above
    // iterates.
    for (auto handle = orphans.rbegin(); handle != orphans.rend(); ++handle) {
        RemoveKyr(*handle);
    }
}

void Node::PostDirtyKyrsDetermined()
{
    // Marked before the views are told, so that a view asking for the feature manager in response
    // finds it in need of reading. If it has already been removed, the marking does nothing.
    MarkDirty(kFeatureManager);
    DirtyKyrsDetermined determined(this);
    Notify(&determined);
}

// Compares the freshly read managers with the recorded counters and removes whatever hangs under a
// changed one. It then either reports the result or goes on to the factory registers.
void Node::OnDirtyKyrsDetermined(ProgramGroup* group)
{
    if (!counters_) {
        throw QOXmsg(QOString("NULL POINTER: Node::OnDirtyKyrsDetermined recorded counters"));
    }
    std::vector<uint32_t> managers;
    for (const auto& [handle, c] : group->Communicators()) {
        if (handle != kFactoryModule) {
            managers.push_back(handle);
        }
    }
    // Sorting gives a fixed removal order, whatever order the group keeps its communicators in.
    std::sort(managers.begin(), managers.end());
    for (uint32_t handle : managers) {
        const auto* fresh = dynamic_cast<const ManagerObj*>(group->CommunicatorFor(handle)->Object());
        const auto recorded = counters_->find(handle);
        // Only an equal counter spares a manager: 7 recorded and 7 read keeps its subtree, while 7
        // and 8 does not. A missing record or an object that is not a manager counts as changed.
        if (fresh != nullptr && recorded != counters_->end() && recorded->second == fresh->aggregateSetupCounter) {
            continue;
        }
        // Name and module handles are copied out because RemoveKyr below destroys the manager they
        // come from.
        std::vector<uint32_t> modules;
        QOString name;
        bool cached = false;
        {
            const GuardedRWPointer<ManagerObj*> manager =
                KYRPtr<ManagerObj*>(BoundObject(handle, 1).Handle(), ObjectList()).Guard();
            if (manager.Get() != nullptr) {
                cached = true;
                modules = HandlesOrNone(manager->setups);
                name = manager->name;
            }
        }
        // The feature manager's setups are managers with counters of their own, so only the object
        // itself goes. For an uncached manager no module list is at hand; objects left without a
        // parent are taken by RemoveOrphans.
        if (handle == kFeatureManager || !cached) {
            RemoveKyr(handle);
            continue;
        }
        CacheLine(QOString("-") + name +
                  " aggregate setup count is different - removing all modules and registers below.\n");
        // Registers go first, while their modules are still cached, since the modules hold the
        // only lists of them used here. Removing the modules earlier would lose those handles.
        for (auto module = modules.rbegin(); module != modules.rend(); ++module) {
            std::vector<uint32_t> setups;
            std::vector<uint32_t> outputs;
            bool present = false;
            {
                const GuardedRWPointer<ModuleObj*> cachedModule =
                    KYRPtr<ModuleObj*>(BoundObject(*module, 1).Handle(), ObjectList()).Guard();
                if (cachedModule.Get() != nullptr) {
                    present = true;
                    setups = HandlesOrNone(cachedModule->setups);
                    outputs = HandlesOrNone(cachedModule->outputs);
                }
            }
            if (!present) {
                continue;
            }
            for (auto h = setups.rbegin(); h != setups.rend(); ++h) {
                RemoveKyr(*h);
            }
            for (auto h = outputs.rbegin(); h != outputs.rend(); ++h) {
                RemoveKyr(*h);
            }
        }
        for (auto module = modules.rbegin(); module != modules.rend(); ++module) {
            RemoveKyr(*module);
        }
        RemoveKyr(handle);
    }
    // The first pass still sees the dirty parents and takes their children. The dirty objects go
    // next, and the second pass takes objects whose parent disappeared in the steps before.
    RemoveOrphans();
    for (uint32_t handle : DirtyHandles()) {
        RemoveKyr(handle);
    }
    RemoveOrphans();

    if (KyrCommunicator* factory = group->CommunicatorFor(kFactoryModule)) {
        const auto* module = dynamic_cast<const ModuleObj*>(factory->Object());
        const std::vector<uint32_t> setups = module != nullptr ? HandlesOrNone(module->setups)
                                                               : std::vector<uint32_t>();
        // The handles come from the freshly read module, not the cached one. The views are not
        // told yet on this path: OnFactoryRegistersRead sends the message once the register texts
        // are compared.
        if (!setups.empty()) {
            counters_.reset();
            CheckFactoryRegisters(SetupAt(setups, 0), SetupAt(setups, 3), SetupAt(setups, 4));
            return;
        }
        PostDirtyKyrsDetermined();
    } else {
        ModelLine("-Changing with DirtyKyrsDetermined.\n");
        PostDirtyKyrsDetermined();
    }
    counters_.reset();
}

// Last stage of the check. Any difference in the factory registers discards the whole cached tree,
// not just the module, and the views are told in either case.
void Node::OnFactoryRegistersRead(ProgramGroup* group)
{
    if (!factoryValues_) {
        CacheLine(QOString("- no device registers to compare against - replacing tree"));
        ReplaceTree(nullptr);
    } else {
        std::vector<uint32_t> handles;
        for (const auto& [handle, c] : group->Communicators()) {
            handles.push_back(handle);
        }
        std::sort(handles.begin(), handles.end());
        for (uint32_t handle : handles) {
            // A register lacks an entry when it was not cached or had no value text at recording
            // time, so its old value cannot be confirmed.
            const auto recorded = factoryValues_->find(handle);
            if (recorded == factoryValues_->end()) {
                CacheLine(QOString("-Factory module register handle: ") + Hex(handle) +
                          " not present in cache - replacing tree.\n");
                ReplaceTree(nullptr);
                // The tree is already empty, so comparing further registers could change nothing.
                break;
            }
            const auto* fresh = dynamic_cast<const RegisterObj*>(group->CommunicatorFor(handle)->Object());
            if (fresh == nullptr || !fresh->valueText || *fresh->valueText != recorded->second) {
                CacheLine(QOString("-handle: ") + Hex(handle) + "changed - replacing tree.\n");
                ReplaceTree(nullptr);
                break;
            }
        }
        // The recorded texts serve one comparison; the next check has to record them anew.
        factoryValues_.reset();
    }
    ModelLine("-Changing with DirtyKyrsDetermined.\n");
    DirtyKyrsDetermined determined(this);
    Notify(&determined);
}

// This and the next two callbacks send no message; for sends, the views hear from
// OnProgramSendStarted and OnProgramSendFinished instead.
void Node::OnSendComplete(ProgramGroup*)
{
}

void Node::OnCreateModulesComplete(ProgramGroup*)
{
}

void Node::OnDestroyModulesComplete(ProgramGroup*)
{
}

void Node::OnProgramSendStarted()
{
    ModelLine("-Changing with ProgramSendStarted.\n");
    ProgramSendStarted message(this);
    Notify(&message);
}

void Node::OnProgramSendFinished()
{
    ModelLine("-Changing with ProgramSendFinished.\n");
    ProgramSendFinished message(this);
    Notify(&message);
}

void Node::OnProgramReceiveStarted()
{
    ModelLine("-Changing with ProgramReceiveStarted.\n");
    ProgramReceiveStarted message(this);
    Notify(&message);
}

// Both arguments arrive by reference but are only copied into the message; nothing is written back
// to the caller.
void Node::OnProgramReceiveFinished(float& percent, QOString& taskId)
{
    ModelLine("-Changing with ProgramReceiveFinished.\n");
    ProgramReceiveFinished message(this, percent, taskId);
    Notify(&message);
}

void Node::OnCommunicationsError(uint32_t code, uint32_t actions)
{
    ModelLine("-Program error callback.\n");
    // An error counts only while the node is busy. Once one has set the state to Error, later ones
    // are logged but not passed on.
    if (GetState() != Busy) {
        return;
    }
    // Code 1 leaves the node busy if bad programs are tolerated; every other code sets Error. The
    // views receive the message either way.
    if (!(code == 1 && TolerateBadProgram())) {
        SetState(Error);
    }
    ModelLine("-Changing with CommunicationsError.\n");
    // The message takes actions before code, the reverse of this method's parameters. Both are
    // uint32_t, so the compiler would accept a mix-up.
    CommunicationsError error(this, actions, code, name_);
    Notify(&error);
}

// ---------------------------------------------------------------------------------------

NodeRef MakeNodeRef(Node* node)
{
    NodeRef ref;
    ReferenceCount<Node>::Create(ref, node);
    return ref;
}

VantoroNetwork* VantoroNetwork::Instance()
{
    return nullptr;
}

NodeRef VantoroNetwork::GetNode(const QOString& name)
{
    // Held across both lookup and insertion, so two threads asking for the same new name share one
    // node.
    CriticalSectionDR::Acquire guard(lock_);
    const std::string key(name.Data());
    auto found = nodes_.find(key);
    if (found != nodes_.end()) {
        return found->second;
    }
    NOMSource source;
    // A failed lookup leaves no entry, so a later call for the same name asks the network model
    // again.
    if (!NOM::GetSourceEntry(name, source)) {
        return NodeRef();
    }
    // Either id is enough: DeviceID 0 with SoftwareNodeID 5 makes the node known, and only two
    // zeros do not.
    const bool known = source.DeviceID != 0 || source.SoftwareNodeID != 0;
    NodeRef node = MakeNodeRef(new Node(name, new ObjList(), nullptr, known));
    // The registry keeps its own reference, so the node lives on after the caller drops the
    // returned one.
    nodes_.emplace(key, node);
    return node;
}
