// The whole server's ingest beside a bare loader, in one run: the communications-server
// stand-in, a simulated node whose data log holds a backlog of N records, a peer node
// that configures the server's log acquisition module, and recordpump itself, each in a
// process of its own on a test installation, download the log into a SQLite data
// source. Then BareLoader writes the same rows into a fresh copy of the same schema, in
// the batches the server stored them in (its "processed" lines). Both are timed alike,
// from the insert of the first record to that of the last, by triggers of the data
// source that note the time of either; the run's wall time from the module's start to
// the last record is reported beside them.
//
// First records from many nodes: the same server and peers with simnode processes
// serving N devices, ten a site (QEL_BENCH_NODES_PER_SITE), and the module's log
// source set to every site; the time from the module's start until every device's
// first record is in the data source, by a trigger that notes each node's first
// insert. The sizes are 10 unless QEL_BENCH_NODES lists others ("100,300,1000"). With
// QEL_BENCH_TRACE set the server's client trace is on and each tree retrieval's time
// is taken from it.
#include <benchmark/benchmark.h>

#include <com.h>
#include <sqlite3.h>
#include <suite.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "BareLoader.h"
#include "DeviceProcess.h"
#include "LogAcquisitionSetup.h"
#include "RecordingDevice.h"
#include "ServerInstallation.h"
#include "testing/FixtureDatabase.h"
#include "testing/LineProcess.h"
#include "testing/NetworkFixture.h"
#include "testing/ScopedEnvironment.h"
#include "testing/TestInstallation.h"
#include "testing/Wait.h"

namespace
{

namespace fs = std::filesystem;
using namespace recordingdevice;

constexpr std::chrono::milliseconds kBound = testing::kEndToEndBound;

// The data source with the two marks: the times (ms since 1970, to the millisecond) at
// which the data log's first and last positions were inserted.
std::string MarkedSchema(uint32_t first, uint32_t last)
{
    std::string sql = "CREATE TABLE BenchMark (Mark TEXT PRIMARY KEY, At REAL);";
    for (const auto& [mark, position] : {std::pair<const char*, uint32_t>{"first", first}, {"last", last}}) {
        sql += std::string("CREATE TRIGGER BenchMark_") + mark +
               " AFTER INSERT ON LAM_Record WHEN NEW.LogHandle = " + std::to_string(kLog) +
               " AND NEW.Position = " + std::to_string(position) + " BEGIN INSERT OR REPLACE INTO BenchMark VALUES ('" +
               mark + "', (julianday('now') - 2440587.5) * 86400000.0); END;";
    }
    return sql;
}

// A SQLite file read by statements of its own connection.
class Reader
{
public:
    explicit Reader(const std::string& path)
    {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db_, 5000);
        }
    }
    ~Reader() { sqlite3_close_v2(db_); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // The first column of the query's first row; -1 without one.
    double Scalar(const std::string& sql)
    {
        double value = -1;
        Each(sql, [&](sqlite3_stmt* row) {
            value = sqlite3_column_type(row, 0) == SQLITE_NULL ? -1 : sqlite3_column_double(row, 0);
        });
        return value;
    }
    template <class Row>
    void Each(const std::string& sql, Row row)
    {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
            while (sqlite3_step(statement) == SQLITE_ROW) {
                row(statement);
            }
        }
        sqlite3_finalize(statement);
    }
    // Milliseconds from the first mark to the last; negative while either is missing.
    double Span()
    {
        const double first = Scalar("SELECT At FROM BenchMark WHERE Mark = 'first'");
        const double last = Scalar("SELECT At FROM BenchMark WHERE Mark = 'last'");
        return first < 0 || last < 0 ? -1 : last - first;
    }

private:
    sqlite3* db_ = nullptr;
};

// How the server's lines name the device's data log.
std::string LogLabel()
{
    char label[64];
    std::snprintf(label, sizeof label, "0x%x@%s - ", unsigned(kLog), kDevice);
    return label;
}

// The positions of each batch the server stored of the device's data log, as it said
// ("0x200@METER-20 - 4000 processed: 0 to 3999 in 45ms").
std::vector<std::pair<uint32_t, uint32_t>> Batches(const std::string& text)
{
    std::vector<std::pair<uint32_t, uint32_t>> batches;
    const std::regex line(LogLabel() + "[0-9]+ processed: ([0-9]+) to ([0-9]+)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
        batches.emplace_back(uint32_t(std::stoul((*it)[1])), uint32_t(std::stoul((*it)[2])));
    }
    return batches;
}

struct Figures
{
    double serverMs = -1;
    double bareMs = -1;
    double wallSeconds = -1;
    size_t batches = 0;
    std::string error;
};

// The download of a backlog of records and the bare loader's writing of the same rows.
Figures RunIngest(uint32_t records)
{
    Figures figures;
    const uint32_t first = 0;
    const uint32_t last = records - 1;
    testing::NetworkFixture fixture(
        testing::DatabaseBackend::SQLite, QEL_NETWORK_FIXTURES,
        "INSERT INTO SoftwareNode (ID, Name, MachineID, SoftwareNodeTypeID) VALUES (17, 'PEER.LOCAL', 1, 2);"
        "UPDATE Device SET Enabled = FALSE WHERE ID = 25;");
    const testing::FixtureDatabase systemLog(testing::DatabaseBackend::SQLite, {"systemlog"});
    const testing::FixtureDatabase dataSource(testing::DatabaseBackend::SQLite, {"datasource"},
                                              MarkedSchema(first, last));
    testing::LineProcess commserver({COMMSERVER_PATH, "--port", "0"}, kBound);
    const std::string listening = commserver.WaitForLine("listening ");
    if (listening.rfind("listening ", 0) != 0) {
        figures.error = "commserver did not listen";
        return figures;
    }
    fixture.Installation().Rewrite(servertest::ServerSettings(
        fixture, listening.substr(10), kPassword, testing::TestInstallation::SystemLog(systemLog.ConnectionString())));
    const fs::path installation = fixture.Installation().Directory();
    const fs::path deviceTree = installation / "device.dat";
    Logs logs;
    logs.records = records;
    logs.recordPosition = first + records;
    const std::string depth = std::to_string(records);
    logs.depth = depth.c_str();
    WriteTree(deviceTree.string(), logs);
    fs::create_directories(installation / "data");
    // The server's tree folder, which an installation makes.
    fs::create_directories(installation / "servers" / "recordpump" / kServer);
    const fs::path stored = installation / "data" / "lam.db";
    const fs::path bare = installation / "data" / "bare.db";
    fs::copy_file(dataSource.Name(), stored);
    fs::copy_file(dataSource.Name(), bare);

    // No tree watch; the device's log does not grow while the backlog comes.
    testing::ScopedEnvironment noWatch("QEL_NO_ARBWATCH", "1");
    simnodetest::DeviceProcess device({"--tree", deviceTree.string(), "--node", kDevice, "--interval", "3600000"});
    testing::LineProcess peer({PEER_NODE_PATH, kPeer, kPassword}, kBound);
    if (!device.Started() || peer.WaitForLine("ready") != "ready") {
        figures.error = "the device or the peer did not start";
        return figures;
    }
    testing::LineProcess server({RECORDPUMP_PATH, "-N", kServer}, kBound, true);
    if (server.WaitForLine("Initialization complete").empty()) {
        figures.error = "recordpump did not start: " + server.Text();
        return figures;
    }
    const auto start = std::chrono::steady_clock::now();
    const std::string refused = ConfigureLogAcquisition(peer, kServer, "Data Source=data/lam.db", kSite);
    if (!refused.empty()) {
        figures.error = "the module was not configured: " + refused;
        return figures;
    }
    // The server's lines, not the data source, say when the last batch is in: a reader
    // of the file would hold up the server's commits. A line ends only when the next
    // begins, so its text is watched. Bounded by progress: each batch comes within the
    // bound of the one before.
    const std::string lastBatch = " to " + std::to_string(last) + " in ";
    const auto done = [&] {
        const std::string text = server.Text();
        for (size_t at = text.find(LogLabel()); at != std::string::npos; at = text.find(LogLabel(), at + 1)) {
            const size_t end = text.find('\n', at);
            if (text.substr(at, end == std::string::npos ? end : end - at).find(lastBatch) != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    for (size_t batches = 0;;) {
        if (testing::WaitUntil(done, kBound)) {
            break;
        }
        const size_t now = Batches(server.Text()).size();
        if (now <= batches) {
            figures.error = "the download stopped:\n" + server.Text();
            return figures;
        }
        batches = now;
    }
    figures.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    kill(server.Pid(), SIGTERM);
    server.WaitForExit();
    peer.CloseInput();
    Reader reader(stored.string());
    figures.serverMs = reader.Span();

    // The same rows, batch by batch, as the server stored them.
    const auto batches = Batches(server.Text());
    figures.batches = batches.size();
    std::string stream;
    reader.Each("SELECT Stream FROM LAM_Record WHERE LogHandle = " + std::to_string(kLog) + " LIMIT 1",
                [&](sqlite3_stmt* row) { stream = reinterpret_cast<const char*>(sqlite3_column_text(row, 0)); });
    BareLoader loader(bare.string(), kDevice, kLog, stream);
    if (batches.empty() || !loader.Ok()) {
        figures.error = "no batches to load again:\n" + server.Text();
        return figures;
    }
    for (const auto& [from, to] : batches) {
        std::vector<uint32_t> positions;
        std::vector<double> times;
        std::vector<VARIANT> cells;
        reader.Each("SELECT r.Position, r.RecordTime, v.Number FROM LAM_Record r JOIN LAM_RecordValue v ON "
                    "v.RecordId = r.RecordId AND v.ColumnIndex = 0 WHERE r.LogHandle = " +
                        std::to_string(kLog) + " AND r.Position BETWEEN " + std::to_string(from) + " AND " +
                        std::to_string(to) + " ORDER BY r.Position",
                    [&](sqlite3_stmt* row) {
                        positions.push_back(uint32_t(sqlite3_column_int64(row, 0)));
                        times.push_back(sqlite3_column_double(row, 1));
                        VARIANT cell;
                        VariantInit(&cell);
                        cell.vt = VT_R8;
                        cell.dblVal = sqlite3_column_double(row, 2);
                        cells.push_back(cell);
                    });
        if (!positions.empty()) {
            loader.Insert(positions, times, cells, 1);
        }
    }
    figures.bareMs = Reader(bare.string()).Span();
    if (figures.bareMs < 0) {
        figures.error = "the bare loader did not store the first and the last record";
    }
    return figures;
}

// The suite's components, for the benchmarks' own look-ups; once a process.
void RegisterOnce()
{
    static const bool registered = [] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        RegisterSuiteComponents();
        return true;
    }();
    (void)registered;
}

void BM_WholeServerIngest(benchmark::State& state)
{
    RegisterOnce();
    const uint32_t records = uint32_t(state.range(0));
    double serverMs = 0;
    double bareMs = 0;
    double wall = 0;
    size_t batches = 0;
    for (auto _ : state) {
        const Figures figures = RunIngest(records);
        if (!figures.error.empty()) {
            state.SkipWithError(figures.error.c_str());
            return;
        }
        serverMs += figures.serverMs;
        bareMs += figures.bareMs;
        wall += figures.wallSeconds;
        batches += figures.batches;
        state.SetIterationTime(figures.wallSeconds);
    }
    // From the first record to the last: one record fewer than the backlog.
    const double span = double(records - 1) * double(state.iterations());
    const double serverRate = span / (serverMs / 1000.0);
    const double bareRate = span / (bareMs / 1000.0);
    state.counters["server_records_per_s"] = serverRate;
    state.counters["bare_records_per_s"] = bareRate;
    state.counters["ratio"] = serverRate / bareRate;
    state.counters["wall_records_per_s"] = double(records) * double(state.iterations()) / wall;
    state.counters["batches"] = double(batches) / double(state.iterations());
}
BENCHMARK(BM_WholeServerIngest)->Arg(4000)->Arg(50000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

constexpr uint32_t kNodesPerProcess = 100;

// Ten unless QEL_BENCH_NODES_PER_SITE says otherwise (a count above the nodes puts all
// on one site).
uint32_t NodesPerSite()
{
    const char* given = std::getenv("QEL_BENCH_NODES_PER_SITE");
    const long count = given != nullptr ? std::atol(given) : 0;
    return count > 0 ? uint32_t(count) : 10;
}

// The simulated devices' rows, so many a site on sites of their own; the fixture's devices
// and the software nodes that a log source of every site would add are out of the way.
std::string ManyNodesSql(uint32_t nodes)
{
    // The peer is of a kind that no group holds.
    const uint32_t perSite = NodesPerSite();
    std::string sql = "INSERT INTO SoftwareNode (ID, Name, MachineID, SoftwareNodeTypeID) VALUES (17, 'PEER.LOCAL', 1, "
                      "3);UPDATE Device SET Enabled = FALSE;UPDATE SoftwareNode SET MachineID = 2 WHERE ID = 15;"
                      "UPDATE DataServer SET Enabled = FALSE WHERE ID <> 1;UPDATE Port SET Enabled = FALSE;";
    for (uint32_t site = 0; site * perSite < nodes; ++site) {
        sql += "INSERT INTO Port (ID, Name, EntityClassID, GateID, ByteTimeout, PadByte, NumPadByte, UseAcknaks, "
               "Enabled, ConnectAttempts, TransmitDelay, TimesyncT6XXEnabled, TimesyncT610Enabled, "
               "TimesyncKYREnabled, TimesyncIntervalT6XX, TimesyncIntervalKYR, ByteSize, StopBits) VALUES (" +
               std::to_string(100 + site) + ", 'SIMSITE-" + std::to_string(site) +
               "', 4, 1, 6, 1, 3, TRUE, TRUE, 11, 160, TRUE, FALSE, TRUE, 3600, 900, 7, 1.5);";
    }
    for (uint32_t node = 0; node < nodes; ++node) {
        const std::string id = std::to_string(1000 + node);
        const std::string name = "'SIM" + std::to_string(node / kNodesPerProcess) + "-" +
                                 std::to_string(node % kNodesPerProcess + 1) + "'";
        sql += "INSERT INTO Device (ID, Name, DeviceTypeID, EntityClassID, PortID, Address, Enabled, "
               "OnlineEventPriority, OfflineEventPriority, ReceiveTimeout, MaxAttemptsMultiple, AttemptIncrement, "
               "OfflineAttemptNum, OfflineTimeoutPeriod, OfflineDeviceDriverEnabled) VALUES (" +
               id + ", " + name + ", 1, 2, " + std::to_string(100 + node / perSite) + ", '" + id +
               "', TRUE, 10, 200, 2500, 4, 5, 2, 40000, TRUE);"
               "INSERT INTO SRC_Source (SourceID, NamespaceID, Name, DisplayName) VALUES (" +
               id + ", 1, " + name + ", " + name + ");";
    }
    return sql;
}

// Each node's first insert, in ms since 1970.
constexpr const char* kFirstRecordSchema =
    "CREATE TABLE FirstRecord (NodeName TEXT PRIMARY KEY, At REAL);"
    "CREATE TRIGGER FirstRecord_Insert AFTER INSERT ON LAM_Record BEGIN INSERT OR IGNORE INTO FirstRecord VALUES "
    "(NEW.NodeName, (julianday('now') - 2440587.5) * 86400000.0); END;";

double MillisecondsSince1970()
{
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The time of day of a client trace line ("12/17/2026 05:49:33.851 AM TreeRequest ..."),
// in ms within half a day; -1 for another line.
double TraceMilliseconds(const std::string& line)
{
    static const std::regex stamp("^[0-9]+/[0-9]+/[0-9]+ ([0-9]+):([0-9]+):([0-9]+)\\.([0-9]+) ");
    std::smatch match;
    if (!std::regex_search(line, match, stamp)) {
        return -1;
    }
    return ((std::stod(match[1]) * 60 + std::stod(match[2])) * 60 + std::stod(match[3])) * 1000 + std::stod(match[4]);
}

// With the client's trace on, each retrieval's wall time in ms: from its thread's first
// line to its last handing over of the tree.
std::vector<double> RetrievalTimes(const std::string& text)
{
    struct Open
    {
        double start = -1;
        double last = -1;
    };
    std::map<std::string, Open> open;
    std::vector<double> times;
    const std::regex line("TreeRequest (0x[0-9a-f]+): (using LinkPilot|returning tree SIM)");
    std::istringstream lines(text);
    for (std::string each; std::getline(lines, each);) {
        std::smatch match;
        if (!std::regex_search(each, match, line)) {
            continue;
        }
        const double at = TraceMilliseconds(each);
        Open& retrieval = open[match[1]];
        if (match[2] == "using LinkPilot") {
            if (retrieval.last >= 0) {
                times.push_back(retrieval.last - retrieval.start);
            }
            retrieval = Open{at, -1};
        } else if (retrieval.start >= 0) {
            retrieval.last = at;
        }
    }
    for (const auto& [thread, retrieval] : open) {
        if (retrieval.start >= 0 && retrieval.last >= 0) {
            times.push_back(retrieval.last - retrieval.start);
        }
    }
    // Across midnight or noon.
    for (double& time : times) {
        time = time < 0 ? time + 12 * 3600 * 1000.0 : time;
    }
    std::sort(times.begin(), times.end());
    return times;
}

struct FirstRecords
{
    double seconds = -1;
    double medianSeconds = -1;
    double startSeconds = -1;
    size_t nodes = 0;
    std::vector<double> retrievals;
    std::string error;
};

FirstRecords RunFirstRecords(uint32_t nodes, bool traced)
{
    FirstRecords figures;
    testing::NetworkFixture fixture(testing::DatabaseBackend::SQLite, QEL_NETWORK_FIXTURES, ManyNodesSql(nodes));
    const testing::FixtureDatabase systemLog(testing::DatabaseBackend::SQLite, {"systemlog"});
    const testing::FixtureDatabase dataSource(testing::DatabaseBackend::SQLite, {"datasource"}, kFirstRecordSchema);
    // Room for every device, the peer and the server.
    testing::LineProcess commserver({COMMSERVER_PATH, "--port", "0", "--max-connections", std::to_string(nodes + 16)},
                                    kBound);
    const std::string listening = commserver.WaitForLine("listening ");
    if (listening.rfind("listening ", 0) != 0) {
        figures.error = "commserver did not listen";
        return figures;
    }
    fixture.Installation().Rewrite(servertest::ServerSettings(
        fixture, listening.substr(10), kPassword, testing::TestInstallation::SystemLog(systemLog.ConnectionString())));
    const fs::path installation = fixture.Installation().Directory();
    const fs::path deviceTree = installation / "device.dat";
    WriteTree(deviceTree.string());
    fs::create_directories(installation / "data");
    fs::create_directories(installation / "servers" / "recordpump" / kServer);
    const fs::path stored = installation / "data" / "lam.db";
    fs::copy_file(dataSource.Name(), stored);

    testing::ScopedEnvironment noWatch("QEL_NO_ARBWATCH", "1");
    std::vector<std::unique_ptr<testing::LineProcess>> devices;
    for (uint32_t first = 0; first < nodes; first += kNodesPerProcess) {
        const uint32_t count = std::min(kNodesPerProcess, nodes - first);
        devices.push_back(std::make_unique<testing::LineProcess>(
            std::vector<std::string>{SIMNODE_PATH, "--tree", deviceTree.string(), "--node",
                                     "SIM" + std::to_string(first / kNodesPerProcess) + "-", "--count",
                                     std::to_string(count), "--interval", "3600000"},
            kBound));
    }
    // Every device connected, or the server's first calls are Nak'd.
    for (size_t i = 0; i < devices.size(); ++i) {
        const uint32_t count = std::min(kNodesPerProcess, nodes - uint32_t(i) * kNodesPerProcess);
        for (uint32_t n = 0; n < count; ++n) {
            if (devices[i]->WaitForLine("connected ").empty()) {
                figures.error = "the devices did not connect: " + devices[i]->Text();
                return figures;
            }
        }
    }
    testing::LineProcess peer({PEER_NODE_PATH, kPeer, kPassword}, kBound);
    if (peer.WaitForLine("ready") != "ready") {
        figures.error = "the peer did not start";
        return figures;
    }
    const auto launched = std::chrono::steady_clock::now();
    std::vector<std::string> arguments{RECORDPUMP_PATH, "-N", kServer};
    if (traced) {
        arguments.insert(arguments.end(), {"+diag", "loc"});
    }
    // A short bound per line: the last line ends only when another begins, and may not.
    testing::LineProcess server(arguments, testing::kDefaultWaitBound, true);
    if (server.WaitForLine("Initialization complete").empty()) {
        figures.error = "recordpump did not start: " + server.Text();
        return figures;
    }
    figures.startSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - launched).count();
    const double start = MillisecondsSince1970();
    const std::string refused = ConfigureLogAcquisition(peer, kServer, "Data Source=data/lam.db", "ALL");
    if (!refused.empty()) {
        figures.error = "the module was not configured: " + refused;
        return figures;
    }
    // The server's lines say when a node's first batch is in; bounded by progress:
    // each node comes within the bound of the one before.
    std::set<std::string> done;
    const std::regex processed("0x[0-9a-f]+@(SIM[0-9]+-[0-9]+) - [0-9]+ processed: ");
    const auto take = [&](const std::string& line) {
        std::smatch match;
        return std::regex_search(line, match, processed) && done.insert(match[1]).second;
    };
    for (auto last = std::chrono::steady_clock::now(); done.size() < nodes;) {
        const std::optional<std::string> line = server.ReadLine();
        bool progress = false;
        if (line) {
            progress = take(*line);
        } else {
            // Quiet: the last line may be the one still open.
            const std::string text = server.Text();
            const size_t open = text.rfind('\n');
            progress = take(open == std::string::npos ? text : text.substr(open + 1));
        }
        if (progress) {
            last = std::chrono::steady_clock::now();
        } else if (!line && server.WaitForOutputEnd()) {
            figures.error = "the server ended after " + std::to_string(done.size()) + " nodes:\n" + server.Text();
            break;
        } else if (std::chrono::steady_clock::now() - last > kBound) {
            const std::string text = server.Text();
            figures.error = "no first records for a while after " + std::to_string(done.size()) + " nodes:\n" +
                            text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
            break;
        }
    }
    kill(server.Pid(), SIGTERM);
    server.WaitForExit(kBound);
    peer.CloseInput();
    Reader reader(stored.string());
    std::vector<double> at;
    reader.Each("SELECT At FROM FirstRecord WHERE NodeName LIKE 'SIM%' ORDER BY At",
                [&](sqlite3_stmt* row) { at.push_back(sqlite3_column_double(row, 0)); });
    figures.nodes = at.size();
    if (at.size() == nodes) {
        figures.seconds = (at.back() - start) / 1000.0;
        figures.medianSeconds = (at[at.size() / 2] - start) / 1000.0;
    } else if (figures.error.empty()) {
        figures.error = std::to_string(at.size()) + " of " + std::to_string(nodes) + " nodes have records";
    }
    if (traced) {
        figures.retrievals = RetrievalTimes(server.Text());
    }
    if (const char* log = std::getenv("QEL_BENCH_SERVER_LOG")) {
        std::ofstream(log) << server.Text();
    }
    return figures;
}

void BM_FirstRecordsOfManyNodes(benchmark::State& state)
{
    RegisterOnce();
    const uint32_t nodes = uint32_t(state.range(0));
    for (auto _ : state) {
        const FirstRecords figures = RunFirstRecords(nodes, std::getenv("QEL_BENCH_TRACE") != nullptr);
        if (!figures.error.empty()) {
            state.SkipWithError(figures.error.c_str());
            return;
        }
        state.SetIterationTime(figures.seconds);
        state.counters["median_node_s"] = figures.medianSeconds;
        state.counters["seconds_per_node"] = figures.seconds / double(nodes);
        state.counters["server_start_s"] = figures.startSeconds;
        if (!figures.retrievals.empty()) {
            const std::vector<double>& times = figures.retrievals;
            state.counters["retrievals"] = double(times.size());
            state.counters["retrieval_median_ms"] = times[times.size() / 2];
            state.counters["retrieval_max_ms"] = times.back();
        }
    }
}

void NodeCounts(benchmark::internal::Benchmark* benchmark)
{
    const char* listed = std::getenv("QEL_BENCH_NODES");
    std::stringstream text(listed != nullptr ? listed : "10");
    for (std::string count; std::getline(text, count, ',');) {
        benchmark->Arg(std::atol(count.c_str()));
    }
}
BENCHMARK(BM_FirstRecordsOfManyNodes)->Apply(NodeCounts)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
