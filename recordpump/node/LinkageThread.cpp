/*
 * Runs the modules' link and unlink requests on one worker thread, fed from a queue sorted by key.
 * The static Request functions build a LinkageRequest; Enqueue queues it, starts the thread if
 * there is none and signals the wake event; Main then has ProcessQueue take requests from the
 * front until none is left. Queue, thread pointer and event sit in one Linkage object, whose lock
 * guards the queue and the pointer and is not held while a coordinator links or unlinks.
 */
#include "LinkageThread.h"

#include "KyrSubsystem.h"
#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/ReportCaught.h"
#include "tools/utils/SynchronizationMessagesDC.h"

namespace LAM
{

namespace
{

struct Linkage
{
    CriticalSectionDR lock;
    EventDC wake{false, false};
    std::list<LinkageRequest> queue;
    LAMLinkageThread* thread = nullptr;
};

Linkage& State()
{
    static Linkage* const state = new Linkage;
    return *state;
}

// Keeps the queue in falling key order. The new request stops before the first entry whose key is
// not greater, so among equal keys the latest goes first.
void InsertByKey(std::list<LinkageRequest>& queue, const LinkageRequest& request)
{
    auto at = queue.begin();
    while (at != queue.end() && at->key > request.key) {
        ++at;
    }
    queue.insert(at, request);
}

} // namespace

// The class fills the upper 16 bits of the key and the priority the lower, so a cancel outranks an
// unlink and an unlink a link, whatever their priorities: an unlink of priority 5 has 0x10005, a
// link of priority 0xFFFF has 0xFFFF. The coordinator map is copied, so the module may change its
// own while the request waits.
LinkageRequest::LinkageRequest(enum Class kind, uint32_t module, const IRefPtr<ILogSchema>& dataSource,
                               const NodeCoordinators* coordinators, uint16_t priority)
    : key((uint32_t(kind) << 16) | priority), module(module), link(kind == Unlink ? 0 : 1), dataSource(dataSource),
      dataSourceName(dataSource ? dataSource->DataSourceText() : QOString()),
      coordinators(coordinators != nullptr ? std::make_shared<const NodeCoordinators>(*coordinators) : nullptr)
{
}

bool LinkageRequest::SameTarget(const LinkageRequest& other) const
{
    return module == other.module && dataSourceName == other.dataSourceName;
}

LAMLinkageThread::LAMLinkageThread() : CreatedThread(128)
{
}

LAMLinkageThread::~LAMLinkageThread() = default;

void LAMLinkageThread::RequestLink(uint32_t module, const IRefPtr<ILogSchema>& dataSource,
                                   const NodeCoordinators& coordinators, uint16_t priority)
{
    Enqueue(LinkageRequest(LinkageRequest::Link, module, dataSource, &coordinators, priority));
}

void LAMLinkageThread::RequestUnlink(uint32_t module, const IRefPtr<ILogSchema>& dataSource,
                                     const NodeCoordinators& coordinators, uint16_t priority)
{
    Enqueue(LinkageRequest(LinkageRequest::Unlink, module, dataSource, &coordinators, priority));
}

void LAMLinkageThread::RequestCancel(uint32_t module, const IRefPtr<ILogSchema>& dataSource, uint16_t priority)
{
    Enqueue(LinkageRequest(LinkageRequest::Cancel, module, dataSource, nullptr, priority));
}

std::vector<LinkageRequest> LAMLinkageThread::QueuedRequests()
{
    Linkage& state = State();
    const CriticalSectionDR::Acquire hold(state.lock);
    return std::vector<LinkageRequest>(state.queue.begin(), state.queue.end());
}

void LAMLinkageThread::Enqueue(const LinkageRequest& request)
{
    if (IsShutdownRequested()) {
        return;
    }
    Linkage& state = State();
    const CriticalSectionDR::Acquire hold(state.lock);
    if (state.thread == nullptr) {
        state.thread = new LAMLinkageThread;
        state.thread->Resume();
    }
    // A newer request for the same module and data source replaces the queued one, so a link
    // followed by an unlink leaves just the unlink.
    state.queue.remove_if([&](const LinkageRequest& queued) { return queued.SameTarget(request); });
    InsertByKey(state.queue, request);
    state.wake.Set();
}

void LAMLinkageThread::CheckPreemption(const LinkageRequest& request)
{
    if (IsShutdownRequested()) {
        throw QOXmsg("Shutdown");
    }
    Linkage& state = State();
    const CriticalSectionDR::Acquire hold(state.lock);
    // A more urgent request ends the one in hand. If it is for another target, the request in hand
    // goes back into the queue and later starts over from its first coordinator; if it is for the
    // same target, the one in hand is superseded and dropped.
    if (!state.queue.empty() && request.key < state.queue.front().key) {
        if (!state.queue.front().SameTarget(request)) {
            InsertByKey(state.queue, request);
        }
        throw QOXmsg("Linkage pre-empted");
    }
}

void LAMLinkageThread::ProcessQueue()
{
    Linkage& state = State();
    for (;;) {
        std::unique_ptr<LinkageRequest> request;
        {
            const CriticalSectionDR::Acquire hold(state.lock);
            if (IsShutdownRequested() || state.queue.empty()) {
                return;
            }
            request = std::make_unique<LinkageRequest>(state.queue.front());
            state.queue.pop_front();
        }
        try {
            // A cancel carries no coordinators and does nothing here; its work was done by
            // displacing the queued request and pre-empting the one in hand.
            if (request->coordinators) {
                if (request->link != 0) {
                    for (const auto& [node, coordinator] : *request->coordinators) {
                        CheckPreemption(*request);
                        coordinator->AdoptPendingInputs();
                    }
                }
                for (const auto& [node, coordinator] : *request->coordinators) {
                    CheckPreemption(*request);
                    if (request->link != 0) {
                        coordinator->Link();
                    } else {
                        coordinator->Unlink();
                    }
                }
            }
        } catch (const QOXmsg&) {
            // Shutdown, pre-emption or the coordinator's own failure: the request is done.
        } catch (...) {
            // Any other failure ends only this request, never the thread.
            ReportCurrentCaught(KyrSubsystemNodeName(), "linkage", __LINE__);
        }
    }
}

DWORD LAMLinkageThread::Main()
{
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
    Linkage& state = State();
    const HANDLE events[] = {KyrShutdownEvent().Handle(), state.wake.Handle()};
    for (;;) {
        WaitForMultipleObjects(2, events, FALSE, INFINITE);
        if (IsShutdownRequested()) {
            return 0;
        }
        ProcessQueue();
    }
}

void StopLinkageThread()
{
    Linkage& state = State();
    LAMLinkageThread* thread = nullptr;
    {
        const CriticalSectionDR::Acquire hold(state.lock);
        thread = state.thread;
        state.thread = nullptr;
    }
    if (thread == nullptr) {
        return;
    }
    KyrShutdownEvent().Set();
    // Waited for without the lock, which the thread may need to get out of ProcessQueue.
    thread->Wait();
    delete thread;
    const CriticalSectionDR::Acquire hold(state.lock);
    state.queue.clear();
}

} // namespace LAM
