// Memory blobs: bump allocation against malloc, and the cost of the ownership check
// as the number of live registered blobs grows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "tools/utils/MemoryBlob.h"

namespace
{

constexpr int kPiecesPerRound = 1000;

// A round places 1000 pieces of 24 bytes and frees them all at once.
void BM_BlobAllocate(benchmark::State& state)
{
    for (auto _ : state) {
        RegisteredMemoryBlob blob;
        for (int i = 0; i < kPiecesPerRound; ++i) {
            benchmark::DoNotOptimize(blob.Allocate(24));
        }
    }
    state.SetItemsProcessed(state.iterations() * kPiecesPerRound);
}
BENCHMARK(BM_BlobAllocate);

void BM_MallocBaseline(benchmark::State& state)
{
    std::vector<void*> pieces(kPiecesPerRound);
    for (auto _ : state) {
        for (int i = 0; i < kPiecesPerRound; ++i) {
            pieces[i] = std::malloc(24);
            benchmark::DoNotOptimize(pieces[i]);
        }
        for (void* piece : pieces) {
            std::free(piece);
        }
    }
    state.SetItemsProcessed(state.iterations() * kPiecesPerRound);
}
BENCHMARK(BM_MallocBaseline);

struct Value : MixinRegisteredBlob
{
    explicit Value(RegisteredMemoryBlob* blob) : MixinRegisteredBlob(blob) {}
    double payload = 0;
};

// The live registered blobs, each holding a chunk; kept between runs, since making
// 10^5 of them costs far more than what is measured.
std::vector<std::unique_ptr<RegisteredMemoryBlob>>& LiveBlobs(size_t count)
{
    static std::vector<std::unique_ptr<RegisteredMemoryBlob>> blobs;
    blobs.resize(std::min(blobs.size(), count));
    while (blobs.size() < count) {
        blobs.push_back(std::make_unique<RegisteredMemoryBlob>(64));
        blobs.back()->Allocate(8);
    }
    return blobs;
}

// Constructs a value in one of N live registered blobs; the second argument switches
// the ownership check on (1) or off (0).
void BM_MixinConstruct(benchmark::State& state)
{
    auto& blobs = LiveBlobs(static_cast<size_t>(state.range(0)));
    const bool check = state.range(1) != 0;
    RegisteredMemoryBlob* own = blobs[blobs.size() / 2].get();
    void* place = own->Allocate(sizeof(Value));
    const bool before = MixinRegisteredBlob::CheckOwnership();
    MixinRegisteredBlob::SetCheckOwnership(check);
    for (auto _ : state) {
        benchmark::DoNotOptimize(new (place) Value(own));
    }
    MixinRegisteredBlob::SetCheckOwnership(before);
}
BENCHMARK(BM_MixinConstruct)->Args({100000, 1})->Args({100000, 0})->Args({10, 1})->Args({10, 0});

} // namespace

BENCHMARK_MAIN();
