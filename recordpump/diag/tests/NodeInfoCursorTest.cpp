/*
 * Drives the node table's cursor and its command interface against a fake polling control and a
 * few quiet node managers. The fixture installs the polling source and registers the managers
 * before a test builds a cursor. Tests then call Rewind and read a page of rows, either as typed
 * cells through NextRow or as text through WriteRow. The rows checked cover a node known only from
 * the disabled set, managed nodes, a node filter, manager identities and paging.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "CoordinatorFakes.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "recordpump/client/ClientSettings.h"
#include "recordpump/client/PollingControl.h"
#include "recordpump/diag/DiagTables.h"
#include "recordpump/diag/TableCursors.h"

namespace
{
using namespace RH_DiagMod;

class FakePolling : public IPollingControl
{
public:
    // M1 is the one node with an interval of its own, so 45 in its text row shows that the cursor
    // asked the polling control.
    int32_t GetPollingInterval(const QOString& node) override { return node == "M1" ? 45 : 0; }
    QOStringSet PollingDisabledNodes() override
    {
        QOStringSet nodes;
        // The fixture registers no manager under this name, so a row for it has to come from the
        // disabled set.
        nodes.Insert("OFF");
        return nodes;
    }
};

IRefPtr<IPollingControl> FakeSource()
{
    static IRefPtr<IPollingControl> polling(new FakePolling);
    return polling;
}

class NodeInfoCursorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SetPollingControlSource(FakeSource);
        managers.push_back(testing::QuietNodeManager::For("M1"));
        managers.push_back(testing::QuietNodeManager::For("M2"));
    }
    // The source is set outside the fixture object, so it has to be cleared here or the fake would
    // still answer in later tests of the same process.
    void TearDown() override { SetPollingControlSource(nullptr); }

    // Collects one page as text. WriteRow adds to the stream, so the buffer is emptied after each
    // row; otherwise every string would also hold the rows before it.
    std::vector<std::string> Texts(Cursor& cursor)
    {
        cursor.Rewind();
        std::vector<std::string> rows;
        std::ostringstream out;
        while (cursor.WriteRow(out, ',')) {
            rows.push_back(out.str());
            out.str("");
        }
        return rows;
    }

    std::vector<NodeManager::Reference> managers;
    RegisteredMemoryBlob blob;
};

TEST_F(NodeInfoCursorTest, NodeWithoutManagerIsSwitchedOff)
{
    QOStringSet only;
    only.Insert("OFF");
    NodeInfoCursor cursor(only);
    cursor.Rewind();
    PICTypeList* row = cursor.NextRow(&blob);
    ASSERT_NE(row, nullptr);
    ASSERT_EQ(row->Count(), 14u);
    // Only the first four cells carry values without a manager; cells 4 to 13 must be VoidType,
    // even where the text form further down prints 0.
    for (uint32_t i = 4; i < 14; ++i) {
        EXPECT_NE(dynamic_cast<const VoidType*>(row->At(static_cast<int32_t>(i))), nullptr) << i;
    }
    EXPECT_EQ(cursor.NextRow(&blob), nullptr);
    // The expected interval is the smaller of the two settings: a period of 60 under a maximum of
    // 30 would give 30. Reading both here keeps the test independent of their configured values.
    const std::string interval = std::to_string(std::min(RP_PollingPeriod_s.load(), RP_MaxPollingPeriod_s.load()));
    QOString text;
    row->At(3)->ToString(text, 0, 3, true);
    EXPECT_NE(std::string(text.View()).find(interval), std::string::npos) << text.Data();
    EXPECT_EQ(Texts(cursor), (std::vector<std::string>{"OFF,n/a,n/a,Polling Disabled,0,0,n/a,n/a,0,n/a,n/a,0,0,"}));
}

TEST_F(NodeInfoCursorTest, ManagedNodesAndTheFilter)
{
    NodeInfoCursor all;
    std::vector<std::string> rows = Texts(all);
    ASSERT_GE(rows.size(), 3u);
    bool sawM1 = false;
    for (const std::string& row : rows) {
        // The comma is part of the prefix, so a node such as M10 would not be taken for M1.
        if (row.rfind("M1,", 0) == 0) {
            sawM1 = true;
            // The interval the polling control gives, and no separator at the end.
            EXPECT_NE(row.find(",45,"), std::string::npos) << row;
            EXPECT_NE(row.back(), ',') << row;
            EXPECT_EQ(std::count(row.begin(), row.end(), ','), 12) << row;
        }
    }
    EXPECT_TRUE(sawM1);
    QOStringSet only;
    only.Insert("M2");
    NodeInfoCursor filtered(only);
    ASSERT_EQ(Texts(filtered).size(), 1u);
}

TEST_F(NodeInfoCursorTest, ManagerIdentityStaysAndDiffers)
{
    NodeInfoCursor cursor;
    // Maps node name to the identity in cell 13 for one page. The row for OFF holds a VoidType
    // there, so the cast yields null and the node is left out.
    auto ids = [&] {
        std::map<std::string, uint32_t> found;
        cursor.Rewind();
        while (PICTypeList* row = cursor.NextRow(&blob)) {
            QOString node;
            row->At(0)->ToString(node, 0, 3, true);
            if (auto* id = dynamic_cast<const UnsignedType*>(row->At(13))) {
                found[std::string(node.View())] = id->Raw();
            }
        }
        return found;
    };
    auto first = ids();
    auto second = ids();
    EXPECT_EQ(first, second);
    std::set<uint32_t> distinct;
    for (const auto& [node, id] : first) {
        distinct.insert(id);
    }
    EXPECT_EQ(distinct.size(), first.size());
    EXPECT_GE(first.size(), 2u);
}

TEST_F(NodeInfoCursorTest, TwelveNodesGiveTenThenTwo)
{
    for (int i = 0; i < 10; ++i) {
        managers.push_back(testing::QuietNodeManager::For(QOString(("X" + std::to_string(i)).c_str())));
    }
    // The added one is the row for OFF, which has no manager. If nothing else is listed, M1, M2
    // and X0 to X9 make 12, the total is 13, and the pages hold ten and three rows.
    const size_t total = NodeManager::ListNodeNames().Entries() + 1;
    NodeInfoCursor cursor;
    size_t seen = 0;
    cursor.Rewind();
    while (cursor.NextRow(&blob)) {
        ++seen;
    }
    EXPECT_EQ(seen, 10u);
    EXPECT_TRUE(cursor.MoreToCome());
    // While more is to come, Rewind moves on to the next page instead of starting over, which is
    // why seen keeps adding up to the total.
    cursor.Rewind();
    while (cursor.NextRow(&blob)) {
        ++seen;
    }
    EXPECT_EQ(seen, total);
    EXPECT_FALSE(cursor.MoreToCome());
}

TEST_F(NodeInfoCursorTest, TableInterface)
{
    NodeInfoTable table;
    DiagCommand command;
    command.code = DiagCommand::Get;
    command.optionName = "interface";
    table.HandleCommand(command);
    // The leading 13 matches the thirteen column names that follow, the same number of values as a
    // text row; the typed row has 14 cells.
    EXPECT_EQ(command.result.View(), "13\t1\nNode\tDeviceType\tSerialNumber\tConfiguredPollingInterval\t"
                                     "AverageUpdateInterval\tTimeSinceUpdate\tCommStatus\tComments\t"
                                     "AggregateSetupCount\tRequestedKYRs\tRequestStatus\tRequestUpdateTime\tpID");
}
} // namespace
