// The configuration database's settings of system information and the password key.
#include <suite.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>

#include "testing/TestInstallation.h"

namespace
{

using testing::TestInstallation;

// Spelled out here rather than taken from the component, so that a changed default there fails
// these tests.
constexpr const char* kDefaultConnection = "Provider=SQLite; Data Source=configuration.db";

class ConfigurationSettingsTest : public ::testing::Test
{
protected:
    // The tests make their objects by ProgID, which needs the components registered first.
    // BadConfigurationValue inherits this step.
    void SetUp() override { RegisterSuiteComponents(); }
};

// Reads the four configuration properties from a range of installation documents. An absent
// attribute gives its own default whatever the others hold: with refreshInterval="0" alone, the
// interval is 0 while the time-out stays 60 and the port base 6000.
TEST_F(ConfigurationSettingsTest, ValuesOrTheirDefaults)
{
    struct Case
    {
        const char* name;
        std::string children;
        std::string connection;
        int32_t timeout;
        uint32_t interval;
        int32_t portBase;
    };
    // "&amp;" in the document has to come back as "&". 4294967295 fits the unsigned interval but
    // would not fit a signed 32-bit number, so it shows that the whole unsigned range is usable. A
    // connection that is present but empty stays "" and does not fall back to the default.
    const Case cases[] = {
        {"no element", "", kDefaultConnection, 60, 30000, 6000},
        {"empty element", "<configuration/>", kDefaultConnection, 60, 30000, 6000},
        {"given",
         "<configuration connection=\"Driver={PostgreSQL Unicode};Database=cfg;PWD=x&amp;y\" timeout=\"5\" "
         "refreshInterval=\"1000\" diagnosticPortBase=\"7000\"/>",
         "Driver={PostgreSQL Unicode};Database=cfg;PWD=x&y", 5, 1000, 7000},
        {"some given", "<configuration refreshInterval=\"0\"/>", kDefaultConnection, 60, 0, 6000},
        {"interval all bits set", "<configuration refreshInterval=\"4294967295\"/>", kDefaultConnection, 60,
         4294967295u, 6000},
        {"signed limits", "<configuration timeout=\"-2147483648\" diagnosticPortBase=\"2147483647\"/>",
         kDefaultConnection, INT32_MIN, 30000, INT32_MAX},
        {"empty connection", "<configuration connection=\"\"/>", "", 60, 30000, 6000},
    };
    for (const Case& c : cases) {
        // Made before the object that answers from it, and renewed with that object for each case,
        // so no case can see the settings of the one before.
        TestInstallation installation(TestInstallation::Document(c.children));
        ISystemInformationPtr info(kSystemInformationProgId);
        ASSERT_TRUE(info) << c.name;
        EXPECT_EQ(info->GetConfigurationConnection().str(), c.connection) << c.name;
        EXPECT_EQ(info->GetConfigurationTimeout(), c.timeout) << c.name;
        EXPECT_EQ(info->GetRefreshInterval(), c.interval) << c.name;
        EXPECT_EQ(info->GetDiagnosticPortBase(), c.portBase) << c.name;
    }
}

// One attribute text that must be refused. The name becomes the suffix of the test's name, so it
// has to be unique and made of letters and digits.
struct BadValue
{
    const char* name;
    const char* attribute;
    const char* value;
};

// These are texts that lenient number parsing would let through: strtol skips the space of " 60",
// takes "+60", and stops quietly at the "s" of "60s", while strtoul turns "-1" into a huge value.
// The size cases lie one past the limits: 2147483648 and -2147483649 for the signed items,
// 4294967296 for the unsigned one, where dropping the high bits would give 0.
const BadValue kBadValues[] = {
    {"TimeoutEmpty", "timeout", ""},
    {"TimeoutText", "timeout", "sixty"},
    {"TimeoutTrailingText", "timeout", "60s"},
    {"TimeoutLeadingSpace", "timeout", " 60"},
    {"TimeoutFraction", "timeout", "1.5"},
    {"TimeoutPlusSign", "timeout", "+60"},
    {"TimeoutHex", "timeout", "0x3C"},
    {"TimeoutTooLarge", "timeout", "2147483648"},
    {"IntervalNegative", "refreshInterval", "-1"},
    {"IntervalTooLarge", "refreshInterval", "4294967296"},
    {"IntervalText", "refreshInterval", "often"},
    {"PortBaseTooSmall", "diagnosticPortBase", "-2147483649"},
    {"PortBaseEmpty", "diagnosticPortBase", ""},
};

class BadConfigurationValue : public ConfigurationSettingsTest, public ::testing::WithParamInterface<BadValue>
{
};

// Puts one bad attribute beside a good connection, then reads all the properties. Just the
// property of the bad attribute may raise; the other two numbers are absent from the document and
// so answer with their defaults.
TEST_P(BadConfigurationValue, FailsItsPropertyOnly)
{
    const BadValue& b = GetParam();
    TestInstallation installation(
        TestInstallation::Document("<configuration connection=\"Provider=SQLite; Data Source=c.db\" " +
                                   std::string(b.attribute) + "=\"" + b.value + "\"/>"));
    ISystemInformationPtr info(kSystemInformationProgId);
    ASSERT_TRUE(info);
    const std::pair<const char*, std::function<void()>> properties[] = {
        {"timeout", [&] { info->GetConfigurationTimeout(); }},
        {"refreshInterval", [&] { info->GetRefreshInterval(); }},
        {"diagnosticPortBase", [&] { info->GetDiagnosticPortBase(); }},
    };
    for (const auto& [attribute, read] : properties) {
        // Compared as std::string, because == on two const char* would compare addresses instead
        // of texts.
        if (std::string(attribute) != b.attribute) {
            EXPECT_NO_THROW(read()) << attribute;
            continue;
        }
        // Caught by hand rather than with EXPECT_THROW, since both the error code and the
        // description are checked. ADD_FAILURE covers a read that returns normally.
        try {
            read();
            ADD_FAILURE() << "no error";
        } catch (const _com_error& e) {
            EXPECT_EQ(e.Error(), E_FAIL);
            EXPECT_STREQ(e.Description(),
                         ("installation.xml: bad value of configuration/@" + std::string(b.attribute)).c_str());
        }
    }
    // Read after the failure, so it also shows that the object still answers once a property has
    // raised.
    EXPECT_EQ(info->GetConfigurationConnection().str(), "Provider=SQLite; Data Source=c.db");
}

INSTANTIATE_TEST_SUITE_P(Values, BadConfigurationValue, ::testing::ValuesIn(kBadValues),
                         [](const ::testing::TestParamInfo<BadValue>& info) { return std::string(info.param.name); });

// The directory must exist already, as the stream creates just the file. A failed ASSERT_TRUE
// leaves this function but not the calling test, which runs on.
void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out) << path;
}

TEST_F(ConfigurationSettingsTest, PasswordKeyFromTheNamedFile)
{
    const std::string key = "{3F2504E0-4F89-11D3-9A0C-0305E82C3301}";
    struct Case
    {
        const char* name;
        std::string children;
        const char* file; // written in the installation directory when not null
        std::string content;
        std::string expected;
    };
    // The first two cases write a valid key file although the settings do not name it, so falling
    // back to some usual file name would show up as a wrong result. White space is dropped at the
    // ends alone: " a b " becomes "a b". That case also shows that the form of the key is not
    // checked at this stage.
    const Case cases[] = {
        {"no item", "", "passwordkey", key, ""},
        {"item without file attribute", "<passwordKey/>", "passwordkey", key, ""},
        {"file absent", "<passwordKey file=\"passwordkey\"/>", nullptr, "", ""},
        {"relative file", "<passwordKey file=\"keys/pk\"/>", "keys/pk", key, key},
        {"white space dropped", "<passwordKey file=\"passwordkey\"/>", "passwordkey", " \t\r\n" + key + "\r\n\n", key},
        {"empty file", "<passwordKey file=\"passwordkey\"/>", "passwordkey", "", ""},
        {"inner text kept", "<passwordKey file=\"passwordkey\"/>", "passwordkey", " a b ", "a b"},
    };
    for (const Case& c : cases) {
        TestInstallation installation(TestInstallation::Document(c.children));
        // The subdirectory has to be there before the "keys/pk" case opens its file.
        if (c.file != nullptr) {
            ::mkdir((installation.Directory() + "/keys").c_str(), 0700);
            WriteFile(installation.Directory() + "/" + c.file, c.content);
        }
        EXPECT_EQ(Suite::ReadPasswordKey(), c.expected) << c.name;
    }
}

TEST_F(ConfigurationSettingsTest, PasswordKeyAtAnAbsolutePath)
{
    // Serves merely as a directory outside the installation under test. It is declared first and
    // so destroyed last, which keeps the key file's directory in place while the key is read.
    TestInstallation other("");
    WriteFile(other.Directory() + "/pk", "{00000000-0000-0000-0000-000000000001}\n");
    TestInstallation installation(TestInstallation::Document("<passwordKey file=\"" + other.Directory() + "/pk\"/>"));
    EXPECT_EQ(Suite::ReadPasswordKey(), "{00000000-0000-0000-0000-000000000001}");
}

} // namespace
