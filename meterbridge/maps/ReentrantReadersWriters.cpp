#include "meterbridge/maps/ReentrantReadersWriters.h"

#include <bitset>
#include <mutex>

namespace
{

// Each thread that uses these locks takes a slot number, the same in every lock, and
// gives it back when it ends.
std::mutex g_slotNumbersLock;
std::bitset<ReentrantReadersWriters::kSlots> g_slotNumbersTaken;

constexpr int kNoNumberYet = -2;
constexpr int kNoSlot = -1;
thread_local int t_slotNumber = kNoNumberYet;

struct SlotNumberReturn
{
    ~SlotNumberReturn()
    {
        if (t_slotNumber >= 0) {
            std::lock_guard guard(g_slotNumbersLock);
            g_slotNumbersTaken.reset(size_t(t_slotNumber));
        }
        t_slotNumber = kNoSlot;
    }
    bool armed = false;
};
thread_local SlotNumberReturn t_slotNumberReturn;

int SlotNumber()
{
    int number = t_slotNumber;
    if (number != kNoNumberYet) {
        return number;
    }
    number = kNoSlot;
    {
        std::lock_guard guard(g_slotNumbersLock);
        for (size_t i = 0; i < g_slotNumbersTaken.size(); ++i) {
            if (!g_slotNumbersTaken.test(i)) {
                g_slotNumbersTaken.set(i);
                number = int(i);
                break;
            }
        }
    }
    t_slotNumber = number;
    t_slotNumberReturn.armed = true;
    return number;
}

} // namespace

// Owns the guard from a wait that took it until the end of the scope.
class ReentrantReadersWriters::GuardHeld
{
public:
    explicit GuardHeld(Win32::Mutex& guard) : guard_(guard) {}
    // Releasing a mutex the thread owns does not fail; an exception may be in flight.
    ~GuardHeld()
    {
        try {
            guard_.ReleaseMutex();
        } catch (...) {
            // As said above: nothing may leave a destructor.
        }
    }
    GuardHeld(const GuardHeld&) = delete;
    GuardHeld& operator=(const GuardHeld&) = delete;

private:
    Win32::Mutex& guard_;
};

ReentrantReadersWriters::ReentrantReadersWriters()
    : slots_(new Slot[kSlots]), noWriters_(Win32::Event::ManualReset, true), noReaders_(Win32::Event::ManualReset, true)
{
}

ReentrantReadersWriters::~ReentrantReadersWriters() = default;

// Null when the thread has no slot number, or when its slot still holds what a thread
// that ended with a hold left there: then the thread's holds live in the table.
ReentrantReadersWriters::Slot* ReentrantReadersWriters::SlotOf(DWORD self)
{
    const int number = SlotNumber();
    if (number < 0) {
        return nullptr;
    }
    Slot& slot = slots_[size_t(number)];
    if (slot.thread.load(std::memory_order_relaxed) != self) {
        if (slot.reads.load(std::memory_order_relaxed) != 0 || slot.writes.load(std::memory_order_relaxed) != 0) {
            return nullptr;
        }
        slot.thread.store(self, std::memory_order_relaxed);
    }
    return &slot;
}

uint32_t ReentrantReadersWriters::CountReaders() const
{
    uint32_t readers = readerThreads_;
    for (size_t i = 0; i < kSlots; ++i) {
        const Slot& slot = slots_[i];
        if (slot.reads.load() > 0 && slot.writes.load() == 0) {
            ++readers;
        }
    }
    return readers;
}

void ReentrantReadersWriters::SettleNoReaders()
{
    if (writers_.load() != 0 && CountReaders() != 0) {
        noReaders_.Reset();
    } else {
        noReaders_.Set();
    }
}

bool ReentrantReadersWriters::AcquireForRead()
{
    const DWORD self = GetCurrentThreadId();
    Slot* slot = SlotOf(self);
    return slot != nullptr ? AcquireSlotForRead(*slot) : AcquireTableForRead(self);
}

bool ReentrantReadersWriters::AcquireSlotForRead(Slot& slot)
{
    const int32_t reads = slot.reads.load(std::memory_order_relaxed);
    if (reads > 0 || slot.writes.load(std::memory_order_relaxed) > 0) {
        // Already holding: never waits, not even behind waiting writers.
        slot.reads.store(reads + 1, std::memory_order_relaxed);
        return true;
    }
    // The mark comes before the look at the writers, and a writer counts after it
    // has made itself known, so one of the two always sees the other.
    slot.reads.store(1);
    if (writers_.load() == 0) {
        return true;
    }
    slot.reads.store(0);
    guard_.Wait(INFINITE);
    {
        GuardHeld held(guard_);
        SettleNoReaders();
    }
    Win32::SyncVector::WaitAll(INFINITE, &guard_, &noWriters_);
    GuardHeld held(guard_);
    slot.reads.store(1);
    return true;
}

bool ReentrantReadersWriters::AcquireTableForRead(DWORD self)
{
    guard_.Wait(INFINITE);
    {
        GuardHeld held(guard_);
        auto it = threads_.find(self);
        if (it != threads_.end()) {
            ++it->second.reads;
            return true;
        }
    }
    Win32::SyncVector::WaitAll(INFINITE, &guard_, &noWriters_);
    GuardHeld held(guard_);
    threads_[self] = Holds{1, 0};
    ++readerThreads_;
    return true;
}

bool ReentrantReadersWriters::AcquireForWrite()
{
    const DWORD self = GetCurrentThreadId();
    Slot* slot = SlotOf(self);
    guard_.Wait(INFINITE);
    {
        GuardHeld held(guard_);
        if (slot != nullptr) {
            const int32_t writes = slot->writes.load(std::memory_order_relaxed);
            slot->writes.store(writes + 1);
            if (writes > 0) {
                return true;
            }
            // An upgrading reader stops counting as one, or it would wait for itself.
        } else {
            Holds& holds = threads_[self];
            if (holds.writes > 0) {
                ++holds.writes;
                return true;
            }
            if (holds.reads > 0) {
                --readerThreads_;
            }
            ++holds.writes;
        }
        writers_.fetch_add(1);
        noWriters_.Reset();
        SettleNoReaders();
    }
    Win32::SyncVector::WaitAll(INFINITE, &guard_, &noReaders_, &writerMutex_);
    guard_.ReleaseMutex();
    return true;
}

bool ReentrantReadersWriters::ReleaseForWrite()
{
    const DWORD self = GetCurrentThreadId();
    Slot* slot = SlotOf(self);
    guard_.Wait(INFINITE);
    GuardHeld held(guard_);
    if (slot != nullptr) {
        const int32_t writes = slot->writes.load(std::memory_order_relaxed);
        if (writes <= 0) {
            return true;
        }
        slot->writes.store(writes - 1);
        if (writes > 1) {
            return true;
        }
    } else {
        auto it = threads_.find(self);
        if (it == threads_.end() || it->second.writes <= 0) {
            return true;
        }
        Holds& holds = it->second;
        if (--holds.writes > 0) {
            return true;
        }
        if (holds.reads > 0) {
            ++readerThreads_;
        } else {
            threads_.erase(it);
        }
    }
    writerMutex_.ReleaseMutex();
    if (writers_.fetch_sub(1) == 1) {
        noWriters_.Set();
    }
    // With reads left the thread is a reader again, which another writer waits for.
    SettleNoReaders();
    return true;
}

bool ReentrantReadersWriters::ReleaseForRead()
{
    const DWORD self = GetCurrentThreadId();
    Slot* slot = SlotOf(self);
    return slot != nullptr ? ReleaseSlotForRead(*slot) : ReleaseTableForRead(self);
}

bool ReentrantReadersWriters::ReleaseSlotForRead(Slot& slot)
{
    const int32_t reads = slot.reads.load(std::memory_order_relaxed);
    if (reads <= 0) {
        return true;
    }
    if (reads > 1 || slot.writes.load(std::memory_order_relaxed) > 0) {
        slot.reads.store(reads - 1, std::memory_order_relaxed);
        return true;
    }
    // The last reader a writer waits for lets it in.
    slot.reads.store(0);
    if (writers_.load() != 0) {
        guard_.Wait(INFINITE);
        GuardHeld held(guard_);
        SettleNoReaders();
    }
    return true;
}

bool ReentrantReadersWriters::ReleaseTableForRead(DWORD self)
{
    guard_.Wait(INFINITE);
    GuardHeld held(guard_);
    auto it = threads_.find(self);
    if (it == threads_.end() || it->second.reads <= 0) {
        return true;
    }
    Holds& holds = it->second;
    if (--holds.reads == 0 && holds.writes == 0) {
        --readerThreads_;
        threads_.erase(it);
        SettleNoReaders();
    }
    return true;
}

bool ReentrantReadersWriters::HoldsOf(DWORD threadId, Holds& holds)
{
    guard_.Wait(INFINITE);
    GuardHeld held(guard_);
    for (size_t i = 0; i < kSlots; ++i) {
        const Slot& slot = slots_[i];
        const Holds seen{slot.reads.load(), slot.writes.load()};
        if (slot.thread.load() == threadId && (seen.reads != 0 || seen.writes != 0)) {
            holds = seen;
            return true;
        }
    }
    auto it = threads_.find(threadId);
    if (it == threads_.end()) {
        return false;
    }
    holds = it->second;
    return true;
}

uint32_t ReentrantReadersWriters::ReaderThreads()
{
    guard_.Wait(INFINITE);
    GuardHeld held(guard_);
    return CountReaders();
}

uint32_t ReentrantReadersWriters::Writers()
{
    return writers_.load();
}

size_t ReentrantReadersWriters::Records()
{
    guard_.Wait(INFINITE);
    GuardHeld held(guard_);
    size_t records = threads_.size();
    for (size_t i = 0; i < kSlots; ++i) {
        const Slot& slot = slots_[i];
        if (slot.reads.load() != 0 || slot.writes.load() != 0) {
            ++records;
        }
    }
    return records;
}
