// Readers-writers lock, readers preferred: a reader group shares one semaphore with
// the writers, taken by the group's first reader and returned by its last one, on
// whichever thread that is. Not re-entrant for writers.
#pragma once

#include <windows.h>

#include "tools/utils/CriticalSectionDR.h"

class ReadersWriters
{
public:
    ReadersWriters();
    virtual ~ReadersWriters();

    ReadersWriters(const ReadersWriters&) = delete;
    ReadersWriters& operator=(const ReadersWriters&) = delete;

    void AcquireRead();
    void ReleaseRead();
    void AcquireWrite();
    void ReleaseWrite();

    // For diagnostics and tests: what a blocked reader or writer waits on.
    HANDLE WritersSemaphore() const { return semaphore_; }
    const CriticalSectionDR& ReadersLock() const { return lock_; }

    // Base of the scoped holds; the lock pointer is null once released.
    class RWAcquire
    {
    public:
        virtual ~RWAcquire() = default;
        RWAcquire(const RWAcquire&) = delete;
        RWAcquire& operator=(const RWAcquire&) = delete;

    protected:
        explicit RWAcquire(ReadersWriters* lock) : lock_(lock) {}
        ReadersWriters* lock_;
    };

    class AcquireForRead : public RWAcquire
    {
    public:
        explicit AcquireForRead(ReadersWriters& lock);
        explicit AcquireForRead(ReadersWriters* lock);
        ~AcquireForRead() override;
        // Gives the hold back before the end of the scope.
        void Release();
    };

    class AcquireForWrite : public RWAcquire
    {
    public:
        explicit AcquireForWrite(ReadersWriters& lock);
        explicit AcquireForWrite(ReadersWriters* lock);
        ~AcquireForWrite() override;
        void Release();
    };

private:
    LONG readers_ = -1; // active readers minus one
    HANDLE semaphore_;
    CriticalSectionDR lock_;
};
