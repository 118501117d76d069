/*
 * Checks the lookup of user and password texts for unattended operations and the ping that tries
 * such an operation on a node, both through one shared retriever. A lookup needs only a Scenario,
 * whose optional SQL changes the data beforehand, and one that finds nothing or fails still
 * returns an object, with empty texts. A ping needs the scenario started and a ScriptedNode behind
 * the fake connection: the program goes out through the fake, is answered from the object tree,
 * and the reply becomes 0, 1 or -1.
 */
#include <gtest/gtest.h>

#include <string>

#include "NodesTestSupport.h"
#include "kyr/objects/KYRObj.h"
#include "kyr/objects/ObjList.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/ValueWriter.h"
#include "kyr/typescpp/picstmt.h"
#include "nodes/security.h"

namespace
{

TEST(SecurityTest, UnattendedTextsByDeviceAndOperation)
{
    nodestest::InChild([] {
        nodestest::Scenario s;
        SecurityRetriever* retriever = GetUnattendedSecurityRetriever();
        ASSERT_NE(retriever, nullptr);
        // A second call must give the same object, not a new one.
        EXPECT_EQ(retriever, GetUnattendedSecurityRetriever());
        struct Case
        {
            const char* node;
            uint32_t operation;
            const char* user;
            const char* password;
        };
        // Node and operation have to match together: operation 2 gives M2 for METER-20 but M12 for
        // METER-22, and operation 1, known for METER-20, gives nothing for METER-22.
        const Case cases[] = {
            {"METER-20", 1, "M1", "alpha"},
            {"METER-20", 2, "M2", "bravo"},
            {"METER-20", 3, "M3", "charlie"},
            {"METER-20", 5, "", ""},
            {"METER-20", 7, "", ""},
            {"METER-22", 2, "M12", "echo"},
            {"METER-22", 1, "", ""},
            {"NO.SUCH.NODE", 1, "", ""},
            // HYP.B is software node 13 but must not get device 13's or any device's texts.
            {"RECORDPUMP.LOCAL", 1, "", ""},
            {"HYP.B", 2, "", ""},
        };
        for (const Case& c : cases) {
            const NodeSecurityRef info = retriever->GetSecurityInfo(QOString(c.node), c.operation);
            ASSERT_TRUE(info) << c.node;
            EXPECT_STREQ(info->User().Data(), c.user) << c.node << " " << c.operation;
            EXPECT_STREQ(info->Password().Data(), c.password) << c.node << " " << c.operation;
        }
        // A pair with no entry is a normal result, so none of the misses above may be logged as a
        // failure.
        EXPECT_TRUE(s.Log().Matching("security information").empty());
    });
}

// Device 13 shares its id with the software node HYP.B.
TEST(SecurityTest, SoftwareNodeNeverGetsTheDeviceOfItsId)
{
    nodestest::InChild([] {
        // Moves the row of device 22 to id 13. A lookup by the bare id would now find a row for
        // HYP.B and operation 2, the very pair asked for below.
        nodestest::Scenario s("UPDATE Security SET DeviceID = 13 WHERE DeviceID = 22;");
        const NodeSecurityRef info = GetUnattendedSecurityRetriever()->GetSecurityInfo(QOString("HYP.B"), 2);
        EXPECT_STREQ(info->User().Data(), "");
        EXPECT_STREQ(info->Password().Data(), "");
        EXPECT_TRUE(s.Log().Entries().empty());
    });
}

// One row whose password cannot be decrypted is enough to fail the lookup. The user text comes
// back empty too, though M9 itself is readable, so a caller never gets half a result.
TEST(SecurityTest, FailureIsLoggedWithItsReasonAndGivesEmptyTexts)
{
    nodestest::InChild([] {
        nodestest::Scenario s("INSERT INTO Security (DeviceID, UnattendedOperationID, ModuleNumber, Password) VALUES "
                              "(21, 1, 'M9', 'not-encrypted');");
        const NodeSecurityRef info = GetUnattendedSecurityRetriever()->GetSecurityInfo(QOString("METER-20"), 1);
        EXPECT_STREQ(info->User().Data(), "");
        EXPECT_STREQ(info->Password().Data(), "");
        const std::vector<nodestest::LogEntry> entries = s.Log().Entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].priority, 191);
        EXPECT_EQ(entries[0].code, 305);
        EXPECT_EQ(entries[0].source, "METER-20");
        // Each layer puts its own text before the reason from below, so the root cause stands
        // last.
        EXPECT_EQ(entries[0].text, "An error occurred finding security information for METER-20. Reason: An error "
                                   "occurred updating the NOM Security map. Reason: A stored password could not be "
                                   "decrypted");
    });
}

// The script sets the node up before the ping, method is the number expected in the program sent,
// and result is what PingSecurity must return.
struct PingCase
{
    std::string name;
    uint32_t operation;
    std::function<void(nodestest::ScriptedNode&)> script;
    uint32_t method;
    int32_t result;
};

// GoogleTest finds this by overload and prints the name in its messages instead of the raw bytes
// of the struct.
void PrintTo(const PingCase& c, std::ostream* os)
{
    *os << c.name;
}

class PingTest : public ::testing::TestWithParam<PingCase>
{
};

TEST_P(PingTest, AnswerGivesTheResult)
{
    const PingCase c = GetParam();
    nodestest::InChild([&c] {
        nodestest::Scenario s;
        s.Start();
        // Declared before the scripted node, which keeps using the tree until it is destroyed.
        ObjList tree;
        auto* feature = new ManagerObj(2, 2000, 0, QOString("Feature Manager"));
        feature->objectList = &tree;
        tree.Insert(2, feature);
        nodestest::ScriptedNode scripted(s.Fake(), &tree);
        // Runs before the ping, because the node answers while the program is being sent.
        c.script(scripted);
        EXPECT_EQ(GetUnattendedSecurityRetriever()->PingSecurity(QOString("METER-20"), c.operation, 2000), c.result);
        // Holds for the refused, failed and unanswered cases too: a ping is sent once and not
        // repeated.
        ASSERT_EQ(s.Fake().SentCount(), 1u);
        const VSIN_Message sent = s.Fake().SentMessage(0);
        const PIC_Message* pic = sent.GetPIC_Message();
        ASSERT_NE(pic, nullptr);
        EXPECT_EQ(pic->GetPriority(), 6);
        EXPECT_EQ(pic->GetFrequency(), 1);
        // The expected program is built by hand and encoded, then compared byte for byte: one
        // statement that invokes the case's method on object 2 with the boolean 1. The objects are
        // placed in the arena, so none is deleted singly.
        RegisteredMemoryBlob arena;
        const auto* on = new (&arena) BooleanType(1, &arena);
        auto* program = new (&arena) Program(&arena);
        program->Append(
            new (&arena) Statement(2, new (&arena) MethodInvocation(c.method, on->CopyToBlob(&arena), &arena), &arena));
        uint8_t* bytes = nullptr;
        uint32_t length = 0;
        EncodeValue(*program, bytes, length, 0);
        const std::vector<uint8_t> expected(bytes, bytes + length);
        // The encoded buffer belongs to the caller and is released with free, after its bytes have
        // been copied.
        std::free(bytes);
        EXPECT_EQ(std::vector<uint8_t>(pic->GetProgram(), pic->GetProgram() + pic->GetProgramLength()), expected);
    });
}

// Operation 1 calls method 1 and operation 2 calls method 1031. A refusal by the object gives 1,
// while a failed program and a missing answer both give -1, so the caller cannot tell those two
// apart.
INSTANTIATE_TEST_SUITE_P(
    Answers, PingTest,
    ::testing::Values(PingCase{"Accepted", 1, [](nodestest::ScriptedNode&) {}, 1, 0},
                      PingCase{"StateWriteForOperationTwo", 2, [](nodestest::ScriptedNode&) {}, 1031, 0},
                      PingCase{"Refused", 1, [](nodestest::ScriptedNode& n) { n.Answers().SetRefusedHandle(2); }, 1, 1},
                      PingCase{"FailedProgram", 1,
                               [](nodestest::ScriptedNode& n) { n.Answers().SetBadProgramHandle(2); }, 1, -1},
                      PingCase{"NoAnswer", 1, [](nodestest::ScriptedNode& n) { n.silent = true; }, 1, -1}),
    [](const ::testing::TestParamInfo<PingCase>& info) { return info.param.name; });

} // namespace
