/*
 * Runs the node and log performance cursors over a fake log walk and compares their rows with
 * hand-computed cells. A test fills fakeLogs, gives FakeBuild to a cursor as its builder, and
 * reads rows through Fetch as typed cells or through Texts as comma-separated text. fakeLogs is
 * shared by the whole program, so it must be set before rows are fetched and is emptied after each
 * test. Paging, row numbers, node filtering and the shared column sets are checked the same way.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>

#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICText.h"
#include "recordpump/diag/TableCursors.h"

namespace
{
using namespace RH_DiagMod;

// The field order matters, as the tests fill this by position: node, handle, processed,
// generation, responding.
struct FakeLog
{
    QOString node;
    uint32_t handle;
    uint32_t processed;
    double generation;
    bool responding;
};

std::vector<FakeLog> fakeLogs;

// The walk of a log acquisition module over the fake logs.
void FakeBuild(DiagnosticStatistics::Statistics& visitor)
{
    // The walk adds to counters, so without this reset a second build would pile its figures on
    // top of the first.
    visitor.Reset();
    std::set<std::string> refused;
    for (const FakeLog& log : fakeLogs) {
        const std::string node(log.node.View());
        // A node is refused once for all its logs: the first refusal is remembered and later logs
        // of that node are passed over without asking again. An accepted node is asked for each
        // log.
        if (refused.contains(node)) {
            continue;
        }
        if (!visitor.AcceptNode(log.node)) {
            refused.insert(node);
            continue;
        }
        CompleteObjectHandle h(log.handle, log.node);
        // A log that does not respond is counted as such and still goes through all the calls
        // below, so its figures enter the totals.
        if (!log.responding) {
            visitor.CountNotRespondingLog(h);
        }
        visitor.CountRestoredLog(h);
        visitor.CountManagedLog(h);
        visitor.AddRetrievalRate(h, 0.25);
        visitor.AddRetrievalTime(h, 3.0);
        visitor.AddProcessingTime(h, 1.5);
        visitor.AddProcessedRecords(h, log.processed);
        visitor.AddPendingRecords(h, 2);
        visitor.AddOutstandingRecords(h, 7);
        visitor.AddMissedRecords(h, 3);
        visitor.CountCaughtUpLog(h);
        visitor.AddGenerationRate(h, log.generation);
        visitor.NoteLog(h);
    }
}

// Gives every node the same handles, counted up from 0x10, so a log is unique only by node and
// handle together. Spread(1, 25) makes N0 with 0x10 to 0x28.
std::vector<FakeLog> Spread(int nodes, int logsEach)
{
    std::vector<FakeLog> logs;
    for (int n = 0; n < nodes; ++n) {
        for (int l = 0; l < logsEach; ++l) {
            logs.push_back(
                {QOString(("N" + std::to_string(n)).c_str()), static_cast<uint32_t>(0x10 + l), 1, 0.0, true});
        }
    }
    return logs;
}

bool DisabledNode(const QOString& node)
{
    return node == "OFF";
}
// LogPerfRowTypedAndAsText uses exactly this node and handle, so that both polling queries answer
// true for its log.
bool DisabledRecorder(const QOString& node, uint32_t log)
{
    return node == "OFF" && log == 0x2a;
}

class TableCursorsTest : public ::testing::Test
{
protected:
    void SetUp() override { SetPollingQueries({DisabledNode, DisabledRecorder}); }
    void TearDown() override
    {
        // The queries are set through a free function and would outlive the fixture, so they are
        // put back to empty here.
        SetPollingQueries({});
        fakeLogs.clear();
    }

    // A fetch as the query register makes it: every row's cells printed, one row a line.
    std::vector<std::string> Fetch(Cursor& cursor)
    {
        // Rewinding comes first, then rows are taken until the null that ends the page. Only after
        // that is MoreToCome asked.
        cursor.Rewind();
        std::vector<std::string> rows;
        while (PICTypeList* row = cursor.NextRow(&blob)) {
            std::string cells;
            for (uint32_t i = 0; i < row->Count(); ++i) {
                const PICType* cell = row->At(static_cast<int32_t>(i));
                QOString text;
                cell->ToString(text, 0, 3, true);
                // A void cell is replaced by a fixed word, so a test can tell a missing value from
                // an empty text. The "|" after every cell, the last included, is what Cell
                // searches for.
                cells += (dynamic_cast<const VoidType*>(cell) ? std::string("void") : std::string(text.View())) + "|";
            }
            rows.push_back(cells);
        }
        // After the last page the cursor starts over, so the next Fetch delivers the first page
        // again. While more is to come the cursor keeps its place.
        if (!cursor.MoreToCome()) {
            cursor.Restart();
        }
        return rows;
    }
    std::vector<std::string> Texts(Cursor& cursor)
    {
        cursor.Rewind();
        std::vector<std::string> rows;
        std::ostringstream out;
        while (cursor.WriteRow(out, ',')) {
            rows.push_back(out.str());
            // Empties the stream between rows; otherwise each entry would also hold the rows
            // before it.
            out.str("");
        }
        return rows;
    }
    static std::string Cell(const std::string& row, size_t index)
    {
        // Steps over index separators, then cuts up to the next one: for "A|No|1|" and index 1,
        // start becomes 2 and the result is "No". The index must be a column the row has, since a
        // failed find plus one wraps round to 0.
        size_t start = 0;
        for (size_t i = 0; i < index; ++i) {
            start = row.find('|', start) + 1;
        }
        return row.substr(start, row.find('|', start) - start);
    }

    // Rows are made with this blob. Fetch turns them into strings before it returns, so no test
    // keeps a row pointer.
    RegisteredMemoryBlob blob;
};

TEST_F(TableCursorsTest, NodePerfRowTypedAndAsText)
{
    // The two logs add up to one row: pending 2 + 2 = 4, outstanding 7 + 7 = 14, processed 4 + 0 =
    // 4.
    fakeLogs = {{"OFF", 1, 4, 0.5, false}, {"OFF", 2, 0, 0.25, true}};
    NodePerfCursor cursor(std::nullopt, FakeBuild);
    auto typed = Fetch(cursor);
    ASSERT_EQ(typed.size(), 1u);
    const std::string& row = typed[0];
    EXPECT_EQ(Cell(row, 0), "OFF");
    EXPECT_EQ(Cell(row, 1), "Yes");
    EXPECT_EQ(Cell(row, 2), "Yes");
    EXPECT_EQ(Cell(row, 3), "2");
    // The typed rates are sixty times the text ones: generation 0.5 + 0.25 = 0.75 gives 45, and
    // retrieval 0.25 + 0.25 = 0.5 gives 30.
    EXPECT_EQ(Cell(row, 7), "45");
    EXPECT_EQ(Cell(row, 8), "30");
    // The mean is total time over processed records: (3.0 + 3.0) / 4 = 1.5. The processing mean in
    // the text is (1.5 + 1.5) / 4 = 0.75.
    EXPECT_EQ(Cell(row, 9), "1.5");
    EXPECT_EQ(Cell(row, 16), "1");
    // The text row ends with a comma and nothing after it, where the typed row has its number in
    // cell 16.
    EXPECT_EQ(Texts(cursor), (std::vector<std::string>{"OFF,Yes,Yes,2,4,14,4,0.75,0.5,1.5,0.75,2,2,0,2,2,"}));
}

TEST_F(TableCursorsTest, NoProcessedRecordsGiveNoMeans)
{
    fakeLogs = {{"A", 1, 0, 0.5, false}};
    NodePerfCursor cursor(std::nullopt, FakeBuild);
    auto typed = Fetch(cursor);
    ASSERT_EQ(typed.size(), 1u);
    EXPECT_EQ(Cell(typed[0], 1), "No");
    EXPECT_EQ(Cell(typed[0], 2), "No");
    // With no processed records there is nothing to divide by, so both means are void in the typed
    // row and a single blank in the text.
    EXPECT_EQ(Cell(typed[0], 9), "void");
    EXPECT_EQ(Cell(typed[0], 10), "void");
    EXPECT_EQ(Texts(cursor), (std::vector<std::string>{"A,No,No,1,2,7,0,0.5,0.25, , ,1,1,0,1,1,"}));
}

TEST_F(TableCursorsTest, NodePerfPagesWithRecordIdsThatPersist)
{
    fakeLogs = Spread(25, 1);
    NodePerfCursor cursor(std::nullopt, FakeBuild);
    std::map<std::string, std::string> ids;
    std::vector<size_t> sizes;
    for (int fetch = 0; fetch < 3; ++fetch) {
        auto rows = Fetch(cursor);
        sizes.push_back(rows.size());
        for (const std::string& row : rows) {
            // The emplace fails for a node seen before, so this also shows that no node is
            // delivered on two pages.
            EXPECT_TRUE(ids.emplace(Cell(row, 0), Cell(row, 16)).second);
        }
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{10, 10, 5}));
    std::set<std::string> numbers;
    for (const auto& [node, id] : ids) {
        numbers.insert(id);
    }
    EXPECT_EQ(numbers.size(), 25u);
    // Restarted: the first page again, with the numbers it had.
    fakeLogs.insert(fakeLogs.begin(), {"NEW", 1, 1, 0.0, true});
    auto again = Fetch(cursor);
    ASSERT_EQ(again.size(), 10u);
    for (const std::string& row : again) {
        if (Cell(row, 0) == "NEW") {
            // The first 25 nodes hold 25 different numbers, so a node that appears later gets the
            // next one, 26, wherever it stands in the walk.
            EXPECT_EQ(Cell(row, 16), "26");
        } else {
            EXPECT_EQ(Cell(row, 16), ids.at(Cell(row, 0)));
        }
    }
}

TEST_F(TableCursorsTest, TwentyNodesEndWithAnEmptyFetch)
{
    fakeLogs = Spread(20, 1);
    NodePerfCursor cursor(std::nullopt, FakeBuild);
    EXPECT_EQ(Fetch(cursor).size(), 10u);
    EXPECT_EQ(Fetch(cursor).size(), 10u);
    // Two full pages do not show that the rows are used up, so the cursor still expects more. The
    // empty third page ends the round, Fetch restarts, and the fourth call has ten rows again.
    EXPECT_TRUE(cursor.MoreToCome());
    EXPECT_EQ(Fetch(cursor).size(), 0u);
    EXPECT_EQ(Fetch(cursor).size(), 10u);
}

TEST_F(TableCursorsTest, NodeFilterRestrictsRows)
{
    fakeLogs = Spread(5, 1);
    QOStringSet only;
    only.Insert("N2");
    NodePerfCursor cursor(only, FakeBuild);
    auto rows = Fetch(cursor);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(Cell(rows[0], 0), "N2");
}

TEST_F(TableCursorsTest, LogPerfDeliversALargePageTenAtATime)
{
    fakeLogs = Spread(1, 25);
    LogPerfCursor cursor(std::nullopt, FakeBuild);
    std::set<std::string> handles;
    std::vector<size_t> sizes;
    for (int fetch = 0; fetch < 3; ++fetch) {
        auto rows = Fetch(cursor);
        sizes.push_back(rows.size());
        for (const std::string& row : rows) {
            // Column 1 is the handle. All logs share one node here, so a repeated handle would
            // mean a repeated row.
            EXPECT_TRUE(handles.insert(Cell(row, 1)).second);
        }
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{10, 10, 5}));
    EXPECT_EQ(handles.size(), 25u);
    EXPECT_TRUE(handles.contains("0x10"));
}

TEST_F(TableCursorsTest, LogPerfRowTypedAndAsText)
{
    fakeLogs = {{"OFF", 0x2a, 4, 0.5, true}};
    LogPerfCursor cursor(std::nullopt, FakeBuild);
    auto typed = Fetch(cursor);
    ASSERT_EQ(typed.size(), 1u);
    EXPECT_EQ(Cell(typed[0], 1), "0x2a");
    EXPECT_EQ(Cell(typed[0], 3), "Yes");
    // Again sixty times the text value: 0.5 gives 30. The means in the text are 3.0 / 4 = 0.75 and
    // 1.5 / 4 = 0.375.
    EXPECT_EQ(Cell(typed[0], 7), "30");
    // The positions its device no longer held when asked for, then the row's number.
    EXPECT_EQ(Cell(typed[0], 16), "3");
    EXPECT_EQ(Cell(typed[0], 17), "1");
    EXPECT_EQ(Texts(cursor),
              (std::vector<std::string>{"OFF,0x2a,Yes,Yes,2,7,4,0.5,0.25,0.75,0.375,Yes,Yes,No,Yes,Yes,3"}));
}

TEST_F(TableCursorsTest, ColumnSetsAreMadeOnce)
{
    NodePerfCursor nodes(std::nullopt, FakeBuild);
    LogPerfCursor logs(std::nullopt, FakeBuild);
    // Sized before the threads start, so each thread writes its own element and the vector never
    // moves under them.
    std::vector<const ColumnSet*> seen(8);
    std::vector<std::thread> users;
    for (size_t i = 0; i < seen.size(); ++i) {
        users.emplace_back([&, i] { seen[i] = i % 2 ? &logs.GetColumns() : &nodes.GetColumns(); });
    }
    for (auto& user : users) {
        user.join();
    }
    for (size_t i = 0; i < seen.size(); ++i) {
        // Even slots come from the node cursor and odd ones from the log cursor. Equal pointers
        // show that threads racing for the first call all got the same set.
        EXPECT_EQ(seen[i], i % 2 ? seen[1] : seen[0]);
    }
    for (const ColumnSet* set : {seen[0], seen[1]}) {
        const size_t columns = set == seen[0] ? 17u : 18u;
        ASSERT_EQ(set->names.size(), columns);
        EXPECT_EQ(set->types.size(), columns);
        EXPECT_EQ(set->names.back().View(), "recordID");
    }
    EXPECT_EQ(seen[0]->types[7], kDoubleColumn);
    EXPECT_EQ(seen[1]->types[1], kTextColumn);
}

TEST_F(TableCursorsTest, MakerKnowsThePerformanceTables)
{
    EXPECT_TRUE(MakeTableCursor({"nodeperf", std::nullopt}));
    EXPECT_TRUE(MakeTableCursor({"logperf", std::nullopt}));
    EXPECT_FALSE(MakeTableCursor({"elsewhere", std::nullopt}));
}
} // namespace
