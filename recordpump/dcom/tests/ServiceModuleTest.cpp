/*
 * Runs the registration switches against a temporary installation and inspects what they leave
 * behind: registry values, the service unit file, the recorded registrar calls, message boxes and
 * standard output. Each run goes from the command line text through FindServiceSwitch to
 * CServiceModule::RunSwitch, whose result is the exit code. Removal is done with a new module
 * object, so it has nothing to go by but the line and what is stored. The last test instead drives
 * the process-wide _Module and reads the event log.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "recordpump/dcom/ServiceModule.h"
#include "testing/EventLogCapture.h"
#include "testing/ServiceUser.h"
#include "testing/StdoutCapture.h"
#include "testing/TestInstallation.h"

namespace
{

using testing::TestInstallation;

// A file that cannot be opened gives "", so a search in the text fails as an ordinary expectation.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Tells a key that does not exist from a key without the value, which the tests use to see how far
// a registration got. An empty name reads the key's default value.
std::string Value(HKEY root, const std::string& path, const char* name)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return "<no key>";
    }
    // Zeroed, so a value shorter than the buffer always ends in a null. One that does not fit
    // makes the query fail and reads as "<no value>".
    char buffer[512] = {};
    DWORD size = sizeof buffer;
    const LSTATUS status = RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? buffer : "<no value>";
}

// The running test program, which is what the module registers as the service's image unless the
// installation has its own entry for it.
std::string Program()
{
    char path[4096] = {};
    GetModuleFileNameA(nullptr, path, sizeof path);
    return path;
}

class Registration : public ::testing::Test
{
protected:
    void SetUp() override
    {
        RegisterSuiteComponents();
        Suite::ClearShellComponentCalls();
        module_.SetServiceMode(false);
        testing::HandTo(installation_.Directory(), user_);
    }
    // Takes the line with the program name in front and returns what the process would exit with.
    int Run(const char* line) { return module_.RunSwitch(FindServiceSwitch(line)); }

    // Members are built in this order: the user name must exist before installation_ writes it
    // into the document, and the installation before module_ is made.
    const std::string user_ = testing::ServiceUser();
    TestInstallation installation_{TestInstallation::Document("<service user=\"" + user_ + "\"/>")};
    CServiceModule module_;
    const std::string appId_ = std::string("AppID\\").append(CServiceModule::kApplicationId);
};

TEST_F(Registration, AServiceForANodeGetsItsNamesUnitKeysAndRegistrarRecords)
{
    EXPECT_EQ(Run("recordpump -Service -N site1 -s plant"), 0);
    EXPECT_EQ(module_.ServiceName(), "QELPumpHost_site1");
    EXPECT_EQ(module_.DisplayName(), "KYR Record Pump Service -Nsite1");
    // The image is the quoted program path followed by the words after the switch, unchanged: "-N
    // site1 -s plant" stays as typed, while the display name gets the node as "-Nsite1".
    const std::string image = "\"" + Program() + "\" -N site1 -s plant";
    EXPECT_EQ(module_.ImagePath(), image);
    EXPECT_EQ(Value(HKEY_CLASSES_ROOT, appId_, ""), "QELPumpHost");
    EXPECT_EQ(Value(HKEY_CLASSES_ROOT, appId_, "LocalService"), "QELPumpHost_site1");
    EXPECT_EQ(Value(HKEY_CLASSES_ROOT, appId_, "ServiceParameters"), "-Service");
    EXPECT_EQ(Value(HKEY_CLASSES_ROOT, "AppID\\recordpump.EXE", "AppID"), CServiceModule::kApplicationId);
    EXPECT_EQ(Value(HKEY_CLASSES_ROOT, "QELPumpHost.LogStatus\\CurVer", ""), "QELPumpHost.LogStatus.1");
    EXPECT_EQ(Value(HKEY_CLASSES_ROOT,
                    std::string("CLSID\\").append(CServiceModule::kLogStatusClassId).append("\\ProgID"), ""),
              "QELPumpHost.LogStatus.1");
    EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\QELPumpHost_site1", "ImagePath"), image);
    const std::string unit = ReadFile(installation_.Directory() + "/systemd/QELPumpHost_site1.service");
    // The line end in the searched text makes sure that nothing follows the expected arguments.
    EXPECT_NE(unit.find("ExecStart=" + image + "\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("User=" + user_ + "\n"), std::string::npos);
    // The whole record is compared, so the order of the three calls counts and a further one would
    // fail. The uninstall command carries the node, so that it removes this service and not
    // another node's.
    EXPECT_EQ(
        Suite::ShellComponentCalls(),
        (std::vector<std::string>{
            std::string("ServiceRegistrar.RegisterApplicationId(").append(CServiceModule::kApplicationId).append(")"),
            "ServiceRegistrar.RegisterService(QELPumpHost_site1, QELPumpHost, \"" + Program() +
                "\" -UnregServer -Nsite1)",
            "ServiceRegistrar.SetServiceDescription(QELPumpHost_site1, Provides power monitoring system "
            "historical data storage and retrieval)"}));

    // Emptied so that the comparison after the removal sees only the removal's own call.
    Suite::ClearShellComponentCalls();
    // A new object, as in a second run of the program: the service name has to come from -Nsite1
    // alone.
    CServiceModule again;
    again.SetServiceMode(false);
    EXPECT_EQ(again.RunSwitch(FindServiceSwitch("recordpump -UnregServer -Nsite1")), 0);
    EXPECT_FALSE(std::filesystem::exists(installation_.Directory() + "/systemd/QELPumpHost_site1.service"));
    EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\QELPumpHost_site1", "ImagePath"),
              "<no key>");
    EXPECT_EQ(Value(HKEY_CLASSES_ROOT, appId_, ""), "<no key>");
    EXPECT_EQ(Value(HKEY_CLASSES_ROOT, "QELPumpHost.LogStatus", ""), "<no key>");
    EXPECT_EQ(Suite::ShellComponentCalls(),
              std::vector<std::string>{"ServiceRegistrar.RemoveService(QELPumpHost_site1)"});
}

TEST_F(Registration, RegServerInstallsNoServiceAndUnregisteringWhatWasNeverThereSucceeds)
{
    EXPECT_EQ(Run("recordpump -RegServer -Nsite1"), 0);
    EXPECT_EQ(module_.ServiceName(), "QELPumpHost_site1");
    // "<no value>" and not "<no key>": the application's key was written, only the entry that ties
    // it to a service is absent.
    EXPECT_EQ(Value(HKEY_CLASSES_ROOT, appId_, "LocalService"), "<no value>");
    EXPECT_FALSE(std::filesystem::exists(installation_.Directory() + "/systemd"));
    CServiceModule other;
    other.SetServiceMode(false);
    // site2 was never registered, and removing it must still give 0.
    EXPECT_EQ(other.RunSwitch(FindServiceSwitch("recordpump -UnregServer -Nsite2")), 0);
}

TEST_F(Registration, ARegistryThatCannotBeWrittenEndsTheRunWithItsError)
{
    // Cut off in the middle of a tag, so the registry file cannot be parsed.
    std::ofstream(installation_.Directory() + "/registry.xml") << "<registry><key";
    EXPECT_EQ(Run("recordpump -Service -Nsite1"), static_cast<int>(ERROR_BADDB));
    // The unreadable file must stay byte for byte as it was, not be replaced by a new registry.
    EXPECT_EQ(ReadFile(installation_.Directory() + "/registry.xml"), "<registry><key");
    EXPECT_NE(Run("recordpump -UnregServer -Nsite1"), 0);
}

// Global because g_MessageBox is a plain function pointer, which a capturing lambda cannot fill.
// Tests clear it before the run they look at.
std::vector<std::string> g_boxes;

// Answers at once with IDOK, so the run goes on without anyone to press a button.
int CapturingBox(HWND, LPCSTR text, LPCSTR, UINT)
{
    g_boxes.emplace_back(text);
    return IDOK;
}

TEST_F(Registration, TheUnitRunsTheInstallationsOwnProgramAndSaysWhereItWasWrittenAndHowToInstallIt)
{
    const std::string entry = installation_.Directory() + "/bin/" +
                              std::filesystem::path(Program()).filename().string();
    std::filesystem::create_directories(installation_.Directory() + "/bin");
    // A link in the installation's bin folder to the running program. The unit must name the
    // link's path, not the target it resolves to.
    std::filesystem::create_symlink(Program(), entry);
    // Repeated after SetUp because the bin folder and the link were added since.
    testing::HandTo(installation_.Directory(), user_);
    // Stays in place for both runs, so the text read at the end holds the messages of the
    // registration and of the removal.
    testing::StdoutCapture out;
    EXPECT_EQ(Run("recordpump -Service -N site1"), 0);
    const std::string unitPath = installation_.Directory() + "/systemd/QELPumpHost_site1.service";
    const std::string unit = ReadFile(unitPath);
    // The line breaks on both sides make this a whole line of the unit, not a part of a longer
    // one.
    EXPECT_NE(unit.find("\nExecStart=\"" + entry + "\" -N site1\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nWorkingDirectory=" + installation_.Directory() + "\n"), std::string::npos) << unit;
    EXPECT_NE(out.Text().find("Wrote the service unit " + unitPath + "\n"), std::string::npos) << out.Text();
    EXPECT_NE(out.Text().find("systemctl enable --now QELPumpHost_site1\n"), std::string::npos) << out.Text();

    CServiceModule again;
    again.SetServiceMode(false);
    EXPECT_EQ(again.RunSwitch(FindServiceSwitch("recordpump -UnregServer -Nsite1")), 0);
    EXPECT_NE(out.Text().find("Removed the service unit " + unitPath + "\n"), std::string::npos) << out.Text();
}

TEST_F(Registration, AUserThatCannotRunTheServiceFailsTheSwitchWithTheReason)
{
    // Replaces the fixture's document, which names an existing user, with one whose user does not
    // exist.
    installation_.Rewrite(TestInstallation::Document("<service user=\"qel-no-such-user\"/>"));
    g_boxes.clear();
    g_MessageBox = CapturingBox;
    const int code = Run("recordpump -Service -N site1");
    // Put back straight after the run, before a fatal assertion could leave the test with the hook
    // still set.
    g_MessageBox = MessageBoxA;
    EXPECT_NE(code, 0);
    // Fatal, because g_boxes[0] is read next.
    ASSERT_EQ(g_boxes.size(), 1u);
    EXPECT_NE(g_boxes[0].find("Couldn't create service, last error returned 8421 (ERROR_INVALID_SERVICE_ACCOUNT, "
                              "error 1057: The account name is invalid or does not exist, or the password is invalid "
                              "for the account name specified.): the service user qel-no-such-user does not exist"),
              std::string::npos)
        << g_boxes[0];
    EXPECT_FALSE(std::filesystem::exists(installation_.Directory() + "/systemd/QELPumpHost_site1.service"));
}

// A node name the server refuses at start would give a unit restarted for ever.
TEST_F(Registration, ANodeNameTheServerCannotRunUnderWritesNoUnitAndSaysTheRule)
{
    // said is the part of the box text that must appear. The 64-character name is one over the
    // limit of 63, and its message shows the name cut short with an ellipsis, so that row starts
    // there.
    const struct
    {
        std::string line;
        std::string said;
    } cases[] = {
        {"recordpump -Service -N ..", "Invalid node name \"..\": \"..\" names a folder, not the tree file."},
        {"recordpump -Service -N " + std::string(64, 'N'),
         "...\": it is 64 characters long, and the communications server takes 63 at most."},
        {"recordpump -Service -N a/b", "Invalid node name \"a/b\": it holds a \"/\", which a node name may not: it "
                                       "names the tree file and its folder."},
    };
    for (const auto& c : cases) {
        g_boxes.clear();
        g_MessageBox = CapturingBox;
        const int code = Run(c.line.c_str());
        g_MessageBox = MessageBoxA;
        EXPECT_NE(code, 0) << c.line;
        ASSERT_EQ(g_boxes.size(), 1u) << c.line;
        // The reason and the closing sentence must stand directly one after the other.
        EXPECT_NE(g_boxes[0].find(c.said + " No service unit was written."), std::string::npos) << g_boxes[0];
        // The cases share one installation, so anything a refused name left behind would show
        // here. Neither the folder nor the application's key may exist: the name is refused before
        // anything is written.
        EXPECT_FALSE(std::filesystem::exists(installation_.Directory() + "/systemd")) << c.line;
        EXPECT_EQ(Value(HKEY_CLASSES_ROOT, appId_, "LocalService"), "<no key>") << c.line;
    }
}

TEST_F(Registration, RemovingAUnitThatIsNotThereSaysSo)
{
    testing::StdoutCapture out;
    // Nothing to remove is no failure: the exit code is 0 and only the message tells the
    // difference.
    EXPECT_EQ(Run("recordpump -UnregServer -N site1"), 0);
    EXPECT_NE(out.Text().find("There was no service unit " + installation_.Directory() +
                              "/systemd/QELPumpHost_site1.service to remove\n"),
              std::string::npos)
        << out.Text();
}

TEST(ServiceEvents, GoToTheEventLogInServiceModeWithOutsideTextsAsArguments)
{
    testing::EventLogCapture events;
    // Set by hand here, so that the call below goes through the module's interception and, in
    // service mode, to the event log.
    g_MessageBox = InterceptMessageBox;
    _Module.SetServiceName("site1", nullptr);
    _Module.SetServiceMode(true);
    // The percent signs are the point of the test: %n and %s must reach the event unchanged, which
    // holds only if both texts are passed as arguments and not used as a format.
    g_MessageBox(nullptr, "Couldn't open service %n", "KYR Record Pump Service -N%s", MB_OK);
    g_MessageBox = MessageBoxA;
    ASSERT_EQ(events.Events().size(), 1u);
    // The event source is the service name made from the node, so the events of several nodes can
    // be told apart.
    EXPECT_EQ(events.Events()[0].source, "QELPumpHost_site1");
    EXPECT_EQ(events.Events()[0].type, EVENTLOG_WARNING_TYPE);
    EXPECT_EQ(events.Events()[0].eventId, 1000u);
    EXPECT_EQ(events.Events()[0].text,
              "Intercepted message box: KYR Record Pump Service -N%s: Couldn't open service %n");
    // _Module is shared by the whole process, so it is initialised again after the name and mode
    // set above.
    _Module.Init();
}

} // namespace
