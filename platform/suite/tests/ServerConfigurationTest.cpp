// The server settings component and its integer read.
#include <suite.h>

#include <gtest/gtest.h>

#include <string>

#include "testing/TestInstallation.h"

namespace
{

using testing::TestInstallation;

IServerConfigurationPtr Create()
{
    IUnknownPtr object;
    EXPECT_EQ(object.CreateInstance(CLSID_ServerConfiguration, nullptr, CLSCTX_ALL), S_OK);
    EXPECT_EQ(OleRun(object), S_OK);
    IServerConfigurationPtr configuration;
    EXPECT_EQ(configuration.QueryFrom(object), S_OK);
    return configuration;
}

struct ReadCase
{
    const char* name;
    const char* text; // null: no attribute
    HRESULT result;
    int32_t value;
};

void PrintTo(const ReadCase& c, std::ostream* os)
{
    *os << c.name;
}

class ServerConfigurationRead : public ::testing::TestWithParam<ReadCase>
{
protected:
    void SetUp() override { RegisterSuiteComponents(); }
};

const ReadCase kCases[] = {
    {"Decimal", "6", S_OK, 6},
    {"Negative", "-12", S_OK, -12},
    {"Absent", nullptr, S_FALSE, 77},
    {"NotANumber", "six", E_INVALIDARG, 77},
    {"TrailingText", "6 threads", E_INVALIDARG, 77},
    {"Empty", "", E_INVALIDARG, 77},
    {"Beyond32Bits", "4294967296", E_INVALIDARG, 77},
    {"Hexadecimal", "0x10", E_INVALIDARG, 77},
};

TEST_P(ServerConfigurationRead, GivesTheAttributeOfSettings)
{
    const ReadCase& c = GetParam();
    TestInstallation installation(TestInstallation::Document(
        c.text == nullptr ? "<settings other=\"1\"/>"
                          : std::string("<settings NumHubnodeCalculationThreads=\"") + c.text + "\"/>"));
    IServerConfigurationPtr configuration = Create();
    ASSERT_TRUE(configuration);
    int32_t value = 77;
    EXPECT_EQ(configuration->ReadInt("NumHubnodeCalculationThreads", 0, &value), c.result);
    EXPECT_EQ(value, c.value);
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerConfigurationRead, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

TEST(ServerConfiguration, EachNewObjectReadsTheFileAfresh)
{
    RegisterSuiteComponents();
    TestInstallation installation(TestInstallation::Document("<settings n=\"1\"/>"));
    IServerConfigurationPtr first = Create();
    installation.Rewrite(TestInstallation::Document("<settings n=\"2\"/>"));
    IServerConfigurationPtr second = Create();
    int32_t a = 0, b = 0;
    EXPECT_EQ(first->ReadInt("n", 0, &a), S_OK);
    EXPECT_EQ(second->ReadInt("n", 0, &b), S_OK);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(first->ReadInt(nullptr, 0, &a), E_INVALIDARG);
}

} // namespace
