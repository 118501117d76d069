#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <latch>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/utils/MemoryBlob.h"

namespace
{

uintptr_t Addr(const void* p)
{
    return reinterpret_cast<uintptr_t>(p);
}

TEST(MemoryBlobTest, ChunkSizeRounding)
{
    const std::pair<size_t, uint32_t> cases[] = {
        {0, 0},
        {1, 8},
        {5, 8},
        {8, 8},
        {2041, 2048},
        {2048, 2048},
        {2049, 4096},
        {3000, 4096},
        {4095, 4096},
        {4096, 4096},
        {4097, 4104},
        {20000, 20000},
        {0xFFFFFFF8u, 0xFFFFFFF8u},
    };
    for (const auto& [requested, expected] : cases) {
        EXPECT_EQ(MemoryBlob(requested).ChunkSize(), expected) << requested;
    }
    EXPECT_EQ(RegisteredMemoryBlob().ChunkSize(), 4096u);
    EXPECT_EQ(RegisteredMemoryBlob(128).ChunkSize(), 128u);
}

TEST(MemoryBlobTest, SizesBeyondThirtyTwoBitsAreRefused)
{
    for (size_t size : {size_t{0xFFFFFFF9u}, size_t{0x100000000u}, std::numeric_limits<size_t>::max()}) {
        EXPECT_THROW(MemoryBlob blob(size), std::bad_alloc) << size;
    }

    MemoryBlob blob(4096);
    // 2 x 0x80000000 does not fit the chained blob's chunk size.
    for (size_t size : {size_t{0x80000000u}, size_t{0xFFFFFFF9u}, std::numeric_limits<size_t>::max()}) {
        EXPECT_THROW(blob.Allocate(size), std::bad_alloc) << size;
        EXPECT_EQ(blob.NextBlob(), nullptr);
        EXPECT_EQ(blob.BytesInUse(), 0u);
    }
    void* piece = blob.Allocate(8);
    EXPECT_TRUE(blob.Contains(piece));
    EXPECT_EQ(blob.BytesInUse(), 8u);
}

TEST(MemoryBlobTest, PiecesAreEightByteGranular)
{
    MemoryBlob blob(4096);
    const size_t sizes[] = {1, 7, 8, 9, 15, 16, 17, 100, 0, 3};
    uintptr_t start = Addr(blob.Allocate(0));
    uint32_t expectedUsed = 0;
    for (size_t size : sizes) {
        void* piece = blob.Allocate(size);
        EXPECT_EQ(Addr(piece) - start, expectedUsed) << size;
        EXPECT_EQ(Addr(piece) % 8, 0u) << size;
        expectedUsed += static_cast<uint32_t>((size + 7) / 8 * 8);
        EXPECT_EQ(blob.BytesInUse(), expectedUsed) << size;
    }
}

TEST(MemoryBlobTest, The513thEightBytePieceChains)
{
    MemoryBlob blob(4096);
    char* first = static_cast<char*>(blob.Allocate(8));
    for (int i = 1; i < 512; ++i) {
        ASSERT_EQ(static_cast<char*>(blob.Allocate(8)), first + 8 * i);
    }
    EXPECT_EQ(blob.BytesInUse(), 4096u);
    EXPECT_EQ(blob.NextBlob(), nullptr);
    EXPECT_EQ(blob.CurrentBlob(), nullptr);

    void* chained = blob.Allocate(1);
    MemoryBlob* next = blob.NextBlob();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(blob.CurrentBlob(), next);
    EXPECT_EQ(next->ChunkSize(), 4096u);
    EXPECT_EQ(next->BytesInUse(), 8u);
    EXPECT_TRUE(next->Contains(chained));
    EXPECT_EQ(blob.BytesInUse(), 4096u);

    // Contains: the whole chain, the chunk's last byte, never null.
    EXPECT_TRUE(blob.Contains(chained));
    EXPECT_TRUE(blob.Contains(first + 4095));
    EXPECT_EQ(blob.Contains(first + 4096), next->Contains(first + 4096));
    EXPECT_FALSE(blob.Contains(nullptr));
    int onTheStack = 0;
    EXPECT_FALSE(blob.Contains(&onTheStack));
}

TEST(MemoryBlobTest, ByteAfterTheChunkIsOutsideAnUnchainedBlob)
{
    MemoryBlob blob(64);
    char* first = static_cast<char*>(blob.Allocate(64));
    EXPECT_TRUE(blob.Contains(first));
    EXPECT_TRUE(blob.Contains(first + 63));
    EXPECT_FALSE(blob.Contains(first + 64));
    EXPECT_FALSE(blob.Contains(first - 1));
}

TEST(MemoryBlobTest, AnOversizedRequestChainsTwiceItsSizeAndTheHeadTakesNoMore)
{
    MemoryBlob blob(4096);
    void* big = blob.Allocate(10000);
    EXPECT_EQ(blob.BytesInUse(), 0u);
    MemoryBlob* next = blob.NextBlob();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->ChunkSize(), 20000u);
    EXPECT_TRUE(next->Contains(big));
    EXPECT_EQ(next->BytesInUse(), 10000u);

    // The head has chained: even a small piece now goes to the newest blob.
    void* small = blob.Allocate(8);
    EXPECT_TRUE(next->Contains(small));
    EXPECT_EQ(blob.BytesInUse(), 0u);
    EXPECT_EQ(next->BytesInUse(), 10008u);
}

TEST(MemoryBlobTest, TheHeadFollowsTheNewestBlobOfALongChain)
{
    MemoryBlob blob(16);
    std::vector<void*> pieces;
    for (int i = 0; i < 5; ++i) {
        pieces.push_back(blob.Allocate(16));
    }
    std::vector<MemoryBlob*> chain;
    for (MemoryBlob* b = blob.NextBlob(); b; b = b->NextBlob()) {
        chain.push_back(b);
    }
    ASSERT_EQ(chain.size(), 4u);
    EXPECT_EQ(blob.CurrentBlob(), chain.back());
    for (size_t i = 0; i < chain.size(); ++i) {
        EXPECT_EQ(chain[i]->ChunkSize(), 16u);
        EXPECT_TRUE(chain[i]->Contains(pieces[i + 1]));
        EXPECT_EQ(chain[i]->BytesInUse(), 16u);
    }
    // A request between the chunk size and twice it chains 2 x r, rounded by the new
    // blob's constructor only.
    void* mid = blob.Allocate(20);
    ASSERT_NE(chain.back()->NextBlob(), nullptr);
    EXPECT_EQ(chain.back()->NextBlob()->ChunkSize(), 48u);
    EXPECT_TRUE(chain.back()->NextBlob()->Contains(mid));
    EXPECT_EQ(blob.CurrentBlob(), chain.back()->NextBlob());
}

TEST(MemoryBlobTest, TheBlobRunsNoDestructors)
{
    int destroyed = 0;
    struct Noisy
    {
        ~Noisy() { ++*count; }
        int* count;
    };
    {
        MemoryBlob blob(64);
        new (blob.Allocate(sizeof(Noisy))) Noisy{&destroyed};
        new (blob.Allocate(sizeof(Noisy))) Noisy{&destroyed};
    }
    EXPECT_EQ(destroyed, 0);
}

TEST(MemoryBlobTest, FindOwnerAnswersTheRegisteredHead)
{
    auto a = std::make_unique<RegisteredMemoryBlob>(64);
    auto b = std::make_unique<RegisteredMemoryBlob>();
    EXPECT_TRUE(MemoryBlobSet::IsRegistered(a.get()));
    void* inA = a->Allocate(64);
    void* inAChained = a->Allocate(8);
    void* inABig = a->Allocate(1000);
    void* inB = b->Allocate(8);
    MemoryBlob plain(64);
    void* inPlain = plain.Allocate(8);
    int onTheStack = 0;

    const std::pair<const void*, RegisteredMemoryBlob*> cases[] = {
        {inA, a.get()},
        {static_cast<char*>(inA) + 63, a.get()},
        {inAChained, a.get()},
        {inABig, a.get()},
        {static_cast<char*>(inABig) + 1999, a.get()},
        {inB, b.get()},
        {inPlain, nullptr},
        {&onTheStack, nullptr},
        {nullptr, nullptr},
    };
    for (const auto& [address, owner] : cases) {
        EXPECT_EQ(RegisteredMemoryBlob::FindOwner(address), owner);
    }
    ASSERT_NE(a->NextBlob(), nullptr);
    EXPECT_NE(RegisteredMemoryBlob::FindOwner(inAChained), a->NextBlob());

    RegisteredMemoryBlob* gone = a.get();
    a.reset();
    EXPECT_FALSE(MemoryBlobSet::IsRegistered(gone));
    for (const void* address : {inA, inAChained, inABig}) {
        EXPECT_EQ(RegisteredMemoryBlob::FindOwner(address), nullptr);
    }
    EXPECT_EQ(RegisteredMemoryBlob::FindOwner(inB), b.get());
}

struct Value : MixinRegisteredBlob
{
    explicit Value(RegisteredMemoryBlob* blob) : MixinRegisteredBlob(blob) {}
    uint64_t payload = 7;
};

class CheckSwitch
{
public:
    explicit CheckSwitch(bool on) : before_(MixinRegisteredBlob::CheckOwnership())
    {
        MixinRegisteredBlob::SetCheckOwnership(on);
    }
    ~CheckSwitch() { MixinRegisteredBlob::SetCheckOwnership(before_); }
    CheckSwitch(const CheckSwitch&) = delete;
    CheckSwitch& operator=(const CheckSwitch&) = delete;

private:
    bool before_;
};

TEST(MemoryBlobTest, TheOwnershipCheckIsOnAtStart)
{
    EXPECT_TRUE(MixinRegisteredBlob::CheckOwnership());
}

TEST(MemoryBlobTest, MixinProvesItsPlacementWhileTheCheckIsOn)
{
    enum Where
    {
        OwnChunk,
        OwnChainedChunk,
        OtherBlob,
        PlainBlob,
        Heap
    };
    struct Case
    {
        Where where;
        bool on;
        bool throws;
    };
    const Case cases[] = {
        {OwnChunk, true, false}, {OwnChainedChunk, true, false}, {OtherBlob, true, true},   {PlainBlob, true, true},
        {Heap, true, true},      {OwnChunk, false, false},       {OtherBlob, false, false}, {PlainBlob, false, false},
        {Heap, false, false},
    };
    for (const Case& c : cases) {
        CheckSwitch check(c.on);
        RegisteredMemoryBlob own(64);
        RegisteredMemoryBlob other(64);
        MemoryBlob plain(64);
        std::unique_ptr<unsigned char[]> heap(new unsigned char[sizeof(Value) + 8]);
        void* place = nullptr;
        switch (c.where) {
        case OwnChunk:
            place = own.Allocate(sizeof(Value));
            break;
        case OwnChainedChunk:
            own.Allocate(64);
            place = own.Allocate(sizeof(Value));
            break;
        case OtherBlob:
            place = other.Allocate(sizeof(Value));
            break;
        case PlainBlob:
            place = plain.Allocate(sizeof(Value));
            break;
        case Heap:
            place = heap.get();
            break;
        }
        std::string what = std::to_string(c.where) + (c.on ? " on" : " off");
        if (c.throws) {
            EXPECT_THROW(new (place) Value(&own), MixinRegisteredBlob::NotFromOwnBlob) << what;
        } else {
            Value* value = new (place) Value(&own);
            EXPECT_EQ(value->GetRegisteredBlob(), &own) << what;
        }
    }
}

TEST(MemoryBlobTest, AStackPlacedMixinIsRefusedWithTheText)
{
    RegisteredMemoryBlob blob;
    try {
        Value onTheStack(&blob);
        FAIL() << "nothing thrown";
    } catch (const QOXmsg& e) {
        EXPECT_EQ(std::string(e.Text().Data()), "MixinRegisteredBlob must be created fromthe blob it contains");
    }
    CheckSwitch off(false);
    Value unchecked(&blob);
    EXPECT_EQ(unchecked.GetRegisteredBlob(), &blob);
}

std::vector<const void*>* g_locksTaken = nullptr;

void RecordExclusiveLock(const void* lock, bool exclusive)
{
    if (g_locksTaken && exclusive) {
        g_locksTaken->push_back(lock);
    }
}

TEST(MemoryBlobTest, AChainHasOneReentrantLockAndOtherChainsAnother)
{
    MemoryBlob blob(64);
    MemoryBlob other(64);
    std::vector<const void*> locks;
    g_locksTaken = &locks;
    MemoryBlob::SetLockHook(&RecordExclusiveLock);
    {
        // Held twice, then allocated from by the holder: a lock that is not
        // re-entrant would hang here.
        MemoryBlob::Hold hold(blob);
        MemoryBlob::Hold again(blob);
        blob.Allocate(64);
        void* chained = blob.Allocate(8);
        ASSERT_NE(blob.NextBlob(), nullptr);
        EXPECT_TRUE(blob.NextBlob()->Contains(chained));
        blob.NextBlob()->Allocate(8);
    }
    other.Allocate(8);
    MemoryBlob::SetLockHook(nullptr);
    g_locksTaken = nullptr;

    ASSERT_GE(locks.size(), 3u);
    const void* chainLock = locks.front();
    EXPECT_TRUE(std::all_of(locks.begin(), locks.end() - 1, [&](const void* l) { return l == chainLock; }));
    EXPECT_NE(locks.back(), chainLock);
}

TEST(MemoryBlobTest, TwoThreadsAllocatingFromOneBlobGetDisjointPieces)
{
    constexpr int kPieces = 10000;
    RegisteredMemoryBlob blob(256);
    std::latch start(2);
    std::vector<std::pair<uintptr_t, size_t>> pieces[2];
    auto worker = [&](int index) {
        start.arrive_and_wait();
        for (int i = 0; i < kPieces; ++i) {
            size_t size = 8 * (1 + (i + index) % 3);
            void* piece = blob.Allocate(size);
            // Each writes its whole piece; an overlap would show as a foreign byte.
            std::fill_n(static_cast<unsigned char*>(piece), size, static_cast<unsigned char>(index + 1));
            pieces[index].emplace_back(Addr(piece), size);
        }
    };
    std::thread a(worker, 0);
    std::thread b(worker, 1);
    a.join();
    b.join();

    std::vector<std::pair<uintptr_t, size_t>> all(pieces[0]);
    all.insert(all.end(), pieces[1].begin(), pieces[1].end());
    std::sort(all.begin(), all.end());
    for (size_t i = 1; i < all.size(); ++i) {
        ASSERT_LE(all[i - 1].first + all[i - 1].second, all[i].first) << i;
    }
    for (int index = 0; index < 2; ++index) {
        for (const auto& [address, size] : pieces[index]) {
            const auto* bytes = reinterpret_cast<const unsigned char*>(address);
            ASSERT_TRUE(std::all_of(bytes, bytes + size, [&](unsigned char v) { return v == index + 1; }));
            ASSERT_EQ(RegisteredMemoryBlob::FindOwner(bytes + size - 1), &blob);
        }
    }
}

TEST(MemoryBlobTest, RegistryChangesAndLookUpsFromManyThreadsAgree)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    RegisteredMemoryBlob fixed(64);
    const void* inFixed = fixed.Allocate(8);
    // Blobs made in one buffer are entered in the buffer's stripe, so the threads'
    // changes meet there while they look up the others' pieces.
    std::vector<std::optional<RegisteredMemoryBlob>> slots(kThreads);
    std::vector<std::atomic<const void*>> pieces(kThreads);
    std::latch start(kThreads);
    int wrong[kThreads] = {};
    auto worker = [&](int index) {
        start.arrive_and_wait();
        for (int round = 0; round < kRounds; ++round) {
            RegisteredMemoryBlob* own = &slots[index].emplace(64);
            void* piece = own->Allocate(8);
            void* chained = own->Allocate(64);
            pieces[index].store(piece, std::memory_order_relaxed);
            wrong[index] += RegisteredMemoryBlob::FindOwner(piece) != own;
            wrong[index] += RegisteredMemoryBlob::FindOwner(chained) != own;
            wrong[index] += RegisteredMemoryBlob::FindOwner(inFixed) != &fixed;
            wrong[index] += !MemoryBlobSet::IsRegistered(own);
            wrong[index] += MemoryBlobSet::Count() < 2;
            // Another thread's piece may be gone, but never answers this thread's blob.
            const void* other = pieces[(index + 1) % kThreads].load(std::memory_order_relaxed);
            wrong[index] += other && RegisteredMemoryBlob::FindOwner(other) == own;
            pieces[index].store(nullptr, std::memory_order_relaxed);
            slots[index].reset();
            wrong[index] += MemoryBlobSet::IsRegistered(own);
        }
    };
    std::vector<std::thread> threads;
    for (int index = 0; index < kThreads; ++index) {
        threads.emplace_back(worker, index);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int index = 0; index < kThreads; ++index) {
        EXPECT_EQ(wrong[index], 0) << index;
    }
    EXPECT_EQ(RegisteredMemoryBlob::FindOwner(inFixed), &fixed);
}

} // namespace
