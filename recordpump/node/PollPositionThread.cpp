/*
 * Answers position requests for system-log sources from numbers that a background thread
 * refreshes. AddSource and RemoveSource count the users of a source, and only counted sources are
 * polled. Each cycle copies the list of sources, reads without holding lock_, then writes the
 * results back through MarkFailed and StorePositions. One shared thread is made on first demand
 * under g_lock, and a stopped one is kept in g_retired.
 */
#include "PollPositionThread.h"

#include <mutex>
#include <vector>

#include "tools/utils/QOXmsg.h"
#include "tools/utils/SystemLogClient.h"

namespace
{

std::mutex g_lock;
PollPositionThread* g_thread = nullptr;
// Stopped threads stay: a register may still give up its source on one.
std::vector<PollPositionThread*>* g_retired = new std::vector<PollPositionThread*>;

} // namespace

PollPositionThread::PollPositionThread() = default;

PollPositionThread::~PollPositionThread() = default;

void PollPositionThread::AddSource(const QOString& source)
{
    const CriticalSectionDR::Acquire hold(lock_);
    ++useCounts_[source];
}

// The number and the failure mark go only with the last user: after two AddSource calls the first
// removal leaves a count of 1 and the position stays readable. An unknown source is ignored.
void PollPositionThread::RemoveSource(const QOString& source)
{
    const CriticalSectionDR::Acquire hold(lock_);
    const auto found = useCounts_.find(source);
    if (found == useCounts_.end()) {
        return;
    }
    if (--found->second == 0) {
        useCounts_.erase(found);
        failed_.erase(source);
        positions_.erase(source);
    }
}

// Throws until a cycle has stored a number, so also right after AddSource and again after a failed
// read.
uint32_t PollPositionThread::Position(const QOString& source)
{
    const CriticalSectionDR::Acquire hold(lock_);
    const auto found = positions_.find(source);
    if (found == positions_.end()) {
        throw QOXmsg("Position unavailable");
    }
    return found->second;
}

std::set<QOString> PollPositionThread::SourcesToPoll(bool all)
{
    const CriticalSectionDR::Acquire hold(lock_);
    std::set<QOString> sources;
    for (const auto& [source, count] : useCounts_) {
        if (all || failed_.count(source) == 0) {
            sources.insert(source);
        }
    }
    return sources;
}

void PollPositionThread::MarkFailed(const std::set<QOString>& sources)
{
    const CriticalSectionDR::Acquire hold(lock_);
    for (const QOString& source : sources) {
        // Dropping the old number makes Position throw instead of returning a stale value.
        positions_.erase(source);
        if (useCounts_.count(source) != 0) {
            failed_.insert(source);
        }
    }
}

void PollPositionThread::StorePositions(const std::map<QOString, uint32_t>& positions)
{
    const CriticalSectionDR::Acquire hold(lock_);
    for (const auto& [source, number] : positions) {
        failed_.erase(source);
        // The last user may have left during the read; storing then would leave an entry that no
        // RemoveSource clears.
        if (useCounts_.count(source) != 0) {
            positions_[source] = number;
        }
    }
}

void PollPositionThread::PollOnce()
{
    const DWORD now = GetTickCount();
    bool full = false;
    // Failed sources are tried again only on a full pass, more than 600000 ms after the last. The
    // unsigned difference survives the tick count's wrap: from 0xFFFFFF00 to 0x100 it gives 512.
    if (!fullDone_ || DWORD(now - lastFull_) > 600000) {
        full = true;
        fullDone_ = true;
        lastFull_ = now;
    }
    std::set<QOString> failed;
    std::map<QOString, uint32_t> numbers;
    for (const QOString& source : SourcesToPoll(full)) {
        // Each cycle reads through a connection of its own.
        SystemLogClient client;
        int32_t id = 0;
        QOString error;
        if (client.ReadNextEventId(id, error) == SystemLogClient::Success) {
            numbers[source] = uint32_t(id);
        } else {
            failed.insert(source);
        }
    }
    MarkFailed(failed);
    StorePositions(numbers);
}

void PollPositionThread::Stop()
{
    stop_.Set();
}

DWORD PollPositionThread::Main()
{
    // The wait is both the pause and the stop check, so Stop cuts a pause short but lets a running
    // PollOnce finish.
    while (WaitForSingleObject(stop_.Handle(), 5000) == WAIT_TIMEOUT) {
        try {
            PollOnce();
        } catch (...) {
            // The next cycle tries again.
        }
    }
    finished_.Set();
    return 0;
}

PollPositionThread& ThePollPositionThread()
{
    const std::lock_guard<std::mutex> hold(g_lock);
    if (g_thread == nullptr) {
        auto* thread = new PollPositionThread;
        thread->AddRef();
        thread->Start();
        // Set only after Start has returned, so a failed start leaves null and the next call tries
        // again.
        g_thread = thread;
    }
    return *g_thread;
}

PollPositionThread* RunningPollPositionThread()
{
    const std::lock_guard<std::mutex> hold(g_lock);
    return g_thread;
}

void StopPollPositionThread()
{
    PollPositionThread* thread = nullptr;
    {
        const std::lock_guard<std::mutex> hold(g_lock);
        thread = g_thread;
        // Cleared before the join, so a second caller finds null and returns, and g_lock is not
        // held during the wait.
        g_thread = nullptr;
    }
    if (thread == nullptr) {
        return;
    }
    thread->Stop();
    if (thread->Started()) {
        WaitForSingleObject(thread->FinishedEvent(), INFINITE);
    }
    const std::lock_guard<std::mutex> hold(g_lock);
    g_retired->push_back(thread);
}
