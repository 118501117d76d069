// A worker thread that runs units of work handed to it by other threads: highest
// priority first, oldest first among equals. A unit holds on to its target from the
// moment it is queued until it has run or been discarded; the units still queued
// when the worker stops are discarded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "tools/utils/CreatedThread.h"
#include "tools/utils/InvokableObject.h"

class QueueDrivenThread : public CreatedThread
{
public:
    // Created suspended; the owner starts it with Resume.
    QueueDrivenThread();
    ~QueueDrivenThread() override;

    // Queues the unit when the worker accepts work and the unit's target grants a
    // hold; from then on the queue owns (and in the end deletes) the unit. False
    // when the unit was not taken: it stays its creator's.
    bool Enqueue(uint16_t priority, InvokableObject* unit);

    // Sets the stop event, refuses further work, discards what is queued and waits
    // for the worker to end. On the worker's own thread (from inside a unit) it does
    // all but the wait: the worker ends once the unit returns.
    virtual void Stop();
    // Releases and deletes every queued unit without running it.
    void Flush();

    size_t QueuedCount() const;

protected:
    DWORD Main() override;
    // Runs units until the queue is empty; a unit's exception is dropped.
    virtual void ProcessQueue();
    // Runs the first unit, releases and deletes it; its exception goes on.
    void ProcessOne();

private:
    struct WorkQueue;
    struct ControlRecord;

    WorkQueue* Queue() const;

    std::unique_ptr<ControlRecord> control_;
};
