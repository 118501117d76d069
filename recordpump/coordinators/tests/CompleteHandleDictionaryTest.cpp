// The complete-handle dictionary's merge rule and node lookups.
#include "recordpump/coordinators/CompleteHandleDictionary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Checks how CompleteHandleDictionary combines levels recorded for one handle, which node a
// requested handle is filed under, and what node lookups return. The table cases run through one
// parameterized test that builds each result twice, by direct recording and by merging. The two
// plain tests each fill a dictionary step by step, so their later checks depend on the earlier
// records.
struct MergeCase
{
    const char* name;
    std::vector<uint32_t> levels; // recorded in this order
    unsigned long stored;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failures instead
// of raw bytes.
void PrintTo(const MergeCase& c, std::ostream* os)
{
    *os << c.name;
}

// In these cases the later of 0 and 1 wins, while a level above 1 replaces either and is not
// lowered again: 1, 0, 20, 1 goes 1, 0, 20, 20. Between 20 and 500 the larger stays in either
// order.
const MergeCase kMergeCases[] = {
    {"Once", {20}, 20},
    {"AnyThenNothing", {1, 0}, 0},
    {"NothingThenAny", {0, 1}, 1},
    {"AnyThenRegister", {1, 20}, 20},
    {"RegisterThenAny", {20, 1}, 20},
    {"ModuleThenRegister", {500, 20}, 500},
    {"RegisterThenModule", {20, 500}, 500},
    {"ChainFromTheCases", {1, 0, 20, 1}, 20},
    {"RegisterThenNothing", {20, 0}, 20},
};

class CompleteHandleMerge : public ::testing::TestWithParam<MergeCase>
{
};

TEST_P(CompleteHandleMerge, KeepsTheMoreSpecificClass)
{
    const MergeCase& c = GetParam();
    CompleteHandleDictionary direct;
    for (const uint32_t level : c.levels) {
        direct.RecordHandle(7, "A", level);
    }
    CompleteHandleDictionary::NodeLevels levels;
    ASSERT_TRUE(direct.FindNode("A", levels));
    EXPECT_EQ(*levels->Find(7), c.stored);

    // The same levels merged one dictionary at a time end the same way.
    CompleteHandleDictionary merged;
    for (const uint32_t level : c.levels) {
        // A fresh dictionary per level leaves the combining to Merge, in the recorded order.
        CompleteHandleDictionary one;
        one.RecordHandle(7, "A", level);
        merged.Merge(one);
    }
    ASSERT_TRUE(merged.FindNode("A", levels));
    EXPECT_EQ(*levels->Find(7), c.stored);
}

// The names become test name suffixes, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Cases, CompleteHandleMerge, ::testing::ValuesIn(kMergeCases),
                         [](const ::testing::TestParamInfo<MergeCase>& info) { return std::string(info.param.name); });

TEST(CompleteHandleDictionary, RequestsGoUnderTheirNodeOrTheDefault)
{
    CompleteHandleDictionary d;
    d.RecordRequest(CompleteObjectHandle(0x10), "");
    // The handle's own node "B" wins over the default "A", which only serves handles without one.
    d.RecordRequest(CompleteObjectHandle(0x11, "B"), "A");
    d.RecordRequest(CompleteObjectHandle(0x12), "A");
    EXPECT_TRUE(d.Contains(0x10, ""));
    EXPECT_TRUE(d.Contains(0x11, "B"));
    EXPECT_FALSE(d.Contains(0x11, "A"));
    EXPECT_TRUE(d.Contains(0x12, "A"));
    EXPECT_FALSE(d.Contains(0x12, "a")) << "node names compare exactly";
    EXPECT_EQ(d.Entries(), 3u);

    CompleteHandleSet set;
    set.Insert(CompleteObjectHandle(0x20));
    set.Insert(CompleteObjectHandle(0x21, "C"));
    d.RecordAll(set, "A");
    EXPECT_TRUE(d.Contains(0x20, "A"));
    EXPECT_TRUE(d.Contains(0x21, "C"));
}

TEST(CompleteHandleDictionary, AnyNodeAndFindNode)
{
    CompleteHandleDictionary d;
    EXPECT_FALSE(d.ContainsAnyNode(QOStringSet()));
    QOStringSet nodes;
    nodes.Insert("X");
    nodes.Insert("B");
    EXPECT_FALSE(d.ContainsAnyNode(nodes));
    d.RecordHandle(1, "B", 20);
    EXPECT_TRUE(d.ContainsAnyNode(nodes));
    EXPECT_FALSE(d.ContainsAnyNode(QOStringSet()));

    // Starts non-null so that a failed lookup that cleared it would show.
    CompleteHandleDictionary::NodeLevels kept(new CompleteHandleDictionary::Levels());
    EXPECT_FALSE(d.FindNode("X", kept));
    EXPECT_FALSE(kept.IsNull()) << "left as it was";
    ASSERT_TRUE(d.FindNode("B", kept));
    d.RecordHandle(2, "B", 1);
    EXPECT_TRUE(kept->Contains(2)) << "the reader shares the node's handles";

    const uint32_t before = d.Entries();
    d.FindOrAddNode("B");
    EXPECT_EQ(d.Entries(), before);
    // A node without handles already counts as an entry.
    d.FindOrAddNode("Y");
    EXPECT_EQ(d.Entries(), before + 1);
}

} // namespace
