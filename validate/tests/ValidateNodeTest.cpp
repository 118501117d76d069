// Validations through the real node layer against a scripted node behind a fake
// connection, each in a process of its own (the program layer starts once).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "NodesTestSupport.h"
#include "ScriptedNode.h"
#include "TreeBuilders.h"
#include "ValidateTestSupport.h"
#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "kyr/objects/ObjectTreeFile.h"
#include "nodes/nodeutil.h"
#include "testing/ScopedEnvironment.h"
#include "validate/Validator.h"

namespace
{

using nodestest::InChild;
using nodestest::Scenario;
using nodestest::ScriptedNode;

// Runs Validator::Validate and RefreshDirtyObjects against a scripted device and checks the answer
// text, the passwords sent, the log rows and the state a node is left in. Each test body runs
// inside InChild: it starts the program layer through Scenario, builds the meter's tree, puts a
// ScriptedNode in front of the fake connection and then makes the call under test. The script has
// to be set before that call, and the tree has to outlive the ScriptedNode that is given its
// pointer.
constexpr const char* kDevice = "METER-20";

// The answer's tree text read back; the handles it holds.
std::vector<uint32_t> AnswerHandles(const std::string& answer, const std::string& head)
{
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(answer.rfind(head, 0), 0u) << answer;
    EXPECT_GE(answer.size(), head.size() + 2);
    // The expectation above does not stop the function, and the subtraction below would wrap
    // around on an answer shorter than the head and its two closing characters.
    if (answer.size() < head.size() + 2) {
        return {};
    }
    EXPECT_EQ(answer.substr(answer.size() - 2), "\n.");
    // Cuts the head off the front and the closing newline and dot off the back, leaving just the
    // tree text.
    const std::string written = answer.substr(head.size(), answer.size() - head.size() - 2);
    std::vector<uint32_t> handles;
    // An empty list is written as its closing line alone.
    if (written == "$\n") {
        return handles;
    }
    std::istringstream text(written);
    const std::unique_ptr<ObjList> list = LoadObjectTree(text);
    for (const auto& [handle, object] : *list) {
        handles.push_back(handle);
    }
    // Sorted so that the result does not depend on the order in which the list is walked.
    std::sort(handles.begin(), handles.end());
    return handles;
}

struct NodeCase
{
    const char* name;
    const char* treeText; // the task's rest; null: the device's own tree
    void (*script)(ScriptedNode&);
    std::string failure; // empty: validated
};

class ValidateNode : public ::testing::TestWithParam<NodeCase>
{
};

TEST_P(ValidateNode, AnswersAsTheDeviceAndItsSecurityDecide)
{
    const NodeCase c = GetParam();
    InChild([&c] {
        // Two seconds instead of the default 240, so that the silent device fails quickly. It
        // takes effect through ReadWaitTime below.
        testing::ScopedEnvironment wait("QEL_ARBWATCH_WAIT_TIME", "2");
        Scenario s;
        s.Start();
        validatetest::JournalCapture journal;
        const std::unique_ptr<ObjList> tree = nodestest::MeterTree();
        ScriptedNode scripted(s.Fake(), tree.get());
        if (c.script != nullptr) {
            c.script(scripted);
        }
        Validator::ReadWaitTime();
        Validator worker("RECORDPUMP.LOCAL", Validator::Start::Never);
        std::ostringstream known;
        if (c.treeText == nullptr) {
            // Stands for the line end that follows a task's third token, since the validation gets
            // its stream from right behind that token.
            known << "\n";
            SaveObjectTree(*validatetest::AsRead(*tree), known);
        } else {
            known << c.treeText;
        }
        std::istringstream rest(known.str());
        worker.Validate(QOString(kDevice), &rest);
        const std::string answer(worker.TakeAnswer().View());
        const std::string number = std::to_string(worker.WorkerNumber());
        if (!c.failure.empty()) {
            EXPECT_EQ(answer, "validate_failed\n" + number + "\n" + kDevice + "\n" + c.failure + "\n");
            // Leaves the lambda only. The checks below are for validated trees, and a failed one
            // carries no tree text.
            return;
        }
        // Every object of the answer is the device's own.
        const std::vector<uint32_t> handles = AnswerHandles(answer,
                                                            "validated_tree\n" + number + "\n" + kDevice + "\n");
        // Holds for the rows with unreadable text too: whatever comes back must exist on the
        // device, and an empty list passes.
        for (uint32_t handle : handles) {
            EXPECT_NE(tree->Find(handle), nullptr) << handle;
        }
        if (c.treeText == nullptr) {
            // The known tree is the device's own: all of it is valid.
            EXPECT_EQ(handles.size(), tree->Entries());
        }
        // The ping and every later program carry the device's node password.
        ASSERT_GE(s.Fake().SentCount(), 2u);
        const VSIN_Message ping = s.Fake().SentMessage(0);
        const VSIN_Password& first = ping.Header()->password;
        // Two empty passwords would compare equal, so the first must have a length.
        EXPECT_GT(first.GetLength(), 0u);
        for (size_t i = 1; i < s.Fake().SentCount(); ++i) {
            const VSIN_Message message = s.Fake().SentMessage(i);
            const VSIN_Password& later = message.Header()->password;
            // Stops at a different length, because the memcmp below reads the first password's
            // length from both.
            ASSERT_EQ(later.GetLength(), first.GetLength()) << i;
            EXPECT_EQ(std::memcmp(later.GetBytes(), first.GetBytes(), first.GetLength()), 0) << i;
        }
        EXPECT_TRUE(journal.Rows().empty());
    });
}

// A refusal at handle 2 reads as bad security, while a bad program there and plain silence both
// read as a node that does not respond. The two rows with unusable tree text expect no failure:
// such text does not stop the validation.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, ValidateNode,
    ::testing::Values(
        NodeCase{"Accepted", nullptr, nullptr, ""}, NodeCase{"UnreadableTree", " no tree at all\n", nullptr, ""},
        NodeCase{"Refused", "", [](ScriptedNode& n) { n.Answers().SetRefusedHandle(2); }, "Invalid security"},
        NodeCase{"FailedPing", "", [](ScriptedNode& n) { n.Answers().SetBadProgramHandle(2); }, "Node not responding"},
        NodeCase{"Silent", "", [](ScriptedNode& n) { n.silent = true; }, "Node not responding"},
        NodeCase{"UnquotableTree",
                 "\nREVISION = 1005\nsaved_as_Register\n0x16\nclassid = KYR_Register\nparent = 0xa\nname = "
                 "<5>Vln a\nvalue = \"2\\q\"\n$\n",
                 nullptr, ""},
        // The changed-object check reads manager 9.
        NodeCase{"CheckFails", nullptr, [](ScriptedNode& n) { n.Answers().SetBadProgramHandle(9); },
                 "Serious Error Retrieving Information for Node METER-20"}),
    [](const ::testing::TestParamInfo<NodeCase>& info) { return std::string(info.param.name); });

TEST(ValidateNodeLog, RefusedSecurityIsLoggedForTheDevice)
{
    InChild([] {
        Scenario s;
        s.Start();
        validatetest::JournalCapture journal;
        const std::unique_ptr<ObjList> tree = nodestest::MeterTree();
        ScriptedNode scripted(s.Fake(), tree.get());
        // The same refusal as in the Refused row above; here the log row is checked instead of the
        // answer.
        scripted.Answers().SetRefusedHandle(2);
        Validator worker("RECORDPUMP.LOCAL", Validator::Start::Never);
        std::istringstream rest("");
        worker.Validate(QOString(kDevice), &rest);
        const auto rows = journal.Rows();
        // Stops here unless there is exactly one row, since the lines below index the first.
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].priority, 191);
        EXPECT_EQ(rows[0].code, 305);
        EXPECT_EQ(rows[0].text, "Invalid device security settings for METER-20");
        EXPECT_EQ(rows[0].target, "METER-20");
        EXPECT_EQ(rows[0].computer, "VALIDATE");
        EXPECT_EQ(rows[0].source, "RECORDPUMP.LOCAL");
    });
}

// The names of the messages a node posts to its views.
class Posted : public PTView
{
public:
    void Update(PTModel*, PTModel::Message* message) override
    {
        // Lets a message be posted on one thread while the test reads the names on another.
        std::lock_guard<std::mutex> guard(lock_);
        // A message without a name is kept as an empty string, because a std::string cannot be
        // built from null.
        names_.push_back(message->Name() != nullptr ? message->Name() : "");
    }
    std::vector<std::string> Names() const
    {
        std::lock_guard<std::mutex> guard(lock_);
        return names_;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> names_;
};

// The program layer started, and the device behind it, which answers nothing.
struct SilentDevice
{
    // Runs after all members are built, so the scripted node exists by the time it is silenced.
    SilentDevice() { scripted.silent = true; }
    Scenario scenario;
    // Members are built in the order they are declared, so the comma expression starts the layer
    // after the scenario exists and before the tree and the scripted node are made. Moving this
    // line changes the start order.
    bool started = (scenario.Start(), true);
    std::unique_ptr<ObjList> tree = nodestest::MeterTree();
    ScriptedNode scripted{scenario.Fake(), tree.get()};
};

// Runs the refresh; the text it fails with.
template <class Failure>
std::string RefreshFailure(const NodeRef& node, uint32_t waitMs)
{
    // Only the named failure type is caught. Another type passes through to the caller, so the
    // template argument is part of what a test expects.
    try {
        RefreshDirtyObjects(node, waitMs);
    } catch (const Failure& error) {
        return error.Text().Data();
    }
    return "no failure";
}

TEST(RefreshDirtyObjects, ANodeThatDoesNotAnswerTheCheckTimesOut)
{
    InChild([] {
        SilentDevice device;
        Posted posted;
        NodeRef node = MakeNodeRef(new Node(QOString(kDevice), new ObjList, &posted));
        // Fills the cache with the device's tree. With the empty list the check could not start
        // and would fail at once, as in the next test, instead of waiting for an answer.
        node->ReplaceTree(validatetest::AsRead(*device.tree).release());
        // The wait passed in, 200 ms, comes back in the failure text.
        EXPECT_EQ(RefreshFailure<NodeUtility_TimeoutExceeded>(node, 200),
                  "No response from METER-20 waited for 200 ms ");
        const std::vector<std::string> names = posted.Names();
        EXPECT_NE(std::find(names.begin(), names.end(), "CommunicationsError"), names.end());
        // The view is a local of this lambda, so it is detached before it goes away.
        node->RemoveView(&posted);
    });
}

TEST(RefreshDirtyObjects, ACheckThatFailsReleasesTheNodesPendingPrograms)
{
    InChild([] {
        SilentDevice device;
        NodeRef node = MakeNodeRef(new Node(QOString(kDevice), new ObjList));
        // The silent device leaves this request unanswered, so the node stays busy with it when
        // the refresh begins.
        node->RetrieveKyrs({3}, 500, false, QOString("pending"));
        // Without this, the Idle expected at the end could be a state the node had never left.
        ASSERT_EQ(node->GetState(), NodeCommunicator::Busy);
        // Nothing is cached, so the check cannot start.
        EXPECT_EQ(RefreshFailure<QOXmsg>(node, 1000),
                  "Node::attempt_to_determine_dirty_kyrs::feature manager not in cache");
        EXPECT_EQ(node->GetState(), NodeCommunicator::Idle);
    });
}

} // namespace
