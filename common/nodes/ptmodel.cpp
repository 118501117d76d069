/*
 * Keeps the views attached to a model and passes each message to them through Update. Adding,
 * removing, counting and notifying all take the model's lock, and Notify holds it while the views
 * run, so other threads' changes to the views wait until the round is over.
 */
#include "nodes/ptmodel.h"

#include <vector>

namespace
{

// The model's lock when it has one.
class OptionalLock
{
public:
    explicit OptionalLock(CriticalSectionDR* lock) : lock_(lock)
    {
        if (lock_ != nullptr) {
            lock_->Enter();
        }
    }
    ~OptionalLock()
    {
        if (lock_ != nullptr) {
            lock_->Leave();
        }
    }
    OptionalLock(const OptionalLock&) = delete;
    OptionalLock& operator=(const OptionalLock&) = delete;

private:
    CriticalSectionDR* lock_;
};

} // namespace

PTModel::Message::~Message() = default;

const char* PTModel::Message::Name() const
{
    return "PTModel::Message";
}

PTModel::PTModel() : state_(std::make_unique<State>())
{
    // Made here, not on first use: views are added and notified from several threads.
    state_->lock = std::make_unique<CriticalSectionDR>();
}

PTModel::~PTModel() = default;

CriticalSectionDR* PTModel::GetLock()
{
    return state_->lock.get();
}

// Makes the bag on first use, so callers must already hold the lock.
IdentityBag<PTView>& PTModel::Views()
{
    if (!state_->views) {
        state_->views = std::make_unique<IdentityBag<PTView>>();
    }
    return *state_->views;
}

void PTModel::AddView(PTView* view)
{
    OptionalLock guard(GetLock());
    Views().Insert(view);
}

void PTModel::RemoveView(PTView* view)
{
    OptionalLock guard(GetLock());
    Views().Remove(view);
}

bool PTModel::HasView(PTView* view)
{
    OptionalLock guard(GetLock());
    return Views().Contains(view);
}

int PTModel::ViewCount()
{
    OptionalLock guard(GetLock());
    return static_cast<int>(Views().Entries());
}

void PTModel::Notify(Message* message)
{
    OptionalLock guard(GetLock());
    if (!state_->views) {
        return;
    }
    // An Update may add or remove views, so the walk goes over a copy and checks that each view is
    // still attached before calling it. Views added during the round do not get this message.
    const std::vector<PTView*> snapshot = state_->views->Elements();
    for (PTView* view : snapshot) {
        if (state_->views->Contains(view)) {
            view->Update(this, message);
        }
    }
}
