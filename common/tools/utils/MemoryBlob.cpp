#include "tools/utils/MemoryBlob.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <shared_mutex>
#include <unordered_set>
#include <vector>

namespace
{

// The largest size the 32-bit fields hold after rounding to 8.
constexpr uint64_t kLargestSize = 0xFFFFFFF8u;

uint64_t RoundTo8(uint64_t n)
{
    if (n > kLargestSize) {
        throw std::bad_alloc();
    }
    return (n + 7) & ~uint64_t(7);
}

uint32_t ChunkSizeFor(size_t requested)
{
    uint64_t r = RoundTo8(requested);
    if (r >= 2049 && r <= 4095) {
        r = 4096;
    }
    return static_cast<uint32_t>(r);
}

std::atomic<MemoryBlob::LockHook> g_lockHook{nullptr};

void Notify(const void* lock, bool exclusive)
{
    if (MemoryBlob::LockHook hook = g_lockHook.load(std::memory_order_relaxed)) {
        hook(lock, exclusive);
    }
}

// Any address that differs between live threads.
const void* ThisThread()
{
    thread_local const char token = 0;
    return &token;
}

struct Chunk
{
    uintptr_t end;
    RegisteredMemoryBlob* head;
};

// The registry is split into stripes, each with its own lock, so that threads whose
// blobs lie in different parts of the address space register chunks without meeting.
// A chunk is entered in the stripe of every region it touches; glibc gives each
// thread's malloc arena its own 64 MiB-aligned region.
constexpr unsigned kRegionShift = 26;
constexpr unsigned kStripeBits = 6;

struct alignas(64) Stripe
{
    std::shared_mutex lock;
    std::unordered_set<const RegisteredMemoryBlob*> blobs;
    // Chunk start -> its end and the head of its chain. Chunks never overlap.
    std::map<uintptr_t, Chunk> chunks;
};

struct Registry
{
    Stripe stripes[1u << kStripeBits];
};

// Made on first use and never destroyed, so blobs that die during static destruction
// still find it.
Registry& TheRegistry()
{
    static Registry* registry = new Registry;
    return *registry;
}

Stripe& StripeOf(uintptr_t key)
{
    return TheRegistry().stripes[(key * 0x9E3779B97F4A7C15ull) >> (64 - kStripeBits)];
}

Stripe& RegionStripe(uintptr_t address)
{
    return StripeOf(address >> kRegionShift);
}

Stripe& BlobStripe(const RegisteredMemoryBlob* blob)
{
    return StripeOf(reinterpret_cast<uintptr_t>(blob) >> 4);
}

// Calls f on the stripe of every region [start, end) touches.
template <class F>
void ForEachRegionStripe(uintptr_t start, uintptr_t end, F&& f)
{
    for (uintptr_t region = start >> kRegionShift; region <= (end - 1) >> kRegionShift; ++region) {
        f(StripeOf(region));
    }
}

class ChangeStripe
{
public:
    explicit ChangeStripe(Stripe& stripe) : stripe(stripe)
    {
        Notify(&stripe.lock, true);
        stripe.lock.lock();
    }
    ~ChangeStripe() { stripe.lock.unlock(); }
    ChangeStripe(const ChangeStripe&) = delete;
    ChangeStripe& operator=(const ChangeStripe&) = delete;

    Stripe& stripe;
};

class ReadStripe
{
public:
    explicit ReadStripe(Stripe& stripe) : stripe(stripe)
    {
        Notify(&stripe.lock, false);
        stripe.lock.lock_shared();
    }
    ~ReadStripe() { stripe.lock.unlock_shared(); }
    ReadStripe(const ReadStripe&) = delete;
    ReadStripe& operator=(const ReadStripe&) = delete;

    Stripe& stripe;
};

std::atomic<bool> g_checkOwnership{true};

uintptr_t Address(const void* p)
{
    return reinterpret_cast<uintptr_t>(p);
}

} // namespace

MemoryBlob::MemoryBlob(size_t chunkSize) : chunkSize_(ChunkSizeFor(chunkSize))
{
}

MemoryBlob::~MemoryBlob()
{
    // Iteratively, so that a long chain cannot exhaust the stack.
    MemoryBlob* blob = next_;
    next_ = nullptr;
    while (blob) {
        MemoryBlob* after = blob->next_;
        blob->next_ = nullptr;
        delete blob;
        blob = after;
    }
    ::operator delete(chunk_);
}

// A blob is nearly always used by one thread: taking its lock is one exchange, and
// a thread that finds it held sleeps on the futex.
void MemoryBlob::EnterChain() const
{
    const MemoryBlob& root = *root_;
    Notify(&root.lock_, true);
    const void* me = ThisThread();
    // Only this thread ever stores its own token, so a stale read cannot match.
    if (root.owner_.load(std::memory_order_relaxed) == me) {
        ++root.depth_;
        return;
    }
    uint32_t free = 0;
    if (!root.lock_.compare_exchange_strong(free, 1, std::memory_order_acquire)) {
        while (root.lock_.exchange(2, std::memory_order_acquire) != 0) {
            root.lock_.wait(2, std::memory_order_relaxed);
        }
    }
    root.owner_.store(me, std::memory_order_relaxed);
    root.depth_ = 1;
}

void MemoryBlob::LeaveChain() const
{
    const MemoryBlob& root = *root_;
    if (--root.depth_ != 0) {
        return;
    }
    root.owner_.store(nullptr, std::memory_order_relaxed);
    if (root.lock_.exchange(0, std::memory_order_release) == 2) {
        root.lock_.notify_one();
    }
}

// Enters the chain's lock for its lifetime.
class MemoryBlob::ChainGuard
{
public:
    explicit ChainGuard(const MemoryBlob& blob) : blob_(blob) { blob_.EnterChain(); }
    ~ChainGuard() { blob_.LeaveChain(); }
    ChainGuard(const ChainGuard&) = delete;
    ChainGuard& operator=(const ChainGuard&) = delete;

private:
    const MemoryBlob& blob_;
};

MemoryBlob::Hold::Hold(const MemoryBlob& blob) : root_(*blob.root_)
{
    root_.EnterChain();
}

MemoryBlob::Hold::~Hold()
{
    root_.LeaveChain();
}

void* MemoryBlob::Allocate(size_t n)
{
    uint64_t rounded = RoundTo8(n);
    ChainGuard lock(*this);
    return AllocateLocked(rounded);
}

void MemoryBlob::AllocateChunk()
{
    char* chunk = static_cast<char*>(::operator new(chunkSize_));
    if (head_ && chunkSize_ > 0) {
        try {
            MemoryBlobSet::AddChunk(chunk, chunkSize_, head_);
        } catch (...) {
            ::operator delete(chunk);
            throw;
        }
    }
    chunk_ = chunk;
}

void* MemoryBlob::AllocateLocked(uint64_t rounded)
{
    if (!chunk_) {
        AllocateChunk();
    }
    if (!next_) {
        if (used_ + rounded <= chunkSize_) {
            void* piece = chunk_ + used_;
            used_ += static_cast<uint32_t>(rounded);
            return piece;
        }
        // At least a chunk, and twice an oversized request; the constructor refuses
        // what 32 bits cannot hold.
        uint64_t size = rounded <= chunkSize_ ? chunkSize_ : 2 * rounded;
        auto blob = std::make_unique<MemoryBlob>(size > kLargestSize ? SIZE_MAX : static_cast<size_t>(size));
        blob->head_ = head_;
        blob->root_ = root_;
        next_ = blob.release();
        current_ = next_;
    }
    void* piece = current_->AllocateLocked(rounded);
    if (current_->current_) {
        current_ = current_->current_;
    }
    return piece;
}

bool MemoryBlob::Contains(const void* address) const
{
    if (!address) {
        return false;
    }
    uintptr_t a = Address(address);
    ChainGuard lock(*this);
    for (const MemoryBlob* blob = this; blob; blob = blob->next_) {
        if (blob->chunk_ && a >= Address(blob->chunk_) && a - Address(blob->chunk_) < blob->chunkSize_) {
            return true;
        }
    }
    return false;
}

uint32_t MemoryBlob::BytesInUse() const
{
    ChainGuard lock(*this);
    return used_;
}

MemoryBlob* MemoryBlob::NextBlob() const
{
    ChainGuard lock(*this);
    return next_;
}

MemoryBlob* MemoryBlob::CurrentBlob() const
{
    ChainGuard lock(*this);
    return current_;
}

void MemoryBlob::SetLockHook(LockHook hook) noexcept
{
    g_lockHook.store(hook, std::memory_order_relaxed);
}

RegisteredMemoryBlob::RegisteredMemoryBlob(size_t chunkSize) : MemoryBlob(chunkSize)
{
    head_ = this;
    MemoryBlobSet::Insert(this);
}

RegisteredMemoryBlob::~RegisteredMemoryBlob()
{
    MemoryBlobSet::Remove(this);
}

RegisteredMemoryBlob* RegisteredMemoryBlob::FindOwner(const void* address)
{
    return MemoryBlobSet::FindOwner(address);
}

void MemoryBlobSet::Insert(RegisteredMemoryBlob* blob)
{
    ChangeStripe change(BlobStripe(blob));
    change.stripe.blobs.insert(blob);
}

void MemoryBlobSet::Remove(RegisteredMemoryBlob* blob)
{
    {
        ChangeStripe change(BlobStripe(blob));
        if (change.stripe.blobs.erase(blob) == 0) {
            return;
        }
    }
    for (const MemoryBlob* b = blob; b; b = b->next_) {
        if (b->chunk_ && b->chunkSize_ > 0) {
            const uintptr_t start = Address(b->chunk_);
            ForEachRegionStripe(start, start + b->chunkSize_, [&](Stripe& stripe) {
                ChangeStripe change(stripe);
                stripe.chunks.erase(start);
            });
        }
    }
}

void MemoryBlobSet::AddChunk(const char* chunk, uint32_t size, RegisteredMemoryBlob* head)
{
    const uintptr_t start = Address(chunk);
    std::vector<Stripe*> done;
    try {
        ForEachRegionStripe(start, start + size, [&](Stripe& stripe) {
            ChangeStripe change(stripe);
            if (stripe.chunks.emplace(start, Chunk{start + size, head}).second) {
                done.push_back(&stripe);
            }
        });
    } catch (...) {
        for (Stripe* stripe : done) {
            ChangeStripe change(*stripe);
            stripe->chunks.erase(start);
        }
        throw;
    }
}

RegisteredMemoryBlob* MemoryBlobSet::FindOwner(const void* address)
{
    if (!address) {
        return nullptr;
    }
    uintptr_t a = Address(address);
    ReadStripe read(RegionStripe(a));
    const auto& chunks = read.stripe.chunks;
    auto it = chunks.upper_bound(a);
    if (it == chunks.begin()) {
        return nullptr;
    }
    --it;
    return a < it->second.end ? it->second.head : nullptr;
}

bool MemoryBlobSet::IsRegistered(const RegisteredMemoryBlob* blob)
{
    ReadStripe read(BlobStripe(blob));
    return read.stripe.blobs.count(blob) != 0;
}

size_t MemoryBlobSet::Count()
{
    size_t count = 0;
    for (Stripe& stripe : TheRegistry().stripes) {
        ReadStripe read(stripe);
        count += stripe.blobs.size();
    }
    return count;
}

MixinRegisteredBlob::NotFromOwnBlob::NotFromOwnBlob()
    : QOXmsg(QOString("MixinRegisteredBlob must be created fromthe blob it contains"))
{
}

MixinRegisteredBlob::NotFromOwnBlob::~NotFromOwnBlob() = default;

MixinRegisteredBlob::MixinRegisteredBlob(RegisteredMemoryBlob* blob) : blob_(blob)
{
    if (CheckOwnership() && RegisteredMemoryBlob::FindOwner(this) != blob) {
        throw NotFromOwnBlob();
    }
}

bool MixinRegisteredBlob::CheckOwnership() noexcept
{
    return g_checkOwnership.load(std::memory_order_relaxed);
}

void MixinRegisteredBlob::SetCheckOwnership(bool on) noexcept
{
    g_checkOwnership.store(on, std::memory_order_relaxed);
}
