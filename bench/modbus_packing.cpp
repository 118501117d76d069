// Packing N register reads into Modbus PDUs: contiguous reads of neighbouring
// registers, reads spread over scattered-read PDUs, and the whole round of packing,
// building every packet and decoding a reply to each.
#include <cstdio>
#include <vector>

#include <benchmark/benchmark.h>

#include "meterbridge/xl/ModbusTransaction.h"

namespace
{

using XLKYR::ModbusTransaction;

// Gives ModbusTransaction the host transaction it is built on, with the same device id for each
// run.
class HostTransaction : public XL::Transaction
{
public:
    uint16_t DeviceID() override { return 1; }
};

// Register texts 400001, 400001 + step, ...
std::vector<QOString> Addresses(int n, int step)
{
    std::vector<QOString> addresses;
    for (int i = 0; i < n; ++i) {
        char text[16];
        // With step 7 the texts run 400001, 400008, 400015; the remainder keeps the number within
        // 1 to 65000, so five digits hold it.
        std::snprintf(text, sizeof text, "4%05d", 1 + (i * step) % 65000);
        addresses.emplace_back(text);
    }
    return addresses;
}

// Called inside the timed loops, so creating the config and the transaction counts towards the
// result; the address texts are made beforehand and do not.
IRefPtr<ModbusTransaction> Pack(const std::vector<QOString>& addresses, bool scattered)
{
    IRefPtr<TransactionConfig> config(new TransactionConfig);
    // Set before the transaction gets the config, so the choice stands before the first read is
    // added.
    config->ScatteredReadSupported = scattered;
    IRefPtr<ModbusTransaction> transaction(new ModbusTransaction(new HostTransaction, config));
    for (const QOString& address : addresses) {
        transaction->AddReadRequest(address, 0, 1, 0xFFFF);
    }
    return transaction;
}

void Report(benchmark::State& state, uint32_t pdus)
{
    state.counters["PDUs"] = double(pdus);
    state.counters["reads/s"] = benchmark::Counter(double(state.iterations() * state.range(0)),
                                                   benchmark::Counter::kIsRate);
}

void BM_PackContiguous(benchmark::State& state)
{
    const std::vector<QOString> addresses = Addresses(int(state.range(0)), 1);
    uint32_t pdus = 0;
    for (auto _ : state) {
        IRefPtr<ModbusTransaction> transaction = Pack(addresses, false);
        pdus = transaction->PacketCount();
        benchmark::DoNotOptimize(pdus);
    }
    Report(state, pdus);
}

void BM_PackScattered(benchmark::State& state)
{
    // Step 7 leaves six unread registers between neighbouring reads.
    const std::vector<QOString> addresses = Addresses(int(state.range(0)), 7);
    uint32_t pdus = 0;
    for (auto _ : state) {
        IRefPtr<ModbusTransaction> transaction = Pack(addresses, true);
        pdus = transaction->PacketCount();
        benchmark::DoNotOptimize(pdus);
    }
    Report(state, pdus);
}

// Every PDU answered with as many words as it asked for.
void BM_PackBuildDecode(benchmark::State& state)
{
    const std::vector<QOString> addresses = Addresses(int(state.range(0)), 1);
    uint32_t pdus = 0;
    // A Modbus read asks for at most 125 registers, so the longest reply is 2 + 250 = 252 bytes.
    // The register data stays zero.
    std::vector<uint8_t> reply(256, 0);
    for (auto _ : state) {
        IRefPtr<ModbusTransaction> transaction = Pack(addresses, false);
        pdus = transaction->PacketCount();
        for (uint32_t i = 0; i < pdus; ++i) {
            uint8_t* packet = nullptr;
            uint32_t length = 0;
            transaction->BuildPacket(i, packet, length);
            // A read request holds its register count in bytes 3 and 4, high byte first: 0x00 0x7D
            // is 125. It must be taken before the packet, which the caller owns, is deleted.
            const uint32_t words = uint32_t(packet[3]) << 8 | packet[4];
            delete[] packet;
            reply[0] = 0x03;
            // The byte count leaves out the function code and itself, hence the 2 added to the
            // length below.
            reply[1] = uint8_t(2 * words);
            transaction->DecodeResponse(i, XL::ResponseOkay, reply.data(), 2 + 2 * words);
        }
        benchmark::DoNotOptimize(transaction->GetResponse(0));
    }
    Report(state, pdus);
}

BENCHMARK(BM_PackContiguous)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_PackScattered)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_PackBuildDecode)->Arg(10)->Arg(100)->Arg(1000);

} // namespace

BENCHMARK_MAIN();
