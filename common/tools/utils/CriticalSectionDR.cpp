/*
 * Wraps a Windows critical section, set up and deleted with its object, and lets Acquire hold it
 * from construction to destruction so that an exception also releases it.
 */
#include "tools/utils/CriticalSectionDR.h"

CriticalSectionDR::CriticalSectionDR()
{
    InitializeCriticalSection(&section_);
}

CriticalSectionDR::~CriticalSectionDR()
{
    DeleteCriticalSection(&section_);
}

void CriticalSectionDR::Enter() const
{
    EnterCriticalSection(&section_);
}

void CriticalSectionDR::Leave() const
{
    LeaveCriticalSection(&section_);
}

CriticalSectionDR::Acquire::Acquire(const CriticalSectionDR& lock) : lock_(&lock)
{
    lock_->Enter();
}

// Dereferenced at once, so the pointer must not be null.
CriticalSectionDR::Acquire::Acquire(const CriticalSectionDR* lock) : Acquire(*lock)
{
}

CriticalSectionDR::Acquire::~Acquire()
{
    lock_->Leave();
}
