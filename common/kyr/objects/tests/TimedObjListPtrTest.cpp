/*
 * Tests shared handles to object lists: how they count, lock, release and reload. A handle refers
 * to a counted target that owns the list; Lock() returns a guard that holds that list's lock while
 * it lives, and a process-wide registry, AllTimedPtrs, keeps track of the targets. The tests of
 * blocking start a second thread and wait until it is really stuck before going on, so no fixed
 * sleep decides the result.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "kyr/objects/KYRObj.h"
#include "kyr/objects/ObjList.h"
#include "kyr/objects/TimedObjListPtr.h"
#include "kyr/objects/TreeTextParser.h"
#include "testing/StderrCapture.h"
#include "testing/Wait.h"

namespace
{

// Atomic because the last release may happen on another thread; the test that reads it sets it to
// zero first.
std::atomic<int> g_destroyed{0};

// Counts its destructions, so a test sees when its list is deleted.
class CountedObj : public KYRObj
{
public:
    explicit CountedObj(uint32_t handle) : KYRObj(handle, 1, 0, "counted") {}
    ~CountedObj() override { ++g_destroyed; }
};

ObjList* ListOf(std::initializer_list<uint32_t> handles)
{
    auto* list = new ObjList();
    for (uint32_t handle : handles) {
        list->Insert(handle, new CountedObj(handle));
    }
    return list;
}

// A list pointer whose saved image a test stores.
class ImageListPtr : public TimedObjListPtrWithSave
{
public:
    ImageListPtr() : TimedObjListPtrWithSave(30, nullptr) {}
    void SetImage(const std::string& text) { SetSavedImage(text.data(), text.size()); }
};

// Returns the text of a QOXmsg so that callers compare one string; an exception of another type
// passes on to the test.
std::string ExpectThrows(const std::function<void()>& use)
{
    try {
        use();
    } catch (const QOXmsg& e) {
        return std::string(e.Text().View());
    }
    return "no exception";
}

// Runs work on another thread; true when it ended within the bound.
// A thread that does not end is left behind, so that the test fails instead of hanging.
bool FinishesOnAnotherThread(std::function<void()> work)
{
    // The promise is shared because this function may give up and return while the detached thread
    // still has to set it.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ended = done->get_future();
    std::thread([work = std::move(work), done] {
        work();
        done->set_value();
    }).detach();
    return ended.wait_for(testing::kDefaultWaitBound) == std::future_status::ready;
}

TEST(TimedObjListPtrTest, NullListsAndEmptyHandlesThrowAndLeaveTheLocksFree)
{
    // Two ways to be empty: a target without a list, and no target at all. Lock() succeeds on
    // both, and the throw comes from using the guard's arrow; ListLock() is null only for the
    // second.
    const TimedKyrObjListPtrWithSave handles[] = {TimedKyrObjListPtrWithSave(30, nullptr),
                                                  TimedKyrObjListPtrWithSave(nullptr)};
    for (const TimedKyrObjListPtrWithSave& handle : handles) {
        EXPECT_EQ("Null pointertools/utils/acquire2", ExpectThrows([&] { handle.Lock()->Entries(); }));
        EXPECT_EQ(handle.IsNull(), handle.Lock().ListLock() == nullptr);
        // Neither the list lock nor the process-wide lock is still held.
        EXPECT_TRUE(FinishesOnAnotherThread([&] {
            {
                const GuardedKYRObjListPtr guard = handle.Lock();
            }
            TimedKyrObjListPtrWithSave another(30, new ObjList());
        }));
    }
}

TEST(TimedObjListPtrTest, GuardsNestInOneThreadAndSerialiseTwo)
{
    const TimedKyrObjListPtrWithSave handle(30, ListOf({4}));
    std::atomic<bool> releasing{false};
    bool sawRelease = false;
    std::thread second;
    {
        const GuardedKYRObjListPtr outer = handle.Lock();
        const GuardedKYRObjListPtr inner = handle.Lock();
        const GuardedKYRObjListPtr copy(inner);
        EXPECT_EQ(outer->Find(4), inner->Find(4));
        EXPECT_EQ(handle.ListLock(), copy.ListLock());
        EXPECT_EQ(30u, handle.Get()->RemainingTime());
        // The second thread can lock only after outer, inner and copy are all gone. It is known to
        // be blocked before releasing is set, so a lock granted too early would read false.
        second = std::thread([&] {
            const GuardedKYRObjListPtr guard = handle.Lock();
            sawRelease = releasing.load();
        });
        ASSERT_TRUE(testing::WaitUntilBlocked(handle.ListLock()->Section()));
        releasing = true;
    }
    second.join();
    EXPECT_TRUE(sawRelease);
}

TEST(TimedObjListPtrTest, ListsInParallelAndTheLastReleaseWaitsForEveryGuard)
{
    g_destroyed = 0;
    const TimedKyrObjListPtrWithSave held(30, ListOf({1}));
    auto dropped = std::make_unique<TimedKyrObjListPtrWithSave>(30, ListOf({2, 3}));
    const TimedKyrObjListPtrWithSave& other = *dropped;
    std::thread dropper;
    {
        const GuardedKYRObjListPtr guard = held.Lock();
        // Another list is not held up by this guard.
        EXPECT_TRUE(FinishesOnAnotherThread([&] { EXPECT_EQ(2u, other.Lock()->Entries()); }));
        // The guard belongs to another list, yet dropping the last handle waits for it at the
        // process-wide semaphore. Only after the guard ends may objects 2 and 3 be destroyed,
        // which gives a count of 2; held keeps its own list alive.
        dropper = std::thread([&] { dropped.reset(); });
        ASSERT_TRUE(testing::WaitUntilBlocked(TimedObjListPtr::AllTimedPtrs::Instance().WritersSemaphore()));
        EXPECT_EQ(0, g_destroyed.load());
    }
    dropper.join();
    EXPECT_EQ(2, g_destroyed.load());
}

TEST(TimedObjListPtrTest, HandlesCountAndTheRegistryHoldsEachPointer)
{
    TimedObjListPtr::AllTimedPtrs& registry = TimedObjListPtr::AllTimedPtrs::Instance();
    TimedObjListPtrWithSave* target = nullptr;
    {
        const TimedKyrObjListPtrWithSave handle(0xFFFFFFFF, new ObjList());
        target = handle.Get();
        EXPECT_EQ(1u, target->Count());
        EXPECT_EQ(0xFFFFFFFFu, target->Timeout());
        EXPECT_EQ(1u, registry.Occurrences(target));
        {
            TimedKyrObjListPtrWithSave copy = handle;
            EXPECT_EQ(2u, target->Count());
            // The move takes over the count of copy and leaves it null, so the count stays at 2
            // instead of reaching 3.
            const TimedKyrObjListPtrWithSave moved = std::move(copy);
            EXPECT_TRUE(copy.IsNull());
            EXPECT_EQ(2u, target->Count());
        }
        EXPECT_EQ(1u, target->Count());
    }
    // No handle is left, so target serves as a key to look up and must not be dereferenced.
    EXPECT_EQ(0u, registry.Occurrences(target));
}

TEST(TimedObjListPtrTest, SavedImageIsReadBackOnce)
{
    const std::string good = "REVISION = 1005\nsaved_as_KYR\n0x2\nclassid = KYR\nparent = 0\nname = <1>a\n$\n";
    const struct
    {
        std::string image;
        size_t entries;
        bool messages;
    } cases[] = {{good, 1, false}, {"not a tree", 0, true}, {"$\n", 0, true}};
    // The first Lock() parses the image and drops it, even when the text is refused; in that case
    // the list is empty and the messages go to stderr. The second Lock() finds the same list
    // without an image.
    for (const auto& c : cases) {
        auto* target = new ImageListPtr();
        const TimedKyrObjListPtrWithSave handle(target);
        target->SetImage(c.image);
        testing::StderrCapture capture;
        EXPECT_EQ(c.entries, handle.Lock()->Entries()) << c.image;
        EXPECT_FALSE(target->HasSavedImage());
        EXPECT_EQ(c.messages, !capture.Text().empty()) << capture.Text();
        EXPECT_EQ(c.entries, handle.Lock()->Entries());
    }
}

TEST(TimedObjListPtrTest, NotQuotableImageChangesNothing)
{
    auto* target = new ImageListPtr();
    const TimedKyrObjListPtrWithSave handle(target);
    target->SetImage("REVISION = 1005\nsaved_as_Register\n0x9\nclassid = Numeric_Register\nparent = 0\n"
                     "name = <1>R\nvalue = \"a\\q\"\n$\n");
    // Unlike a refused text, this error keeps the image, so a second attempt throws again. The
    // other thread then shows that no lock stayed behind.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_THROW(handle.Lock(), NotQuotable);
        EXPECT_TRUE(target->HasSavedImage());
    }
    EXPECT_TRUE(FinishesOnAnotherThread([&] { EXPECT_THROW(handle.Lock(), NotQuotable); }));
}

TimedKyrObjListPtrWithSave& OwnTree()
{
    // The handle is allocated and not deleted, so its destructor does not run at process exit.
    static TimedKyrObjListPtrWithSave* const tree = new TimedKyrObjListPtrWithSave(nullptr);
    return *tree;
}

TimedKyrObjListPtrWithSave OwnTreeCopy()
{
    return OwnTree();
}

TEST(TimedObjListPtrTest, DefaultHandleSharesTheInstalledTree)
{
    {
        const TimedKyrObjListPtrWithSave none;
        EXPECT_TRUE(none.IsNull());
        EXPECT_EQ("Null pointertools/utils/acquire2", ExpectThrows([&] { none.Lock()->Entries(); }));
    }
    SetOwnTreeSource(&OwnTreeCopy);
    {
        // Installed, but before the tree is loaded.
        const TimedKyrObjListPtrWithSave early;
        EXPECT_TRUE(early.IsNull());
    }
    OwnTree() = TimedKyrObjListPtrWithSave(0xFFFFFFFF, ListOf({2}));
    {
        const TimedKyrObjListPtrWithSave shared;
        EXPECT_EQ(OwnTree().Get(), shared.Get());
        EXPECT_EQ(2u, shared.Get()->Count());
        EXPECT_EQ(1u, shared.Lock()->Entries());
    }
    EXPECT_EQ(1u, OwnTree().Get()->Count());
    // The source is process-wide, so it is taken away before the tree is cleared, and later
    // default handles are null again.
    SetOwnTreeSource(nullptr);
    OwnTree() = TimedKyrObjListPtrWithSave(nullptr);
    EXPECT_TRUE(TimedKyrObjListPtrWithSave().IsNull());
}

} // namespace
