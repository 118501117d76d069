// Memory blobs: arenas of chained chunks carved by bumping an offset and freed all at
// once. Registered blobs can be found again from any address they hold, which lets
// objects prove they were placed in the blob they claim as their own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "tools/utils/QOXmsg.h"

class RegisteredMemoryBlob;

class MemoryBlob
{
public:
    // The size is rounded up to a multiple of 8, and 2049..4095 becomes 4096. A size
    // the blob cannot hold in 32 bits throws std::bad_alloc. No memory is taken until
    // the first allocation.
    explicit MemoryBlob(size_t chunkSize);
    MemoryBlob(const MemoryBlob&) = delete;
    MemoryBlob& operator=(const MemoryBlob&) = delete;
    // Frees the chunk and the whole chain behind it. Nothing placed in it is destroyed.
    virtual ~MemoryBlob();

    // A fresh, uninitialised piece of n bytes rounded up to 8, placed at a multiple of
    // 8 from its chunk's start. Once a blob has chained, only the newest blob of the
    // chain takes allocations.
    void* Allocate(size_t n);

    // True when the address lies in this blob's chunk or in a chunk chained after it.
    bool Contains(const void* address) const;

    uint32_t ChunkSize() const noexcept { return chunkSize_; }
    // Bytes of this blob's own chunk handed out so far.
    uint32_t BytesInUse() const;
    // The blob chained after this one; null when none.
    MemoryBlob* NextBlob() const;
    // The newest blob of the chain; null while this blob has not chained.
    MemoryBlob* CurrentBlob() const;

    // Called on every acquisition of a blob lock or of the registry lock, with the
    // lock's address and whether it is taken exclusively. For tests that prove which
    // locks threads share; null (the default) costs one load per acquisition.
    using LockHook = void (*)(const void* lock, bool exclusive);
    static void SetLockHook(LockHook hook) noexcept;

    // Holds the lock of the blob's chain for its lifetime. The lock is re-entrant, so
    // a run of allocations by the holding thread then costs no atomic exchange each.
    class Hold
    {
    public:
        explicit Hold(const MemoryBlob& blob);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        const MemoryBlob& root_;
    };

private:
    friend class RegisteredMemoryBlob;
    friend class MemoryBlobSet;

    // Under the chain's lock.
    void* AllocateLocked(uint64_t rounded);
    void* AllocateSlow(uint64_t rounded);
    void AllocateChunk();
    class ChainGuard;
    void EnterChain() const;
    void AcquireChain() const;
    void LeaveChain() const;

    // Guards the allocation state of the chain this blob started; blobs chained after
    // it use the first blob's, so blobs of different chains never share a lock.
    // lock_ is 0 free, 1 held, 2 held with a thread waiting; owner_ names the holding
    // thread, depth_ its entries.
    mutable std::atomic<uint32_t> lock_{0};
    mutable std::atomic<const void*> owner_{nullptr};
    mutable uint32_t depth_ = 0;
    MemoryBlob* root_ = this;
    char* chunk_ = nullptr;
    uint32_t chunkSize_;
    uint32_t used_ = 0;
    MemoryBlob* current_ = nullptr;
    MemoryBlob* next_ = nullptr;
    // The registered head of the chain this blob belongs to; null when unregistered.
    RegisteredMemoryBlob* head_ = nullptr;
};

// A blob entered in the process-wide set of registered blobs from the end of its
// constructor to the start of its destructor.
class RegisteredMemoryBlob : public MemoryBlob
{
public:
    explicit RegisteredMemoryBlob(size_t chunkSize = 4096);
    ~RegisteredMemoryBlob() override;

    // The registered blob whose chain holds the address (the head, also for an
    // address in a chained blob), or null.
    static RegisteredMemoryBlob* FindOwner(const void* address);

private:
    friend class MemoryBlobSet;

    // Links of the registry's list of the blobs of one stripe, so that entering a blob
    // takes no memory; under that stripe's lock.
    RegisteredMemoryBlob* previousRegistered_ = nullptr;
    RegisteredMemoryBlob* nextRegistered_ = nullptr;
    bool registered_ = false;
};

// The process-wide registry of registered blobs: an interval map over every chunk of
// every registered chain, each answering its chain's head. It is split into stripes by
// address, each locked on its own: changes take a stripe's lock exclusively, look-ups
// shared, so owner searches do not wait on one another. IsRegistered walks the blobs of
// one stripe and is meant for tests.
class MemoryBlobSet
{
public:
    static void Insert(RegisteredMemoryBlob* blob);
    static void Remove(RegisteredMemoryBlob* blob);
    static void AddChunk(const char* chunk, uint32_t size, RegisteredMemoryBlob* head);
    static RegisteredMemoryBlob* FindOwner(const void* address);
    static bool IsRegistered(const RegisteredMemoryBlob* blob);
    // Registered blobs now alive.
    static size_t Count();
};

// Base of objects placed in a registered blob: remembers the blob and, while the
// ownership check is on, proves at construction that the object lies in it.
class MixinRegisteredBlob
{
public:
    class NotFromOwnBlob : public QOXmsg
    {
    public:
        NotFromOwnBlob();
        ~NotFromOwnBlob() override;
    };

    // Throws NotFromOwnBlob when the check is on and the object is not in the blob.
    // Inline, since every value placed in a blob passes here.
    explicit MixinRegisteredBlob(RegisteredMemoryBlob* blob) : blob_(blob)
    {
        if (CheckOwnership() && RegisteredMemoryBlob::FindOwner(this) != blob) {
            ThrowNotFromOwnBlob();
        }
    }

    RegisteredMemoryBlob* GetRegisteredBlob() const noexcept { return blob_; }

    // The process-wide ownership-check switch, on at start.
    static bool CheckOwnership() noexcept { return checkOwnership_.load(std::memory_order_relaxed); }
    static void SetCheckOwnership(bool on) noexcept;

private:
    [[noreturn]] static void ThrowNotFromOwnBlob();

    static inline std::atomic<bool> checkOwnership_{true};
    RegisteredMemoryBlob* blob_;
};
