// ParseValueText and FormatText of typical register values, against std::strtod and
// std::strtoul over the same number texts. Figures only: texts/s and bytes/s.
#include <benchmark/benchmark.h>

#include <cctype>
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

// Builds one of three sample values, a single float, a log record holding eight floats or an array
// of 100 unsigned numbers, and times work on its printed text. The benchmark argument 0, 1 or 2
// picks the value, so the same three texts run through parsing, formatting and plain number
// conversion. Values are placed in a blob owned by the calling benchmark, which keeps it until its
// timed loop has ended. Building and checking happen before the loops and are not timed.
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
    {
        // A text that fell back to a string would time the fallback, not the parse.
        RegisteredMemoryBlob arena;
        const PICType* parsed = ParseValueText(text.get(), &arena);
        if (parsed == nullptr || parsed->TypeName().View() == "Char08Array") {
            state.SkipWithError("printed value does not parse back");
            return;
        }
    }
    for (auto _ : state) {
        // A new arena per round keeps parsed values from piling up; setting it up and tearing it
        // down is part of the measured time.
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
        // The text is released at the end of each round, so that cost is timed too.
        std::unique_ptr<QOString> text(value->FormatText(PIC_FIXED, 16, false));
        bytes += text->Length();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_FormatText)->Arg(0)->Arg(1)->Arg(2);

// The number tokens of the same printed texts, read alone: what the parser costs beyond
// the number conversions themselves.
std::vector<std::string> NumberTexts(const QOString& text)
{
    std::vector<std::string> numbers;
    std::string token;
    auto flush = [&]() {
        // The first character decides: "12" and "-3.5" are kept, a word is dropped.
        if (!token.empty() && (std::isdigit(static_cast<unsigned char>(token[0])) || token[0] == '-')) {
            numbers.push_back(token);
        }
        token.clear();
    };
    for (char c : text.View()) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            flush();
        } else {
            token += c;
        }
    }
    // The last token may have no white space after it, so the loop alone would lose it.
    flush();
    return numbers;
}

bool IsFloating(const std::string& number)
{
    // The prefix test keeps hexadecimal apart: "1e5" is floating, but the e in "0x1e" is a digit.
    return number.find_first_of(".eE") != std::string::npos && number.rfind("0x", 0) != 0;
}

void BM_NumberBaseline(benchmark::State& state)
{
    RegisteredMemoryBlob source;
    std::unique_ptr<QOString> text(
        MakeValue(static_cast<int>(state.range(0)), &source)->FormatText(PIC_FIXED, 16, false));
    const std::vector<std::string> numbers = NumberTexts(*text);
    std::vector<bool> floating;
    int64_t length = 0;
    for (const std::string& n : numbers) {
        // Sorted out beforehand, so the timed loop pays only for reading a flag.
        floating.push_back(IsFloating(n));
        length += static_cast<int64_t>(n.size());
    }
    for (auto _ : state) {
        double sum = 0;
        for (size_t i = 0; i < numbers.size(); ++i) {
            if (floating[i]) {
                sum += std::strtod(numbers[i].c_str(), nullptr);
            } else {
                // Base 0 lets strtoul accept a 0x prefix as well as decimal digits.
                sum += static_cast<double>(std::strtoul(numbers[i].c_str(), nullptr, 0));
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    // One item per value text, as in the parse figures above.
    state.SetItemsProcessed(state.iterations());
    // Counts the bytes of the number tokens alone, not those of the whole text.
    state.SetBytesProcessed(state.iterations() * length);
}
BENCHMARK(BM_NumberBaseline)->Arg(0)->Arg(1)->Arg(2);

} // namespace
BENCHMARK_MAIN();
