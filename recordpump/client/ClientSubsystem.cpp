#include "ClientSubsystem.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "ClientDiagnostics.h"
#include "ClientLog.h"
#include "ClientSettings.h"
#include "KYRRequestManager.h"
#include "NodeManager.h"
#include "nodes/kyrpgm.h"
#include "nodes/nodecall.h"
#include "tools/utils/TimeConversion.h"

namespace
{

// The label and the line numbers are the ones this file's entries have always shown.
constexpr const char* kFile = "subsys";

struct SubsystemState
{
    std::mutex lock;
    std::unique_ptr<RH_ClientSubsystemThread> thread;
    std::atomic<uint32_t> liveRetrievals{0};
    EventDC noRetrievals{true, true};
    // Auto-reset: wakes that come during a pass make one more pass.
    EventDC passWanted{false, false};
};

SubsystemState& State()
{
    static SubsystemState* state = new SubsystemState; // retrievals may end after exit's destructors
    return *state;
}

void StopAtExit()
{
    StopClientSubsystem();
}

} // namespace

RH_ClientSubsystemThread::RH_ClientSubsystemThread() : CreatedThread(128)
{
}

RH_ClientSubsystemThread::~RH_ClientSubsystemThread()
{
    Wait();
}

namespace
{

// Runs one step of the client thread; a failure is reported and the thread goes on.
template <typename Step>
void RunReporting(Step step)
{
    try {
        step();
    } catch (const QOXmsg& failure) {
        if (!IsClientShutdownRequested()) {
            ReportCaught(ClientNodeName(), failure.Text().Data(), kFile, 118);
        }
    } catch (...) {
        if (!IsClientShutdownRequested()) {
            ReportCaught(ClientNodeName(), "unknown exception", kFile, 127);
        }
    }
}

} // namespace

DWORD RH_ClientSubsystemThread::Main()
{
    double lastFull = TickSeconds();
    double nextPass = lastFull;
    // The tick clock counts whole milliseconds: rounded, the sums of its steps compare exactly.
    const auto untilPass = [&nextPass] { return std::llround((nextPass - TickSeconds()) * 1000.0); };
    for (;;) {
        if (untilPass() <= 0) {
            RunReporting([&lastFull] {
                const double now = TickSeconds();
                const bool full = now - lastFull > 300.0;
                if (full) {
                    lastFull = now;
                }
                NodeManager::RunNodePass(full);
            });
            nextPass = TickSeconds() + 1.0;
        }
        // A freed retrieval slot or a new request is served now, not at the next second,
        // and without a pass over every node.
        RunReporting(NodeManager::ServeWaitingNodes);
        const DWORD wait = DWORD(std::max<long long>(0, untilPass()));
        const HANDLE events[2] = {ClientShutdownEvent().Handle(), State().passWanted.Handle()};
        if (WaitForMultipleObjects(2, events, FALSE, wait) == WAIT_OBJECT_0) {
            return 0;
        }
    }
}

void InitClientSubsystem(const QOString& node, uint32_t connectArgument, const QOString& diagnostics)
{
    RegisterClientDiagnostics(diagnostics);
    KYRProgram::Initialize(connectArgument, node, nullptr, true);
    std::atexit(StopAtExit);
}

void StartClientSubsystem()
{
    // The first pass comes at once anyway; a wake left from before would only double it.
    State().passWanted.Reset();
    auto thread = std::make_unique<RH_ClientSubsystemThread>();
    SetThreadPriority(thread->ThreadHandle(), THREAD_PRIORITY_BELOW_NORMAL);
    thread->Resume();
    std::lock_guard<std::mutex> guard(State().lock);
    State().thread = std::move(thread);
}

void StopClientSubsystem()
{
    ClientShutdownEvent().Set();
    std::unique_ptr<RH_ClientSubsystemThread> thread;
    {
        std::lock_guard<std::mutex> guard(State().lock);
        thread = std::move(State().thread);
    }
    thread.reset();
    NodeCall::CancelAll();
    // Retrievals end soon once their calls are cancelled; do not wait for ever.
    WaitForSingleObject(State().noRetrievals.Handle(), 10000);
    KYRRequestManager::Shutdown();
    KYRProgram::Terminate();
}

void WakeClientPass()
{
    State().passWanted.Set();
}

void EnterLiveRetrieval()
{
    SubsystemState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.liveRetrievals++ == 0) {
        state.noRetrievals.Reset();
    }
}

void LeaveLiveRetrieval()
{
    SubsystemState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (--state.liveRetrievals == 0) {
        state.noRetrievals.Set();
    }
}

uint32_t LiveRetrievals()
{
    return State().liveRetrievals;
}

HANDLE NoLiveRetrievalsEvent()
{
    return State().noRetrievals.Handle();
}
