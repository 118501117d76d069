/*
 * Checks which views a PTModel notification reaches, in what order, and how the model's lock
 * behaves. Views append "name:message" entries to a shared log and may run an action that changes
 * the model in the middle of a delivery, so one comparison of the log shows both order and
 * membership. The table cases post two notifications each, because a change made during the first
 * shows its effect in the second. The other tests cover the view bag that appears on demand, a
 * model with a null lock, a view that throws, and the lock handed to several threads at once.
 */
#include "nodes/ptmodel.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testing/Wait.h"
#include "tools/utils/QOXmsg.h"

namespace
{

class NamedMessage : public PTModel::Message
{
public:
    const char* Name() const override { return "RetrieveComplete"; }
};

// A view that records its calls and runs an action on each.
class RecordingView : public PTView
{
public:
    RecordingView(std::vector<std::string>& log, std::string name) : log_(log), name_(std::move(name)) {}
    void Update(PTModel* model, PTModel::Message* message) override
    {
        // The entry is written before the action runs, so a view that removes itself or throws is
        // still logged for that call.
        log_.push_back(name_ + ":" + message->Name());
        if (action) {
            action(model);
        }
    }
    std::function<void(PTModel*)> action;

private:
    std::vector<std::string>& log_;
    std::string name_;
};

class UnlockedModel : public PTModel
{
public:
    CriticalSectionDR* GetLock() override { return nullptr; }
};

struct ObserverCase
{
    const char* name;
    // Sets up model and views a, b, c; then two notifications are posted.
    std::function<void(PTModel&, RecordingView&, RecordingView&, RecordingView&)> setup;
    // Entries that end in RetrieveComplete belong to the first notification, those that end in
    // PTModel::Message to the second, which uses the base class name.
    std::vector<std::string> expected;
};

class ObserverTest : public ::testing::TestWithParam<ObserverCase>
{
};

TEST_P(ObserverTest, DeliversAsTheBagSays)
{
    std::vector<std::string> log;
    RecordingView a(log, "a"), b(log, "b"), c(log, "c");
    // Declared after the views, so it is destroyed before them and does not outlive the pointers
    // it was given.
    PTModel model;
    GetParam().setup(model, a, b, c);
    NamedMessage first;
    PTModel::Message second;
    model.Notify(&first);
    model.Notify(&second);
    EXPECT_EQ(log, GetParam().expected);
}

const ObserverCase kObserverCases[] = {
    {"ViewThatRemovesItselfIsNotCalledAgain",
     [](PTModel& m, RecordingView& a, RecordingView& b, RecordingView&) {
         m.AddView(&a);
         m.AddView(&b);
         a.action = [&a](PTModel* model) { model->RemoveView(&a); };
     },
     {"a:RetrieveComplete", "b:RetrieveComplete", "b:PTModel::Message"}},
    {"ViewRemovedByAnEarlierViewIsSkipped",
     [](PTModel& m, RecordingView& a, RecordingView& b, RecordingView& c) {
         m.AddView(&a);
         m.AddView(&b);
         m.AddView(&c);
         // The action runs again on the second notification, when b is already gone, so this case
         // also repeats a removal.
         a.action = [&b](PTModel* model) { model->RemoveView(&b); };
     },
     {"a:RetrieveComplete", "c:RetrieveComplete", "a:PTModel::Message", "c:PTModel::Message"}},
    {"ViewAddedDuringDeliveryWaitsForTheNextMessage",
     [](PTModel& m, RecordingView& a, RecordingView&, RecordingView& c) {
         m.AddView(&a);
         a.action = [&a, &c](PTModel* model) {
             if (!model->HasView(&c)) {
                 model->AddView(&c);
             }
             a.action = nullptr;
         };
     },
     {"a:RetrieveComplete", "a:PTModel::Message", "c:PTModel::Message"}},
    {"ViewPresentTwiceIsCalledTwice",
     [](PTModel& m, RecordingView& a, RecordingView&, RecordingView&) {
         m.AddView(&a);
         m.AddView(&a);
         // RemoveView takes out one occurrence, not both: two adds, one removal and one more add
         // leave 2 entries. Removing both would leave 1, and the log would hold two entries
         // instead of four.
         m.RemoveView(&a);
         m.AddView(&a);
     },
     {"a:RetrieveComplete", "a:RetrieveComplete", "a:PTModel::Message", "a:PTModel::Message"}},
    {"AbsentViewRemovalIsNoError",
     [](PTModel& m, RecordingView& a, RecordingView& b, RecordingView&) {
         m.RemoveView(&b);
         m.AddView(&a);
     },
     {"a:RetrieveComplete", "a:PTModel::Message"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ObserverTest, ::testing::ValuesIn(kObserverCases),
                         [](const ::testing::TestParamInfo<ObserverCase>& info) { return info.param.name; });

TEST(PTModelTest, NotifyingWithoutViewsCreatesNoBag)
{
    PTModel model;
    PTModel::Message message;
    model.Notify(&message);
    // Must come before ViewCount, which creates the bag as a side effect: the same question is
    // answered false here and true two lines on.
    EXPECT_FALSE(model.HasViewBag());
    EXPECT_EQ(model.ViewCount(), 0);
    EXPECT_TRUE(model.HasViewBag());
}

TEST(PTModelTest, ModelWithoutLockWorksUnlocked)
{
    std::vector<std::string> log;
    RecordingView a(log, "a");
    UnlockedModel model;
    model.AddView(&a);
    model.AddView(&a);
    EXPECT_EQ(model.ViewCount(), 2);
    EXPECT_TRUE(model.HasView(&a));
    NamedMessage message;
    model.Notify(&message);
    EXPECT_EQ(log.size(), 2u);
    EXPECT_STREQ(message.Name(), "RetrieveComplete");
}

TEST(PTModelTest, ThrowingViewEndsDeliveryAndReleasesTheLock)
{
    std::vector<std::string> log;
    RecordingView a(log, "a"), b(log, "b");
    PTModel model;
    model.AddView(&a);
    model.AddView(&b);
    a.action = [](PTModel*) { throw QOXmsg("view failed"); };
    PTModel::Message message;
    EXPECT_THROW(model.Notify(&message), QOXmsg);
    EXPECT_EQ(log, std::vector<std::string>{"a:PTModel::Message"});
    bool added = false;
    // A second thread is needed because a lock that its owner can re-enter would not stop this
    // one. If Notify had left it held, AddView would block there and the join would not return.
    std::thread other([&] {
        model.AddView(&b);
        added = true;
    });
    other.join();
    EXPECT_TRUE(added);
    // a once and b twice: the failed delivery dropped no view.
    EXPECT_EQ(model.ViewCount(), 3);
}

// Views are added on one thread while another notifies; both must take one lock.
TEST(PTModelTest, AFreshModelHandsEveryThreadTheSameLock)
{
    constexpr int kThreads = 4;
    // A new model each round, since a race over the first GetLock can happen just once per model.
    for (int round = 0; round < 50; ++round) {
        PTModel model;
        std::atomic<int> ready{0};
        std::vector<CriticalSectionDR*> seen(kThreads, nullptr);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                ++ready;
                // Threads spin until the last one has started, which brings their GetLock calls as
                // close together as possible.
                while (ready.load() < kThreads) {
                    std::this_thread::yield();
                }
                // Each thread writes its own slot, so the vector needs no lock; the joins make the
                // values visible to the checks.
                seen[i] = model.GetLock();
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        ASSERT_NE(seen[0], nullptr);
        for (CriticalSectionDR* lock : seen) {
            ASSERT_EQ(lock, seen[0]) << "round " << round;
        }
    }
}

TEST(PTModelTest, MessageKeepsItsSubject)
{
    int subject = 0;
    PTModel::Message message(&subject);
    EXPECT_EQ(message.Subject(), &subject);
    EXPECT_EQ(std::strcmp(message.Name(), "PTModel::Message"), 0);
}

} // namespace
