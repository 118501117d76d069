// The simulated device end to end: the communications-server stand-in in this
// process, the device in a process of its own, and a node proxy of this process
// reading the device's tree through the program layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "CommServer.h"
#include "DeviceProcess.h"
#include "NodesTestSupport.h"
#include "SimNode.h"
#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "kyr/objects/ObjectTreeFile.h"
#include "nodes/nodecall.h"
#include "testing/Bounds.h"
#include "testing/FreePort.h"

namespace
{

using namespace nodestest;
using commserver::CommServer;
using simnodetest::DeviceProcess;

// The device process connects under this name and the node proxies address it, so both sides have
// to use the same one.
constexpr const char* kDevice = "METER-20";

// Files the object under its own handle and returns it with its concrete type, so the caller can
// go on filling in fields after the insertion.
template <class T>
T* Add(ObjList& tree, T* object)
{
    tree.Insert(object->handle, object);
    return object;
}

// Managers of modules with registers of every kind, a data log and an event log.
std::unique_ptr<ObjList> DeviceTree()
{
    auto tree = std::make_unique<ObjList>();
    std::vector<uint32_t> managers;
    // Handles are given out in sequence, and the tests rely on the result. A module takes 1 + 8
    // handles and a manager 1 + 5 * 9 = 46, so the managers are 100, 146, 192, 238 and 284.
    // Manager 100 has modules 101, 110, 119, 128 and 137, and module 101 has registers 102 to 109.
    // Changing a loop count or the order of the calls moves the handles written out in the tests.
    uint32_t next = 100;
    for (uint32_t m = 0; m < 5; ++m) {
        const uint32_t managerHandle = next++;
        managers.push_back(managerHandle);
        auto* manager = Add(*tree, new ManagerObj(managerHandle, 2000, 2, QOString("Manager")));
        manager->managedClass = 500 + m;
        // Manager 100 starts at 0, so a test that sets its counter to 77 makes a real change.
        manager->aggregateSetupCounter = m;
        manager->setups = std::make_unique<std::vector<uint32_t>>();
        for (uint32_t k = 0; k < 5; ++k) {
            const uint32_t moduleHandle = next++;
            manager->setups->push_back(moduleHandle);
            auto* module = Add(*tree, new ModuleObj(moduleHandle, 500, managerHandle, QOString("Module")));
            module->setups = std::make_unique<std::vector<uint32_t>>();
            module->outputs = std::make_unique<std::vector<uint32_t>>();
            module->inputs = std::make_unique<std::vector<CompleteObjectHandle>>();
            module->setupCount = k;
            for (uint32_t r = 0; r < 8; ++r) {
                const uint32_t h = next++;
                const QOString name(("Reg " + std::to_string(h)).c_str());
                KYRObj* object = nullptr;
                // The index fixes the kind: in module 101, 102 is the enumeration, 103 the
                // boolean, 104 the bounded value, 105 the address register, 106 the log and 107
                // the event log. Indexes 6 and 7 take the default branch, so 108 and 109 are plain
                // registers. The class numbers given here must agree with the class lists the
                // tests pass, such as 20 for 108 and 30 for 106.
                switch (r) {
                case 0: {
                    auto* e = new EnumObj(h, 22, moduleHandle, name);
                    e->enumerations = std::make_unique<Enumerations>(Enumerations{QOString("Off"), QOString("On")});
                    e->SetValueText(new QOString("1"));
                    object = e;
                    break;
                }
                case 1: {
                    auto* b = new BoolObj(h, 21, moduleHandle, name);
                    b->onName = std::make_unique<QOString>("Closed");
                    b->offName = std::make_unique<QOString>("Open");
                    b->SetValueText(new QOString("0"));
                    object = b;
                    break;
                }
                case 2: {
                    auto* b = new BoundedObj(h, 24, moduleHandle, name);
                    b->bounds = std::make_unique<std::vector<double>>(std::vector<double>{0.0, 10.0});
                    b->SetValueText(new QOString("5"));
                    object = b;
                    break;
                }
                case 3: {
                    auto* a = new AddressRegisterObj(h, 49, moduleHandle, name);
                    a->allowedClasses = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{20, 21});
                    a->SetValueText(new QOString("7"));
                    object = a;
                    break;
                }
                case 4: {
                    auto* l = new LogRegisterObj(h, 30, moduleHandle, name);
                    l->depth = 1;
                    l->rollover = 1000;
                    l->position = 10;
                    object = l;
                    break;
                }
                case 5: {
                    auto* l = new EventLogRegisterObj(h, 31, moduleHandle, name);
                    l->rollover = 500;
                    object = l;
                    break;
                }
                default:
                    // The value starts as the handle in decimal, "108" for register 108, so two
                    // plain registers do not start out alike.
                    object = new RegisterObj(h, 20, moduleHandle, name, QOString(std::to_string(h).c_str()));
                    // The label differs from the name, here "Label" against "Reg 108", so
                    // comparing LabelOrName checks more than comparing the names.
                    object->SetLabel(new QOString("Label"));
                    break;
                }
                object->securityLevels = std::make_unique<SecurityLevels>();
                object->securityLevels->Set(128, 3);
                // After the insertion the handle also goes into a list of its module: the first
                // six registers into setups, the last two into outputs. Whoever collects a
                // module's registers has to walk both lists.
                Add(*tree, object);
                (r < 6 ? module->setups : module->outputs)->push_back(h);
            }
        }
    }
    // Handles 2 and 3 lie below the sequence that starts at 100. This manager lists the five
    // others, so it can be built only after the loop has filled their handles in.
    auto* feature = Add(*tree, new ManagerObj(2, 2000, 0, QOString("Feature Manager")));
    feature->setups = std::make_unique<std::vector<uint32_t>>(managers);
    auto* factory = Add(*tree, new ModuleObj(3, 500, 2, QOString("Factory")));
    // An empty list and not a null one, because the comparison of the whole tree dereferences the
    // setups of every module.
    factory->setups = std::make_unique<std::vector<uint32_t>>();
    return tree;
}

// Two parallel lists: classes[i] is the class of handles[i], the form in which
// RetrieveRemoteObjects is given them.
struct Retrieval
{
    std::vector<uint32_t> handles;
    std::vector<uint32_t> classes;
};

Retrieval Everything(const ObjList& tree)
{
    Retrieval all;
    for (const auto& [handle, object] : tree) {
        all.handles.push_back(handle);
        all.classes.push_back(object->classId);
    }
    return all;
}

// Looks the object up in the node's cache and applies field while the guard is held. The result is
// returned by value, so field should copy what it needs and not return a pointer into the object.
// If the object is absent the expectation fails and a value-initialized result comes back, which
// lets the test run on without dereferencing null.
template <class T, class F>
auto Read(const NodeRef& node, uint32_t handle, F field)
{
    const GuardedRWPointer<T*> object = KYRPtr<T*>(handle, node->ObjectList()).Guard();
    EXPECT_NE(object.Get(), nullptr) << handle;
    return object.Get() != nullptr ? field(*object.Get()) : decltype(field(*object.Get()))();
}

// The stand-in, the installation pointing at it, and the device tree's file.
struct Network
{
    Network()
    {
        NodeMessenger::SetConnectionFactory(nullptr);
        // The server starts first because its port goes into the installation document below. Port
        // 0 asks for a free one, and Start returns the port in use.
        const uint16_t port = server.Start(0);
        scenario.Fixture().Installation().Rewrite(testing::TestInstallation::Document(
            "<configuration connection=\"" +
            testing::TestInstallation::Escape(scenario.Fixture().Database().ConnectionString()) + "\"" +
            testing::FreeDiagnosticPortBase(12) + "/><passwordKey file=\"passwordkey\"/><network commServerPort=\"" +
            std::to_string(port) + "\"/>"));
        file = scenario.Fixture().Installation().Directory() + "/device.dat";
        // The device process loads this file, and some tests load it again as the expected tree.
        // The stream closes at the end of the constructor, so the file is complete before a device
        // is started.
        std::unique_ptr<ObjList> tree = DeviceTree();
        std::ofstream out(file);
        SaveObjectTree(*tree, out);
    }
    // Members are destroyed in reverse order, so the server goes before the scenario.
    Scenario scenario;
    CommServer server;
    std::string file;
};

// Every message name a node posts, with the error codes.
class Messages : public PTView
{
public:
    // An error is stored as its name, a space and its code, as in "CommunicationsError 1", and any
    // other message as its name alone. A test waiting for an error must include the code.
    void Update(PTModel*, PTModel::Message* message) override
    {
        std::string entry = message->Name();
        if (auto* error = dynamic_cast<CommunicationsError*>(message)) {
            entry += " " + std::to_string(error->code);
        }
        // Guards the list against a WaitFor that is searching it at the same time.
        CriticalSectionDR::Acquire guard(lock_);
        entries_.push_back(entry);
    }
    // Searches all entries recorded so far, so a message posted before the call counts too.
    // Entries are not consumed: waiting twice for the same text is met by one message, and the
    // order of two messages is not checked.
    bool WaitFor(const std::string& entry) const
    {
        return testing::WaitUntil(
            [&] {
                // Taken anew for each look at the list and released between looks, so Update can
                // add entries while the test waits.
                CriticalSectionDR::Acquire guard(lock_);
                return std::find(entries_.begin(), entries_.end(), entry) != entries_.end();
            },
            testing::kEndToEndBound);
    }

private:
    mutable CriticalSectionDR lock_;
    std::vector<std::string> entries_;
};

TEST(SimNodeTest, BadProgramHandleFailsAfterItsOwnRetry)
{
    InChild([] {
        Network network;
        // The handle 104 is the bounded register of module 101, which the request below asks for
        // among three good ones.
        DeviceProcess device({"--tree", network.file, "--node", kDevice, "--bad-program", "104"});
        ASSERT_TRUE(device.Started());
        ASSERT_TRUE(network.server.WaitConnected(kDevice, true, testing::kEndToEndBound));
        network.scenario.Start(kLocalNode);
        ASSERT_TRUE(network.server.WaitConnected(kLocalNode, true, testing::kEndToEndBound));
        Messages messages;
        // The node is given a raw pointer to messages, so messages is declared first and the node
        // is reset before the scope ends.
        NodeRef node = MakeNodeRef(new Node(QOString(kDevice), new ObjList(), &messages));
        node->RetrieveKyrs({102, 103, 104, 108}, 1, false, QOString("t"));
        // The result is awaited through the posted messages: the error for the bad handle, then
        // the completion of the whole retrieval. Only after the completion is the cache looked at.
        ASSERT_TRUE(messages.WaitFor("CommunicationsError 1"));
        ASSERT_TRUE(messages.WaitFor("RetrieveComplete"));
        for (uint32_t h : {102u, 103u, 108u}) {
            EXPECT_NE(KYRPtr<KYRObj*>(h, node->ObjectList()).Get(), nullptr) << h;
        }
        // The failure stays confined to 104: it is left out of the cache while the other three
        // arrive.
        EXPECT_EQ(KYRPtr<KYRObj*>(104, node->ObjectList()).Get(), nullptr);
        node.Reset();
    });
}

TEST(SimNodeTest, TheDeviceEndsWhenTheServerGoesWhileItsInputStaysOpen)
{
    InChild([] {
        Network network;
        // With a reconnect time of 0 the loss of an established connection is final, which is what
        // lets the process end below.
        DeviceProcess device({"--tree", network.file, "--node", kDevice, "--reconnect", "0"});
        // The device's side too: a server that goes during the first hello is tried again.
        ASSERT_TRUE(device.WaitConnected(kDevice));
        ASSERT_TRUE(network.server.WaitConnected(kDevice, true));
        // Its input thread is reading while the connection ends.
        ASSERT_EQ(device.Command("counter 999999 1"), "refused");
        network.server.Stop();
        // The test has not closed the device's input, so the process must end because of the lost
        // connection alone.
        EXPECT_TRUE(device.Ended());
    });
}

// A hello that fails before the device was ever connected (a server stopping or still
// starting) is tried again too.
TEST(SimNodeTest, ADeviceWhoseFirstHelloFailsConnectsAgain)
{
    InChild([] {
        Network network;
        // Set before the device starts, so that its first hello is sure to get this answer.
        network.server.SetAnswer(7);
        // The reconnect time is 0 here as well, yet a retry is expected: the 0 rules out a new
        // connection after a break, not further attempts at the first one.
        DeviceProcess device({"--tree", network.file, "--node", kDevice, "--reconnect", "0"});
        // The answer may be put back only once a hello has arrived. Otherwise the first hello
        // could succeed and the retry would go untested.
        ASSERT_TRUE(network.server.WaitForHellos(1, testing::kEndToEndBound));
        network.server.SetAnswer(std::nullopt);
        EXPECT_TRUE(device.WaitConnected(kDevice));
        EXPECT_TRUE(network.server.WaitConnected(kDevice, true, testing::kEndToEndBound));
    });
}

// The first hello to a server that comes back fails, as one to a server just killed or
// still starting may: the device tries again within its reconnect time.
TEST(SimNodeTest, ADeviceWhoseFirstHelloAfterABreakFailsConnectsAgain)
{
    InChild([] {
        Network network;
        // The long reconnect time leaves room for the server's restart and for the failed hello
        // after it.
        DeviceProcess device({"--tree", network.file, "--node", kDevice, "--reconnect", "120000"});
        // The device's side too: the break must come after its hello is answered.
        ASSERT_TRUE(device.WaitConnected(kDevice));
        ASSERT_TRUE(network.server.WaitConnected(kDevice, true));
        const uint16_t port = network.server.Port();
        // Counted before the stop, so that waiting for one more proves a hello came after the
        // break. If one had arrived so far, the wait is for the second.
        const size_t hellos = network.server.Hellos().size();
        network.server.Stop();
        // Neither accepted nor refused: the hello fails.
        network.server.SetAnswer(7);
        // The same port is needed again because the installation document was written once, with
        // the first one.
        ASSERT_EQ(network.server.Start(port), port);
        ASSERT_TRUE(network.server.WaitForHellos(hellos + 1, testing::kEndToEndBound));
        network.server.SetAnswer(std::nullopt);
        EXPECT_TRUE(network.server.WaitConnected(kDevice, true, testing::kEndToEndBound));
    });
}

TEST(SimNodeTest, NodeProxyReadsTheWholeDeviceTree)
{
    InChild([] {
        Network network;
        Scenario& s = network.scenario;
        CommServer& server = network.server;
        const std::string& file = network.file;
        std::unique_ptr<ObjList> expected;
        {
            // The expected tree comes from the file and not from DeviceTree, so both sides of the
            // comparison start from the same saved form.
            std::ifstream in(file);
            expected = LoadObjectTree(in);
        }
        // The tree holds 5 managers, 25 modules, 200 registers and the objects 2 and 3, 232 in
        // all. The check keeps a file that loads as nearly empty from passing the loop below
        // without comparing anything.
        ASSERT_GT(expected->Entries(), 200u);

        // The interval is a tenth of the default of 1000, so values and log positions move soon
        // enough for the polling at the end.
        DeviceProcess device({"--tree", file, "--node", kDevice, "--interval", "100"});
        ASSERT_TRUE(device.Started());
        ASSERT_TRUE(server.WaitConnected(kDevice, true, testing::kEndToEndBound));
        s.Start(kLocalNode);
        ASSERT_TRUE(server.WaitConnected(kLocalNode, true, testing::kEndToEndBound));

        NodeRef node = MakeNodeRef(new Node(QOString(kDevice), new ObjList()));
        const Retrieval all = Everything(*expected);
        // True means that objects were fetched; the same call after the loop must return false
        // because the cache then holds them all.
        ASSERT_TRUE(RetrieveRemoteObjects(all.handles, &all.classes, 60000, false, false, node));
        for (const auto& [handle, want] : *expected) {
            // The guard lasts for the whole loop body, since gotObject and cached refer to the
            // object in the cache.
            const GuardedRWPointer<KYRObj*> got = KYRPtr<KYRObj*>(handle, node->ObjectList()).Guard();
            ASSERT_NE(got.Get(), nullptr) << handle;
            const KYRObj& gotObject = *got.Get();
            const KYRObj& wantObject = *want;
            // The operands are references to the objects, so typeid yields their dynamic types.
            // With pointers it would compare KYRObj* with itself and always agree.
            EXPECT_EQ(typeid(gotObject), typeid(wantObject)) << handle;
            EXPECT_EQ(got->classId, want->classId) << handle;
            EXPECT_EQ(got->parent, want->parent) << handle;
            EXPECT_STREQ(got->name.Data(), want->name.Data()) << handle;
            EXPECT_STREQ(got->LabelOrName().Data(), want->LabelOrName().Data()) << handle;
            EXPECT_EQ(got->HasSecurityLevel(128), want->HasSecurityLevel(128)) << handle;
            if (const auto* module = dynamic_cast<const ModuleObj*>(want.get())) {
                const auto* cached = dynamic_cast<const ModuleObj*>(got.Get());
                ASSERT_NE(cached, nullptr);
                // The vectors are compared by content, so the order of the handles has to survive
                // the transfer too.
                EXPECT_EQ(*cached->setups, *module->setups) << handle;
            }
        }
        EXPECT_FALSE(RetrieveRemoteObjects(all.handles, &all.classes, 60000, false, false, node))
            << "everything is cached";

        // Values and log positions move on with the device's interval.
        const uint32_t reg = 108;
        // Both belong to module 101: 108 is its first plain register and 106 its log register. The
        // class lists below name their classes, 20 and 30.
        const uint32_t log = 106;
        const std::vector<uint32_t> registerClass{20};
        const std::vector<uint32_t> logClass{30};
        // The text is copied into a string, so the first value is kept when a later retrieval
        // updates the cached register. A register without a value text gives an empty string.
        const std::string first = Read<RegisterObj>(node, reg, [](const RegisterObj& r) {
            return r.valueText ? std::string(r.valueText->Data()) : std::string();
        });
        const uint32_t position = Read<LogRegisterObj>(node, log, [](const LogRegisterObj& l) { return l.position; });
        EXPECT_TRUE(testing::WaitUntil(
            [&] {
                // The fourth argument is true here, unlike in the calls above. The objects are
                // already cached, and without a new fetch the readings could not change.
                RetrieveRemoteObjects({reg}, &registerClass, 60000, true, false, node);
                RetrieveRemoteObjects({log}, &logClass, 60000, true, false, node);
                return Read<RegisterObj>(node, reg,
                                         [](const RegisterObj& r) {
                                             return r.valueText ? std::string(r.valueText->Data()) : std::string();
                                         }) != first &&
                       Read<LogRegisterObj>(node, log, [](const LogRegisterObj& l) { return l.position; }) > position;
            },
            testing::kEndToEndBound));
        // Drops the test's reference to the node while the network it works over still exists.
        node.Reset();
    });
}

// Two devices of one process: each its own connection, tree and logs (the state file's
// name and the device's); one whose connection ends does not end the other.
TEST(SimNodeTest, OneProcessServesSeveralDevicesEachOnItsOwnConnection)
{
    InChild([] {
        constexpr const char* kOther = "METER-22";
        Network network;
        const std::string state = network.scenario.Fixture().Installation().Directory() + "/devices.state";
        // Each device reads the file named after the state option plus its own name. The line puts
        // log 106 at 300 for the first device and at 700 for the second, so the positions tell the
        // two logs apart. The temporary streams close at the end of their statements, before the
        // process starts.
        std::ofstream(state + "." + kDevice) << "log 106 300 1\n";
        std::ofstream(state + "." + kOther) << "log 106 700 1\n";
        DeviceProcess device({"--tree", network.file, "--node", kDevice, "--node", kOther, "--interval", "100",
                              "--reconnect", "0", "--state", state});
        ASSERT_TRUE(device.Started());
        ASSERT_TRUE(network.server.WaitConnected(kDevice, true, testing::kEndToEndBound));
        ASSERT_TRUE(network.server.WaitConnected(kOther, true, testing::kEndToEndBound));
        network.scenario.Start(kLocalNode);
        ASSERT_TRUE(network.server.WaitConnected(kLocalNode, true, testing::kEndToEndBound));
        ASSERT_EQ(device.Command("counter 100 7"), "applied") << "on every device";
        EXPECT_EQ(device.Command("counter 999999 1"), "refused");

        // The classes match the handles by position: 2 and 100 are managers, 101 is a module and
        // 106 is a log register.
        const std::vector<uint32_t> handles{2, 100, 101, 106};
        const std::vector<uint32_t> classes{2000, 2000, 500, 30};
        NodeRef first = MakeNodeRef(new Node(QOString(kDevice), new ObjList()));
        NodeRef second = MakeNodeRef(new Node(QOString(kOther), new ObjList()));
        for (const NodeRef& node : {first, second}) {
            ASSERT_TRUE(RetrieveRemoteObjects(handles, &classes, 60000, false, false, node)) << node->NodeName().Data();
            for (uint32_t handle : handles) {
                EXPECT_NE(KYRPtr<KYRObj*>(handle, node->ObjectList()).Get(), nullptr) << handle;
            }
        }
        const auto position = [](const LogRegisterObj& l) { return l.position; };
        // Positions move on with the interval, so ranges are checked and not exact numbers: 300 to
        // 699 for the first device, 700 or more for the second.
        const uint32_t firstAt = Read<LogRegisterObj>(first, 106, position);
        EXPECT_GE(firstAt, 300u);
        EXPECT_LT(firstAt, 700u) << "its own log, not the other's";
        EXPECT_GE(Read<LogRegisterObj>(second, 106, position), 700u);

        ASSERT_TRUE(network.server.Disconnect(kDevice));
        // The server must have noticed the end of the first connection before the second device is
        // asked, or the test would not show that the second outlives it.
        ASSERT_TRUE(network.server.WaitConnected(kDevice, false, testing::kEndToEndBound));
        const std::vector<uint32_t> log{106};
        const std::vector<uint32_t> logClass{30};
        // The log is already cached for this node, so the fetch is forced. Only an answer from the
        // device itself can make it succeed.
        ASSERT_TRUE(RetrieveRemoteObjects(log, &logClass, 60000, true, false, second)) << "the other still answers";
        EXPECT_FALSE(network.server.IsConnected(kDevice)) << "no reconnect asked for";
        first.Reset();
        second.Reset();
        // Ends the remaining connection. Until now the process had to keep running for the second
        // device.
        network.server.Stop();
        EXPECT_TRUE(device.Ended()) << "once every connection ended";
    });
}

TEST(SimNodeTest, LookupHostGetsOneObjectAProgram)
{
    InChild([] {
        Network network;
        DeviceProcess device({"--tree", network.file, "--node", "LOOKUP.B"});
        ASSERT_TRUE(device.Started());
        ASSERT_TRUE(network.server.WaitConnected("LOOKUP.B", true, testing::kEndToEndBound));
        network.scenario.Start(kLocalNode);
        ASSERT_TRUE(network.server.WaitConnected(kLocalNode, true, testing::kEndToEndBound));
        // Counted after both connections are up, so that the difference below covers the retrieval
        // alone.
        const size_t before = network.server.Frames(commserver::FrameRecord::Received).size();
        NodeRef node = MakeNodeRef(new Node(QOString("LOOKUP.B"), new ObjList()));
        // The limit follows from the node's name, as nothing else about this node differs from the
        // other tests.
        EXPECT_EQ(node->StatementLimit(), 1u);
        // All three handles are plain registers of class 20: 108 and 109 belong to module 101.
        // Module 110 has registers 111 to 118, which makes 117 its first plain one.
        const std::vector<uint32_t> classes(3, 20);
        ASSERT_TRUE(RetrieveRemoteObjects({108, 109, 117}, &classes, 60000, false, false, node));
        // Three requests and three replies pass the stand-in.
        EXPECT_EQ(network.server.Frames(commserver::FrameRecord::Received).size() - before, 6u);
        node.Reset();
    });
}

TEST(SimNodeTest, ChangedSetupCounterRemovesExactlyThatManagersSubtree)
{
    InChild([] {
        Network network;
        std::unique_ptr<ObjList> expected;
        {
            std::ifstream in(network.file);
            expected = LoadObjectTree(in);
        }
        DeviceProcess device({"--tree", network.file, "--node", kDevice});
        ASSERT_TRUE(device.Started());
        ASSERT_TRUE(network.server.WaitConnected(kDevice, true, testing::kEndToEndBound));
        network.scenario.Start(kLocalNode);
        ASSERT_TRUE(network.server.WaitConnected(kLocalNode, true, testing::kEndToEndBound));
        Messages messages;
        NodeRef node = MakeNodeRef(new Node(QOString(kDevice), new ObjList(), &messages));
        const Retrieval all = Everything(*expected);
        // The cache has to be filled before the counter changes: it must hold the old counter for
        // the comparison, and an object never fetched would look like a removed one.
        ASSERT_TRUE(RetrieveRemoteObjects(all.handles, &all.classes, 60000, false, false, node));

        // Manager 100 holds modules 101, 110, ... each with eight registers.
        std::vector<uint32_t> subtree{100};
        // The static casts rely on the layout of DeviceTree, where 100 is a manager and each of
        // its setups is a module with both lists present.
        const auto* manager = static_cast<const ManagerObj*>(expected->Find(100));
        for (uint32_t module : *manager->setups) {
            subtree.push_back(module);
            const auto* m = static_cast<const ModuleObj*>(expected->Find(module));
            // Both lists are needed, as registers 108 and 109 are found only in the outputs of
            // module 101. The subtree comes to 1 + 5 * 9 = 46 handles.
            subtree.insert(subtree.end(), m->setups->begin(), m->setups->end());
            subtree.insert(subtree.end(), m->outputs->begin(), m->outputs->end());
        }
        // The highest handle in the tree is 329, so 999 names no object and the command is
        // refused.
        EXPECT_EQ(device.Command("counter 999 1"), "refused");
        ASSERT_EQ(device.Command("counter 100 77"), "applied");
        // The outcome is awaited through a message, and the cache may be examined only after that.
        node->attempt_to_determine_dirty_kyrs(QOString("check"));
        ASSERT_TRUE(messages.WaitFor("Node::DirtyKyrsDetermined"));
        // Checks both directions: each handle of the subtree is gone, and each other one is still
        // cached. That includes manager 2, which lists 100 among its setups, and the four sibling
        // managers.
        for (const auto& [handle, object] : *expected) {
            const bool removed = std::find(subtree.begin(), subtree.end(), handle) != subtree.end();
            EXPECT_EQ(KYRPtr<KYRObj*>(handle, node->ObjectList()).Get() == nullptr, removed) << handle;
        }
        node.Reset();
    });
}

TEST(SimNodeTest, OptionsAndUnknownObjects)
{
    simnode::Options options;
    char program[] = "simnode";
    char tree[] = "--tree";
    char file[] = "t.dat";
    char nodeOption[] = "--node";
    char name[] = "D";
    char bad[] = "--bad-program";
    char handle[] = "0x15";
    char stateOption[] = "--state";
    char state[] = "d.state";
    // Each word is a writable array because argv consists of char* and not const char*. The handle
    // is given in hexadecimal, so its prefix has to be understood as well.
    char* good[] = {program, tree, file, nodeOption, name, bad, handle, stateOption, state};
    ASSERT_TRUE(simnode::ParseOptions(9, good, options));
    EXPECT_EQ(options.badProgramHandle, 0x15u);
    EXPECT_EQ(options.intervalMs, 1000u);
    EXPECT_EQ(options.stateFile, "d.state");
    // A count of 7 cuts off the last two words, the state option and its value. The assignment in
    // the argument clears the options first, so the state file of the first parse cannot linger.
    ASSERT_TRUE(simnode::ParseOptions(7, good, options = {}));
    EXPECT_EQ(options.stateFile, "") << "none unless given";
    // A tree without a node is not enough.
    char* missing[] = {program, tree, file};
    simnode::Options other;
    EXPECT_FALSE(simnode::ParseOptions(3, missing, other));
    char unknown[] = "--port";
    // An unknown option is refused even though a value follows it.
    char* strange[] = {program, unknown, file};
    EXPECT_FALSE(simnode::ParseOptions(3, strange, other));
}

TEST(SimNodeTest, OptionsNameTheDevicesOfTheProcess)
{
    // The field first is what nodeName must hold: the first of the resulting devices, also when a
    // count has added numbers to the name.
    struct Case
    {
        std::vector<std::string> arguments;
        bool accepted;
        std::vector<std::string> devices;
        std::string first;
    };
    // A count takes the single node name as a prefix and appends 1, 2 and so on, whichever option
    // comes first. It is refused with two names, with none, and for 0, 4097 and "x". A repeated
    // name and an empty one are refused without a count too.
    const Case cases[] = {
        {{"--node", "D"}, true, {"D"}, "D"},
        {{"--node", "A", "--node", "B"}, true, {"A", "B"}, "A"},
        {{"--node", "SIM-", "--count", "3"}, true, {"SIM-1", "SIM-2", "SIM-3"}, "SIM-1"},
        {{"--count", "2", "--node", "N"}, true, {"N1", "N2"}, "N1"},
        {{"--node", "A", "--node", "B", "--count", "2"}, false, {}, ""},
        {{"--node", "A", "--count", "0"}, false, {}, ""},
        {{"--node", "A", "--count", "4097"}, false, {}, ""},
        {{"--node", "A", "--count", "x"}, false, {}, ""},
        {{"--count", "2"}, false, {}, ""},
        {{"--node", "A", "--node", "A"}, false, {}, ""},
        {{"--node", ""}, false, {}, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words{"simnode", "--tree", "t.dat"};
        words.insert(words.end(), c.arguments.begin(), c.arguments.end());
        std::vector<char*> argv;
        // The pointers refer to the strings' own buffers, so words must be complete before this
        // loop and unchanged until the parse is over. The loop takes references, since pointers
        // into copies would dangle.
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        simnode::Options options;
        const std::string shown = testing::PrintToString(c.arguments);
        ASSERT_EQ(simnode::ParseOptions(static_cast<int>(argv.size()), argv.data(), options), c.accepted) << shown;
        // For a refused command line only the return value counts; what the options then hold is
        // left open.
        if (c.accepted) {
            EXPECT_EQ(options.nodeNames, c.devices) << shown;
            EXPECT_EQ(options.nodeName, c.first) << shown;
        }
    }
}

} // namespace
