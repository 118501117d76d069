/*
 * Turns the node's message-driven retrievals into blocking calls and builds cache-filling reads on
 * top of them. A NodeCall registers as a view of the node; messages that reach Notify set its
 * flags and its event while the calling thread sits in Wait. The utilities go through CallAndWait,
 * then look in the node's object list to decide what to read next. A wait ends by completion, by
 * time-out or by one cancel event shared by the whole process. Time-outs and node errors leave as
 * exceptions.
 */
#include "nodes/nodecall.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kyr/base/ClassTables.h"
#include "kyr/objects/KYRObj.h"
#include "kyr/objects/kyrptrs.h"

namespace
{
constexpr uint32_t kFeatureManager = 2;
constexpr uint32_t kFactoryModule = 3;
constexpr uint32_t kModuleClass = 500;
constexpr uint32_t kManagerClass = 2000;
constexpr uint32_t kRegisterClass = 20;
constexpr uint32_t kClockModuleClass = 526;
constexpr size_t kFactorySetupsRead = 7;
constexpr int kAscendPasses = 8;
// Twenty minutes (1200000 / 60000), applied to one blocking call at a time and not to the clock
// module's whole read.
constexpr uint32_t kClockTimeoutMs = 1200000;

std::once_flag cancelOnce;
EventDC* cancelEvent = nullptr;

void SignalCancelAtExit()
{
    NodeCall::CancelAll();
}

EventDC& CancelEvent()
{
    std::call_once(cancelOnce, [] {
        // Never deleted, so the event is still there for waits that run while the process exits.
        // The once flag also keeps the exit handler from being registered twice.
        cancelEvent = new EventDC(true, false);
        std::atexit(&SignalCancelAtExit);
    });
    return *cancelEvent;
}

// A failure after the call was made cancels the node's groups, then passes on.
template <class F>
void CancellingOnFailure(const NodeRef& node, F body)
{
    try {
        body();
    } catch (...) {
        node->CancelAll();
        throw;
    }
}

// One blocking retrieval through Node::RetrieveKyrs.
void CallAndWait(const NodeRef& node, uint32_t timeoutMs, const std::vector<uint32_t>& handles,
                 const std::vector<uint32_t>* classIds, bool force, bool displayNames)
{
    CancellingOnFailure(node, [&] {
        // The view is in place before the retrieval starts, so no message of it is missed. The
        // call is local to the body, so unwinding removes the view before the node's groups are
        // cancelled.
        NodeCall call(node, ThreadTag());
        node->RetrieveKyrs(handles, classIds, force, call.Tag(), displayNames);
        if (!call.Wait(timeoutMs)) {
            CommunicationsError error(node.Get(), 0xFFFFFFFFu, 0xFFFFFFFFu, node->NodeName());
            node->Notify(&error);
            throw NodeUtility_TimeoutExceeded(node->NodeName(), timeoutMs);
        }
    });
}

// The guard lasts as long as the returned pointer, so the callers below let it go before they
// start a blocking call.
template <class T>
GuardedRWPointer<T*> Cached(const NodeRef& node, uint32_t handle, uint32_t classId = 1)
{
    return KYRPtr<T*>(node->BoundObject(handle, classId).Handle(), node->ObjectList()).Guard();
}

// The module's setup handles, or none when it is not cached as a module of the class.
bool CachedSetups(const NodeRef& node, uint32_t handle, uint32_t classId, std::vector<uint32_t>& setups, bool& hasList)
{
    const GuardedRWPointer<ModuleObj*> module = Cached<ModuleObj>(node, handle, classId);
    if (module.Get() == nullptr) {
        return false;
    }
    // A module without a list and one with an empty list both give empty setups; hasList tells
    // them apart. The list is copied so that it stays usable after the guard goes.
    hasList = module->setups != nullptr;
    setups = hasList ? *module->setups : std::vector<uint32_t>();
    return true;
}
} // namespace

QOString ThreadTag()
{
    // A 32-bit id takes at most eight hex digits and the terminator, so it fits. Id 4660 gives
    // "1234".
    char text[16];
    std::snprintf(text, sizeof text, "%lx", static_cast<unsigned long>(GetCurrentThreadId()));
    return QOString(text);
}

NodeCall::NodeCall(const NodeRef& node, const QOString& tag) : tag_(tag), completion_(false, false), node_(node)
{
    // The cancel event and its exit handler must exist before a wait can use them. The view is
    // added last, when the flags and the event that Notify touches are built.
    CancelEvent();
    node_->AddView(this);
}

NodeCall::~NodeCall()
{
    // Must come before the members are destroyed: a message delivered later would set an event
    // that is gone.
    node_->RemoveView(this);
}

void NodeCall::CancelAll()
{
    CancelEvent().Set();
}

bool NodeCall::Wait(uint32_t timeoutMs)
{
    const HANDLE handles[2] = {completion_.Handle(), CancelEvent().Handle()};
    // Either event ends the wait, and success_ alone then decides: a call cancelled after it
    // succeeded still returns true, one cancelled before that throws. A wait that fails gives
    // false, like a time-out.
    const DWORD result = WaitForMultipleObjects(2, handles, FALSE, timeoutMs);
    if (result != WAIT_OBJECT_0 && result != WAIT_OBJECT_0 + 1) {
        return false;
    }
    if (success_.load() == 0) {
        throw NodeUtility_NodeError(node_->NodeName());
    }
    return true;
}

// Success takes two messages in order: a ProgramReceiveFinished with this call's tag at exactly
// 100 percent sets receivedAll_, and a later LinkPilotTaskComplete ends the call. A task
// completion that comes first is ignored.
void NodeCall::Notify(PTModel*, PTModel::Message* message)
{
    const char* name = message->Name();
    if (name != nullptr && std::strcmp(name, "CommunicationsError") == 0) {
        const auto* error = dynamic_cast<const CommunicationsError*>(message);
        // Code 1 is passed over on a node that tolerates bad programs, and the wait goes on.
        // Another code, or a message of this name that fails the cast, ends the call without
        // success.
        if (!(error != nullptr && error->code == 1 && node_->TolerateBadProgram())) {
            done_ = 1;
        }
    } else if (dynamic_cast<const LinkPilotTaskComplete*>(message) != nullptr) {
        if (receivedAll_.load() != 0) {
            // Set before the event is signalled, because the waiter reads it as soon as it wakes.
            success_ = 1;
            done_ = 1;
        }
    } else if (name != nullptr && std::strcmp(name, "Node::ProgramReceiveFinished") == 0) {
        const auto* finished = dynamic_cast<const Node::ProgramReceiveFinished*>(message);
        if (finished != nullptr && finished->taskId == tag_ && finished->percent == 100.0f) {
            receivedAll_ = 1;
        }
    }
    if (done_.load() != 0) {
        completion_.Set();
    }
}

bool RetrieveRemoteObjects(const std::vector<uint32_t>& handles, const std::vector<uint32_t>* classIds,
                           uint32_t timeoutMs, bool force, bool displayNames, const NodeRef& node)
{
    // The selection serves only as a test. The full list goes on to the node, so handles and
    // classIds stay paired by index.
    if (node->SelectHandles(handles, classIds, force).empty()) {
        return false;
    }
    CallAndWait(node, timeoutMs, handles, classIds, force, displayNames);
    return true;
}

// Works in two passes. The first gives no class ids and brings the objects into the cache, where
// their classes can be seen; the second asks again with the real class for chosen objects and 1
// for the rest. With classes {20} and cached classes 20 and 500, second becomes {20, 1}, unless
// the parent of the 500 object is of class 20.
bool RetrieveObjectsByClass(const std::vector<uint32_t>& handles, uint32_t timeoutMs, const ClassSet* classes,
                            const NodeRef& node)
{
    const bool first = RetrieveRemoteObjects(handles, nullptr, timeoutMs, false, false, node);
    std::vector<uint32_t> second(handles.size(), 1);
    for (size_t i = handles.size(); i-- > 0;) {
        const GuardedRWPointer<KYRObj*> object = Cached<KYRObj>(node, handles[i]);
        if (object.Get() == nullptr) {
            continue;
        }
        const uint32_t classId = object->classId;
        if (classes == nullptr || ClassIsA(classId, kManagerClass) || classes->count(classId) != 0) {
            second[i] = classId;
            continue;
        }
        // classes cannot be null here, as the test above has taken that case. An object is also
        // chosen through its direct parent, provided that the parent is cached.
        const GuardedRWPointer<KYRObj*> parent = Cached<KYRObj>(node, object->parent);
        if (parent.Get() != nullptr && classes->count(parent->classId) != 0) {
            second[i] = classId;
        }
    }
    const bool again = RetrieveRemoteObjects(handles, &second, timeoutMs, false, false, node);
    return first || again;
}

// Climbs one level a pass: reads the list, then replaces it with the parents of its cached
// objects, until none but the feature manager is left. Handle 40 under 30 under 2 gives the lists
// {2, 40}, {30} and {2}, and the third pass returns.
bool AscendTree(uint32_t timeoutMs, const ClassSet* classes, const NodeRef& node, const std::vector<uint32_t>& handles)
{
    std::vector<uint32_t> list{kFeatureManager};
    list.insert(list.end(), handles.begin(), handles.end());
    bool retrieved = false;
    int budget = kAscendPasses;
    for (;;) {
        // The call stands first in the || so that it runs even when an earlier pass has retrieved
        // something.
        retrieved = RetrieveObjectsByClass(list, timeoutMs, classes, node) || retrieved;
        // The budget falls from 8 to 0 over eight passes, so a ninth list is still read before
        // this throws.
        if (budget == 0) {
            throw NodeUtility_except(QOString("Validator::AscendTree max_tries exceeded"));
        }
        --budget;
        std::vector<uint32_t> next;
        for (size_t i = list.size(); i-- > 0;) {
            if (list[i] == kFeatureManager) {
                continue;
            }
            const GuardedRWPointer<KYRObj*> object = Cached<KYRObj>(node, list[i]);
            if (object.Get() != nullptr) {
                next.push_back(object->parent);
            }
        }
        if (next.empty()) {
            return retrieved;
        }
        list = std::move(next);
    }
}

namespace
{
// Reads a module, then those of its setup registers the cache lacks.
void GetModuleSetup(uint32_t timeoutMs, bool force, const NodeRef& node, uint32_t handle, const char* missing,
                    const char* noSetups, size_t keep)
{
    const std::vector<uint32_t> moduleClass{kModuleClass};
    CallAndWait(node, timeoutMs, {handle}, &moduleClass, force, false);
    std::vector<uint32_t> setups;
    bool hasList = false;
    if (!CachedSetups(node, handle, kModuleClass, setups, hasList)) {
        throw QOXmsg(QOString(missing));
    }
    // A null noSetups makes a module without setup registers acceptable; otherwise its text is
    // thrown.
    if (setups.empty()) {
        if (noSetups == nullptr) {
            return;
        }
        throw QOXmsg(QOString(noSetups));
    }
    // Keeps the first entries only: seven for the factory module. The power meter passes the
    // largest size_t, which cuts nothing.
    if (setups.size() > keep) {
        setups.resize(keep);
    }
    const std::vector<uint32_t> wanted = force ? setups : node->CollectHandles(setups, kRegisterClass);
    if (wanted.empty()) {
        return;
    }
    // Class ids pair with handles by index, so the register class is repeated for each wanted
    // handle.
    const std::vector<uint32_t> registers(wanted.size(), kRegisterClass);
    CallAndWait(node, timeoutMs, wanted, &registers, force, false);
}
} // namespace

void GetFactoryModuleSetup(uint32_t timeoutMs, bool force, const NodeRef& node)
{
    GetModuleSetup(timeoutMs, force, node, kFactoryModule, "Node does not have a Factory Module",
                   "Node's Factory Module does not have setup registers", kFactorySetupsRead);
}

void GetFeatureManagerSetup(uint32_t timeoutMs, bool force, const NodeRef& node)
{
    const std::vector<uint32_t> managerClass{kManagerClass};
    // force covers only this read of the feature manager itself; the managers in its list are read
    // where CollectHandles returns them.
    CallAndWait(node, timeoutMs, {kFeatureManager}, &managerClass, force, false);
    std::vector<uint32_t> managers;
    bool hasList = false;
    if (!CachedSetups(node, kFeatureManager, 1, managers, hasList)) {
        throw QOXmsg(QOString("Node does not have a Feature Manager"));
    }
    if (managers.empty()) {
        throw QOXmsg(QOString("Node's Feature Manager does not have setup registers"));
    }
    const std::vector<uint32_t> wanted = node->CollectHandles(managers, kManagerClass);
    if (wanted.empty()) {
        return;
    }
    const std::vector<uint32_t> classes(wanted.size(), kManagerClass);
    CallAndWait(node, timeoutMs, wanted, &classes, false, false);
}

void GetPowerMeterModule(uint32_t timeoutMs, bool force, const NodeRef& node)
{
    const uint32_t handle = FindPowerMeterModuleHandle(node->ObjectList());
    // A node without a power meter is an ordinary case and returns quietly, as does a meter
    // without setup registers, through the null passed below.
    if (handle == 0) {
        return;
    }
    GetModuleSetup(timeoutMs, force, node, handle, "Node does not have a Power Meter Module", nullptr,
                   static_cast<size_t>(-1));
}

void GetClockModuleSetup(uint32_t clockModule, const NodeRef& node)
{
    RetrieveObjectsByClass({clockModule}, kClockTimeoutMs, nullptr, node);
    std::vector<uint32_t> setups;
    {
        // The inner scope ends the guard before the second blocking retrieval, which works on the
        // copied list.
        const GuardedRWPointer<ModuleObj*> module = KYRPtr<ModuleObj*>(clockModule, node->ObjectList()).Guard();
        if (module.Get() == nullptr) {
            throw QOXmsg(QOString("The Clock Module does not exist"));
        }
        // An exact comparison, unlike the ClassIsA test for managers: a class derived from 526 is
        // refused.
        if (module->classId != kClockModuleClass) {
            throw QOXmsg(QOString("This is not a Clock Module"));
        }
        if (!module->setups) {
            throw QOXmsg(QOString("Module is corrupt"));
        }
        setups = *module->setups;
    }
    RetrieveObjectsByClass(setups, kClockTimeoutMs, nullptr, node);
}
