// Locks and the work queue against their standard-library counterparts.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <windows.h>

#include "tools/utils/Lockable.h"
#include "tools/utils/QueueDrivenThread.h"
#include "tools/utils/ReadersWriters.h"

namespace
{

// Built on the first call and shared by the whole process, so the four threads of
// BM_ReadersWritersRead meet on one lock. A lock local to the benchmark function would give each
// thread its own.
ReadersWriters& SharedReadersWriters()
{
    static ReadersWriters lock;
    return lock;
}

std::shared_mutex& SharedMutex()
{
    static std::shared_mutex lock;
    return lock;
}

void BM_ReadersWritersRead(benchmark::State& state)
{
    ReadersWriters& lock = SharedReadersWriters();
    for (auto _ : state) {
        // The hold ends with the loop body, so one iteration times an acquire and a release.
        ReadersWriters::AcquireForRead hold(lock);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ReadersWritersRead)->Threads(4)->UseRealTime();

void BM_SharedMutexRead(benchmark::State& state)
{
    std::shared_mutex& lock = SharedMutex();
    for (auto _ : state) {
        std::shared_lock<std::shared_mutex> hold(lock);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SharedMutexRead)->Threads(4)->UseRealTime();

// A unit that signals an event when it runs.
class SignalUnit : public InvokableObject
{
public:
    SignalUnit(Lockable& target, HANDLE done) : target_(target), done_(done) {}
    // A clone shares the target reference and the event handle. Units never close the handle, so
    // both must outlive them.
    InvokableObject* Clone() const override { return new SignalUnit(target_, done_); }
    void Invoke() override { SetEvent(done_); }
    LONG Acquire() override { return target_.TakeHold(); }
    void Release() override { target_.DropHold(); }

private:
    Lockable& target_;
    HANDLE done_;
};

void BM_QueueDrivenThreadEnqueueToInvoke(benchmark::State& state)
{
    Lockable target;
    // Auto-reset and initially unsignalled: a satisfied wait clears the event, so the next
    // iteration waits for its own unit.
    HANDLE done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    {
        // The inner scope destroys the worker before the event is closed and before the target
        // goes away.
        QueueDrivenThread worker;
        worker.Resume();
        for (auto _ : state) {
            worker.Enqueue(1, new SignalUnit(target, done));
            WaitForSingleObject(done, INFINITE);
        }
        worker.Stop();
    }
    CloseHandle(done);
}
BENCHMARK(BM_QueueDrivenThreadEnqueueToInvoke)->UseRealTime();

// The baseline: one worker on a mutex, a condition variable and a deque.
void BM_CondvarQueueEnqueueToInvoke(benchmark::State& state)
{
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    bool stop = false;
    std::thread worker([&] {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            // The predicate is tested under the lock. After a stop the worker still drains the
            // queue, since it returns only when the queue is empty.
            wake.wait(hold, [&] { return stop || !queue.empty(); });
            if (queue.empty()) {
                return;
            }
            auto unit = std::move(queue.front());
            queue.pop_front();
            // The unit runs unlocked, so the producer can queue while it takes doneLock.
            hold.unlock();
            unit();
            hold.lock();
        }
    });
    std::mutex doneLock;
    std::condition_variable doneWake;
    bool done = false;
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> hold(lock);
            queue.emplace_back([&] {
                std::lock_guard<std::mutex> d(doneLock);
                done = true;
                doneWake.notify_one();
            });
        }
        wake.notify_one();
        std::unique_lock<std::mutex> d(doneLock);
        doneWake.wait(d, [&] { return done; });
        // Reset while doneLock is still held and before the next unit is queued, so no completion
        // is lost.
        done = false;
    }
    {
        std::lock_guard<std::mutex> hold(lock);
        // Set under the lock, so the worker cannot miss it between testing the predicate and going
        // to sleep.
        stop = true;
    }
    wake.notify_one();
    worker.join();
}
BENCHMARK(BM_CondvarQueueEnqueueToInvoke)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
