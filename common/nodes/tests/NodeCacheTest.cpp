/*
 * Exercises NodeCache on its own, without a node or a database. Objects go in through
 * add_kyr_to_cache, which stores a copy or, given failed method results, may drop the entry. The
 * cases then ask which handles still need reading and look at the stored copies through Find and
 * Entries, which lock the list for one expression. Whether a cached object is good enough depends
 * on its C++ type, the class asked for and the dirty marker in its comment.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "nodes/nodecache.h"
#include "tools/utils/MemoryBlob.h"

namespace
{

// Gives the base class a fixed node name and a new empty list, so each case starts with nothing
// cached.
class TestCache : public NodeCache
{
public:
    TestCache() : NodeCache(new ObjList) {}
    QOString NodeName() const override { return QOString("HYP.B"); }
};

// The lock ends with the return expression, so the pointer is good only until the entry is
// replaced or removed. The cases here work in one thread and use it before the next change.
KYRObj* Find(const NodeCache& cache, uint32_t handle)
{
    return cache.ObjectList().Lock()->Find(handle);
}

size_t Entries(const NodeCache& cache)
{
    return cache.ObjectList().Lock()->Entries();
}

enum class Kind
{
    Plain,
    Module,
    Bool,
};

// The caller owns the result. The kind picks the C++ type and the class id is stored as given, so
// the two may disagree: a Plain object with id 520 is still a bare KYRObj.
KYRObj* Make(Kind kind, uint32_t handle, uint32_t classId)
{
    switch (kind) {
    case Kind::Module:
        return new ModuleObj(handle, classId, 2, "CNT1");
    case Kind::Bool:
        return new BoolObj(handle, classId, 5, "Sw");
    case Kind::Plain:
        break;
    }
    return new KYRObj(handle, classId, 2, "OBJ");
}

// One question to the cache: what is stored, what is asked for, and the answer. A null comment
// leaves the object without one.
struct RetrieveCase
{
    std::string name;
    Kind kind;
    uint32_t cachedHandle; // 0: nothing cached
    const char* comment;
    uint32_t askedHandle;
    uint32_t askedClass;
    bool force;
    bool expected;
};

void PrintTo(const RetrieveCase& c, std::ostream* os)
{
    *os << c.name;
}

class NeedsRetrieveTest : public ::testing::TestWithParam<RetrieveCase>
{
};

TEST_P(NeedsRetrieveTest, Answers)
{
    const RetrieveCase& c = GetParam();
    TestCache cache;
    if (c.cachedHandle != 0) {
        // The stored class id is 520 for each kind, so different answers for the same question
        // come from the C++ type. A Bool is accepted for class 21 although its id says 520.
        std::unique_ptr<KYRObj> object(Make(c.kind, c.cachedHandle, 520));
        if (c.comment != nullptr) {
            object->SetComment(new QOString(c.comment));
        }
        cache.add_kyr_to_cache(object.get(), nullptr);
    }
    EXPECT_EQ(cache.NeedsRetrieve(c.askedHandle, c.askedClass, c.force), c.expected);
    // An object can be bound exactly when an unforced request would not fetch it. Handle 0 is the
    // exception: it needs no retrieval, yet there is nothing to bind, so it is tested separately.
    const bool bound = cache.BoundObject(c.askedHandle, c.askedClass).Handle() != 0;
    EXPECT_EQ(bound, c.askedHandle != 0 && !cache.NeedsRetrieve(c.askedHandle, c.askedClass, false));
}

// Class 529 gives the same answers as 500: a module satisfies it and a plain object does not. A
// Bool also passes as class 20 but not as its sibling 22, and an unknown class asks for a
// retrieval. The dirty marker counts only when it is the whole comment, so "was DIRTY_KYR" leaves
// the object usable.
INSTANTIATE_TEST_SUITE_P(
    Cache, NeedsRetrieveTest,
    ::testing::Values(RetrieveCase{"Handle0", Kind::Plain, 0, nullptr, 0, 1, false, false},
                      RetrieveCase{"Handle0Forced", Kind::Plain, 0, nullptr, 0, 1, true, false},
                      RetrieveCase{"Absent", Kind::Plain, 0, nullptr, 5, 1, false, true},
                      RetrieveCase{"CachedClass1", Kind::Plain, 5, nullptr, 5, 1, false, false},
                      RetrieveCase{"CachedForced", Kind::Plain, 5, nullptr, 5, 1, true, true},
                      RetrieveCase{"PlainAsModule", Kind::Plain, 5, nullptr, 5, 500, false, true},
                      RetrieveCase{"ModuleAsModule", Kind::Module, 5, nullptr, 5, 500, false, false},
                      RetrieveCase{"ModuleClassWalksToModule", Kind::Module, 5, nullptr, 5, 529, false, false},
                      RetrieveCase{"PlainClassWalksToModule", Kind::Plain, 5, nullptr, 5, 529, false, true},
                      RetrieveCase{"ModuleAsManager", Kind::Module, 5, nullptr, 5, 2000, false, true},
                      RetrieveCase{"BoolAsBool", Kind::Bool, 5, nullptr, 5, 21, false, false},
                      RetrieveCase{"BoolAsEnum", Kind::Bool, 5, nullptr, 5, 22, false, true},
                      RetrieveCase{"BoolAsRegister", Kind::Bool, 5, nullptr, 5, 20, false, false},
                      RetrieveCase{"UnknownClass", Kind::Plain, 5, nullptr, 5, 99999, false, true},
                      RetrieveCase{"DirtyClass1", Kind::Plain, 5, "DIRTY_KYR", 5, 1, false, true},
                      RetrieveCase{"DirtyModule", Kind::Module, 5, "DIRTY_KYR", 5, 500, false, true},
                      RetrieveCase{"ContainsMarkerIsClean", Kind::Plain, 5, "was DIRTY_KYR", 5, 1, false, false},
                      RetrieveCase{"OtherComment", Kind::Plain, 5, "note", 5, 1, false, false}),
    [](const ::testing::TestParamInfo<RetrieveCase>& info) { return info.param.name; });

TEST(NodeCacheTest, SelectHandlesReversesAndCollectUsesOneClass)
{
    TestCache cache;
    const std::unique_ptr<KYRObj> plain(Make(Kind::Plain, 7, 1));
    const std::unique_ptr<KYRObj> module(Make(Kind::Module, 9, 520));
    cache.add_kyr_to_cache(plain.get(), nullptr);
    cache.add_kyr_to_cache(module.get(), nullptr);
    // Forced selection returns the whole input in reverse order, cached or not.
    EXPECT_EQ(cache.SelectHandles({5, 7, 9}, nullptr, true), (std::vector<uint32_t>{9, 7, 5}));
    EXPECT_EQ(cache.SelectHandles({5, 7, 9}, nullptr, false), (std::vector<uint32_t>{5}));
    const std::vector<uint32_t> classes{1, 500, 500};
    // Classes pair with handles by position. Handle 5 is absent, 7 is a plain object asked for as
    // a module, and 9 is a module already, so 9 drops out and the rest come back reversed.
    EXPECT_EQ(cache.SelectHandles({5, 7, 9}, &classes, false), (std::vector<uint32_t>{7, 5}));
    // One class applies to all handles here, and handle 0 is dropped rather than requested.
    EXPECT_EQ(cache.CollectHandles({0, 5, 7, 9}, 500), (std::vector<uint32_t>{7, 5}));
}

TEST(NodeCacheTest, StoresACopyOwnedByTheCacheList)
{
    TestCache cache;
    const std::unique_ptr<KYRObj> module(Make(Kind::Module, 9, 520));
    cache.add_kyr_to_cache(module.get(), nullptr);
    KYRObj* cached = Find(cache, 9);
    ASSERT_NE(cached, nullptr);
    // The cache keeps its own copy with the full C++ type, so the caller still owns and deletes
    // the original.
    EXPECT_NE(cached, module.get());
    EXPECT_NE(dynamic_cast<ModuleObj*>(cached), nullptr);
    EXPECT_EQ(cached->objectList, cache.ObjectList().Lock().operator->());
    // The inner handler checks the text and rethrows, so the outer macro can check the exception
    // type as well.
    EXPECT_THROW(
        {
            try {
                cache.add_kyr_to_cache(nullptr, nullptr);
            } catch (const QOXmsg& e) {
                EXPECT_STREQ(e.Text().Data(), "NodeCache::add_kyr_to_cache::null_kyr");
                throw;
            }
        },
        QOXmsg);
    EXPECT_EQ(Entries(cache), 1u);
}

TEST(NodeCacheTest, EmptyNamedCopyInheritsFromTheCachedObject)
{
    TestCache cache;
    auto* levels = new SecurityLevels;
    levels->Set(128, 3);
    const std::unique_ptr<KYRObj> old(new KYRObj(5, 520, 2, "A", new QOString("B"), nullptr, nullptr, nullptr, levels));
    cache.add_kyr_to_cache(old.get(), nullptr);
    // An empty name marks a partial object. Its class 1 and parent 0 must not overwrite the better
    // values already cached: 520 and 2 survive, along with the name, label and security level.
    const std::unique_ptr<KYRObj> fresh(new KYRObj(5, 1, 0, ""));
    cache.add_kyr_to_cache(fresh.get(), nullptr);
    KYRObj* cached = Find(cache, 5);
    ASSERT_NE(cached, nullptr);
    EXPECT_STREQ(cached->name.Data(), "A");
    ASSERT_NE(cached->Label(), nullptr);
    EXPECT_STREQ(cached->Label()->Data(), "B");
    EXPECT_EQ(cached->classId, 520u);
    EXPECT_EQ(cached->parent, 2u);
    EXPECT_EQ(cached->HasSecurityLevel(128), 3u);

    // Without an old label the old name becomes the label text.
    const std::unique_ptr<KYRObj> other(new KYRObj(6, 21, 4, "N"));
    cache.add_kyr_to_cache(other.get(), nullptr);
    const std::unique_ptr<KYRObj> unnamed(new KYRObj(6, 1, 0, ""));
    cache.add_kyr_to_cache(unnamed.get(), nullptr);
    EXPECT_STREQ(Find(cache, 6)->name.Data(), "N");
    EXPECT_STREQ(Find(cache, 6)->LabelOrName().Data(), "N");
    EXPECT_EQ(Find(cache, 6)->classId, 21u);
}

struct FailureCase
{
    std::string name;
    uint32_t method;
    uint32_t code;
    bool removed;
};

void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class MethodOneFailureTest : public ::testing::TestWithParam<FailureCase>
{
};

// The object is cached first and then added again with a failure attached. Codes 9 and 11 of
// method 1 take the entry out; code 10, or code 9 on method 3, leaves it in place.
TEST_P(MethodOneFailureTest, RemovesOnlyForCodes9And11OfMethod1)
{
    const FailureCase& c = GetParam();
    TestCache cache;
    const std::unique_ptr<KYRObj> object(Make(Kind::Plain, 5, 1));
    cache.add_kyr_to_cache(object.get(), nullptr);
    RegisteredMemoryBlob arena;
    // Both objects are placed in the arena and go away with it, so they must not be deleted one by
    // one and the arena must outlive the results.
    auto* failure = new (&arena) ExceptionType(c.code, *new (&arena) UnsignedType(0, &arena), &arena);
    KyrMethodResults results{{c.method, failure}, {2, nullptr}};
    cache.add_kyr_to_cache(object.get(), &results);
    EXPECT_EQ(Find(cache, 5) == nullptr, c.removed);
}

INSTANTIATE_TEST_SUITE_P(Cache, MethodOneFailureTest,
                         ::testing::Values(FailureCase{"Code9", 1, 9, true}, FailureCase{"Code11", 1, 11, true},
                                           FailureCase{"Code10", 1, 10, false},
                                           FailureCase{"Code9OfMethod2", 3, 9, false}),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST(NodeCacheTest, RemoveAndMarkDirty)
{
    TestCache cache;
    for (uint32_t handle : {3u, 5u, 8u}) {
        const std::unique_ptr<KYRObj> object(Make(Kind::Plain, handle, 1));
        cache.add_kyr_to_cache(object.get(), nullptr);
    }
    cache.RemoveKyr(5);
    // Handle 42 is not cached. Removing it, or marking it dirty below, changes nothing and adds no
    // entry.
    cache.RemoveKyr(42);
    EXPECT_EQ(Find(cache, 5), nullptr);
    EXPECT_EQ(Entries(cache), 2u);

    cache.MarkDirty(8);
    cache.MarkDirty(42);
    Find(cache, 3)->SetComment(new QOString("x DIRTY_KYR y"));
    // DirtyHandles also lists handle 3, whose comment merely contains the marker, while
    // NeedsRetrieve wants the exact text and reports 3 as usable. The two tests for dirtiness are
    // not interchangeable.
    EXPECT_EQ(cache.DirtyHandles(), (std::vector<uint32_t>{3, 8}));
    EXPECT_TRUE(cache.NeedsRetrieve(8, 1, false));
    EXPECT_FALSE(cache.NeedsRetrieve(3, 1, false));
    EXPECT_EQ(Entries(cache), 2u);
}

TEST(NodeCacheTest, ReplaceTreeMovesTheObjectsAndDeletesTheList)
{
    TestCache cache;
    const std::unique_ptr<KYRObj> object(Make(Kind::Plain, 5, 1));
    cache.add_kyr_to_cache(object.get(), nullptr);

    auto* list = new ObjList;
    KYRObj* moved = Make(Kind::Module, 9, 520);
    list->Insert(9, moved);
    list->Insert(11, Make(Kind::Plain, 11, 1));
    // The cache takes the objects themselves, not copies, and deletes the list that brought them.
    // The caller must not use the list afterwards.
    cache.ReplaceTree(list); // ASan reports it if the list leaks
    EXPECT_EQ(Entries(cache), 2u);
    // The new tree replaces the old one and is not merged into it.
    EXPECT_EQ(Find(cache, 5), nullptr);
    EXPECT_EQ(Find(cache, 9), moved);
    // The back pointer has to follow the move, since the list it pointed to before is gone.
    EXPECT_EQ(moved->objectList, cache.ObjectList().Lock().operator->());

    // A null list is allowed and empties the cache.
    cache.ReplaceTree(nullptr);
    EXPECT_EQ(Entries(cache), 0u);
}

} // namespace
