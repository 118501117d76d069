/*
 * Runs queued units one after another on a worker thread. Enqueue puts a unit into a priority list
 * and sets the work event when the list was empty; Main wakes on that event and ProcessQueue
 * drains the list through ProcessOne. The queue's lock guards the list and the accepting flag,
 * while a second lock guards the pointers in the control record. Stop signals the worker, refuses
 * new units, discards the waiting ones and then waits for the thread.
 */
#include "tools/utils/QueueDrivenThread.h"

#include <iostream>

#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/GIFOPriorityQueue.h"
#include "tools/utils/SynchronizationMessagesDC.h"

namespace
{

constexpr DWORD kStackSize = 2048;

} // namespace

struct QueueDrivenThread::WorkQueue
{
    std::unique_ptr<GIFOPriorityQueue<InvokableObject>> list; // made on first use
    bool accepting = true;
    EventDC work{false, false}; // set when work arrives in an empty queue
    CriticalSectionDR lock; // guards the list and the flag

    // Takes no lock itself; the caller must hold the queue's lock.
    bool IsEmpty() const { return !list || list->IsEmpty(); }
};

struct QueueDrivenThread::ControlRecord
{
    CriticalSectionDR threadLock; // guards the two pointers
    std::unique_ptr<WorkQueue> queue = std::make_unique<WorkQueue>();
    // Built from the queue's event handle, so it must stay declared after the queue; it is also
    // destroyed first.
    std::unique_ptr<QDTEvents> events = std::make_unique<QDTEvents>(queue->work.Handle());
};

QueueDrivenThread::QueueDrivenThread() : CreatedThread(kStackSize), control_(std::make_unique<ControlRecord>())
{
}

QueueDrivenThread::~QueueDrivenThread()
{
    Stop();
}

QueueDrivenThread::WorkQueue* QueueDrivenThread::Queue() const
{
    CriticalSectionDR::Acquire guard(control_->threadLock);
    return control_->queue.get();
}

// False means the unit was not queued: it is null, the queue is closed, or Acquire returned 0.
// Once queued, the unit is deleted by ProcessOne or Flush, so the caller must not delete it.
bool QueueDrivenThread::Enqueue(uint16_t priority, InvokableObject* unit)
{
    WorkQueue* queue = control_->queue.get();
    CriticalSectionDR::Acquire guard(queue->lock);
    if (!queue->accepting || unit == nullptr) {
        return false;
    }
    if (unit->Acquire() == 0) {
        return false;
    }
    try {
        if (!queue->list) {
            queue->list = std::make_unique<GIFOPriorityQueue<InvokableObject>>();
        }
        // Read before the insert, since afterwards the list is not empty. One signal is enough
        // because ProcessQueue continues until it sees an empty list: of three units added before
        // the worker wakes, only the first sets the event, and all three run.
        bool wasEmpty = queue->list->IsEmpty();
        queue->list->Insert(priority, unit);
        if (wasEmpty) {
            queue->work.Set();
        }
    } catch (...) {
        unit->Release();
        throw;
    }
    return true;
}

void QueueDrivenThread::Stop()
{
    QDTEvents* events;
    {
        CriticalSectionDR::Acquire guard(control_->threadLock);
        events = control_->events.get();
    }
    SetEvent(events->StopEvent());
    WorkQueue* queue = Queue();
    {
        CriticalSectionDR::Acquire guard(queue->lock);
        // Closed before Flush, so that no unit can slip in after the list has been emptied.
        queue->accepting = false;
    }
    Flush();
    // A unit may call Stop on the worker itself, which must not wait for its own end.
    if (GetCurrentThreadId() != ThreadId()) {
        Wait();
    }
}

void QueueDrivenThread::Flush()
{
    WorkQueue* queue = Queue();
    CriticalSectionDR::Acquire guard(queue->lock);
    while (!queue->IsEmpty()) {
        // Owned outside the try block, so the unit is deleted even when its Release throws.
        std::unique_ptr<InvokableObject> unit(queue->list->RemoveFirst().value);
        try {
            unit->Release();
        } catch (...) {
            // A discarded unit's failure has nobody to go to.
        }
    }
}

// A unit already running is not counted, as ProcessOne removes it before Invoke.
size_t QueueDrivenThread::QueuedCount() const
{
    WorkQueue* queue = Queue();
    CriticalSectionDR::Acquire guard(queue->lock);
    return queue->list ? queue->list->Count() : 0;
}

DWORD QueueDrivenThread::Main()
{
    try {
        QDTEvents* events;
        {
            CriticalSectionDR::Acquire guard(control_->threadLock);
            events = control_->events.get();
        }
        while (events->Wait(INFINITE)) {
            if (events->LastSignalled() == events->WorkEvent()) {
                ProcessQueue();
            }
        }
    } catch (const QOXmsg& e) {
        std::cout << "\nException caught int QueueDrivenThread::main() -"
                  << "\n    " << e.Text() << std::endl;
    } catch (...) {
        std::cout << "\nException caught int QueueDrivenThread::main() -"
                  << "\n    Unknown Exception" << std::endl;
    }
    return 0;
}

void QueueDrivenThread::ProcessQueue()
{
    for (;;) {
        WorkQueue* queue = Queue();
        {
            CriticalSectionDR::Acquire guard(queue->lock);
            if (queue->IsEmpty()) {
                return;
            }
        }
        // The lock has been dropped since the check above, so Flush may have emptied the list;
        // ProcessOne therefore checks again.
        try {
            ProcessOne();
        } catch (...) {
            // A unit's failure never stops the worker.
        }
    }
}

void QueueDrivenThread::ProcessOne()
{
    WorkQueue* queue = Queue();
    InvokableObject* first;
    {
        CriticalSectionDR::Acquire guard(queue->lock);
        if (queue->IsEmpty()) {
            return;
        }
        first = queue->list->RemoveFirst().value;
    }
    // No lock is held while the unit runs.
    std::unique_ptr<InvokableObject> unit(first);
    try {
        unit->Invoke();
    } catch (...) {
        // Release comes before the unit is deleted on this path as well; the exception then ends
        // in ProcessQueue.
        unit->Release();
        throw;
    }
    unit->Release();
}
