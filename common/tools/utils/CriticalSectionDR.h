// A Windows critical section owned by an object, and its scoped guard. Containers
// derive from CriticalSectionDR to carry their own re-entrant lock.
#pragma once

#include <windows.h>

class CriticalSectionDR
{
public:
    CriticalSectionDR();
    virtual ~CriticalSectionDR();

    CriticalSectionDR(const CriticalSectionDR&) = delete;
    CriticalSectionDR& operator=(const CriticalSectionDR&) = delete;

    // Re-entrant for the owning thread; every Enter needs its Leave.
    void Enter() const;
    void Leave() const;

    LPCRITICAL_SECTION Section() const { return &section_; }

    // Enters the critical section for its lifetime.
    class Acquire
    {
    public:
        explicit Acquire(const CriticalSectionDR& lock);
        explicit Acquire(const CriticalSectionDR* lock);
        virtual ~Acquire();

        Acquire(const Acquire&) = delete;
        Acquire& operator=(const Acquire&) = delete;

    private:
        const CriticalSectionDR* lock_;
    };

private:
    // Locking does not change the guarded state, so const holders may lock.
    mutable CRITICAL_SECTION section_;
};
