/*
 * Exercises a handle-keyed object tree through its writer, reader and iterator, mostly on one
 * small three-object tree. The parameterised cases insert a register, then compare the result or
 * exception text, what the tree holds and the parent module's two handle lists. The other tests
 * cover null input, an empty tree, two trees sharing one list, and a writer waiting for readers.
 * Locks are held by scope, so the inner braces decide when they are released.
 */
#include "meterbridge/maps/TranslationTree.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kyr/objects/KYRReg.h"
#include "testing/Wait.h"
#include "tools/utils/QOXmsg.h"

namespace
{

constexpr uint32_t kManager = 2;
constexpr uint32_t kModule = 10;
constexpr uint32_t kRegister = 20;

// Manager 2, its module 10 (which lists 21 among its setups) and register 20.
IRefPtr<TranslationTree> SmallTree()
{
    auto* list = new ObjList;
    list->Insert(kManager, new ManagerObj(kManager, 1, 0, "manager"));
    auto* module = new ModuleObj(kModule, 2, kManager, "module");
    // No object 21 exists here although the module lists it. Inserting 21 as a setup therefore
    // gets past the duplicate-handle check and reaches the already-listed failure.
    module->setups = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{21});
    list->Insert(kModule, module);
    list->Insert(kRegister, new RegisterObj(kRegister, 22, kModule, "register"));
    list->SetTreeRevision("small");
    return IRefPtr<TranslationTree>(new TranslationTree(list));
}

ModuleObj& Module(const IRefPtr<TranslationTree>& tree)
{
    KYRObj* object = nullptr;
    EXPECT_TRUE(tree->Find(kModule, object));
    return dynamic_cast<ModuleObj&>(*object);
}

std::vector<uint32_t> Listed(const std::unique_ptr<std::vector<uint32_t>>& list)
{
    return list ? *list : std::vector<uint32_t>{};
}

struct InsertCase
{
    const char* name;
    uint32_t handle;
    uint32_t parent;
    bool asOutput;
    bool inserted; // the result when nothing throws
    const char* failure; // the exception text, or null
    bool stored; // the list holds the new object afterwards
    std::vector<uint32_t> outputs;
    std::vector<uint32_t> setups;
};

void PrintTo(const InsertCase& c, std::ostream* os)
{
    *os << c.name;
}

class TreeInsert : public ::testing::TestWithParam<InsertCase>
{
};

TEST_P(TreeInsert, ChangesTheListAndTheParentAsTheRulesSay)
{
    const InsertCase& c = GetParam();
    IRefPtr<TranslationTree> tree = SmallTree();
    auto* object = new RegisterObj(c.handle, 22, c.parent, "new");
    std::optional<std::string> failure;
    bool result = false;
    {
        // The writer lives in its own block and the exception is caught inside it, so the writer
        // is gone before the checks below query the tree.
        TranslationTreeWriter writer(tree);
        try {
            result = writer.Insert(object, c.asOutput);
        } catch (const QOXmsg& e) {
            failure = e.Text().Data();
        }
    }
    if (c.failure) {
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(*failure, c.failure);
    } else {
        EXPECT_FALSE(failure.has_value()) << *failure;
        EXPECT_EQ(result, c.inserted);
    }
    KYRObj* found = nullptr;
    // DuplicateHandle is the case behind the second operand: nothing new is stored, yet handle 20
    // must still be found because SmallTree put a register there.
    ASSERT_EQ(tree->Find(c.handle, found), c.stored || c.handle == kRegister);
    if (c.stored) {
        EXPECT_EQ(found, object);
        EXPECT_EQ(found->objectList, tree->Holder().Get());
    } else {
        EXPECT_NE(found, object);
        // A refused object was not taken over by the list, so the test still has to free it.
        delete object;
    }
    EXPECT_EQ(Listed(Module(tree).outputs), c.outputs);
    EXPECT_EQ(Listed(Module(tree).setups), c.setups);
}

// In the three throwing cases stored is true: the exception arrives after the object has entered
// the list, and the insert is not rolled back. A parent that exists but is a register, handle 20,
// gives the same text as a missing one.
const InsertCase kInsertCases[] = {
    {"AsOutput", 30, kModule, true, true, nullptr, true, {30}, {21}},
    {"AsSetup", 30, kModule, false, true, nullptr, true, {}, {21, 30}},
    {"UnderTheManager", 30, kManager, true, true, nullptr, true, {}, {21}},
    {"DuplicateHandle", kRegister, kModule, true, false, nullptr, false, {}, {21}},
    {"MissingParent",
     30,
     99,
     true,
     false,
     "KYR object with handle 30 references parent object with handle 99 not in TranslationTree.",
     true,
     {},
     {21}},
    {"ParentIsARegister",
     30,
     kRegister,
     true,
     false,
     "KYR object with handle 30 references parent object with handle 20 not in TranslationTree.",
     true,
     {},
     {21}},
    {"SetupAlreadyListed",
     21,
     kModule,
     false,
     false,
     "Parent object with handle 10 already references newly inserted object with handle 21",
     true,
     {},
     {21}},
};

INSTANTIATE_TEST_SUITE_P(Cases, TreeInsert, ::testing::ValuesIn(kInsertCases),
                         [](const ::testing::TestParamInfo<InsertCase>& info) { return std::string(info.param.name); });

TEST(TranslationTree, NullInsertIsRefusedAndTwoOutputsKeepTheirOrder)
{
    IRefPtr<TranslationTree> tree = SmallTree();
    {
        TranslationTreeWriter writer(tree);
        EXPECT_FALSE(writer.Insert(nullptr, true));
        // 41 goes in before 40, so a list sorted by handle would fail the order check below.
        EXPECT_TRUE(writer.Insert(new RegisterObj(41, 22, kModule, "b"), true));
        EXPECT_TRUE(writer.Insert(new RegisterObj(40, 22, kModule, "a"), true));
    }
    EXPECT_EQ(Listed(Module(tree).outputs), (std::vector<uint32_t>{41, 40}));
    EXPECT_EQ(tree->Count(), 5u);
}

TEST(TranslationTree, AnEmptyTreeFindsNothingAndLeavesThePointer)
{
    IRefPtr<TranslationTree> tree(new TranslationTree);
    EXPECT_EQ(tree->Count(), 0u);
    // A marker address that is compared but never dereferenced; a failed Find has to leave it as
    // it was.
    KYRObj* object = reinterpret_cast<KYRObj*>(uintptr_t(0x1234));
    for (uint32_t handle : {0u, 1u, 0xFFFFFFFFu}) {
        EXPECT_FALSE(tree->Find(handle, object));
        EXPECT_FALSE(tree->Contains(handle));
    }
    EXPECT_EQ(object, reinterpret_cast<KYRObj*>(uintptr_t(0x1234)));
    EXPECT_TRUE(tree->Name().IsEmpty());
}

TEST(TranslationTree, TreesOnOneHolderShareTheListNotTheLock)
{
    IRefPtr<TranslationTree> first = SmallTree();
    IRefPtr<TranslationTree> second(new TranslationTree(first->Holder()));
    EXPECT_NE(first->Identity(), second->Identity());
    EXPECT_EQ(second->Count(), 3u);
    EXPECT_STREQ(second->Name().Data(), "small");
    {
        // A writer on one tree does not stop readers of the other.
        TranslationTreeWriter writer(first);
        std::atomic<bool> counted{false};
        std::thread reader([&] {
            second->Count();
            counted = true;
        });
        EXPECT_TRUE(testing::WaitUntil([&] { return counted.load(); }));
        // The reader has to be finished before the insert: the two trees have separate locks, so
        // the writer on first would not keep it off the shared list.
        reader.join();
        EXPECT_TRUE(writer.Insert(new RegisterObj(30, 22, kModule, "new"), true));
    }
    EXPECT_TRUE(second->Contains(30));
    // Dropping the first tree shows that the second keeps the shared list and its objects alive
    // through the holder.
    first = nullptr;
    KYRObj* object = nullptr;
    ASSERT_TRUE(second->Find(kRegister, object));
    EXPECT_STREQ(object->name.Data(), "register");
}

TEST(TranslationTree, AReaderAndCountOnOneThreadDoNotBlockAWriterElsewhereWaits)
{
    IRefPtr<TranslationTree> tree = SmallTree();
    std::atomic<bool> writing{false};
    std::thread writerThread;
    {
        TranslationTreeReader reader(tree);
        // Count is called while this thread already holds the read lock, so nested reading must
        // not block.
        EXPECT_EQ(tree->Count(), 3u);
        EXPECT_TRUE(reader.Contains(kModule));
        writerThread = std::thread([&] {
            TranslationTreeWriter writer(tree);
            writing = true;
        });
        // Waits until the writer is really blocked on the lock; without this, writing could be
        // false merely because the thread had not started yet.
        ASSERT_TRUE(testing::WaitUntilBlocked(tree->Lock().NoReadersHandle()));
        EXPECT_FALSE(writing.load());
        EXPECT_EQ(reader.Count(), 3u);
    }
    // Joined only after the reader's block has ended, since the writer cannot proceed while the
    // reader is alive and a join inside would wait for ever.
    writerThread.join();
    EXPECT_TRUE(writing.load());
}

TEST(TranslationTree, TheIteratorWalksEveryObjectUnderTheReadLock)
{
    IRefPtr<TranslationTree> tree = SmallTree();
    std::vector<uint32_t> handles;
    {
        TreeIterator it = OpenTreeIterator(tree);
        // The iterator itself holds the read lock: one reader thread is counted while it lives and
        // none once its block ends.
        EXPECT_EQ(tree->Lock().ReaderThreads(), 1u);
        for (; !it.AtEnd(); it.Next()) {
            EXPECT_EQ(it.Object()->handle, it.Handle());
            handles.push_back(it.Handle());
        }
    }
    std::sort(handles.begin(), handles.end());
    EXPECT_EQ(handles, (std::vector<uint32_t>{kManager, kModule, kRegister}));
    EXPECT_EQ(tree->Lock().ReaderThreads(), 0u);
}

TEST(TranslationTree, GetHandleListRefusesNull)
{
    try {
        GetHandleList(nullptr, true);
        FAIL();
    } catch (const QOXmsg& e) {
        EXPECT_STREQ(e.Text().Data(), "Null ModuleObj passed to GetHandleList.");
    }
}

} // namespace
