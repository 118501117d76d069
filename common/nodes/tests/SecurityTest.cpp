#include <gtest/gtest.h>

#include <string>

#include "NodesTestSupport.h"
#include "nodes/security.h"

namespace
{

TEST(SecurityTest, UnattendedTextsByDeviceAndOperation)
{
    nodestest::InChild([] {
        nodestest::Scenario s;
        SecurityRetriever* retriever = GetUnattendedSecurityRetriever();
        ASSERT_NE(retriever, nullptr);
        EXPECT_EQ(retriever, GetUnattendedSecurityRetriever());
        struct Case
        {
            const char* node;
            uint32_t operation;
            const char* user;
            const char* password;
        };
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
        EXPECT_TRUE(s.Log().Matching("security information").empty());
    });
}

// Device 13 shares its id with the software node HYP.B.
TEST(SecurityTest, SoftwareNodeNeverGetsTheDeviceOfItsId)
{
    nodestest::InChild([] {
        nodestest::Scenario s("UPDATE Security SET DeviceID = 13 WHERE DeviceID = 22;");
        const NodeSecurityRef info = GetUnattendedSecurityRetriever()->GetSecurityInfo(QOString("HYP.B"), 2);
        EXPECT_STREQ(info->User().Data(), "");
        EXPECT_STREQ(info->Password().Data(), "");
        EXPECT_TRUE(s.Log().Entries().empty());
    });
}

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
        EXPECT_EQ(entries[0].text, "An error occurred finding security information for METER-20. Reason: An error "
                                   "occurred updating the NOM Security map. Reason: A stored password could not be "
                                   "decrypted");
    });
}

} // namespace
