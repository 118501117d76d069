/*
 * Tests pointers that hold a handle and a share in an object list instead of an object's address.
 * Using one locks the list, looks up the handle and checks the class of what it finds, so a
 * removed object or one of the wrong class shows at the moment of use and not when the pointer is
 * made. Guard returns a pointer that keeps the lock for as long as it lives, and the last test
 * relies on that to make a second thread wait.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "kyr/objects/kyrptrs.h"
#include "testing/Wait.h"

namespace
{

// The expected text is the message and the source name run together, with nothing between them.
const char* const kNullObject = "NULL POINTERkyr/objects/kyrptrs";

// A list with module 5, register 16 (a bounded one) and the node object 2.
TimedKyrObjListPtrWithSave MakeTree()
{
    auto* list = new ObjList();
    list->Insert(2, new KYRObj(2, 1, 0, "Node"));
    list->Insert(5, new ModuleObj(5, 520, 2, "CNT1"));
    list->Insert(16, new BoundedObj(16, 23, 5, "Value"));
    return TimedKyrObjListPtrWithSave(30, list);
}

// Turns the outcome of a use into text, so tables and comparisons can treat success and failure
// alike. Exceptions other than QOXmsg pass through and fail the test.
std::string Thrown(const std::function<void()>& use)
{
    try {
        use();
    } catch (const QOXmsg& e) {
        return std::string(e.Text().View());
    }
    return "no exception";
}

bool FinishesOnAnotherThread(std::function<void()> work)
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ended = done->get_future();
    // The thread is detached so that work stuck on a lock makes this return false after the time
    // limit instead of hanging in a join. The promise is shared because the thread may outlive
    // this call.
    std::thread([work = std::move(work), done] {
        work();
        done->set_value();
    }).detach();
    return ended.wait_for(testing::kDefaultWaitBound) == std::future_status::ready;
}

TEST(KYRPtrTest, ClassTestsDecideWhatAUseFinds)
{
    const TimedKyrObjListPtrWithSave tree = MakeTree();
    const struct
    {
        uint32_t handle;
        bool asObject, asModule, asRegister, asBounded, asEnum;
    } cases[] = {
        {2, true, false, false, false, false},
        {5, true, true, false, false, false},
        {16, true, false, true, true, false},
        {99, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.asObject, KYRPtr<KYRObj*>(c.handle, tree).Get() != nullptr) << c.handle;
        EXPECT_EQ(c.asModule, KYRPtr<ModuleObj*>(c.handle, tree).Get() != nullptr) << c.handle;
        EXPECT_EQ(c.asRegister, KYRPtr<RegisterObj*>(c.handle, tree).Get() != nullptr) << c.handle;
        EXPECT_EQ(c.asBounded, KYRPtr<BoundedObj*>(c.handle, tree).Get() != nullptr) << c.handle;
        EXPECT_EQ(c.asEnum, KYRPtr<EnumObj*>(c.handle, tree).Get() != nullptr) << c.handle;
        const KYRPtr<ModuleObj*> module(c.handle, tree);
        const std::string expected = c.asModule ? "no exception" : kNullObject;
        // Get returns null for an absent handle or a wrong class, while the arrow operator throws
        // for the same cases.
        EXPECT_EQ(expected, Thrown([&] { (void)module->setupCount; })) << c.handle;
    }
    // The found object is the list's own.
    EXPECT_EQ(tree.Lock()->Find(5), KYRPtr<ModuleObj*>(5, tree).Get());
    EXPECT_EQ("CNT1", KYRPtr<ModuleObj*>(5, tree)->name);
}

TEST(KYRPtrTest, RemovedObjectsAndConversionsShowAtUse)
{
    const TimedKyrObjListPtrWithSave tree = MakeTree();
    const KYRPtr<RegisterObj*> value(16, tree);
    EXPECT_EQ(2u, tree.Get()->Count());
    // Object 16 is not a module, yet the conversion succeeds: it only takes over the handle and
    // another share in the list, raising the count from 2 to 3. The class is tested at use.
    const KYRPtr<ModuleObj*> converted(value);
    EXPECT_EQ(3u, tree.Get()->Count());
    EXPECT_EQ(16u, converted.Handle());
    EXPECT_EQ(tree.Get(), converted.List().Get());
    EXPECT_EQ(kNullObject, Thrown([&] { (void)converted->state; }));
    const KYRPtr<KYRObj*> plain = converted.ToObjPtr();
    EXPECT_EQ(16u, plain.Handle());
    EXPECT_EQ("Value", plain->name);

    // The removed object stays alive in this variable, so the failures below come from the lookup
    // in the list and not from a destroyed object.
    std::unique_ptr<KYRObj> removed = tree.Lock()->Remove(16);
    EXPECT_EQ(nullptr, value.Get());
    EXPECT_EQ(kNullObject, Thrown([&] { (void)value->time; }));
    EXPECT_EQ(kNullObject, Thrown([&] { (void)plain->name; }));
}

TEST(KYRPtrTest, EmptyListThrowsNullPointerAndFreesTheLocks)
{
    // One pointer has no list holder at all, the other has a holder with a null list; both must
    // fail with the same text.
    const TimedKyrObjListPtrWithSave lists[] = {TimedKyrObjListPtrWithSave(nullptr),
                                                TimedKyrObjListPtrWithSave(30, nullptr)};
    for (const TimedKyrObjListPtrWithSave& list : lists) {
        const KYRPtr<RegisterObj*> pointer(16, list);
        EXPECT_EQ("Null pointertools/utils/acquire2", Thrown([&] { (void)pointer->time; }));
        // Here even Get throws, unlike the case of an unknown handle in a real list, where it
        // returns null.
        EXPECT_EQ("Null pointertools/utils/acquire2", Thrown([&] { pointer.Get(); }));
        // Runs on another thread because the same thread could enter a lock it still holds. If a
        // throw had left one locked, the work would not finish in time.
        EXPECT_TRUE(FinishesOnAnotherThread([&] {
            EXPECT_THROW(pointer.Guard(), QOXmsg);
            TimedKyrObjListPtrWithSave fresh(30, new ObjList());
        }));
    }
}

TEST(KYRPtrTest, UsesOfOneListSerialiseAndOtherListsRunBeside)
{
    const TimedKyrObjListPtrWithSave tree = MakeTree();
    const TimedKyrObjListPtrWithSave other = MakeTree();
    std::atomic<bool> releasing{false};
    bool sawRelease = false;
    std::thread second;
    {
        // The KYRPtr is a temporary and is gone after this line, so the guard itself has to keep
        // the list locked until the end of the block.
        const GuardedRWPointer<ModuleObj*> held = KYRPtr<ModuleObj*>(5, tree).Guard();
        // Same thread, same list: no wait.
        EXPECT_EQ("Value", KYRPtr<RegisterObj*>(16, tree)->name);
        const GuardedRWPointer<ModuleObj*> copy(held);
        EXPECT_EQ(held.Get(), copy.Get());
        EXPECT_TRUE(FinishesOnAnotherThread([&] { EXPECT_EQ("CNT1", KYRPtr<ModuleObj*>(5, other)->name); }));
        second = std::thread([&] {
            const uint32_t count = KYRPtr<ModuleObj*>(5, tree)->setupCount;
            (void)count;
            sawRelease = releasing.load();
        });
        // Waits until the second thread is really blocked on the list. Otherwise the flag could be
        // set before that thread even tried, and the test would prove nothing.
        ASSERT_TRUE(testing::WaitUntilBlocked(tree.ListLock()->Section()));
        // Set while the guards still hold the lock, so the second thread reads true only if it had
        // to wait for them to go.
        releasing = true;
    }
    // The join also makes it valid to read sawRelease, a plain bool written by the other thread.
    second.join();
    EXPECT_TRUE(sawRelease);
}

} // namespace
