// The log coordinators' hot paths, each beside its baseline in the same run:
// - the log-schema stand-in's inserts of 100 rows x 16 values against bare prepared
//   inserts of the same rows through platform/ado;
// - batches of new records through the stand-in against a bare sqlite3 loader of the
//   same rows into the same schema, one transaction per batch, and their ratio;
// - the polling-control queries from 8 threads against the same lookups in a plain
//   std::unordered_map under a mutex;
// - Compile + ResolveNodes of a definition of 50 patterns over 5,000 devices;
// - a data recorder stream's InsertUploaded turning 1,000 records x 16 values into the
//   component's arrays, against a plain copy of the same doubles into vectors.
#include <benchmark/benchmark.h>

#include <ado.h>
#include <sqlite3.h>
#include <suite.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "BareLoader.h"
#include "LAMInteropStub.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "recordpump/client/LocalKYRRequest.h"
#include "recordpump/client/RegisterInput.h"
#include "recordpump/coordinators/LogDataCoordinator.h"
#include "recordpump/coordinators/LogSchema.h"
#include "recordpump/coordinators/PollingControl.h"
#include "testing/FixtureDatabase.h"
#include "testing/TestInstallation.h"

namespace
{

// One batch is 100 rows of 16 values, which makes 1,600 cells.
constexpr uint32_t kRows = 100;
constexpr uint32_t kColumns = 16;
constexpr int kDevices = 5000;
constexpr int kPatterns = 50;

struct Environment
{
    // The comma expression joins the multithreaded apartment and registers the components before
    // the installation is built from its document. Members are initialized in the order of their
    // declaration, so the database follows the installation. The extra table Bare is the one
    // BM_BareInsertRows writes to.
    Environment()
        : installation((CoInitializeEx(nullptr, COINIT_MULTITHREADED), RegisterSuiteComponents(),
                        testing::TestInstallation::Document(""))),
          database(testing::DatabaseBackend::SQLite, {"datasource"},
                   "CREATE TABLE Bare (Node TEXT, Position INTEGER, Time REAL, ColumnIndex INTEGER, Number REAL);")
    {
        // The directory has to exist before the copy, since copy_file does not create one. The
        // schema benchmark works on this copy, while the bare inserts go to the fixture's own
        // database.
        std::filesystem::create_directories(installation.Directory() + "/data");
        std::filesystem::copy_file(database.Name(), installation.Directory() + "/data/bench.db");
        directory = installation.Directory() + "/server";
        std::filesystem::create_directories(directory);
        // The directory is set before any benchmark can call Compile. The string is a member, so
        // the pointer passed here stays valid as long as the environment.
        SetPollingControlDirectoryForTesting(directory.c_str());
        for (int i = 0; i < kDevices; ++i) {
            // The devices spread evenly over 100 sites with 50 meters each: device 123 is
            // "Site23.Meter123". The running number makes every name unique.
            names.push_back("Site" + std::to_string(i % 100) + ".Meter" + std::to_string(i));
        }
    }

    testing::TestInstallation installation;
    testing::FixtureDatabase database;
    std::string directory;
    std::vector<std::string> names;
};

// The environment is built on the first call. Initialization of a local static is thread-safe,
// which matters because the query benchmarks run on eight threads.
Environment& Env()
{
    static Environment environment;
    return environment;
}

// One batch's values, row by row: a number per column.
std::vector<VARIANT> BatchCells()
{
    std::vector<VARIANT> cells(kRows * kColumns);
    for (uint32_t r = 0; r < kRows; ++r) {
        for (uint32_t c = 0; c < kColumns; ++c) {
            // The cells lie row after row, so row 2, column 3 is cell 35 with the value 4.0. A
            // VT_R8 variant owns no memory, so the cells need no clearing afterwards.
            VARIANT& cell = cells[r * kColumns + c];
            VariantInit(&cell);
            cell.vt = VT_R8;
            cell.dblVal = r * 0.5 + c;
        }
    }
    return cells;
}

// Positions and times are filled once and repeat in each pass; only the counter passed as the
// next-to-last argument changes. BM_SchemaInsertAgainstBareSqlite is the one that moves on to new
// rows each time.
void BM_SchemaInsertRecords(benchmark::State& state)
{
    // The installation and the suite's components come first.
    Env();
    ILAMInteropPtr schema(kLAMInteropProgId);
    schema->Connect("RECORDPUMP.BENCH");
    if (FAILED(schema->Open("Data Source=data/bench.db"))) {
        state.SkipWithError("the data source does not open");
        return;
    }
    std::vector<uint32_t> positions(kRows);
    std::vector<double> times(kRows);
    std::vector<VARIANT> cells = BatchCells();
    for (uint32_t r = 0; r < kRows; ++r) {
        positions[r] = r;
        // Consecutive rows lie 1/1440 apart, so the times rise strictly with the positions.
        times[r] = 46000.0 + r / 1440.0;
    }
    uint32_t next = 0;
    for (auto _ : state) {
        const HRESULT hr = schema->InsertRecords("METER", 0x1a, "", VARIANT_FALSE, kRows, positions.data(),
                                                 times.data(), kColumns, kRows * kColumns, cells.data(), ++next, 1.0);
        benchmark::DoNotOptimize(hr);
    }
    // An item is a row, not a cell, here and in BM_BareInsertRows, so the two rates can be set
    // side by side.
    state.SetItemsProcessed(int64_t(state.iterations()) * kRows);
}
BENCHMARK(BM_SchemaInsertRecords)->Unit(benchmark::kMillisecond);

// Writes each cell as a row of its own, so a batch takes 1,600 executions of one command.
// Connection, command and parameters are made once before the loop, and only the parameter values
// change inside it.
void BM_BareInsertRows(benchmark::State& state)
{
    _ConnectionPtr connection(new Connection());
    connection->Open(Env().database.ConnectionString().c_str(), "", "", adConnectUnspecified);
    _CommandPtr command(new Command());
    command->PutRefActiveConnection(connection);
    command->PutCommandText("INSERT INTO Bare (Node, Position, Time, ColumnIndex, Number) VALUES (?, ?, ?, ?, ?)");
    const ParametersPtr parameters = command->GetParameters();
    for (int i = 0; i < 5; ++i) {
        // The parameters are matched to the question marks by position, so five are appended in
        // the order of the columns. The zero is only a placeholder that the loop overwrites before
        // the first Execute.
        parameters->Append(command->CreateParameter("", adVariant, adParamInput, 0, _variant_t(0L)));
    }
    for (auto _ : state) {
        // One transaction spans the whole batch. Without it SQLite would commit after each of the
        // 1,600 statements, and the commits would dominate the time.
        connection->BeginTrans();
        for (uint32_t r = 0; r < kRows; ++r) {
            for (uint32_t c = 0; c < kColumns; ++c) {
                parameters->GetItem(0L)->PutValue(_variant_t("METER"));
                parameters->GetItem(1L)->PutValue(_variant_t(long(r)));
                parameters->GetItem(2L)->PutValue(_variant_t(46000.0 + r / 1440.0));
                parameters->GetItem(3L)->PutValue(_variant_t(long(c)));
                parameters->GetItem(4L)->PutValue(_variant_t(r * 0.5 + c));
                command->Execute();
            }
        }
        connection->CommitTrans();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kRows);
}
BENCHMARK(BM_BareInsertRows)->Unit(benchmark::kMillisecond);

// New records in every batch, so that each row is written; both take turns in each round.
void BM_SchemaInsertAgainstBareSqlite(benchmark::State& state)
{
    const std::string data = Env().installation.Directory() + "/data/";
    for (const char* name : {"ingest.db", "bare.db"}) {
        // The library may call this function several times while it settles the number of
        // iterations, so each call starts from fresh copies. The -wal and -shm files must go as
        // well, since they belong to the earlier database, and copy_file fails if its target
        // exists. Removing a file that is not there is no error.
        for (const char* suffix : {"", "-wal", "-shm"}) {
            std::filesystem::remove(data + name + suffix);
        }
        std::filesystem::copy_file(Env().database.Name(), data + name);
    }
    ILAMInteropPtr schema(kLAMInteropProgId);
    schema->Connect("RECORDPUMP.BENCH");
    BareLoader bare(data + "bare.db", "METER", 0x1a, "");
    if (FAILED(schema->Open("Data Source=data/ingest.db")) || !bare.Ok()) {
        state.SkipWithError("the data sources do not open");
        return;
    }
    std::vector<uint32_t> positions(kRows);
    std::vector<double> times(kRows);
    std::vector<VARIANT> cells = BatchCells();
    uint32_t next = 0;
    std::chrono::steady_clock::duration schemaTime{};
    std::chrono::steady_clock::duration bareTime{};
    for (auto _ : state) {
        for (uint32_t r = 0; r < kRows; ++r) {
            // The first batch has positions 0 to 99, the second 100 to 199, and the times follow
            // the same running number, so no row repeats within a call.
            positions[r] = next + r;
            times[r] = 46000.0 + (next + r) / 1440.0;
        }
        // The counter moves on before the insert, so the call receives the position after the last
        // row of the batch, 100 for the first one.
        next += kRows;
        // The shared time t1 ends the one measurement and starts the other, so filling the arrays
        // counts for neither. The benchmark's own time covers both inserts together, which is why
        // the rates come from these sums.
        const auto t0 = std::chrono::steady_clock::now();
        const HRESULT hr = schema->InsertRecords("METER", 0x1a, "", VARIANT_FALSE, kRows, positions.data(),
                                                 times.data(), kColumns, kRows * kColumns, cells.data(), next,
                                                 times.back());
        const auto t1 = std::chrono::steady_clock::now();
        bare.Insert(positions, times, cells, kColumns);
        const auto t2 = std::chrono::steady_clock::now();
        // SkipWithError does not leave the loop by itself, hence the break. The check comes before
        // the sums, so a failed round adds no time.
        if (FAILED(hr)) {
            state.SkipWithError("the insert failed");
            break;
        }
        schemaTime += t1 - t0;
        bareTime += t2 - t1;
    }
    const double rows = static_cast<double>(state.iterations()) * kRows;
    const double schemaRate = rows / std::chrono::duration<double>(schemaTime).count();
    const double bareRate = rows / std::chrono::duration<double>(bareTime).count();
    state.counters["schema_rows_per_s"] = schemaRate;
    state.counters["bare_rows_per_s"] = bareRate;
    // The rows cancel out, so the ratio is bare time over schema time. If 10,000 rows take the
    // schema 2 s and the loader 1 s, the rates are 5,000 and 10,000 and the ratio is 0.5; a higher
    // ratio is better for the schema.
    state.counters["ratio"] = schemaRate / bareRate;
}
BENCHMARK(BM_SchemaInsertAgainstBareSqlite)->Unit(benchmark::kMillisecond);

// 5,000 devices, every tenth off and every seventh with a recorder off.
void PublishQueriedControl()
{
    // The static makes the first thread compile the definition while the others wait for it, so
    // none of them queries before the control is published.
    static const bool published = [] {
        PollingControlDefinition definition;
        for (int i = 0; i < kDevices; ++i) {
            const QOString name = Env().names[i].c_str();
            // The intervals cycle through 30 to 89. Device 20 is switched off as a whole, device
            // 14 only for recorder 0x1a, and device 70 in both ways. The queries ask for the same
            // 0x1a.
            definition.nodeInterval.Insert(name, 30 + i % 60);
            if (i % 10 == 0) {
                definition.nodePolling.Insert(name, PollingControlDefinition::Off);
            }
            if (i % 7 == 0) {
                definition.recorderPolling[name].Insert(0x1a, PollingControlDefinition::Off);
            }
        }
        PollingControl::Compile(definition);
        return true;
    }();
    static_cast<void>(published);
}

void BM_PollingQueries(benchmark::State& state)
{
    PublishQueriedControl();
    std::vector<QOString> names;
    for (int i = 0; i < 64; ++i) {
        // Each thread gets its own 64 names, 79 devices apart and shifted by 13 per thread: thread
        // 0 takes 0, 79, 158 and so on, thread 1 takes 13, 92, 171. They are converted to QOString
        // up front so that the loop measures only the queries.
        names.emplace_back(Env().names[(i * 79 + state.thread_index() * 13) % kDevices].c_str());
    }
    size_t i = 0;
    for (auto _ : state) {
        const QOString& name = names[i++ % names.size()];
        benchmark::DoNotOptimize(PollingControl::IsRecorderPollingDisabled(name, 0x1a, false));
        benchmark::DoNotOptimize(PollingControl::PollingIntervalOf(name));
    }
}
BENCHMARK(BM_PollingQueries)->Threads(8);

// One mutex guards both maps, so the eight threads of BM_PlainMapQueries all contend for it.
struct PlainControl
{
    std::mutex lock;
    std::unordered_map<std::string, uint32_t> intervals;
    std::unordered_map<std::string, bool> recorderOff;
};

// Built once under the same static initialization rule as the published control, and kept until
// the process ends, so no thread can outlive it.
PlainControl& Plain()
{
    static PlainControl* plain = [] {
        auto* made = new PlainControl();
        for (int i = 0; i < kDevices; ++i) {
            made->intervals[Env().names[i]] = 30 + i % 60;
            // Both reasons for a recorder being off are folded into one flag: device 20 is off
            // through the tenth rule, device 14 through the seventh.
            made->recorderOff[Env().names[i]] = i % 10 == 0 || i % 7 == 0;
        }
        return made;
    }();
    return *plain;
}

void BM_PlainMapQueries(benchmark::State& state)
{
    PlainControl& plain = Plain();
    std::vector<std::string> names;
    for (int i = 0; i < 64; ++i) {
        names.push_back(Env().names[(i * 79 + state.thread_index() * 13) % kDevices]);
    }
    size_t i = 0;
    for (auto _ : state) {
        const std::string& name = names[i++ % names.size()];
        // The lock is taken anew in each pass and held over both lookups, so a pass costs one lock
        // for two answers.
        std::lock_guard<std::mutex> guard(plain.lock);
        // The result of find is used without a check because the names come from the same list
        // that filled the maps.
        benchmark::DoNotOptimize(plain.recorderOff.find(name)->second);
        benchmark::DoNotOptimize(plain.intervals.find(name)->second);
    }
}
BENCHMARK(BM_PlainMapQueries)->Threads(8);

void BM_ResolveAndCompile(benchmark::State& state)
{
    RefPtr<NOMDeviceMap> devices(new NOMDeviceMap());
    for (int i = 0; i < kDevices; ++i) {
        NOMDevice device;
        // The identifiers start at 1 and equal the key under which the device is inserted.
        device.ID = i + 1;
        device.Name = Env().names[i].c_str();
        device.Type = i % 2 == 0 ? "MeterA" : "MeterB";
        devices->Insert(i + 1, device);
    }
    PollingControlDefinition definition;
    for (int p = 0; p < kPatterns; ++p) {
        // The patterns run from "Site0.*" to "Site49.*", while the device names use Site0 to
        // Site99. Patterns 0, 3, 6 and so on up to 48 switch polling off, 17 in all, and the
        // intervals run from 30 to 79.
        const QOString pattern = ("Site" + std::to_string(p) + ".*").c_str();
        definition.devicePolling.emplace_back(pattern, p % 3 == 0 ? PollingControlDefinition::Off
                                                                  : PollingControlDefinition::On);
        definition.deviceInterval.emplace_back(pattern, uint32_t(30 + p));
        definition.deviceRecorderPolling[pattern].Insert(0x1a, PollingControlDefinition::On);
    }
    for (auto _ : state) {
        // This definition holds entries by device pattern only, so the nodes are resolved against
        // the device map before it is compiled. PublishQueriedControl fills the entries by node
        // directly and goes straight to Compile.
        definition.ResolveNodes(devices);
        PollingControl::Compile(definition);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kDevices);
}
BENCHMARK(BM_ResolveAndCompile)->Unit(benchmark::kMillisecond);

constexpr uint32_t kUploaded = 1000;

// Stores nothing, so the stream's own work is what is measured.
class DiscardingSchema : public LAMInteropStub
{
public:
    // Success is reported without looking at the arguments, so the stream takes each batch as
    // stored. Everything else is left to the stub it derives from.
    HRESULT InsertRecords(const char*, uint32_t, const char*, VARIANT_BOOL, uint32_t, const uint32_t*, const double*,
                          uint32_t, uint32_t, const VARIANT*, uint32_t, double) override
    {
        return S_OK;
    }
};

// A node that is never polled: the stream's register input only needs to exist.
class QuietNode : public NodeManager
{
public:
    explicit QuietNode(const QOString& node) : NodeManager(node), poll_(new LocalKYRRequest(node, true)) {}
    void Start() override {}
    void NotifyTreeDirty() override {}
    KYRRequest* GetLockOwner() override { return poll_.Get(); }
    KYRRequest* NewRequest() override { return new LocalKYRRequest(nodeName_); }
    TreeRetrievalThread* NewTreeRetrieval() override { return nullptr; }
    QOString GetSiteName() override { return "S1"; }
    // The base class stops while poll_ is still set, so GetLockOwner can still answer during that
    // call. Releasing the request comes last.
    void Stop() override
    {
        NodeManager::Stop();
        poll_.Reset();
    }

private:
    IRefPtr<KYRRequest> poll_;
};

NodeManager* MakeQuietNode(const QOString& node)
{
    return new QuietNode(node);
}

// Has the signature that RegisterInput expects of a finder. The recorder asks through the same
// function, so both go through NodeManager::Lookup with the same factory.
NodeManager::Reference FindQuietNode(const QOString& node)
{
    return NodeManager::Lookup(node, &MakeQuietNode);
}

// Answers the stream's questions about its owner with fixed values. Reference counting does
// nothing because the recorder lives on the stack of BM_InsertUploaded, which must therefore
// destroy the stream first.
class BenchRecorder : public LogDataCoordinatorOwner
{
public:
    void AddOwnerReference() override {}
    void ReleaseOwnerReference() override {}
    bool IsOwnerActive() override { return true; }
    const CriticalSectionDR& GetOwnerLock() override { return lock; }
    uint32_t GetOwnerPositionModulus() override { return 0; }
    // This is the largest uint32_t value.
    uint32_t GetOwnerDepth() override { return 4294967295u; }
    CompleteObjectHandle GetOwnerCompleteHandle() override { return CompleteObjectHandle(0x1a, "BENCH.METER"); }
    QOString GetOwnerNodeName() override { return "BENCH.METER"; }
    IRefPtr<LogSchemaReference> GetOwnerLogSchema() override { return schema; }
    NodeManager::Reference GetOwnerNodeManager() override { return FindQuietNode("BENCH.METER"); }
    double GetOwnerAverageUpdateInterval() override { return 900.0; }
    // Being suspended is how a failure shows up here: the flag is kept, and the benchmark reads it
    // after the loop.
    void SuspendOwnerFor(const QOString&) override { failed = true; }
    bool IsStopWhenFull() override { return false; }
    uint32_t GetStatusOutputHandle() override { return 0; }
    CompleteObjectHandle GetReArmInput() override { return CompleteObjectHandle(); }

    CriticalSectionDR lock;
    IRefPtr<LogSchemaReference> schema;
    bool failed = false;
};

// Record 2, column 3 gives 4.0. BM_InsertUploaded and BM_CopyDoubles both use this, so they move
// the same numbers.
double CellValue(uint32_t record, uint32_t column)
{
    return record * 0.5 + column;
}

void BM_InsertUploaded(benchmark::State& state)
{
    Env();
    constexpr CLSID kClsid = {0x7A11C0DE, 0x0B31, 0x4C0E, {0xA1, 0x7D, 0x51, 0x45, 0x4C, 0x54, 0x53, 0x42}};
    // The class is registered first, then its ProgID is made the one for schema references, and
    // only then is a reference looked up. The cookie is needed to revoke the class at the end.
    const DWORD cookie = ComPlatform::RegisterClass(kClsid, "QELBench.DiscardingSchema",
                                                    ComPlatform::FactoryOf<DiscardingSchema>());
    LogSchemaReference::SetProgIdForTesting("QELBench.DiscardingSchema");
    RegisterInput::SetManagerFinder(&FindQuietNode);
    {
        // The inner block ends before the finder, the ProgID and the class are put back, so the
        // stream and the schema reference are released while these are still in place. The
        // recorder is declared before the stream and so outlives it.
        BenchRecorder recorder;
        recorder.schema = LogSchemaReference::Lookup("Data Source=data/discarded.db");
        IRefPtr<LogDataCoordinator> stream(new LogDataCoordinator("", recorder));
        Uint32Set columns;
        for (uint32_t c = 0; c < kColumns; ++c) {
            columns.Insert(c);
        }
        stream->Start(columns, 0u, std::nullopt);

        RegisteredMemoryBlob blob;
        // The records are built once, from a blob that outlives the loop, and the same container
        // is passed in every pass. Building them is not part of the measured time.
        auto* records = new (&blob) PICStrucArray<LogRecordType>(&blob);
        for (uint32_t r = 0; r < kUploaded; ++r) {
            auto* values = new (&blob) PICTypeContainer(&blob);
            for (uint32_t c = 0; c < kColumns; ++c) {
                values->Append(new (&blob) Float64Type(&blob, CellValue(r, c)));
            }
            records->Append(new (&blob)
                                LogRecordType(new (&blob) UnsignedType(r, &blob),
                                              new (&blob) Float64Type(&blob, 46000.0 + r / 1440.0), values, &blob));
        }
        // Each batch writes a progress line.
        std::ostringstream progress;
        // The benchmark library reports through std::cout as well, so the original buffer is kept
        // and put back after the loop, before progress is destroyed. Emptying the text in each
        // pass keeps it from growing with the iterations.
        std::streambuf* const shown = std::cout.rdbuf(progress.rdbuf());
        for (auto _ : state) {
            // The range is inclusive, so 1,000 records are positions 0 to 999.
            stream->InsertUploaded(records, RequestedRange{0, kUploaded - 1});
            progress.str("");
        }
        std::cout.rdbuf(shown);
        if (recorder.failed) {
            state.SkipWithError("the insert failed");
        }
    }
    RegisterInput::SetManagerFinder(nullptr);
    LogSchemaReference::SetProgIdForTesting(kLAMInteropProgId);
    ComPlatform::RevokeClass(cookie);
    state.SetItemsProcessed(int64_t(state.iterations()) * kUploaded);
}
BENCHMARK(BM_InsertUploaded)->Unit(benchmark::kMicrosecond);

// The vectors are created anew in each pass and reserved to their final size, so the baseline
// includes one allocation per array but no regrowth while 16,000 doubles are copied.
void BM_CopyDoubles(benchmark::State& state)
{
    std::vector<double> values(size_t(kUploaded) * kColumns);
    std::vector<double> sourceTimes(kUploaded);
    for (uint32_t r = 0; r < kUploaded; ++r) {
        sourceTimes[r] = 46000.0 + r / 1440.0;
        for (uint32_t c = 0; c < kColumns; ++c) {
            values[size_t(r) * kColumns + c] = CellValue(r, c);
        }
    }
    for (auto _ : state) {
        std::vector<uint32_t> positions;
        std::vector<double> times;
        std::vector<double> cells;
        positions.reserve(kUploaded);
        times.reserve(kUploaded);
        cells.reserve(values.size());
        for (uint32_t r = 0; r < kUploaded; ++r) {
            positions.push_back(r);
            times.push_back(sourceTimes[r]);
            for (uint32_t c = 0; c < kColumns; ++c) {
                cells.push_back(values[size_t(r) * kColumns + c]);
            }
        }
        // Handing the three pointers out keeps the compiler from dropping copies that nothing
        // reads.
        benchmark::DoNotOptimize(cells.data());
        benchmark::DoNotOptimize(positions.data());
        benchmark::DoNotOptimize(times.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kUploaded);
}
BENCHMARK(BM_CopyDoubles)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
