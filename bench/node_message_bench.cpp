// Writing and reading a whole node message with a poll payload, against a plain copy
// of the same number of bytes.
#include "messaging/nmm_base.h"
#include "messaging/nmm_mesg.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// The message on the wire is longer than programBytes, since the header and the poll fields come
// on top of the program. Both benchmarks therefore take their byte count from the written stream
// and not from this argument.
VSIN_Message PollMessage(size_t programBytes)
{
    std::vector<uint8_t> program(programBytes);
    for (size_t i = 0; i < program.size(); ++i) {
        // The cast wraps at 256, so a program of 4,096 bytes holds the run 0 to 255 sixteen times.
        program[i] = static_cast<uint8_t>(i);
    }
    PIC_Message pic;
    pic.SetActions(0x07);
    pic.SetPID(5);
    pic.SetFrequency(3);
    pic.SetPriority(2);
    pic.SetProgram(program.data(), static_cast<uint32_t>(program.size()));
    VSIN_Header header(0, VSIN_Header::Request | VSIN_Header::Nakable, VSIN_Address(1, 0, 1), VSIN_Address(7, 0, 0),
                       VSIN_Password(nullptr, "1234"));
    header.sessionId = SessionId;
    return VSIN_Message(header, PollPIC_Message(VSIN_Address(7, 0, 0), 0, 2, PollPIC_Message::AlterFreq, 0, pic));
}

void BM_NodeMessageWriteRead(benchmark::State& state)
{
    const VSIN_Message message = PollMessage(static_cast<size_t>(state.range(0)));
    size_t bytes = 0;
    // Both streams and the receiving message are built anew on each pass, so their set-up and
    // allocations are part of the measured time, along with the copy that str() makes.
    for (auto _ : state) {
        std::ostringstream os(std::ios::binary);
        message.Write(os);
        const std::string wire = os.str();
        std::istringstream is(wire, std::ios::binary);
        VSIN_Message back;
        back.Read(is);
        benchmark::DoNotOptimize(back.GetLength());
        bytes = wire.size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_NodeMessageWriteRead)->Arg(100)->Arg(4096)->Arg(65536);

void BM_NodeMessageMemcpy(benchmark::State& state)
{
    std::ostringstream os(std::ios::binary);
    // Written once, before the loop, so that only the copy is timed. The source is the full
    // written message, which gives both benchmarks the same byte count for the same argument.
    PollMessage(static_cast<size_t>(state.range(0))).Write(os);
    const std::string wire = os.str();
    std::vector<char> target(wire.size());
    for (auto _ : state) {
        std::memcpy(target.data(), wire.data(), wire.size());
        benchmark::DoNotOptimize(target.data());
        // Makes the compiler treat the copied bytes as read. Source and target never change
        // between passes, so without it the repeated copies could be dropped.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_NodeMessageMemcpy)->Arg(100)->Arg(4096)->Arg(65536);

} // namespace

BENCHMARK_MAIN();
