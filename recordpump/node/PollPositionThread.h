// Keeps the current system-log event number of every source in use, so a position
// request is answered from memory.
#pragma once

#include <cstdint>
#include <map>
#include <set>

#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/QOString.h"
#include "tools/utils/SynchronizationMessagesDC.h"
#include "tools/utils/Win32Thread.h"

class PollPositionThread : public Win32::Thread
{
public:
    PollPositionThread();
    ~PollPositionThread() override;

    void AddSource(const QOString& source);
    void RemoveSource(const QOString& source);
    // Raises QOXmsg "Position unavailable".
    uint32_t Position(const QOString& source);
    // In use; the failed ones only when all is set.
    std::set<QOString> SourcesToPoll(bool all);
    void MarkFailed(const std::set<QOString>& sources);
    void StorePositions(const std::map<QOString, uint32_t>& positions);

    // One cycle's work after its pause.
    void PollOnce();

    // Ends the body at its next pause.
    void Stop();
    HANDLE FinishedEvent() const { return finished_.Handle(); }
    // The body waits on it between cycles (tests wait for it to block there).
    HANDLE StopEvent() const { return stop_.Handle(); }

protected:
    DWORD Main() override;

private:
    CriticalSectionDR lock_;
    std::set<QOString> failed_;
    std::map<QOString, uint32_t> useCounts_;
    std::map<QOString, uint32_t> positions_;
    uint32_t lastFull_ = 0;
    bool fullDone_ = false;
    EventDC stop_{true, false};
    EventDC finished_{true, false};
};

// Made and started with the first event log register; raises Win32::Exception when
// it cannot start.
PollPositionThread& ThePollPositionThread();
// The thread when it runs, else null (a register giving up its source at exit makes
// no new one).
PollPositionThread* RunningPollPositionThread();
// Stops and joins the thread when it runs.
void StopPollPositionThread();
