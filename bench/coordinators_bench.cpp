// The log coordinators' hot paths, each beside its baseline in the same run:
// - the log-schema stand-in's inserts of 100 rows x 16 values against bare prepared
//   inserts of the same rows through platform/ado;
// - the polling-control queries from 8 threads against the same lookups in a plain
//   std::unordered_map under a mutex;
// - Compile + ResolveNodes of a definition of 50 patterns over 5,000 devices.
#include <benchmark/benchmark.h>

#include <ado.h>
#include <suite.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "recordpump/coordinators/PollingControl.h"
#include "testing/FixtureDatabase.h"
#include "testing/TestInstallation.h"

namespace
{

constexpr uint32_t kRows = 100;
constexpr uint32_t kColumns = 16;
constexpr int kDevices = 5000;
constexpr int kPatterns = 50;

struct Environment
{
    Environment()
        : installation((CoInitializeEx(nullptr, COINIT_MULTITHREADED), RegisterSuiteComponents(),
                        testing::TestInstallation::Document(""))),
          database(testing::DatabaseBackend::SQLite, {"datasource"},
                   "CREATE TABLE Bare (Node TEXT, Position INTEGER, Time REAL, ColumnIndex INTEGER, Number REAL);")
    {
        std::filesystem::create_directories(installation.Directory() + "/data");
        std::filesystem::copy_file(database.Name(), installation.Directory() + "/data/bench.db");
        directory = installation.Directory() + "/server";
        std::filesystem::create_directories(directory);
        SetPollingControlDirectoryForTesting(directory.c_str());
        for (int i = 0; i < kDevices; ++i) {
            names.push_back("Site" + std::to_string(i % 100) + ".Meter" + std::to_string(i));
        }
    }

    testing::TestInstallation installation;
    testing::FixtureDatabase database;
    std::string directory;
    std::vector<std::string> names;
};

Environment& Env()
{
    static Environment environment;
    return environment;
}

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
    std::vector<VARIANT> cells(kRows * kColumns);
    for (uint32_t r = 0; r < kRows; ++r) {
        positions[r] = r;
        times[r] = 46000.0 + r / 1440.0;
        for (uint32_t c = 0; c < kColumns; ++c) {
            VARIANT& cell = cells[r * kColumns + c];
            VariantInit(&cell);
            cell.vt = VT_R8;
            cell.dblVal = r * 0.5 + c;
        }
    }
    uint32_t next = 0;
    for (auto _ : state) {
        const HRESULT hr = schema->InsertRecords("METER", 0x1a, "", VARIANT_FALSE, kRows, positions.data(),
                                                 times.data(), kColumns, kRows * kColumns, cells.data(), ++next, 1.0);
        benchmark::DoNotOptimize(hr);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kRows);
}
BENCHMARK(BM_SchemaInsertRecords)->Unit(benchmark::kMillisecond);

void BM_BareInsertRows(benchmark::State& state)
{
    _ConnectionPtr connection(new Connection());
    connection->Open(Env().database.ConnectionString().c_str(), "", "", adConnectUnspecified);
    _CommandPtr command(new Command());
    command->PutRefActiveConnection(connection);
    command->PutCommandText("INSERT INTO Bare (Node, Position, Time, ColumnIndex, Number) VALUES (?, ?, ?, ?, ?)");
    const ParametersPtr parameters = command->GetParameters();
    for (int i = 0; i < 5; ++i) {
        parameters->Append(command->CreateParameter("", adVariant, adParamInput, 0, _variant_t(0L)));
    }
    for (auto _ : state) {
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

// 5,000 devices, every tenth off and every seventh with a recorder off.
void PublishQueriedControl()
{
    static const bool published = [] {
        PollingControlDefinition definition;
        for (int i = 0; i < kDevices; ++i) {
            const QOString name = Env().names[i].c_str();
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

struct PlainControl
{
    std::mutex lock;
    std::unordered_map<std::string, uint32_t> intervals;
    std::unordered_map<std::string, bool> recorderOff;
};

PlainControl& Plain()
{
    static PlainControl* plain = [] {
        auto* made = new PlainControl();
        for (int i = 0; i < kDevices; ++i) {
            made->intervals[Env().names[i]] = 30 + i % 60;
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
        std::lock_guard<std::mutex> guard(plain.lock);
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
        device.ID = i + 1;
        device.Name = Env().names[i].c_str();
        device.Type = i % 2 == 0 ? "MeterA" : "MeterB";
        devices->Insert(i + 1, device);
    }
    PollingControlDefinition definition;
    for (int p = 0; p < kPatterns; ++p) {
        const QOString pattern = ("Site" + std::to_string(p) + ".*").c_str();
        definition.devicePolling.emplace_back(pattern, p % 3 == 0 ? PollingControlDefinition::Off
                                                                  : PollingControlDefinition::On);
        definition.deviceInterval.emplace_back(pattern, uint32_t(30 + p));
        definition.deviceRecorderPolling[pattern].Insert(0x1a, PollingControlDefinition::On);
    }
    for (auto _ : state) {
        definition.ResolveNodes(devices);
        PollingControl::Compile(definition);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kDevices);
}
BENCHMARK(BM_ResolveAndCompile)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
