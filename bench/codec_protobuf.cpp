// The nibble-stream codec against protobuf on the same values, with a memcpy of the
// codec's encoded bytes as the lower bound: an array of Float64, an array of small
// unsigned values, and a list of mixed scalars and short texts, each at 10^2, 10^4 and
// 10^5 elements. The ownership check is off, as in the server.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec_compare.pb.h"
#include "kyr/typescpp/PICTypeContainer.h"
#include "kyr/typescpp/ValueReader.h"
#include "kyr/typescpp/ValueWriter.h"
#include "kyr/typescpp/picarry.h"

namespace
{

// The enumerators serve as template arguments of the benchmarks and as the first index into the
// table in ValuesOf, so they must run from 0 without gaps. A further kind needs a wider table
// there and its own case in the constructor of Values.
enum Kind
{
    kFloat64s,
    kUnsigneds,
    kMixed
};

const char* const kShortTexts[] = {"kWh", "phase A", "", "demand", "V", "total import"};

// One kind of values at one size, as a codec value, its encoding, and the protobuf
// message with its encoding.
struct Values
{
    // The value and the arrays under it are allocated from this blob, so value is a plain pointer
    // that stays valid as long as the blob does and is never deleted on its own.
    RegisteredMemoryBlob blob{65536};
    PICType* value = nullptr;
    std::vector<uint8_t> encoded;
    std::unique_ptr<google::protobuf::Message> message;
    std::string protobuf;

    Values(Kind kind, uint32_t n)
    {
        // The setting is static, not per value. It is made before the first object is created, and
        // as each benchmark gets its data through ValuesOf, it is in place before the first decode
        // too.
        MixinRegisteredBlob::SetCheckOwnership(false);
        switch (kind) {
        case kFloat64s: {
            auto* storage = static_cast<double*>(blob.Allocate(n * sizeof(double)));
            auto m = std::make_unique<codecbench::Float64s>();
            for (uint32_t i = 0; i < n; ++i) {
                // The values climb from 230.0 in steps of 0.001, so element 99,999 is 329.999. The
                // message takes the stored double, which keeps both sides bit for bit equal.
                storage[i] = 230.0 + 0.001 * i;
                m->add_values(storage[i]);
            }
            value = new (&blob) Float64Array(n, storage, &blob);
            message = std::move(m);
            break;
        }
        case kUnsigneds: {
            auto* storage = static_cast<uint8_t*>(blob.Allocate(n));
            auto m = std::make_unique<codecbench::Unsigneds>();
            for (uint32_t i = 0; i < n; ++i) {
                // The remainder keeps the values within 0 to 99, so the cast to a byte loses
                // nothing.
                storage[i] = static_cast<uint8_t>(i % 100);
                m->add_values(storage[i]);
            }
            value = new (&blob) Uint08Array(n, storage, &blob);
            message = std::move(m);
            break;
        }
        case kMixed: {
            auto* list = new (&blob) PICTypeContainer(&blob);
            auto m = std::make_unique<codecbench::Mixed>();
            for (uint32_t i = 0; i < n; ++i) {
                codecbench::Scalar* s = m->add_values();
                // The four kinds of scalar take turns, so each makes up a quarter of the list, and
                // list and message get their element in the same branch to stay in step.
                switch (i % 4) {
                case 0:
                    list->Append(new (&blob) UnsignedType(i, &blob));
                    s->set_unsigned_value(i);
                    break;
                case 1:
                    // The index is made signed before it is negated, because negating the unsigned
                    // value would wrap: 5 becomes -5, not 4294967291.
                    list->Append(new (&blob) SignedType(-static_cast<int32_t>(i), &blob));
                    s->set_signed_value(-static_cast<int32_t>(i));
                    break;
                case 2:
                    list->Append(new (&blob) Float64Type(&blob, 0.5 * i));
                    s->set_float_value(0.5 * i);
                    break;
                default: {
                    // The index here is 3, 7, 11 and so on, which picks entries 3, 1 and 5 and
                    // then starts again.
                    const char* text = kShortTexts[i % std::size(kShortTexts)];
                    const uint32_t length = static_cast<uint32_t>(std::strlen(text));
                    auto* chars = static_cast<uint8_t*>(length ? blob.Allocate(length) : nullptr);
                    std::memcpy(chars, text, length);
                    list->Append(new (&blob) Char08Array(length, chars, &blob));
                    s->set_text(text);
                    break;
                }
                }
            }
            value = list;
            message = std::move(m);
            break;
        }
        }
        // Given a null buffer and a capacity of 0, EncodeValue hands back a block of its own,
        // which is copied and then released with std::free. The copy serves as input for decoding
        // and its size as the buffer size for encoding.
        uint8_t* block = nullptr;
        uint32_t length = 0;
        EncodeValue(*value, block, length, 0);
        encoded.assign(block, block + length);
        std::free(block);
        message->SerializeToString(&protobuf);
    }
};

// Builds each combination on first use and keeps it until the process ends, so the five benchmarks
// of a kind share one set of data. The callers fetch it before their timed loop. The table has no
// lock, which relies on the benchmarks running on one thread, as they are registered below.
const Values& ValuesOf(Kind kind, uint32_t n)
{
    static std::unique_ptr<Values> made[3][3];
    // Sizes other than 100 and 10,000 share the last slot, which holds whatever size was built
    // there first. A new size in CODEC_COMPARISON therefore needs a slot of its own here.
    const int size = n == 100 ? 0 : n == 10000 ? 1 : 2;
    if (!made[kind][size]) {
        made[kind][size] = std::make_unique<Values>(kind, n);
    }
    return *made[kind][size];
}

// The bytes are those of the format being measured, so byte rates of codec and protobuf refer to
// different sizes. The element rate is the figure to compare between them.
void Report(benchmark::State& state, size_t bytes)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
    state.counters["elements"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(state.range(0)), benchmark::Counter::kIsRate);
}

template <Kind K>
void BM_CodecEncode(benchmark::State& state)
{
    const Values& v = ValuesOf(K, static_cast<uint32_t>(state.range(0)));
    std::vector<uint8_t> area(v.encoded.size());
    for (auto _ : state) {
        // EncodeValue takes pointer and length by reference and can change them, so both are set
        // afresh in each pass. The capacity passed is the exact length found when the value was
        // first encoded.
        uint8_t* buffer = area.data();
        uint32_t length = 0;
        EncodeValue(*v.value, buffer, length, static_cast<uint32_t>(area.size()));
        benchmark::DoNotOptimize(length);
        benchmark::ClobberMemory();
    }
    Report(state, v.encoded.size());
}

template <Kind K>
void BM_ProtobufEncode(benchmark::State& state)
{
    const Values& v = ValuesOf(K, static_cast<uint32_t>(state.range(0)));
    std::vector<uint8_t> area(v.protobuf.size());
    for (auto _ : state) {
        const bool ok = v.message->SerializeToArray(area.data(), static_cast<int>(area.size()));
        benchmark::DoNotOptimize(ok);
        benchmark::ClobberMemory();
    }
    Report(state, v.protobuf.size());
}

template <Kind K>
void BM_CodecDecode(benchmark::State& state)
{
    const Values& v = ValuesOf(K, static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        // The arena comes back through the reference and is deleted inside the loop, so releasing
        // the decoded value is part of the measured time, just as the message's destruction is in
        // BM_ProtobufDecode.
        RegisteredMemoryBlob* arena = nullptr;
        PICType* value = DecodeValue(v.encoded.data(), static_cast<uint32_t>(v.encoded.size()), arena);
        benchmark::DoNotOptimize(value);
        delete arena;
    }
    Report(state, v.encoded.size());
}

template <Kind K>
void BM_ProtobufDecode(benchmark::State& state)
{
    const Values& v = ValuesOf(K, static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        // New creates an empty message of the same concrete type through the base class, so one
        // template covers all three message types.
        std::unique_ptr<google::protobuf::Message> m(v.message->New());
        const bool ok = m->ParseFromString(v.protobuf);
        benchmark::DoNotOptimize(ok);
    }
    Report(state, v.protobuf.size());
}

// The lower bound of either direction: the codec's encoded bytes copied once.
template <Kind K>
void BM_MemcpyEncoded(benchmark::State& state)
{
    const Values& v = ValuesOf(K, static_cast<uint32_t>(state.range(0)));
    std::vector<uint8_t> copy(v.encoded.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), v.encoded.data(), v.encoded.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    Report(state, v.encoded.size());
}

// The sizes must match those that ValuesOf tells apart. The last line has no semicolon because the
// use of the macro supplies it.
#define CODEC_COMPARISON(kind)                                                                                         \
    BENCHMARK(BM_CodecEncode<kind>)->Arg(100)->Arg(10000)->Arg(100000);                                                \
    BENCHMARK(BM_ProtobufEncode<kind>)->Arg(100)->Arg(10000)->Arg(100000);                                             \
    BENCHMARK(BM_CodecDecode<kind>)->Arg(100)->Arg(10000)->Arg(100000);                                                \
    BENCHMARK(BM_ProtobufDecode<kind>)->Arg(100)->Arg(10000)->Arg(100000);                                             \
    BENCHMARK(BM_MemcpyEncoded<kind>)->Arg(100)->Arg(10000)->Arg(100000)

CODEC_COMPARISON(kFloat64s);
CODEC_COMPARISON(kUnsigneds);
CODEC_COMPARISON(kMixed);

} // namespace

BENCHMARK_MAIN();
