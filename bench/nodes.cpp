// The program layer: matching a reply against 100, 1,000 and 10,000 live programs (the
// walk over the live set) against a hash lookup by pid in the same run; and one pass of
// the program store over 1,000 filed programs against a bare loop that runs them.
#include <benchmark/benchmark.h>

#include <com.h>
#include <suite.h>
#include <windows.h>

#include <cstdlib>
#include <memory>
#include <unordered_map>
#include <vector>

#include "kyr/base/ObjectNumbers.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICTypeContainer.h"
#include "kyr/typescpp/ValueWriter.h"
#include "kyr/typescpp/picstmt.h"
#include "network/MessagePasser.h"
#include "nodes/complpgm.h"
#include "nodes/kyrpgm.h"
#include "nodes/mssngr.h"
#include "nodes/nodalpgm.h"
#include "testing/NetworkFixture.h"

namespace
{

// Sends go nowhere; nothing is ever received.
class NullPasser : public MessagePasser
{
public:
    // A manual-reset event that starts unset and is never set. Receive thus sleeps for its whole
    // timeout before it returns false, where an immediate false would let a receiving loop spin
    // and take processor time from the benchmark.
    NullPasser() : never_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    bool Send(const VSIN_Message&, uint32_t) override { return true; }
    bool Receive(VSIN_Message&, uint32_t timeoutMs) override
    {
        WaitForSingleObject(never_, timeoutMs);
        return false;
    }
    bool Connect(uint32_t) override { return true; }
    bool Disconnect(uint32_t) override { return true; }
    uint32_t SendQueueCount() override { return 0; }
    uint32_t ReceiveQueueCount() override { return 0; }

private:
    HANDLE never_;
};

MessagePasser* MakeNullPasser(const QOString&)
{
    return new NullPasser;
}

// Counts the finished replies and ignores the other notices. BM_MatchReplyInLiveSet reads the
// count to prove that each dispatched reply reached this program.
class CountingProgram : public KYRProgram
{
public:
    CountingProgram() : KYRProgram("HYP.B") {}
    void ReceiveStarted() override {}
    void ReceiveFinished() override { ++finished; }
    void ReceiveError(KYRProgram*, uint8_t, uint16_t) override {}
    uint64_t finished = 0;
};

// Drops what is delivered. It keeps no state, so one instance can serve in all the live programs
// at once.
class NullStatement : public ClientStatement
{
public:
    NullStatement() : ClientStatement(5, Method::KYR_read_class) {}
    void Deliver(uint32_t, uint32_t, PICType*, PICType*) override {}
};

std::vector<uint8_t> OneResult()
{
    RegisteredMemoryBlob arena;
    auto* container = new (&arena) PICTypeContainer(&arena);
    // One value, for the one statement that each CountingProgram carries.
    container->Append(new (&arena) UnsignedType(42, &arena));
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    EncodeValue(*container, bytes, length, 0);
    // EncodeValue hands back a buffer that the caller must release with free, so the bytes are
    // copied into a vector before that.
    std::vector<uint8_t> out(bytes, bytes + length);
    std::free(bytes);
    return out;
}

// The program layer started once on the fixture directory; live programs are added as
// the runs ask for more.
class Layer
{
public:
    static Layer& Get()
    {
        static Layer layer;
        return layer;
    }

    // Grows the live set to n programs; the newest is the last one a reply is offered
    // to before it matches.
    CountingProgram& GrowTo(size_t n)
    {
        ProgramAttributes standing;
        standing.ProgramFrequency = 5;
        // The set grows and never shrinks: a call with a smaller n than before adds nothing and
        // returns the last program of the larger set. The sizes of the live-set benchmark
        // therefore have to rise, as 100, 1000, 10000 do; with 10000 first, the run for 100 would
        // walk 10,000 programs.
        while (programs_.size() < n) {
            auto program = std::make_unique<CountingProgram>();
            program->AddStatement(&statement_);
            program->Register();
            // Sent with a frequency because the benchmarks offer the same reply to the same
            // program on every iteration, so it has to stay live after it has been answered.
            program->Send(standing);
            // The map holds a bare pointer, taken before the move below empties the local one. It
            // stays valid when the vector reallocates, because only the owning pointers move and
            // not the programs.
            byPid_[program->CurrentPid()] = program.get();
            programs_.push_back(std::move(program));
        }
        return *programs_.back();
    }
    KYRProgram* Lookup(uint16_t pid) const
    {
        // Gives null for a pid that was never entered. BM_MatchReplyByPidHash uses the result
        // unchecked, which holds because its pid comes from a program that GrowTo has just
        // returned.
        auto it = byPid_.find(pid);
        return it != byPid_.end() ? it->second : nullptr;
    }

private:
    Layer() : fixture_(testing::DatabaseBackend::SQLite, QEL_NETWORK_FIXTURES)
    {
        RegisterSuiteComponents();
        // Set before Initialize, so that any connection made through the factory from then on is a
        // NullPasser.
        NodeMessenger::SetConnectionFactory(&MakeNullPasser);
        KYRProgram::Initialize(5000, "RECORDPUMP.LOCAL", nullptr, false);
    }

    testing::NetworkFixture fixture_;
    // Declared before programs_, so it is destroyed after them: the programs were given its
    // address.
    NullStatement statement_;
    std::vector<std::unique_ptr<CountingProgram>> programs_;
    std::unordered_map<uint16_t, KYRProgram*> byPid_;
};

PIC_Message ReplyFor(uint16_t pid)
{
    // Encoded on the first call and shared by later replies, which differ in their pid alone.
    static const std::vector<uint8_t> result = OneResult();
    PIC_Message reply;
    reply.SetActions(PIC_MessageImpl::Execute);
    reply.SetPID(pid);
    reply.SetResult(result.data(), static_cast<uint32_t>(result.size()));
    return reply;
}

void BM_MatchReplyInLiveSet(benchmark::State& state)
{
    CountingProgram& last = Layer::Get().GrowTo(static_cast<size_t>(state.range(0)));
    const PIC_Message reply = ReplyFor(last.CurrentPid());
    // The program outlives the run and its count is never reset, so the check below compares the
    // growth since this point with the number of iterations.
    const uint64_t before = last.finished;
    for (auto _ : state) {
        KYRProgram::DispatchReply(reply);
    }
    if (last.finished - before != static_cast<uint64_t>(state.iterations())) {
        state.SkipWithError("a reply was not matched");
    }
}
BENCHMARK(BM_MatchReplyInLiveSet)->Arg(100)->Arg(1000)->Arg(10000);

void BM_MatchReplyByPidHash(benchmark::State& state)
{
    CountingProgram& last = Layer::Get().GrowTo(static_cast<size_t>(state.range(0)));
    const uint16_t pid = last.CurrentPid();
    const PIC_Message reply = ReplyFor(pid);
    for (auto _ : state) {
        // The look-up belongs inside the loop, as it is what stands against the walk. The reply
        // then goes straight to the program found, and no other program is asked.
        KYRProgram* program = Layer::Get().Lookup(pid);
        benchmark::DoNotOptimize(program->AcceptReply(reply, pid, false));
    }
}
BENCHMARK(BM_MatchReplyByPidHash)->Arg(100)->Arg(1000)->Arg(10000);

// ---------------------------------------------------------------------------------------

PICType* Invoke(uint32_t handle, uint32_t, PICType* argument)
{
    // The answer is the handle itself, allocated in the argument's arena so that it lives as long
    // as the argument does. StandingRequest uses the pid as handle, so the program with pid 17
    // answers 17.
    return new (argument->Blob()) UnsignedType(handle, argument->Blob());
}

bool NeverDue(uint32_t, uint32_t, PICType*)
{
    return false;
}

uint32_t BufferSize()
{
    return 65536;
}

// The entries are matched by position, so their order must follow the struct. The table has static
// storage, which keeps the installed pointer valid for the whole of a run.
const ObjectFrameworkHooks kFramework = {Invoke, NeverDue, BufferSize};

class QuietStore : public NodalProgramManager
{
public:
    QuietStore() : NodalProgramManager("RECORDPUMP.LOCAL") {}
    // Adds up result bytes, not the number of replies. Reading the length gives each reply a use
    // without sending it anywhere.
    void PostMessage(const QOString&, PIC_Message* reply) override { replies += reply->GetResultLength(); }
    bool IsBusy() override { return false; }
    uint64_t replies = 0;
};

PIC_Message StandingRequest(uint16_t pid)
{
    RegisteredMemoryBlob arena;
    auto* program = new (&arena) Program(&arena);
    auto* invocation = new (&arena) MethodInvocation(1, new (&arena) VoidType(&arena), &arena);
    program->Append(new (&arena) Statement(pid, invocation, &arena));
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    EncodeValue(*program, bytes, length, 0);
    PIC_Message pic;
    pic.SetActions(PIC_MessageImpl::Request | PIC_MessageImpl::Create);
    pic.SetPID(pid);
    pic.SetFrequency(5);
    // The encoded buffer is freed right after this call, so the message must hold its own copy of
    // the program by then.
    pic.SetProgram(bytes, length);
    std::free(bytes);
    return pic;
}

// Has to stay below 65535: the loops run a uint16_t pid from 1 up to and including this value, and
// at 65535 the pid would wrap to 0 and the loop would never end.
constexpr uint16_t kFiled = 1000;

void BM_RunDuePrograms(benchmark::State& state)
{
    // The hooks are shared by the whole process. Each benchmark installs them before it builds a
    // program and clears them after its last pass, so neither depends on the other having run.
    InstallObjectFrameworkHooks(&kFramework);
    QuietStore store;
    for (uint16_t pid = 1; pid <= kFiled; ++pid) {
        store.FileProgram(new CompleteProgram("HYP.B", StandingRequest(pid)));
    }
    for (auto _ : state) {
        store.RunDuePrograms();
    }
    benchmark::DoNotOptimize(store.replies);
    // A pass counts as 1,000 items, so the rate reads as programs per second and compares directly
    // with that of the bare loop.
    state.SetItemsProcessed(state.iterations() * kFiled);
    InstallObjectFrameworkHooks(nullptr);
}
BENCHMARK(BM_RunDuePrograms);

void BM_BareLoopOverPrograms(benchmark::State& state)
{
    InstallObjectFrameworkHooks(&kFramework);
    std::vector<std::unique_ptr<CompleteProgram>> programs;
    for (uint16_t pid = 1; pid <= kFiled; ++pid) {
        // The same requests as in the store, held in a plain vector, so a pass has the cost of
        // Execute without the store's selection and posting.
        programs.push_back(std::make_unique<CompleteProgram>("HYP.B", StandingRequest(pid)));
    }
    uint64_t results = 0;
    for (auto _ : state) {
        for (auto& program : programs) {
            program->Execute();
            // Takes the place of PostMessage in QuietStore: it reads the same length, so both runs
            // use their results alike.
            results += program->GetResultLength();
        }
    }
    benchmark::DoNotOptimize(results);
    state.SetItemsProcessed(state.iterations() * kFiled);
    InstallObjectFrameworkHooks(nullptr);
}
BENCHMARK(BM_BareLoopOverPrograms);

} // namespace

BENCHMARK_MAIN();
