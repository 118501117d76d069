// The server's tuning settings read by name.
#include <suite.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "testing/TestInstallation.h"

namespace
{

using testing::TestInstallation;

// One row of the ReadInt table: the elements put into the installation document, the name asked
// for, and the result and out value expected.
struct ReadCase
{
    const char* name;
    const char* children;
    const char* setting;
    HRESULT result;
    int32_t value; // what the out value holds afterwards; it starts at 77
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// ReadCase; failures then show the case name instead of raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os)
{
    *os << c.name;
}

// The rows fall into three groups. A whole decimal number within int32_t gives S_OK and is stored,
// a name not found under settings gives S_FALSE, and an attribute that is present but unreadable
// gives E_INVALIDARG. So a="2147483647" is read while a="2147483648", one above the limit, is
// refused with 77 still in place. An empty attribute counts as present, hence E_INVALIDARG and not
// S_FALSE.
const ReadCase kReadCases[] = {
    {"Given", R"(<settings RP_PollingPeriod_s="45"/>)", "RP_PollingPeriod_s", S_OK, 45},
    {"Negative", R"(<settings RP_MaxTreeRequests="-3"/>)", "RP_MaxTreeRequests", S_OK, -3},
    {"SignedLimitLow", R"(<settings a="-2147483648"/>)", "a", S_OK, INT32_MIN},
    {"SignedLimitHigh", R"(<settings a="2147483647"/>)", "a", S_OK, INT32_MAX},
    {"AbsentName", R"(<settings RP_PollingPeriod_s="45"/>)", "RP_MaxPollingPeriod_s", S_FALSE, 77},
    {"NoElement", "", "RP_PollingPeriod_s", S_FALSE, 77},
    {"NamesAreExact", R"(<settings rp_pollingperiod_s="45"/>)", "RP_PollingPeriod_s", S_FALSE, 77},
    {"OtherElement", R"(<network RP_PollingPeriod_s="45"/>)", "RP_PollingPeriod_s", S_FALSE, 77},
    {"Empty", R"(<settings a=""/>)", "a", E_INVALIDARG, 77},
    {"Text", R"(<settings a="ten"/>)", "a", E_INVALIDARG, 77},
    {"TrailingText", R"(<settings a="10s"/>)", "a", E_INVALIDARG, 77},
    {"LeadingBlank", R"(<settings a=" 10"/>)", "a", E_INVALIDARG, 77},
    {"PlusSign", R"(<settings a="+10"/>)", "a", E_INVALIDARG, 77},
    {"Fraction", R"(<settings a="1.5"/>)", "a", E_INVALIDARG, 77},
    {"Hex", R"(<settings a="0x10"/>)", "a", E_INVALIDARG, 77},
    {"TooLarge", R"(<settings a="2147483648"/>)", "a", E_INVALIDARG, 77},
    {"TooSmall", R"(<settings a="-2147483649"/>)", "a", E_INVALIDARG, 77},
};

class ServerConfigurationRead : public ::testing::TestWithParam<ReadCase>
{
protected:
    void SetUp() override { RegisterSuiteComponents(); }
};

TEST_P(ServerConfigurationRead, AnswersTheAttributeOrLeavesTheValue)
{
    const ReadCase& c = GetParam();
    // The document must be in place before the settings object is created, because an object goes
    // on answering from the file as it stood at its creation.
    TestInstallation installation(TestInstallation::Document(c.children));
    IServerSettingsPtr settings(kServerConfigurationProgId);
    ASSERT_TRUE(settings);
    // A start value that no row stores lets the last check tell an untouched out value from one
    // overwritten with 0.
    int32_t value = 77;
    EXPECT_EQ(settings->ReadInt(_bstr_t(c.setting).GetBSTR(), 0, &value), c.result);
    EXPECT_EQ(value, c.value);
}

// The case name becomes the suffix of the test name, so GoogleTest needs each one to be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ServerConfigurationRead, ::testing::ValuesIn(kReadCases),
                         [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST(ServerConfiguration, EachNewObjectReadsTheFileAfresh)
{
    RegisterSuiteComponents();
    TestInstallation installation(TestInstallation::Document(R"(<settings a="1"/>)"));
    IServerSettingsPtr first(kServerConfigurationProgId);
    // The rewrite falls between the two creations, so the first object must still answer 1 while
    // the second answers 2.
    installation.Rewrite(TestInstallation::Document(R"(<settings a="2"/>)"));
    IServerSettingsPtr second(kServerConfigurationProgId);
    int32_t value = 0;
    EXPECT_EQ(first->ReadInt(_bstr_t("a").GetBSTR(), 0, &value), S_OK);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(second->ReadInt(_bstr_t("a").GetBSTR(), 0, &value), S_OK);
    EXPECT_EQ(value, 2);
}

TEST(ServerConfiguration, NullArgumentsAreRefused)
{
    RegisterSuiteComponents();
    TestInstallation installation(TestInstallation::Document(R"(<settings a="1"/>)"));
    IServerSettingsPtr settings(kServerConfigurationProgId);
    int32_t value = 5;
    EXPECT_EQ(settings->ReadInt(nullptr, 0, &value), E_POINTER);
    EXPECT_EQ(settings->ReadInt(_bstr_t("a").GetBSTR(), 0, nullptr), E_POINTER);
    // The refused null name must not have touched the out value either.
    EXPECT_EQ(value, 5);
}

TEST(ServerConfiguration, TheDataSelectorIsNotRegistered)
{
    RegisterSuiteComponents();
    CLSID clsid{};
    EXPECT_FALSE(SUCCEEDED(CLSIDFromProgID(kDataSelectorProgId, &clsid)));
}

} // namespace

namespace
{

// The two results are separate because each item is read by its own getter and one can fail while
// the other succeeds.
struct DataSourceCase
{
    const char* name;
    const char* children;
    HRESULT connectionResult;
    const char* connection; // what the out text holds afterwards; it starts as "x"
    HRESULT timeoutResult;
    int32_t timeout; // it starts at 77
};

void PrintTo(const DataSourceCase& c, std::ostream* os)
{
    *os << c.name;
}

// Here a missing item is E_FAIL, not the S_FALSE that ReadInt gives. A connection that is present
// but empty still succeeds with empty text, and the bad time-out "15s" leaves the connection "c"
// readable.
const DataSourceCase kDataSourceCases[] = {
    {"Both", R"(<dataSource connection="Data Source=db; User Id=u; Password=p" connectTimeout="15"/>)", S_OK,
     "Data Source=db; User Id=u; Password=p", S_OK, 15},
    {"EmptyConnection", R"(<dataSource connection="" connectTimeout="0"/>)", S_OK, "", S_OK, 0},
    {"NoTimeout", R"(<dataSource connection="Data Source=db"/>)", S_OK, "Data Source=db", E_FAIL, 77},
    {"NoConnection", R"(<dataSource connectTimeout="15"/>)", E_FAIL, "x", S_OK, 15},
    {"NoElement", R"(<settings a="1"/>)", E_FAIL, "x", E_FAIL, 77},
    {"BadTimeout", R"(<dataSource connection="c" connectTimeout="15s"/>)", S_OK, "c", E_FAIL, 77},
};

class DataSourceRead : public ::testing::TestWithParam<DataSourceCase>
{
protected:
    void SetUp() override { RegisterSuiteComponents(); }
};

TEST_P(DataSourceRead, AnswersTheItemOrFails)
{
    const DataSourceCase& c = GetParam();
    TestInstallation installation(TestInstallation::Document(c.children));
    IServerSettingsPtr settings(kServerConfigurationProgId);
    ASSERT_TRUE(settings);
    IDataSourceSettingsPtr dataSource;
    // The second interface is asked of the same object, so both items come from the document
    // installed above.
    ASSERT_EQ(settings->QueryInterface(IDataSourceSettings::kIID, reinterpret_cast<void**>(&dataSource)), S_OK);
    const _bstr_t initial("x");
    // This borrows the BSTR that initial owns, which lets the check below recognise an untouched
    // out value by its pointer.
    BSTR text = initial.GetBSTR();
    EXPECT_EQ(dataSource->get_ConnectionString(&text), c.connectionResult);
    // An out value is the caller's to free only when it is new.
    EXPECT_EQ(text == initial.GetBSTR() ? initial.str() : _bstr_t(text, false).str(), c.connection);
    int32_t timeout = 77;
    EXPECT_EQ(dataSource->get_ConnectTimeout(&timeout), c.timeoutResult);
    EXPECT_EQ(timeout, c.timeout);
}

INSTANTIATE_TEST_SUITE_P(Cases, DataSourceRead, ::testing::ValuesIn(kDataSourceCases),
                         [](const ::testing::TestParamInfo<DataSourceCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
