/*
 * Hands queued requests to one thread that looks up the node's passwords and sends the requests
 * one after another. Queue stores a reference in the shared state, starts the thread if there is
 * none and sets an event; Main wakes on that event, or ends on the shutdown event, and SendQueued
 * empties the queue. One lock guards the queue, the manager pointer and the retriever source, and
 * no password lookup or send runs under it.
 */
#include "KYRRequestManager.h"

#include <windows.h>

#include <deque>
#include <memory>
#include <mutex>

#include "ClientLog.h"
#include "ClientSettings.h"
#include "nodes/security.h"

namespace
{

// The label and the line numbers are the ones this file's entries have always shown.
constexpr const char* kFile = "kyrrqt";
// The retriever's unattended operation.
constexpr uint32_t kUnattendedOperation = 1;

struct ManagerState
{
    std::mutex lock;
    std::deque<KYRRequestRef> queue;
    EventDC queueEvent{false, false};
    KYRRequestManager* manager = nullptr;
    std::function<SecurityRetriever*()> retrieverSource;
};

ManagerState& State()
{
    static ManagerState* state = new ManagerState; // outlives threads still sending at exit
    return *state;
}

SecurityRetriever* Retriever()
{
    // Copied so that the source runs without the lock, which Queue needs on other threads.
    std::function<SecurityRetriever*()> source;
    {
        std::lock_guard<std::mutex> guard(State().lock);
        source = State().retrieverSource;
    }
    try {
        return source ? source() : GetUnattendedSecurityRetriever();
    } catch (...) {
        // Without a retriever the request goes without passwords.
        return nullptr;
    }
}

} // namespace

KYRRequestManager::KYRRequestManager() : CreatedThread(128)
{
}

KYRRequestManager::~KYRRequestManager()
{
    // Has to be here: the thread runs this class's Main, which must be over before the derived
    // part is destroyed.
    Wait();
}

void KYRRequestManager::Queue(KYRRequest* request)
{
    if (request == nullptr || !request->CanQueue()) {
        return;
    }
    ManagerState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.manager == nullptr) {
        state.manager = new KYRRequestManager;
        state.manager->Resume();
    }
    state.queue.emplace_back(request);
    state.queueEvent.Set();
}

void KYRRequestManager::Shutdown()
{
    KYRRequestManager* manager = nullptr;
    {
        std::lock_guard<std::mutex> guard(State().lock);
        manager = State().manager;
        State().manager = nullptr;
    }
    // The thread may need the lock to finish its batch, so waiting with it held could block for
    // good. Deleting null does nothing.
    delete manager;
}

void KYRRequestManager::SetSecurityRetrieverSourceForTesting(std::function<SecurityRetriever*()> source)
{
    std::lock_guard<std::mutex> guard(State().lock);
    State().retrieverSource = std::move(source);
}

DWORD KYRRequestManager::Main()
{
    const HANDLE handles[2] = {ClientShutdownEvent().Handle(), State().queueEvent.Handle()};
    for (;;) {
        const DWORD which = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
        // Shutdown has the lower index and wins when both events are set; a failed wait ends the
        // thread too.
        if (which != WAIT_OBJECT_0 + 1) {
            return 0;
        }
        SendQueued();
    }
}

void KYRRequestManager::SendQueued()
{
    std::deque<KYRRequestRef> batch;
    {
        std::lock_guard<std::mutex> guard(State().lock);
        // Takes the whole queue, so one wake can serve several Queue calls.
        batch.swap(State().queue);
    }
    while (!batch.empty()) {
        const KYRRequestRef request = std::move(batch.front());
        batch.pop_front();
        // One request's failure must not stop the others: it is reported and failed.
        const bool sent = RunReportingCaught(kFile, 330, 335, [&] {
            QOString user;
            QOString password;
            bool found = false;
            if (SecurityRetriever* retriever = Retriever()) {
                const NodeSecurityRef info = retriever->GetSecurityInfo(request->GetNodeName(), kUnattendedOperation);
                if (info.Get() != nullptr) {
                    user = info->User();
                    password = info->Password();
                    found = true;
                }
            }
            {
                // One hold over the read and the write back, so no change made by another thread
                // gets lost between them. Without security info both texts become null, which
                // clears those of an earlier send.
                CriticalSectionDR::Acquire guard(request->RequestLock());
                ProgramAttributes attributes = request->GetAttributes();
                attributes.SetFirstText(found ? user.Data() : nullptr);
                attributes.SetSecondText(found ? password.Data() : nullptr);
                request->SetAttributes(attributes);
            }
            request->Send();
        });
        if (!sent) {
            request->SignalFailure(65535, 0);
        }
    }
}
