// An object that units of work can hold on to: a re-entrant lock and a hold count.
// The owner's own hold is the first; once the count reaches 0 no further hold is
// granted, so queued work can tell that its target is going away.
#pragma once

#include <memory>

#include <windows.h>

class Lockable
{
public:
    Lockable();
    virtual ~Lockable();

    Lockable(const Lockable&) = delete;
    Lockable& operator=(const Lockable&) = delete;

    // Above 0: one more hold, the new count is returned. At 0: refused, 0 is returned.
    LONG TakeHold();
    // Above 0: one hold fewer. The new count is returned.
    LONG DropHold();
    LONG HoldCount() const;

    // The object's own lock, re-entrant for its owning thread.
    void Enter() const;
    void Leave() const;

private:
    struct LockRecord;
    std::unique_ptr<LockRecord> record_;
};
