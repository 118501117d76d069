// The nibble-stream codec on a results stream of 1000 log records (record number, a
// Float64Type time, 8 Float32Type values): encoding into a caller's buffer and into the
// writer's own block, decoding into a fresh arena (from 1, 2, 4 and 8 threads at once),
// against a memcpy of the same bytes. The ownership check is off, as in the server.
// Answers of 1k to 64k records read element by element as the log coordinators read
// them, in one walk and by index, and the growth of the cost per element from 1k to 64k.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include <sys/resource.h>
#include <time.h>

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

struct Answer
{
    RegisteredMemoryBlob blob{65536};
    PICStrucArray<LogRecordType>* records = nullptr;
};

const Answer& AnswerOf(uint32_t count)
{
    static std::map<uint32_t, std::unique_ptr<Answer>> answers;
    std::unique_ptr<Answer>& answer = answers[count];
    if (!answer) {
        MixinRegisteredBlob::SetCheckOwnership(false);
        answer = std::make_unique<Answer>();
        RegisteredMemoryBlob* blob = &answer->blob;
        answer->records = new (blob) PICStrucArray<LogRecordType>(blob);
        for (uint32_t i = 0; i < count; ++i) {
            PICTypeContainer* values = new (blob) PICTypeContainer(blob);
            for (int v = 0; v < 4; ++v) {
                values->Append(new (blob) Float32Type(static_cast<float>(i) + static_cast<float>(v), blob));
            }
            answer->records->Append(new (blob) LogRecordType(
                new (blob) UnsignedType(i, blob), new (blob) Float64Type(blob, 1.7e9 + i * 900.0), values, blob));
        }
    }
    return *answer;
}

double RecordSum(const LogRecordType& record)
{
    double sum = record.RecordNumber() + record.TimeValue()->AsDouble();
    for (const PICType* value : *record.Values()) {
        sum += PICDowncast<NumericType>(value)->AsDouble();
    }
    return sum;
}

double ReadInOneWalk(const PICStrucArray<LogRecordType>& records)
{
    double sum = 0;
    for (const PICType* element : *records.List()) {
        sum += RecordSum(*PICDowncast<LogRecordType>(element));
    }
    return sum;
}

double ReadByIndex(const PICStrucArray<LogRecordType>& records)
{
    double sum = 0;
    for (uint32_t i = 0; i < records.Count(); ++i) {
        sum += RecordSum(*records.At(int32_t(i)));
    }
    return sum;
}

void ReportPerElement(benchmark::State& state, uint32_t count)
{
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
    state.counters["s_per_element"] = benchmark::Counter(
        static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ReadAnswerInOneWalk(benchmark::State& state)
{
    const Answer& answer = AnswerOf(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(ReadInOneWalk(*answer.records));
    }
    ReportPerElement(state, static_cast<uint32_t>(state.range(0)));
}
BENCHMARK(BM_ReadAnswerInOneWalk)->RangeMultiplier(4)->Range(1024, 65536);

// How the answers were read before: At walks from the head each time.
void BM_ReadAnswerByIndex(benchmark::State& state)
{
    const Answer& answer = AnswerOf(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(ReadByIndex(*answer.records));
    }
    ReportPerElement(state, static_cast<uint32_t>(state.range(0)));
}
BENCHMARK(BM_ReadAnswerByIndex)->RangeMultiplier(4)->Range(1024, 16384)->Unit(benchmark::kMicrosecond);

double ThreadCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// The cost per element of a 64k answer over that of a 1k one, both read in each round
// and timed by the thread's CPU time, which a busy machine disturbs less; "growth" 1 is
// a cost that does not depend on the size.
void BM_ReadAnswerGrowth(benchmark::State& state)
{
    const Answer& small = AnswerOf(1024);
    const Answer& large = AnswerOf(65536);
    double smallTime = 0;
    double largeTime = 0;
    for (auto _ : state) {
        const double t0 = ThreadCpuNs();
        for (int i = 0; i < 64; ++i) {
            benchmark::DoNotOptimize(ReadInOneWalk(*small.records));
        }
        const double t1 = ThreadCpuNs();
        benchmark::DoNotOptimize(ReadInOneWalk(*large.records));
        const double t2 = ThreadCpuNs();
        smallTime += t1 - t0;
        largeTime += t2 - t1;
    }
    const double elements = static_cast<double>(state.iterations()) * 65536.0;
    const double smallNs = smallTime / elements;
    const double largeNs = largeTime / elements;
    state.counters["ns_per_element_1k"] = smallNs;
    state.counters["ns_per_element_64k"] = largeNs;
    state.counters["growth"] = smallNs > 0 ? largeNs / smallNs : 0.0;
}
BENCHMARK(BM_ReadAnswerGrowth)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
