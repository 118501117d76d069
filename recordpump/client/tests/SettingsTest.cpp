// The client settings read from the installation's configuration component.
#include <suite.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "recordpump/client/ClientSettings.h"
#include "recordpump/client/NodeManager.h"
#include "testing/ManualClock.h"
#include "testing/TestInstallation.h"
#include "tools/utils/SynchronizationMessagesDC.h"

namespace
{

using testing::ManualClock;
using testing::TestInstallation;

struct Values
{
    // The order must match the braces in Current(), kDefaults and the expected list of the first
    // test. The fields share one type, so a swap would still compile and would compare the wrong
    // settings.
    int32_t late, expired, period, maxPeriod, maxTrees, perSite, poll, overdue;
    bool operator==(const Values&) const = default;
};

// Takes a snapshot of the globals at the time of the call, so one comparison also shows that no
// other setting moved.
Values Current()
{
    return {RP_LateProgramThreshold_s,
            RP_ExpiredProgramThreshold_s,
            RP_PollingPeriod_s,
            RP_MaxPollingPeriod_s,
            RP_MaxTreeRequests,
            RP_MaxTreeRequestsPerSite,
            ProgPriorityPumpHostPoll_0To6,
            ProgPriorityPumpHostOverdue_0To6};
}

// GoogleTest prints a mismatch through this operator, in field order; without it a failure would
// show raw bytes.
std::ostream& operator<<(std::ostream& os, const Values& v)
{
    return os << v.late << ' ' << v.expired << ' ' << v.period << ' ' << v.maxPeriod << ' ' << v.maxTrees << ' '
              << v.perSite << ' ' << v.poll << ' ' << v.overdue;
}

// The fifth value, 6, holds only while ClientTreeRequestLimit is 6, as SetUp leaves it.
constexpr Values kDefaults = {600, 900, 30, 450, 6, 2, 0, 0};

class ClientSettingsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        RegisterSuiteComponents();
        ClientTreeRequestLimit = 6;
        ResetClientSettingsForTesting();
    }
    // Repeats SetUp because tests here revoke the components and change the limit; both are
    // process-wide and would reach whatever test runs next.
    void TearDown() override
    {
        RegisterSuiteComponents();
        ClientTreeRequestLimit = 6;
        ResetClientSettingsForTesting();
    }

    ManualClock clock_;
};

TEST_F(ClientSettingsTest, AllEightAreReadFromTheSettingsElement)
{
    // The six RP_ values differ from each other, so two attributes read into each other's variable
    // would show.
    TestInstallation installation(TestInstallation::Document(
        R"(<settings RP_LateProgramThreshold_s="1" RP_ExpiredProgramThreshold_s="2" RP_PollingPeriod_s="3" )"
        R"(RP_MaxPollingPeriod_s="4" RP_MaxTreeRequests="5" RP_MaxTreeRequestsPerSite="6" )"
        R"(ProgPriorityPumpHostPoll_0To6="3" ProgPriorityPumpHostOverdue_0To6="5"/>)"));
    NodeManager::RefreshSettings();
    EXPECT_EQ(Current(), (Values{1, 2, 3, 4, 5, 6, 3, 5}));
}

TEST_F(ClientSettingsTest, WithoutTheComponentEverySettingHasItsDefault)
{
    RevokeSuiteComponents();
    // The reset leaves -1, which proves that the 30 checked below comes from RefreshSettings and
    // not from a value already there.
    EXPECT_EQ(RP_PollingPeriod_s, -1);
    NodeManager::RefreshSettings();
    EXPECT_EQ(Current(), kDefaults);
    IServerSettingsPtr holder;
    EXPECT_TRUE(FAILED(NodeManager::CreateSettingsObject(holder)));
    EXPECT_FALSE(holder);
}

TEST_F(ClientSettingsTest, TheTreeRequestLimitOfTheCommandLineIsTheDefault)
{
    // Changed after the reset, yet the refresh must see it: "bad" is no number, so the limit in
    // force at the refresh, 9, is used and not 6.
    ClientTreeRequestLimit = 9;
    TestInstallation installation(TestInstallation::Document(R"(<settings RP_MaxTreeRequests="bad"/>)"));
    NodeManager::RefreshSettings();
    EXPECT_EQ(RP_MaxTreeRequests, 9);
}

TEST_F(ClientSettingsTest, AnInvalidOrMissingValueKeepsTheDefault)
{
    // Three kinds of bad value: text, an empty string, and a number above the int32_t maximum of
    // 2147483647. The five other attributes are missing altogether.
    TestInstallation installation(TestInstallation::Document(
        R"(<settings RP_LateProgramThreshold_s="ten" RP_PollingPeriod_s="" RP_MaxPollingPeriod_s="99999999999"/>)"));
    NodeManager::RefreshSettings();
    EXPECT_EQ(Current(), kDefaults);
}

TEST_F(ClientSettingsTest, ReadsAtMostOncePer30000MillisecondsAfterTheFirst)
{
    // The first refresh reads whatever the tick count.
    TestInstallation installation(TestInstallation::Document(R"(<settings RP_PollingPeriod_s="10"/>)"));
    NodeManager::RefreshSettings();
    EXPECT_EQ(RP_PollingPeriod_s, 10);

    installation.Rewrite(TestInstallation::Document(R"(<settings RP_PollingPeriod_s="20"/>)"));
    // The interval runs from the last read, not the last call: the refreshes at 29999 and 30000 ms
    // read nothing and do not restart it, so the one at 30001 ms reads 20.
    clock_.Advance(29999);
    NodeManager::RefreshSettings();
    EXPECT_EQ(RP_PollingPeriod_s, 10);
    clock_.Advance(1);
    NodeManager::RefreshSettings();
    EXPECT_EQ(RP_PollingPeriod_s, 10) << "30000 ms is still within the limit";
    clock_.Advance(1);
    NodeManager::RefreshSettings();
    EXPECT_EQ(RP_PollingPeriod_s, 20);
}

TEST_F(ClientSettingsTest, TheLimitHoldsAcrossTheTickWrap)
{
    // This starts 4096 ms before a 32-bit tick count wraps. After 20000 ms the low 32 bits are
    // 15904, smaller than at the first read, yet the elapsed time must still count as 20000.
    ManualClock nearWrap(0xFFFFF000ull);
    TestInstallation installation(TestInstallation::Document(R"(<settings RP_PollingPeriod_s="10"/>)"));
    NodeManager::RefreshSettings();
    installation.Rewrite(TestInstallation::Document(R"(<settings RP_PollingPeriod_s="20"/>)"));
    nearWrap.Advance(20000); // past the wrap, 20 s later
    NodeManager::RefreshSettings();
    EXPECT_EQ(RP_PollingPeriod_s, 10);
    nearWrap.Advance(10001);
    NodeManager::RefreshSettings();
    EXPECT_EQ(RP_PollingPeriod_s, 20);
}

TEST_F(ClientSettingsTest, ThePriorityChoicesStayWhenTheComponentLaterFails)
{
    TestInstallation installation(
        TestInstallation::Document(R"(<settings ProgPriorityPumpHostPoll_0To6="3" RP_LateProgramThreshold_s="7"/>)"));
    NodeManager::RefreshSettings();
    EXPECT_EQ(ProgPriorityPumpHostPoll_0To6, 3);
    EXPECT_EQ(RP_LateProgramThreshold_s, 7);

    RevokeSuiteComponents();
    // One millisecond past the limit; a shorter step would skip the read, and the failure of the
    // component would go unnoticed.
    clock_.Advance(30001);
    NodeManager::RefreshSettings();
    EXPECT_EQ(ProgPriorityPumpHostPoll_0To6, 3);
    EXPECT_EQ(RP_LateProgramThreshold_s, 600) << "the six others return to their defaults";
}

TEST_F(ClientSettingsTest, TheShutdownEventStaysSetOnceSet)
{
    ResetClientShutdownForTesting();
    EXPECT_FALSE(IsClientShutdownRequested());
    ClientShutdownEvent().Set();
    EXPECT_TRUE(IsClientShutdownRequested());
    // Asked twice to show that the question does not consume the event, as it would with one that
    // resets itself.
    EXPECT_TRUE(IsClientShutdownRequested());
    ResetClientShutdownForTesting();
    EXPECT_FALSE(IsClientShutdownRequested());
}

} // namespace
