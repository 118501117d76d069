// The network object model on SQLite with 10,000 devices: an idle refresh (the eight
// change checks) against a full reload, and device look-ups with and without a reload
// running on another thread.
#include <benchmark/benchmark.h>

#include <com.h>
#include <suite.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "network/NOM.h"
#include "testing/NetworkFixture.h"
#include "testing/TestInstallation.h"

namespace
{

constexpr int kFirstDevice = 1000;
constexpr int kDevices = 10000;

// Devices kFirstDevice.. on SITE-A1, each with its source in the suite's namespace.
std::string BenchDevices()
{
    const std::string last = std::to_string(kFirstDevice + kDevices - 1);
    const std::string numbers = "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(kFirstDevice) +
                                " UNION ALL SELECT i + 1 FROM n WHERE i < " + last + ") ";
    return numbers +
           "INSERT INTO Device (ID, Name, DeviceTypeID, EntityClassID, PortID, Address, Enabled, OnlineEventPriority, "
           "OfflineEventPriority, ReceiveTimeout, MaxAttemptsMultiple, AttemptIncrement, OfflineAttemptNum, "
           "OfflineTimeoutPeriod, OfflineDeviceDriverEnabled, CustomProperty1) SELECT i, 'BENCH-' || i, 1, 1, 1, "
           "i, TRUE, 0, 128, 1800, 3, 3, 1, 30000, FALSE, 'bench' FROM n;" +
           numbers +
           "INSERT INTO SRC_Source (SourceID, NamespaceID, Name, DisplayName) SELECT 100000 + i, 1, 'BENCH-' || i, "
           "'Bench ' || i FROM n;";
}

// One installation for the program; every unforced refresh loads (interval 0).
class BenchModel
{
public:
    static BenchModel& Get()
    {
        static BenchModel model;
        return model;
    }

    NOM& Nom() { return *nom_; }
    // Renames a machine, so the next refresh rebuilds data servers and everything
    // that depends on them (sites, channels, devices, software nodes).
    void ChangeMachine()
    {
        toggle_ = !toggle_;
        fixture_.Execute(std::string("UPDATE Machine SET Name = '") + (toggle_ ? "HOST-B1" : "HOST-B") +
                         "' WHERE ID = 2");
    }

private:
    BenchModel() : fixture_(testing::DatabaseBackend::SQLite, QEL_NETWORK_FIXTURES, BenchDevices())
    {
        RegisterSuiteComponents();
        fixture_.Installation().Rewrite(testing::TestInstallation::Document(
            "<configuration connection=\"" + testing::TestInstallation::Escape(fixture_.Database().ConnectionString()) +
            "\" refreshInterval=\"0\"/><passwordKey file=\"passwordkey\"/>"));
        NOM::ResetForTests();
        nom_ = NOM::Instance();
    }

    testing::NetworkFixture fixture_;
    NOM* nom_ = nullptr;
    bool toggle_ = false;
};

void BM_IdleRefresh(benchmark::State& state)
{
    NOM& nom = BenchModel::Get().Nom();
    nom.Refresh(false);
    const RefPtr<NOMDeviceMap> devices = nom.GetDeviceMap();
    for (auto _ : state) {
        benchmark::DoNotOptimize(nom.Refresh(false));
    }
    if (!(nom.GetDeviceMap() == devices)) {
        state.SkipWithError("an idle refresh rebuilt the devices");
    }
}
BENCHMARK(BM_IdleRefresh)->Unit(benchmark::kMillisecond);

void BM_FullReload(benchmark::State& state)
{
    BenchModel& model = BenchModel::Get();
    NOM& nom = model.Nom();
    for (auto _ : state) {
        state.PauseTiming();
        model.ChangeMachine();
        state.ResumeTiming();
        benchmark::DoNotOptimize(nom.Refresh(false));
    }
    state.counters["devices"] = static_cast<double>(nom.GetDeviceMap()->Entries());
}
BENCHMARK(BM_FullReload)->Unit(benchmark::kMillisecond);

// Arg 0: nothing else runs; arg 1: another thread reloads everything over and over.
void BM_FindDevice(benchmark::State& state)
{
    BenchModel& model = BenchModel::Get();
    NOM& nom = model.Nom();
    std::atomic<bool> stop{false};
    std::atomic<int> reloads{0};
    std::thread reloader;
    if (state.range(0) != 0) {
        reloader = std::thread([&] {
            while (!stop) {
                model.ChangeMachine();
                nom.Refresh(false);
                ++reloads;
            }
        });
    }
    int32_t id = kFirstDevice;
    NOMDevice device;
    for (auto _ : state) {
        benchmark::DoNotOptimize(nom.FindDevice(id, device));
        id = id + 1 < kFirstDevice + kDevices ? id + 1 : kFirstDevice;
    }
    stop = true;
    if (reloader.joinable()) {
        reloader.join();
    }
    state.counters["reloads"] = reloads.load();
}
BENCHMARK(BM_FindDevice)->Arg(0)->Arg(1)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
