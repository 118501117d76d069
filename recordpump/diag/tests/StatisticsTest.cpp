/*
 * Feeds invented nodes and logs to the statistics visitors and checks what they add up, filter and
 * page. Walk plays the traversal: it resets the visitor, asks whether a node and then a log is
 * accepted, and reports figures for those that are. The paging visitors remember across walks
 * which nodes they have delivered, until Restart. The last tests use the real entry points, with a
 * manual clock deciding when the shared port snapshot is rebuilt.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "OwnTreeFixture.h"
#include "recordpump/diag/Statistics.h"
#include "recordpump/node/KyrSubsystem.h"
#include "testing/ManualClock.h"
#include "tools/utils/TimeConversion.h"

namespace
{
using namespace DiagnosticStatistics;

struct FakeLog
{
    uint32_t handle;
    double generation = 0.0;
    // A negative value stands for no estimate and must not win as the lowest.
    double upper = -1.0;
};

struct FakeNode
{
    QOString name;
    std::vector<FakeLog> logs;
};

// What a log acquisition module reports, after the Reset that BuildStatistics makes.
void Walk(Statistics& visitor, const std::vector<FakeNode>& nodes, bool reset = true)
{
    // Passing false adds a second walk to the figures already held, as when several modules report
    // to one visitor.
    if (reset) {
        visitor.Reset();
    }
    for (const FakeNode& node : nodes) {
        if (!visitor.AcceptNode(node.name)) {
            continue;
        }
        for (const FakeLog& log : node.logs) {
            if (!visitor.AcceptLog(log.handle, node.name)) {
                continue;
            }
            CompleteObjectHandle h(log.handle, node.name);
            visitor.CountRestoredLog(h);
            visitor.CountManagedLog(h);
            // The fixed amounts make sums easy to predict: each visit to a log adds 1.0 to the
            // retrieval rate, 4 processed and 2 outstanding records.
            visitor.AddRetrievalRate(h, 1.0);
            visitor.AddProcessedRecords(h, 4);
            visitor.AddOutstandingRecords(h, 2);
            visitor.NoteUpperRateEstimate(h, log.upper);
            visitor.CountCaughtUpLog(h);
            visitor.AddGenerationRate(h, log.generation);
            visitor.NoteLog(h);
        }
    }
}

std::vector<FakeNode> Nodes(int count, int logsEach)
{
    std::vector<FakeNode> nodes;
    for (int n = 0; n < count; ++n) {
        FakeNode node{QOString(("N" + std::to_string(n)).c_str()), {}};
        for (int l = 0; l < logsEach; ++l) {
            // Handles restart at 0x100 in each node, so a log is identified only by handle and
            // node together.
            node.logs.push_back({static_cast<uint32_t>(0x100 + l)});
        }
        nodes.push_back(node);
    }
    return nodes;
}

TEST(Statistics, AggregateSumsAndCountsALogReachedTwiceOnce)
{
    AggregatePerformance sums;
    // With no logs noted yet, the visitor counts as caught up and has no upper estimate.
    EXPECT_TRUE(sums.AllCaughtUp());
    EXPECT_EQ(sums.LowestUpperEstimate(), -1.0);
    std::vector<FakeNode> nodes{{"A", {{1, 0.5, -1.0}, {2, 0.25, 5.0}}}, {"B", {{1, 1.0, 3.0}}}};
    Walk(sums, nodes);
    // A second module reaching the same logs.
    Walk(sums, nodes, false);
    // Three logs walked twice give 6 visits, hence 6.0 retrieval, 24 processed and 12 outstanding.
    // The generation rate counts a log once: 0.5 + 0.25 + 1.0 = 1.75, not 3.5. Log 1 of A and log
    // 1 of B are different logs.
    EXPECT_EQ(sums.TotalLogs(), 6u);
    EXPECT_DOUBLE_EQ(sums.GenerationRate(), 1.75);
    EXPECT_DOUBLE_EQ(sums.RetrievalRate(), 6.0);
    EXPECT_EQ(sums.ProcessedRecords(), 24u);
    EXPECT_EQ(sums.OutstandingRecords(), 12u);
    // The lowest of 5.0 and 3.0; the -1.0 of the first log is passed over.
    EXPECT_EQ(sums.LowestUpperEstimate(), 3.0);
    EXPECT_TRUE(sums.AllCaughtUp());
    sums.CountNotRespondingLog(CompleteObjectHandle(1, "A"));
    // Log 9 is noted without being counted as caught up, and log 1 is reported as not responding,
    // so the visitor can no longer claim that everything has caught up.
    sums.NoteLog(CompleteObjectHandle(9, "A"));
    EXPECT_FALSE(sums.AllCaughtUp());
    sums.Reset();
    EXPECT_EQ(sums.TotalLogs(), 0u);
    EXPECT_EQ(sums.NotRespondingLogs(), 0u);
    EXPECT_EQ(sums.LowestUpperEstimate(), -1.0);
}

TEST(Statistics, OnlyNegativeUpperEstimatesLeaveNone)
{
    AggregatePerformance sums;
    Walk(sums, {{"A", {{1, 0.0, -1.0}, {2, 0.0, -1.0}}}});
    EXPECT_EQ(sums.LowestUpperEstimate(), -1.0);
}

TEST(Statistics, ChosenNodesAndLogs)
{
    std::vector<FakeNode> nodes{{"A", {{1}, {2}}}, {"B", {{1}, {3}}}};
    QOStringSet only;
    only.Insert("B");
    AggregateNodePerformance byNode(only);
    Walk(byNode, nodes);
    EXPECT_EQ(byNode.TotalLogs(), 2u);

    CompleteHandleSet logs;
    // The set holds pairs of handle and node: log 2 counts in A and log 3 in B, while log 1 is
    // refused in both. Node C is refused outright because no pair names it.
    logs.Insert(CompleteObjectHandle(2, "A"));
    logs.Insert(CompleteObjectHandle(3, "B"));
    AggregateLogPerformance byLog(logs);
    Walk(byLog, nodes);
    EXPECT_EQ(byLog.TotalLogs(), 2u);
    EXPECT_FALSE(byLog.AcceptLog(1, "A"));
    EXPECT_FALSE(byLog.AcceptNode("C"));
}

TEST(Statistics, PerNodePagesOfTenThenRestart)
{
    PerNodePerformance pages;
    const auto nodes = Nodes(25, 2);
    std::vector<size_t> sizes;
    std::set<std::string> seen;
    for (int i = 0; i < 4; ++i) {
        // The Reset inside each walk clears the page but not the memory of delivered nodes, so 25
        // nodes come as 10, 10, 5 and then nothing. The failed insert into seen would reveal a
        // node delivered twice.
        Walk(pages, nodes);
        sizes.push_back(pages.Page().size());
        for (const auto& entry : pages.Page()) {
            EXPECT_TRUE(seen.insert(entry.first.Data()).second) << entry.first.Data();
            EXPECT_EQ(entry.second->TotalLogs(), 2u);
        }
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{10, 10, 5, 0}));
    // Without this the next walk would give another empty page.
    pages.Restart();
    Walk(pages, nodes);
    EXPECT_EQ(pages.Page().size(), 10u);
}

TEST(Statistics, PerNodeFilterAdmitsOnlyMembers)
{
    QOStringSet filter;
    filter.Insert("N3");
    // N30 lies outside N0 to N24, so it yields no entry, and the filter needs no such node to
    // exist.
    filter.Insert("N30");
    PerNodePerformance pages(filter);
    Walk(pages, Nodes(25, 1));
    ASSERT_EQ(pages.Page().size(), 1u);
    EXPECT_EQ(pages.Page().begin()->first.View(), "N3");
}

TEST(Statistics, PerLogPageTakesWholeNodesUpToTenLogs)
{
    PerLogPerformance pages;
    const auto nodes = Nodes(5, 4);
    Walk(pages, nodes);
    // Three nodes: the third is accepted with 8 logs held and brings its four.
    EXPECT_EQ(pages.Page().size(), 3u);
    EXPECT_EQ(pages.PageLogs(), 12u);
    Walk(pages, nodes);
    // N3 and N4 are left for the second page, with eight logs between them.
    EXPECT_EQ(pages.Page().size(), 2u);
    // N3 is on the current page, so its log has an entry to take the text. Setting it does not
    // count as another visit: the total stays 1.
    pages.SetLogText1(CompleteObjectHandle(0x100, "N3"), "first");
    const auto& stats = *pages.Page().at("N3").at(0x100);
    EXPECT_EQ(stats.text1.View(), "first");
    EXPECT_EQ(stats.TotalLogs(), 1u);
}

class SnapshotTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        InstallKyrSubsystemTree(tree.List(), "RECORDPUMP.TEST");
        // The seconds clock takes the step to this test's manual clock here, not in a traversal.
        TickSeconds();
        TickSeconds();
    }

    // Declared before the tree, so the manual clock is in place while the tree is built and
    // outlives it.
    testing::ManualClock clock;
    OwnTreeFixture tree;
};

TEST_F(SnapshotTest, WithoutLogAcquisitionEverythingStaysReset)
{
    PerNodePerformance pages;
    // A value other than zero beforehand shows that BuildStatistics itself resets the time.
    pages.SetTraversalTime(42.0);
    BuildStatistics(pages);
    EXPECT_TRUE(pages.Page().empty());
    EXPECT_EQ(pages.GetTraversalTime(), 0.0);
}

TEST_F(SnapshotTest, RebuiltFromElevenWholeSeconds)
{
    // Whatever snapshot this returns is at least 11 seconds old after the advance, so the next
    // call builds a new one at a known moment.
    CurrentPortPerformance();
    clock.Advance(11000);
    RefPtr<PerPortPerformance> built = CurrentPortPerformance();
    // An age of 10.9 seconds is 10 whole seconds, so the snapshot stays; the further 100 ms make
    // it 11 and the next call replaces it.
    clock.Advance(10900);
    EXPECT_TRUE(CurrentPortPerformance() == built);
    clock.Advance(100);
    RefPtr<PerPortPerformance> rebuilt = CurrentPortPerformance();
    EXPECT_FALSE(rebuilt == built);
    EXPECT_TRUE(rebuilt->Ports().empty());

    clock.Advance(11000);
    // The snapshot is due again when 16 threads ask at once; they must all get the same new
    // object. Each thread writes only its own element and the vector is not resized, so the
    // results need no lock.
    std::vector<RefPtr<PerPortPerformance>> seen(16);
    std::vector<std::thread> callers;
    for (auto& result : seen) {
        callers.emplace_back([&result] { result = CurrentPortPerformance(); });
    }
    // Joining first makes the threads' writes visible to the comparison below.
    for (auto& caller : callers) {
        caller.join();
    }
    for (const auto& result : seen) {
        EXPECT_TRUE(result == seen.front());
    }
    EXPECT_FALSE(seen.front() == rebuilt);
}
} // namespace
