// The node proxy: a 5,000-register retrieval through a connection that answers every
// program from a tree, for the three program-size classes (40, 10 and 1 objects a
// program), against encoding the same statements as one program; and the cache's
// selection of what needs reading against a plain lookup loop over the same tree.
#include <benchmark/benchmark.h>

#include <com.h>
#include <suite.h>
#include <windows.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "TreeAnswers.h"
#include "kyr/base/ObjectNumbers.h"
#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/ValueWriter.h"
#include "kyr/typescpp/picstmt.h"
#include "messaging/nmm_included.h"
#include "messaging/nmm_mesg.h"
#include "network/MessagePasser.h"
#include "nodes/mssngr.h"
#include "nodes/node.h"
#include "testing/NetworkFixture.h"

namespace
{

constexpr uint32_t kObjects = 5000;
// The handles run from 1000 to 5999.
constexpr uint32_t kFirst = 1000;

std::unique_ptr<ObjList> Registers()
{
    auto tree = std::make_unique<ObjList>();
    for (uint32_t h = kFirst; h < kFirst + kObjects; ++h) {
        auto* reg = new RegisterObj(h, 20, 2, QOString("Register"), QOString("12.5"));
        // Each register points back to its list. The list is on the heap, so the address stays
        // right when the unique_ptr is returned, and also when BM_SelectHandlesOverCache releases
        // it to a node.
        reg->objectList = tree.get();
        tree->Insert(h, reg);
    }
    return tree;
}

TreeAnswers& Answers()
{
    // Declared before answers, which keeps a pointer to the tree: it is built first and destroyed
    // last.
    static std::unique_ptr<ObjList> tree = Registers();
    static TreeAnswers answers(tree.get());
    return answers;
}

// Answers each program on the sending thread; the router receives the replies.
class AnsweringPasser : public MessagePasser
{
public:
    // The semaphore counts the queued replies. It starts at 0, so Receive blocks until Send has
    // queued something.
    AnsweringPasser() : items_(CreateSemaphoreA(nullptr, 0, 1 << 30, nullptr)) {}
    ~AnsweringPasser() override { CloseHandle(items_); }
    bool Send(const VSIN_Message& message, uint32_t) override
    {
        const PIC_Message* pic = message.GetPIC_Message();
        // A message without a program has nothing to answer. It still counts as sent, but queues
        // no reply.
        if (pic == nullptr || pic->GetProgramLength() == 0) {
            return true;
        }
        const PIC_Message reply = Answers().AnswerProgram(QOString("RECORDPUMP.LOCAL"), *pic);
        // Source and destination are swapped, so the reply is addressed to the node that asked;
        // the line below gives it the session of the request as well.
        VSIN_Header header(0, VSIN_Header::Nakable, message.Header()->destination, message.Header()->source,
                           VSIN_Password());
        header.sessionId = message.Header()->sessionId;
        std::ostringstream out;
        // The reply is queued as bytes and parsed again in Receive, so each program bears the cost
        // of writing and reading a message as it would on a real connection. Both are done outside
        // the lock, so neither thread waits for the other's conversion.
        VSIN_Message(header, PIC_MessageIncluded(reply)).Write(out);
        {
            std::lock_guard<std::mutex> guard(lock_);
            queue_.push_back(out.str());
        }
        // Released only after the reply is in the queue. The other way round, a receiver could
        // wake and take the front of an empty queue.
        ReleaseSemaphore(items_, 1, nullptr);
        return true;
    }
    bool Receive(VSIN_Message& message, uint32_t timeoutMs) override
    {
        // A successful wait uses up one count, which stands for one queued reply, so the queue
        // needs no check for empty below. On a timeout the message is left untouched.
        if (WaitForSingleObject(items_, timeoutMs) != WAIT_OBJECT_0) {
            return false;
        }
        std::string bytes;
        {
            std::lock_guard<std::mutex> guard(lock_);
            bytes = std::move(queue_.front());
            queue_.pop_front();
        }
        std::istringstream in(bytes);
        message.Read(in);
        return true;
    }
    bool Connect(uint32_t) override { return true; }
    bool Disconnect(uint32_t) override { return true; }
    uint32_t SendQueueCount() override { return 0; }
    uint32_t ReceiveQueueCount() override { return 0; }

private:
    HANDLE items_;
    std::mutex lock_;
    std::deque<std::string> queue_;
};

MessagePasser* MakePasser(const QOString&)
{
    return new AnsweringPasser;
}

// The device type comes first because the device row refers to it by ID 3. The source row repeats
// the device's name, T730.DEV, which is also the name BM_RetrieveThroughProxy gives its node.
constexpr const char* kT730 =
    "INSERT INTO DeviceType (ID, Type, TranslatorID, SecurityModules, UsesFlashFile, UnsolicitedTickPeriod_ms) "
    "VALUES (3, 'T730-X', 1, 3, FALSE, 0);"
    "INSERT INTO Device (ID, Name, DeviceTypeID, EntityClassID, PortID, Address, Enabled, OnlineEventPriority, "
    "OfflineEventPriority, ReceiveTimeout, MaxAttemptsMultiple, AttemptIncrement, OfflineAttemptNum, "
    "OfflineTimeoutPeriod, OfflineDeviceDriverEnabled) VALUES "
    "(60, 'T730.DEV', 3, 1, 1, '11', TRUE, 0, 128, 1800, 3, 3, 1, 30000, FALSE);"
    "INSERT INTO SRC_Source (SourceID, NamespaceID, Name, DisplayName) VALUES (160, 1, 'T730.DEV', 'T730');";

// Sets the program layer up once for the process. The benchmarks that create a Node call Get() for
// this effect alone and ignore the result.
class Layer
{
public:
    static Layer& Get()
    {
        static Layer layer;
        return layer;
    }

private:
    Layer() : fixture_(testing::DatabaseBackend::SQLite, QEL_NETWORK_FIXTURES, kT730)
    {
        RegisterSuiteComponents();
        // The answers and the connection factory are in place before Initialize, so no connection
        // is made through the factory before there is a tree to answer from.
        TreeAnswers::Install(&Answers());
        NodeMessenger::SetConnectionFactory(&MakePasser);
        KYRProgram::Initialize(5000, "RECORDPUMP.LOCAL", nullptr, false);
    }
    testing::NetworkFixture fixture_;
};

// Signals when the node's retrieval completes.
class Completion : public PTView
{
public:
    // An auto-reset event that starts unset. A completion that arrives before Wait is called
    // leaves it set, so the signal is not lost.
    Completion() : done_(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}
    ~Completion() { CloseHandle(done_); }
    void Update(PTModel*, PTModel::Message* message) override
    {
        // The node may report other changes to its views; those fail the cast and leave the
        // waiting thread asleep.
        if (dynamic_cast<RetrieveComplete*>(message) != nullptr) {
            SetEvent(done_);
        }
    }
    // Gives up after 600,000 ms, ten minutes, so a retrieval that never completes ends as a
    // benchmark error and not as a hang.
    bool Wait() { return WaitForSingleObject(done_, 600000) == WAIT_OBJECT_0; }

private:
    HANDLE done_;
};

std::vector<uint32_t> AllHandles()
{
    std::vector<uint32_t> handles;
    for (uint32_t h = kFirst; h < kFirst + kObjects; ++h) {
        handles.push_back(h);
    }
    return handles;
}

// Indexed by the benchmark's argument, so DenseRange(0, 2) has to cover exactly these entries.
const char* const kNodes[] = {"METER-20", "T730.DEV", "LOOKUP.B"};

void BM_RetrieveThroughProxy(benchmark::State& state)
{
    Layer::Get();
    const std::vector<uint32_t> handles = AllHandles();
    const QOString name(kNodes[state.range(0)]);
    size_t programs = 0;
    for (auto _ : state) {
        // The list of answered programs goes on growing over passes and runs, so the programs of
        // one pass are the difference in its size. At 40 objects a program 5,000 registers would
        // take 125 programs, at one object 5,000.
        const size_t before = Answers().Programs().size();
        Completion completion;
        // A new node with an empty list on each pass, so nothing is cached and all 5,000 registers
        // have to be fetched. The completion is declared first and so outlives this reference.
        NodeRef node = MakeNodeRef(new Node(name, new ObjList(), &completion));
        node->RetrieveKyrs(handles, 20, false, QOString("bench"));
        if (!completion.Wait()) {
            state.SkipWithError("the retrieval did not complete");
            break;
        }
        programs = Answers().Programs().size() - before;
        // The completion ends with this pass, so it is taken off the node first; anything else
        // still holding the node would otherwise notify a destroyed view.
        node->RemoveView(&completion);
    }
    state.counters["objects/s"] = benchmark::Counter(
        static_cast<double>(kObjects) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["programs"] = static_cast<double>(programs);
}
// Real time, because this thread sleeps in Wait while replies are received elsewhere, and its own
// processor time would leave that out.
BENCHMARK(BM_RetrieveThroughProxy)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same 35,000 statements (seven reads a register) encoded as one program.
void BM_EncodeOneProgram(benchmark::State& state)
{
    // KYR_read_security_level stands here twice on purpose of the count: seven entries for 5,000
    // registers make the 35,000 statements.
    const uint32_t methods[] = {Method::Register_read_value,   Method::KYR_read_security_level,
                                Method::KYR_read_class,        Method::KYR_read_name,
                                Method::KYR_read_label,        Method::KYR_read_security_level,
                                Method::KYR_read_parent_handle};
    for (auto _ : state) {
        // A new arena for each pass, so terms do not pile up over the run; building and releasing
        // it is part of the measured time.
        RegisteredMemoryBlob arena(1 << 20);
        auto* program = new (&arena) Program(&arena);
        for (uint32_t h = kFirst; h < kFirst + kObjects; ++h) {
            for (uint32_t method : methods) {
                // The security-level read takes a method number as its argument, the other reads
                // take none. The cast gives both branches the common type PICType*, without which
                // the conditional would not compile.
                PICType* argument = method == Method::KYR_read_security_level
                                        ? static_cast<PICType*>(new (&arena)
                                                                    UnsignedType(Method::Register_write_value, &arena))
                                        : new (&arena) VoidType(&arena);
                program->Append(new (&arena)
                                    Statement(h, new (&arena) MethodInvocation(method, argument, &arena), &arena));
            }
        }
        uint8_t* bytes = nullptr;
        uint32_t length = 0;
        EncodeValue(*program, bytes, length, 0);
        benchmark::DoNotOptimize(bytes);
        std::free(bytes);
    }
    state.counters["objects/s"] = benchmark::Counter(
        static_cast<double>(kObjects) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EncodeOneProgram)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------

void BM_SelectHandlesOverCache(benchmark::State& state)
{
    Layer::Get();
    NodeRef node = MakeNodeRef(new Node(QOString("METER-20"), new ObjList()));
    // The node receives the bare pointer from release(), so the tree is no longer owned here.
    // Every handle asked for below is in it.
    node->ReplaceTree(Registers().release());
    const std::vector<uint32_t> handles = AllHandles();
    // Runs parallel to handles, one class for each, with the same 20 that Registers() gives its
    // objects.
    const std::vector<uint32_t> classes(handles.size(), 20);
    for (auto _ : state) {
        benchmark::DoNotOptimize(node->SelectHandles(handles, &classes, false));
    }
    state.counters["objects/s"] = benchmark::Counter(
        static_cast<double>(kObjects) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SelectHandlesOverCache)->Unit(benchmark::kMicrosecond);

void BM_PlainLookupLoop(benchmark::State& state)
{
    const std::unique_ptr<ObjList> tree = Registers();
    const std::vector<uint32_t> handles = AllHandles();
    for (auto _ : state) {
        std::vector<uint32_t> missing;
        for (uint32_t h : handles) {
            // The cast yields null both for a handle that is not found and for an object of
            // another type, so either counts as missing. All handles are in this tree, so the
            // vector stays empty and the loop measures look-up and type check alone.
            const auto* reg = dynamic_cast<const RegisterObj*>(tree->Find(h));
            if (reg == nullptr) {
                missing.push_back(h);
            }
        }
        benchmark::DoNotOptimize(missing);
    }
    state.counters["objects/s"] = benchmark::Counter(
        static_cast<double>(kObjects) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainLookupLoop)->Unit(benchmark::kMicrosecond);

} // namespace
BENCHMARK_MAIN();
