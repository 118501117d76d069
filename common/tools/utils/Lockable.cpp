/*
 * Keeps a hold count under the same re-entrant lock that Enter and Leave expose, so a thread
 * inside Enter can still take or drop holds.
 */
#include "tools/utils/Lockable.h"

#include "tools/utils/CriticalSectionDR.h"

struct Lockable::LockRecord
{
    CriticalSectionDR lock;
    LONG holds = 1;
};

Lockable::Lockable() : record_(std::make_unique<LockRecord>())
{
}

Lockable::~Lockable() = default;

LONG Lockable::TakeHold()
{
    CriticalSectionDR::Acquire guard(record_->lock);
    // Zero is final: no later call can raise the count again.
    if (record_->holds <= 0) {
        return 0;
    }
    return ++record_->holds;
}

LONG Lockable::DropHold()
{
    CriticalSectionDR::Acquire guard(record_->lock);
    // A surplus drop leaves 0, not a negative count.
    if (record_->holds > 0) {
        --record_->holds;
    }
    return record_->holds;
}

LONG Lockable::HoldCount() const
{
    CriticalSectionDR::Acquire guard(record_->lock);
    return record_->holds;
}

void Lockable::Enter() const
{
    record_->lock.Enter();
}

void Lockable::Leave() const
{
    record_->lock.Leave();
}
