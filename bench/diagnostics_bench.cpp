// The diagnostics query parse against the lexer alone over the same text; one
// "nodeperf" page over 1,000 nodes against copying the same records into a vector;
// a statistics walk over 1,000 nodes of 10 logs against a plain loop summing the
// same fields.
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>
#include <vector>

#include "recordpump/diag/Statistics.h"
#include "recordpump/diag/TableCursors.h"
#include "recordpump/sqlparse/ParseQuery.h"
#include "recordpump/sqlparse/QueryLexer.h"

namespace
{
// The parser and the lexer run over one shared query text, and the other benchmarks run over one
// shared global list of records. Each record benchmark refills that list before its timing loop,
// so building the data is not measured. FakeWalk replays the list into whichever statistics
// visitor it is given: the page cursor calls it as its walk function, while the aggregate
// benchmark calls it directly.
const std::string kQuery = "SELECT Node, TotalLogs, PendingRecords FROM nodeperf "
                           "WHERE Node IN ('METER-1', 'METER-2', 'METER-3') ORDER BY Node ASC";

void BM_ParseQuery(benchmark::State& state)
{
    for (auto _ : state) {
        // Reading uses up the stream, so each pass needs a new one; the lexer baseline builds one
        // too, which keeps that cost on both sides.
        std::istringstream in(kQuery);
        ParserState result;
        QueryErrorInfo error;
        benchmark::DoNotOptimize(ParseQuery(in, result, error));
    }
}
BENCHMARK(BM_ParseQuery);

// Baseline: the tokens of the same text, without the parser.
void BM_LexQuery(benchmark::State& state)
{
    for (auto _ : state) {
        std::istringstream in(kQuery);
        std::ostringstream errors;
        SqlLexer lexer(in, errors);
        QueryToken token;
        int count = 0;
        // Zero or a negative result ends the loop, so the count covers just the tokens before it.
        while (lexer.NextToken(token) > 0) {
            ++count;
        }
        benchmark::DoNotOptimize(count);
    }
}
BENCHMARK(BM_LexQuery);

struct FakeRecord
{
    std::string node;
    uint32_t handle;
    uint32_t processed;
    uint32_t outstanding;
    double generation;
    double retrieval;
};

// Records of one node stay adjacent, which FakeWalk's skipping relies on. Handles restart at 0x100
// for each node: with 10 logs every node has 0x100 to 0x109, so a handle identifies a log only
// together with its node.
std::vector<FakeRecord> MakeRecords(int nodes, int logs)
{
    std::vector<FakeRecord> records;
    for (int n = 0; n < nodes; ++n) {
        for (int l = 0; l < logs; ++l) {
            records.push_back({"METER-" + std::to_string(n), static_cast<uint32_t>(0x100 + l), 5, 2, 0.5, 0.25});
        }
    }
    return records;
}

// Global because FakeWalk takes nothing but the visitor. It must not change during a walk, which
// keeps a pointer to a node name inside it.
std::vector<FakeRecord> records;

// What the log acquisition modules report for the fake records.
void FakeWalk(DiagnosticStatistics::Statistics& visitor)
{
    visitor.Reset();
    const std::string* refused = nullptr;
    for (const FakeRecord& record : records) {
        // After a refusal of the node or of one of its logs, the node's remaining records are
        // passed over without asking again. If the first of METER-3's ten logs is refused, the
        // other nine are skipped and METER-4 is asked afresh.
        if (refused && *refused == record.node) {
            continue;
        }
        const QOString node(record.node.c_str());
        if (!visitor.AcceptNode(node) || !visitor.AcceptLog(record.handle, node)) {
            refused = &record.node;
            continue;
        }
        refused = nullptr;
        CompleteObjectHandle log(record.handle, node);
        visitor.CountRestoredLog(log);
        visitor.AddRetrievalRate(log, record.retrieval);
        visitor.AddProcessedRecords(log, record.processed);
        visitor.AddOutstandingRecords(log, record.outstanding);
        visitor.AddGenerationRate(log, record.generation);
        visitor.NoteLog(log);
    }
}

void BM_NodePerfPage(benchmark::State& state)
{
    records = MakeRecords(1000, 1);
    RegisteredMemoryBlob blob;
    for (auto _ : state) {
        RH_DiagMod::NodePerfCursor cursor(std::nullopt, FakeWalk);
        cursor.Rewind();
        int rows = 0;
        while (cursor.NextRow(&blob)) {
            ++rows;
        }
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_NodePerfPage);

// Baseline: the same 1,000 records copied into a vector.
void BM_CopyRecords(benchmark::State& state)
{
    records = MakeRecords(1000, 1);
    for (auto _ : state) {
        std::vector<FakeRecord> copy(records.begin(), records.end());
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK(BM_CopyRecords);

void BM_AggregateWalk(benchmark::State& state)
{
    records = MakeRecords(1000, 10);
    // One object serves all iterations; FakeWalk resets it at the start of each pass.
    DiagnosticStatistics::AggregatePerformance sums;
    for (auto _ : state) {
        FakeWalk(sums);
        benchmark::DoNotOptimize(sums.TotalLogs());
    }
}
BENCHMARK(BM_AggregateWalk);

// Baseline: the same fields summed in a plain loop.
void BM_PlainSum(benchmark::State& state)
{
    records = MakeRecords(1000, 10);
    for (auto _ : state) {
        double generation = 0.0;
        double retrieval = 0.0;
        uint64_t processed = 0;
        uint64_t outstanding = 0;
        for (const FakeRecord& record : records) {
            generation += record.generation;
            retrieval += record.retrieval;
            processed += record.processed;
            outstanding += record.outstanding;
        }
        // Joining all four sums keeps the compiler from dropping any of them. For these 10,000
        // records they are 5000, 2500, 50000 and 20000, so the value is 77500.
        benchmark::DoNotOptimize(generation + retrieval + static_cast<double>(processed + outstanding));
    }
}
BENCHMARK(BM_PlainSum);
} // namespace

BENCHMARK_MAIN();
