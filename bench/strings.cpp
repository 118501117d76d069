// QOString copies against std::string copies, and the cost of QOString::Hash.
#include "tools/utils/QOString.h"

#include <benchmark/benchmark.h>

#include <string>

namespace
{

// Cycles through the lowercase alphabet, so a given length yields the same bytes for both string
// types: 28 gives a to z followed by ab. Zero or a negative length gives an empty string.
std::string Text(int64_t length)
{
    std::string s;
    for (int64_t i = 0; i < length; ++i) {
        s += static_cast<char>('a' + i % 26);
    }
    return s;
}

void BM_QOStringCopy(benchmark::State& state)
{
    // Built before the loop, so the timing covers the copies and not the making of the text.
    const QOString source(Text(state.range(0)));
    for (auto _ : state) {
        QOString copy(source);
        // Handing over the pointer makes the copy count as used; otherwise the compiler could drop
        // it as dead work.
        benchmark::DoNotOptimize(copy.Data());
    }
}
BENCHMARK(BM_QOStringCopy)->Arg(8)->Arg(64)->Arg(1024);

void BM_StdStringCopy(benchmark::State& state)
{
    const std::string source = Text(state.range(0));
    for (auto _ : state) {
        std::string copy(source);
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK(BM_StdStringCopy)->Arg(8)->Arg(64)->Arg(1024);

void BM_QOStringHash(benchmark::State& state)
{
    const QOString source(Text(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(source.Hash());
    }
    // Hashed bytes are passes times length, which turns the times for 7, 64 and 1024 bytes into
    // comparable rates.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_QOStringHash)->Arg(7)->Arg(64)->Arg(1024);

// Baseline for the hash: the standard library's string hash over the same bytes.
void BM_StdStringHash(benchmark::State& state)
{
    const std::string source = Text(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::hash<std::string>{}(source));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StdStringHash)->Arg(7)->Arg(64)->Arg(1024);

} // namespace

BENCHMARK_MAIN();
