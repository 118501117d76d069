// The configuration of a log module's recorded inputs with the data source: input
// groups and their streams, the two log-schema writes, the registers the data source
// asks about, and the streams started from what the data source has stored.
#include "recordpump/coordinators/RecorderInputConfiguration.h"

#include <suite.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "LAMInteropStub.h"
#include "SystemLogCapture.h"
#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "recordpump/client/NodeManager.h"
#include "recordpump/coordinators/LogSchema.h"
#include "recordpump/node/KyrSubsystem.h"

namespace
{

// The identity under which SetUp registers the recording component. The code under test reaches it
// through the ProgID below, so both belong to the same registration.
constexpr CLSID kRecordingClsid = {0x7A11C0DE, 0x0031, 0x4C0E, {0xA1, 0x7D, 0x51, 0x45, 0x4C, 0x54, 0x53, 0x31}};
constexpr const char* kRecordingProgId = "QELTest.RecordingRecorderSchema";

// One recorded input, gathered from the parallel arrays of a log-schema call. The expectations
// fill it by position, so the order of the members must stay as it is: node, handle, label, name,
// class ID, source, host, alias.
struct Row
{
    std::string node;
    uint32_t handle;
    std::string label;
    std::string name;
    uint32_t classId;
    std::string source;
    std::string host;
    std::string alias;
    // Compares every member, so a column that is off by one shows up in the tests.
    bool operator==(const Row&) const = default;
};

void PrintTo(const Row& r, std::ostream* os)
{
    *os << r.node << " " << r.handle << " '" << r.label << "' '" << r.name << "' " << r.classId << " " << r.source
        << " " << r.host << " " << r.alias;
}

// Serves both schema writes. A configuration call has no module and is recorded with 0 and no
// label.
struct Call
{
    std::string node;
    uint32_t log;
    uint32_t module; // inputs calls only
    std::string moduleLabel;
    std::string stream;
    std::vector<Row> rows;
};

// What the recording component saw and what it answers, per stream.
struct Recording
{
    std::vector<Call> configs;
    std::vector<Call> inputs;
    // Per stream, the node and handle pairs that the component hands back as additional registers.
    // A stream without an entry has none.
    std::map<std::string, std::vector<std::pair<std::string, uint32_t>>> extras;
    // Per stream, the position and time the component claims to have stored.
    std::map<std::string, std::pair<uint32_t, double>> stored;
    // Unset means that no write fails.
    std::optional<std::string> failStream; // WriteRecorderConfig of this stream fails
};
// Global because the class factory creates the component, so a test has no pointer to it through
// which to pass answers or read calls. SetUp replaces it with a fresh one for each test.
Recording g_recording;
// The component is called from several threads in one test.
std::mutex g_recordingLock;

// Null gives an empty text; std::string must not be built from a null pointer.
std::string Text(BSTR text)
{
    return text ? std::string(text) : std::string();
}

// Copies everything out, so that a recorded call does not depend on the caller's arrays once it
// has returned. With a count of 0 the arrays are not touched and may be null, as they are for an
// empty RegisterInfoArray.
std::vector<Row> Rows(int32_t count, const BSTR* nodes, const uint32_t* handles, const BSTR* labels, const BSTR* names,
                      const uint32_t* classIds, const BSTR* sources, const BSTR* hosts, const BSTR* aliases)
{
    std::vector<Row> rows;
    for (int32_t i = 0; i < count; ++i) {
        rows.push_back({Text(nodes[i]), handles[i], Text(labels[i]), Text(names[i]), classIds[i], Text(sources[i]),
                        Text(hosts[i]), Text(aliases[i])});
    }
    return rows;
}

// Overrides just the two writes these tests look at and leaves the rest to the stub.
class RecordingSchema : public LAMInteropStub
{
public:
    HRESULT WriteRecorderConfig(const char* node, uint32_t log, const char* stream, int32_t count, const BSTR* nodes,
                                const uint32_t* handles, const BSTR* labels, const BSTR* names,
                                const uint32_t* classIds, const BSTR* sources, const BSTR* hosts, int32_t* extraCount,
                                uint32_t** extraHandles, BSTR** extraNodes, const BSTR* aliases) override
    {
        std::lock_guard<std::mutex> guard(g_recordingLock);
        // Recorded before the failure is decided, so a write that fails still counts among the
        // calls.
        g_recording.configs.push_back(
            {node, log, 0, "", stream, Rows(count, nodes, handles, labels, names, classIds, sources, hosts, aliases)});
        if (g_recording.failStream && *g_recording.failStream == stream) {
            error_ = "disk full";
            return E_FAIL;
        }
        // Indexing the map adds an empty entry for a stream it does not know, which leads to a
        // count of 0.
        const auto& extras = g_recording.extras[stream];
        *extraCount = static_cast<int32_t>(extras.size());
        // The arrays come from the COM task allocator and the strings from SysAllocString, because
        // the receiver is the one to free them. Without extras the pointers stay as the caller set
        // them.
        if (!extras.empty()) {
            *extraHandles = static_cast<uint32_t*>(CoTaskMemAlloc(extras.size() * sizeof(uint32_t)));
            *extraNodes = static_cast<BSTR*>(CoTaskMemAlloc(extras.size() * sizeof(BSTR)));
            for (size_t i = 0; i < extras.size(); ++i) {
                (*extraNodes)[i] = SysAllocString(extras[i].first.c_str());
                (*extraHandles)[i] = extras[i].second;
            }
        }
        return S_OK;
    }
    HRESULT WriteRecorderInputs(const char* node, uint32_t log, uint32_t module, const char* moduleLabel,
                                const char* stream, int32_t count, const BSTR* nodes, const uint32_t* handles,
                                const BSTR* labels, const BSTR* names, const uint32_t* classIds, const BSTR* sources,
                                const BSTR* hosts, VARIANT* position, VARIANT* time, const BSTR* aliases) override
    {
        std::lock_guard<std::mutex> guard(g_recordingLock);
        g_recording.inputs.push_back({node, log, module, moduleLabel, stream,
                                      Rows(count, nodes, handles, labels, names, classIds, sources, hosts, aliases)});
        // For a stream with nothing stored the two variants are left untouched, and the stream
        // must then start without position and time. Otherwise the type tag has to be set along
        // with the value, as it tells the reader which member is valid.
        auto it = g_recording.stored.find(stream);
        if (it != g_recording.stored.end()) {
            position->vt = VT_UI4;
            position->ulVal = it->second.first;
            time->vt = VT_R8;
            time->dblVal = it->second.second;
        }
        return S_OK;
    }
};

// One StartStream call. The columns are places in the module's list of inputs, counted from 0, and
// the two optionals stay empty when nothing was stored.
struct Started
{
    std::string stream;
    std::vector<uint32_t> columns;
    std::optional<uint32_t> position;
    std::optional<double> time;
};

// The log module coordinator's side: module 0x300 with log register 0x2a on NODE.A.
class FakeLogModule : public RecorderInputConfiguration
{
public:
    using RecorderInputConfiguration::BuildRegisterInfoArray;

    const CriticalSectionDR& ConfigurationLock() override { return lock; }
    QOString ConfigurationNode() override { return "NODE.A"; }
    uint32_t ConfigurationModuleHandle() override { return 0x300; }
    uint32_t ConfigurationLogHandle() override { return 0x2a; }
    LogSchema& ConfigurationSchema() override { return schema->Schema(); }
    bool ConfigurationIsDirty() override { return dirty; }
    bool ConfigurationIsActive() override { return active; }
    // Besides counting, this drops the configuration under way, so a pass that is still running
    // finds its own gone. The flag stays set until a test clears it, and while it is set no rows
    // are built.
    void ConfigurationMarkDirty() override
    {
        ++markedDirty;
        dirty = true;
        DropPending();
    }
    void ConfigurationRestore() override { ++restored; }
    // Flattens the request to texts of node, decimal handle and level, so 0x11 on NODE.B at level
    // 1 becomes "NODE.B:17/1". They are sorted to make the result independent of the dictionary's
    // order.
    void ConfigurationRequestMissing(const CompleteHandleDictionary& missing) override
    {
        std::vector<std::string> wanted;
        for (const auto& node : missing.Nodes()) {
            node.value->ForEach([&](uint32_t handle, unsigned long level) {
                wanted.push_back(std::string(node.key.Data()) + ":" + std::to_string(handle) + "/" +
                                 std::to_string(level));
            });
        }
        std::sort(wanted.begin(), wanted.end());
        // Taken only once the list is ready, so that it guards no more than the shared vector.
        std::lock_guard<std::mutex> guard(record);
        requests.push_back(wanted);
    }
    void ConfigurationSuspendFor(const QOString& text) override { suspensions.emplace_back(text.Data()); }
    void ConfigurationCompleted() override { ++completed; }
    void DropStreams() override { ++drops; }
    void StartStream(const QOString& stream, const Uint32Set& columns, std::optional<uint32_t> position,
                     std::optional<double> time) override
    {
        // The set has no order of its own to rely on; sorting makes the columns comparable.
        std::vector<uint32_t> sorted(columns.begin(), columns.end());
        std::sort(sorted.begin(), sorted.end());
        {
            std::lock_guard<std::mutex> guard(record);
            starts.push_back({stream.Data(), sorted, position, time});
        }
        // Runs after the inner block has released the record lock. A hook may call back into the
        // module, and std::mutex cannot be taken twice by one thread.
        if (onStart) {
            onStart();
        }
    }
    void PollStream(const QOString& stream) override { polls.emplace_back(stream.Data()); }

    // Handed out by ConfigurationLock, so the code under test and this fake share the one lock.
    CriticalSectionDR lock;
    // Guards what is recorded outside the lock.
    std::mutex record;
    IRefPtr<LogSchemaReference> schema;
    // Marked outside the lock, as the module's own marking takes a lock of its own.
    std::atomic<bool> dirty{false};
    // An inactive module is marked dirty like any other but not asked to restore.
    bool active = true;
    std::atomic<int> markedDirty{0};
    int restored = 0;
    int completed = 0;
    int drops = 0;
    std::vector<std::string> suspensions;
    std::vector<std::vector<std::string>> requests;
    std::vector<Started> starts;
    std::vector<std::string> polls;
    // Lets a test step in while a stream is being started, in the middle of a pass.
    std::function<void()> onStart;
};

// One node's tree, built object by object.
class Tree
{
public:
    // Every register gets class 20, the number that the expected rows repeat. Without a label the
    // name takes its place in the rows, as with "kW c".
    void Register(uint32_t handle, uint32_t parent, const char* name, const char* label = nullptr)
    {
        auto* reg = new RegisterObj(handle, 20, parent, name);
        if (label) {
            reg->SetLabel(new QOString(label));
        }
        list.Insert(handle, reg);
    }
    // The inputs are the registers the module measures from and may lie on other nodes. Following
    // them is what draws further nodes into a group.
    void Module(uint32_t handle, uint32_t classId, std::vector<CompleteObjectHandle> inputs = {})
    {
        auto* module = new ModuleObj(handle, classId, 1, "Module");
        module->inputs = std::make_unique<std::vector<CompleteObjectHandle>>(std::move(inputs));
        list.Insert(handle, module);
    }

    ObjList list;
};

class RecorderInputConfigurationTest : public ::testing::Test
{
protected:
    // The ProgID has to be switched before the Lookup at the end, so that the schema reference
    // finds the recording component and not the real one.
    void SetUp() override
    {
        RegisterSuiteComponents();
        log_ = std::make_unique<SystemLogCapture>();
        SetKyrSubsystemNodeName("SERVER.NODE");
        cookie_ = ComPlatform::RegisterClass(kRecordingClsid, kRecordingProgId,
                                             ComPlatform::FactoryOf<RecordingSchema>());
        LogSchemaReference::SetProgIdForTesting(kRecordingProgId);
        g_recording = Recording();
        module_.schema = LogSchemaReference::Lookup("Data Source=data/recorder.db");
    }
    void TearDown() override
    {
        // Lets go of the schema reference first, while the component's class is still registered.
        module_.schema = nullptr;
        LogSchemaReference::SetProgIdForTesting(kLAMInteropProgId);
        ComPlatform::RevokeClass(cookie_);
        SetKyrSubsystemNodeName("");
    }

    // One pass with the objects of one node. A configuration usually needs several, one for each
    // node on the way to its inputs.
    void Pass(const Tree& tree, const char* node) { module_.ProcessPending(&tree.list, node, nullptr); }
    std::vector<std::string> Streams(const std::vector<Call>& calls) const
    {
        std::vector<std::string> streams;
        for (const Call& c : calls) {
            streams.push_back(c.stream);
        }
        return streams;
    }

    std::unique_ptr<SystemLogCapture> log_;
    DWORD cookie_ = 0;
    FakeLogModule module_;
};

// With no inputs there is nothing to wait for, so a single pass on the own node does it all: both
// writes, the start, the poll and the completion.
TEST_F(RecorderInputConfigurationTest, AnEventLogControllerMakesOneConfigurationAndOneInputsCall)
{
    module_.StartPending("Events", "Event Log", {});
    Tree a;
    Pass(a, "NODE.A");
    ASSERT_EQ(g_recording.configs.size(), 1u);
    ASSERT_EQ(g_recording.inputs.size(), 1u);
    EXPECT_EQ(g_recording.configs[0].node, "NODE.A");
    EXPECT_EQ(g_recording.configs[0].log, 0x2au);
    EXPECT_EQ(g_recording.configs[0].stream, "");
    EXPECT_TRUE(g_recording.configs[0].rows.empty());
    EXPECT_EQ(g_recording.inputs[0].module, 0x300u);
    EXPECT_EQ(g_recording.inputs[0].moduleLabel, "Events");
    EXPECT_EQ(g_recording.inputs[0].stream, "");
    EXPECT_TRUE(g_recording.inputs[0].rows.empty());
    ASSERT_EQ(module_.starts.size(), 1u);
    EXPECT_EQ(module_.starts[0].stream, "");
    EXPECT_TRUE(module_.starts[0].columns.empty());
    EXPECT_FALSE(module_.starts[0].position);
    EXPECT_FALSE(module_.starts[0].time);
    EXPECT_EQ(module_.polls, std::vector<std::string>{""});
    EXPECT_EQ(module_.completed, 1);
    EXPECT_FALSE(module_.GetPending());

    // Nothing is under way any more.
    Pass(a, "NODE.A");
    EXPECT_EQ(g_recording.configs.size(), 1u);
}

// Inputs are grouped by the nodes that their measuring path touches, apart from the module's own.
// Input 1 goes from NODE.C to NODE.B and gets the key "NODE.B,NODE.C"; input 2 stays on NODE.B and
// gets "NODE.B". Each group is written as soon as its own objects are complete.
TEST_F(RecorderInputConfigurationTest, InputsOnOtherNodesMakeStreamsOfTheirGroupKeys)
{
    // Input 0 is measured on NODE.A, input 1 on NODE.B through NODE.C's module, input 2
    // on NODE.B itself.
    Tree a;
    a.Module(0x400, 501);
    a.Register(0x100, 0x400, "kW a", "Phase A kW");
    Tree c;
    c.Module(0x40, 516, {{0x20, "NODE.B"}});
    c.Register(0x10, 0x40, "kW c");
    Tree b;
    b.Module(0x60, 501);
    b.Register(0x20, 0x60, "kW b 1");
    b.Register(0x11, 0x60, "kW b 2", "Feeder kW @ Feeder 9");
    g_recording.stored["NODE.B"] = {77, 1234.5};
    module_.StartPending("Recorder 1", "Log 1", {{0x100, ""}, {0x10, "NODE.C"}, {0x11, "NODE.B"}});

    Pass(a, "NODE.A");
    EXPECT_EQ(Streams(g_recording.configs), std::vector<std::string>{""});
    // Handles are in decimal: 17 is 0x11 and 16 is 0x10. The group of the own node did not wait
    // for them.
    EXPECT_EQ(module_.requests.back(), (std::vector<std::string>{"NODE.B:17/1", "NODE.C:16/1"}));
    Pass(c, "NODE.C");
    // Module 0x40 of NODE.C names 0x20 on NODE.B as its input, so 32 is missing now as well. Both
    // remaining groups need NODE.B, and nothing more is written until its pass.
    EXPECT_EQ(module_.requests.back(), (std::vector<std::string>{"NODE.B:17/1", "NODE.B:32/1"}));
    EXPECT_EQ(g_recording.configs.size(), 1u);
    EXPECT_EQ(module_.completed, 0);
    Pass(b, "NODE.B");

    std::vector<std::string> streams = Streams(g_recording.configs);
    std::sort(streams.begin(), streams.end());
    EXPECT_EQ(streams, (std::vector<std::string>{"", "NODE.B", "NODE.B,NODE.C"}));
    // Keyed by stream, because the order in which the groups are written is not part of the check.
    std::map<std::string, Call> configs;
    for (const Call& call : g_recording.configs) {
        configs[call.stream] = call;
    }
    EXPECT_EQ(configs[""].rows,
              (std::vector<Row>{{"NODE.A", 0x100, "Phase A kW", "kW a", 20, "NODE.A", "NODE.A", "NODE.A"}}));
    // The register lives on NODE.C but is measured on NODE.B, so node and source differ.
    EXPECT_EQ(configs["NODE.B,NODE.C"].rows,
              (std::vector<Row>{{"NODE.C", 0x10, "kW c", "kW c", 20, "NODE.B", "NODE.B", "NODE.B"}}));
    // The label "Feeder kW @ Feeder 9" is split at the @: the front part stays as the label, and
    // the rest becomes source and alias. The host remains NODE.B.
    EXPECT_EQ(configs["NODE.B"].rows,
              (std::vector<Row>{{"NODE.B", 0x11, "Feeder kW", "kW b 2", 20, "Feeder 9", "NODE.B", "Feeder 9"}}));
    EXPECT_EQ(g_recording.inputs.size(), 3u);

    std::map<std::string, Started> starts;
    for (const Started& s : module_.starts) {
        starts[s.stream] = s;
    }
    // The columns lead back to the inputs in StartPending's order, so 0, 1 and 2 each turn up in
    // exactly one stream.
    EXPECT_EQ(starts[""].columns, std::vector<uint32_t>{0});
    EXPECT_EQ(starts["NODE.B,NODE.C"].columns, std::vector<uint32_t>{1});
    EXPECT_EQ(starts["NODE.B"].columns, std::vector<uint32_t>{2});
    // The stored position and time seed the stream; none stored gives none.
    EXPECT_EQ(starts["NODE.B"].position, std::optional<uint32_t>(77));
    EXPECT_EQ(starts["NODE.B"].time, std::optional<double>(1234.5));
    EXPECT_FALSE(starts["NODE.B,NODE.C"].position);
    EXPECT_FALSE(starts["NODE.B,NODE.C"].time);
    EXPECT_EQ(module_.polls.size(), 3u);
    EXPECT_EQ(module_.completed, 1);
    EXPECT_FALSE(module_.GetPending());
}

TEST_F(RecorderInputConfigurationTest, ExtraRegistersMakeTheGroupWaitForTheirObjects)
{
    Tree a;
    a.Module(0x400, 501);
    a.Register(0x100, 0x400, "kW");
    Tree d;
    d.Module(0x70, 501);
    d.Register(0x30, 0x70, "Volts");
    // The schema asks for two more registers. 0x100 is known from this very pass, so only 0x30 on
    // NODE.D is missing.
    g_recording.extras[""] = {{"NODE.D", 0x30}, {"NODE.A", 0x100}};
    module_.StartPending("Recorder 1", "Log 1", {{0x100, "NODE.A"}});

    Pass(a, "NODE.A");
    EXPECT_EQ(g_recording.configs.size(), 1u);
    // The configuration is out, but the inputs need a row for each extra register and have to wait
    // for the object of 0x30, which is 48 in the request.
    EXPECT_TRUE(g_recording.inputs.empty());
    EXPECT_EQ(module_.requests, (std::vector<std::vector<std::string>>{{"NODE.D:48/1"}}));
    EXPECT_EQ(module_.completed, 0);

    Pass(d, "NODE.D");
    EXPECT_EQ(g_recording.configs.size(), 1u) << "the configuration is written once";
    ASSERT_EQ(g_recording.inputs.size(), 1u);
    // Answered last to first, so described in the reverse order.
    EXPECT_EQ(g_recording.inputs[0].rows,
              (std::vector<Row>{{"NODE.A", 0x100, "kW", "kW", 20, "NODE.A", "NODE.A", "NODE.A"},
                                {"NODE.D", 0x30, "Volts", "Volts", 20, "NODE.D", "NODE.D", "NODE.D"}}));
    EXPECT_EQ(module_.starts.size(), 1u);
    EXPECT_EQ(module_.completed, 1);
}

// The trees arrive together and repeatedly, and still each stream may be written only once and the
// configuration completed only once.
TEST_F(RecorderInputConfigurationTest, PassesOnSeveralThreadsWriteEachStreamOnce)
{
    // Inputs on four other nodes, each node's tree passed by a thread of its own while
    // the own node's tree is passed again and again.
    const std::vector<const char*> nodes = {"NODE.B", "NODE.C", "NODE.D", "NODE.E"};
    // Held by pointer and kept until after the joins, as the threads work on the trees' lists.
    std::vector<std::unique_ptr<Tree>> trees;
    std::vector<CompleteObjectHandle> inputs;
    for (const char* node : nodes) {
        auto tree = std::make_unique<Tree>();
        tree->Module(0x60, 501);
        // Four registers on each of four nodes, 16 inputs in all.
        for (uint32_t h = 0x10; h < 0x14; ++h) {
            tree->Register(h, 0x60, "kW");
            inputs.emplace_back(h, node);
        }
        trees.push_back(std::move(tree));
    }
    Tree a;
    module_.StartPending("Recorder 1", "Log 1", inputs);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < nodes.size(); ++i) {
        // i is captured by value because the loop moves on while the thread runs; the rest is
        // captured by reference and outlives the joins.
        threads.emplace_back([&, i] {
            for (int pass = 0; pass < 20; ++pass) {
                module_.ProcessPending(&trees[i]->list, nodes[i], nullptr);
            }
        });
    }
    threads.emplace_back([&] {
        for (int pass = 0; pass < 20; ++pass) {
            Pass(a, "NODE.A");
        }
    });
    for (std::thread& thread : threads) {
        thread.join();
    }
    // The last passes may have found nothing under way.
    for (size_t i = 0; i < nodes.size(); ++i) {
        // One more quiet round, without competing threads, gives groups that are still open their
        // chance. Where everything is done already, it changes nothing.
        module_.ProcessPending(&trees[i]->list, nodes[i], nullptr);
    }
    Pass(a, "NODE.A");

    std::vector<std::string> streams = Streams(g_recording.configs);
    std::sort(streams.begin(), streams.end());
    // Four streams for the other nodes and one for the own node, which has no inputs here and
    // therefore no rows.
    EXPECT_EQ(streams, (std::vector<std::string>{"", "NODE.B", "NODE.C", "NODE.D", "NODE.E"}));
    EXPECT_EQ(g_recording.inputs.size(), 5u);
    for (const Call& call : g_recording.configs) {
        EXPECT_EQ(call.rows.size(), call.stream.empty() ? 0u : 4u) << call.stream;
    }
    EXPECT_EQ(module_.completed, 1);
    EXPECT_FALSE(module_.GetPending());
}

TEST_F(RecorderInputConfigurationTest, AConfigurationReplacedMidPassIsNotPolled)
{
    Tree a;
    module_.StartPending("Recorder 1", "Log 1", {});
    // Starts a new configuration from inside StartStream. The running pass then sees that the one
    // under way is no longer its own, so it marks the module dirty and asks for a restore where it
    // would have polled.
    module_.onStart = [&] { module_.StartPending("Recorder 1", "Log 1", {}); };
    Pass(a, "NODE.A");
    EXPECT_EQ(module_.starts.size(), 1u);
    EXPECT_TRUE(module_.polls.empty());
    EXPECT_EQ(module_.markedDirty, 1);
    EXPECT_EQ(module_.restored, 1);
    EXPECT_EQ(module_.completed, 0);
    EXPECT_FALSE(module_.GetPending()) << "the newer one is dropped as well";

    // An inactive coordinator is not asked to restore.
    module_.active = false;
    // The fake does not clear the flag itself, and a dirty module builds no rows, so the second
    // round would not reach the hook.
    module_.dirty = false;
    module_.StartPending("Recorder 1", "Log 1", {});
    Pass(a, "NODE.A");
    EXPECT_EQ(module_.markedDirty, 2);
    EXPECT_EQ(module_.restored, 1);
}

TEST_F(RecorderInputConfigurationTest, AFailedWriteSuspendsWithTheStreamName)
{
    Tree a;
    Tree b;
    b.Module(0x60, 501);
    b.Register(0x11, 0x60, "kW");
    // The own group has no inputs and succeeds, so two configuration writes are recorded, of which
    // the one for NODE.B fails.
    g_recording.failStream = "NODE.B";
    module_.StartPending("Recorder 1", "Log 1", {{0x11, "NODE.B"}});
    Pass(b, "NODE.B");
    EXPECT_EQ(Streams(g_recording.configs).size(), 2u);
    // The text names the log register with the stream in brackets, the module's node, and the
    // reason the component gave.
    EXPECT_EQ(
        module_.suspensions,
        std::vector<std::string>{"0x2a(NODE.B)@NODE.A - failed to write config info to database because 'disk full'"});
    // Once for the write, once more when the pass finds its configuration gone.
    EXPECT_EQ(module_.markedDirty, 2);
    EXPECT_EQ(module_.restored, 1);
    EXPECT_FALSE(module_.GetPending());

    // Second round with the own node's stream failing, where the text has no brackets. The dirty
    // flag has to be cleared first here too.
    g_recording = Recording();
    g_recording.failStream = "";
    module_.dirty = false;
    module_.StartPending("Recorder 1", "Log 1", {});
    Pass(a, "NODE.A");
    EXPECT_EQ(module_.suspensions.back(), "0x2a@NODE.A - failed to write config info to database because 'disk full'");
    // The inputs are not written for a stream whose configuration failed.
    EXPECT_TRUE(g_recording.inputs.empty());
}

TEST_F(RecorderInputConfigurationTest, ARowThatCannotBeFilledDropsTheStreams)
{
    module_.StartPending("Recorder 1", "Log 1", {});
    RecorderInputConfiguration::PendingRef pending = module_.GetPending();
    // Puts an item in by hand for a register that is known by its handle, but whose class ID has
    // not been read.
    pending->items[CompleteObjectHandle(0x55, "NODE.A")] = new Traversal::Register(
        CompleteObjectHandle(0x55, "NODE.A"));
    // Each entry fails in its own way: a handle of 0, a register with no item, and the item
    // without a class ID.
    const std::vector<CompleteObjectHandle> list = {{0, "NODE.A"}, {0x44, "NODE.A"}, {0x55, "NODE.A"}};
    // Every row is checked before the call gives up, so there are three messages in list order,
    // yet the streams are dropped only once.
    EXPECT_FALSE(module_.BuildRegisterInfoArray(list, nullptr, *pending, false));
    EXPECT_EQ(module_.drops, 1);
    std::vector<std::string> texts;
    for (const auto& e : log_->Entries()) {
        EXPECT_EQ(e.priority, 63);
        EXPECT_EQ(e.eventCode, 101);
        texts.push_back(e.text);
    }
    const std::string head = "Unable to process records for Recorder 0x300@NODE.A. ";
    EXPECT_EQ(texts, (std::vector<std::string>{
                         head + "Unexpected null Recorder input found.",
                         head + "Required information for Recorder input is missing.",
                         head + "Class ID has not been retrieved for 0x55@NODE.A.",
                     }));

    // Only the indexed rows, and nothing at all while the module is dirty.
    Uint32Set none;
    // An empty index set selects no row, so the same faulty list passes and gives an array of
    // count 0 with null pointers.
    RefPtr<RegisterInfoArray> empty = module_.BuildRegisterInfoArray(list, &none, *pending, true);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->Count(), 0u);
    EXPECT_EQ(empty->NodeNames(), nullptr);
    module_.dirty = true;
    // A dirty module gets null as well, but silently: the number of drops stays at 1.
    EXPECT_FALSE(module_.BuildRegisterInfoArray({}, nullptr, *pending, false));
    EXPECT_EQ(module_.drops, 1);
}

// StartPending accepts the handle of 0; it is the pass that throws when it comes to the input.
TEST_F(RecorderInputConfigurationTest, ANullInputIsRefused)
{
    Tree a;
    module_.StartPending("Recorder 1", "Log 1", {{0, "NODE.A"}});
    try {
        Pass(a, "NODE.A");
        FAIL();
    } catch (const QOXmsg& e) {
        EXPECT_EQ(std::string(e.Text().Data()), "Null Recorder input detected.");
    }
}

TEST(RegisterInfoArray, RowsPastTheCountAreOutOfBounds)
{
    // Room for one row, so 0 is the only valid index and 1 must throw rather than write past the
    // arrays.
    RegisterInfoArray array(1);
    array.SetRow(0, "N", 7, "l", "n", 20, "s", "h", "a");
    EXPECT_EQ(array.Handles()[0], 7u);
    EXPECT_STREQ(array.SourceAliases()[0], "a");
    try {
        array.SetRow(1, "N", 7, "l", "n", 20, "s", "h", "a");
        FAIL();
    } catch (const QOXmsg& e) {
        EXPECT_EQ(std::string(e.Text().Data()), "Out of bounds.");
    }
}

// The nodes a group touches and the stream key expected for them, seen from own node A.
struct KeyCase
{
    const char* name;
    std::vector<const char*> nodes;
    const char* key;
};

void PrintTo(const KeyCase& c, std::ostream* os)
{
    *os << c.name;
}

// The key lists the other nodes by byte value, so upper case comes before lower case: c, A, B, a
// gives "B,a,c". The own node is left out only when spelt exactly alike, so "a" stays in the key.
const KeyCase kKeyCases[] = {
    {"OwnOnly", {"A"}, ""},
    {"None", {}, ""},
    {"OneOther", {"A", "B"}, "B"},
    {"SortedByBytes", {"c", "A", "B", "a"}, "B,a,c"},
    {"OwnComparedExactly", {"a", "B"}, "B,a"},
};

class GroupKeys : public ::testing::TestWithParam<KeyCase>
{
};

TEST_P(GroupKeys, NameTheOtherNodes)
{
    // A set, so neither the order of the nodes in the row nor a repeated node can affect the key.
    QOStringSet nodes;
    for (const char* n : GetParam().nodes) {
        nodes.Insert(n);
    }
    EXPECT_EQ(std::string(RecorderInputConfiguration::MakeGroupKey("A", nodes).Data()), GetParam().key);
}

INSTANTIATE_TEST_SUITE_P(Cases, GroupKeys, ::testing::ValuesIn(kKeyCases),
                         [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

} // namespace
