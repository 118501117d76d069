#include "tools/utils/QOCollections.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Keys for the set tests: distinct values made from small numbers.
template <class Set>
struct Keys;

template <>
struct Keys<QOStringSet>
{
    static QOString Make(uint32_t i) { return QOString("key") + NumberToText(static_cast<int32_t>(i)); }
};

template <>
struct Keys<Uint32Set>
{
    static uint32_t Make(uint32_t i) { return i * 8; } // many share a bucket with v ^ (v >> 3)
};

template <class Set>
class SetTest : public testing::Test
{
protected:
    static auto K(uint32_t i) { return Keys<Set>::Make(i); }

    template <class S>
    static std::vector<decltype(Keys<Set>::Make(0))> Order(const S& s)
    {
        return s.Elements();
    }
};

using SetTypes = testing::Types<QOStringSet, Uint32Set>;
TYPED_TEST_SUITE(SetTest, SetTypes);

TYPED_TEST(SetTest, StartsEmptyWithElevenBuckets)
{
    TypeParam s;
    EXPECT_EQ(s.Entries(), 0u);
    EXPECT_TRUE(s.IsEmpty());
    EXPECT_EQ(s.Buckets(), 11u);
    EXPECT_FALSE(s.Contains(this->K(1)));
    EXPECT_FALSE(s.Remove(this->K(1)));
}

TYPED_TEST(SetTest, InsertRemoveAndIterateInInsertionOrder)
{
    using K = decltype(this->K(0));
    struct Step
    {
        char op; // i insert, r remove
        uint32_t key;
        bool result;
        std::vector<uint32_t> after;
    };
    const Step steps[] = {
        {'i', 5, true, {5}},        {'i', 1, true, {5, 1}}, {'i', 9, true, {5, 1, 9}},
        {'i', 1, false, {5, 1, 9}}, {'r', 1, true, {5, 9}}, {'r', 1, false, {5, 9}},
        {'i', 1, true, {5, 9, 1}},  {'r', 5, true, {9, 1}}, {'i', 0, true, {9, 1, 0}},
    };
    TypeParam s;
    for (const Step& st : steps) {
        bool r = st.op == 'i' ? s.Insert(this->K(st.key)) : s.Remove(this->K(st.key));
        EXPECT_EQ(r, st.result) << st.op << st.key;
        std::vector<K> expected;
        for (uint32_t k : st.after) {
            expected.push_back(this->K(k));
            EXPECT_TRUE(s.Contains(this->K(k)));
        }
        EXPECT_EQ(this->Order(s), expected) << st.op << st.key;
        EXPECT_EQ(s.Entries(), st.after.size());
    }
}

TYPED_TEST(SetTest, ManyElementsSurviveGrowthRemovalAndResize)
{
    using K = decltype(this->K(0));
    TypeParam s;
    for (uint32_t i = 0; i < 2000; ++i) {
        ASSERT_TRUE(s.Insert(this->K(i)));
    }
    // Remove every value but multiples of 3: compaction keeps order.
    for (uint32_t i = 0; i < 2000; ++i) {
        if (i % 3 != 0) {
            ASSERT_TRUE(s.Remove(this->K(i)));
        }
    }
    std::vector<K> expected;
    for (uint32_t i = 0; i < 2000; i += 3) {
        expected.push_back(this->K(i));
    }
    EXPECT_EQ(this->Order(s), expected);
    s.Resize(HashBucketCount(700));
    EXPECT_EQ(s.Buckets(), 1013u);
    EXPECT_EQ(this->Order(s), expected);
    for (uint32_t i = 0; i < 2000; ++i) {
        EXPECT_EQ(s.Contains(this->K(i)), i % 3 == 0) << i;
    }
}

TYPED_TEST(SetTest, CopyIsIndependentAndClearEmpties)
{
    TypeParam s;
    s.Insert(this->K(1));
    s.Insert(this->K(2));
    TypeParam copy = s;
    copy.Insert(this->K(3));
    copy.Remove(this->K(1));
    EXPECT_EQ(s.Entries(), 2u);
    EXPECT_TRUE(s.Contains(this->K(1)));
    EXPECT_FALSE(s.Contains(this->K(3)));
    TypeParam assigned;
    assigned = copy;
    EXPECT_EQ(this->Order(assigned), this->Order(copy));
    s.Clear();
    EXPECT_EQ(s.Entries(), 0u);
    EXPECT_FALSE(s.Contains(this->K(2)));
    EXPECT_EQ(s.begin(), s.end());
    EXPECT_TRUE(s.Insert(this->K(2)));
}

TEST(QOCollectionsTest, Uint32HashIsValueXorValueShiftedRightByThree)
{
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0, 0}, {7, 7}, {8, 9}, {0xFFFFFFFFu, 0xE0000000u}, {0x12345678u, 0x12345678u ^ 0x02468ACFu}};
    for (auto [v, h] : cases) {
        EXPECT_EQ(qo_detail::Uint32Hasher::Hash(v), h) << v;
    }
}

TEST(QOCollectionsTest, StringSetIsExactAndCaseSensitive)
{
    QOStringSet s;
    EXPECT_TRUE(s.Insert("Node"));
    EXPECT_TRUE(s.Insert("node"));
    EXPECT_TRUE(s.Insert(QOString("node\0", 5)));
    EXPECT_TRUE(s.Insert(""));
    EXPECT_FALSE(s.Insert(QOString()));
    EXPECT_EQ(s.Entries(), 4u);
}

TEST(QOCollectionsTest, StringDictionary)
{
    QOStringDictionary<int> d;
    EXPECT_EQ(d.Buckets(), 11u);
    d.Insert("b", 2);
    d.Insert("a", 1);
    d.Insert("b", 20); // replaces, keeps its place
    int out = -1;
    EXPECT_FALSE(d.FindValue("c", out));
    EXPECT_EQ(out, -1);
    EXPECT_TRUE(d.FindValue("b", out));
    EXPECT_EQ(out, 20);
    EXPECT_EQ(d.Find("zz"), nullptr);
    d.FindOrInsert("c") += 3;
    d.FindOrInsert("c") += 3;
    EXPECT_EQ(*d.Find("c"), 6);
    EXPECT_EQ(d.Entries(), 3u);

    std::string seen;
    d.ForEach([&](const QOString& k, int v) { seen += std::string(k.View()) + "=" + std::to_string(v) + ";"; });
    EXPECT_EQ(seen, "b=20;a=1;c=6;");
    EXPECT_TRUE(d.Remove("a"));
    EXPECT_FALSE(d.Contains("a"));
    EXPECT_EQ(d.Keys(), (std::vector<QOString>{"b", "c"}));
    d.Clear();
    EXPECT_EQ(d.Entries(), 0u);
}

TEST(QOCollectionsTest, Uint32DictionaryFindLeavesOutputUntouched)
{
    Uint32Dictionary<QOString> d;
    for (uint32_t k : {40u, 8u, 0u, 0xFFFFFFFFu}) {
        d.Insert(k, UnsignedToText(k, true));
    }
    QOString out("untouched");
    EXPECT_FALSE(d.FindValue(16, out));
    EXPECT_TRUE(out == "untouched");
    EXPECT_TRUE(d.FindValue(0xFFFFFFFFu, out));
    EXPECT_TRUE(out == "0xffffffff");
    EXPECT_TRUE(d.Contains(0));
    EXPECT_TRUE(d.FindOrInsert(99).IsEmpty());
    EXPECT_EQ(d.Entries(), 5u);
    std::vector<uint32_t> keys;
    for (const auto& slot : d) {
        keys.push_back(slot.key);
    }
    EXPECT_EQ(keys, (std::vector<uint32_t>{40, 8, 0, 0xFFFFFFFFu, 99}));
    Uint32Dictionary<QOString> copy = d;
    d.Clear();
    EXPECT_EQ(copy.Entries(), 5u);
    EXPECT_TRUE(*copy.Find(8) == "0x8");
}

struct Probe
{
    int id;
};

void Collect(Probe* p, std::vector<int>* out)
{
    out->push_back(p->id);
}

TEST(QOCollectionsTest, IdentitySetOrderFollowsInsertionNotAddresses)
{
    Probe probes[6] = {{0}, {1}, {2}, {3}, {4}, {5}};
    IdentitySet<Probe> set;
    // Highest address first.
    for (int i = 5; i >= 0; --i) {
        EXPECT_TRUE(set.Insert(&probes[i]));
    }
    EXPECT_FALSE(set.Insert(&probes[3]));
    EXPECT_EQ(set.Entries(), 6u);
    EXPECT_TRUE(set.Remove(&probes[4]));
    EXPECT_FALSE(set.Remove(&probes[4]));
    std::vector<int> ids;
    set.ForEach(Collect, &ids);
    EXPECT_EQ(ids, (std::vector<int>{5, 3, 2, 1, 0}));
    IdentitySet<Probe> copy = set;
    set.Clear();
    EXPECT_EQ(copy.Entries(), 5u);
    EXPECT_TRUE(copy.Contains(&probes[0]));
    EXPECT_FALSE(set.Contains(&probes[0]));
    EXPECT_EQ(probes[0].id, 0); // clearing deletes nothing
}

TEST(QOCollectionsTest, IdentityBagHoldsRepeatsAndRemovesOne)
{
    Probe a{1};
    Probe b{2};
    IdentityBag<Probe> bag;
    for (Probe* p : {&a, &b, &a, &a}) {
        EXPECT_TRUE(bag.Insert(p));
    }
    EXPECT_EQ(bag.Entries(), 4u);
    EXPECT_EQ(bag.Occurrences(&a), 3u);
    EXPECT_TRUE(bag.Remove(&a));
    EXPECT_EQ(bag.Occurrences(&a), 2u);
    std::vector<int> ids;
    bag.ForEach(Collect, &ids);
    EXPECT_EQ(ids, (std::vector<int>{2, 1, 1}));
    EXPECT_TRUE(bag.Remove(&a));
    EXPECT_TRUE(bag.Remove(&a));
    EXPECT_FALSE(bag.Remove(&a));
    EXPECT_FALSE(bag.Contains(&a));
    EXPECT_TRUE(bag.Contains(&b));
}

TEST(QOCollectionsTest, StringVectorsEqual)
{
    struct Case
    {
        Vector<QOString> a;
        Vector<QOString> b;
        bool equal;
    } const cases[] = {
        {{}, {}, true},
        {{"a"}, {"a"}, true},
        {{"a", "b"}, {"a", "b"}, true},
        {{"a", "b"}, {"b", "a"}, false},
        {{"a"}, {"a", "b"}, false},
        {{"a", "b"}, {"a"}, false},
        {{"A"}, {"a"}, false},
        {{""}, {}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StringVectorsEqual(c.a, c.b), c.equal);
        EXPECT_EQ(StringVectorsEqual(c.b, c.a), c.equal);
    }
}

TEST(QOCollectionsTest, VectorInsertRemoveByIndex)
{
    Vector<QOString> v;
    v.Append("b");
    v.InsertAt(0, "a");
    v.InsertAt(2, "c");
    v.RemoveAt(1);
    ASSERT_EQ(v.Entries(), 2u);
    EXPECT_TRUE(v[0] == "a");
    EXPECT_TRUE(v[1] == "c");
}

TEST(QOCollectionsTest, VariantArrayGrowsToElevenThenDoubles)
{
    VariantArray array;
    EXPECT_EQ(array.Capacity(), 0u);
    EXPECT_EQ(array.Count(), 0u);
    struct Expect
    {
        uint32_t afterCount;
        uint32_t capacity;
    } const steps[] = {{1, 11}, {11, 11}, {12, 22}, {22, 22}, {23, 44}};
    uint32_t appended = 0;
    for (const Expect& e : steps) {
        while (appended < e.afterCount) {
            VARIANT v;
            VariantInit(&v);
            if (appended % 2 == 0) {
                std::string text = "value " + std::to_string(appended);
                v.vt = VT_BSTR;
                v.bstrVal = SysAllocString(text.c_str());
            } else {
                v.vt = VT_I4;
                v.lVal = static_cast<LONG>(appended) * 100;
            }
            array.Append(v);
            EXPECT_EQ(v.vt, VT_EMPTY); // taken over
            ++appended;
        }
        EXPECT_EQ(array.Count(), e.afterCount);
        EXPECT_EQ(array.Capacity(), e.capacity);
    }
    // Every element kept its value across the moves; the free slots are empty.
    for (uint32_t i = 0; i < array.Count(); ++i) {
        const VARIANT& v = array[i];
        if (i % 2 == 0) {
            ASSERT_EQ(v.vt, VT_BSTR);
            EXPECT_EQ(std::string(v.bstrVal), "value " + std::to_string(i));
        } else {
            ASSERT_EQ(v.vt, VT_I4);
            EXPECT_EQ(v.lVal, static_cast<LONG>(i) * 100);
        }
    }
    for (uint32_t i = array.Count(); i < array.Capacity(); ++i) {
        EXPECT_EQ(array.Elements()[i].vt, VT_EMPTY);
    }
    // The BSTRs are freed by the destructor (the leak checker watches this test).
}

TEST(QOCollectionsDeathTest, VectorIndexOutOfRangeIsFatal)
{
    Vector<QOString> v{"only"};
    EXPECT_EXIT((void)v[1], testing::ExitedWithCode(1), "QEL RogueWave Fatal Error: ");
    EXPECT_EXIT(v.RemoveAt(5), testing::ExitedWithCode(1), "QEL RogueWave Fatal Error: ");
    VariantArray empty;
    EXPECT_EXIT((void)empty[0], testing::ExitedWithCode(1), "QEL RogueWave Fatal Error: ");
}

} // namespace
