/*
 * Checks the priority queue on its own and then the worker thread that takes units of work from
 * such a queue. Each unit writes its acquire, run, release and delete into a journal and holds its
 * target while it is queued, so the tests can check order, ownership and hold counts together. A
 * worker starts suspended: units queued before Resume gather and are then run by priority and age.
 * Units that Enqueue accepts belong to the worker, which deletes them after running or discarding
 * them; refused ones stay with the caller. Since the worker writes from its own thread, the tests
 * wait for a journal entry or an event before they compare.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <windows.h>

#include "testing/Wait.h"
#include "tools/utils/GIFOPriorityQueue.h"
#include "tools/utils/Lockable.h"
#include "tools/utils/QueueDrivenThread.h"

namespace
{

// Upper limit of ten seconds for waiting on a thread's end, so that a worker that hangs fails the
// test instead of blocking the run.
constexpr DWORD kBoundMs = 10000;

// What the units did, in order: "run:<label>", "release:<label>", "delete:<label>".
class Journal
{
public:
    // Called from the test's thread as well as the worker's, hence the lock.
    void Add(const std::string& entry)
    {
        std::lock_guard<std::mutex> hold(lock_);
        entries_.push_back(entry);
    }
    // Returns a copy made under the lock, so the caller can walk through it while the worker goes
    // on adding entries.
    std::vector<std::string> Entries() const
    {
        std::lock_guard<std::mutex> hold(lock_);
        return entries_;
    }
    // Filters by the text before the colon and returns what follows: for "run", the entry "run:9a"
    // gives "9a". It goes through Entries() and takes no lock itself, because the mutex can't be
    // locked twice by one thread.
    std::vector<std::string> Only(const std::string& kind) const
    {
        std::vector<std::string> labels;
        for (const std::string& entry : Entries()) {
            if (entry.rfind(kind + ":", 0) == 0) {
                labels.push_back(entry.substr(kind.size() + 1));
            }
        }
        return labels;
    }
    size_t Count(const std::string& kind) const { return Only(kind).size(); }

private:
    // Mutable because the const readers have to lock it too.
    mutable std::mutex lock_;
    std::vector<std::string> entries_;
};

enum class Fault
{
    None,
    InvokeThrows,
    ReleaseThrows,
    BothThrow,
};

// A unit of work that records each step and can fail on demand. It keeps references to the target
// and the journal, so both must outlive it, including the moment when a worker discards it.
class Unit : public InvokableObject
{
public:
    Unit(Lockable& target, Journal& journal, std::string label, Fault fault = Fault::None,
         std::function<void()> work = nullptr)
        : target_(target), journal_(journal), label_(std::move(label)), fault_(fault), work_(std::move(work))
    {
    }
    ~Unit() override { journal_.Add("delete:" + label_); }

    InvokableObject* Clone() const override { return new Unit(target_, journal_, label_, fault_, work_); }
    // Writes the entry first, then runs the work and throws last. The journal shows a run even
    // when the unit blocks or fails.
    void Invoke() override
    {
        journal_.Add("run:" + label_);
        if (work_) {
            work_();
        }
        if (fault_ == Fault::InvokeThrows || fault_ == Fault::BothThrow) {
            throw QOXmsg("invoke failed");
        }
    }
    // Records the request before asking the target, so an attempt that the target refuses leaves
    // an entry too.
    LONG Acquire() override
    {
        journal_.Add("acquire:" + label_);
        return target_.TakeHold();
    }
    // Gives the hold back before it writes the entry or throws, so the hold count is right even
    // for a unit whose release fails. The thrown value is a plain int, which a handler for the
    // library's own exception type would not catch.
    void Release() override
    {
        target_.DropHold();
        journal_.Add("release:" + label_);
        if (fault_ == Fault::ReleaseThrows || fault_ == Fault::BothThrow) {
            throw 7;
        }
    }

private:
    Lockable& target_;
    Journal& journal_;
    std::string label_;
    Fault fault_;
    std::function<void()> work_;
};

// Waits for the thread's completion event and returns false when the time limit passes or the wait
// fails.
bool Finished(const CreatedThread& thread)
{
    return WaitForSingleObject(thread.CompletionEvent(), kBoundMs) == WAIT_OBJECT_0;
}

using Labels = std::vector<std::string>;

// With priorities 5, 9, 5, 1, 9 the two nines leave first in the order they came, positions 1 and
// 4, then the fives at 0 and 2, then the one at 3. The rows with 0 and 65535 cover both ends of
// the 16-bit key.
TEST(GIFOPriorityQueueTest, HighestPriorityFirstAndOldestFirstAmongEquals)
{
    struct Case
    {
        std::vector<uint16_t> priorities;
        std::vector<int> order; // positions in insertion order
    };
    const Case cases[] = {
        {{5, 9, 5, 1, 9}, {1, 4, 0, 2, 3}},
        {{}, {}},
        {{3}, {0}},
        {{1, 2, 3, 4}, {3, 2, 1, 0}},
        {{4, 3, 2, 1}, {0, 1, 2, 3}},
        {{7, 7, 7, 7}, {0, 1, 2, 3}},
        {{0, 65535, 0, 65535, 32768}, {1, 3, 4, 0, 2}},
        {{2, 8, 5, 8, 2, 5, 9, 1, 5, 8, 2, 3}, {6, 1, 3, 9, 2, 5, 8, 11, 0, 4, 10, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.priorities));
        GIFOPriorityQueue<int> queue;
        // Sized in advance because the queue is given pointers to the elements; a vector that grew
        // later would move them.
        std::vector<int> items(c.priorities.size());
        for (size_t i = 0; i < c.priorities.size(); ++i) {
            items[i] = static_cast<int>(i);
            queue.Insert(c.priorities[i], &items[i]);
        }
        ASSERT_EQ(queue.Count(), c.priorities.size());
        // The queue must be sorted by key throughout, not just have the highest at the front.
        for (size_t i = 1; i < queue.Count(); ++i) {
            EXPECT_GE(queue[i - 1].key, queue[i].key);
        }
        std::vector<int> order;
        while (!queue.IsEmpty()) {
            auto pair = queue.RemoveFirst();
            EXPECT_EQ(pair.key, c.priorities[static_cast<size_t>(*pair.value)]);
            order.push_back(*pair.value);
        }
        EXPECT_EQ(order, c.order);
    }
}

TEST(GIFOPriorityQueueTest, GrowsPastItsFirstCapacityInOrder)
{
    GIFOPriorityQueue<int> queue;
    std::vector<int> items(100);
    for (int i = 0; i < 100; ++i) {
        items[static_cast<size_t>(i)] = i;
        // The keys repeat as 0, 1, 2, so each priority gets every third number, for example 2, 5,
        // 8 and so on up to 98 for priority 2.
        queue.Insert(static_cast<uint16_t>(i % 3), &items[static_cast<size_t>(i)]);
    }
    int previous = -1;
    uint16_t priority = 2;
    while (!queue.IsEmpty()) {
        auto pair = queue.RemoveFirst();
        // The key may only go down. At each drop the comparison of ages starts again, since
        // numbers have to rise only within one priority.
        if (pair.key != priority) {
            EXPECT_LT(pair.key, priority);
            priority = pair.key;
            previous = -1;
        }
        EXPECT_GT(*pair.value, previous);
        previous = *pair.value;
    }
    EXPECT_THROW(queue.RemoveFirst(), std::out_of_range);
}

// The target and the journal are members, so they outlive a worker declared in a test body. Units
// discarded by the worker's destructor can still use both.
struct QueueDrivenThreadTest : ::testing::Test
{
    Lockable target;
    Journal journal;

    // The new unit belongs to the caller until Enqueue returns true. After a refusal the caller
    // has to delete it.
    Unit* Make(const std::string& label, Fault fault = Fault::None, std::function<void()> work = nullptr)
    {
        return new Unit(target, journal, label, fault, std::move(work));
    }
};

TEST_F(QueueDrivenThreadTest, UnitsQueuedWhileSuspendedRunByPriorityThenAge)
{
    QueueDrivenThread worker;
    const std::pair<uint16_t, const char*> units[] = {{5, "5a"}, {9, "9a"}, {5, "5b"}, {1, "1"}, {9, "9b"}};
    for (const auto& [priority, label] : units) {
        EXPECT_TRUE(worker.Enqueue(priority, Make(label)));
    }
    EXPECT_EQ(worker.QueuedCount(), 5u);
    // The target starts with one hold of its own, and the five queued units add one each.
    EXPECT_EQ(target.HoldCount(), 6); // one hold per queued unit
    worker.Resume();
    // Deletion is the last step for a unit, so five deletions mean that all runs and releases are
    // in the journal as well.
    ASSERT_TRUE(testing::WaitUntil([&] { return journal.Count("delete") == 5; }));
    EXPECT_EQ(journal.Only("run"), (Labels{"9a", "9b", "5a", "5b", "1"}));
    // Each unit runs, is released, then deleted, before the next one runs.
    const Labels expectedTail = {"run:9a", "release:9a", "delete:9a", "run:9b", "release:9b", "delete:9b"};
    // The first five entries are the acquires made while queueing, so the first run stands at
    // index 5. Two units with three entries each fill indices 5 to 10.
    Labels entries = journal.Entries();
    ASSERT_GE(entries.size(), 10u);
    EXPECT_EQ(Labels(entries.begin() + 5, entries.begin() + 11), expectedTail);
    EXPECT_EQ(worker.QueuedCount(), 0u);
    EXPECT_EQ(target.HoldCount(), 1);
    worker.Stop();
    EXPECT_TRUE(Finished(worker));
    EXPECT_EQ(worker.ExitCode(), 0u);
}

TEST_F(QueueDrivenThreadTest, UnitsQueuedWhileTheWorkerIsBusyRunAfterIt)
{
    QueueDrivenThread worker;
    // A manual-reset event that starts unsignalled: the busy unit blocks on it until the test sets
    // it.
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    worker.Resume();
    ASSERT_TRUE(worker.Enqueue(1, Make("busy", Fault::None, [&] { WaitForSingleObject(go, INFINITE); })));
    // Makes sure the worker is already inside the busy unit. Otherwise that unit might still be
    // queued, and the count below would be 3 instead of 2.
    ASSERT_TRUE(testing::WaitUntilBlocked(go));
    ASSERT_TRUE(worker.Enqueue(1, Make("second")));
    ASSERT_TRUE(worker.Enqueue(2, Make("third")));
    EXPECT_EQ(worker.QueuedCount(), 2u);
    SetEvent(go);
    ASSERT_TRUE(testing::WaitUntil([&] { return journal.Count("delete") == 3; }));
    EXPECT_EQ(journal.Only("run"), (Labels{"busy", "third", "second"}));
    worker.Stop();
    CloseHandle(go);
}

TEST_F(QueueDrivenThreadTest, RefusedUnitsAreNeitherQueuedReleasedNorDeleted)
{
    struct Case
    {
        const char* name;
        bool nullUnit;
        bool targetGone;
        bool stopped;
    };
    const Case cases[] = {
        {"target at hold 0", false, true, false},
        {"after Stop", false, false, true},
        {"null unit", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lockable localTarget;
        Journal localJournal;
        QueueDrivenThread worker;
        worker.Resume();
        if (c.targetGone) {
            // Drops the target's only hold, which takes the count to 0, and from there it grants
            // no new ones.
            localTarget.DropHold();
        }
        if (c.stopped) {
            worker.Stop();
        }
        Unit* unit = c.nullUnit ? nullptr : new Unit(localTarget, localJournal, "refused");
        EXPECT_FALSE(worker.Enqueue(3, unit));
        EXPECT_EQ(worker.QueuedCount(), 0u);
        worker.Stop();
        ASSERT_TRUE(Finished(worker));
        // After a stop the unit's target is not even asked.
        Labels expected;
        if (c.targetGone) {
            expected = {"acquire:refused"};
        }
        // Has to be compared before the unit is deleted below, because its destructor adds an
        // entry of its own.
        EXPECT_EQ(localJournal.Entries(), expected);
        EXPECT_EQ(localTarget.HoldCount(), c.targetGone ? 0 : 1);
        delete unit; // still its creator's
    }
}

TEST_F(QueueDrivenThreadTest, StopDiscardsWaitingUnitsWithoutRunningThem)
{
    {
        QueueDrivenThread worker; // never resumed: nothing runs
        for (const char* label : {"a", "b", "c"}) {
            ASSERT_TRUE(worker.Enqueue(4, Make(label)));
        }
        // A release that throws in the middle of discarding must not keep the unit from being
        // deleted or leave its hold behind.
        ASSERT_TRUE(worker.Enqueue(4, Make("throws on release", Fault::ReleaseThrows)));
        EXPECT_EQ(target.HoldCount(), 5);
        // The queue is empty and the holds are gone as soon as Stop returns, although the worker's
        // thread never ran a unit.
        worker.Stop();
        EXPECT_EQ(worker.QueuedCount(), 0u);
        EXPECT_EQ(target.HoldCount(), 1);
        Unit* late = Make("late");
        EXPECT_FALSE(worker.Enqueue(4, late));
        EXPECT_EQ(journal.Count("acquire"), 4u); // a stopped worker does not ask
        delete late; // still its creator's
    }
    // Checked after the worker is gone, so anything its destructor might still run, release or
    // delete would show up here.
    EXPECT_EQ(journal.Count("run"), 0u);
    EXPECT_EQ(journal.Only("release"), (Labels{"a", "b", "c", "throws on release"}));
    EXPECT_EQ(journal.Only("delete"), (Labels{"a", "b", "c", "throws on release", "late"}));
}

TEST_F(QueueDrivenThreadTest, AFailingUnitIsReleasedAndDeletedAndTheNextStillRuns)
{
    struct Case
    {
        const char* name;
        Fault fault;
    };
    const Case cases[] = {
        {"invoke throws", Fault::InvokeThrows},
        {"release throws", Fault::ReleaseThrows},
        {"both throw", Fault::BothThrow},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Journal localJournal;
        Lockable localTarget;
        QueueDrivenThread worker;
        // The failing unit gets the higher priority and therefore runs first. That the good one
        // runs at all shows that the worker survived the exception.
        ASSERT_TRUE(worker.Enqueue(9, new Unit(localTarget, localJournal, "bad", c.fault)));
        ASSERT_TRUE(worker.Enqueue(1, new Unit(localTarget, localJournal, "good")));
        worker.Resume();
        ASSERT_TRUE(testing::WaitUntil([&] { return localJournal.Count("delete") == 2; }));
        EXPECT_EQ(localJournal.Only("run"), (Labels{"bad", "good"}));
        EXPECT_EQ(localJournal.Only("release"), (Labels{"bad", "good"}));
        EXPECT_EQ(localTarget.HoldCount(), 1);
        worker.Stop();
        ASSERT_TRUE(Finished(worker));
    }
}

TEST_F(QueueDrivenThreadTest, StopFromInsideAUnitReturnsAndEndsTheWorker)
{
    QueueDrivenThread worker;
    std::atomic<bool> stopReturned{false};
    ASSERT_TRUE(worker.Enqueue(5, Make("stopper", Fault::None, [&] {
                                   // Stop is called on the worker's own thread here. If it waited
                                   // for that thread to end, it would wait for itself and never
                                   // return.
                                   worker.Stop();
                                   stopReturned = true;
                               })));
    ASSERT_TRUE(worker.Enqueue(1, Make("discarded")));
    worker.Resume();
    ASSERT_TRUE(Finished(worker));
    EXPECT_TRUE(stopReturned.load());
    EXPECT_EQ(journal.Only("run"), (Labels{"stopper"}));
    // The waiting unit is deleted first: Stop discards the queue while the stopper is still
    // running, and the stopper goes only after its own run has ended.
    EXPECT_EQ(journal.Only("delete"), (Labels{"discarded", "stopper"}));
    EXPECT_EQ(target.HoldCount(), 1);
    Unit* late = Make("late");
    EXPECT_FALSE(worker.Enqueue(1, late));
    delete late;
}

TEST_F(QueueDrivenThreadTest, DestroyingTheWorkerStopsItAndDiscardsItsQueue)
{
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    {
        QueueDrivenThread worker;
        worker.Resume();
        ASSERT_TRUE(worker.Enqueue(1, Make("busy", Fault::None, [&] { WaitForSingleObject(go, INFINITE); })));
        ASSERT_TRUE(testing::WaitUntilBlocked(go));
        ASSERT_TRUE(worker.Enqueue(1, Make("waiting")));
        // Lets the busy unit go before the block ends. The checks after the block need it to be
        // released and deleted by the time the destructor returns.
        SetEvent(go);
    }
    // Whether "waiting" ran depends on who got to it first; each unit was released
    // and deleted exactly once either way.
    Labels released = journal.Only("release");
    Labels deleted = journal.Only("delete");
    // Sorted because the order depends on timing: the waiting unit may be discarded before the
    // busy one has finished.
    std::sort(released.begin(), released.end());
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(released, (Labels{"busy", "waiting"}));
    EXPECT_EQ(deleted, (Labels{"busy", "waiting"}));
    EXPECT_EQ(target.HoldCount(), 1);
    CloseHandle(go);
}

TEST(QueueDrivenThreadMainTest, AnExceptionFromTheLoopIsPrintedAndEndsTheBody)
{
    class Failing : public QueueDrivenThread
    {
    public:
        explicit Failing(bool qoxmsg) : qoxmsg_(qoxmsg) {}

    protected:
        // Throws without taking anything from the queue, so the unit that woke the loop is still
        // there for the destructor to discard.
        void ProcessQueue() override
        {
            if (qoxmsg_) {
                throw QOXmsg("queue broke");
            }
            throw 1;
        }

    private:
        bool qoxmsg_;
    };
    struct Case
    {
        bool qoxmsg;
        std::string text;
    };
    const Case cases[] = {
        {true, "\nException caught int QueueDrivenThread::main() -\n    queue broke\n"},
        {false, "\nException caught int QueueDrivenThread::main() -\n    Unknown Exception\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Lockable target;
        Journal journal;
        ::testing::internal::CaptureStdout();
        {
            Failing worker(c.qoxmsg);
            worker.Resume();
            // The loop body runs only once there is a unit, so this is what sets off the
            // exception.
            EXPECT_TRUE(worker.Enqueue(1, new Unit(target, journal, "wakes")));
            EXPECT_TRUE(Finished(worker));
            // The exception ends the thread's body but doesn't leave it; the thread finishes
            // normally, with exit code 0.
            EXPECT_EQ(worker.ExitCode(), 0u);
        }
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.text);
        EXPECT_EQ(journal.Only("delete"), (Labels{"wakes"})); // discarded by the destructor
        EXPECT_EQ(journal.Count("run"), 0u);
    }
}

} // namespace
