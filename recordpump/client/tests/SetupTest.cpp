// A node's setup: the tree states, the setup reads of the polling request, the
// answers to them, the data selector and the reports of a tree retrieval.
#include <suite.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <com/classregistry.h>
#include <suite/DataSelector.h>

#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "qodl/QODiagnostic.h"
#include "recordpump/client/Arbwatch.h"
#include "recordpump/client/ClientDiagnostics.h"
#include "recordpump/client/ClientSettings.h"
#include "recordpump/client/LocalKYRRequest.h"
#include "recordpump/client/NodeManager.h"
#include "testing/ManualClock.h"
#include "tools/utils/SynchronizationMessagesDC.h"

namespace
{

// A manager that does nothing by itself: starting, the dirty notice and the creation of a
// retrieval are stubbed out. The tests play the polling and retrieval threads by calling the
// response and report methods directly, which makes each state change traceable to one call.
class SetupManager : public NodeManager
{
public:
    explicit SetupManager(const QOString& node) : NodeManager(node), poll_(new LocalKYRRequest(node)) {}
    void Start() override {}
    void NotifyTreeDirty() override {}
    // Hands out the same request each time, so the setup reads the manager adds to it can be
    // counted afterwards through PollStatements().
    KYRRequest* GetLockOwner() override { return poll_.Get(); }
    KYRRequest* NewRequest() override { return new LocalKYRRequest(nodeName_); }
    TreeRetrievalThread* NewTreeRetrieval() override { return nullptr; }
    // Opens the protected fields to the tests. Writers here hold FieldLock() while they change
    // them.
    Fields& State() { return fields_; }

private:
    IRefPtr<KYRRequest> poll_;
};

NodeManager* MakeSetupManager(const QOString& node)
{
    return new SetupManager(node);
}

// A tree with the aggregate count on handle 2 and the factory module on 3 with the
// given number of setup registers (16.., device type on 16, serial number on 20).
std::unique_ptr<ObjList> MakeTree(uint32_t count, size_t setups, const char* type = "\"T1\"",
                                  const char* serial = "\"S1\"")
{
    // The registers on 16 and 20 are inserted whatever the number of setups; the module's list
    // decides whether they count. Five setups list 16 to 20 and so include the serial number,
    // while four end at 19 and leave it out.
    auto tree = std::make_unique<ObjList>();
    auto* manager = new ManagerObj(2, 1, 0, "Manager");
    manager->aggregateSetupCounter = count;
    tree->Insert(2, manager);
    auto* module = new ModuleObj(3, 2, 2, "Factory");
    module->setups = std::make_unique<std::vector<uint32_t>>();
    for (size_t i = 0; i < setups; ++i) {
        module->setups->push_back(uint32_t(16 + i));
    }
    tree->Insert(3, module);
    // The value text is the printed form, with its quotes. The manager is expected to keep the
    // bare text, T1 and not "T1" in quotes.
    tree->Insert(16, new RegisterObj(16, 47, 3, "Type", type));
    tree->Insert(20, new RegisterObj(20, 47, 3, "Serial", serial));
    return tree;
}

// Collects the notifications a manager posts.
class Listener : public PTView
{
public:
    void Update(PTModel*, PTModel::Message* message) override
    {
        names.push_back(message->Name());
        if (message->Name() == NodeManager::kCleanTree) {
            auto* clean = static_cast<NodeManager::CleanTree*>(message);
            // The number is copied during the notification because the batch is freed once the
            // tree has been processed. A message without a batch gives 0.
            cleanHandles = clean->Requested() ? clean->Requested()->levels.size() : 0;
            if (dirtyOnClean) {
                // Marks the tree dirty from inside the notification, which puts the change in the
                // middle of TreeRetrieved. The cast holds because this listener is added to node
                // managers only.
                static_cast<NodeManager*>(message->Subject())->MarkTreeDirty();
            }
        }
    }
    std::vector<std::string> names;
    size_t cleanHandles = 0;
    bool dirtyOnClean = false;
};

class SetupTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        RegisterSuiteComponents();
        ResetClientShutdownForTesting();
        RegisterClientDiagnostics("");
        // The diagnostics are redirected before the manager is looked up, so its output lands in
        // out_, where the tests search it.
        GetClientSubsystemDiagnostics().SetLocal(&out_);
        ref_ = NodeManager::Lookup("N1", MakeSetupManager);
        // The cast relies on MakeSetupManager having made this manager. If a manager for "N1" of
        // another type were still held elsewhere, Lookup could return that one and the cast would
        // be wrong.
        manager_ = static_cast<SetupManager*>(ref_.Get());
        manager_->AddView(&listener_);
    }
    void TearDown() override
    {
        // The view goes first, while ref_ still holds the manager. The diagnostics are then
        // detached from out_, which dies with the fixture, and the watch bits 1, 2 and 4 (together
        // 7) are cleared for the next test.
        manager_->RemoveView(&listener_);
        ref_.Reset();
        GetClientSubsystemDiagnostics().SetLocal(nullptr);
        NodeManager::SetWatchFlagsForAll(7, false);
    }
    // A result of the given kind delivered to the setup-count read.
    void AnswerCount(uint32_t count)
    {
        // The value is built inside the blob on the stack, so it is valid only during the call.
        // Handle 2 is that of the manager object in MakeTree.
        RegisteredMemoryBlob blob;
        manager_->OnSetupCountResponse(2, 100, nullptr, new (&blob) UnsignedType(count, &blob));
    }
    void AnswerException(uint32_t code)
    {
        RegisteredMemoryBlob blob;
        // The exception needs a value to refer to, and both must live in the same blob until the
        // response has been handled.
        auto* zero = new (&blob) UnsignedType(0, &blob);
        manager_->OnSetupCountResponse(2, 100, nullptr, new (&blob) ExceptionType(code, *zero, &blob));
    }
    // Gives 3 when the count, the device type and the serial number are read, 1 when it is the
    // count alone, and 0 without a tree.
    size_t PollStatements() { return manager_->GetLockOwner()->StatementCount(); }

    testing::ManualClock clock_;
    std::ostringstream out_;
    NodeManager::Reference ref_;
    SetupManager* manager_ = nullptr;
    Listener listener_;
};

// The trees and count answers are relative to the starting count of 7: the "Same" events and Tree
// repeat it, and the "Other" ones bring 8.
enum class Event
{
    Tree,
    OtherCountTree,
    NoTree,
    SameCount,
    OtherCount,
    MarkDirty,
};

struct StateCase
{
    const char* name;
    // As the table uses them: 0 is unknown, 1 dirty, 2 scheduled for retrieval, 3 clean, and 4 a
    // setup learned from a tree but not yet confirmed by a count answer.
    uint16_t before;
    Event event;
    uint16_t after;
    // Tells whether the "TREE IS DIRTY!!!" line is written, which is not the same as ending in
    // state 1. A different count answer leads to 1 without the line, and a tree with a different
    // count writes it but stays at 3.
    bool reportsDirty;
};

// GoogleTest prints a parameter through this function; without it a failing row would appear as
// bytes.
void PrintTo(const StateCase& row, std::ostream* os)
{
    *os << row.name;
}

class TreeStates : public SetupTest, public ::testing::WithParamInterface<StateCase>
{
};

TEST_P(TreeStates, MoveAsTheTableSays)
{
    const StateCase& row = GetParam();
    // Teaches the manager a count of 7, type T1 and serial S1, so each event is compared with a
    // known setup even in the rows that start from state 0. The output is then emptied, since only
    // the event's own report counts.
    manager_->ProcessSetup(MakeTree(7, 5).get());
    out_.str("");
    {
        CriticalSectionDR::Acquire guard(manager_->FieldLock());
        // Forces the starting state directly, as reaching 2, for instance, would need a retrieval
        // to be scheduled. The lock is released at the end of the block, before the event runs.
        manager_->State().treeState = row.before;
    }
    switch (row.event) {
    case Event::Tree:
        manager_->ProcessSetup(MakeTree(7, 5).get());
        break;
    case Event::OtherCountTree:
        manager_->ProcessSetup(MakeTree(8, 5).get());
        break;
    case Event::NoTree:
        manager_->ProcessSetup(nullptr);
        break;
    case Event::SameCount:
        AnswerCount(7);
        break;
    case Event::OtherCount:
        AnswerCount(8);
        break;
    case Event::MarkDirty:
        manager_->MarkTreeDirty();
        break;
    }
    EXPECT_EQ(manager_->GetTreeState(), row.after);
    // Checked in both directions: a report that is missing and a report too many both fail the
    // row.
    EXPECT_EQ(out_.str().find("TREE IS DIRTY!!!") != std::string::npos, row.reportsDirty) << out_.str();
}

// The same change, 7 to 8, has two outcomes. Found in a new tree, it leaves state 3, since the
// tree just received is up to date. Found by a count answer, it leads to 1, since the tree held is
// now old. A mark while 2 is in force is ignored, so a scheduled retrieval is not lost.
const StateCase kStateCases[] = {
    {"FirstTreeLearnsTheSetup", 0, Event::Tree, 4, false},
    {"TreeWithoutListIsUnknown", 3, Event::NoTree, 0, true},
    {"DirtyTreeRetrievedIsClean", 1, Event::Tree, 3, false},
    {"ScheduledTreeRetrievedIsClean", 2, Event::Tree, 3, false},
    {"LearnedSetupStaysOnTree", 4, Event::Tree, 4, false},
    {"ChangedCountInTreeIsReported", 3, Event::OtherCountTree, 3, true},
    {"FirstCountAnswerCleans", 4, Event::SameCount, 3, false},
    {"OtherCountAnswerDirties", 4, Event::OtherCount, 1, false},
    {"CleanStaysOnSameCount", 3, Event::SameCount, 3, false},
    {"CleanDirtiesOnOtherCount", 3, Event::OtherCount, 1, false},
    {"ScheduledStaysScheduled", 2, Event::MarkDirty, 2, false},
    {"UnknownBecomesDirty", 0, Event::MarkDirty, 1, false},
};

// GoogleTest needs names that are unique and free of spaces or punctuation, which is why the rows
// are named in one word.
INSTANTIATE_TEST_SUITE_P(Setup, TreeStates, ::testing::ValuesIn(kStateCases),
                         [](const ::testing::TestParamInfo<StateCase>& info) { return info.param.name; });

TEST_F(SetupTest, TheSetupIsReadFromTheTreeAndItsReadsBuiltOnce)
{
    manager_->ProcessSetup(MakeTree(7, 5).get());
    EXPECT_EQ(manager_->GetAggregateSetupCount(), 7);
    EXPECT_EQ(manager_->GetDeviceTypeHandle(), 16u);
    EXPECT_EQ(manager_->GetSerialNumberHandle(), 20u);
    EXPECT_EQ(std::string(manager_->GetDeviceType().Data()), "T1") << "the text, not its printed form";
    EXPECT_EQ(std::string(manager_->GetSerialNumber().Data()), "S1");
    // One statement each for the count, the device type and the serial number.
    EXPECT_EQ(PollStatements(), 3u);
    manager_->ProcessSetup(MakeTree(7, 5).get());
    EXPECT_EQ(PollStatements(), 3u) << "same handles: the reads stay";
    EXPECT_EQ(out_.str(), "") << "same setup: nothing to report";
    // With four setups the list ends at 19, so the serial number's handle is not in it. The device
    // type is dropped too, although handle 16 is still listed, and both texts and the handle are
    // cleared.
    manager_->ProcessSetup(MakeTree(7, 4).get());
    EXPECT_EQ(PollStatements(), 1u) << "four setups: only the count is read";
    EXPECT_EQ(manager_->GetDeviceTypeHandle(), 0u);
    EXPECT_EQ(manager_->GetDeviceType(), QOString());
    EXPECT_EQ(manager_->GetSerialNumber(), QOString());
    manager_->ProcessSetup(nullptr);
    EXPECT_EQ(PollStatements(), 0u) << "no tree: no reads";
}

TEST_F(SetupTest, AChangedDeviceTypeIsReportedWithBothTexts)
{
    // The first tree sets the values to compare with. The second changes the count from 7 to 9 and
    // the type from T1 to T2 but keeps the serial number, so the report must name two differences
    // and leave out the third.
    manager_->ProcessSetup(MakeTree(7, 5).get());
    ASSERT_EQ(manager_->GetTreeState(), 4u);
    const std::string before = manager_->GetDeviceType().Data();
    manager_->ProcessSetup(MakeTree(9, 5, "\"T2\"").get());
    const std::string after = manager_->GetDeviceType().Data();
    EXPECT_NE(out_.str().find("N1: TREE IS DIRTY!!! Setup count: 9 from 7 Device type: '" + after + "' from '" +
                              before + "'"),
              std::string::npos)
        << out_.str();
    EXPECT_EQ(out_.str().find("Serial number"), std::string::npos);
    // The tally covers both trees, so it also shows that the first one, with nothing known before
    // it, adds no second notice.
    EXPECT_EQ(std::count(listener_.names.begin(), listener_.names.end(), std::string(NodeManager::kDirtyTree)), 1);
}

TEST_F(SetupTest, DeviceTypeAndSerialAnswersCompareWithTheStoredTexts)
{
    manager_->ProcessSetup(MakeTree(7, 5).get());
    // A matching count moves state 4 to 3, so that the later fall to 1 can be put down to the
    // serial number answer.
    AnswerCount(7);
    ASSERT_EQ(manager_->GetTreeState(), 3u);
    RegisteredMemoryBlob blob;
    // The answer is made from a register with the same printed text, quotes included, so the
    // comparison must be between the texts and not their printed forms.
    RegisterObj same(16, 47, 3, "Type", "\"T1\"");
    manager_->OnDeviceTypeResponse(16, 21, nullptr, same.MakeValue(&blob));
    RegisterObj serial(20, 47, 3, "Serial", "\"S1\"");
    manager_->OnSerialNumberResponse(20, 21, nullptr, serial.MakeValue(&blob));
    EXPECT_EQ(manager_->GetTreeState(), 3u);
    NodeManager::SetWatchFlags("N1", 4, true);
    // A boolean cannot equal the stored text, so it counts as a change and marks the tree dirty.
    // The message is written because bit 4 was set just before.
    manager_->OnSerialNumberResponse(20, 21, nullptr, new (&blob) BooleanType(1, &blob));
    EXPECT_EQ(manager_->GetTreeState(), 1u);
    EXPECT_NE(out_.str().find(": serial number response\tunexpected return type "), std::string::npos) << out_.str();
}

struct StatusCase
{
    const char* name;
    uint16_t before;
    // Signed, though exception codes are passed on as uint32_t, so that -1 is free to select the
    // boolean answer.
    int exceptionCode; // -1: a boolean answer
    uint16_t after;
};

void PrintTo(const StatusCase& row, std::ostream* os)
{
    *os << row.name;
}

class CountFailures : public SetupTest, public ::testing::WithParamInterface<StatusCase>
{
};

TEST_P(CountFailures, SetTheCommStatus)
{
    const StatusCase& row = GetParam();
    {
        // No tree is processed here. State 4 is set by hand so that the test can also see the
        // answer move it to 3.
        CriticalSectionDR::Acquire guard(manager_->FieldLock());
        manager_->State().commStatus = row.before;
        manager_->State().treeState = 4;
    }
    if (row.exceptionCode < 0) {
        RegisteredMemoryBlob blob;
        manager_->OnSetupCountResponse(2, 100, nullptr, new (&blob) BooleanType(1, &blob));
    } else {
        AnswerException(uint32_t(row.exceptionCode));
    }
    EXPECT_EQ(manager_->GetCommStatus(), row.after);
    // This holds for exceptions and wrongly typed answers. A proper count that differs takes 4 to
    // 1 instead, as the OtherCountAnswerDirties row shows.
    EXPECT_EQ(manager_->GetTreeState(), 3u) << "state 4 becomes 3 on any answer";
}

// Exception 11 depends on what went before: from 0 or 2 it gives 11, but from 4, where the node
// had been answering, it gives 12. Any other answer tried here gives 4, even after 11, because the
// node did reply.
const StatusCase kStatusCases[] = {
    {"PendingBecomesInvalidPassword", 0, 11, 11}, {"ExpiredBecomesInvalidPassword", 2, 11, 11},
    {"InvalidPasswordStays", 11, 11, 11},         {"AliveBecomesPasswordChanged", 4, 11, 12},
    {"OtherExceptionIsAlive", 0, 5, 4},           {"OtherTypeIsAliveEvenAfterPassword", 11, -1, 4},
};

INSTANTIATE_TEST_SUITE_P(Setup, CountFailures, ::testing::ValuesIn(kStatusCases),
                         [](const ::testing::TestParamInfo<StatusCase>& info) { return info.param.name; });

TEST_F(SetupTest, AnUnexpectedCountAnswerIsWatchedUnderBitFour)
{
    NodeManager::SetWatchFlags("N1", 4, true);
    AnswerException(5);
    // The text names the handle in hexadecimal and the node, 0x2@N1, for the handle passed by
    // AnswerException.
    EXPECT_NE(out_.str().find("0x2@N1: aggregate count response  \t unexpected return type "), std::string::npos)
        << out_.str();
}

// The selector's answer, set by each test.
struct SelectorScript
{
    HRESULT result = S_OK;
    uint32_t number = 0;
    VARTYPE type = VT_EMPTY;
    double value = 0.0;
    int calls = 0;
};
// Global because the selector is created through its registered class, so a test has no pointer to
// the object to set it up with. The fixture resets it before each test.
SelectorScript g_selector;

class ScriptedSelector : public ComPlatform::Object<IDataSelector>
{
public:
    HRESULT Select(BSTR, uint32_t* number, VARIANT* value) override
    {
        ++g_selector.calls;
        *number = g_selector.number;
        // Type, number and value are filled in even when the result is a failure. That lets the
        // E_FAIL row show that the manager ignores them rather than merely finding them unchanged.
        value->vt = g_selector.type;
        if (g_selector.type == VT_R8) {
            value->dblVal = g_selector.value;
        }
        return g_selector.result;
    }
};

struct SelectorCase
{
    const char* name;
    HRESULT result;
    uint32_t number;
    VARTYPE type;
    double value;
    uint16_t after;
};

void PrintTo(const SelectorCase& row, std::ostream* os)
{
    *os << row.name;
}

// Stands apart from SetupTest: no tree is processed, so the manager's count is still 0 and a count
// answer of 0 is no change. What moves the state can then only be the selector.
class Selector : public ::testing::TestWithParam<SelectorCase>
{
protected:
    void SetUp() override
    {
        RegisterSuiteComponents();
        g_selector = SelectorScript();
        // Registered before the manager is looked up, so the selector is there whenever the
        // manager first asks for it.
        cookie_ = ComPlatform::RegisterClass(kClsid, kDataSelectorProgId, ComPlatform::FactoryOf<ScriptedSelector>());
        ref_ = NodeManager::Lookup("N1", MakeSetupManager);
        manager_ = static_cast<SetupManager*>(ref_.Get());
        CriticalSectionDR::Acquire guard(manager_->FieldLock());
        // Starts from clean, the state in which a change shows as 1 and no change as 3.
        manager_->State().treeState = 3;
    }
    void TearDown() override
    {
        // The manager is let go before the class is revoked, the reverse of the order in SetUp.
        ref_.Reset();
        ComPlatform::RevokeClass(cookie_);
    }
    void AnswerSameCount()
    {
        RegisteredMemoryBlob blob;
        manager_->OnSetupCountResponse(2, 100, nullptr, new (&blob) UnsignedType(0, &blob));
    }
    static constexpr CLSID kClsid = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};
    // Starts 150000 ms before a 32-bit tick count wraps, so an advance of 299999 leaves the low 32
    // bits at 149999.
    testing::ManualClock clock_{0x100000000ull - 150000};
    DWORD cookie_ = 0;
    NodeManager::Reference ref_;
    SetupManager* manager_ = nullptr;
};

TEST_P(Selector, ChangesMarkTheTreeDirty)
{
    const SelectorCase& row = GetParam();
    g_selector.result = row.result;
    g_selector.number = row.number;
    g_selector.type = row.type;
    g_selector.value = row.value;
    AnswerSameCount();
    // Makes sure the selector was really asked; otherwise the rows that expect 3 would pass
    // without testing a thing.
    EXPECT_EQ(g_selector.calls, 1);
    EXPECT_EQ(manager_->GetTreeState(), row.after);
}

// The first answer is compared with 0 and 0.0, and an empty value counts as 0.0, so the first two
// rows change nothing. NaN is unequal to every number, itself included, and therefore always reads
// as a change.
const SelectorCase kSelectorCases[] = {
    {"SameAnswer", S_OK, 0, VT_EMPTY, 0.0, 3},
    {"SameValueAsNumber", S_OK, 0, VT_R8, 0.0, 3},
    {"ChangedNumber", S_OK, 1, VT_EMPTY, 0.0, 1},
    {"ChangedValue", S_OK, 0, VT_R8, 2.5, 1},
    {"NotANumberAlwaysDiffers", S_OK, 0, VT_R8, std::numeric_limits<double>::quiet_NaN(), 1},
    {"FailedCallChangesNothing", E_FAIL, 5, VT_R8, 2.5, 3},
};

INSTANTIATE_TEST_SUITE_P(Setup, Selector, ::testing::ValuesIn(kSelectorCases),
                         [](const ::testing::TestParamInfo<SelectorCase>& info) { return info.param.name; });

using SelectorTiming = Selector;

// The alias borrows the fixture of the parameterized tests for a plain test. There is no parameter
// here, so GetParam() must not be called.
TEST_F(SelectorTiming, AsksAtMostOnceIn300000MsAcrossTheTickWrap)
{
    AnswerSameCount();
    EXPECT_EQ(g_selector.calls, 1);
    clock_.Advance(299999); // wraps
    AnswerSameCount();
    clock_.Advance(300000);
    AnswerSameCount();
    EXPECT_EQ(g_selector.calls, 1);
    clock_.Advance(1);
    AnswerSameCount();
    EXPECT_EQ(g_selector.calls, 2);
    // The script still gives number 0 and an empty value, so asking again finds no change.
    EXPECT_EQ(manager_->GetTreeState(), 3u);
}

// Reports of a retrieval.

TreeRetrievalThread* const kCurrent = reinterpret_cast<TreeRetrievalThread*>(0x1000);
// Neither pointer leads to an object; they are identities to compare with the current retrieval.
// Code under these tests must not dereference them.
TreeRetrievalThread* const kStale = reinterpret_cast<TreeRetrievalThread*>(0x2000);

class Retrieval : public SetupTest
{
protected:
    void SetUp() override
    {
        SetupTest::SetUp();
        manager_->SetComments(QOString()); // the comment table outlives managers
        Uint32Set handles;
        // The two handles form the single batch that the tests below take, time out or receive.
        handles.Insert(0x10);
        handles.Insert(0x11);
        manager_->RequestObjects(&handles);
        // Both steps are needed: the first enters the request in a table reached through static
        // methods, and the second makes kCurrent the retrieval whose reports this manager accepts.
        NodeManager::EnterTreeRequest(kCurrent, "Site");
        manager_->AttachTreeRetrieval(kCurrent, 5);
    }
    void TearDown() override
    {
        // A test may end with the request still entered. The table does not belong to one manager,
        // so an entry left behind could reach the next test.
        NodeManager::ReleaseTreeRequest(kCurrent);
        SetupTest::TearDown();
    }
};

TEST_F(Retrieval, ARetrievedBatchIsPostedWithItsHandlesAndFreed)
{
    // Taking the batch has to come before the report: TreeRetrieved posts and frees the batch that
    // was taken, not those still waiting.
    ASSERT_NE(manager_->TakeRequestedObjects(kCurrent), nullptr);
    // An old comment shows that a successful retrieval clears it and does not just leave it empty.
    manager_->SetComments("old");
    auto tree = MakeTree(7, 5);
    manager_->TreeRetrieved(tree.get(), nullptr, kCurrent);
    EXPECT_EQ(listener_.cleanHandles, 2u);
    EXPECT_EQ(manager_->GetComments(), QOString());
    EXPECT_EQ(manager_->GetTreeState(), 4u);
    EXPECT_EQ(manager_->GetRequestedObjectCount(), 0) << "the batch is freed";
    EXPECT_EQ(manager_->TakeRequestedObjects(kCurrent), nullptr) << "nothing left: complete";
    EXPECT_EQ(NodeManager::FindTreeRequest(kCurrent), nullptr);
}

struct WatchCase
{
    const char* name;
    uint32_t bits;
    // Must be the complete end of the output, since the test compares it with the last characters
    // written.
    const char* line; // null: nothing written
};

void PrintTo(const WatchCase& row, std::ostream* os)
{
    *os << row.name;
}

class RetrievalWatch : public Retrieval, public ::testing::WithParamInterface<WatchCase>
{
};

TEST_P(RetrievalWatch, NamesTheReceivedHandlesUnderBitTwo)
{
    const WatchCase& row = GetParam();
    manager_->TakeRequestedObjects(kCurrent);
    NodeManager::SetWatchFlags("N1", row.bits, true);
    manager_->TreeRetrieved(MakeTree(7, 5).get(), nullptr, kCurrent);
    const std::string text = out_.str();
    if (row.line == nullptr) {
        EXPECT_EQ(text.find("received requested kyrs"), std::string::npos) << text;
    } else {
        // Comparing the end, and not searching, tells the rows apart: "received requested kyrs:"
        // is also the start of the line with handles, so a search would pass when bit 1 wrongly
        // added them. The size check keeps the subtraction below from wrapping.
        const std::string line = row.line;
        ASSERT_GE(text.size(), line.size());
        EXPECT_EQ(text.substr(text.size() - line.size()), line) << "the last line, and all of it";
    }
}

// The handles 0x10 and 0x11 are written in hexadecimal without a prefix, hence 10 11. Bit 1 alone
// gives the line with nothing after the colon.
const WatchCase kWatchCases[] = {
    {"Off", 0, nullptr},
    {"TreeBitGivesTheLineOnly", 1, "N1: received requested kyrs:"},
    {"KyrsBitAddsTheHandles", 2, "N1: received requested kyrs: 10 11"},
    {"SetupBitWritesNothing", 4, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Setup, RetrievalWatch, ::testing::ValuesIn(kWatchCases),
                         [](const ::testing::TestParamInfo<WatchCase>& info) { return info.param.name; });

TEST_F(Retrieval, ANodeWithoutTreeGetsItsCommentAndAnUnknownSetup)
{
    manager_->TakeRequestedObjects(kCurrent);
    // A null tree is an answer, not a failure: the state returns to unknown and the comment says
    // why, but the batch is still posted with its two handles, so views waiting for them are told.
    manager_->TreeRetrieved(nullptr, nullptr, kCurrent);
    EXPECT_EQ(manager_->GetComments(), QOString("Node does not exist"));
    EXPECT_EQ(manager_->GetTreeState(), 0u);
    EXPECT_EQ(listener_.cleanHandles, 2u);
}

TEST_F(Retrieval, AConfigurationChangeWhileProcessingRetriesTheRequestIn10s)
{
    // The listener marks the tree dirty while CleanTree is being posted, so TreeRetrieved has to
    // notice the change after its notification returns.
    listener_.dirtyOnClean = true;
    manager_->TakeRequestedObjects(kCurrent);
    const uint32_t now = ClientSecondsSince1970();
    manager_->TreeRetrieved(MakeTree(7, 5).get(), nullptr, kCurrent);
    EXPECT_EQ(manager_->GetComments(), QOString("Configuration changed while processing tree"));
    EXPECT_EQ(manager_->State().treeRetryTime, now + 10);
    // Both the manager's retrieval and the entry in the request table are gone, which leaves room
    // for a new retrieval when the 10 seconds are over.
    EXPECT_EQ(manager_->State().treeRetrieval, nullptr);
    EXPECT_EQ(NodeManager::FindTreeRequest(kCurrent), nullptr);
}

TEST_F(Retrieval, ReportsOfAStaleRetrievalChangeNothing)
{
    manager_->TakeRequestedObjects(kCurrent);
    // The tree is a good one, but the pointer is not the attached retrieval. The state stays 0, no
    // view is told and the batch of two is still counted, ready for the report of the real one.
    manager_->TreeRetrieved(MakeTree(7, 5).get(), nullptr, kStale);
    manager_->TreeRequestAbandoned("gone", kStale);
    EXPECT_EQ(manager_->GetTreeState(), 0u);
    EXPECT_EQ(manager_->GetRequestedObjectCount(), 2);
    EXPECT_EQ(manager_->GetComments(), QOString());
    EXPECT_TRUE(listener_.names.empty());
}

TEST_F(Retrieval, ShutdownLeavesTheSetupAndPostsNothing)
{
    manager_->TakeRequestedObjects(kCurrent);
    // Set after the batch is taken, so the shutdown meets a retrieval that is already under way.
    ClientShutdownEvent().Set();
    manager_->TreeRetrieved(MakeTree(7, 5).get(), nullptr, kCurrent);
    // The event is process-wide and stays set, so it is cleared as soon as the call is done.
    ResetClientShutdownForTesting();
    EXPECT_EQ(manager_->GetTreeState(), 0u);
    EXPECT_TRUE(listener_.names.empty());
    EXPECT_EQ(manager_->GetRequestedObjectCount(), 0) << "the batch is still freed";
}

TEST_F(Retrieval, ATimedOutBatchIsRetriedBeforeNewRequests)
{
    ASSERT_EQ(manager_->TakeRequestedObjects(kCurrent)->levels.size(), 2u);
    Uint32Set later;
    later.Insert(0x30);
    // Handle 0x30 arrives while 0x10 and 0x11 are out, so it goes into a batch of its own. After
    // the timeout the manager counts 2 + 1 = 3 and must hand out the older two first.
    manager_->RequestObjects(&later);
    const uint32_t now = ClientSecondsSince1970();
    manager_->TreeRequestTimedOut(60, "late", kCurrent);
    EXPECT_EQ(manager_->State().treeRetryTime, now + 60);
    EXPECT_EQ(manager_->GetComments(), QOString("late"));
    EXPECT_EQ(manager_->GetRequestedObjectCount(), 3);
    manager_->TreeRetrieved(MakeTree(7, 5).get(), nullptr, kCurrent);
    EXPECT_TRUE(listener_.names.empty()) << "the timed-out retrieval is no longer current";
    // Here kStale is simply a second identity: once attached it is the current retrieval, and its
    // reports are accepted.
    manager_->AttachTreeRetrieval(kStale, 6);
    // The pointer is the manager's own batch, freed when the tree is reported, so its contents are
    // checked before that call.
    const RequestedObjects* first = manager_->TakeRequestedObjects(kStale);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->levels.count(0x10), 1u);
    EXPECT_EQ(first->levels.size(), 2u);
    manager_->TreeRetrieved(MakeTree(7, 5).get(), nullptr, kStale);
    const RequestedObjects* second = manager_->TakeRequestedObjects(kStale);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->levels.count(0x30), 1u);
    manager_->TreeRetrieved(MakeTree(7, 5).get(), nullptr, kStale);
    EXPECT_EQ(manager_->TakeRequestedObjects(kStale), nullptr);
}

TEST_F(Retrieval, AnAbandonedRequestStaysCurrentAndIsNeverRetried)
{
    manager_->TakeRequestedObjects(kCurrent);
    // The timeout detaches the retrieval, which is why it is attached and entered again below,
    // this time with 6, the number the listing prints.
    manager_->TreeRequestTimedOut(60, "late", kCurrent);
    manager_->AttachTreeRetrieval(kCurrent, 6);
    NodeManager::EnterTreeRequest(kCurrent, "Site");
    manager_->TreeRequestAbandoned("Tree request abandoned", kCurrent);
    // Unlike a timeout, abandoning keeps the retrieval attached. Together with a retry time of
    // 4294967295, the largest uint32_t, this keeps the request from being started again.
    EXPECT_EQ(manager_->State().treeRetrieval, kCurrent);
    EXPECT_EQ(manager_->State().treeRetryTime, 4294967295u);
    EXPECT_EQ(NodeManager::FindTreeRequest(kCurrent), nullptr);
    EXPECT_EQ(manager_->GetComments(), QOString("Tree request abandoned"));
    EXPECT_EQ(manager_->GetRequestStatus(), 2u);
    std::ostringstream listing;
    manager_->DiagTreeRequest(listing);
    EXPECT_EQ(listing.str(), "N1:  abandoned 6 (see system log)");
}

TEST_F(SetupTest, TreeTracesNeedTheOptionOnAndTheNodesWatchBit)
{
    EnsureArbwatchOption();
    const std::shared_ptr<BooleanDiagnosticOption> option = ArbwatchOption();
    ASSERT_TRUE(option);
    // The option is shared by the whole process, so its value is kept and put back at the end.
    const int32_t was = option->Value();
    option->SetValue(0);
    NodeManager::SetWatchFlags("N1", 1, true);
    EXPECT_FALSE(NodeManager::IsTreeTraceOn("N1"));
    option->SetValue(1);
    EXPECT_TRUE(NodeManager::IsTreeTraceOn("N1"));
    // The option is on at this point; N2 fails because no manager exists to carry a watch bit.
    EXPECT_FALSE(NodeManager::IsTreeTraceOn("N2")) << "no manager";
    NodeManager::SetWatchFlags("N1", 1, false);
    EXPECT_FALSE(NodeManager::IsTreeTraceOn("N1"));
    option->SetValue(was);
}

} // namespace
