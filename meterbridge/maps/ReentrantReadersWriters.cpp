#include "meterbridge/maps/ReentrantReadersWriters.h"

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
        }
    }
    GuardHeld(const GuardHeld&) = delete;
    GuardHeld& operator=(const GuardHeld&) = delete;

private:
    Win32::Mutex& guard_;
};

ReentrantReadersWriters::ReentrantReadersWriters()
    : noWriters_(Win32::Event::ManualReset, true), noReaders_(Win32::Event::ManualReset, true)
{
}

ReentrantReadersWriters::~ReentrantReadersWriters() = default;

bool ReentrantReadersWriters::AcquireForRead()
{
    const DWORD self = GetCurrentThreadId();
    guard_.Wait(INFINITE);
    {
        GuardHeld held(guard_);
        auto it = threads_.find(self);
        if (it != threads_.end()) {
            // Already holding: never waits, not even behind waiting writers.
            ++it->second.reads;
            return true;
        }
    }
    Win32::SyncVector::WaitAll(INFINITE, &guard_, &noWriters_);
    GuardHeld held(guard_);
    threads_[self] = Holds{1, 0};
    ++readerThreads_;
    noReaders_.Reset();
    return true;
}

bool ReentrantReadersWriters::AcquireForWrite()
{
    const DWORD self = GetCurrentThreadId();
    guard_.Wait(INFINITE);
    {
        GuardHeld held(guard_);
        Holds& holds = threads_[self];
        if (holds.writes > 0) {
            ++holds.writes;
            return true;
        }
        if (holds.reads > 0) {
            // An upgrading reader stops counting as one, or it would wait for itself.
            if (--readerThreads_ == 0) {
                noReaders_.Set();
            }
        }
        ++holds.writes;
        ++writers_;
        noWriters_.Reset();
    }
    Win32::SyncVector::WaitAll(INFINITE, &guard_, &noReaders_, &writerMutex_);
    guard_.ReleaseMutex();
    return true;
}

bool ReentrantReadersWriters::ReleaseForWrite()
{
    const DWORD self = GetCurrentThreadId();
    guard_.Wait(INFINITE);
    GuardHeld held(guard_);
    auto it = threads_.find(self);
    if (it == threads_.end() || it->second.writes <= 0) {
        return true;
    }
    Holds& holds = it->second;
    if (--holds.writes == 0) {
        writerMutex_.ReleaseMutex();
        if (--writers_ == 0) {
            noWriters_.Set();
        }
        if (holds.reads > 0) {
            ++readerThreads_;
            noReaders_.Reset();
        } else {
            threads_.erase(it);
        }
    }
    return true;
}

bool ReentrantReadersWriters::ReleaseForRead()
{
    const DWORD self = GetCurrentThreadId();
    guard_.Wait(INFINITE);
    GuardHeld held(guard_);
    auto it = threads_.find(self);
    if (it == threads_.end() || it->second.reads <= 0) {
        return true;
    }
    Holds& holds = it->second;
    if (--holds.reads == 0 && holds.writes == 0) {
        if (--readerThreads_ == 0) {
            noReaders_.Set();
        }
        threads_.erase(it);
    }
    return true;
}

bool ReentrantReadersWriters::HoldsOf(DWORD threadId, Holds& holds)
{
    guard_.Wait(INFINITE);
    GuardHeld held(guard_);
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
    return readerThreads_;
}

uint32_t ReentrantReadersWriters::Writers()
{
    guard_.Wait(INFINITE);
    GuardHeld held(guard_);
    return writers_;
}

size_t ReentrantReadersWriters::Records()
{
    guard_.Wait(INFINITE);
    GuardHeld held(guard_);
    return threads_.size();
}
