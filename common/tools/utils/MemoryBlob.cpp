#include "tools/utils/MemoryBlob.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <unordered_set>

#include "tools/utils/CriticalSectionDR.h"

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

// Process-wide state is made on first use and never destroyed, so blobs that die
// during static destruction still find it.
const CriticalSectionDR& BlobLock()
{
    static const CriticalSectionDR* lock = new CriticalSectionDR;
    return *lock;
}

struct Chunk
{
    uintptr_t end;
    RegisteredMemoryBlob* head;
};

struct Registry
{
    std::unordered_set<const RegisteredMemoryBlob*> blobs;
    // Chunk start -> its end and the head of its chain. Chunks never overlap.
    std::map<uintptr_t, Chunk> chunks;
};

Registry& TheRegistry()
{
    static Registry* registry = new Registry;
    return *registry;
}

std::atomic<bool> g_checkOwnership{true};

uintptr_t Address(const void* p)
{
    return reinterpret_cast<uintptr_t>(p);
}

} // namespace

MemoryBlobLock::MemoryBlobLock()
{
    BlobLock().Enter();
}

MemoryBlobLock::~MemoryBlobLock()
{
    BlobLock().Leave();
}

MemoryBlob::MemoryBlob(size_t chunkSize) : chunkSize_(ChunkSizeFor(chunkSize)) {}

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

void* MemoryBlob::Allocate(size_t n)
{
    uint64_t rounded = RoundTo8(n);
    MemoryBlobLock lock;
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
    MemoryBlobLock lock;
    for (const MemoryBlob* blob = this; blob; blob = blob->next_) {
        if (blob->chunk_ && a >= Address(blob->chunk_) && a - Address(blob->chunk_) < blob->chunkSize_) {
            return true;
        }
    }
    return false;
}

uint32_t MemoryBlob::BytesInUse() const
{
    MemoryBlobLock lock;
    return used_;
}

MemoryBlob* MemoryBlob::NextBlob() const
{
    MemoryBlobLock lock;
    return next_;
}

MemoryBlob* MemoryBlob::CurrentBlob() const
{
    MemoryBlobLock lock;
    return current_;
}

RegisteredMemoryBlob::RegisteredMemoryBlob(size_t chunkSize) : MemoryBlob(chunkSize)
{
    MemoryBlobLock lock;
    head_ = this;
    MemoryBlobSet::Insert(this);
}

RegisteredMemoryBlob::~RegisteredMemoryBlob()
{
    MemoryBlobLock lock;
    MemoryBlobSet::Remove(this);
}

RegisteredMemoryBlob* RegisteredMemoryBlob::FindOwner(const void* address)
{
    return MemoryBlobSet::FindOwner(address);
}

void MemoryBlobSet::Insert(RegisteredMemoryBlob* blob)
{
    MemoryBlobLock lock;
    TheRegistry().blobs.insert(blob);
}

void MemoryBlobSet::Remove(RegisteredMemoryBlob* blob)
{
    MemoryBlobLock lock;
    Registry& registry = TheRegistry();
    if (registry.blobs.erase(blob) == 0) {
        return;
    }
    for (const MemoryBlob* b = blob; b; b = b->next_) {
        if (b->chunk_) {
            registry.chunks.erase(Address(b->chunk_));
        }
    }
}

void MemoryBlobSet::AddChunk(const char* chunk, uint32_t size, RegisteredMemoryBlob* head)
{
    MemoryBlobLock lock;
    TheRegistry().chunks.emplace(Address(chunk), Chunk{Address(chunk) + size, head});
}

RegisteredMemoryBlob* MemoryBlobSet::FindOwner(const void* address)
{
    if (!address) {
        return nullptr;
    }
    uintptr_t a = Address(address);
    MemoryBlobLock lock;
    const auto& chunks = TheRegistry().chunks;
    auto it = chunks.upper_bound(a);
    if (it == chunks.begin()) {
        return nullptr;
    }
    --it;
    return a < it->second.end ? it->second.head : nullptr;
}

bool MemoryBlobSet::IsRegistered(const RegisteredMemoryBlob* blob)
{
    MemoryBlobLock lock;
    return TheRegistry().blobs.count(blob) != 0;
}

size_t MemoryBlobSet::Count()
{
    MemoryBlobLock lock;
    return TheRegistry().blobs.size();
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
