/*
 * Lets readers share access while a writer has it alone, using one semaphore of count 1 that
 * either the reader group or a single writer holds. Readers pass through a counter under the
 * critical section, and only the first and last of them touch the semaphore; writers use it
 * directly. The scoped holds pair each acquire with one release.
 */
#include "tools/utils/ReadersWriters.h"

#include "tools/utils/QOXmsg.h"

ReadersWriters::ReadersWriters() : semaphore_(CreateSemaphoreA(nullptr, 1, 1, nullptr))
{
    if (semaphore_ == nullptr) {
        throw Win32::Exception();
    }
}

ReadersWriters::~ReadersWriters()
{
    CloseHandle(semaphore_);
}

void ReadersWriters::AcquireRead()
{
    CriticalSectionDR::Acquire guard(lock_);
    // The count starts at -1, so the first reader brings it to 0 and a second to 1 without
    // waiting.
    if (++readers_ == 0) {
        // The first reader waits for a writer while holding the lock, so later
        // readers queue up behind it rather than slipping past the writer.
        if (WaitForSingleObject(semaphore_, INFINITE) != WAIT_OBJECT_0) {
            Win32::Exception failure;
            // Back to -1, so that the next reader again counts as first and waits for the
            // semaphore.
            --readers_;
            throw failure;
        }
    }
}

void ReadersWriters::ReleaseRead()
{
    CriticalSectionDR::Acquire guard(lock_);
    // Tests the value before the decrement: with two readers the releases see 1, then 0, and only
    // the second returns the semaphore.
    if (readers_-- == 0) {
        ReleaseSemaphore(semaphore_, 1, nullptr);
    }
}

void ReadersWriters::AcquireWrite()
{
    if (WaitForSingleObject(semaphore_, INFINITE) != WAIT_OBJECT_0) {
        throw Win32::Exception();
    }
}

void ReadersWriters::ReleaseWrite()
{
    ReleaseSemaphore(semaphore_, 1, nullptr);
}

ReadersWriters::AcquireForRead::AcquireForRead(ReadersWriters& lock) : RWAcquire(&lock)
{
    // If this throws, the destructor does not run, so a hold never obtained is not released.
    lock_->AcquireRead();
}

ReadersWriters::AcquireForRead::AcquireForRead(ReadersWriters* lock) : AcquireForRead(*lock)
{
}

ReadersWriters::AcquireForRead::~AcquireForRead()
{
    Release();
}

void ReadersWriters::AcquireForRead::Release()
{
    // The null check makes a second call, or the destructor after an early release, do nothing.
    if (lock_ != nullptr) {
        lock_->ReleaseRead();
        lock_ = nullptr;
    }
}

ReadersWriters::AcquireForWrite::AcquireForWrite(ReadersWriters& lock) : RWAcquire(&lock)
{
    lock_->AcquireWrite();
}

ReadersWriters::AcquireForWrite::AcquireForWrite(ReadersWriters* lock) : AcquireForWrite(*lock)
{
}

ReadersWriters::AcquireForWrite::~AcquireForWrite()
{
    Release();
}

void ReadersWriters::AcquireForWrite::Release()
{
    if (lock_ != nullptr) {
        lock_->ReleaseWrite();
        lock_ = nullptr;
    }
}
