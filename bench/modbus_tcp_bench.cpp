// Reads of a block of holding registers per request from a simulated meter over
// Modbus TCP, in the same run: (a) a software node's program through commserver and
// the plug-in's test build to simmeter, each a process of its own, and (b) libmodbus
// straight at the same simmeter. Each reports requests per second; the Ratio entry
// gives (a)/(b) for the 10- and the 100-register block. The AtOnce entries read 1, 16
// or 64 meters, each a simmeter of its own, at once over a fixed window
// (QEL_BENCH_SECONDS, 3 by default), one request outstanding per meter, and give reads
// per second and the CPU each process spent per read.
#include <modbus.h>
#include <suite.h>

#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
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
// The road starts this many simmeters whichever benchmarks run. An Arg of the AtOnce entries must
// not exceed it, as it indexes the meters and their ports.
constexpr int kMostMeters = 64;
// The ids run from 101 to 164, clear of devices 21 and 25 and of source 5.
constexpr int kFirstMeter = 101; // device, port and source id of the first meter read at once

// The device and source rows carry this name, and the benchmarks look the node's address up by it,
// so the three must agree.
std::string MeterName(int meter)
{
    return "MTR-" + std::to_string(meter);
}

// A meter of its own port, reading the 10-register block.
std::string MeterRows(int meter, uint16_t port)
{
    // Meter 3 gets id 104, port name SITE-104 and device name MTR-3.
    const std::string id = std::to_string(kFirstMeter + meter);
    // The device row's PortID is the id of the port row before it, so no two of these meters share
    // a connection's address.
    return "INSERT INTO Port (ID, Name, Address, EntityClassID, GateID, ByteTimeout, PadByte, NumPadByte, UseAcknaks, "
           "Baudrate, Enabled, ConnectAttempts, TransmitDelay, TimesyncT6XXEnabled, TimesyncT610Enabled, "
           "TimesyncKYREnabled, TimesyncIntervalT6XX, TimesyncIntervalT610, TimesyncIntervalKYR, ByteSize, StopBits, "
           "Parity) VALUES (" +
           id + ", 'SITE-" + id + "', '127.0.0.1:" + std::to_string(port) +
           "', 4, 1, 6, 1, 3, TRUE, NULL, TRUE, 11, 160, TRUE, FALSE, TRUE, 3600, NULL, 900, 7, 1.5, NULL);"
           "INSERT INTO Device (ID, Name, DeviceTypeID, EntityClassID, PortID, Address, Enabled, "
           "OnlineEventPriority, OfflineEventPriority, ReceiveTimeout, MaxAttemptsMultiple, AttemptIncrement, "
           "OfflineAttemptNum, OfflineTimeoutPeriod, OfflineDeviceDriverEnabled, TreeFile, MapFile) VALUES (" +
           id + ", '" + MeterName(meter) + "', 40, 2, " + id +
           ", '1', TRUE, 10, 200, 2500, 4, 5, 2, 40000, FALSE, 'demo_meter.xml', 'block10_map.xml');"
           "INSERT INTO SRC_Source (SourceID, NamespaceID, Name, DisplayName) VALUES (" +
           id + ", 1, '" + MeterName(meter) + "', 'Meter " + id + "');";
}

// User and system time a process has spent, from its /proc stat line.
double CpuSeconds(pid_t pid)
{
    // A process that has gone leaves the line empty, and the result is then 0.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    // The process name stands in parentheses and may itself hold blanks or a closing one, so the
    // search runs from the end of the line.
    const size_t nameEnd = line.rfind(')');
    if (nameEnd == std::string::npos) {
        return 0.0;
    }
    // The fields after the name start with the third, the state; utime is the 14th.
    std::istringstream fields(line.substr(nameEnd + 1));
    std::string skipped;
    // Passes over eleven fields, the 3rd to the 13th, which leaves utime and stime as the next
    // two.
    for (int field = 3; field < 14; ++field) {
        fields >> skipped;
    }
    unsigned long long user = 0;
    unsigned long long system = 0;
    fields >> user >> system;
    // The kernel counts in clock ticks: at 100 ticks a second, 250 ticks are 2.5 s and a
    // difference is no finer than 10 ms. A very short window therefore gives a coarse figure.
    return double(user + system) / double(sysconf(_SC_CLK_TCK));
}

// The process clock sums over its threads, so the libmodbus client threads of the direct runs are
// counted too.
double OwnCpuSeconds()
{
    timespec spent{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &spent);
    return double(spent.tv_sec) + double(spent.tv_nsec) * 1e-9;
}

// An unset variable, a text that is no number, zero and negative values give the default of 3
// seconds.
double WindowSeconds()
{
    const char* text = std::getenv("QEL_BENCH_SECONDS");
    const double seconds = text != nullptr ? std::atof(text) : 0.0;
    return seconds > 0 ? seconds : 3.0;
}

// The cast is needed because a duration in fractional seconds does not convert by itself to the
// clock's whole ticks.
std::chrono::steady_clock::time_point WindowEnd(std::chrono::steady_clock::time_point start)
{
    return start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(WindowSeconds()));
}

// What the processes of one path spent over a window of reads.
struct Tally
{
    // Answers that came within the window; those drained after it are left out.
    int64_t reads = 0;
    double seconds = 0;
    double ownCpu = 0; // this process: the reading node, or the libmodbus clients
    double commserverCpu = 0; // only the translated path has one
    double metersCpu = 0;

    // An entry that was not run leaves a default tally, and the zero checks here and below turn it
    // into 0 rather than a division by zero.
    double ReadsPerSecond() const { return seconds > 0 ? double(reads) / seconds : 0.0; }
    // Takes CPU seconds: 0.3 s over 6000 reads gives 50 microseconds.
    double MicrosecondsPerRead(double cpu) const { return reads > 0 ? cpu * 1e6 / double(reads) : 0.0; }
    double AllCpu() const { return ownCpu + commserverCpu + metersCpu; }
};

// The demo map with the block at 401000 of the given size; device 21 reads 10
// registers, device 25 reads 100.
std::string BlockMap(int registers)
{
    // The handle is kBlock, so one program reads either size and the device's map decides which.
    // Both sizes stay under the 125 registers allowed per request.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<TranslationMap>\n"
           "  <DeviceInfo Type=\"DemoMeter\" MaxRequestRegisters=\"125\" GlobalNotAvailable=\"0x8000\"/>\n"
           "  <ModbusInfo KYRHandle=\"0x112\" Name=\"Block\" ModbusAddress=\"401000\" RequestType=\"R\" "
           "Format=\"ASCII\" NumberOfRegisters=\"" +
           std::to_string(registers) + "\"/>\n</TranslationMap>\n";
}

// A file that cannot be opened gives an empty text, not an error.
std::string FileText(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Builds the whole path once and owns its processes. The constructor's order matters: database and
// files first, then the meters, whose ports go into the database, then commserver, whose port goes
// into the configuration, and last this process's own connection.
class Road
{
public:
    Road()
    {
        RegisterSuiteComponents();
        // PEER.LOCAL is the node this process connects as. Device 25 is put on port 1, the row
        // that later gets the first simmeter's address, and differs in its map from device 21.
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
        // The schema comes before the rows in one script, since the inserts need its tables.
        fixture_ = std::make_unique<testing::NetworkFixture>(
            testing::DatabaseBackend::SQLite, QEL_METERBRIDGE_FIXTURES,
            FileText(std::string(QEL_SCHEMA_DIR) + "/sqlite/systemlog.sql") + rows);
        const fs::path root = fixture_->Installation().Directory();
        fs::copy(QEL_DEMO_TRANSLATORS, root / "translators", fs::copy_options::recursive);
        // Written after the copy, which creates the directory; an output stream would not. Both
        // streams are temporaries, so the files are closed before commserver starts.
        std::ofstream(root / "translators" / "Demo" / "1" / "block10_map.xml") << BlockMap(10);
        std::ofstream(root / "translators" / "Demo" / "1" / "block100_map.xml") << BlockMap(100);
        fs::create_directories(root / "bin");
        fs::copy_file(QEL_TESTFAMILY_PLUGIN, root / "bin" / "libmeterbridge_testfamily.so");

        // Port 0 lets the system choose a free port, so runs do not collide; the number is known
        // only once the process listens, and 0 here counts as a failed start.
        meter_ = std::make_unique<peertest::ChildProcess>(
            SIMMETER_PATH, std::vector<std::string>{"--port", "0", "--model", "Alder", "--unit", "1"});
        meterPort = meter_->ListeningPort();
        // Has to precede the start of commserver, so that it finds the real address in the
        // database.
        fixture_->Execute("UPDATE Port SET Address = '127.0.0.1:" + std::to_string(meterPort) + "' WHERE ID = 1");
        bool metersUp = true;
        std::string meterRows;
        // The meters are started one after another and their rows gathered, so the database is
        // written once. One missing port makes the road unready as a whole.
        for (int meter = 0; meter < kMostMeters; ++meter) {
            meters_.push_back(std::make_unique<peertest::ChildProcess>(
                SIMMETER_PATH, std::vector<std::string>{"--port", "0", "--model", "Alder", "--unit", "1"}));
            const uint16_t port = meters_.back()->ListeningPort();
            meterPorts.push_back(port);
            metersUp = metersUp && port != 0;
            meterRows += MeterRows(meter, port);
        }
        fixture_->Execute(meterRows);
        commserver_ = std::make_unique<peertest::ChildProcess>(COMMSERVER_PATH,
                                                               std::vector<std::string>{"--port", "0"});
        const uint16_t port = commserver_->ListeningPort();
        const std::string& connection = fixture_->Database().ConnectionString();
        // Commserver's port is known only now, and the configuration must name it before NetUser
        // connects.
        fixture_->Installation().Rewrite(testing::TestInstallation::Document(
            "<configuration connection=\"" + testing::TestInstallation::Escape(connection) + "\"/>" +
            testing::TestInstallation::SystemLog(connection) + "<passwordKey file=\"passwordkey\"/>" +
            "<network commServerPort=\"" + std::to_string(port) + "\"/>"));
        user_ = std::make_unique<NetUser>(QOString("PEER.LOCAL"));
        // The checks stop at the first failure, so self_ is looked up only after the connection
        // stands. Benchmarks must test ready before they send.
        ready = meterPort != 0 && metersUp && port != 0 && user_->Connect(0) &&
                NOM::Instance()->AddressOfNode(QOString("PEER.LOCAL"), self_);
        commserverPid = commserver_->Pid();
    }

    // One program reading the block of the device; true when its answer is good.
    bool Read(const char* device, uint16_t id)
    {
        // Takes the next message that arrives without comparing ids, so it may be used only while
        // no other program is outstanding. BM_TranslatedAtOnce therefore calls it for warming up,
        // before its window opens.
        VSIN_Address address;
        VSIN_Message answer;
        return NOM::Instance()->AddressOfNode(QOString(device), address) && Send(address, id) && Receive(answer) &&
               Good(answer);
    }

    // The program is the same for each device; the header's address alone picks the meter. The id
    // goes into both header and body.
    bool Send(const VSIN_Address& device, uint16_t id)
    {
        const VSIN_Message request(
            VSIN_Header(id, VSIN_Header::Request | VSIN_Header::Nakable, self_, device, VSIN_Password()),
            hostpackets::ProgramBody(0x05, hostpackets::ProgramBytes({{kBlock, 21}}), id));
        return user_->Send(request, 10000);
    }

    // Answers come in the order the meters finish, so a caller with several outstanding has to
    // look at the source.
    bool Receive(VSIN_Message& answer) { return user_->Receive(answer, 10000); }

    // An answer may come without a payload or without a PIC message, and the null checks must stay
    // in front of the status. A good status with an empty result still counts as a failure.
    static bool Good(const VSIN_Message& answer)
    {
        const PIC_Message* pic = answer.Payload() != nullptr ? answer.Payload()->GetPIC_Message() : nullptr;
        return pic != nullptr && pic->GetStatus() == PIC_MessageImpl::Good && pic->GetResultLength() > 0;
    }

    // Counts only the first meters, the ones a run reads, and leaves out the simmeters that idle
    // beside them.
    double MetersCpu(int meters) const
    {
        double spent = 0;
        for (int meter = 0; meter < meters; ++meter) {
            spent += CpuSeconds(meters_[size_t(meter)]->Pid());
        }
        return spent;
    }

    // The peers end with the run, not with the process's static objects.
    void Stop()
    {
        // Takes the path down from the near end: connection, commserver, meters, and the fixture
        // with its database last. The road must not be used afterwards, as ready is not cleared.
        user_.reset();
        commserver_.reset();
        meter_.reset();
        meters_.clear();
        NOM::ResetForTests();
        fixture_.reset();
    }

    bool ready = false;
    uint16_t meterPort = 0;
    // Indexed by meter number in step with meters_; 0 marks one that did not start.
    std::vector<uint16_t> meterPorts; // of the meters read at once
    pid_t commserverPid = -1;
    // Requests per second by block size, left here for BM_Ratio.
    std::map<int64_t, double> viaCommserver;
    std::map<int64_t, double> viaLibmodbus;
    // Keyed by the number of meters, left here for BM_AtOnceRatio.
    std::map<int64_t, Tally> translatedAtOnce;
    std::map<int64_t, Tally> directAtOnce;

private:
    std::unique_ptr<testing::NetworkFixture> fixture_;
    std::unique_ptr<peertest::ChildProcess> meter_;
    std::vector<std::unique_ptr<peertest::ChildProcess>> meters_;
    std::unique_ptr<peertest::ChildProcess> commserver_;
    std::unique_ptr<NetUser> user_;
    VSIN_Address self_;
};

// Stays null until a benchmark asks for the road, which tells main whether there is anything to
// stop.
Road* theRoad = nullptr;

// Built on first use, so listing the benchmarks starts no processes. The object is not deleted;
// Stop ends what it owns.
Road& TheRoad()
{
    if (theRoad == nullptr) {
        theRoad = new Road();
    }
    return *theRoad;
}

// 500 requests in 0.25 s give 2000; an empty span gives 0.
double Rate(int64_t requests, std::chrono::steady_clock::duration spent)
{
    const double seconds = std::chrono::duration<double>(spent).count();
    return seconds > 0 ? double(requests) / seconds : 0.0;
}

// One program at a time: the next is sent when the last is answered, so the rate is the inverse of
// the round trip.
void BM_ThroughCommserver(benchmark::State& state)
{
    Road& road = TheRoad();
    const char* device = state.range(0) == 10 ? "DEMO-21" : "DEMO-25";
    // The first program loads the plug-in, its map and tree.
    if (!road.ready || !road.Read(device, 1)) {
        state.SkipWithError("the road through commserver does not answer");
        return;
    }
    // Goes on after the id of the warm-up read and wraps past 65535, which is harmless here since
    // just one program is outstanding.
    uint16_t id = 2;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!road.Read(device, id++)) {
            state.SkipWithError("a program failed");
            break;
        }
    }
    // The library may call the function several times with growing iteration counts; each call
    // overwrites the rate, so the last one stays.
    road.viaCommserver[state.range(0)] = Rate(int64_t(state.iterations()), std::chrono::steady_clock::now() - start);
    state.counters["requests/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Libmodbus(benchmark::State& state)
{
    Road& road = TheRoad();
    // Stays null when the road is not ready, and the checks that follow stop there; the failure
    // branch frees a client that was created but did not connect.
    modbus_t* client = road.ready ? modbus_new_tcp("127.0.0.1", road.meterPort) : nullptr;
    if (client == nullptr || modbus_set_slave(client, 1) != 0 || modbus_connect(client) != 0) {
        state.SkipWithError("simmeter does not answer");
        if (client != nullptr) {
            modbus_free(client);
        }
        return;
    }
    // 125 registers are the most a Modbus read may ask for, so the 100-register block fits.
    uint16_t words[125];
    const int count = int(state.range(0));
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Libmodbus counts from zero: the map's 401000 is offset 999, as 400001 is 0. A failed
        // read returns -1, which differs from count as well.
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
    // Nothing is measured here, but the library expects the loop to be run through.
    for (auto _ : state) {
        benchmark::DoNotOptimize(road.ready);
    }
    for (const int64_t size : {10, 100}) {
        // A size whose run was filtered out is created as 0 by the lookup, and the ratio is then
        // 0. With 2000 requests/s through commserver and 8000 direct it is 0.25.
        const double direct = road.viaLibmodbus[size];
        state.counters["ratio" + std::to_string(size)] = direct > 0 ? road.viaCommserver[size] / direct : 0.0;
    }
}

void Report(benchmark::State& state, const Tally& tally)
{
    // The entries that report here use manual time, so the window length has to be handed over.
    // The counters are plain values because the tally has already divided by it.
    state.SetIterationTime(tally.seconds);
    state.counters["reads/s"] = tally.ReadsPerSecond();
    state.counters["cpu_us_per_read"] = tally.MicrosecondsPerRead(tally.AllCpu());
    state.counters["own_us"] = tally.MicrosecondsPerRead(tally.ownCpu);
    state.counters["commserver_us"] = tally.MicrosecondsPerRead(tally.commserverCpu);
    state.counters["meters_us"] = tally.MicrosecondsPerRead(tally.metersCpu);
}

// The node keeps one program outstanding per meter over one connection to commserver
// and sends a meter its next as its answer comes.
void BM_TranslatedAtOnce(benchmark::State& state)
{
    Road& road = TheRoad();
    const int meters = int(state.range(0));
    // Keyed by address value so that an answer's source leads back to the meter it came from.
    std::map<uint32_t, VSIN_Address> byValue;
    bool up = road.ready;
    uint16_t id = 1;
    // The warm-up goes meter by meter and ends at the first that fails, so loading does not fall
    // into the window.
    for (int meter = 0; up && meter < meters; ++meter) {
        VSIN_Address address;
        up = NOM::Instance()->AddressOfNode(QOString(MeterName(meter)), address) &&
             road.Read(MeterName(meter).c_str(), id++); // loads the meter's map and tree
        byValue[address.GetValue()] = address;
    }
    if (!up) {
        state.SkipWithError("a meter does not answer through commserver");
        return;
    }
    for (auto _ : state) {
        Tally tally;
        // The CPU readings open one /proc file per process, so they are taken before the clock
        // starts.
        const double own = OwnCpuSeconds();
        const double commserver = CpuSeconds(road.commserverPid);
        const double metersBefore = road.MetersCpu(meters);
        const auto start = std::chrono::steady_clock::now();
        const auto end = WindowEnd(start);
        int outstanding = 0;
        // The first round gives each meter one program; from then on an answer triggers the next
        // for its meter.
        for (const auto& [value, address] : byValue) {
            outstanding += road.Send(address, id++) ? 1 : 0;
        }
        // A send that failed, or two meters with one address and so one map entry, leaves fewer
        // programs than meters.
        bool failed = outstanding != meters;
        bool windowOpen = true;
        // Runs on after the window until nothing is outstanding, so that no late answer is taken
        // for one of a later run.
        while (!failed && outstanding > 0) {
            VSIN_Message answer;
            if (!road.Receive(answer) || !Road::Good(answer)) {
                failed = true;
                break;
            }
            --outstanding;
            // The first answer at or after the end closes the window and is not counted itself.
            // With 16 meters, 15 more are then drained uncounted. The time is taken first, so it
            // leaves out the CPU readings, and it is the real length, slightly over the one asked
            // for.
            if (windowOpen && std::chrono::steady_clock::now() >= end) {
                windowOpen = false;
                tally.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                tally.ownCpu = OwnCpuSeconds() - own;
                tally.commserverCpu = CpuSeconds(road.commserverPid) - commserver;
                tally.metersCpu = road.MetersCpu(meters) - metersBefore;
            }
            if (windowOpen) {
                ++tally.reads;
                const auto meter = byValue.find(answer.GetHeader().GetSource().GetValue());
                // Sending to the answer's source keeps one program per meter; a source outside the
                // map ends the run as failed.
                if (meter == byValue.end() || !road.Send(meter->second, id++)) {
                    failed = true;
                    break;
                }
                ++outstanding;
            }
        }
        if (failed) {
            state.SkipWithError("a program failed");
            break;
        }
        // Stored on success only, so a failed run shows as 0 in the ratios.
        road.translatedAtOnce[meters] = tally;
        Report(state, tally);
    }
}

// A libmodbus client per meter, each on a thread of its own.
void BM_DirectAtOnce(benchmark::State& state)
{
    Road& road = TheRoad();
    const int meters = int(state.range(0));
    std::vector<modbus_t*> clients;
    for (int meter = 0; road.ready && meter < meters; ++meter) {
        modbus_t* client = modbus_new_tcp("127.0.0.1", road.meterPorts[size_t(meter)]);
        if (client == nullptr) {
            break;
        }
        // Listed before it is set up, so the loop at the end also frees a client whose setup
        // fails.
        clients.push_back(client);
        // 64 clients on a loaded machine: libmodbus's half-second default is too short.
        if (modbus_set_slave(client, 1) != 0 || modbus_set_response_timeout(client, 10, 0) != 0 ||
            modbus_connect(client) != 0) {
            break;
        }
    }
    const bool up = int(clients.size()) == meters && road.ready;
    for (auto _ : state) {
        if (!up) {
            state.SkipWithError("a meter does not answer libmodbus");
            break;
        }
        std::atomic<bool> stop{false};
        std::atomic<bool> failed{false};
        // A counter per thread, added up at the end. The vector gets its full size at once because
        // atomics cannot be moved.
        std::vector<std::atomic<int64_t>> reads(static_cast<size_t>(meters));
        Tally tally;
        const double own = OwnCpuSeconds();
        const double metersBefore = road.MetersCpu(meters);
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (int meter = 0; meter < meters; ++meter) {
            // The meter number is captured by value, since the loop changes it; the rest is by
            // reference and outlives the threads, which are joined in this scope. A client is used
            // by its own thread alone.
            threads.emplace_back([&, meter] {
                uint16_t words[10];
                while (!stop.load(std::memory_order_relaxed)) {
                    if (modbus_read_registers(clients[size_t(meter)], 999, 10, words) != 10) {
                        // Ends this thread only; the others read on until the window closes, and
                        // the run is rejected after the join.
                        failed = true;
                        return;
                    }
                    reads[size_t(meter)].fetch_add(1, std::memory_order_relaxed);
                }
            });
        }
        // The window is what is measured: its end is a time, not an event.
        std::this_thread::sleep_until(WindowEnd(start));
        // Read while the clients still run, so that reads finished during the shutdown do not
        // count. Relaxed order is enough, as the counters guard no other data.
        for (const std::atomic<int64_t>& done : reads) {
            tally.reads += done.load(std::memory_order_relaxed);
        }
        tally.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        tally.ownCpu = OwnCpuSeconds() - own;
        tally.metersCpu = road.MetersCpu(meters) - metersBefore;
        // Set after the time and CPU readings, which keeps the wait for the last replies out of
        // them.
        stop = true;
        for (std::thread& thread : threads) {
            thread.join();
        }
        if (failed) {
            state.SkipWithError("a read failed");
            break;
        }
        road.directAtOnce[meters] = tally;
        Report(state, tally);
    }
    for (modbus_t* client : clients) {
        modbus_close(client);
        modbus_free(client);
    }
}

// The goals' ratios of the AtOnce runs above: reads/s at 16 meters over 1 and at 64
// over 16, and the translated path's CPU per read (all processes) over the direct one's.
void BM_AtOnceRatio(benchmark::State& state)
{
    Road& road = TheRoad();
    for (auto _ : state) {
        benchmark::DoNotOptimize(road.ready);
    }
    // A missing run yields a default tally and so a rate of 0, which the checks below turn into a
    // ratio of 0.
    auto rate = [&](int meters) { return road.translatedAtOnce[meters].ReadsPerSecond(); };
    // 1000 reads/s from one meter and 8000 from 16 give 8; 16 would be perfect scaling.
    state.counters["translated16_over_1"] = rate(1) > 0 ? rate(16) / rate(1) : 0.0;
    state.counters["translated64_over_16"] = rate(16) > 0 ? rate(64) / rate(16) : 0.0;
    for (const int meters : {1, 16, 64}) {
        // References into a map stay valid when later lookups add entries.
        const Tally& translated = road.translatedAtOnce[meters];
        const Tally& direct = road.directAtOnce[meters];
        const double directCpu = direct.MicrosecondsPerRead(direct.AllCpu());
        // Above 1 the translated path spends more CPU per read than the direct one.
        state.counters["cpu_ratio" + std::to_string(meters)] =
            directCpu > 0 ? translated.MicrosecondsPerRead(translated.AllCpu()) / directCpu : 0.0;
        state.counters["rate_ratio" + std::to_string(meters)] = direct.ReadsPerSecond() > 0
                                                                    ? translated.ReadsPerSecond() /
                                                                          direct.ReadsPerSecond()
                                                                    : 0.0;
    }
}

// Most of a request is spent waiting for other processes, so wall time, not this process's CPU
// time, must set the iteration count and the rates. Entries run in the order registered here, and
// the ratio entries have to follow the runs they read.
BENCHMARK(BM_ThroughCommserver)->Arg(10)->Arg(100)->UseRealTime();
BENCHMARK(BM_Libmodbus)->Arg(10)->Arg(100)->UseRealTime();
BENCHMARK(BM_Ratio)->Iterations(1);
// One iteration is a whole window, whose length Report supplies as the manual time.
BENCHMARK(BM_TranslatedAtOnce)->Arg(1)->Arg(16)->Arg(64)->Iterations(1)->UseManualTime();
BENCHMARK(BM_DirectAtOnce)->Arg(1)->Arg(16)->Arg(64)->Iterations(1)->UseManualTime();
BENCHMARK(BM_AtOnceRatio)->Iterations(1);

} // namespace

// Takes the place of the library's stock main because the road has to be stopped between the last
// benchmark and the end of the process.
int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // Checked before the benchmarks run, so a mistyped option starts no processes.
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
