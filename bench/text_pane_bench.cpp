// Progress lines from 8 threads through the text pane's stream buffer into the pane,
// against the same lines written to a string stream under a mutex.
#include <benchmark/benchmark.h>

#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "recordpump/dcom/ScrollingTextPane.h"

namespace
{

// One pass writes 8 times 200, or 1600 lines; the item counts below rely on both constants.
constexpr int kWriters = 8;
constexpr int kLinesPerWriter = 200;

// The lines are made on the first call. Initialising a local static is thread-safe, so the writers
// may call this together and afterwards only read. The index is unchecked and must lie between 0
// and kWriters - 1.
const std::string& ProgressLine(int writer)
{
    static const std::vector<std::string> lines = [] {
        std::vector<std::string> made;
        for (int w = 0; w < kWriters; ++w) {
            made.push_back("Tue Dec 15 23:57:35 2026 LogDataCoordinator: node SITE" + std::to_string(w) +
                           " log 0x2a inserted 12 records up to position 40213");
        }
        return made;
    }();
    return lines[static_cast<size_t>(writer)];
}

void BM_TextPane(benchmark::State& state)
{
    ScrollingTextPane pane;
    // The terminal callback discards its text, so no real terminal output enters the timing.
    pane.setTerminal([](std::string_view) {}, false);
    WindowedStreambuf buffer(pane);
    std::ostream out(&buffer);
    for (auto _ : state) {
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w) {
            // The index is captured by value because the loop goes on changing it; the stream can
            // be captured by reference because the threads are joined before it is destroyed.
            writers.emplace_back([&out, w] {
                for (int i = 0; i < kLinesPerWriter; ++i) {
                    out << "\n" << ProgressLine(w) << std::flush;
                }
            });
        }
        for (auto& writer : writers) {
            writer.join();
        }
        // The pane's thread takes what the writers posted.
        MSG message;
        // Runs after the joins, so these writers add nothing more while the queue is emptied.
        // PeekMessageA returns at once when nothing is left, which ends the loop. Delivery is
        // inside the timed pass.
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            DispatchMessageA(&message);
        }
        benchmark::DoNotOptimize(pane.count());
    }
    state.SetItemsProcessed(state.iterations() * kWriters * kLinesPerWriter);
}
// The work happens in other threads while this one mostly waits, so its own CPU time would
// understate the cost.
BENCHMARK(BM_TextPane)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_StringStreamUnderMutex(benchmark::State& state)
{
    std::mutex lock;
    for (auto _ : state) {
        // A new stream for each pass keeps the text from growing over the run.
        std::ostringstream out;
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w) {
            writers.emplace_back([&out, &lock, w] {
                for (int i = 0; i < kLinesPerWriter; ++i) {
                    // Held for the whole statement, so newline, text and flush of one line stay
                    // together.
                    std::lock_guard<std::mutex> guard(lock);
                    out << "\n" << ProgressLine(w) << std::flush;
                }
            });
        }
        for (auto& writer : writers) {
            writer.join();
        }
        benchmark::DoNotOptimize(out.tellp());
    }
    state.SetItemsProcessed(state.iterations() * kWriters * kLinesPerWriter);
}
BENCHMARK(BM_StringStreamUnderMutex)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
