// A unit of work for the queue-driven thread: a bound call on a target that the
// unit holds on to (through the target's Lockable) while it waits in a queue.
#pragma once

#include <windows.h>

class InvokableObject
{
public:
    virtual ~InvokableObject() = default;

    // A heap copy of the unit.
    virtual InvokableObject* Clone() const = 0;
    // Calls the target's member function with the stored argument.
    virtual void Invoke() = 0;
    // Takes a hold on the target: the new hold count, or 0 when the target refuses.
    virtual LONG Acquire() = 0;
    // Gives the hold back.
    virtual void Release() = 0;
};
