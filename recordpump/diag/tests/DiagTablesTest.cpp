/*
 * Checks the diagnostic tables as a command sees them: each test but the last sends commands
 * through Ask and compares the text that comes back. The row tests use FakeNodeTable, whose cursor
 * takes its statistics from FakeBuild instead of live logs. FakeBuild makes as many nodes as the
 * global fakeNodes says, so a test has to set that number before it asks. The last test reads a
 * live table in a tree of its own.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "OwnTreeFixture.h"
#include "recordpump/diag/DiagTables.h"
#include "recordpump/diag/TableCursors.h"
#include "recordpump/node/KyrSubsystem.h"

namespace
{
using namespace RH_DiagMod;

int fakeNodes = 0;

void FakeBuild(DiagnosticStatistics::Statistics& visitor)
{
    visitor.Reset();
    for (int n = 0; n < fakeNodes; ++n) {
        const QOString node(("N" + std::to_string(n)).c_str());
        // The visitor carries the node choice of the request, so a node it turns down adds no log
        // and no row.
        if (visitor.AcceptNode(node)) {
            CompleteObjectHandle log(0x10, node);
            visitor.AddProcessedRecords(log, 2);
            visitor.NoteLog(log);
        }
    }
}

// The node table over fake statistics.
class FakeNodeTable : public DiagTable
{
public:
    FakeNodeTable() : DiagTable("fakeperf", nullptr) {}
    Cursor* NewCursor(const std::optional<QOStringSet>& nodes) override { return new NodePerfCursor(nodes, FakeBuild); }
};

std::string Ask(DiagTable& table, uint32_t verb, const char* field, const char* argument = "")
{
    DiagCommand command;
    command.code = verb;
    command.optionName = field;
    command.argument = argument;
    table.HandleCommand(command);
    return std::string(command.result.View());
}

TEST(DiagTables, InterfaceTexts)
{
    NodePerformanceTable nodes;
    LogPerformanceTable logs;
    EXPECT_EQ(Ask(nodes, DiagCommand::Get, "interface"),
              "16\t1\nNode\tResponding\tAllLogsPollingDisabled\tTotalLogs\tPendingRecords\tOutstandingRecords\t"
              "ProcessedRecords\tRecGenerationRate\tRecRetrievalRate\tAvgRetrievalTime\tAvgProcessingTime\t"
              "RestoredLogs\tManagedLogs\tConfiguredLogs\tConfirmedLogs\tNumCaughtUp");
    EXPECT_EQ(Ask(logs, DiagCommand::Get, "interface"),
              "17\t1\nNode\tLogHandle\tResponding\tPollingDisabled\tPendingRecords\tOutstandingRecords\t"
              "ProcessedRecords\tRecGenerationRate\tRecRetrievalRate\tAvgRetrievalTime\tAvgProcessingTime\t"
              "Restored\tManaged\tConfigured\tConfirmed\tCaughtUp\tMissedRecords");
    EXPECT_EQ(Ask(nodes, DiagCommand::Get, "description"), "(no description)");
    // An option name the table lacks is answered with a bare error text.
    EXPECT_EQ(Ask(nodes, DiagCommand::Get, "rows"), "error");
    EXPECT_EQ(Ask(logs, DiagCommand::Help, ""),
              "logperf\treset\tset\nlogperf\tupdate\tget\nlogperf\tinterface\tget\nlogperf\tdescription\tget\n");
}

TEST(DiagTables, UpdateReadsEveryPageAndNamedNodes)
{
    fakeNodes = 25;
    FakeNodeTable table;
    const std::string all = Ask(table, DiagCommand::Get, "update");
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 25);
    // The fake log with its 2 records shows as 1 under TotalLogs, 2 under ProcessedRecords and 1
    // under Confirmed. A tab also follows the last column.
    EXPECT_NE(all.find("N24\tYes\tNo\t1\t0\t0\t2\t0\t0\t0\t0\t0\t0\t0\t1\t0\t\n"), std::string::npos) << all;
    // Blanks, tabs and line ends separate the names, and N3 given twice yields one row.
    const std::string two = Ask(table, DiagCommand::Get, "update", " N3\tN7\n N3 ");
    EXPECT_EQ(std::count(two.begin(), two.end(), '\n'), 2);
    EXPECT_NE(two.find("N3\t"), std::string::npos);
    EXPECT_NE(two.find("N7\t"), std::string::npos);
    EXPECT_EQ(Ask(table, DiagCommand::Set, "reset", "N3"), Ask(table, DiagCommand::Get, "update", "N3"));
    fakeNodes = 0;
    // No nodes give an empty text, which keeps this case apart from an error.
    EXPECT_EQ(Ask(table, DiagCommand::Get, "update"), "");
}

TEST(DiagTables, LiveTablesWithoutLogAcquisitionAreEmpty)
{
    OwnTreeFixture tree;
    InstallKyrSubsystemTree(tree.List(), "RECORDPUMP.TEST");
    CreateDiagTables();
    // Making the tables a second time has to be accepted.
    CreateDiagTables();
    NodePerformanceTable nodes;
    EXPECT_EQ(Ask(nodes, DiagCommand::Get, "update"), "");
}
} // namespace
