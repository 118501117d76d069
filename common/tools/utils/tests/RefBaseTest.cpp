/*
 * Checks the counted holders by watching when their objects die. The test types keep a reference
 * to a counter owned by the test and bump it in their destructor, so an object leaked, deleted
 * once or deleted twice gives a different number. IRefPtr works on objects that carry their own
 * count, RefPtr and RefAry keep it in a separate adapter, and ReferenceHandle keeps it in a
 * record. Counts are read while the holders are in scope, the deletion counter after they have
 * gone. Two tests repeat the checks across threads, with barriers to make the releases and
 * assignments overlap.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "QOStringText.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/RefBase.h"

namespace
{

// The counter is atomic because the threaded tests delete objects on other threads. It is held by
// reference, so it has to outlive every object made with it.
struct Tracked : RefBase
{
    explicit Tracked(std::atomic<int>& deletions) : deletions_(deletions) {}
    ~Tracked() override { ++deletions_; }
    std::atomic<int>& deletions_;
};

// Adds nothing of its own; it gives the tests a holder of a derived type to assign to a holder of
// the base.
struct DerivedTracked : Tracked
{
    using Tracked::Tracked;
};

TEST(RefBaseTest, HoldersCountAndTheLastReleaseDeletesOnce)
{
    std::atomic<int> deletions{0};
    auto* object = new Tracked(deletions);
    // A new object starts at 0 and not 1: creating it is not holding it, and the first holder
    // brings the count to 1.
    EXPECT_EQ(object->RefCount(), 0u);
    {
        IRefPtr<Tracked> first(object);
        EXPECT_EQ(object->RefCount(), 1u);
        {
            IRefPtr<Tracked> copy(first);
            IRefPtr<Tracked> assigned;
            assigned = first;
            EXPECT_EQ(object->RefCount(), 3u);
            // A move hands over the count it finds. Before it the holders are first, copy and
            // assigned; after it they are first, moved and assigned, so the count stays 3 and copy
            // is null.
            IRefPtr<Tracked> moved(std::move(copy));
            EXPECT_TRUE(copy.IsNull());
            EXPECT_EQ(object->RefCount(), 3u);
        }
        EXPECT_EQ(object->RefCount(), 1u);
        EXPECT_EQ(deletions, 0);
    }
    EXPECT_EQ(deletions, 1);
}

TEST(RefBaseTest, AssignmentCountsTheNewObjectBeforeReleasingTheOld)
{
    struct Case
    {
        const char* name;
        void (*assign)(IRefPtr<Tracked>& holder);
    };
    const Case cases[] = {
        {"holder to itself",
         [](IRefPtr<Tracked>& h) {
             IRefPtr<Tracked>& alias = h;
             h = alias;
         }},
        // Releasing first would delete the object before it is counted again.
        {"own raw pointer", [](IRefPtr<Tracked>& h) { h = h.Get(); }},
        {"copy of itself", [](IRefPtr<Tracked>& h) { h = IRefPtr<Tracked>(h); }},
    };
    for (const Case& c : cases) {
        std::atomic<int> deletions{0};
        IRefPtr<Tracked> holder(new Tracked(deletions));
        c.assign(holder);
        EXPECT_EQ(deletions, 0) << c.name;
        ASSERT_FALSE(holder.IsNull()) << c.name;
        // A count lost on the way would have deleted the object already; one too many would show 2
        // here and keep the object alive past the Reset below.
        EXPECT_EQ(holder->RefCount(), 1u) << c.name;
        holder.Reset();
        EXPECT_EQ(deletions, 1) << c.name;
    }
}

TEST(RefBaseTest, AssigningAnotherObjectReleasesTheOld)
{
    std::atomic<int> deletions{0};
    IRefPtr<Tracked> holder(new Tracked(deletions));
    IRefPtr<DerivedTracked> other(new DerivedTracked(deletions));
    // The old object had one holder and dies here. The derived object now has two, one through
    // each pointer type.
    holder = other;
    EXPECT_EQ(deletions, 1);
    EXPECT_EQ(holder.Get(), other.Get());
    EXPECT_EQ(other->RefCount(), 2u);
    // This takes the count from 2 to 1 and deletes nothing; the Reset after it takes away the last
    // holder.
    holder = nullptr;
    other.Reset();
    EXPECT_EQ(deletions, 2);
}

TEST(RefBaseTest, NullHoldersNeedNoObject)
{
    IRefPtr<Tracked> empty;
    IRefPtr<Tracked> copy(empty);
    IRefPtr<Tracked> assigned;
    assigned = empty;
    assigned = copy;
    IRefPtr<Tracked>& alias = empty;
    empty = alias;
    EXPECT_TRUE(empty.IsNull());
    EXPECT_TRUE(copy == nullptr);
    EXPECT_FALSE(static_cast<bool>(assigned));
    // The arrow operator itself throws on a null holder, before any member of the missing object
    // is touched.
    try {
        (void)empty->RefCount();
        FAIL() << "nothing thrown";
    } catch (const QOXmsg& e) {
        EXPECT_EQ(Str(e.Text()), "Null pointer");
    }
}

TEST(RefBaseTest, TwoThreadsReleasingTheLastTwoHoldersDeleteOnce)
{
    // Each round waits for all three threads twice, so its cost is the scheduler's:
    // 10,000 rounds took seven minutes on a loaded machine under ThreadSanitizer.
    constexpr int kRounds = 2000;
    std::atomic<int> deletions{0};
    IRefPtr<Tracked> slots[2];
    // Three parties: the two releasing threads and the test's own thread, which fills the slots.
    std::barrier sync(3);
    auto releaser = [&](int index) {
        for (int round = 0; round < kRounds; ++round) {
            // The first wait starts both resets together once the slots are filled. The second
            // keeps the test's thread away from the slots until both resets are done, so the slots
            // themselves need no lock.
            sync.arrive_and_wait();
            slots[index].Reset();
            sync.arrive_and_wait();
        }
    };
    std::thread a(releaser, 0);
    std::thread b(releaser, 1);
    bool allOnce = true;
    for (int round = 0; round < kRounds; ++round) {
        slots[0] = new Tracked(deletions);
        slots[1] = slots[0];
        sync.arrive_and_wait();
        sync.arrive_and_wait();
        // The result is gathered and not asserted here: leaving the loop early would strand the
        // two threads at the barrier and destroy thread objects that are still joinable, which
        // ends the process.
        allOnce = allOnce && deletions == round + 1;
    }
    a.join();
    b.join();
    EXPECT_TRUE(allOnce);
    EXPECT_EQ(deletions, kRounds);
}

TEST(RefBaseTest, ConcurrentAssignmentsOfOneHolderLoseNoCount)
{
    constexpr int kRounds = 10000;
    std::atomic<int> deletions{0};
    IRefPtr<Tracked> shared;
    std::barrier start(2);
    auto assigner = [&] {
        start.arrive_and_wait();
        for (int round = 0; round < kRounds; ++round) {
            IRefPtr<Tracked> mine(new Tracked(deletions));
            // Both threads assign to the same holder with no lock around it, so the assignment has
            // to swap the pointer and settle both counts by itself.
            shared = mine;
        }
    };
    std::thread a(assigner);
    std::thread b(assigner);
    a.join();
    b.join();
    ASSERT_FALSE(shared.IsNull());
    EXPECT_EQ(shared->RefCount(), 1u);
    // Two threads make 20,000 objects. The one assigned last still sits in the shared holder,
    // which leaves 19,999 deleted until the Reset.
    EXPECT_EQ(deletions, 2 * kRounds - 1);
    shared.Reset();
    EXPECT_EQ(deletions, 2 * kRounds);
}

TEST(RefBaseTest, RefPtrOfQOStringCreateAndAssign)
{
    EXPECT_TRUE(RefPtr<QOString>::Create(QOString("")).IsNull());
    EXPECT_EQ(RefPtr<QOString>::Create(QOString()).GetAdapter(), nullptr);

    QOString text("meter 7");
    RefPtr<QOString> held = RefPtr<QOString>::Create(text);
    ASSERT_FALSE(held.IsNull());
    // Create shares the string's text and does not copy the characters. The adapter's count covers
    // its holders alone, so it is 1 although text shares the same characters.
    EXPECT_TRUE(held->SharesWith(text));
    EXPECT_EQ(held.GetAdapter()->RefCount(), 1u);
    RefPtr<QOString> copy = held;
    EXPECT_EQ(held.GetAdapter()->RefCount(), 2u);
    EXPECT_EQ(copy.Get(), held.Get());

    QOString target("old");
    RefPtr<QOString>::Assign(target, held.Get());
    EXPECT_EQ(Str(target), "meter 7");
    // Assigning from a null pointer empties the target and does not throw.
    RefPtr<QOString>::Assign(target, nullptr);
    EXPECT_TRUE(target.IsEmpty());
}

// Has no count of its own, so RefPtr has to keep one beside it. A plain int is enough because its
// test runs on one thread.
struct Plain
{
    explicit Plain(int& deletions) : deletions_(deletions) {}
    ~Plain() { ++deletions_; }
    int& deletions_;
};

TEST(RefBaseTest, RefPtrAdapterDeletesItsObjectWithTheLastHolder)
{
    int deletions = 0;
    {
        RefPtr<Plain> first(new Plain(deletions));
        RefPtr<Plain> second = first;
        first.Reset();
        EXPECT_EQ(deletions, 0);
        EXPECT_FALSE(second.IsNull());
    }
    EXPECT_EQ(deletions, 1);

    // A null pointer still gets an adapter, so the adapter is there while the holder counts as
    // null and throws when dereferenced.
    RefPtr<Plain> adapterOfNothing(static_cast<Plain*>(nullptr));
    EXPECT_NE(adapterOfNothing.GetAdapter(), nullptr);
    EXPECT_TRUE(adapterOfNothing.IsNull());
    EXPECT_THROW((void)*adapterOfNothing, QOXmsg);
}

TEST(RefBaseTest, RefAryAdoptsTheArrayAndFreesItWithTheLastHolder)
{
    // Five letters and the terminator. The array belongs to the holder from Create on, so the test
    // must not delete it.
    char* text = new char[6];
    std::memcpy(text, "hello", 6);
    RefAry<char> first = RefAry<char>::Create(text);
    EXPECT_EQ(first.Get(), text);
    EXPECT_EQ(first.GetAdapter()->RefCount(), 1u);
    RefAry<char> second = first;
    EXPECT_EQ(second[4], 'o');
    first.Reset();
    EXPECT_STREQ(second.Get(), "hello");

    // The second element is the address of a local variable: the holder frees the array and must
    // leave what its elements point to alone.
    void** handles = new void* [2] { nullptr, &handles };
    RefAry<void*> table = RefAry<void*>::Create(handles);
    EXPECT_EQ(table[1], &handles);
    // Both arrays go with their holders; the leak checker sees anything left over.
}

struct CountedObject
{
    explicit CountedObject(int& deletions) : deletions_(deletions) {}
    virtual ~CountedObject() { ++deletions_; }
    int& deletions_;
};

TEST(RefBaseTest, ReferenceCountRecordsOwnTheirObjects)
{
    int deletions = 0;
    {
        ReferenceHandle<CountedObject> holder;
        auto* object = new CountedObject(deletions);
        ReferenceCount<CountedObject>::Create(holder, object);
        ASSERT_NE(holder.Record(), nullptr);
        EXPECT_EQ(holder.Get(), object);
        EXPECT_EQ(holder.Record()->Count(), 1u);
        ReferenceHandle<CountedObject> copy(holder);
        ReferenceHandle<CountedObject> assigned;
        assigned = copy;
        ReferenceHandle<CountedObject>& alias = assigned;
        assigned = alias;
        // Holder, copy and assigned make 3; the self-assignment through the alias neither adds nor
        // drops one.
        EXPECT_EQ(holder.Record()->Count(), 3u);
        holder.Reset();
        copy.Reset();
        EXPECT_EQ(deletions, 0);
        EXPECT_EQ(assigned.Record()->Count(), 1u);
    }
    EXPECT_EQ(deletions, 1);

    ReferenceHandle<CountedObject> ofNothing;
    // As with the adapter, a null object still gets a record, which Reset then gives up with no
    // object to delete.
    ReferenceCount<CountedObject>::Create(ofNothing, nullptr);
    EXPECT_NE(ofNothing.Record(), nullptr);
    EXPECT_TRUE(ofNothing.IsNull());
    EXPECT_THROW((void)ofNothing->deletions_, QOXmsg);
    ofNothing.Reset();

    // A record of nothing can be destroyed directly too.
    (new ReferenceCount<CountedObject>(nullptr))->Destroy();
    ReferenceCountBase::Release(nullptr);
}

// A named record that does more when the last reference goes.
struct LoggingReference : ReferenceCount<CountedObject>
{
    LoggingReference(CountedObject* object, int& destroys) : ReferenceCount(object), destroys_(destroys) {}
    void Destroy() override
    {
        // Counted before the base runs, since the base deletes the object and ends this record,
        // after which its members may not be used.
        ++destroys_;
        ReferenceCount::Destroy();
    }
    int& destroys_;
};

TEST(RefBaseTest, TheLastReleaseRunsTheRecordsDestroy)
{
    int deletions = 0;
    int destroys = 0;
    auto* object = new CountedObject(deletions);
    {
        ReferenceHandle<CountedObject> a(new LoggingReference(object, destroys), object);
        ReferenceHandle<CountedObject> b(a);
        a.Reset();
        EXPECT_EQ(destroys, 0);
    }
    EXPECT_EQ(destroys, 1);
    EXPECT_EQ(deletions, 1);
}

TEST(RefBaseTest, MemArrayOwnsItsBuffer)
{
    // A size of 0 gives a null pointer and not an empty allocation. Larger buffers start with
    // their elements zeroed, as the checks below show for characters and pointers.
    MemArray<char> none(0);
    EXPECT_EQ(none.Get(), nullptr);
    MemArray<char> some(16);
    ASSERT_NE(some.Get(), nullptr);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(some[i], 0);
    }
    MemArray<const char*> pointers(3);
    EXPECT_EQ(pointers[2], nullptr);
}

} // namespace
