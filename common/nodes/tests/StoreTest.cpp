// The program store and its executor over a fake object framework, and the method
// names the traces print.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "NodesTestSupport.h"
#include "kyr/base/ClassTables.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICTypeContainer.h"
#include "kyr/typescpp/ValueReader.h"
#include "kyr/typescpp/ValueWriter.h"
#include "kyr/typescpp/picarry.h"
#include "kyr/typescpp/picstmt.h"
#include "nodes/complpgm.h"
#include "nodes/methodnames.h"
#include "nodes/nodalpgm.h"
#include "tools/utils/Diagnostics.h"
#include "tools/utils/MemoryBlob.h"

namespace
{

using nodestest::ProgramBytes;

// The handle picks the fake object's behaviour. A normal answer is handle * 100 + method, so
// method 1 on handle 5 gives 501 and on handle 7 gives 701.
constexpr uint32_t kGood = 5;
constexpr uint32_t kFailing = 9;
constexpr uint32_t kHuge = 11;
constexpr uint32_t kChanging = 7;

// Counts the calls of FakeDue across the whole process, so a test that reads it must set it to 0
// first.
std::atomic<int> g_asked{0};

// Stands in for the object framework's method call. Results are placed in the arena of the
// argument, so the argument must be non-null and its blob must outlive the result.
PICType* FakeInvoke(uint32_t handle, uint32_t method, PICType* argument)
{
    RegisteredMemoryBlob* arena = argument->Blob();
    switch (handle) {
    case kGood:
    case kChanging:
        return new (arena) UnsignedType(handle * 100 + method, arena);
    case kFailing:
        // The number given here is the one ExecuteMapsFailuresToStatus expects as the program's
        // status.
        throw ProgramFailure(2);
    case kHuge:
        // 20000 values of 4 bytes make 80000 bytes, more than the 65536 that FakeBufferSize
        // allows, so the invocation succeeds but the reply cannot hold its result.
        return MakeUnsignedArray(std::vector<uint32_t>(20000, 0x12345678), arena);
    default:
        // Handles without a case, such as 99 or 0x1234, land here; the tests expect such a program
        // to end with status 1.
        throw QOXmsg("Invalid object ");
    }
}

// Reports a change for kChanging alone, and counts the question even when the answer is no.
bool FakeDue(uint32_t handle, uint32_t, PICType*)
{
    ++g_asked;
    return handle == kChanging;
}

uint32_t FakeBufferSize()
{
    return 65536;
}

// Has static storage because the hooks are installed by address and must stay valid until TearDown
// removes them.
const ObjectFrameworkHooks kFramework = {FakeInvoke, FakeDue, FakeBufferSize};

// Builds a program as if it had arrived from a sender. The result is a raw owning pointer: tests
// either give it to FileProgram or wrap it in a unique_ptr.
CompleteProgram* Request(const char* sender, uint16_t pid, uint16_t actions, uint8_t frequency,
                         const std::vector<uint32_t>& handles = {kGood})
{
    PIC_Message pic;
    // Adds the Request flag here so the test tables list just the flags that differ between cases.
    pic.SetActions(static_cast<uint16_t>(actions | PIC_MessageImpl::Request));
    pic.SetPID(pid);
    pic.SetFrequency(frequency);
    const std::vector<uint8_t> bytes = ProgramBytes(handles);
    pic.SetProgram(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return new CompleteProgram(sender, pic);
}

// The values of a result stream of unsigned numbers.
std::vector<uint32_t> Results(const std::vector<uint8_t>& bytes)
{
    // An empty stream, or one that decodes to something other than a container, gives an empty
    // vector, which is how the tables express "no results".
    std::vector<uint32_t> values;
    if (bytes.empty()) {
        return values;
    }
    // The decoded values live in this arena, so their numbers are copied out before the function
    // returns.
    RegisteredMemoryBlob arena;
    RegisteredMemoryBlob* a = &arena;
    auto* container = dynamic_cast<PICTypeContainer*>(DecodeValue(bytes.data(), bytes.size(), a));
    if (container != nullptr) {
        container->ForEach([&](PICType* v) { values.push_back(dynamic_cast<NumericType*>(v)->AsUnsigned()); });
    }
    return values;
}

// A copy of what a reply held when it was posted, with the results already decoded, so checks do
// not depend on how long the reply lives.
struct Posted
{
    std::string node;
    uint16_t actions;
    uint16_t pid;
    uint8_t frequency;
    uint8_t status;
    std::vector<uint32_t> results;
};

// Replaces sending with recording and makes the busy state a switch, so a test can drive the store
// without a network.
class RecordingStore : public NodalProgramManager
{
public:
    RecordingStore() : NodalProgramManager("RECORDPUMP.LOCAL") {}
    void PostMessage(const QOString& node, PIC_Message* reply) override
    {
        posted.push_back(
            {node.Data(), reply->GetActions(), reply->GetPID(), reply->GetFrequency(), reply->GetStatus(),
             Results(std::vector<uint8_t>(reply->GetResult(), reply->GetResult() + reply->GetResultLength()))});
    }
    bool IsBusy() override { return busy; }

    std::vector<Posted> posted;
    bool busy = false;
};

// Installs the fake framework for each test and removes it afterwards, because the hooks are
// global and would otherwise reach the next test.
class StoreTest : public ::testing::Test
{
protected:
    void SetUp() override { InstallObjectFrameworkHooks(&kFramework); }
    void TearDown() override { InstallObjectFrameworkHooks(nullptr); }

    RecordingStore store;
};

// One request and the reply it must produce; node, pid and frequency of the reply are expected to
// equal those sent.
struct Step
{
    const char* sender;
    uint16_t pid;
    uint16_t actions;
    uint8_t frequency;
    uint16_t replyActions;
    std::vector<uint32_t> results;
};

// Steps run in order against one store; the two counts are compared once, after the last step.
struct StoreCase
{
    const char* name;
    std::vector<Step> steps;
    uint32_t filed;
    uint32_t excepted;
};

class StoreSequenceTest : public StoreTest, public ::testing::WithParamInterface<StoreCase>
{
};

TEST_P(StoreSequenceTest, RepliesAndFilingFollowTheFlags)
{
    const StoreCase& c = GetParam();
    for (const Step& step : c.steps) {
        const size_t before = store.posted.size();
        store.FileProgram(Request(step.sender, step.pid, step.actions, step.frequency));
        // Every request must be answered by exactly one reply. This has to be an ASSERT, since
        // back() on an empty vector would be undefined.
        ASSERT_EQ(store.posted.size(), before + 1);
        const Posted& reply = store.posted.back();
        EXPECT_EQ(reply.node, step.sender);
        EXPECT_EQ(reply.actions, step.replyActions) << "pid " << step.pid;
        EXPECT_EQ(reply.pid, step.pid);
        EXPECT_EQ(reply.frequency, step.frequency);
        EXPECT_EQ(reply.results, step.results);
    }
    EXPECT_EQ(store.FiledCount(), c.filed);
    EXPECT_EQ(store.ExceptionCount(), c.excepted);
}

constexpr uint16_t C = PIC_MessageImpl::Create;
constexpr uint16_t E = PIC_MessageImpl::Execute;
constexpr uint16_t D = PIC_MessageImpl::Destroy;
constexpr uint16_t R = PIC_MessageImpl::Replace;
constexpr uint16_t O = PIC_MessageImpl::Echo;
constexpr uint16_t M = PIC_MessageImpl::DestroyAllMine;
// The answer of kGood to method 1: 5 * 100 + 1.
const std::vector<uint32_t> kRead = {501};

// Creating or replacing also runs the program at once, so Execute appears in those replies though
// it was not requested. Replies to a plain destroy carry no results, and an execute of an unknown
// pid is answered with zero actions and frequency. In DestroyAllMineLeavesOthers three programs
// are filed, the last step removes both of sender A, and B's remains, giving a count of 1.
const StoreCase kStoreCases[] = {
    {"OneShotIsAnsweredAndNotFiled", {{"A", 1, C | E | D, 1, E | D, kRead}}, 0, 0},
    {"CreateFilesAndRuns", {{"A", 1, C, 5, C | E, kRead}}, 1, 0},
    {"ReplaceOfAnUnfiledPidIsACreate", {{"A", 1, R, 5, C | E, kRead}}, 1, 0},
    {"ReplaceOfAFiledPid", {{"A", 1, C, 5, C | E, kRead}, {"A", 1, R, 3, R | E, kRead}}, 1, 0},
    {"DestroyRemoves", {{"A", 1, C, 16, C | E, kRead}, {"A", 1, D, 16, D, {}}}, 0, 0},
    {"DestroyAllMineLeavesOthers",
     {{"A", 1, C, 5, C | E, kRead}, {"A", 2, C, 16, C | E, kRead}, {"B", 1, C, 5, C | E, kRead}, {"A", 0, M, 0, M, {}}},
     1,
     0},
    {"ExecuteOnlyOfAnUnknownPid", {{"A", 9, E, 0, 0, {}}}, 0, 0},
    {"ExecuteOfAFiledPid", {{"A", 3, C, 5, C | E, kRead}, {"A", 3, E, 5, E, kRead}}, 1, 0},
    {"SamePidFromTwoSenders",
     {{"A", 1, C, 5, C | E, kRead}, {"B", 1, C, 5, C | E, kRead}, {"A", 1, D, 5, D, {}}},
     1,
     0},
    {"CreateOverAFiledPid", {{"A", 1, C, 16, C | E, kRead}, {"A", 1, C, 5, C | E, kRead}}, 1, 0},
    {"EchoCarriesTheProgram", {{"A", 1, C | E | D | O, 1, E | D | O, kRead}}, 0, 0},
};

// The case name becomes part of the test name, so it must be unique in the table and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Sequences, StoreSequenceTest, ::testing::ValuesIn(kStoreCases),
                         [](const ::testing::TestParamInfo<StoreCase>& info) { return info.param.name; });

// The echoed bytes are not part of Posted, so a local store captures them before passing the reply
// on. The fixture still supplies the hooks.
TEST_F(StoreTest, EchoReplyCarriesTheProgramBytes)
{
    struct EchoStore : RecordingStore
    {
        void PostMessage(const QOString& node, PIC_Message* reply) override
        {
            echoed.assign(reply->GetProgram(), reply->GetProgram() + reply->GetProgramLength());
            RecordingStore::PostMessage(node, reply);
        }
        std::vector<uint8_t> echoed;
    } echo;
    echo.FileProgram(Request("A", 1, C | E | D | O, 1));
    EXPECT_EQ(echo.echoed, ProgramBytes({kGood}));
}

TEST_F(StoreTest, FiledProgramRunsEveryCycleUntilBusy)
{
    store.FileProgram(Request("A", 1, C, 5));
    store.FileProgram(Request("A", 2, C, 2));
    // Filing has already produced one reply per program; clearing them leaves just those of the
    // cycles.
    store.posted.clear();
    store.RunDuePrograms();
    store.RunDuePrograms();
    // Frequency 5 is due in both cycles, which accounts for the two replies and leaves none for
    // the frequency 2 program.
    ASSERT_EQ(store.posted.size(), 2u);
    EXPECT_EQ(store.posted[0].actions, E);
    EXPECT_EQ(store.posted[0].pid, 1);
    EXPECT_EQ(store.posted[0].results, kRead);
    EXPECT_EQ(store.Cycle(), 2u);
    store.busy = true;
    store.RunDuePrograms();
    // A busy pass neither posts the due program nor advances the cycle number, so the interrupted
    // cycle is still pending.
    EXPECT_EQ(store.posted.size(), 2u);
    EXPECT_EQ(store.Cycle(), 2u);
}

// Pid 1 has a change and runs. Pid 2 is due by frequency, which ends the busy pass, so pid 3 is
// not reached although its object changed too. The cycle stays at 0.
TEST_F(StoreTest, BusyPassRunsChangedProgramsBeforeTheFirstOtherDueOne)
{
    store.FileProgram(Request("A", 1, C, 16, {kChanging}));
    store.FileProgram(Request("A", 2, C, 5));
    store.FileProgram(Request("A", 3, C, 16, {kChanging}));
    store.posted.clear();
    store.busy = true;
    store.RunDuePrograms();
    ASSERT_EQ(store.posted.size(), 1u);
    EXPECT_EQ(store.posted[0].pid, 1);
    EXPECT_EQ(store.Cycle(), 0u);
}

// Pid 2 does not read the handle and pid 3 reads it but has frequency 5, so pid 1 alone runs. It
// runs as a whole: the result holds 501 from the unchanged object as well as 701.
TEST_F(StoreTest, RunProgramsOnObjectRunsOnlyChangeProgramsReadingTheHandle)
{
    store.FileProgram(Request("A", 1, C, 16, {kGood, kChanging}));
    store.FileProgram(Request("A", 2, C, 16, {kGood}));
    store.FileProgram(Request("A", 3, C, 5, {kChanging}));
    store.posted.clear();
    store.RunProgramsOnObject(kChanging);
    ASSERT_EQ(store.posted.size(), 1u);
    EXPECT_EQ(store.posted[0].pid, 1);
    EXPECT_EQ(store.posted[0].results, (std::vector<uint32_t>{501, 701}));
}

// Fixes the phase to a chosen number, so the expected cycles are the same in every run.
class PhaseProgram : public CompleteProgram
{
public:
    PhaseProgram(uint8_t frequency, uintptr_t phase) : CompleteProgram("A", Pic(frequency)) { SetPhaseSource(phase); }
    // Static because it is called for the base class argument, before the object exists. It sets
    // no program bytes, so there is no object that could report a change.
    static PIC_Message Pic(uint8_t frequency)
    {
        PIC_Message pic;
        pic.SetActions(PIC_MessageImpl::Request | PIC_MessageImpl::Create);
        pic.SetFrequency(frequency);
        return pic;
    }
};

struct DueCase
{
    const char* name;
    uint8_t frequency;
    uintptr_t phase;
    // Indexed by cycle number, so it needs eight entries.
    std::vector<bool> dueInCycles0To7;
};

class IsDueTest : public StoreTest, public ::testing::WithParamInterface<DueCase>
{
};

// Eight cycles cover the four-cycle period of frequency 3 twice. With p = 2 its due cycles 1 and 5
// are those where cycle + p leaves 3 when divided by 4; with p = 0 they are 3 and 7.
TEST_P(IsDueTest, FrequencyAndPhaseChooseTheCycles)
{
    const DueCase& c = GetParam();
    PhaseProgram program(c.frequency, c.phase);
    for (uint32_t cycle = 0; cycle < 8; ++cycle) {
        EXPECT_EQ(program.IsDue(cycle), c.dueInCycles0To7[cycle]) << "cycle " << cycle;
    }
}

// p = (a >> 3) ^ a: 0 for 0, 9 for 8 (odd), 2 for 2.
const DueCase kDueCases[] = {
    {"ZeroEvenPhase", 0, 0, {true, false, true, false, true, false, true, false}},
    {"FourOddPhase", 4, 8, {false, true, false, true, false, true, false, true}},
    {"ThreeEveryFourth", 3, 0, {false, false, false, true, false, false, false, true}},
    {"ThreeShiftedPhase", 3, 2, {false, true, false, false, false, true, false, false}},
    {"FiveAlways", 5, 0, {true, true, true, true, true, true, true, true}},
    {"SixteenWithoutChangeNever", 16, 0, {false, false, false, false, false, false, false, false}},
    {"OneNever", 1, 0, {false, false, false, false, false, false, false, false}},
    {"SeventeenNever", 17, 0, {false, false, false, false, false, false, false, false}},
};

INSTANTIATE_TEST_SUITE_P(Frequencies, IsDueTest, ::testing::ValuesIn(kDueCases),
                         [](const ::testing::TestParamInfo<DueCase>& info) { return info.param.name; });

// A failure in a later statement discards the earlier results too: {kGood, 99} yields an empty
// list, not 501. An oversized result ends in the same status 1 as an unknown object.
TEST_F(StoreTest, ExecuteMapsFailuresToStatus)
{
    struct Case
    {
        std::vector<uint32_t> handles;
        bool ok;
        uint8_t status;
        std::vector<uint32_t> results;
    } cases[] = {
        {{kGood, kChanging}, true, 0, {501, 701}},
        {{kGood, 99}, false, 1, {}},
        {{kGood, kFailing}, false, 2, {}},
        {{kHuge}, false, 1, {}},
    };
    for (const Case& c : cases) {
        std::unique_ptr<CompleteProgram> program(Request("A", 1, C | E | D, 1, c.handles));
        EXPECT_EQ(program->Execute(), c.ok);
        EXPECT_EQ(program->GetStatus(), c.status);
        EXPECT_EQ(
            Results(std::vector<uint8_t>(program->GetResult(), program->GetResult() + program->GetResultLength())),
            c.results);
    }
    // A message without program bytes still makes a CompleteProgram; it has no decoded program,
    // fails to execute with status 1 and is not due by change.
    PIC_Message empty;
    empty.SetActions(PIC_MessageImpl::Request | C | E | D);
    CompleteProgram none("A", empty);
    EXPECT_EQ(none.DecodedProgram(), nullptr);
    EXPECT_FALSE(none.Execute());
    EXPECT_EQ(none.GetStatus(), 1);
    EXPECT_FALSE(none.IsChangeDue());

    // Bytes that do not decode are treated like missing ones: the constructor succeeds and
    // DecodedProgram is null.
    const uint8_t junk[] = {0xFF, 0x00, 0x13};
    empty.SetProgram(junk, sizeof junk);
    CompleteProgram garbled("A", empty);
    EXPECT_EQ(garbled.DecodedProgram(), nullptr);
}

TEST_F(StoreTest, WithoutFrameworkEveryObjectIsUnknown)
{
    // Undoes what SetUp installed. The buffer size then falls back to 65536, and executing fails
    // with status 1 instead of calling through a null hook.
    InstallObjectFrameworkHooks(nullptr);
    EXPECT_EQ(ReplyBufferSize(), 65536u);
    std::unique_ptr<CompleteProgram> program(Request("A", 1, C | E | D, 1));
    EXPECT_FALSE(program->Execute());
    EXPECT_EQ(program->GetStatus(), 1);
    EXPECT_FALSE(program->IsChangeDue());
}

TEST_F(StoreTest, IsChangeDueStopsAtTheFirstChangedObject)
{
    std::unique_ptr<CompleteProgram> program(Request("A", 1, C, 16, {kGood, kChanging, kGood, kChanging}));
    g_asked = 0;
    EXPECT_TRUE(program->IsChangeDue());
    // Handle 5 is asked and has no change, handle 7 has one, and the remaining two are not asked.
    EXPECT_EQ(g_asked, 2);
}

TEST_F(StoreTest, TracingWritesEachStatement)
{
    std::ostringstream trace;
    CommonDiagnostics::Instance().RedirectFirst(trace);
    CommonDiagnostics::Instance().SetLevel(4);
    // The second handle is unknown, yet its statement must appear in the trace, so the line is
    // written before the invocation fails. It is printed in hexadecimal, as 1234.
    std::unique_ptr<CompleteProgram> program(Request("A", 1, C | E | D, 1, {kGood, 0x1234}));
    program->Execute();
    store.FileProgram(Request("A", 2, C, 5));
    store.FileProgram(Request("A", 2, D, 5));
    // The diagnostics object is shared by the process and the trace stream is local, so tracing is
    // ended before the stream goes away.
    CommonDiagnostics::Instance().SetLevel(0);
    CommonDiagnostics::Instance().DiscardFirst();
    const std::string text = trace.str();
    EXPECT_NE(text.find("\n\nExecuting statement 5.KYR_read_class."), std::string::npos) << text;
    EXPECT_NE(text.find("\n\n  Result is "), std::string::npos);
    EXPECT_NE(text.find("\n\nExecuting statement 1234.KYR_read_class."), std::string::npos);
    // Destroying a program tries both lists; the second attempt finds nothing and says so in the
    // trace.
    EXPECT_NE(text.find("\nRemoving program 2@A from program list."), std::string::npos);
    EXPECT_NE(text.find("\nRemoving program 2@A from exception program list.\n  Program does not exist."),
              std::string::npos);
}

// ---------------------------------------------------------------------------------------

TEST(MethodNameTest, NamesComeFromTheOneTable)
{
    EXPECT_EQ(MethodName(1), QOString("KYR_read_class"));
    // A number without a row gives an empty name, so its reset name is the bare suffix.
    EXPECT_EQ(MethodName(7), QOString(""));
    EXPECT_EQ(MethodResetName(7), QOString("_reset"));
    EXPECT_EQ(MethodResetName(1030), QOString("Module_read_state_reset"));
    int collective = 0;
    // Lookup by number must return each row's own name, so rows sharing a number have to share the
    // name as well. Number 1505 is such a pair, counted here by adding the comparison as 0 or 1.
    for (const MethodNameRow& row : MethodNameTable) {
        EXPECT_EQ(MethodName(row.methodNumber), QOString(row.name)) << row.methodNumber;
        collective += row.methodNumber == 1505;
    }
    EXPECT_EQ(MethodNameTable.size(), 90u);
    EXPECT_EQ(collective, 2);
    EXPECT_EQ(MethodName(1507), QOString("Manager_read_managed_name"));
    EXPECT_EQ(MethodName(584), QOString("EventView_acknowledge"));
}

} // namespace
