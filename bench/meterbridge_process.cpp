// Host calls of the translator plug-in's test build against a host that answers at
// once from its register bank: programs of 1, 10 and 100 register reads sent to the
// device, the same reads answered from the value cache, and as the baseline the same
// PDUs encoded, answered and decoded without the plug-in. The plain cases clear a
// fresh response buffer on every call as the test host does; the InBuffer ones keep one.
#include <ado.h>
#include <suite.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "PluginHost.h"
#include "meterbridge/xl/ModbusPdu.h"
#include "network/NOM.h"
#include "support/HostPackets.h"
#include "testing/NetworkFixture.h"

namespace
{

using plughost::Bytes;
using plughost::HostHeader;
using plughost::PluginHost;

// The demo meter of the test installation: a register read from the device on every
// call, and one that the cache answers while fresh.
constexpr uint32_t kDeviceRead = 0x121;
constexpr uint32_t kCachedRead = 0x122;

class Installation
{
public:
    Installation()
    {
        RegisterSuiteComponents();
        std::ifstream schema(std::string(QEL_SCHEMA_DIR) + "/sqlite/systemlog.sql");
        std::ostringstream text;
        text << schema.rdbuf();
        fixture_ = std::make_unique<testing::NetworkFixture>(testing::DatabaseBackend::SQLite, QEL_METERBRIDGE_FIXTURES,
                                                             text.str());
        namespace fs = std::filesystem;
        const fs::path root = fixture_->Installation().Directory();
        fs::copy(QEL_DEMO_TRANSLATORS, root / "translators", fs::copy_options::recursive);
        fs::create_directories(root / "bin");
        // Loading points the standard streams at the plug-in's event log; the
        // benchmark's report goes to the console.
        std::streambuf* out = std::cout.rdbuf();
        std::streambuf* err = std::cerr.rdbuf();
        host = std::make_unique<PluginHost>(QEL_TESTFAMILY_PLUGIN);
        std::cout.rdbuf(out);
        std::cerr.rdbuf(err);
        for (uint16_t offset = 9; offset < 27; ++offset) {
            host->device.holdingRegisters[offset] = 0;
        }
        for (uint16_t offset = 99; offset < 104; ++offset) {
            host->device.holdingRegisters[offset] = 0;
        }
        host->device.holdingRegisters[9] = 10;
        host->device.holdingRegisters[101] = 5000;
        host->device.holdingRegisters[102] = 4;
    }

    std::unique_ptr<PluginHost> host;

private:
    std::unique_ptr<testing::NetworkFixture> fixture_;
};

Installation& TheInstallation()
{
    static Installation* installation = new Installation();
    return *installation;
}

Bytes Request(uint32_t handle, int64_t reads)
{
    std::vector<hostpackets::Call> calls(static_cast<size_t>(reads), hostpackets::Call{handle, 21});
    HostHeader header;
    header.address = 0x12;
    header.translatorId = 7;
    header.flags = 0x40;
    header.deviceId = 21;
    header.payload = hostpackets::VsinBytes(hostpackets::ProgramBody(0x05, hostpackets::ProgramBytes(calls)));
    return header.Write();
}

// Times the call as the host makes it; the first, untimed, loads map, tree and cache.
template <typename Call>
void RunCalls(benchmark::State& state, PluginHost& host, Call call)
{
    if (!call()) {
        state.SkipWithError("the plug-in refused the call");
        return;
    }
    size_t pdus = 0;
    for (auto _ : state) {
        // The device's record too, or its growth is what the loop measures.
        host.packets.clear();
        host.capacities.clear();
        host.device.requests.clear();
        benchmark::DoNotOptimize(call());
        pdus += host.packets.size();
    }
    state.counters["calls/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["PDUs/call"] = double(pdus) / double(std::max<int64_t>(1, state.iterations()));
}

void RunProcess(benchmark::State& state, uint32_t handle)
{
    PluginHost& host = *TheInstallation().host;
    const Bytes request = Request(handle, state.range(0));
    RunCalls(state, host, [&] {
        const PluginHost::Result result = host.Process(request, 65536);
        benchmark::DoNotOptimize(result.length);
        return result.ok;
    });
}

// The same calls as a host makes them that keeps one response buffer and does not
// clear it between calls.
void RunProcessInBuffer(benchmark::State& state, uint32_t handle)
{
    PluginHost& host = *TheInstallation().host;
    const Bytes request = Request(handle, state.range(0));
    std::unique_ptr<uint8_t[]> response(new uint8_t[65536]);
    RunCalls(state, host, [&] {
        uint32_t length = 65536;
        return host.ProcessRaw(request.data(), int32_t(request.size()), response.get(), &length);
    });
}

void BM_ProcessDeviceReadsInBuffer(benchmark::State& state)
{
    RunProcessInBuffer(state, kDeviceRead);
}

void BM_ProcessCachedReadsInBuffer(benchmark::State& state)
{
    RunProcessInBuffer(state, kCachedRead);
}

void BM_ProcessDeviceReads(benchmark::State& state)
{
    RunProcess(state, kDeviceRead);
}

void BM_ProcessCachedReads(benchmark::State& state)
{
    RunProcess(state, kCachedRead);
}

// The same reads' PDU (one, as the plug-in merges them) without the plug-in.
void BM_DirectPduRoundTrip(benchmark::State& state)
{
    PluginHost& host = *TheInstallation().host;
    uint16_t words[kModbusWorkWords];
    uint8_t bytes[260];
    for (auto _ : state) {
        ModbusPdu request;
        request.flags = kModbusRead;
        request.table = 4;
        request.start = 101;
        request.count = 1;
        ByteBuffer out{sizeof bytes, 0, bytes};
        EncodeModbusPdu(out, request);
        const Bytes answer = host.device.Answer(Bytes(bytes, bytes + out.position));
        Bytes copy = answer;
        ByteBuffer in{static_cast<uint32_t>(copy.size()), 0, copy.data()};
        ModbusPdu reply;
        reply.flags = kModbusRead;
        reply.table = 4;
        reply.values = words;
        reply.valueCapacity = kModbusWorkWords;
        benchmark::DoNotOptimize(DecodeModbusPdu(in, reply));
        benchmark::DoNotOptimize(words[0]);
    }
    state.counters["calls/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ProcessDeviceReads)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(BM_ProcessCachedReads)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(BM_ProcessDeviceReadsInBuffer)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(BM_ProcessCachedReadsInBuffer)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(BM_DirectPduRoundTrip);

} // namespace

BENCHMARK_MAIN();
