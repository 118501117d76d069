#include "tools/utils/MemoryBlob.h"

#include <atomic>
#include <bitset>
#include <map>
#include <memory>
#include <new>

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

// A readers-writer lock in one word: an uncontended change or look-up costs one atomic
// exchange each way, where a pthread lock costs several. Bit 31 is the writer, bit 30
// says someone sleeps on the word, the rest count the readers. A sleeper holds readers
// back, so that a stream of look-ups cannot starve a change.
class StripeLock
{
public:
    void lock()
    {
        uint32_t free = 0;
        if (!state_.compare_exchange_strong(free, kWriter, std::memory_order_acquire)) {
            LockSlow();
        }
    }

    void unlock()
    {
        if ((state_.exchange(0, std::memory_order_release) & kSleeper) != 0) {
            state_.notify_all();
        }
    }

    void lock_shared()
    {
        uint32_t s = state_.load(std::memory_order_relaxed);
        if ((s & (kWriter | kSleeper)) != 0 || !state_.compare_exchange_strong(s, s + 1, std::memory_order_acquire)) {
            LockSharedSlow();
        }
    }

    void unlock_shared()
    {
        uint32_t s = state_.fetch_sub(1, std::memory_order_release) - 1;
        // The last reader out wakes the sleepers; a writer that took the word first
        // kept the flag and wakes them itself.
        if (s == kSleeper && state_.compare_exchange_strong(s, 0, std::memory_order_relaxed)) {
            state_.notify_all();
        }
    }

private:
    static constexpr uint32_t kWriter = 1u << 31;
    static constexpr uint32_t kSleeper = 1u << 30;

    void LockSlow()
    {
        uint32_t s = state_.load(std::memory_order_relaxed);
        for (;;) {
            if ((s & ~kSleeper) == 0) {
                // Free: taken with the flag kept, so that the unlock wakes the others.
                if (state_.compare_exchange_weak(s, s | kWriter, std::memory_order_acquire)) {
                    return;
                }
            } else {
                Sleep(s);
            }
        }
    }

    void LockSharedSlow()
    {
        uint32_t s = state_.load(std::memory_order_relaxed);
        for (;;) {
            if ((s & (kWriter | kSleeper)) == 0) {
                if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire)) {
                    return;
                }
            } else {
                Sleep(s);
            }
        }
    }

    // Sleeps while the word stays s with the flag set; s is reloaded after.
    void Sleep(uint32_t& s)
    {
        if ((s & kSleeper) == 0 && !state_.compare_exchange_weak(s, s | kSleeper, std::memory_order_relaxed)) {
            return;
        }
        state_.wait(s | kSleeper, std::memory_order_relaxed);
        s = state_.load(std::memory_order_relaxed);
    }

    std::atomic<uint32_t> state_{0};
};

// Freed map nodes kept for the next chunk, so that a fresh arena's registration takes
// no memory. Used under the stripe's lock; a few are kept, the rest are freed.
class NodePool
{
public:
    static constexpr size_t kNodeSize = 64;

    void* Take()
    {
        if (Free* node = free_) {
            free_ = node->next;
            --count_;
            return node;
        }
        return ::operator new(kNodeSize);
    }

    void Give(void* node)
    {
        if (count_ == kKept) {
            ::operator delete(node);
            return;
        }
        free_ = new (node) Free{free_};
        ++count_;
    }

private:
    static constexpr unsigned kKept = 16;
    struct Free
    {
        Free* next;
    };
    Free* free_ = nullptr;
    unsigned count_ = 0;
};

template <class T>
class PoolAllocator
{
public:
    using value_type = T;

    explicit PoolAllocator(NodePool* pool) noexcept : pool_(pool) {}
    template <class U>
    PoolAllocator(const PoolAllocator<U>& other) noexcept : pool_(other.pool_)
    {
    }

    T* allocate(size_t n)
    {
        if (n == 1 && sizeof(T) <= NodePool::kNodeSize) {
            return static_cast<T*>(pool_->Take());
        }
        return std::allocator<T>().allocate(n);
    }

    void deallocate(T* p, size_t n) noexcept
    {
        if (n == 1 && sizeof(T) <= NodePool::kNodeSize) {
            pool_->Give(p);
            return;
        }
        std::allocator<T>().deallocate(p, n);
    }

    friend bool operator==(const PoolAllocator& a, const PoolAllocator& b) noexcept { return a.pool_ == b.pool_; }

private:
    template <class U>
    friend class PoolAllocator;
    NodePool* pool_;
};

// The registry is split into stripes, each with its own lock, so that threads whose
// blobs lie in different parts of the address space register chunks without meeting.
// A chunk is entered in the stripe of every region it touches, a blob in the stripe of
// its own address's region; glibc gives each thread's malloc arena its own 64 MiB-aligned
// region, so a blob and its chunks mostly share one stripe.
constexpr unsigned kRegionShift = 26;
constexpr unsigned kStripeBits = 6;
// Regions a chunk of up to 4 GiB can touch.
constexpr size_t kMostRegions = (uint64_t{1} << 32 >> kRegionShift) + 1;

using ChunkMap = std::map<uintptr_t, Chunk, std::less<>, PoolAllocator<std::pair<const uintptr_t, Chunk>>>;

struct alignas(64) Stripe
{
    StripeLock lock;
    // The registered blobs of this stripe, linked through the blobs.
    RegisteredMemoryBlob* blobs = nullptr;
    size_t blobCount = 0;
    NodePool pool;
    // Chunk start -> its end and the head of its chain. Chunks never overlap.
    ChunkMap chunks{ChunkMap::allocator_type(&pool)};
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

Stripe& StripeOf(uintptr_t region)
{
    return TheRegistry().stripes[(region * 0x9E3779B97F4A7C15ull) >> (64 - kStripeBits)];
}

Stripe& RegionStripe(uintptr_t address)
{
    return StripeOf(address >> kRegionShift);
}

Stripe& BlobStripe(const RegisteredMemoryBlob* blob)
{
    return RegionStripe(reinterpret_cast<uintptr_t>(blob));
}

// Calls f on the stripe of every region [start, end) touches, with the region's index
// from the first.
template <class F>
void ForEachRegionStripe(uintptr_t start, uintptr_t end, F&& f)
{
    const uintptr_t first = start >> kRegionShift;
    for (uintptr_t region = first; region <= (end - 1) >> kRegionShift; ++region) {
        f(StripeOf(region), static_cast<size_t>(region - first));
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
    // Only this thread ever stores its own token, so a stale read cannot match.
    if (root.owner_.load(std::memory_order_relaxed) == ThisThread()) {
        ++root.depth_;
        return;
    }
    AcquireChain();
}

// Takes the chain's lock, which this thread does not hold.
void MemoryBlob::AcquireChain() const
{
    const MemoryBlob& root = *root_;
    uint32_t free = 0;
    if (!root.lock_.compare_exchange_strong(free, 1, std::memory_order_acquire)) {
        while (root.lock_.exchange(2, std::memory_order_acquire) != 0) {
            root.lock_.wait(2, std::memory_order_relaxed);
        }
    }
    root.owner_.store(ThisThread(), std::memory_order_relaxed);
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

// The piece goes to the newest blob of the chain, which is this one until it chains.
inline void* MemoryBlob::AllocateLocked(uint64_t rounded)
{
    MemoryBlob* newest = next_ ? current_ : this;
    if (newest->chunk_ && newest->used_ + rounded <= newest->chunkSize_) {
        void* piece = newest->chunk_ + newest->used_;
        newest->used_ += static_cast<uint32_t>(rounded);
        return piece;
    }
    return AllocateSlow(rounded);
}

void* MemoryBlob::Allocate(size_t n)
{
    uint64_t rounded = RoundTo8(n);
    const MemoryBlob& root = *root_;
    Notify(&root.lock_, true);
    // Held by this thread (a Hold around a run of allocations): no entry to count.
    if (root.owner_.load(std::memory_order_relaxed) == ThisThread()) {
        return AllocateLocked(rounded);
    }
    AcquireChain();
    try {
        void* piece = AllocateLocked(rounded);
        LeaveChain();
        return piece;
    } catch (...) {
        LeaveChain();
        throw;
    }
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

void* MemoryBlob::AllocateSlow(uint64_t rounded)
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
    Stripe& stripe = change.stripe;
    if (blob->registered_) {
        return;
    }
    blob->registered_ = true;
    blob->previousRegistered_ = nullptr;
    blob->nextRegistered_ = stripe.blobs;
    if (stripe.blobs) {
        stripe.blobs->previousRegistered_ = blob;
    }
    stripe.blobs = blob;
    ++stripe.blobCount;
}

void MemoryBlobSet::Remove(RegisteredMemoryBlob* blob)
{
    // The chunks entered in the blob's own stripe, mostly all of them, go under the
    // same hold; the others after it, so that no two stripe locks are held at once.
    Stripe& home = BlobStripe(blob);
    {
        ChangeStripe change(home);
        if (!blob->registered_) {
            return;
        }
        blob->registered_ = false;
        if (blob->previousRegistered_) {
            blob->previousRegistered_->nextRegistered_ = blob->nextRegistered_;
        } else {
            home.blobs = blob->nextRegistered_;
        }
        if (blob->nextRegistered_) {
            blob->nextRegistered_->previousRegistered_ = blob->previousRegistered_;
        }
        blob->previousRegistered_ = nullptr;
        blob->nextRegistered_ = nullptr;
        --home.blobCount;
        for (const MemoryBlob* b = blob; b; b = b->next_) {
            if (b->chunk_ && b->chunkSize_ > 0) {
                const uintptr_t start = Address(b->chunk_);
                ForEachRegionStripe(start, start + b->chunkSize_, [&](Stripe& stripe, size_t) {
                    if (&stripe == &home) {
                        home.chunks.erase(start);
                    }
                });
            }
        }
    }
    for (const MemoryBlob* b = blob; b; b = b->next_) {
        if (b->chunk_ && b->chunkSize_ > 0) {
            const uintptr_t start = Address(b->chunk_);
            ForEachRegionStripe(start, start + b->chunkSize_, [&](Stripe& stripe, size_t) {
                if (&stripe != &home) {
                    ChangeStripe change(stripe);
                    stripe.chunks.erase(start);
                }
            });
        }
    }
}

void MemoryBlobSet::AddChunk(const char* chunk, uint32_t size, RegisteredMemoryBlob* head)
{
    const uintptr_t start = Address(chunk);
    const uintptr_t end = start + size;
    std::bitset<kMostRegions> entered;
    try {
        ForEachRegionStripe(start, end, [&](Stripe& stripe, size_t index) {
            ChangeStripe change(stripe);
            entered[index] = stripe.chunks.emplace(start, Chunk{end, head}).second;
        });
    } catch (...) {
        ForEachRegionStripe(start, end, [&](Stripe& stripe, size_t index) {
            if (entered[index]) {
                ChangeStripe change(stripe);
                stripe.chunks.erase(start);
            }
        });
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

// Compares addresses only: the blob asked about may be gone.
bool MemoryBlobSet::IsRegistered(const RegisteredMemoryBlob* blob)
{
    ReadStripe read(BlobStripe(blob));
    for (const RegisteredMemoryBlob* b = read.stripe.blobs; b; b = b->nextRegistered_) {
        if (b == blob) {
            return true;
        }
    }
    return false;
}

size_t MemoryBlobSet::Count()
{
    size_t count = 0;
    for (Stripe& stripe : TheRegistry().stripes) {
        ReadStripe read(stripe);
        count += stripe.blobCount;
    }
    return count;
}

MixinRegisteredBlob::NotFromOwnBlob::NotFromOwnBlob()
    : QOXmsg(QOString("MixinRegisteredBlob must be created fromthe blob it contains"))
{
}

MixinRegisteredBlob::NotFromOwnBlob::~NotFromOwnBlob() = default;

void MixinRegisteredBlob::ThrowNotFromOwnBlob()
{
    throw NotFromOwnBlob();
}

void MixinRegisteredBlob::SetCheckOwnership(bool on) noexcept
{
    checkOwnership_.store(on, std::memory_order_relaxed);
}
