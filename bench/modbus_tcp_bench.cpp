// Reads of a block of holding registers per request from a simulated meter over
// Modbus TCP, in the same run: (a) a software node's program through commserver and
// the plug-in's test build to simmeter, each a process of its own, and (b) libmodbus
// straight at the same simmeter. Each reports requests per second; the Ratio entry
// gives (a)/(b) for the 10- and the 100-register block.
#include <modbus.h>
#include <suite.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ChildProcess.h"
#include "messaging/nmm_included.h"
#include "messaging/nmm_pic.h"
#include "network/NOM.h"
#include "network/NetUser.h"
#include "support/HostPackets.h"
#include "testing/NetworkFixture.h"
#include "testing/TestInstallation.h"

namespace
{

namespace fs = std::filesystem;

constexpr uint32_t kBlock = 0x112; // a string register of the demo tree, read as one block

// The demo map with the block at 401000 of the given size; device 21 reads 10
// registers, device 25 reads 100.
std::string BlockMap(int registers)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<TranslationMap>\n"
           "  <DeviceInfo Type=\"DemoMeter\" MaxRequestRegisters=\"125\" GlobalNotAvailable=\"0x8000\"/>\n"
           "  <ModbusInfo KYRHandle=\"0x112\" Name=\"Block\" ModbusAddress=\"401000\" RequestType=\"R\" "
           "Format=\"ASCII\" NumberOfRegisters=\"" +
           std::to_string(registers) + "\"/>\n</TranslationMap>\n";
}

std::string FileText(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class Road
{
public:
    Road()
    {
        RegisterSuiteComponents();
        const std::string rows =
            "INSERT INTO SoftwareNodeType (ID, Type) VALUES (2, 'HYP');"
            "INSERT INTO SoftwareNode (ID, Name, MachineID, SoftwareNodeTypeID) VALUES (17, 'PEER.LOCAL', 1, 2);"
            "UPDATE Device SET MapFile = 'block10_map.xml' WHERE ID = 21;"
            "INSERT INTO Device (ID, Name, DeviceTypeID, EntityClassID, PortID, Address, Enabled, "
            "OnlineEventPriority, OfflineEventPriority, ReceiveTimeout, MaxAttemptsMultiple, AttemptIncrement, "
            "OfflineAttemptNum, OfflineTimeoutPeriod, OfflineDeviceDriverEnabled, TreeFile, MapFile) VALUES (25, "
            "'DEMO-25', 40, 2, 1, '1', TRUE, 10, 200, 2500, 4, 5, 2, 40000, FALSE, 'demo_meter.xml', "
            "'block100_map.xml');"
            "INSERT INTO SRC_Source (SourceID, NamespaceID, Name, DisplayName) VALUES (5, 1, 'DEMO-25', 'Demo 25');";
        fixture_ = std::make_unique<testing::NetworkFixture>(
            testing::DatabaseBackend::SQLite, QEL_METERBRIDGE_FIXTURES,
            FileText(std::string(QEL_SCHEMA_DIR) + "/sqlite/systemlog.sql") + rows);
        const fs::path root = fixture_->Installation().Directory();
        fs::copy(QEL_DEMO_TRANSLATORS, root / "translators", fs::copy_options::recursive);
        std::ofstream(root / "translators" / "Demo" / "1" / "block10_map.xml") << BlockMap(10);
        std::ofstream(root / "translators" / "Demo" / "1" / "block100_map.xml") << BlockMap(100);
        fs::create_directories(root / "bin");
        fs::copy_file(QEL_TESTFAMILY_PLUGIN, root / "bin" / "libmeterbridge_testfamily.so");

        meter_ = std::make_unique<peertest::ChildProcess>(
            SIMMETER_PATH, std::vector<std::string>{"--port", "0", "--model", "Alder", "--unit", "1"});
        meterPort = meter_->ListeningPort();
        fixture_->Execute("UPDATE Port SET Address = '127.0.0.1:" + std::to_string(meterPort) + "' WHERE ID = 1");
        commserver_ = std::make_unique<peertest::ChildProcess>(COMMSERVER_PATH,
                                                               std::vector<std::string>{"--port", "0"});
        const uint16_t port = commserver_->ListeningPort();
        const std::string& connection = fixture_->Database().ConnectionString();
        fixture_->Installation().Rewrite(testing::TestInstallation::Document(
            "<configuration connection=\"" + testing::TestInstallation::Escape(connection) + "\"/>" +
            testing::TestInstallation::SystemLog(connection) + "<passwordKey file=\"passwordkey\"/>" +
            "<network commServerPort=\"" + std::to_string(port) + "\"/>"));
        user_ = std::make_unique<NetUser>(QOString("PEER.LOCAL"));
        ready = meterPort != 0 && port != 0 && user_->Connect(0) &&
                NOM::Instance()->AddressOfNode(QOString("PEER.LOCAL"), self_);
    }

    // One program reading the block of the device; true when its answer is good.
    bool Read(const char* device, uint16_t id)
    {
        VSIN_Address address;
        if (!NOM::Instance()->AddressOfNode(QOString(device), address)) {
            return false;
        }
        const VSIN_Message request(
            VSIN_Header(id, VSIN_Header::Request | VSIN_Header::Nakable, self_, address, VSIN_Password()),
            hostpackets::ProgramBody(0x05, hostpackets::ProgramBytes({{kBlock, 21}}), id));
        VSIN_Message answer;
        if (!user_->Send(request, 10000) || !user_->Receive(answer, 10000) || answer.Payload() == nullptr) {
            return false;
        }
        const PIC_Message* pic = answer.Payload()->GetPIC_Message();
        return pic != nullptr && pic->GetStatus() == PIC_MessageImpl::Good && pic->GetResultLength() > 0;
    }

    // The peers end with the run, not with the process's static objects.
    void Stop()
    {
        user_.reset();
        commserver_.reset();
        meter_.reset();
        NOM::ResetForTests();
        fixture_.reset();
    }

    bool ready = false;
    uint16_t meterPort = 0;
    std::map<int64_t, double> viaCommserver;
    std::map<int64_t, double> viaLibmodbus;

private:
    std::unique_ptr<testing::NetworkFixture> fixture_;
    std::unique_ptr<peertest::ChildProcess> meter_;
    std::unique_ptr<peertest::ChildProcess> commserver_;
    std::unique_ptr<NetUser> user_;
    VSIN_Address self_;
};

Road* theRoad = nullptr;

Road& TheRoad()
{
    if (theRoad == nullptr) {
        theRoad = new Road();
    }
    return *theRoad;
}

double Rate(int64_t requests, std::chrono::steady_clock::duration spent)
{
    const double seconds = std::chrono::duration<double>(spent).count();
    return seconds > 0 ? double(requests) / seconds : 0.0;
}

void BM_ThroughCommserver(benchmark::State& state)
{
    Road& road = TheRoad();
    const char* device = state.range(0) == 10 ? "DEMO-21" : "DEMO-25";
    // The first program loads the plug-in, its map and tree.
    if (!road.ready || !road.Read(device, 1)) {
        state.SkipWithError("the road through commserver does not answer");
        return;
    }
    uint16_t id = 2;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!road.Read(device, id++)) {
            state.SkipWithError("a program failed");
            break;
        }
    }
    road.viaCommserver[state.range(0)] = Rate(int64_t(state.iterations()), std::chrono::steady_clock::now() - start);
    state.counters["requests/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Libmodbus(benchmark::State& state)
{
    Road& road = TheRoad();
    modbus_t* client = road.ready ? modbus_new_tcp("127.0.0.1", road.meterPort) : nullptr;
    if (client == nullptr || modbus_set_slave(client, 1) != 0 || modbus_connect(client) != 0) {
        state.SkipWithError("simmeter does not answer");
        if (client != nullptr) {
            modbus_free(client);
        }
        return;
    }
    uint16_t words[125];
    const int count = int(state.range(0));
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (modbus_read_registers(client, 999, count, words) != count) {
            state.SkipWithError("a read failed");
            break;
        }
    }
    road.viaLibmodbus[state.range(0)] = Rate(int64_t(state.iterations()), std::chrono::steady_clock::now() - start);
    state.counters["requests/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    modbus_close(client);
    modbus_free(client);
}

// (a)/(b) of the runs above, per block size.
void BM_Ratio(benchmark::State& state)
{
    Road& road = TheRoad();
    for (auto _ : state) {
        benchmark::DoNotOptimize(road.ready);
    }
    for (const int64_t size : {10, 100}) {
        const double direct = road.viaLibmodbus[size];
        state.counters["ratio" + std::to_string(size)] = direct > 0 ? road.viaCommserver[size] / direct : 0.0;
    }
}

BENCHMARK(BM_ThroughCommserver)->Arg(10)->Arg(100)->UseRealTime();
BENCHMARK(BM_Libmodbus)->Arg(10)->Arg(100)->UseRealTime();
BENCHMARK(BM_Ratio)->Iterations(1);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    if (theRoad != nullptr) {
        theRoad->Stop();
    }
    benchmark::Shutdown();
    return 0;
}
