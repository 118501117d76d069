// Tracing recorder inputs to their sources over fixture trees: the source-name forms,
// the objects a pass still misses, failed searches that fall back to the own node.
#include "recordpump/coordinators/Traversal.h"

#include <suite.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "SystemLogCapture.h"
#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "recordpump/client/NodeManager.h"
#include "recordpump/node/KyrSubsystem.h"

using namespace Traversal;

namespace
{

// Single-handle calls of Trace use this name both for the input and for the pass. A module input
// with an empty node name, as in the averaging test, is looked for here too, since the pass runs
// on this node.
const QOString kNode = "NODE.A";

// One node's tree, built object by object.
class Tree
{
public:
    // The object is built as class 20, the number SourceNames later expects from ClassId. `parent`
    // is the handle of the owning module, which a pass looks up next when the label gives no
    // source.
    RegisterObj& Register(uint32_t handle, uint32_t parent, const char* name, const char* label = nullptr,
                          const char* value = nullptr)
    {
        // Value text is stored as written, so a string carries its own quotes: "\"COM3\"" ends up
        // as COM3 in a source name, while 17 is written bare.
        auto* reg = value ? new RegisterObj(handle, 20, parent, name, QOString(value))
                          : new RegisterObj(handle, 20, parent, name);
        if (label) {
            reg->SetLabel(new QOString(label));
        }
        list.Insert(handle, reg);
        return *reg;
    }
    // Order within the lists matters to the tests: averaging pairs outputs with inputs by
    // position, and arithmetic leaves out the last three inputs.
    ModuleObj& Module(uint32_t handle, uint32_t classId, std::vector<CompleteObjectHandle> inputs = {},
                      std::vector<uint32_t> setups = {}, std::vector<uint32_t> outputs = {})
    {
        auto* module = new ModuleObj(handle, classId, 1, "Module");
        // The three lists are allocated even when empty, so a module without inputs has an empty
        // list and not a null one.
        module->inputs = std::make_unique<std::vector<CompleteObjectHandle>>(std::move(inputs));
        module->setups = std::make_unique<std::vector<uint32_t>>(std::move(setups));
        module->outputs = std::make_unique<std::vector<uint32_t>>(std::move(outputs));
        list.Insert(handle, module);
        // Handing back the object lets a test change it after insertion, as the one that renames a
        // module to "Slave Addr" does.
        return *module;
    }

    ObjList list;
};

// The caller's side: the item cache kept between passes, one missing collection per pass.
class TraversalTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        RegisterSuiteComponents();
        log_ = std::make_unique<SystemLogCapture>();
        // This name turns up as the source of the logged entries, which sets it apart from NODE.A,
        // the node being searched.
        SetKyrSubsystemNodeName("SERVER.NODE");
    }
    // The name is set outside the fixture object, so it is cleared here to keep it from reaching
    // later tests.
    void TearDown() override { SetKyrSubsystemNodeName(""); }

    // One pass over the node's tree (or none) for the input.
    SourceInfoRef Trace(const CompleteObjectHandle& input, const QOString& node, const ObjList* tree,
                        const RequestedObjects* requested = nullptr)
    {
        // A fresh collection each time means Level and Entries speak of the latest pass alone,
        // while the cache carries found items on to the next pass.
        missing = CompleteHandleDictionary();
        // The slot is held by reference, so a new item lands in the cache itself. It starts out
        // null for an input not seen before.
        IRefPtr<TraversableItem>& slot = cache[input];
        if (slot.IsNull()) {
            // The start of a search is taken to be a register. Tracing a module's handle here
            // would put the wrong type in the cache and break the cast in Item.
            slot = new Register(input);
        }
        // Visited handles are collected per pass. Kept longer, they would make a register that
        // waited for another node's tree look like a loop on its second pass.
        CompleteHandleSet visited;
        Context context{node, tree, requested, &missing, &cache, &visited};
        // A null result means the search still waits for the objects noted in `missing`; a failed
        // search does give a source, namely the own node.
        return slot->Traverse(context, nullptr);
    }
    SourceInfoRef Trace(uint32_t handle, const Tree& tree) { return Trace({handle, kNode}, kNode, &tree.list); }
    // The cast is unchecked, so the handle must be one that a pass has already entered in the
    // cache as a register.
    Register& Item(const CompleteObjectHandle& h) { return static_cast<Register&>(*cache[h]); }

    std::vector<std::string> LogTexts() const
    {
        std::vector<std::string> texts;
        for (const auto& e : log_->Entries()) {
            texts.push_back(e.text);
        }
        return texts;
    }
    // Zero stands for both an unknown node and an unlisted handle. The levels seen in these tests
    // are 1 for an object of a kind not yet known, 20 for one wanted as a register and 500 for one
    // wanted as a module.
    uint32_t Level(const QOString& node, uint32_t handle) const
    {
        CompleteHandleDictionary::NodeLevels levels;
        if (!missing.FindNode(node, levels)) {
            return 0;
        }
        const unsigned long* level = levels->Find(handle);
        return level ? static_cast<uint32_t>(*level) : 0;
    }

    std::unique_ptr<SystemLogCapture> log_;
    ItemCache cache;
    CompleteHandleDictionary missing;
};

// One row of the table: the module to build, its setup registers and the source name expected for
// a register of that module.
struct NameCase
{
    const char* name;
    uint32_t moduleClass;
    std::vector<std::pair<const char*, const char*>> setups; // name, stored value text
    const char* source;
    const char* logged; // the reason of the fall-back's entry, or null
};

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of NameCase. Without it a failure would show the raw bytes of the row.
void PrintTo(const NameCase& c, std::ostream* os)
{
    *os << c.name;
}

// The fall-back form holds the module's handle in decimal: 0x1234 is 4660, hence
// Modbus(4660):NODE.A. A usable name gives the connection before the address, whatever the order
// of the setups: CommPort COM1, address 5 and Connection TCP2 give Modbus.TCP2.5, with Connection
// preferred over the port. A device name replaces the whole form, node included, but an empty one
// leads to the fall-back even though an address of 17 is there.
const NameCase kNameCases[] = {
    {"PowerMeter", 501, {}, "NODE.A", nullptr},
    {"AndOr", 521, {}, "NODE.A", nullptr},
    {"ModbusCommPort", 548, {{"Slave Addr", "17"}, {"Comm Port", "\"COM3\""}}, "Modbus.COM3.17:NODE.A", nullptr},
    {"ModbusConnectionFirst",
     548,
     {{"CommPort", "\"COM1\""}, {"Slave Addr", "5"}, {"Connection", "\"TCP2\""}},
     "Modbus.TCP2.5:NODE.A",
     nullptr},
    {"ModbusWithoutConnection", 548, {{"Slave Addr", "17"}}, "Modbus.17:NODE.A", nullptr},
    {"ModbusDeviceName", 548, {{"Slave Addr", "17"}, {"Device_Name", "\"Meter 7\""}}, "Meter 7", nullptr},
    {"ModbusOldDeviceName", 548, {{"Device Name", "\"Old Meter\""}}, "Old Meter", nullptr},
    {"ModbusEmptyDeviceName",
     548,
     {{"Device_Name", "\"\""}, {"Slave Addr", "17"}},
     "Modbus(4660):NODE.A",
     "Source name could not be derived from setup registers."},
    {"ModbusNoSetups", 548, {}, "Modbus(4660):NODE.A", "Source name could not be derived from setup registers."},
    {"ModbusMasterDevice", 594, {{"Slave Name", "\"Pump House\""}}, "Pump House", nullptr},
    {"DNP", 562, {{"DNPPoint", "42"}}, "DNP.42:NODE.A", nullptr},
    {"DNPFallBack",
     562,
     {{"Other", "1"}},
     "DNP(4660):NODE.A",
     "Source name could not be derived from setup registers."},
    {"Lonworks", 550, {{"SNVT", "7"}}, "Lonworks.7:NODE.A", nullptr},
    {"LonworksFallBack", 550, {}, "Lonworks(4660):NODE.A", "Source name could not be derived from setup registers."},
};

class SourceNames : public TraversalTest, public ::testing::WithParamInterface<NameCase>
{
};

// Builds the module with the row's setups, traces one register of it and checks both the name and
// whether a log entry explains it.
TEST_P(SourceNames, ComeFromTheModuleKind)
{
    const NameCase& c = GetParam();
    Tree tree;
    std::vector<uint32_t> setups;
    uint32_t handle = 0x2000;
    // Setup handles count up from 0x2000 in the order of the row, so the module lists them in that
    // same order.
    for (const auto& [name, value] : c.setups) {
        tree.Register(handle, 0x1234, name, nullptr, value);
        setups.push_back(handle++);
    }
    tree.Module(0x1234, c.moduleClass, {}, setups);
    tree.Register(0x100, 0x1234, "kW");

    SourceInfoRef source = Trace(0x100, tree);
    ASSERT_TRUE(source);
    EXPECT_EQ(std::string(source->sourceName.Data()), c.source);
    EXPECT_EQ(std::string(source->hostName.Data()), "NODE.A");
    // The path never leaves the tree's node, so that is the one node named, even where the source
    // name comes from a device name.
    EXPECT_EQ(source->nodeNames.Entries(), 1u);
    // The item in the cache must answer with the same source as the returned information, along
    // with the register's own label and class. No label was set, so the name "kW" serves as the
    // label.
    Register& reg = Item({0x100, kNode});
    EXPECT_EQ(std::string(reg.SourceName().Data()), c.source);
    EXPECT_EQ(std::string(reg.Label().Data()), "kW");
    EXPECT_EQ(reg.ClassId(), 20u);
    // The logged entry repeats the fall-back name, so the expected text is put together from the
    // row's reason and its source.
    if (c.logged) {
        const auto entries = log_->Entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].text, std::string("Unable to determine downstream source name. ") + c.logged + " Using " +
                                       c.source + " as the source.");
        EXPECT_EQ(entries[0].priority, 63);
        EXPECT_EQ(entries[0].eventCode, 301);
        EXPECT_EQ(entries[0].source, "SERVER.NODE");
        EXPECT_EQ(entries[0].computer, "RECORDPUMP");
    } else {
        // A name taken from the setups, or a module kind that gives its node, is a normal result
        // and must log nothing.
        EXPECT_TRUE(LogTexts().empty());
    }
}

// The row's name becomes part of the test's name, so it must be unique and made of letters and
// digits; GoogleTest rejects spaces and duplicates.
INSTANTIATE_TEST_SUITE_P(Kinds, SourceNames, ::testing::ValuesIn(kNameCases),
                         [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

// Text before the at sign becomes the label and text after it the source. The register's name
// stays as it was.
TEST_F(TraversalTest, ALabelNamesItsSourceAfterTheAt)
{
    Tree tree;
    tree.Register(0x100, 0x500, "kW a", " Phase A kW @ Feeder 3 ");
    // Nothing follows the at sign here, so the source falls to the node, yet the sign is still cut
    // from the label.
    tree.Register(0x101, 0x500, "kW b", "kW@");
    // No module 0x500 in the tree: the label alone decides.
    ASSERT_TRUE(Trace(0x100, tree));
    EXPECT_EQ(std::string(Item({0x100, kNode}).SourceName().Data()), "Feeder 3");
    EXPECT_EQ(std::string(Item({0x100, kNode}).HostName().Data()), "NODE.A");
    EXPECT_EQ(std::string(Item({0x100, kNode}).Label().Data()), "Phase A kW");
    EXPECT_EQ(std::string(Item({0x100, kNode}).Name().Data()), "kW a");
    EXPECT_EQ(std::string(Item({0x100, kNode}).SourceAlias().Data()), "Feeder 3");
    ASSERT_TRUE(Trace(0x101, tree));
    EXPECT_EQ(std::string(Item({0x101, kNode}).SourceName().Data()), "NODE.A");
    EXPECT_EQ(std::string(Item({0x101, kNode}).Label().Data()), "kW");
    // The parent module 0x500 is absent from the tree but not asked for, because the search
    // stopped at the label.
    EXPECT_TRUE(missing.IsEmpty());
}

TEST_F(TraversalTest, GettersNeedTheSource)
{
    // This item is never traversed, so it has no source to report and each getter throws. The
    // message gives the handle in hexadecimal with its node.
    Register reg(CompleteObjectHandle(0x1a2b, "N"));
    try {
        reg.SourceName();
        // Reached if the getter fails to throw; FAIL also leaves the test at once, so the checks
        // below would not run.
        FAIL();
    } catch (const QOXmsg& e) {
        EXPECT_EQ(std::string(e.Text().Data()), "Source name has not been determined for 0x1a2b@N.");
    }
    EXPECT_THROW(reg.SourceAlias(), QOXmsg);
    EXPECT_THROW(reg.HostName(), QOXmsg);
    EXPECT_THROW(reg.Label(), QOXmsg);
    EXPECT_THROW(reg.Name(), QOXmsg);
    EXPECT_THROW(reg.ClassId(), QOXmsg);
}

// Walks one search across two nodes in four passes, each getting one object further and asking for
// the next one.
TEST_F(TraversalTest, MissingObjectsWaitUnderTheirNodes)
{
    // NODE.A's register 0x100 belongs to module 0x400, whose first input is NODE.B's
    // register 0x10; that register's module 0x40 is a power meter.
    Tree a;
    a.Register(0x100, 0x400, "kW");
    Tree b;
    b.Register(0x10, 0x40, "kW");
    b.Module(0x40, 501);

    // Another node's pass does not look at NODE.A's objects.
    EXPECT_FALSE(Trace({0x100, kNode}, "NODE.B", &b.list));
    EXPECT_EQ(Level(kNode, 0x100), 1u);
    EXPECT_EQ(Level("NODE.B", 0x100), 0u);

    // NODE.A's tree without the module.
    Tree aWithoutModule;
    aWithoutModule.Register(0x100, 0x400, "kW");
    EXPECT_FALSE(Trace({0x100, kNode}, kNode, &aWithoutModule.list));
    EXPECT_EQ(Level(kNode, 0x400), 500u) << "a module is wanted as a module";
    // The register itself was found in this pass, so the module is the one thing left to fetch.
    EXPECT_EQ(missing.Entries(), 1u);

    a.Module(0x400, 516, {{0x10, "NODE.B"}});
    // The pass now gets through register and module and stops at the module's input, which belongs
    // to the other node.
    EXPECT_FALSE(Trace({0x100, kNode}, kNode, &a.list));
    EXPECT_EQ(Level("NODE.B", 0x10), 1u);
    EXPECT_EQ(missing.Entries(), 1u);

    // NODE.A's tree is not given this time. The pass relies on the cached register and module to
    // reach 0x10, whose module 0x40 is a power meter and makes NODE.B the source.
    SourceInfoRef source = Trace({0x100, kNode}, "NODE.B", &b.list);
    // The module's item is kept, so NODE.B's pass gets to the input.
    ASSERT_TRUE(source);
    EXPECT_TRUE(missing.IsEmpty());
    EXPECT_EQ(std::string(source->sourceName.Data()), "NODE.B");
    EXPECT_EQ(std::string(source->hostName.Data()), "NODE.B");
    // Both nodes of the path are named, although source and host are NODE.B alone.
    EXPECT_EQ(source->nodeNames.Entries(), 2u);
    EXPECT_TRUE(source->nodeNames.Contains(kNode));
    EXPECT_TRUE(source->nodeNames.Contains("NODE.B"));
    EXPECT_TRUE(LogTexts().empty());
}

// A module of this kind takes its name from its setup registers, so the search must not settle on
// a name while some of them are still outstanding.
TEST_F(TraversalTest, ImportModulesWaitForAllTheirSetupsAsRegisters)
{
    Tree tree;
    tree.Module(0x400, 548, {}, {0x20, 0x21, 0x22});
    tree.Register(0x20, 0x400, "Slave Addr", nullptr, "3");
    tree.Register(0x100, 0x400, "kW");
    EXPECT_FALSE(Trace(0x100, tree));
    // Even 0x20, which the tree holds, is asked for together with the two absent ones.
    EXPECT_EQ(Level(kNode, 0x20), 20u);
    EXPECT_EQ(Level(kNode, 0x21), 20u);
    EXPECT_EQ(Level(kNode, 0x22), 20u);

    // Requested as registers before but not delivered as such: logged and passed by.
    RequestedObjects requested;
    // Level 20 here says that the earlier request was made as a register. The pass then stops
    // waiting for 0x21 and 0x22, logs each and builds the name from 0x20, whose value 3 gives
    // Modbus.3.
    requested.levels[0x21] = 20;
    requested.levels[0x22] = 20;
    SourceInfoRef source = Trace({0x100, kNode}, kNode, &tree.list, &requested);
    ASSERT_TRUE(source);
    EXPECT_EQ(std::string(source->sourceName.Data()), "Modbus.3:NODE.A");
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{
                              "Requested 0x21@NODE.A as register but found different class in tree.",
                              "Requested 0x22@NODE.A as register but found different class in tree.",
                          }));
}

TEST_F(TraversalTest, ASetupThatIsNoRegisterGivesTheFallBackName)
{
    Tree tree;
    tree.Module(0x1234, 548, {}, {0x20});
    // The name matches a setup the search looks for, but the object is a module, so reading a
    // register value from it fails.
    tree.Module(0x20, 516).name = "Slave Addr";
    tree.Register(0x100, 0x1234, "kW");
    RequestedObjects requested;
    // Marking 0x20 as already requested keeps the pass from waiting for it again.
    requested.levels[0x20] = 20;
    SourceInfoRef source = Trace({0x100, kNode}, kNode, &tree.list, &requested);
    ASSERT_TRUE(source);
    EXPECT_EQ(std::string(source->sourceName.Data()), "Modbus(4660):NODE.A");
    // Two entries are expected in this order: one for the wrong class, then one for the name that
    // could not be built from it.
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{
                              "Requested 0x20@NODE.A as register but found different class in tree.",
                              "Unable to determine downstream source name. Not a register! Using Modbus(4660):NODE.A "
                              "as the source.",
                          }));
}

// Three separate failures share one log: no tree for the node, an object that was requested but is
// absent, and a module handle that turns out to be a register.
TEST_F(TraversalTest, FailedLookupsMakeTheOwnNodeTheSource)
{
    Tree tree;
    tree.Register(0x100, 0x400, "kW");
    tree.Register(0x400, 1, "not a module");

    // No tree for the register's node.
    ASSERT_TRUE(Trace({0x1a2b, kNode}, kNode, nullptr));
    EXPECT_EQ(std::string(Item({0x1a2b, kNode}).SourceName().Data()), "NODE.A");

    RequestedObjects requested;
    // An absent object counts as nonexistent once it has been requested at the level needed;
    // without this entry 0x101 would just be noted as missing.
    requested.levels[0x101] = 1;
    // Level 500 records that 0x400 was asked for as a module, so finding a register there is
    // final.
    requested.levels[0x400] = 500;
    ASSERT_TRUE(Trace({0x101, kNode}, kNode, &tree.list, &requested));
    ASSERT_TRUE(Trace({0x100, kNode}, kNode, &tree.list, &requested));
    EXPECT_EQ(std::string(Item({0x100, kNode}).HostName().Data()), "NODE.A");
    const std::string tail = " Choosing the host device (NODE.A) as the source.";
    // Entries come in the order of the passes above: 0x1a2b, 0x101, then 0x400 reached from 0x100.
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{
                              "Unable to complete search for downstream source. KYR object 0x1a2b@NODE.A does not "
                              "exist - unknown device." +
                                  tail,
                              "Unable to complete search for downstream source. KYR object 0x101@NODE.A does not "
                              "exist." +
                                  tail,
                              "Unable to complete search for downstream source. Requested 0x400@NODE.A as a module "
                              "but found different class in tree." +
                                  tail,
                          }));
    for (const auto& e : log_->Entries()) {
        EXPECT_EQ(e.priority, 63);
        EXPECT_EQ(e.eventCode, 301);
    }
}

// A module without inputs ends the path as an ordinary result, with no log entry.
TEST_F(TraversalTest, AnUnconnectedInputIsItsNodesSource)
{
    Tree tree;
    tree.Module(0x400, 516);
    tree.Register(0x100, 0x400, "kW");
    SourceInfoRef source = Trace(0x100, tree);
    ASSERT_TRUE(source);
    EXPECT_EQ(std::string(source->sourceName.Data()), "NODE.A");
    EXPECT_TRUE(LogTexts().empty());

    Context context{kNode, &tree.list, nullptr, &missing, &cache, nullptr};
    // Handle zero stands for no connection, so the named node is the source, even though the
    // context is that of another node.
    source = GetSourceInfo({0, "NODE.C"}, context, nullptr);
    EXPECT_EQ(std::string(source->sourceName.Data()), "NODE.C");
    EXPECT_EQ(std::string(source->hostName.Data()), "NODE.C");
    // A nonzero handle needs a node to be looked up on; without one the call throws.
    EXPECT_THROW(GetSourceInfo({5, ""}, context, nullptr), QOXmsg);
}

// R0 -> M1 -> R1 -> M2 ... -> M<modules>, the last a power meter; each module's node
// alternates so the path's nodes are all named. Registers and modules of one tree.
void BuildChain(Tree& tree, uint32_t modules)
{
    // With two modules this gives register 0x100 under module 0x401, whose input is 0x101, and
    // register 0x101 under the power meter 0x402. Every link lies on NODE.A.
    for (uint32_t i = 0; i < modules; ++i) {
        tree.Register(0x100 + i, 0x400 + i + 1, "link");
        if (i + 1 == modules) {
            tree.Module(0x400 + i + 1, 501);
        } else {
            tree.Module(0x400 + i + 1, 516, {{0x100 + i + 1, kNode}});
        }
    }
}

TEST_F(TraversalTest, AChainAtTheModuleLimitPasses)
{
    Tree tree;
    // Modules 0x401 to 0x40a make ten, the longest path that still succeeds.
    BuildChain(tree, 10);
    SourceInfoRef source = Trace(0x100, tree);
    ASSERT_TRUE(source);
    EXPECT_EQ(std::string(source->sourceName.Data()), "NODE.A");
    // The empty log is what tells this from a failed search, since both give NODE.A as the source.
    EXPECT_TRUE(LogTexts().empty());
}

TEST_F(TraversalTest, OneModuleMoreFailsWithOneEntry)
{
    Tree tree;
    // Registers now run to 0x10a and modules to 0x40b, one past the limit.
    BuildChain(tree, 11);
    SourceInfoRef source = Trace(0x100, tree);
    ASSERT_TRUE(source);
    EXPECT_EQ(std::string(source->sourceName.Data()), "NODE.A");
    // One entry for the whole path: the items nearer the start take over the source chosen at the
    // failure without logging it again.
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{
                              "Unable to complete search for downstream source. Traversed an inordinate number of "
                              "modules. Choosing the host device (NODE.A) as the source.",
                          }));
    // The register whose module would be the eleventh took its own node.
    EXPECT_TRUE(Item({0x10a, kNode}).IsKnown());
}

TEST_F(TraversalTest, ALoopEndsAtTheRegister)
{
    Tree tree;
    // The module's input is the very register that belongs to it, so the path is 0x100, 0x400,
    // 0x100 and ends at the second visit.
    tree.Module(0x400, 516, {{0x100, kNode}});
    tree.Register(0x100, 0x400, "kW");
    SourceInfoRef source = Trace(0x100, tree);
    ASSERT_TRUE(source);
    EXPECT_EQ(std::string(source->sourceName.Data()), "NODE.A");
    EXPECT_EQ(std::string(source->hostName.Data()), "NODE.A");
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{
                              "Unable to complete search for downstream source. There is a circular reference in "
                              "the tree. Choosing the host device (NODE.A) as the source.",
                          }));
    // The module keeps the same source: a second register of it needs no new search.
    tree.Register(0x101, 0x400, "kvar");
    ASSERT_TRUE(Trace(0x101, tree));
    EXPECT_EQ(std::string(Item({0x101, kNode}).SourceName().Data()), "NODE.A");
    // The count is still the one entry from the first pass, which shows that the cached module was
    // used and the loop not walked again.
    EXPECT_EQ(log_->Entries().size(), 1u);
}

// Modules of class 541 give their inputs' common source, or their own node when the inputs differ.
TEST_F(TraversalTest, ArithmeticPassesOnTheSourceItsInputsAgreeOn)
{
    Tree b;
    b.Register(0x10, 0x40, "kW 1", "kW 1 @ Feeder 3");
    b.Register(0x11, 0x40, "kW 2", "kW 2 @ Feeder 3");
    b.Register(0x12, 0x40, "kW 3", "kW 3 @ Feeder 4");
    // The last three inputs are not followed.
    const std::vector<CompleteObjectHandle> agree = {{0x10, "NODE.B"}, {0x11, "NODE.B"}, {0, ""},
                                                     {9, ""},          {9, ""},          {9, ""}};
    Tree a;
    a.Module(0x400, 541, agree);
    a.Register(0x100, 0x400, "sum");
    // With five inputs and the last three left out, 0x10 and 0x12 are compared. Feeder 3 and
    // Feeder 4 differ, so NODE.A is the source.
    a.Module(0x401, 541, {{0x10, "NODE.B"}, {0x12, "NODE.B"}, {9, ""}, {9, ""}, {9, ""}});
    a.Register(0x101, 0x401, "difference");

    EXPECT_FALSE(Trace(0x100, a));
    EXPECT_EQ(Level("NODE.B", 0x10), 1u);
    EXPECT_EQ(Level("NODE.B", 0x11), 1u);
    EXPECT_EQ(Level(kNode, 9), 0u);
    SourceInfoRef source = Trace({0x100, kNode}, "NODE.B", &b.list);
    ASSERT_TRUE(source);
    EXPECT_EQ(std::string(source->sourceName.Data()), "Feeder 3");
    // The source name comes from NODE.B, but the host stays the node of the arithmetic module.
    EXPECT_EQ(std::string(source->hostName.Data()), "NODE.A");
    EXPECT_EQ(source->nodeNames.Entries(), 2u);

    // 0x10 is known from the first module's search, so this pass waits for 0x12.
    EXPECT_FALSE(Trace(0x101, a));
    source = Trace({0x101, kNode}, "NODE.B", &b.list);
    ASSERT_TRUE(source);
    EXPECT_EQ(std::string(source->sourceName.Data()), "NODE.A");
    EXPECT_TRUE(LogTexts().empty());
}

TEST_F(TraversalTest, ArithmeticOverThreeNodesIsItsOwnSource)
{
    Tree a;
    // NODE.A with NODE.B and NODE.C makes three nodes. That ends the search at once, without
    // waiting for either input.
    a.Module(0x400, 541, {{0x10, "NODE.B"}, {0x10, "NODE.C"}, {9, ""}, {9, ""}, {9, ""}});
    a.Register(0x100, 0x400, "sum");
    // Three inputs less the three not followed leave none, so this module is its own node's source
    // as well.
    a.Module(0x401, 541, {{0x10, ""}, {9, ""}, {9, ""}});
    a.Register(0x101, 0x401, "short");
    SourceInfoRef source = Trace(0x100, a);
    ASSERT_TRUE(source);
    EXPECT_EQ(std::string(source->sourceName.Data()), "NODE.A");
    EXPECT_EQ(source->nodeNames.Entries(), 1u);
    EXPECT_TRUE(missing.IsEmpty()) << "what the stopped search missed is not requested";

    source = Trace(0x101, a);
    ASSERT_TRUE(source);
    EXPECT_EQ(std::string(source->sourceName.Data()), "NODE.A");
    EXPECT_TRUE(LogTexts().empty());
}

TEST_F(TraversalTest, AveragingFollowsThePairedInput)
{
    Tree a;
    a.Register(0x10, 0x40, "kW 1", "kW 1 @ Feeder 1");
    a.Register(0x11, 0x40, "kW 2", "kW 2 @ Feeder 2");
    // An output takes the input at the same position: 0x101 is second and follows 0x11 to Feeder
    // 2, 0x100 is first and follows 0x10. Output 0x102 is third and has no partner among two
    // inputs, so its search fails.
    a.Module(0x400, 592, {{0x10, ""}, {0x11, ""}}, {}, {0x100, 0x101, 0x102});
    a.Register(0x100, 0x400, "avg 1");
    a.Register(0x101, 0x400, "avg 2");
    a.Register(0x102, 0x400, "avg 3");
    ASSERT_TRUE(Trace(0x101, a));
    EXPECT_EQ(std::string(Item({0x101, kNode}).SourceName().Data()), "Feeder 2");
    // The module item is already cached from the previous pass, yet must give another source for
    // this output.
    ASSERT_TRUE(Trace(0x100, a));
    EXPECT_EQ(std::string(Item({0x100, kNode}).SourceName().Data()), "Feeder 1");
    ASSERT_TRUE(Trace(0x102, a));
    EXPECT_EQ(std::string(Item({0x102, kNode}).SourceName().Data()), "NODE.A");
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{
                              "Unable to complete search for downstream source. Unable to identify Averaging Module "
                              "input. Choosing the host device (NODE.A) as the source.",
                          }));
}

// The text is cut at the first at sign and both halves are trimmed; `text` and `source` are
// changed in place.
TEST_F(TraversalTest, SplitSourceTrimsSpacesOnly)
{
    QOString text = "  kW \t@  Feeder 3  ";
    QOString source;
    SplitSource(text, source, "N");
    // Trimming from the right stops at the tab, so the space before it stays too.
    EXPECT_EQ(std::string(text.Data()), "kW \t");
    EXPECT_EQ(std::string(source.Data()), "Feeder 3");
    text = "no source";
    source = "kept";
    // Without an at sign neither argument is touched, so a source set earlier survives.
    SplitSource(text, source, "N");
    EXPECT_EQ(std::string(text.Data()), "no source");
    EXPECT_EQ(std::string(source.Data()), "kept");
    text = "a@b@c";
    SplitSource(text, source, "N");
    EXPECT_EQ(std::string(text.Data()), "a");
    // Later at signs belong to the source.
    EXPECT_EQ(std::string(source.Data()), "b@c");
}

} // namespace
