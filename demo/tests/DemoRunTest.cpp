// demo/run end to end: the demo installation in a temporary folder with free ports, the
// programs of this build, the peers and the server each in a process of its own.
#include <com.h>
#include <suite.h>

#include <ado.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/LineProcess.h"
#include "testing/ScopedEnvironment.h"
#include "testing/ServiceUser.h"
#include "testing/TestInstallation.h"
#include "testing/Wait.h"

extern char** environ;

namespace
{

namespace fs = std::filesystem;

// Under the sanitizers on two cores the server's start takes a while.
constexpr std::chrono::milliseconds kStartBound{180000};
constexpr std::chrono::milliseconds kStopBound{60000};

// A program with its standard output and errors on one pipe.
class Child : public testing::LineProcess
{
public:
    explicit Child(std::vector<std::string> words) : LineProcess(std::move(words), kStopBound, true) {}
    bool WaitForText(const std::string& part, std::chrono::milliseconds bound)
    {
        return testing::WaitUntil([&] { return Text().find(part) != std::string::npos; }, bound);
    }
    // The exit code once it ended within the bound, else -1.
    int WaitForEnd(std::chrono::milliseconds bound) { return WaitForExit(bound); }
};

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The server's text pane cuts a long line into pieces of 160 characters: whole again.
std::string Unwrapped(const std::string& text)
{
    constexpr size_t kPiece = 160;
    std::string whole;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            whole.append(text, start, std::string::npos);
            break;
        }
        whole.append(text, start, end - start);
        if (end - start != kPiece) {
            whole += '\n';
        }
        start = end + 1;
    }
    return whole;
}

// "<program> <pid>" lines.
std::vector<std::pair<std::string, pid_t>> StartedProcesses(const fs::path& dir)
{
    std::vector<std::pair<std::string, pid_t>> processes;
    std::istringstream lines(ReadFile(dir / "run" / "pids"));
    std::string name;
    long pid = 0;
    while (lines >> name >> pid) {
        processes.emplace_back(name, static_cast<pid_t>(pid));
    }
    return processes;
}

long Count(const fs::path& dir, const char* database, const std::string& query)
{
    _ConnectionPtr connection;
    if (FAILED(connection.CreateInstance(CLSID_Connection))) {
        return -1;
    }
    connection->Open(("Provider=SQLite;Data Source=" + (dir / "data" / database).string()).c_str(), "", "",
                     adConnectUnspecified);
    _RecordsetPtr rows = connection->Execute(query.c_str());
    const long count = rows->GetEndOfFile() ? -1 : static_cast<long>(rows->GetFields()->GetItem(0L)->GetValue());
    rows->Close();
    connection->Close();
    return count;
}

class DemoRun : public ::testing::Test
{
protected:
    void SetUp() override
    {
        RegisterSuiteComponents();
        std::string folder = (fs::temp_directory_path() / "qel-demo.XXXXXX").string();
        ASSERT_NE(mkdtemp(folder.data()), nullptr);
        dir_ = folder;
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    std::unique_ptr<Child> Start(const char* ready = "Initialization complete")
    {
        auto run = std::make_unique<Child>(std::vector<std::string>{
            "/bin/bash", DEMO_RUN, "--install-dir", dir_.string(), "--free-ports", "--build-dir", QEL_BUILD_ROOT});
        EXPECT_TRUE(run->Started());
        EXPECT_TRUE(run->WaitForText(ready, kStartBound)) << run->Text();
        return run;
    }

    // SIGTERM: the server goes off line, then every peer ends; the script's exit code.
    void Stop(Child& run)
    {
        ASSERT_EQ(kill(run.Pid(), SIGTERM), 0);
        EXPECT_EQ(run.WaitForEnd(kStopBound), 0) << run.Text();
        EXPECT_NE(run.Text().find("Record Pump is now off line."), std::string::npos) << run.Text();
        const auto processes = StartedProcesses(dir_);
        EXPECT_EQ(processes.size(), 5u) << ReadFile(dir_ / "run" / "pids");
        for (const auto& [name, pid] : processes) {
            EXPECT_TRUE(kill(pid, 0) == -1 && errno == ESRCH) << name << " " << pid << " still runs";
        }
    }

    // The server's debug console: the answer of the server's own diagnostics group.
    std::string Ask(const std::string& command)
    {
        const std::string installation = ReadFile(dir_ / "installation.xml");
        std::smatch base;
        EXPECT_TRUE(std::regex_search(installation, base, std::regex("diagnosticPortBase=\"([0-9]+)\"")));
        // The server is software node 12.
        const std::string port = std::to_string(std::stol(base[1]) + 12);
        Child console({PROBEVIEW_PATH, port});
        EXPECT_TRUE(console.Write(command + "\nquit\n"));
        console.CloseInput();
        EXPECT_EQ(console.WaitForEnd(kStopBound), 0) << console.Text();
        return console.Text();
    }

    fs::path dir_;
};

TEST_F(DemoRun, TheServerComesOnLineAnswersItsConsoleAndStopsBeforeItsPeers)
{
    std::unique_ptr<Child> run = Start();
    const std::string text = run->Text();
    // The progress lines in their order, then the system log's.
    size_t at = 0;
    for (const char* line :
         {"peers up", "Service started", "Initializing client subsystem", "Initializing server subsystem",
          "Initializing KYR subsystem", "Initialization complete"}) {
        const size_t found = text.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << " after " << at << "\n" << text;
        at = found == std::string::npos ? at : found;
    }
    pid_t server = 0;
    for (const auto& [name, pid] : StartedProcesses(dir_)) {
        if (name == "recordpump") {
            server = pid;
        }
    }
    ASSERT_NE(server, 0);
    // The node's event is this installation's: other demos of this user do not count.
    EXPECT_EQ(text.find("consider rebooting"), std::string::npos) << text;
    EXPECT_EQ(text.find("ROT already contained"), std::string::npos) << text;
    EXPECT_NE(text.find("records go to Data Source=data/demo_data.db; Connect Timeout=15 (a relative file is in " +
                        dir_.string() + ")"),
              std::string::npos)
        << text;
    std::smatch base;
    const std::string settingsText = ReadFile(dir_ / "installation.xml");
    ASSERT_TRUE(std::regex_search(settingsText, base, std::regex("diagnosticPortBase=\"([0-9]+)\"")));
    EXPECT_NE(text.find("debug console: " + (dir_ / "bin" / "probeview").string() + " " +
                        std::to_string(std::stol(base[1]) + 12) + "\n"),
              std::string::npos)
        << text;
    char expected[64];
    std::snprintf(expected, sizeof expected, "processID: %d (0x%x)", int(server), unsigned(server));
    EXPECT_NE(Ask("get recordpump processID").find(expected), std::string::npos);
    // The own node is a software node: its address has the flag set.
    EXPECT_NE(Ask("get recordpump node").find("node: \"RECORDPUMP.DEMO\" (1)"), std::string::npos);
    EXPECT_TRUE(fs::exists(dir_ / "servers" / "recordpump" / "RECORDPUMP.DEMO"));

    // The new installation closes remote writes; its password is told once, and only
    // sealed in the settings.
    std::smatch told;
    ASSERT_TRUE(
        std::regex_search(text, told, std::regex("remote writes need the write password ([A-Za-z][A-Za-z0-9]{5}) ")))
        << text;
    const std::string password = told.str(1);
    const std::string sealed = ReadFile(dir_ / "installation.xml");
    EXPECT_EQ(sealed.find(password), std::string::npos);
    EXPECT_NE(sealed.find("writePassword=\"QELPW1:"), std::string::npos) << sealed;
    EXPECT_EQ(fs::status(dir_ / "passwordkey").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    {
        const std::string folder = dir_.string();
        testing::ScopedEnvironment installation("QEL_INSTALL_DIR", folder.c_str());
        // A node of the configuration that no demo peer takes; the log acquisition
        // module 0x50100 and its data-source register 0x50101.
        const auto call = [](testing::LineProcess& peer, const char* access, const char* request) {
            return peer.Ask(std::string(access) + " RECORDPUMP.DEMO " + request);
        };
        const std::string offLine = "327936 1031 b 0";
        const std::string elsewhere = "327937 22 t Data Source=data/evil.db";
        std::string before;
        {
            testing::LineProcess wrong({PEER_NODE_PATH, "TREEWATCH.DEMO", password == "Wrong1" ? "Wrong2" : "Wrong1"},
                                       kStopBound);
            ASSERT_EQ(wrong.WaitForLine("ready"), "ready");
            before = call(wrong, "r", "327937 21 void");
            EXPECT_NE(before.find("demo_data.db"), std::string::npos) << before;
            for (const char* access : {"r", "w"}) {
                for (const std::string& request : {offLine, elsewhere}) {
                    EXPECT_EQ(call(wrong, access, request.c_str()).rfind("failure 11 ", 0), 0u) << access << request;
                }
            }
            EXPECT_EQ(call(wrong, "r", "327937 21 void"), before);
            EXPECT_TRUE(wrong.End());
        }
        // With the password the node's write runs: off line and on again.
        testing::LineProcess right({PEER_NODE_PATH, "TREEWATCH.DEMO", password}, kStopBound);
        ASSERT_EQ(right.WaitForLine("ready"), "ready");
        EXPECT_EQ(call(right, "w", offLine.c_str()), "1");
        EXPECT_EQ(call(right, "w", "327936 1031 b 1"), "1");
        EXPECT_TRUE(right.End());
    }
    EXPECT_EQ(
        Count(dir_, "systemlog.db", "SELECT COUNT(*) FROM Event WHERE Description LIKE 'Remote writes are open%'"), 0);

    // A second server for the node sees the first one's moniker and cannot take the name.
    {
        const std::string folder = dir_.string();
        testing::ScopedEnvironment installation("QEL_INSTALL_DIR", folder.c_str());
        Child second({RECORDPUMP_PATH, "-N", "RECORDPUMP.DEMO"});
        EXPECT_EQ(second.WaitForEnd(kStartBound), 1) << second.Text();
        EXPECT_NE(second.Text().find("ROT already contained qelitem:RECORDPUMP.DEMO"), std::string::npos)
            << second.Text();
        EXPECT_NE(Unwrapped(second.Text())
                      .find("\nThe node name RECORDPUMP.DEMO is already in use.  An instance of this application may "
                            "already be running. The communications server answered: The node RECORDPUMP.DEMO is "
                            "already in use by another client.\nStartup aborted by user"),
                  std::string::npos)
            << second.Text();
    }
    Stop(*run);
    // The server's own entries: the communications server writes the devices' on- and
    // off-line events beside them, and may end an exchange after the server has gone.
    EXPECT_EQ(Count(dir_, "systemlog.db",
                    "SELECT COUNT(*) FROM Event WHERE Source = 'RECORDPUMP.DEMO' AND ((ID = (SELECT MIN(ID) FROM "
                    "Event WHERE Source = 'RECORDPUMP.DEMO') AND Description = 'Started') OR (ID = (SELECT MAX(ID) "
                    "FROM Event WHERE Source = 'RECORDPUMP.DEMO') AND Description = 'Shutdown'))"),
              2);
    // Every recorder input of the demo's trees exists: a clean start warns of nothing.
    EXPECT_EQ(
        Count(dir_, "systemlog.db", "SELECT COUNT(*) FROM Event WHERE Description LIKE 'Unable to complete search%'"),
        0);

    // The second run finds the installation and keeps it, with an operator's edit of
    // installation.xml; only the ports it picks are written there.
    const fs::path settings = dir_ / "installation.xml";
    EXPECT_EQ(fs::status(settings).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    std::string edited = ReadFile(settings);
    const std::string period = "RP_PollingPeriod_s=\"5\"";
    ASSERT_NE(edited.find(period), std::string::npos) << edited;
    edited.replace(edited.find(period), period.size(), "RP_PollingPeriod_s=\"4\"");
    edited += "<!-- an operator's note -->\n";
    // The second run is the node's service, as its unit starts it: its stop by SIGTERM
    // ends as an interactive stop does.
    const std::string user = testing::ServiceUser();
    const std::string demoUser = "<service user=\"qel\"/>";
    ASSERT_NE(edited.find(demoUser), std::string::npos) << edited;
    edited.replace(edited.find(demoUser), demoUser.size(), "<service user=\"" + user + "\"/>");
    std::ofstream(settings, std::ios::trunc) << edited;
    const std::string folder = dir_.string();
    testing::HandTo(folder, user);
    {
        testing::ScopedEnvironment installation("QEL_INSTALL_DIR", folder.c_str());
        Child install({RECORDPUMP_PATH, "-Service", "-N", "RECORDPUMP.DEMO"});
        ASSERT_EQ(install.WaitForEnd(kStopBound), 0) << install.Text();
    }
    testing::ScopedEnvironment service("QEL_SERVICE_NAME", "QELPumpHost_RECORDPUMP.DEMO");
    run = Start();
    EXPECT_EQ(run->Text().find("making the demo installation"), std::string::npos);
    EXPECT_EQ(run->Text().find(password), std::string::npos);
    const std::string kept = ReadFile(settings);
    EXPECT_NE(kept.find("RP_PollingPeriod_s=\"4\""), std::string::npos) << kept;
    EXPECT_NE(kept.find("<!-- an operator's note -->"), std::string::npos) << kept;
    const std::string second = run->Text();
    std::smatch ports;
    ASSERT_TRUE(std::regex_search(second, ports, std::regex("peers up \\(commserver ([0-9]+), treewatch ([0-9]+)")))
        << second;
    EXPECT_NE(kept.find("commServerPort=\"" + ports.str(1) + "\""), std::string::npos) << kept;
    EXPECT_NE(kept.find("treeWatchPort=\"" + ports.str(2) + "\""), std::string::npos) << kept;
    Stop(*run);
    EXPECT_EQ(Count(dir_, "systemlog.db",
                    "SELECT COUNT(*) FROM Event WHERE Source = 'RECORDPUMP.DEMO' AND Description = 'Shutdown' AND ID "
                    "> (SELECT MAX(ID) FROM Event WHERE Source = 'RECORDPUMP.DEMO' AND Description = 'Started')"),
              1);
}

TEST_F(DemoRun, ACorruptTreeFileAbortsTheStartUpWithANonZeroExitAndStaysAsItWas)
{
    std::unique_ptr<Child> run = Start();
    Stop(*run);
    const fs::path tree = dir_ / "servers" / "recordpump" / "RECORDPUMP.DEMO" / "RECORDPUMP.DEMO";
    ASSERT_TRUE(fs::exists(tree));
    // The save before, as the next save would leave it.
    const fs::path backup = tree.string() + ".backup";
    fs::copy_file(tree, backup);
    const std::string saved = ReadFile(backup);
    const std::string damaged = "tree_revision = <2>r1\nREVISION = 1005\nsaved_as_Manager 0x2 classid = {\n";
    std::ofstream(tree, std::ios::binary | std::ios::trunc) << damaged;

    run = Start("Startup aborted by user");
    EXPECT_EQ(run->WaitForEnd(kStopBound), 1) << run->Text();
    EXPECT_EQ(run->Text().find("Initialization complete"), std::string::npos);
    // The file, the reader's line and where the backup is, which is not loaded.
    const std::string said = "Corrupt config file " + tree.string() +
                             ": Syntax error on line 3. The save before it is in " + backup.string() +
                             ", which is not loaded in its place: to start from it, copy it over the "
                             "tree file while the server is stopped.";
    EXPECT_NE(Unwrapped(run->Text()).find("\n" + said + "\nStartup aborted by user"), std::string::npos) << run->Text();
    EXPECT_EQ(ReadFile(tree), damaged);
    EXPECT_EQ(ReadFile(backup), saved);
    EXPECT_EQ(Count(dir_, "systemlog.db",
                    "SELECT COUNT(*) FROM Event WHERE Priority = 255 AND Description LIKE 'Caught: ''" + said +
                        "'' file Startup.cpp line %'"),
              1);
    EXPECT_GE(Count(dir_, "systemlog.db",
                    "SELECT COUNT(*) FROM Event WHERE Priority = 255 AND Description LIKE 'Caught: %' AND "
                    "Description LIKE '% file Startup.cpp line %'"),
              1);
    EXPECT_GE(Count(dir_, "systemlog.db", "SELECT COUNT(*) FROM Event WHERE Description = 'Startup aborted by user'"),
              1);
    for (const auto& [name, pid] : StartedProcesses(dir_)) {
        EXPECT_TRUE(kill(pid, 0) == -1 && errno == ESRCH) << name << " " << pid << " still runs";
    }
}

TEST_F(DemoRun, WithoutItsDatabasesTheServerWaitsAndAStopEndsTheWaitAtOnce)
{
    const std::string missing = (dir_ / "missing").string();
    std::ofstream(dir_ / "installation.xml")
        << "<installation><systemLog connection=\"Provider=SQLite;Data Source=" << missing
        << "/systemlog.db\" timeout=\"1\"/><configuration connection=\"Provider=SQLite;Data Source=" << missing
        << "/configuration.db\" timeout=\"1\"/></installation>\n";
    const std::string folder = dir_.string();
    testing::ScopedEnvironment installation("QEL_INSTALL_DIR", folder.c_str());
    Child server({RECORDPUMP_PATH, "-N", "RECORDPUMP.DEMO"});
    ASSERT_TRUE(server.WaitForText("Unable to connect to 'KYR_SystemLog' or 'KYR_Network'. Service will resume when "
                                   "all resources are available.",
                                   kStartBound))
        << server.Text();
    ASSERT_EQ(kill(server.Pid(), SIGTERM), 0);
    EXPECT_EQ(server.WaitForEnd(kStopBound), 0) << server.Text();
    EXPECT_EQ(server.Text().find("Initializing"), std::string::npos) << server.Text();
}

// A start that cannot work ends at once with exit code 1 and says why. The databases
// are empty files: they answer, and nothing but the server runs.
TEST_F(DemoRun, AStartThatCannotWorkSaysWhyAndEndsWithOne)
{
    const std::string folder = dir_.string();
    testing::ScopedEnvironment installation("QEL_INSTALL_DIR", folder.c_str());
    // Other files than the defaults, which a missing item falls back to.
    std::string items;
    for (const char* item : {"systemLog", "configuration"}) {
        const fs::path file = dir_ / (std::string(item) + "-empty.db");
        std::ofstream(file).flush();
        items += std::string("<") + item + " connection=\"Provider=SQLite;Data Source=" + file.string() + "\"/>";
    }
    const std::string onlySystemLog = items.substr(0, items.find("<configuration"));
    const std::string registry = (dir_ / "registry.xml").string();
    const struct
    {
        const char* name;
        std::string items;
        const char* registry; // nullptr: none
        std::string node;
        std::vector<std::string> said; // each once
    } cases[] = {
        {"NoConfigurationItem",
         onlySystemLog,
         nullptr,
         "RECORDPUMP.DEMO",
         {"Record Pump stopped: Unable to connect to 'KYR_Network': " + folder +
          "/installation.xml has no <configuration connection=\"...\"/>"}},
        {"ARegistryThatDoesNotParseAndAPathAsTheNodeName",
         items,
         "<registry>\n<key",
         "../../x",
         {registry + ": Error parsing start element tag at line 2; no registry key can be read or written until it is "
                     "mended\n",
          "\nInvalid node name \"../../x\": it holds a \"/\", which a node name may not: it names the tree file and "
          "its folder.\nStartup aborted by user"}},
        {"ANodeNameOf100kB",
         items,
         nullptr,
         std::string(102400, 'A'),
         {"\nInvalid node name \"" + std::string(40, 'A') +
          "...\": it is 102400 characters long, and the communications server takes 63 at most.\nStartup aborted by "
          "user"}},
    };
    for (const auto& c : cases) {
        std::ofstream(dir_ / "installation.xml", std::ios::trunc) << "<installation>" << c.items << "</installation>\n";
        std::error_code ignored;
        fs::remove(registry, ignored);
        if (c.registry != nullptr) {
            std::ofstream(registry) << c.registry;
        }
        Child server({RECORDPUMP_PATH, "-N", c.node});
        EXPECT_EQ(server.WaitForEnd(kStopBound), 1) << c.name << "\n" << server.Text().substr(0, 2000);
        const std::string text = Unwrapped(server.Text());
        for (const std::string& part : c.said) {
            const size_t at = text.find(part);
            EXPECT_NE(at, std::string::npos) << c.name << ": " << part << "\n" << text.substr(0, 2000);
            EXPECT_EQ(text.find(part, at + 1), std::string::npos) << c.name << ": twice " << part;
        }
        EXPECT_EQ(text.find("Initializing"), std::string::npos) << c.name;
    }
}

// The usage and a usage error need no installation: nothing waits for its databases.
TEST_F(DemoRun, WithoutAnInstallationTheUsageEndsTheServerWithExitTwo)
{
    const std::string folder = (dir_ / "none").string();
    testing::ScopedEnvironment installation("QEL_INSTALL_DIR", folder.c_str());
    for (const auto& [option, line] :
         {std::pair{"-h", "-h\t\t print help and exit"}, std::pair{"-H", "-H\t\t print extended help and exit"},
          std::pair{"-x", "-h\t\t print help and exit"}}) {
        Child server({RECORDPUMP_PATH, option, "-N", "RECORDPUMP.DEMO"});
        EXPECT_EQ(server.WaitForEnd(kStopBound), 2) << option << "\n" << server.Text();
        EXPECT_NE(server.Text().find(line), std::string::npos) << option << "\n" << server.Text();
        EXPECT_EQ(server.Text().find("Unable to connect"), std::string::npos) << server.Text();
    }
}

TEST_F(DemoRun, TheServiceSwitchesWriteAndRemoveTheNodesUnitAndEndWithoutStartingTheServer)
{
    const std::string folder = dir_.string();
    testing::ScopedEnvironment installation("QEL_INSTALL_DIR", folder.c_str());
    const fs::path unit = dir_ / "systemd" / "QELPumpHost_RECORDPUMP.DEMO.service";
    const std::string user = testing::ServiceUser();
    std::ofstream(dir_ / "installation.xml") << "<installation><service user=\"" << user << "\"/></installation>\n";
    testing::HandTo(folder, user);
    Child install({RECORDPUMP_PATH, "-service", "-N", "RECORDPUMP.DEMO", "-q"});
    EXPECT_EQ(install.WaitForEnd(kStopBound), 0) << install.Text();
    const std::string text = ReadFile(unit);
    EXPECT_NE(text.find(std::string("ExecStart=\"") + RECORDPUMP_PATH + "\" -N RECORDPUMP.DEMO -q"), std::string::npos)
        << text;
    EXPECT_NE(text.find("User=" + user + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Type=notify\n"), std::string::npos) << text;
    EXPECT_NE(install.Text().find("Wrote the service unit " + unit.string()), std::string::npos) << install.Text();

    // Started by its unit with a settings file it cannot read, the service says why on
    // its standard error, which its manager's journal keeps.
    {
        const std::string settings = ReadFile(dir_ / "installation.xml");
        std::ofstream(dir_ / "installation.xml", std::ios::trunc) << "<installation><service user=";
        testing::ScopedEnvironment service("QEL_SERVICE_NAME", "QELPumpHost_RECORDPUMP.DEMO");
        Child errors({"/bin/sh", "-c", "exec \"$0\" -N RECORDPUMP.DEMO 2>&1 >/dev/null", RECORDPUMP_PATH});
        EXPECT_EQ(errors.WaitForEnd(kStopBound), 1) << errors.Text();
        EXPECT_NE(
            errors.Text().find("Record Pump stopped: installation.xml: Error parsing element attribute at line 1\n"),
            std::string::npos)
            << errors.Text();
        std::ofstream(dir_ / "installation.xml", std::ios::trunc) << settings;
    }

    Child remove({RECORDPUMP_PATH, "-UnregServer", "-NRECORDPUMP.DEMO"});
    EXPECT_EQ(remove.WaitForEnd(kStopBound), 0) << remove.Text();
    EXPECT_FALSE(fs::exists(unit));
    EXPECT_NE(remove.Text().find("Removed the service unit " + unit.string()), std::string::npos) << remove.Text();

    // The default user qel, where this computer has none, is refused with the reason.
    if (getpwnam("qel") == nullptr) {
        std::ofstream(dir_ / "installation.xml", std::ios::trunc) << "<installation/>\n";
        Child refused({RECORDPUMP_PATH, "-Service", "-N", "RECORDPUMP.DEMO"});
        EXPECT_NE(refused.WaitForEnd(kStopBound), 0) << refused.Text();
        EXPECT_NE(refused.Text().find("the service user qel does not exist"), std::string::npos) << refused.Text();
        EXPECT_FALSE(fs::exists(unit));
    }
}

// Mistakes an operator makes, each said with its file and item; none ends the start.
TEST_F(DemoRun, MistakesInTheSettingsTheTreeAndTheWaitsSayTheirFileAndItem)
{
    std::unique_ptr<Child> run = Start();
    Stop(*run);
    const fs::path settings = dir_ / "installation.xml";
    const std::string original = ReadFile(settings);
    std::string edited = original;
    const std::string period = "RP_PollingPeriod_s=\"5\"";
    ASSERT_NE(edited.find(period), std::string::npos) << edited;
    edited.replace(edited.find(period), period.size(), "RP_PollingPeriod_s=\"5s\"");
    std::ofstream(settings, std::ios::trunc) << edited;
    const fs::path tree = dir_ / "servers" / "recordpump" / "RECORDPUMP.DEMO" / "RECORDPUMP.DEMO";
    std::string text = ReadFile(tree);
    const std::string source = "Data Source=data/demo_data.db; Connect Timeout=15";
    ASSERT_NE(text.find(source), std::string::npos);
    text.replace(text.find(source), source.size(), "Provider=Foo; " + source);
    std::ofstream(tree, std::ios::trunc) << text;
    size_t line = 1;
    for (size_t i = 0; i < edited.find(period.substr(0, 10)); ++i) {
        line += edited[i] == '\n' ? 1 : 0;
    }

    run = Start();
    const std::string said = Unwrapped(run->Text());
    for (const std::string& part : {
             settings.string() + " line " + std::to_string(line) +
                 ": <settings RP_PollingPeriod_s=\"5s\"> is not a 32-bit decimal number; RP_PollingPeriod_s keeps its "
                 "default.\n",
             std::string("The data source \"Provider=Foo; Data Source=data/demo_data.db; Connect Timeout=15"),
             std::string("\" cannot be opened (it names a Provider, Driver or DSN that installation.xml's <dataSource "
                         "connection=\"...\"/> does not); log acquisition stays off for it until its data source is "
                         "changed.\n"),
         }) {
        EXPECT_NE(said.find(part), std::string::npos) << part << "\n" << said;
    }
    EXPECT_EQ(said.find("Connect Timeout=15; Connect Timeout=15"), std::string::npos) << said;
    // Each line of the start-up on a line of its own.
    EXPECT_EQ(said.find("Service started\n"), said.find("\nService started\n") + 1) << said;
    EXPECT_EQ(said.find("changed.Initialization complete"), std::string::npos) << said;
    Stop(*run);

    // The peers are gone: the server says where it waits for the communications server.
    std::smatch port;
    const std::string ports = ReadFile(settings);
    ASSERT_TRUE(std::regex_search(ports, port, std::regex("commServerPort=\"([0-9]+)\"")));
    const std::string folder = dir_.string();
    testing::ScopedEnvironment installation("QEL_INSTALL_DIR", folder.c_str());
    Child server({RECORDPUMP_PATH, "-N", "RECORDPUMP.DEMO"});
    EXPECT_TRUE(server.WaitForText("Waiting for the communications server at localhost:" + port.str(1) + " for 0 s (",
                                   kStartBound))
        << server.Text();
    // The start gives up its connection after its own minute; the test does not wait.
}

// A settings file that does not parse is left as it is: demo/run stops with its reason.
TEST_F(DemoRun, AnInstallationXmlThatDoesNotParseStopsTheRunAndStaysAsItWas)
{
    const std::string broken = "<installation>\n<network commServerPort=\"1\"\n</installation>\n";
    std::ofstream(dir_ / "installation.xml") << broken;
    Child run({"/bin/bash", DEMO_RUN, "--install-dir", dir_.string(), "--free-ports", "--build-dir", QEL_BUILD_ROOT});
    EXPECT_EQ(run.WaitForEnd(kStartBound), 1) << run.Text();
    EXPECT_NE(run.Text().find((dir_ / "installation.xml").string() + ": Error parsing start element tag at line 3"),
              std::string::npos)
        << run.Text();
    EXPECT_EQ(ReadFile(dir_ / "installation.xml"), broken);
    EXPECT_TRUE(StartedProcesses(dir_).empty()) << ReadFile(dir_ / "run" / "pids");
}

// Rows in the data source: the simulated device's data log and event log, through a
// restart that continues from the stored positions.
TEST_F(DemoRun, RecordsOfBothLogsArriveAndASecondRunAddsNoDuplicates)
{
    std::unique_ptr<Child> run = Start();
    const auto has = [&](const std::string& query) {
        return testing::WaitUntil([&] { return Count(dir_, "demo_data.db", query) > 0; }, kStartBound);
    };
    EXPECT_TRUE(has("SELECT COUNT(*) FROM LAM_Record WHERE NodeName = 'DEMO-METER' AND LogHandle = 64"));
    EXPECT_TRUE(has("SELECT COUNT(*) FROM LAM_Event WHERE NodeName = 'DEMO-METER' AND LogHandle = 65"));
    Stop(*run);
    const long records = Count(dir_, "demo_data.db", "SELECT COUNT(*) FROM LAM_Record");

    run = Start();
    EXPECT_TRUE(has("SELECT COUNT(*) FROM LAM_Record HAVING COUNT(*) > " + std::to_string(records)));
    Stop(*run);
    for (const char* table : {"LAM_Record", "LAM_Event"}) {
        EXPECT_EQ(Count(dir_, "demo_data.db",
                        std::string("SELECT COUNT(*) FROM (SELECT NodeName, LogHandle, Stream, Position FROM ") +
                            table + " GROUP BY NodeName, LogHandle, Stream, Position HAVING COUNT(*) > 1)"),
                  0)
            << table;
    }
}

// The Alder meter's data log, through commserver, meterbridge's Alder translator and
// simmeter.
TEST_F(DemoRun, RecordsOfTheAlderMetersDataLogArrive)
{
    std::unique_ptr<Child> run = Start();
    EXPECT_TRUE(testing::WaitUntil(
        [&] {
            return Count(dir_, "demo_data.db",
                         "SELECT COUNT(*) FROM LAM_Record WHERE NodeName = 'ALDER-DEMO' AND LogHandle = 135266305") > 0;
        },
        kStartBound))
        << run->Text();
    Stop(*run);
}

// A meter killed goes off line and one started again comes back on line: commserver's
// log and the system log say each once, with the device's priorities (200 and 10), and
// the off-line entry reaches the data source through the server's own event log.
TEST_F(DemoRun, AKilledMeterGoesOffLineAndARestartedOneComesBackOnLine)
{
    std::unique_ptr<Child> run = Start();
    const auto reached = [&] {
        return Count(dir_, "demo_data.db", "SELECT COUNT(*) FROM LAM_Record WHERE NodeName = 'ALDER-DEMO'") > 0;
    };
    ASSERT_TRUE(testing::WaitUntil(reached, kStartBound)) << run->Text();
    pid_t meter = 0;
    for (const auto& [name, pid] : StartedProcesses(dir_)) {
        if (name == "simmeter") {
            meter = pid;
        }
    }
    ASSERT_NE(meter, 0);
    std::smatch port;
    const std::string meterLog = ReadFile(dir_ / "logs" / "simmeter.log");
    ASSERT_TRUE(std::regex_search(meterLog, port, std::regex("listening ([0-9]+)"))) << meterLog;
    ASSERT_EQ(kill(meter, SIGKILL), 0);
    const auto logSays = [&](const std::string& line) {
        return testing::WaitUntil(
            [&] { return ReadFile(dir_ / "logs" / "commserver.log").find(line) != std::string::npos; }, kStopBound);
    };
    EXPECT_TRUE(logSays("Device ALDER-DEMO is off line")) << ReadFile(dir_ / "logs" / "commserver.log");
    // The server's console and its nodeinfo row say the same.
    EXPECT_TRUE(run->WaitForText("OFF LINE (site not connected) ALDER-DEMO", kStopBound)) << run->Text();
    EXPECT_NE(Ask("get nodeinfo update").find("site not connected"), std::string::npos);
    Child again({QEL_BUILD_ROOT "/peers/simmeter/simmeter", "--port", port[1].str(), "--model", "Alder", "--unit", "1",
                 "--state", (dir_ / "devices" / "ALDER-DEMO.state").string()});
    ASSERT_TRUE(again.WaitForText("listening", kStopBound)) << again.Text();
    EXPECT_TRUE(logSays("Device ALDER-DEMO is on line")) << ReadFile(dir_ / "logs" / "commserver.log");
    EXPECT_EQ(Count(dir_, "systemlog.db",
                    "SELECT COUNT(*) FROM Event WHERE Source = 'ALDER-DEMO' AND Priority = 200 AND Description LIKE "
                    "'Device ALDER-DEMO is off line%'"),
              1);
    // The server's own event log serves the entry (its priority is above the log's cutoff)
    // and the server downloads it, once, at the entry's number.
    const long offLine = Count(dir_, "systemlog.db",
                               "SELECT ID FROM Event WHERE Source = 'ALDER-DEMO' AND Priority = 200 AND Description "
                               "LIKE 'Device ALDER-DEMO is off line%'");
    ASSERT_GT(offLine, 0);
    const std::string ownEvent = "SELECT COUNT(*) FROM LAM_Event WHERE NodeName = 'RECORDPUMP.DEMO' AND LogHandle = " +
                                 std::to_string(0x40110) + " AND Position = " + std::to_string(offLine) +
                                 " AND Priority = 200";
    EXPECT_TRUE(testing::WaitUntil([&] { return Count(dir_, "demo_data.db", ownEvent) > 0; }, kStartBound))
        << run->Text();
    EXPECT_TRUE(testing::WaitUntil(
        [&] {
            return Count(dir_, "systemlog.db",
                         "SELECT COUNT(*) FROM Event WHERE Source = 'ALDER-DEMO' AND Priority = 10 AND Description = "
                         "'Device ALDER-DEMO is on line'") == 1;
        },
        kStopBound));
    EXPECT_TRUE(run->WaitForText("BACK ON LINE ALDER-DEMO", kStopBound)) << run->Text();
    EXPECT_EQ(Ask("get nodeinfo update").find("site not connected"), std::string::npos);
    Stop(*run);
    EXPECT_EQ(Count(dir_, "demo_data.db", ownEvent), 1);
}

} // namespace
