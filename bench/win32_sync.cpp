// The Win32 stand-in's hot paths against the standard library doing the same work.
#include <windows.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace
{

// One round trip per iteration: set the partner's auto event, wait for its answer.
void BM_EventPingPong(benchmark::State& state)
{
    // Times Win32 events, 64-handle waits and critical sections, with standard library
    // counterparts for the event round trip and the lock. The ping-pong pair passes a turn to a
    // partner thread and back in each iteration. The waits use a zero timeout on events that stay
    // signalled, so they never block. The lock pair shares one object between the benchmark
    // threads.
    HANDLE ping = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE pong = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    std::atomic<bool> stop{false};
    std::thread partner([&] {
        // Both events reset themselves when a wait succeeds, so one SetEvent releases one round.
        while (WaitForSingleObject(ping, INFINITE) == WAIT_OBJECT_0 && !stop) {
            SetEvent(pong);
        }
    });
    for (auto _ : state) {
        SetEvent(ping);
        WaitForSingleObject(pong, INFINITE);
    }
    // The flag must be set before the last signal; otherwise the partner could answer it, wait
    // again and leave join hanging.
    stop = true;
    SetEvent(ping);
    partner.join();
    CloseHandle(ping);
    CloseHandle(pong);
}
// Wall-clock time, because much of a round trip passes while this thread is blocked.
BENCHMARK(BM_EventPingPong)->UseRealTime();

void BM_CondvarPingPong(benchmark::State& state)
{
    std::mutex m;
    std::condition_variable cv;
    int turn = 0; // 1: partner's, 2: ours
    bool stop = false;
    std::thread partner([&] {
        std::unique_lock<std::mutex> lk(m);
        for (;;) {
            // The predicate covers spurious wake-ups and a notify sent before this wait began.
            cv.wait(lk, [&] { return turn == 1 || stop; });
            if (stop) {
                return;
            }
            turn = 2;
            cv.notify_all();
        }
    });
    for (auto _ : state) {
        std::unique_lock<std::mutex> lk(m);
        turn = 1;
        cv.notify_all();
        cv.wait(lk, [&] { return turn == 2; });
    }
    {
        // Set under the mutex, so the change cannot fall between the partner's test of the
        // predicate and its sleep.
        std::lock_guard<std::mutex> lk(m);
        stop = true;
    }
    cv.notify_all();
    partner.join();
}
BENCHMARK(BM_CondvarPingPong)->UseRealTime();

// Wait-any over 64 handles where only the last is signalled (manual: never consumed).
void BM_Wait64Any(benchmark::State& state)
{
    std::vector<HANDLE> h;
    for (int i = 0; i < 64; ++i) {
        h.push_back(CreateEventA(nullptr, TRUE, i == 63, nullptr));
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(WaitForMultipleObjects(64, h.data(), FALSE, 0));
    }
    for (HANDLE e : h) {
        CloseHandle(e);
    }
}
BENCHMARK(BM_Wait64Any);

void BM_Wait64All(benchmark::State& state)
{
    std::vector<HANDLE> h;
    for (int i = 0; i < 64; ++i) {
        h.push_back(CreateEventA(nullptr, TRUE, TRUE, nullptr));
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(WaitForMultipleObjects(64, h.data(), TRUE, 0));
    }
    for (HANDLE e : h) {
        CloseHandle(e);
    }
}
BENCHMARK(BM_Wait64All);

CRITICAL_SECTION* SharedSection()
{
    // Initialised once even when four threads arrive together, and not deleted, so no thread can
    // outlive it.
    static CRITICAL_SECTION* cs = [] {
        auto* c = new CRITICAL_SECTION;
        InitializeCriticalSection(c);
        return c;
    }();
    return cs;
}

// Enter, re-enter, leave twice; with 4 threads on one section, contended.
void BM_CriticalSection(benchmark::State& state)
{
    CRITICAL_SECTION* cs = SharedSection();
    for (auto _ : state) {
        EnterCriticalSection(cs);
        EnterCriticalSection(cs);
        LeaveCriticalSection(cs);
        LeaveCriticalSection(cs);
    }
}
BENCHMARK(BM_CriticalSection)->Threads(1)->Threads(4)->UseRealTime();

void BM_RecursiveMutex(benchmark::State& state)
{
    // Static, so that the threads contend for the same mutex.
    static std::recursive_mutex m;
    for (auto _ : state) {
        m.lock();
        m.lock();
        m.unlock();
        m.unlock();
    }
}
BENCHMARK(BM_RecursiveMutex)->Threads(1)->Threads(4)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
