// A readers-writers lock that a thread may take again in either mode while it holds
// it, and that lets a reader become the writer. Waiting writers hold off new readers.
// While no writer waits or writes, a read takes no shared mutex: each thread marks its
// own slot, and a writer counts the marked slots.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include <windows.h>

#include "tools/utils/Win32Sync.h"

class ReentrantReadersWriters
{
public:
    struct Holds
    {
        int32_t reads = 0;
        int32_t writes = 0;
    };

    ReentrantReadersWriters();
    // The lock must not be held.
    ~ReentrantReadersWriters();
    ReentrantReadersWriters(const ReentrantReadersWriters&) = delete;
    ReentrantReadersWriters& operator=(const ReentrantReadersWriters&) = delete;

    // Every acquire is matched by the release of the same mode on the same thread.
    // The results mean nothing; every wait is unbounded.
    bool AcquireForRead();
    bool AcquireForWrite();
    bool ReleaseForRead();
    bool ReleaseForWrite();

    // What the lock knows of a thread; false while the thread holds nothing.
    bool HoldsOf(DWORD threadId, Holds& holds);
    uint32_t ReaderThreads();
    uint32_t Writers();
    size_t Records();
    // The objects the waits block on, for tests that must see a thread blocked.
    HANDLE NoWritersHandle() const { return noWriters_.GetHandle(); }
    HANDLE NoReadersHandle() const { return noReaders_.GetHandle(); }
    HANDLE WriterMutexHandle() const { return writerMutex_.GetHandle(); }
    HANDLE GuardHandle() const { return guard_.GetHandle(); }

    // Threads past this many (of those that use any such lock at once) keep their
    // holds in the guarded table instead of a slot.
    static constexpr size_t kSlots = 32;

private:
    class GuardHeld;

    // One thread's holds, written by that thread only; on a line of its own so that
    // readers on other threads do not share it.
    struct alignas(64) Slot
    {
        std::atomic<DWORD> thread{0};
        std::atomic<int32_t> reads{0};
        std::atomic<int32_t> writes{0};
    };

    Slot* SlotOf(DWORD self);
    bool AcquireSlotForRead(Slot& slot);
    bool ReleaseSlotForRead(Slot& slot);
    bool AcquireTableForRead(DWORD self);
    bool ReleaseTableForRead(DWORD self);
    // Under the guard: no-readers is signalled unless a writer waits for readers.
    void SettleNoReaders();
    // Under the guard.
    uint32_t CountReaders() const;

    const std::unique_ptr<Slot[]> slots_;
    // Writers waiting or writing; changed under the guard only.
    std::atomic<uint32_t> writers_{0};
    // Threads without a slot.
    std::unordered_map<DWORD, Holds> threads_;
    uint32_t readerThreads_ = 0;
    Win32::Mutex guard_;
    Win32::Mutex writerMutex_;
    Win32::Event noWriters_;
    Win32::Event noReaders_;
};

// Scoped holds: the destructor makes the matching release, also on an exception.
class ReadHold
{
public:
    explicit ReadHold(ReentrantReadersWriters& lock) : lock_(lock) { lock_.AcquireForRead(); }
    ~ReadHold() { lock_.ReleaseForRead(); }
    ReadHold(const ReadHold&) = delete;
    ReadHold& operator=(const ReadHold&) = delete;

private:
    ReentrantReadersWriters& lock_;
};

class WriteHold
{
public:
    explicit WriteHold(ReentrantReadersWriters& lock) : lock_(lock) { lock_.AcquireForWrite(); }
    ~WriteHold() { lock_.ReleaseForWrite(); }
    WriteHold(const WriteHold&) = delete;
    WriteHold& operator=(const WriteHold&) = delete;

private:
    ReentrantReadersWriters& lock_;
};
