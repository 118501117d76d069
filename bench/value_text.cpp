// ParseValueText and FormatText of typical register values, against std::strtod and
// std::strtoul over the same number texts. Figures only: texts/s and bytes/s.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICText.h"
#include "kyr/typescpp/ValueTextParse.h"
#include "kyr/typescpp/picarry.h"

namespace
{

PICType* MakeValue(int which, RegisteredMemoryBlob* b)
{
    switch (which) {
    case 0:
        return new (b) Float64Type(b, 1234.5678);
    case 1: {
        auto* values = new (b) PICTypeContainer(b);
        for (int i = 0; i < 8; ++i) {
            values->Append(new (b) Float64Type(b, i * 1.25));
        }
        return new (b) LogRecordType(new (b) UnsignedType(7, b), new (b) Float64Type(b, 45000.5), values, b);
    }
    default: {
        std::vector<uint32_t> numbers;
        for (uint32_t i = 0; i < 100; ++i) {
            numbers.push_back(i * 1000);
        }
        return MakeUnsignedArray(numbers, b);
    }
    }
}

void BM_ParseValueText(benchmark::State& state)
{
    RegisteredMemoryBlob source;
    std::unique_ptr<QOString> text(
        MakeValue(static_cast<int>(state.range(0)), &source)->FormatText(PIC_FIXED, 16, false));
    for (auto _ : state) {
        RegisteredMemoryBlob arena;
        benchmark::DoNotOptimize(ParseValueText(text.get(), &arena));
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text->Length()));
}
BENCHMARK(BM_ParseValueText)->Arg(0)->Arg(1)->Arg(2);

void BM_FormatText(benchmark::State& state)
{
    RegisteredMemoryBlob source;
    PICType* value = MakeValue(static_cast<int>(state.range(0)), &source);
    int64_t bytes = 0;
    for (auto _ : state) {
        std::unique_ptr<QOString> text(value->FormatText(PIC_FIXED, 16, false));
        bytes += text->Length();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_FormatText)->Arg(0)->Arg(1)->Arg(2);

// The number texts alone: one double, nine doubles, a hundred unsigned numbers.
void BM_StrtodBaseline(benchmark::State& state)
{
    const int count = state.range(0) == 0 ? 1 : 9;
    const std::string number = "1234.5678000000000000";
    for (auto _ : state) {
        double sum = 0;
        for (int i = 0; i < count; ++i) {
            sum += std::strtod(number.c_str(), nullptr);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * count * static_cast<int64_t>(number.size()));
}
BENCHMARK(BM_StrtodBaseline)->Arg(0)->Arg(1);

void BM_StrtoulBaseline(benchmark::State& state)
{
    std::vector<std::string> numbers;
    int64_t length = 0;
    for (uint32_t i = 0; i < 100; ++i) {
        numbers.push_back(std::to_string(i * 1000) + "u");
        length += static_cast<int64_t>(numbers.back().size());
    }
    for (auto _ : state) {
        unsigned long sum = 0;
        for (const std::string& n : numbers) {
            sum += std::strtoul(n.c_str(), nullptr, 0);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * length);
}
BENCHMARK(BM_StrtoulBaseline);

} // namespace
BENCHMARK_MAIN();
