/*
 * Checks how a node name leads to the size limits of the programs sent to it. NodeTypeOf finds the
 * type text in the device rows or, failing that, the software node rows, and NodeProgramLimitsFor
 * turns that text into a statement and a byte limit. The two are tested apart and then chained,
 * because a type's exact spelling decides the limits. The last case covers the counted holder of a
 * node's user and password.
 */
#include <gtest/gtest.h>

#include <string>

#include "NodesTestSupport.h"
#include "nodes/nodecomm.h"

namespace
{

struct LimitsCase
{
    std::string name;
    const char* type;
    uint32_t statements;
    uint32_t bytes;
};

void PrintTo(const LimitsCase& c, std::ostream* os)
{
    *os << c.name;
}

class NodeLimitsTest : public ::testing::TestWithParam<LimitsCase>
{
};

TEST_P(NodeLimitsTest, FollowTheType)
{
    const LimitsCase& c = GetParam();
    const NodeProgramLimits limits = NodeProgramLimitsFor(QOString(c.type));
    EXPECT_EQ(limits.StatementLimit, c.statements);
    EXPECT_EQ(limits.ProgramSizeLimit, c.bytes);
}

// T730 is found anywhere inside the type, so "xT730-X" gets 10 statements and 924 bytes, but case
// matters and "t730" falls to the default of 40 and 3996. HYP must match as a whole: "Hyp" and
// "HYP2" get the default too.
INSTANTIATE_TEST_SUITE_P(
    Communicator, NodeLimitsTest,
    ::testing::Values(LimitsCase{"T710", "T710", 10, 924}, LimitsCase{"ContainsT730", "xT730-X", 10, 924},
                      LimitsCase{"LowerT730", "t730", 40, 3996}, LimitsCase{"LookupHost", "LOOKUPHOST", 1, 65436},
                      LimitsCase{"RecordPump", "RECORDPUMP", 1, 65436}, LimitsCase{"Hyp", "HYP", 1, 65436},
                      LimitsCase{"HypOtherCase", "Hyp", 40, 3996}, LimitsCase{"HypLonger", "HYP2", 40, 3996},
                      LimitsCase{"Unknown", "UNKNOWN", 40, 3996}, LimitsCase{"Empty", "", 40, 3996}),
    [](const ::testing::TestParamInfo<LimitsCase>& info) { return info.param.name; });

// A device of type "T730-X", one of type "unknown", and a software node whose type
// differs from "HYP" in case only.
constexpr const char* kTypesSql =
    "INSERT INTO DeviceType (ID, Type, TranslatorID, SecurityModules, UsesFlashFile, UnsolicitedTickPeriod_ms) "
    "VALUES (3, 'T730-X', 1, 3, FALSE, 0), (4, 'unknown', 1, 0, FALSE, 0);"
    "INSERT INTO Device (ID, Name, DeviceTypeID, EntityClassID, PortID, Address, Enabled, OnlineEventPriority, "
    "OfflineEventPriority, ReceiveTimeout, MaxAttemptsMultiple, AttemptIncrement, OfflineAttemptNum, "
    "OfflineTimeoutPeriod, OfflineDeviceDriverEnabled) VALUES "
    "(60, 'T730.DEV', 3, 1, 1, '11', TRUE, 0, 128, 1800, 3, 3, 1, 30000, FALSE), "
    "(61, 'ODD.DEV', 4, 1, 1, '12', TRUE, 0, 128, 1800, 3, 3, 1, 30000, FALSE);"
    "INSERT INTO SoftwareNodeType (ID, Type) VALUES (5, 'Hyp');"
    "INSERT INTO SoftwareNode (ID, Name, MachineID, SoftwareNodeTypeID) VALUES (17, 'HYP.CASE', 2, 5);"
    "INSERT INTO SRC_Source (SourceID, NamespaceID, Name, DisplayName) VALUES "
    "(160, 1, 'T730.DEV', 'T730'), (161, 1, 'ODD.DEV', 'Odd');";

TEST(NodeTypeTest, FromTheDeviceThenTheSoftwareNode)
{
    nodestest::InChild([] {
        nodestest::Scenario s(kTypesSql);
        EXPECT_STREQ(NodeTypeOf(QOString("T730.DEV")).Data(), "T730-X");
        // The stored text comes back unchanged, in lower case. The upper-case UNKNOWN below is the
        // answer for a name found in neither table.
        EXPECT_STREQ(NodeTypeOf(QOString("ODD.DEV")).Data(), "unknown");
        EXPECT_STREQ(NodeTypeOf(QOString("METER-20")).Data(), "ION7650");
        EXPECT_STREQ(NodeTypeOf(QOString("LOOKUP.B")).Data(), "LOOKUPHOST");
        EXPECT_STREQ(NodeTypeOf(QOString("HYP.CASE")).Data(), "Hyp");
        EXPECT_STREQ(NodeTypeOf(QOString("NO.SUCH.NODE")).Data(), "UNKNOWN");
        EXPECT_EQ(NodeProgramLimitsFor(NodeTypeOf(QOString("T730.DEV"))).StatementLimit, 10u);
        EXPECT_EQ(NodeProgramLimitsFor(NodeTypeOf(QOString("LOOKUP.B"))).StatementLimit, 1u);
        // The type "Hyp" differs from "HYP" in case, so this node gets 40 statements and not 1.
        EXPECT_EQ(NodeProgramLimitsFor(NodeTypeOf(QOString("HYP.CASE"))).StatementLimit, 40u);
    });
}

TEST(NodeSecurityInfoTest, CountedHolderKeepsTheTexts)
{
    const NodeSecurityRef empty(new NodeSecurityInfo);
    EXPECT_TRUE(empty->User().IsEmpty());
    EXPECT_TRUE(empty->Password().IsEmpty());
    NodeSecurityRef info(new NodeSecurityInfo(QOString("3"), QOString("pw")));
    const NodeSecurityRef copy = info;
    // Dropping the first reference must not free the object, because the copy still counts.
    info.Reset();
    EXPECT_STREQ(copy->User().Data(), "3");
    EXPECT_STREQ(copy->Password().Data(), "pw");
}

} // namespace
