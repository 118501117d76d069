/*
 * Checks how InstallationSettings turns installation.xml into values, defaults, errors and
 * warnings. The fixture points QEL_INSTALL_DIR at a fresh directory, a test writes the file there,
 * and Current() then returns the settings as read. Since these are kept after the first read, a
 * test that changes the file must call ReloadForTesting before it can see the new content. The
 * last test works without the fixture and looks only at how paths are resolved.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "win32/InstallationSettings.h"

namespace
{

using Win32Platform::InstallationSettings;

// Gives each test an empty directory of its own and puts the environment back afterwards, so that
// tests neither see each other's files nor disturb the real setting.
class InstallationDirectory : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX inside the buffer, so the string must be writable, and dir_
        // can be taken from it only after the call.
        std::string tmpl = (std::filesystem::temp_directory_path() / "qel-install.XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        const char* saved = std::getenv("QEL_INSTALL_DIR");
        // Copied because setenv may invalidate the pointer from getenv. An empty optional means
        // the variable was not set, which differs from being set to an empty string.
        saved_ = saved != nullptr ? std::optional<std::string>(saved) : std::nullopt;
        setenv("QEL_INSTALL_DIR", dir_.c_str(), 1);
        // Comes after setenv, so that settings kept from an earlier directory are dropped and the
        // next read uses this one.
        InstallationSettings::ReloadForTesting();
    }

    void TearDown() override
    {
        if (saved_) {
            setenv("QEL_INSTALL_DIR", saved_->c_str(), 1);
        } else {
            unsetenv("QEL_INSTALL_DIR");
        }
        // Done once the variable is restored; otherwise later tests could still get settings read
        // from the directory removed below.
        InstallationSettings::ReloadForTesting();
        std::filesystem::remove_all(dir_);
    }

    // The temporary stream is destroyed at the end of the statement, so the file is closed and
    // complete when Write returns. Opening it truncates, so a second call replaces the first text.
    void Write(const std::string& text) { std::ofstream(dir_ + "/installation.xml", std::ios::binary) << text; }

    std::string dir_;
    std::optional<std::string> saved_;
};

std::string ComputerName()
{
    char buffer[512] = {};
    // Passes the buffer's capacity in; if the call fails, the function returns an empty string.
    DWORD size = sizeof buffer;
    return GetComputerNameA(buffer, &size) ? buffer : "";
}

TEST_F(InstallationDirectory, AMissingFileGivesEveryDefault)
{
    const auto s = InstallationSettings::Current();
    // A missing file is no error, unlike an empty one, which the parsing test below expects to be
    // reported.
    EXPECT_EQ(s->Error(), "");
    EXPECT_EQ(s->Product(), "QEL");
    EXPECT_EQ(s->Version(), "1.0.0");
    EXPECT_EQ(s->Build(), "1");
    EXPECT_EQ(s->Workstation(), ComputerName());
    EXPECT_EQ(s->SystemLogConnection(), "Provider=SQLite; Data Source=systemlog.db");
    EXPECT_EQ(s->ProgramDirectory(), dir_ + "/bin");
    EXPECT_EQ(s->TreesDirectory(), dir_ + "/trees");
    EXPECT_EQ(s->DebugDirectory(), dir_ + "/debug");
    EXPECT_EQ(s->ServerRootDirectory(), dir_ + "/servers");
    // These items have no default: an absent one is nullopt, so a caller can tell it from an empty
    // value.
    EXPECT_EQ(s->Intl("sTime"), std::nullopt);
    EXPECT_EQ(s->Locale("decimal"), std::nullopt);
}

TEST_F(InstallationDirectory, ReadsItemsPathsAndUnknownElements)
{
    Write(R"(<?xml version="1.0"?>
<installation>
  <product>QEL.Pump.Site</product>
  <version>9.9</version>
  <workstation></workstation>
  <systemLog connection="Driver={PostgreSQL Unicode};Database=log"/>
  <directories program="/opt/qel/bin" trees="data/trees" debug=""/>
  <intl s1159="vorm" sTime="." iTime="1"/>
  <locale decimal="," thousands="."/>
  <laterComponent port="13666">text</laterComponent>
</installation>
)");
    const auto s = InstallationSettings::Current();
    EXPECT_EQ(s->Error(), "");
    EXPECT_EQ(s->Product(), "QEL.Pump.Site");
    EXPECT_EQ(s->Version(), "1.0.0"); // the project's own, whatever the file says
    EXPECT_EQ(s->Workstation(), ""); // present but empty stays empty
    EXPECT_EQ(s->SystemLogConnection(), "Driver={PostgreSQL Unicode};Database=log");
    // Shows the four outcomes for a directory: an absolute path is kept, "data/trees" is placed
    // under dir_, an empty attribute stays empty, and the missing server root falls back to its
    // default.
    const struct
    {
        std::string actual;
        std::string expected;
    } dirs[] = {
        {s->ProgramDirectory(), "/opt/qel/bin"},
        {s->TreesDirectory(), dir_ + "/data/trees"},
        {s->DebugDirectory(), ""},
        {s->ServerRootDirectory(), dir_ + "/servers"},
    };
    for (const auto& d : dirs) {
        EXPECT_EQ(d.actual, d.expected);
    }
    EXPECT_EQ(s->Intl("s1159"), "vorm");
    EXPECT_EQ(s->Intl("sTime"), ".");
    EXPECT_EQ(s->Intl("sDate"), std::nullopt);
    EXPECT_EQ(s->Locale("decimal"), ",");
    // Elements without an accessor of their own can still be read by name, both their attributes
    // and their text.
    EXPECT_EQ(s->Attribute("laterComponent", "port"), "13666");
    EXPECT_EQ(s->Text("laterComponent"), "text");
    EXPECT_EQ(s->Text("absent"), std::nullopt);
}

TEST_F(InstallationDirectory, AFileThatDoesNotParseSaysWhyAndWhere)
{
    const struct
    {
        const char* text;
        const char* error;
    } cases[] = {
        {"<installation>\n  <product>QEL\n</installation>\n", "installation.xml: Start-end tags mismatch at line 3"},
        {"<installation>\n<intl sTime=\":/>\n</installation>",
         "installation.xml: Error parsing element attribute at line 2"},
        {"\n\n<settings/>\n", "installation.xml: the root element is not <installation> at line 3"},
        {"", "installation.xml: No document element found at line 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Write(c.text);
        InstallationSettings::ReloadForTesting();
        const auto s = InstallationSettings::Current();
        EXPECT_EQ(s->Error(), c.error);
        // A file that fails to parse contributes nothing: the defaults apply, and even the intl
        // element of the second case is not taken over.
        EXPECT_EQ(s->Product(), "QEL");
        EXPECT_EQ(s->Intl("sTime"), std::nullopt);
    }
}

// What the file holds in vain: each case's line names the file, the element's line,
// the item and what is used instead; a file with only known, valid items has none.
TEST_F(InstallationDirectory, WarnsOfItemsNoComponentReadsAndValuesThatDoNotParse)
{
    // A suggestion also tells what the suggested item is now, either its default or the value
    // given beside the misspelt one. The last row must stay silent: -5 is a valid 32-bit number,
    // both ports are in range, and intl accepts an attribute of any name.
    const struct
    {
        const char* item;
        std::string warning; // after "<file> line 2: "; "" none
    } cases[] = {
        {"<network comServerPort=\"13666\"/>",
         "no component reads comServerPort of <network comServerPort=\"13666\">; it is ignored (did you mean "
         "commServerPort? It keeps its default)."},
        {"<settings RP_PolingPeriod_s=\"5\" RP_PollingPeriod_s=\"7\"/>",
         "no component reads RP_PolingPeriod_s of <settings RP_PolingPeriod_s=\"5\">; it is ignored (did you mean "
         "RP_PollingPeriod_s? It is \"7\" as given)."},
        {"<settings RP_PollingPeriod_s=\"5s\"/>",
         "<settings RP_PollingPeriod_s=\"5s\"> is not a 32-bit decimal number; RP_PollingPeriod_s keeps its default."},
        {"<network commServerPort=\"70000\"/>",
         "<network commServerPort=\"70000\"> is not a port number (1 to 65535); 13666 is used instead."},
        {"<network treeWatchPort=\"\"/>",
         "<network treeWatchPort=\"\"> is not a port number (1 to 65535); 13670 is used instead."},
        {"<setings RP_PollingPeriod_s=\"5\"/>",
         "no component reads <setings>; it is ignored (did you mean <settings>?)."},
        {"<frobnicate/>", "no component reads <frobnicate>; it is ignored."},
        {"<network commServerPort=\"13666\" treeWatchPort=\"13670\"/><settings RP_PollingPeriod_s=\"-5\"/>"
         "<intl anything=\"x\"/><DebugLogHosts>a</DebugLogHosts>",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        Write(std::string("<installation>\n") + c.item + "\n</installation>\n");
        InstallationSettings::ReloadForTesting();
        const auto warnings = InstallationSettings::Current()->Warnings();
        if (c.warning.empty()) {
            // The message is evaluated only when the check fails, which means the list is not
            // empty and front() is valid.
            EXPECT_TRUE(warnings.empty()) << warnings.front();
        } else {
            EXPECT_EQ(warnings, std::vector<std::string>{dir_ + "/installation.xml line 2: " + c.warning});
        }
    }
}

TEST_F(InstallationDirectory, IsReadOnceUntilReloaded)
{
    Write("<installation><product>first</product></installation>");
    const auto first = InstallationSettings::Current();
    Write("<installation><product>second</product></installation>");
    EXPECT_EQ(InstallationSettings::Current()->Product(), "first");
    // Compares the returned pointers: without a reload the same settings object is handed out
    // again.
    EXPECT_EQ(InstallationSettings::Current(), first);
    InstallationSettings::ReloadForTesting();
    EXPECT_EQ(InstallationSettings::Current()->Product(), "second");
    EXPECT_EQ(first->Product(), "first"); // a holder keeps what it had
}

TEST(InstallationSettingsPaths, ResolveAgainstTheDirectory)
{
    const char* saved = std::getenv("QEL_INSTALL_DIR");
    // This test has no fixture to restore the variable, so it keeps its own copy before changing
    // it.
    const std::optional<std::string> keep = saved != nullptr ? std::optional<std::string>(saved) : std::nullopt;
    unsetenv("QEL_INSTALL_DIR");
    EXPECT_EQ(InstallationSettings::Directory(), "/var/lib/qel");
    // No reload is needed between these checks: Directory and Resolve follow the variable as it is
    // at the time of the call.
    EXPECT_EQ(InstallationSettings::Resolve("systemlog.db"), "/var/lib/qel/systemlog.db");
    setenv("QEL_INSTALL_DIR", "/srv/qel/", 1);
    // The directory ends in a slash here, and the result must not contain a double one.
    EXPECT_EQ(InstallationSettings::Resolve("a/b.db"), "/srv/qel/a/b.db");
    EXPECT_EQ(InstallationSettings::Resolve("/abs.db"), "/abs.db");
    // An empty path stays empty instead of becoming the directory itself, which matches the empty
    // debug directory tested above.
    EXPECT_EQ(InstallationSettings::Resolve(""), "");
    if (keep) {
        setenv("QEL_INSTALL_DIR", keep->c_str(), 1);
    } else {
        unsetenv("QEL_INSTALL_DIR");
    }
}

} // namespace
