/*
 * Fetches a node's object tree on a thread of its own and hands it to the node's manager. For a
 * known node, Main probes the arbwatch and RetrieveTree sets up a proxy; RetrieveWithProxy then
 * checks the tree out where it can, loads the requisite objects and serves request tables until
 * none is pending. Failures come back to Main as a returned text or an exception and are mostly
 * reported with a retry time. Meanwhile the proxy's messages update the counters and status that
 * ReleaseTree and Main read. The local variant skips the proxy and serves a parsed copy of its own
 * tree.
 */
#include "TreeRetrieval.h"

#include <windows.h>

#include <memory>
#include <sstream>
#include <vector>

#include "Arbwatch.h"
#include "ClientDiagnostics.h"
#include "ClientLog.h"
#include "ClientSettings.h"
#include "ClientSubsystem.h"
#include "KYRRequest.h"
#include "NodeManager.h"
#include "PersistentNodeManager.h"
#include "kyr/base/ClassTables.h"
#include "kyr/objects/KYRObj.h"
#include "kyr/objects/ObjList.h"
#include "kyr/objects/ObjectTreeFile.h"
#include "kyr/objects/TimedObjListPtr.h"
#include "network/ArbwatchClient.h"
#include "network/NodeGroups.h"
#include "nodes/kyrpgm.h"
#include "nodes/nodecall.h"
#include "nodes/security.h"
#include "tools/utils/RefBase.h"
#include "tools/utils/SystemLog.h"

namespace
{

// The label and the line number are the ones this file's entries have always shown.
constexpr const char* kFile = "rnodeman";
// The unattended operation whose passwords a retrieval uses.
constexpr uint32_t kUnattendedOperation = 1;

// In milliseconds, so 20 minutes. Atomic because retrieval threads may read it while a test sets
// it.
std::atomic<uint32_t> g_commonTimeout{1200000};

std::string Quoted(const QOString& text)
{
    return "\"" + std::string(text.View()) + "\"";
}

std::string Text(const QOString& text)
{
    return std::string(text.View());
}

bool ProxyIsBusy(Node* node)
{
    return node->GetState() == NodeCommunicator::Busy;
}

// Counts under the list's guard; a missing list counts as 0.
size_t ObjectCount(const NodeRef& proxy)
{
    const TimedKyrObjListPtrWithSave list = proxy->ObjectList();
    const GuardedKYRObjListPtr guard = list.Lock();
    const ObjList* objects = guard.Get();
    return objects != nullptr ? objects->Entries() : 0;
}

// Keeps a view on the proxy for a scope: no message reaches the thread afterwards.
class ViewOnProxy
{
public:
    ViewOnProxy(const NodeRef& proxy, PTView* view) : proxy_(proxy), view_(view) { proxy_->AddView(view_); }
    ~ViewOnProxy() { proxy_->RemoveView(view_); }
    ViewOnProxy(const ViewOnProxy&) = delete;
    ViewOnProxy& operator=(const ViewOnProxy&) = delete;

private:
    // A reference of its own, because the destructor still needs the node to remove the view.
    NodeRef proxy_;
    PTView* view_;
};

} // namespace

TreeRetrievalThread::TreeException::~TreeException() = default;

uint32_t TreeRetrievalThread::CommonTimeout()
{
    return g_commonTimeout;
}

void TreeRetrievalThread::SetCommonTimeoutForTesting(uint32_t milliseconds)
{
    g_commonTimeout = milliseconds;
}

TreeRetrievalThread::TreeRetrievalThread(const QOString& node) : SelfTerminatingThread(0), node_(node)
{
    // Entered in the constructor, so the thread is already counted before Start resumes it.
    EnterLiveRetrieval();
}

TreeRetrievalThread::~TreeRetrievalThread()
{
    // The last thing the thread does with the client's state.
    LeaveLiveRetrieval();
}

// The returned pointer may already be dangling when the caller gets it, since a quick retrieval
// can finish and delete itself first.
TreeRetrievalThread* TreeRetrievalThread::Start(const QOString& node)
{
    auto* thread = new TreeRetrievalThread(node);
    thread->Resume();
    return thread;
}

// Looks the manager up anew on each call and holds the reference only while f runs. A manager that
// has gone between two steps therefore turns the later step into a no-op.
template <class F>
bool TreeRetrievalThread::WithManager(F&& f)
{
    const NodeManager::Reference manager = NodeManager::Lookup(node_, nullptr);
    if (!manager) {
        return false;
    }
    f(*manager.Get());
    return true;
}

bool TreeRetrievalThread::TraceEnabled()
{
    return NodeManager::IsTreeTraceOn(node_);
}

// The thread's address is written before the text, which tells apart several retrievals of one
// node; callers start their text with a colon for that reason.
void TreeRetrievalThread::Trace(const std::string& text)
{
    if (!TraceEnabled()) {
        return;
    }
    RHCSTimeStampedDiagStream stream;
    stream << "TreeRequest " << static_cast<const void*>(this) << text;
}

void TreeRetrievalThread::TimedOut(uint32_t seconds, const QOString& text)
{
    WithManager([&](NodeManager& m) { m.TreeRequestTimedOut(seconds, text, this); });
}

DWORD TreeRetrievalThread::Main()
{
    try {
        if (!IsKnownNode(node_)) {
            // Tables pending for an unknown node are still taken and answered, with a null tree.
            // The loop ends when no table is left, when the manager is gone (more stays false) or
            // when the client stops.
            while (!IsClientShutdownRequested()) {
                bool more = false;
                WithManager([&](NodeManager& m) {
                    if (RequestedObjects* table = m.TakeRequestedObjects(this)) {
                        m.TreeRetrieved(nullptr, table, this);
                        more = true;
                    }
                });
                if (!more) {
                    break;
                }
            }
            Trace(": " + Text(node_) + " - > Node does not exist");
            return 0;
        }
        try {
            ProbeArbwatch();
            uint32_t seconds = 0;
            const QOString failure = RetrieveTree(seconds);
            // An empty text means success; otherwise RetrieveTree has also set the seconds.
            if (!failure.IsEmpty()) {
                TimedOut(seconds, failure);
            }
        } catch (const NodeUtility_TimeoutExceeded& timeout) {
            // During a client stop the timeout is only traced, neither logged nor reported to the
            // manager.
            if (!IsClientShutdownRequested()) {
                // A timeout is the request's outcome, not a fault: its own entry, not ReportCaught's.
                WriteSystemLog(LogPriority::Warning, KYRProgram::LocalNodeName(), LogEventCode::Timing,
                               SLMessage("%s failed to return in the time allotted and was not nack'd.", node_.Data()),
                               QOString("RECORDPUMP"), QOString());
                TimedOut(300, "Request timed out but was not nack'd");
            }
            Trace(": " + Text(node_) + " - > Caught " + Quoted(timeout.Text()));
        } catch (const NodeUtility_NodeError& error) {
            // Read once, since a message may change the status while the test, the report and the
            // trace below use it.
            const uint32_t status = commStatus_;
            // Any status other than these two names the trouble itself and is retried after 10
            // seconds. Pending and Alive explain nothing, so the error's own text is passed on
            // with 300 seconds.
            if (status != RequestStatus::Pending && status != RequestStatus::Alive) {
                TimedOut(10, "Communications problem (" + KYRRequest::StatusName(status) +
                                 ") while retrieving setup information");
            } else {
                TimedOut(300, error.Text());
            }
            Trace(": " + Text(node_) + "\tCaught " + Quoted(error.Text()) +
                  "\tCommState = " + Text(KYRRequest::StatusName(status)));
        } catch (const TreeException& failure) {
            // TreeException derives from QOXmsg, so this handler must stay ahead of the next one,
            // or its own retry time would be replaced by 300.
            TimedOut(failure.RetrySeconds(), failure.Text());
            Trace(": " + Text(node_) + " \tCaught " + Quoted(failure.Text()));
        } catch (const QOXmsg& failure) {
            TimedOut(300, failure.Text());
            Trace(": " + Text(node_) + " \tCaught " + Quoted(failure.Text()));
        } catch (...) {
            // Without a known cause no retry time is passed; the request is abandoned instead.
            WithManager([&](NodeManager& m) { m.TreeRequestAbandoned("Caught unknown exception", this); });
            ReportCaught(ClientNodeName(), "unknown exception", kFile, 733);
            Trace(": " + Text(node_) + " \tCaught \"unknown exception\"");
        }
    } catch (...) {
        // A retrieval never ends the process.
    }
    return 0;
}

// The call itself is the test: the states it returns are dropped and only the flag is kept.
// Without an arbwatch name, or after any exception, the flag stays 0 and RetrieveWithProxy works
// without a holder.
void TreeRetrievalThread::ProbeArbwatch()
{
    const QOString arbwatch = ArbwatchNodeName();
    if (!arbwatch.IsEmpty()) {
        try {
            ArbwatchClient client(KYRProgram::LocalNodeName(), node_);
            QOString state;
            QOString leading;
            client.GetTreeStates(state, leading);
            useTreeWatch_ = 1;
        } catch (...) {
            // The device itself answers then.
        }
    }
    if (useTreeWatch_ == 0) {
        Trace(": using LinkPilot");
    }
}

QOString TreeRetrievalThread::RetrieveTree(uint32_t& seconds)
{
    const NodeRef proxy = MakeNodeRef(new Node(node_, new ObjList, nullptr, true));
    proxy->SetTolerateBadProgram(true);
    // Attached before the first request goes out, so no program or error is missed, and detached
    // on every way out, exceptions included.
    const ViewOnProxy view(proxy, this);
    try {
        if (SecurityRetriever* retriever = GetUnattendedSecurityRetriever()) {
            proxy->SetSecurityInfo(retriever->GetSecurityInfo(node_, kUnattendedOperation));
        }
    } catch (...) {
        // Without a retriever the node is asked without passwords.
    }
    return RetrieveWithProxy(proxy, seconds);
}

// Returns an empty text on success, otherwise the reason, with the retry time in seconds. The
// holder stays null when the tree watch is not used, and ReleaseTree accepts that.
QOString TreeRetrievalThread::RetrieveWithProxy(const NodeRef& proxy, uint32_t& seconds)
{
    RefPtr<PersistentNodeManager> holder;
    if (useTreeWatch_ != 0) {
        holder = RefPtr<PersistentNodeManager>(new PersistentNodeManager(KYRProgram::LocalNodeName(), proxy));
    }
    try {
        if (holder) {
            uint32_t state = 0;
            QOString holderName;
            // Zero means that another holder has the tree. This is the one return that skips
            // ReleaseTree, because there is nothing of ours to put back.
            if (holder->RetrieveTreeViaArbwatch(state, holderName) == 0) {
                Trace(": tree " + Text(node_) + " already in use by " + Text(holderName));
                seconds = 10;
                return "Tree in use by " + holderName;
            }
            if (state == 3) {
                // From here on the tree is checked out, so an early return has to put it back
                // first.
                ReleaseTree(holder.Get());
                seconds = 10;
                return "Tree is dirty";
            }
            if (state == 4) {
                WithManager([](NodeManager& m) {
                    m.NotifyTreeDirty();
                    m.SetCommStatus(RequestStatus::Validating);
                });
                ReleaseTree(holder.Get());
                seconds = 60;
                return "Arbwatch can't talk to node";
            }
        }
        RetrieveRequisiteObjects(proxy);
        // Another table may have become pending while the last one was being served, so the
        // manager is asked again until it has none.
        while (!IsClientShutdownRequested()) {
            bool more = false;
            WithManager([&](NodeManager& m) {
                RequestedObjects* table = m.TakeRequestedObjects(this);
                if (table == nullptr) {
                    return;
                }
                more = true;
                // The fetch runs inside WithManager, so the manager is kept alive until the tree
                // can be handed to it, however long the node takes.
                RetrieveRequestedObjects(proxy, *table);
                if (programsReceived_ != 0) {
                    Trace(": updated cache for " + Text(node_));
                }
                Trace(": returning tree " + Text(node_));
                const TimedKyrObjListPtrWithSave list = proxy->ObjectList();
                // Held across TreeRetrieved, so the list cannot change while the manager works on
                // it.
                const GuardedKYRObjListPtr guard = list.Lock();
                m.TreeRetrieved(guard.Get(), table, this);
            });
            if (!more) {
                break;
            }
        }
    } catch (...) {
        // The tree must go back on line after a failure too; the exception then goes on to Main,
        // which picks the retry time.
        ReleaseTree(holder.Get());
        throw;
    }
    ReleaseTree(holder.Get());
    return QOString();
}

// The count of received programs decides: after one or more, the proxy may hold newer objects than
// the arbwatch, so the tree is written back. With 0 it is only put on line again.
void TreeRetrievalThread::ReleaseTree(PersistentNodeManager* holder)
{
    if (holder == nullptr) {
        return;
    }
    if (programsReceived_ != 0) {
        holder->WriteTreeViaArbwatch();
        Trace(": wrote and put tree " + Text(node_) + " back on line");
    } else {
        holder->PutTreeOnlineViaArbwatch();
        Trace(": put tree " + Text(node_) + " back on line");
    }
}

// The order matters: the feature manager and the factory module are loaded first, because the
// setups listed in object 3 decide which further handles are fetched.
void TreeRetrievalThread::RetrieveRequisiteObjects(const NodeRef& proxy)
{
    // Tick counts are unsigned, so the difference taken at the end stays right even if the counter
    // wraps to 0 in between.
    const DWORD start = GetTickCount();
    const uint32_t timeout = CommonTimeout();
    GetFeatureManagerSetup(timeout, false, proxy);
    GetFactoryModuleSetup(timeout, false, proxy);
    std::vector<uint32_t> handles;
    const TimedKyrObjListPtrWithSave list = proxy->ObjectList();
    {
        // The guard ends with this block, so the list is not locked during the calls to the node
        // further down.
        const GuardedKYRObjListPtr guard = list.Lock();
        const ObjList* objects = guard.Get();
        // If object 3 is absent or of another class, no setup handle is added and the ascent
        // starts from 3 alone.
        const auto* factory = objects != nullptr ? dynamic_cast<const ModuleObj*>(objects->Find(3)) : nullptr;
        if (factory != nullptr && factory->setups) {
            // Keeps the handles the factory module also lists, in the order given here: setups
            // {4934, 7, 4989} give {4989, 4934}, and 3 is appended later. The break keeps a setup
            // listed twice from being added twice.
            for (uint32_t handle : {4989u, 4933u, 4934u, 4935u, 22339u, 22340u}) {
                for (uint32_t setup : *factory->setups) {
                    if (setup == handle) {
                        handles.push_back(handle);
                        break;
                    }
                }
            }
        }
    }
    const uint32_t clock = FindClockModuleHandle(list);
    handles.push_back(3);
    AscendTree(timeout, nullptr, proxy, handles);
    GetPowerMeterModule(timeout, false, proxy);
    // 0 stands for no clock module in the list.
    if (clock != 0) {
        GetClockModuleSetup(clock, proxy);
    }
    Trace(": retrieved requisite remote kyrs from " + Text(node_) + "\ttook " + std::to_string(GetTickCount() - start) +
          "ms");
}

// Works outward from the table: first the requested objects at their levels, next the objects with
// an '@' in their label or name, then the ascent from the requested handles and those of class 30.
// A check for changed objects comes last. Any failure cancels what the proxy still has running and
// is passed on.
void TreeRetrievalThread::RetrieveRequestedObjects(const NodeRef& proxy, const RequestedObjects& table)
{
    try {
        const DWORD start = GetTickCount();
        const uint32_t timeout = CommonTimeout();
        std::vector<uint32_t> handles;
        std::vector<uint32_t> levels;
        // Both vectors are filled in step: levels[i] belongs to handles[i].
        for (const auto& [handle, level] : table.levels) {
            handles.push_back(handle);
            levels.push_back(level);
        }
        RetrieveRemoteObjects(handles, &levels, timeout, false, false, proxy);
        std::vector<uint32_t> named;
        std::vector<uint32_t> namedClasses;
        {
            const TimedKyrObjListPtrWithSave list = proxy->ObjectList();
            const GuardedKYRObjListPtr guard = list.Lock();
            if (const ObjList* objects = guard.Get()) {
                for (const auto& [handle, object] : *objects) {
                    // Handles and classes are only collected here, again index by index; the fetch
                    // waits until the guard is released.
                    if (object->LabelOrName().View().find('@') != std::string_view::npos) {
                        named.push_back(handle);
                        namedClasses.push_back(object->classId);
                    }
                    // Widens the starting points of the ascent: with 100 requested and an object
                    // 200 of class 30 in the list, handles becomes {100, 200}.
                    if (ClassIsA(object->classId, 30)) {
                        handles.push_back(handle);
                    }
                }
            }
        }
        RetrieveRemoteObjects(named, &namedClasses, timeout, true, true, proxy);
        const ClassSet ascending{30, 31, 516, 522, 535, 536, 537};
        AscendTree(timeout, &ascending, proxy, handles);
        // Counted just before the check, which can remove objects from the list. If 40 entries
        // become 38, the configuration moved during the retrieval and the whole request is retried
        // after 60 seconds; an equal or larger count passes.
        const size_t before = ObjectCount(proxy);
        NodeCall call(proxy, ThreadTag());
        proxy->attempt_to_determine_dirty_kyrs(call.Tag());
        if (!call.Wait(timeout)) {
            CommunicationsError error(proxy.Get(), uint32_t(-1), uint32_t(-1), QOString());
            // Told to the proxy's views before the throw. This thread is one of them, so
            // ReceiveMessage records the status and passes it to the manager.
            proxy->Notify(&error);
            throw NodeUtility_TimeoutExceeded(node_, 1200000);
        }
        if (ObjectCount(proxy) < before) {
            throw TreeException("Configuration changed during processing.", 60);
        }
        Trace(": retrieved kyrs from " + Text(node_) + "\ttook " + std::to_string(GetTickCount() - start) + "ms");
    } catch (...) {
        // Nothing of the proxy may still run once the retrieval is gone.
        proxy->CancelAll();
        throw;
    }
}

void TreeRetrievalThread::ReceiveMessage(PTModel* model, PTModel::Message* message)
{
    if (dynamic_cast<Node::ProgramReceiveStarted*>(message) != nullptr) {
        auto* node = dynamic_cast<Node*>(model);
        // Programs are counted only while the proxy is busy. The count matters later, since it
        // makes ReleaseTree write the tree back.
        if (node != nullptr && ProxyIsBusy(node)) {
            programsReceived_ += 1;
            commStatus_ = RequestStatus::Alive;
            WithManager([](NodeManager& m) { m.SetCommStatus(RequestStatus::Alive); });
        }
    } else if (auto* error = dynamic_cast<CommunicationsError*>(message)) {
        const uint16_t status = KYRRequest::StatusOfProgramError(error->code);
        // Kept here as well as in the manager, because Main words its report from it when the
        // error arrives as an exception.
        commStatus_ = status;
        WithManager([status](NodeManager& m) { m.SetCommStatus(status); });
    }
}

// Hides the base class's Start, which would make a thread that runs the remote retrieval.
LocalTreeRetrievalThread* LocalTreeRetrievalThread::Start(const QOString& node)
{
    auto* thread = new LocalTreeRetrievalThread(node);
    thread->Resume();
    return thread;
}

bool LocalTreeRetrievalThread::TraceEnabled()
{
    return (NodeManager::WatchFlagsOfNode(node_) & 1) != 0;
}

DWORD LocalTreeRetrievalThread::Main()
{
    try {
        // Saving to text and parsing it again gives a copy that shares nothing with the own tree.
        // The tree is locked only while it is saved, not while the copy is parsed or handed out.
        std::stringstream text;
        {
            const TimedKyrObjListPtrWithSave own;
            const GuardedKYRObjListPtr guard = own.Lock();
            SaveObjectTree(*guard.operator->(), text);
        }
        Trace(": parsing local tree " + Text(node_));
        std::unique_ptr<ObjList> copy = LoadObjectTree(text);
        for (;;) {
            bool more = false;
            WithManager([&](NodeManager& m) {
                if (RequestedObjects* table = m.TakeRequestedObjects(this)) {
                    // The one copy answers each table in turn and stays owned by this function, so
                    // the pointer is valid only until Main returns.
                    m.TreeRetrieved(copy.get(), table, this);
                    more = true;
                }
            });
            if (!more) {
                break;
            }
        }
        Trace(": completed " + Text(node_));
    } catch (...) {
        // Ends quietly.
    }
    return 0;
}
