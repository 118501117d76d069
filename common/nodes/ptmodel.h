// The observer pair: models post named messages to the views that watch them,
// synchronously, on the posting thread and under the model's lock.
#pragma once

#include <memory>

#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/QOCollections.h"

class PTView;

class PTModel
{
public:
    // The base of every notification; views tell them apart by Name.
    class Message
    {
    public:
        explicit Message(void* subject = nullptr) : cell_(std::make_unique<void*>(subject)) {}
        virtual ~Message();
        virtual const char* Name() const;
        void* Subject() const { return *cell_; }

    private:
        std::unique_ptr<void*> cell_;
    };

    PTModel();
    virtual ~PTModel();
    PTModel(const PTModel&) = delete;
    PTModel& operator=(const PTModel&) = delete;

    // None makes the model unlocked; a subclass may hand out another object's lock.
    virtual CriticalSectionDR* GetLock();
    virtual void AddView(PTView* view);
    // Removes one entry; an absent view is no error.
    virtual void RemoveView(PTView* view);
    virtual bool HasView(PTView* view);
    virtual int ViewCount();

    // Re-entrant. A view's exception ends the delivery and passes on.
    void Notify(Message* message);

    bool HasViewBag() const { return state_->views != nullptr; }

private:
    struct State
    {
        std::unique_ptr<IdentityBag<PTView>> views;
        std::unique_ptr<CriticalSectionDR> lock;
    };
    IdentityBag<PTView>& Views();

    std::unique_ptr<State> state_;
};

class PTView
{
public:
    virtual void Update(PTModel* model, PTModel::Message* message) = 0;

protected:
    ~PTView() = default;
};
