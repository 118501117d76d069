// The nibble-stream codec on a results stream of 1000 log records (record number, a
// Float64Type time, 8 Float32Type values): encoding into a caller's buffer and into the
// writer's own block, decoding into a fresh arena (from 1, 2, 4 and 8 threads at once),
// against a memcpy of the same bytes. The ownership check is off, as in the server.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/resource.h>

#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/ValueReader.h"
#include "kyr/typescpp/ValueWriter.h"

namespace
{

constexpr int kRows = 1000;
constexpr int kValuesPerRow = 10;

struct Results
{
    RegisteredMemoryBlob blob{65536};
    PICTypeContainer* rows = nullptr;
    std::vector<uint8_t> encoded;

    Results()
    {
        MixinRegisteredBlob::SetCheckOwnership(false);
        rows = new (&blob) PICTypeContainer(&blob);
        for (int i = 0; i < kRows; ++i) {
            PICTypeContainer* values = new (&blob) PICTypeContainer(&blob);
            for (int v = 0; v < kValuesPerRow - 2; ++v) {
                values->Append(new (&blob) Float32Type(static_cast<float>(i) * 0.25f + static_cast<float>(v), &blob));
            }
            rows->Append(new (&blob) LogRecordType(new (&blob) UnsignedType(100000u + i, &blob),
                                                   new (&blob) Float64Type(&blob, 1.7e9 + i * 900.0), values, &blob));
        }
        uint8_t* block = nullptr;
        uint32_t length = 0;
        EncodeValue(*rows, block, length, 0);
        encoded.assign(block, block + length);
        std::free(block);
    }
};

const Results& Stream()
{
    static const Results results;
    return results;
}

void Report(benchmark::State& state)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Stream().encoded.size()));
    state.counters["values"] = benchmark::Counter(static_cast<double>(state.iterations()) * kRows * kValuesPerRow,
                                                  benchmark::Counter::kIsRate);
}

void BM_EncodeCallerBuffer(benchmark::State& state)
{
    const Results& results = Stream();
    std::vector<uint8_t> area(results.encoded.size());
    for (auto _ : state) {
        uint8_t* buffer = area.data();
        uint32_t length = 0;
        EncodeValue(*results.rows, buffer, length, static_cast<uint32_t>(area.size()));
        benchmark::DoNotOptimize(length);
        benchmark::ClobberMemory();
    }
    Report(state);
}
BENCHMARK(BM_EncodeCallerBuffer);

void BM_EncodeScratch(benchmark::State& state)
{
    const Results& results = Stream();
    for (auto _ : state) {
        uint8_t* block = nullptr;
        uint32_t length = 0;
        EncodeValue(*results.rows, block, length, 0);
        benchmark::DoNotOptimize(block);
        std::free(block);
    }
    Report(state);
}
BENCHMARK(BM_EncodeScratch);

// Voluntary context switches of the calling thread: each is a wait on a lock, which the
// figures of a loaded machine cannot tell from a wait for a core.
long VoluntarySwitches()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

void BM_DecodeFreshArena(benchmark::State& state)
{
    const Results& results = Stream();
    const long switchesBefore = VoluntarySwitches();
    for (auto _ : state) {
        RegisteredMemoryBlob* arena = nullptr;
        PICType* value = DecodeValue(results.encoded.data(), static_cast<uint32_t>(results.encoded.size()), arena);
        benchmark::DoNotOptimize(value);
        delete arena;
    }
    Report(state);
    state.counters["waits/decode"] = benchmark::Counter(static_cast<double>(VoluntarySwitches() - switchesBefore) /
                                                            static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kAvgThreads);
}
// Decoders share no state; any lock left would show as flat throughput here.
BENCHMARK(BM_DecodeFreshArena)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

void BM_MemcpyBaseline(benchmark::State& state)
{
    const Results& results = Stream();
    std::vector<uint8_t> copy(results.encoded.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), results.encoded.data(), results.encoded.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    Report(state);
}
BENCHMARK(BM_MemcpyBaseline);

} // namespace

BENCHMARK_MAIN();
