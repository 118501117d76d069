// The download end to end: the communications-server stand-in, a simulated device with
// a growing data log and event log, a node that configures the server's log
// acquisition module, and the server with the real log coordinators writing a SQLite
// data source, each in a process of its own. The server is stopped and started again
// on one tree folder, and a failing data source is retried.
#include <ado.h>
#include <suite.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DeviceProcess.h"
#include "LogAcquisitionSetup.h"
#include "RecordingDevice.h"
#include "ServerInstallation.h"
#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "kyr/objects/ObjectTreeFile.h"
#include "testing/Bounds.h"
#include "testing/FixtureDatabase.h"
#include "testing/LineProcess.h"
#include "testing/NetworkFixture.h"
#include "testing/ScopedEnvironment.h"
#include "testing/Wait.h"

namespace
{

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kBound = testing::kEndToEndBound;

using namespace recordingdevice;

class LineProcess : public testing::LineProcess
{
public:
    explicit LineProcess(std::vector<std::string> arguments, bool errorsToo = false)
        : testing::LineProcess(std::move(arguments), kBound, errorsToo)
    {
    }
};

// What a log's rows hold: their number, distinct positions and the positions' span.
struct Rows
{
    long long count = 0;
    long long distinct = 0;
    long long first = -1;
    long long last = -1;

    // Every position once, none left out.
    bool Consecutive() const { return count > 0 && distinct == count && last - first + 1 == count; }
};

std::ostream& operator<<(std::ostream& os, const Rows& rows)
{
    return os << rows.count << " rows, " << rows.distinct << " positions, " << rows.first << ".." << rows.last;
}

// The processes of a download: the device, the peer that configures the server, and the server.
struct Download
{
    // No tree watch: the server's node managers leave it out.
    testing::ScopedEnvironment noWatch{"QEL_NO_ARBWATCH", "1"};
    std::unique_ptr<simnodetest::DeviceProcess> device;
    std::unique_ptr<LineProcess> peer;
    std::unique_ptr<LineProcess> server;
};

class DownloadEndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        RegisterSuiteComponents();
        // The peer, and the site's other device out of the way.
        fixture = std::make_unique<testing::NetworkFixture>(
            testing::DatabaseBackend::SQLite, QEL_NETWORK_FIXTURES,
            "INSERT INTO SoftwareNode (ID, Name, MachineID, SoftwareNodeTypeID) VALUES (17, 'PEER.LOCAL', 1, 2);"
            "UPDATE Device SET Enabled = FALSE WHERE ID = 25;");
        commserver = std::make_unique<LineProcess>(std::vector<std::string>{COMMSERVER_PATH, "--port", "0"});
        ASSERT_TRUE(commserver->Started());
        const std::string listening = commserver->WaitForLine("listening ");
        ASSERT_EQ(listening.rfind("listening ", 0), 0u) << listening;
        commServerPort = listening.substr(10);
        fixture->Installation().Rewrite(servertest::ServerSettings(*fixture, commServerPort, kPassword));
        const fs::path installation = fixture->Installation().Directory();
        folder = installation / "server";
        deviceTree = installation / "device.dat";
        WriteTree(deviceTree.string());
        // The data source lives in the installation's data folder.
        fs::create_directories(installation / "data");
        fs::copy_file(dataSource.Name(), installation / "data" / "lam.db");
        dataSourceText = "Provider=SQLite;Data Source=" + (installation / "data" / "lam.db").string();
        dataSourceFile = installation / "data" / "lam.db";
    }

    // The module, off line, takes the data source and the device's site, then goes on line.
    void Configure(LineProcess& peer, const std::string& dataSource)
    {
        ASSERT_EQ(ConfigureLogAcquisition(peer, kServer, dataSource, kSite), "");
    }

    // Puts the server's tick ahead by the retry delay, again while nothing comes,
    // until both logs have rows beyond the positions given: a retry's due time may
    // be taken just after its line is out.
    bool RetryUntilRowsBeyond(LineProcess& server, long long record, long long event)
    {
        for (int round = 0; round < 12; ++round) {
            if (server.Ask("later 60000", "applied") != "applied") {
                return false;
            }
            if (testing::WaitUntil([&] { return Records().last > record && Events().last > event; },
                                   std::chrono::milliseconds(5000))) {
                return true;
            }
        }
        return false;
    }

    // The device, a record and an event every interval's milliseconds.
    std::vector<std::string> DeviceArguments(const std::string& interval = "200") const
    {
        return {"--tree", deviceTree.string(), "--node", kDevice, "--interval", interval};
    }

    // The device, the peer and the server started; the module not yet configured.
    void Launch(Download& download, const std::string& interval = "200")
    {
        LaunchWith(download, DeviceArguments(interval));
    }
    // With the device's arguments given; with errorsToo the server's standard error is
    // in its text.
    void LaunchWith(Download& download, const std::vector<std::string>& device, bool errorsToo = false)
    {
        download.device = std::make_unique<simnodetest::DeviceProcess>(device);
        ASSERT_TRUE(download.device->Started());
        download.peer = std::make_unique<LineProcess>(std::vector<std::string>{PEER_NODE_PATH, kPeer, kPassword});
        ASSERT_EQ(download.peer->WaitForLine("ready"), "ready");
        download.server = StartServer(errorsToo);
    }

    // Launched and configured with the data source, until both logs have their first rows.
    void StartDownloading(Download& download, const std::string& dataSource)
    {
        StartDownloadingWith(download, dataSource, DeviceArguments());
    }
    void StartDownloadingWith(Download& download, const std::string& dataSource, const std::vector<std::string>& device,
                              bool errorsToo = false)
    {
        ASSERT_NO_FATAL_FAILURE(LaunchWith(download, device, errorsToo));
        ASSERT_NO_FATAL_FAILURE(Configure(*download.peer, dataSource));
        ASSERT_TRUE(WaitForRowsBeyond(12, 8)) << Records() << "; " << Events() << "\n" << download.server->Text();
    }

    // With errorsToo its standard error is in its text too.
    std::unique_ptr<LineProcess> StartServer(bool errorsToo = false)
    {
        auto server = std::make_unique<LineProcess>(
            std::vector<std::string>{COORDINATOR_SERVER_PATH, kServer, folder.string()}, errorsToo);
        EXPECT_TRUE(server->Started());
        EXPECT_NE(server->WaitForLine("ready"), "") << server->Text();
        return server;
    }

    Rows Read(const char* table, uint32_t log)
    {
        _ConnectionPtr connection(new Connection());
        connection->Open(dataSourceText.c_str(), "", "", adConnectUnspecified);
        const std::string sql = std::string("SELECT COUNT(*), COUNT(DISTINCT Position), COALESCE(MIN(Position), -1), "
                                            "COALESCE(MAX(Position), -1) FROM ") +
                                table + " WHERE NodeName = 'METER-20' AND LogHandle = " + std::to_string(log);
        const _RecordsetPtr rs = connection->Execute(sql.c_str());
        Rows rows;
        rows.count = static_cast<long long>(rs->GetFields()->GetItem(0L)->GetValue());
        rows.distinct = static_cast<long long>(rs->GetFields()->GetItem(1L)->GetValue());
        rows.first = static_cast<long long>(rs->GetFields()->GetItem(2L)->GetValue());
        rows.last = static_cast<long long>(rs->GetFields()->GetItem(3L)->GetValue());
        return rows;
    }
    Rows Records() { return Read("LAM_Record", kLog); }
    Rows Events() { return Read("LAM_Event", kEventLog); }

    // Waits (bounded) until both logs have rows beyond the positions given.
    bool WaitForRowsBeyond(long long record, long long event)
    {
        return testing::WaitUntil([&] { return Records().last > record && Events().last > event; }, kBound);
    }

    // The first column of the query's one row.
    long long Scalar(const std::string& sql)
    {
        _ConnectionPtr connection(new Connection());
        connection->Open(dataSourceText.c_str(), "", "", adConnectUnspecified);
        const _RecordsetPtr rs = connection->Execute(sql.c_str());
        return static_cast<long long>(rs->GetFields()->GetItem(0L)->GetValue());
    }
    // Records of the data log without that value, in one query: the server may be
    // storing more meanwhile.
    long long RecordsWithoutTheirValue()
    {
        return Scalar(
            "SELECT COUNT(*) FROM LAM_Record r WHERE NodeName = 'METER-20' AND LogHandle = " + std::to_string(kLog) +
            " AND NOT EXISTS (SELECT 1 FROM LAM_RecordValue v WHERE v.RecordId = r.RecordId "
            "AND v.ColumnIndex = 0 AND v.Number = r.Position * 10)");
    }
    // Both logs a contiguous run from the positions they began at, none twice, and
    // every record holding its value.
    void ExpectEveryRecordOnceFrom(const Rows& records, const Rows& events)
    {
        EXPECT_TRUE(Records().Consecutive()) << Records();
        EXPECT_TRUE(Events().Consecutive()) << Events();
        EXPECT_EQ(Records().first, records.first);
        EXPECT_EQ(Events().first, events.first);
        EXPECT_EQ(RecordsWithoutTheirValue(), 0);
    }

    // Once the fault is over: the retries bring rows beyond those stored before it, each
    // record once, and the server and the peer end.
    void ExpectEveryRecordOnceAfterTheFault(Download& download, const Rows& before, const Rows& beforeEvents)
    {
        ASSERT_TRUE(RetryUntilRowsBeyond(*download.server, before.last + 5, beforeEvents.last + 5))
            << Records() << "; " << Events() << "\n"
            << download.server->Text();
        ExpectEveryRecordOnceFrom(before, beforeEvents);
        EXPECT_TRUE(download.server->End()) << download.server->Text();
        EXPECT_TRUE(download.peer->End());
    }

    long long StoredNextPosition(uint32_t log)
    {
        return Scalar("SELECT COALESCE(MAX(NextPosition), -1) FROM LAM_Stream WHERE NodeName = 'METER-20' AND "
                      "LogHandle = " +
                      std::to_string(log));
    }

    // The installation's <dataSource>: the connection given, with a short connect time-out;
    // settings: more attributes of <settings>.
    void UseDataSource(const std::string& connection, const std::string& settings = {})
    {
        std::string document = servertest::ServerSettings(
            *fixture, commServerPort, kPassword,
            connection.empty() ? std::string()
                               : "<dataSource connection=\"" + testing::TestInstallation::Escape(connection) +
                                     "\" connectTimeout=\"2\"/>");
        const std::string polling = "RP_PollingPeriod_s=\"1\"";
        const size_t at = document.find(polling);
        ASSERT_NE(at, std::string::npos);
        document.insert(at + polling.size(), settings.empty() ? "" : " " + settings);
        fixture->Installation().Rewrite(document);
    }

    testing::FixtureDatabase dataSource{testing::DatabaseBackend::SQLite, {"datasource"}};
    std::unique_ptr<testing::NetworkFixture> fixture;
    std::unique_ptr<LineProcess> commserver;
    std::string commServerPort;
    fs::path folder;
    fs::path deviceTree;
    std::string dataSourceText;
    fs::path dataSourceFile;
};

// How often the text holds what was said.
size_t Occurrences(const std::string& text, const std::string& said)
{
    size_t count = 0;
    for (size_t at = text.find(said); at != std::string::npos; at = text.find(said, at + 1)) {
        ++count;
    }
    return count;
}

std::string Call(LineProcess& peer, uint32_t handle, uint32_t method, const std::string& argument)
{
    return CallServer(peer, kServer, handle, method, argument);
}

TEST_F(DownloadEndToEnd, GrowingLogsArriveOnceAcrossARestartAndAFailingDataSource)
{
    Download download;
    ASSERT_NO_FATAL_FAILURE(StartDownloading(download, "Data Source=data/lam.db"));
    EXPECT_TRUE(Records().Consecutive()) << Records();
    EXPECT_TRUE(Events().Consecutive()) << Events();
    // The node, and the recorder's one recorded register.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM LAM_NodeInfo WHERE NodeName = 'METER-20'"), 1);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM LAM_RecorderRegister WHERE NodeName = 'METER-20' AND LogHandle = " +
                     std::to_string(kLog) + " AND Kind = 1 AND RegisterHandle = " + std::to_string(kSource)),
              1);
    ASSERT_TRUE(download.server->End()) << download.server->Text();
    EXPECT_EQ(RecordsWithoutTheirValue(), 0);

    // The second start continues where the first stopped.
    const Rows records = Records();
    const Rows events = Events();
    EXPECT_EQ(StoredNextPosition(kLog), records.last + 1);
    EXPECT_EQ(StoredNextPosition(kEventLog), events.last + 1);
    download.server = StartServer();
    ASSERT_TRUE(WaitForRowsBeyond(records.last + 2, events.last + 2)) << Records() << "; " << Events() << "\n"
                                                                      << download.server->Text();
    EXPECT_TRUE(Records().Consecutive()) << Records();
    EXPECT_TRUE(Events().Consecutive()) << Events();
    EXPECT_EQ(Records().first, records.first);

    // A failing insert suspends the stream; once the data source works again its
    // retry, due 60 s later, stores what the device held meanwhile.
    ASSERT_EQ(download.server->Ask("fail InsertRecords", "applied"), "applied");
    ASSERT_EQ(download.server->Ask("fail InsertEvents", "applied"), "applied");
    ASSERT_NE(download.server->WaitForLine("Will retry in 60s."), "") << download.server->Text();
    ASSERT_NE(download.server->WaitForLine("Will retry in 60s."), "") << download.server->Text();
    const Rows suspended = Records();
    const Rows suspendedEvents = Events();
    ASSERT_EQ(download.server->Ask("clear", "applied"), "applied");
    // The retry's due time may be taken just after the line is out: the tick is put
    // ahead again while none comes.
    bool retried = false;
    for (int round = 0; round < kBound / std::chrono::milliseconds(5000) && !retried; ++round) {
        ASSERT_EQ(download.server->Ask("later 60000", "applied"), "applied");
        retried = testing::WaitUntil(
            [&] { return Records().last > suspended.last + 2 && Events().last > suspendedEvents.last + 2; },
            std::chrono::milliseconds(5000));
    }
    ASSERT_TRUE(retried) << Records() << "; " << Events() << "\n" << download.server->Text();
    EXPECT_TRUE(Records().Consecutive()) << Records();
    EXPECT_TRUE(Events().Consecutive()) << Events();
    EXPECT_TRUE(download.server->End()) << download.server->Text();
    // Counted once no more records come.
    EXPECT_EQ(RecordsWithoutTheirValue(), 0);
    EXPECT_TRUE(download.peer->End());
}

TEST_F(DownloadEndToEnd, RecordsArriveOnceAfterTheCommunicationsServerIsKilledAndStartedAgain)
{
    Download download;
    ASSERT_NO_FATAL_FAILURE(Launch(download));
    ASSERT_NO_FATAL_FAILURE(Configure(*download.peer, "Data Source=data/lam.db"));
    // The download goes on without the peer.
    EXPECT_TRUE(download.peer->End());
    ASSERT_TRUE(WaitForRowsBeyond(12, 8)) << Records() << "; " << Events() << "\n" << download.server->Text();

    // Killed while the device's records keep coming, so polls and record requests are
    // on their way; the device connects again by itself.
    ASSERT_EQ(kill(commserver->Pid(), SIGKILL), 0);
    commserver.reset();
    const Rows before = Records();
    const Rows eventsBefore = Events();
    commserver = std::make_unique<LineProcess>(std::vector<std::string>{COMMSERVER_PATH, "--port", commServerPort});
    ASSERT_TRUE(commserver->Started());
    ASSERT_EQ(commserver->WaitForLine("listening "), "listening " + commServerPort);
    ASSERT_TRUE(WaitForRowsBeyond(before.last + 5, eventsBefore.last + 5))
        << before << " then " << Records() << "; " << Events() << "\n"
        << download.server->Text();
    EXPECT_TRUE(Records().Consecutive()) << Records();
    EXPECT_TRUE(Events().Consecutive()) << Events();
    EXPECT_EQ(Records().first, before.first);
    EXPECT_EQ(RecordsWithoutTheirValue(), 0);
    EXPECT_TRUE(download.server->End()) << download.server->Text();
}

} // namespace

namespace
{

// How the data source is out of reach for a while: its file moved away and a copy
// put back (a new file at the old path), or another connection's exclusive lock.
enum class Outage
{
    FileMovedAway,
    ExclusiveLock
};

struct OutageCase
{
    const char* name;
    Outage outage;
};

void PrintTo(const OutageCase& outage, std::ostream* os)
{
    *os << outage.name;
}

class DataSourceOutage : public DownloadEndToEnd, public ::testing::WithParamInterface<OutageCase>
{
};

TEST_P(DataSourceOutage, EveryRecordHeldMeanwhileArrivesOnceWhenTheDataSourceIsBack)
{
    Download download;
    // A writer waits a second for another's lock.
    ASSERT_NO_FATAL_FAILURE(StartDownloading(download, "Data Source=data/lam.db; Connect Timeout=1"));
    const Rows before = Records();
    const Rows beforeEvents = Events();

    const fs::path aside = dataSourceFile.string() + ".aside";
    _ConnectionPtr holder;
    if (GetParam().outage == Outage::FileMovedAway) {
        fs::rename(dataSourceFile, aside);
    } else {
        holder = new Connection();
        holder->Open(dataSourceText.c_str(), "", "", adConnectUnspecified);
        holder->Execute("BEGIN EXCLUSIVE");
    }
    // Both logs' inserts fail and wait for their retry.
    ASSERT_NE(download.server->WaitForLine("Will retry in 60s."), "") << download.server->Text();
    ASSERT_NE(download.server->WaitForLine("Will retry in 60s."), "") << download.server->Text();
    if (GetParam().outage == Outage::FileMovedAway) {
        fs::copy_file(aside, dataSourceFile);
        fs::remove(aside);
    } else {
        holder->Execute("ROLLBACK");
        holder->Close();
    }

    // What the device recorded during the outage, and after it.
    ExpectEveryRecordOnceAfterTheFault(download, before, beforeEvents);
}

INSTANTIATE_TEST_SUITE_P(Outages, DataSourceOutage,
                         ::testing::Values(OutageCase{"FileMovedAway", Outage::FileMovedAway},
                                           OutageCase{"ExclusiveLock", Outage::ExclusiveLock}),
                         [](const ::testing::TestParamInfo<OutageCase>& info) { return std::string(info.param.name); });

TEST_F(DownloadEndToEnd, AServerStartedWhileItsDataSourceIsAwayStartsAndStoresEveryRecordOnceItComes)
{
    Download download;
    ASSERT_NO_FATAL_FAILURE(StartDownloading(download, "Data Source=data/lam.db"));
    ASSERT_TRUE(download.server->End()) << download.server->Text();
    const Rows before = Records();
    const Rows beforeEvents = Events();

    // The tree names the data source; its file is not there at the start.
    const fs::path aside = dataSourceFile.string() + ".aside";
    fs::rename(dataSourceFile, aside);
    download.server = StartServer();
    // Said once on the console and once in the system log, which the server echoes.
    const std::string said = "The data source \"Data Source=data/lam.db\" cannot be opened (";
    ASSERT_EQ(Occurrences(download.server->Text(), said), 2u) << download.server->Text();
    ASSERT_NE(download.server->WaitForLine("Will retry in 60s."), "") << download.server->Text();
    fs::copy_file(aside, dataSourceFile);
    fs::remove(aside);

    ExpectEveryRecordOnceAfterTheFault(download, before, beforeEvents);
}

// The server's tree file in its folder.
fs::path TreeFile(const fs::path& folder)
{
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && entry.path().filename() == kServer) {
            return entry.path();
        }
    }
    return {};
}

bool TreeReadsBack(const fs::path& file)
{
    try {
        std::ifstream in(file);
        const std::unique_ptr<ObjList> tree = LoadObjectTree(in);
        return tree != nullptr && tree->Entries() > 0;
    } catch (...) {
        return false;
    }
}

// A provider that installation.xml names but no component provides is a data source
// that does not open: the start goes on and log acquisition retries, as for a missing
// file.
TEST_F(DownloadEndToEnd, AServerWhoseDataSourceNamesAnUnknownProviderStartsAndRetries)
{
    Download download;
    ASSERT_NO_FATAL_FAILURE(StartDownloading(download, "Data Source=data/lam.db"));
    ASSERT_TRUE(download.server->End()) << download.server->Text();

    // The tree names the provider, and installation.xml too.
    const std::string unknown = "Provider=NoSuchProvider; Driver={No Such Driver}; Server=127.0.0.1";
    ASSERT_NO_FATAL_FAILURE(UseDataSource(unknown));
    const fs::path tree = TreeFile(folder);
    ASSERT_FALSE(tree.empty());
    std::string text;
    {
        std::ifstream in(tree, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const size_t at = text.find("Data Source=data/lam.db");
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, std::string("Data Source=data/lam.db").size(), unknown);
    std::ofstream(tree, std::ios::binary | std::ios::trunc) << text;

    // Said before the start is done.
    download.server = StartServer();
    const std::string said = "The data source \"" + unknown +
                             "\" cannot be opened (Provider cannot be found. It may not be properly installed.); log "
                             "acquisition will retry.";
    EXPECT_NE(download.server->Text().find(said), std::string::npos) << download.server->Text();
    EXPECT_EQ(download.server->Text().find("Startup aborted"), std::string::npos) << download.server->Text();
    EXPECT_TRUE(download.server->End()) << download.server->Text();
    EXPECT_TRUE(download.peer->End());
}

TEST_F(DownloadEndToEnd, AServerKilledDuringADownloadLosesAndDoublesNothingAndReadsItsTreeBack)
{
    Download download;
    ASSERT_NO_FATAL_FAILURE(StartDownloading(download, "Data Source=data/lam.db"));
    const Rows first = Records();
    const Rows firstEvents = Events();

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const Rows now = Records();
        const Rows nowEvents = Events();
        ASSERT_EQ(kill(download.server->Pid(), SIGKILL), 0);
        EXPECT_EQ(download.server->WaitForExit(), -1);
        const fs::path tree = TreeFile(folder);
        ASSERT_FALSE(tree.empty());
        EXPECT_TRUE(TreeReadsBack(tree)) << tree;
        if (round == 1) {
            // What a save that a kill broke off leaves: half a new tree beside the file.
            std::ifstream in(tree, std::ios::binary);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::ofstream(tree.string() + ".temp", std::ios::binary) << text.substr(0, text.size() / 2);
        }
        // The tree reads back: the module has its data source and site, and goes on.
        download.server = StartServer();
        ASSERT_TRUE(WaitForRowsBeyond(now.last + 2, nowEvents.last + 2)) << Records() << "; " << Events() << "\n"
                                                                         << download.server->Text();
    }
    ExpectEveryRecordOnceFrom(first, firstEvents);
    EXPECT_TRUE(download.server->End()) << download.server->Text();
    EXPECT_TRUE(TreeReadsBack(TreeFile(folder)));
    EXPECT_TRUE(download.peer->End());
}

// A PostgreSQL cluster of the test's own, on a socket in a folder of its own, that the
// test may stop and start; as root it runs as the postgres user.
class Cluster
{
public:
    Cluster()
    {
        for (const auto& version : fs::directory_iterator("/usr/lib/postgresql", error_)) {
            if (fs::exists(version.path() / "bin" / "initdb") && version.path().string() > bin_.string()) {
                bin_ = version.path() / "bin";
            }
        }
        if (bin_.empty()) {
            return;
        }
        char name[] = "/tmp/qel-cluster.XXXXXX";
        if (mkdtemp(name) == nullptr) {
            return;
        }
        dir_ = name;
        if (geteuid() == 0 && chown(name, Postgres(), -1) != 0) {
            return;
        }
        made_ = Run({(bin_ / "initdb").string(), "-A", "trust", "-U", "postgres", "-E", "UTF8", "--no-locale", "-D",
                     (dir_ / "data").string()}) &&
                Start();
    }
    ~Cluster()
    {
        if (made_) {
            Run({(bin_ / "pg_ctl").string(), "stop", "-D", (dir_ / "data").string(), "-m", "immediate", "-w"});
        }
        if (!dir_.empty()) {
            fs::remove_all(dir_, error_);
        }
    }
    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;

    bool Made() const { return made_; }
    // Only its own folder holds its socket: the port number is nobody else's.
    std::string Odbc() const
    {
        return "Driver={PostgreSQL Unicode};Servername=" + dir_.string() + ";Port=5432;Database=postgres;UID=postgres";
    }
    bool Start()
    {
        return Run({(bin_ / "pg_ctl").string(), "start", "-w", "-D", (dir_ / "data").string(), "-l",
                    (dir_ / "server.log").string(), "-o",
                    "-k " + dir_.string() + " -p 5432 -c listen_addresses='' -c fsync=off"});
    }
    bool Stop()
    {
        return Run({(bin_ / "pg_ctl").string(), "stop", "-D", (dir_ / "data").string(), "-m", "fast", "-w"});
    }

private:
    static uid_t Postgres()
    {
        const passwd* user = getpwnam("postgres");
        return user != nullptr ? user->pw_uid : uid_t(-1);
    }

    // Runs the program to its end (pg_ctl -w bounds its own wait), its output in the
    // cluster's log; true when it exits with 0.
    bool Run(std::vector<std::string> arguments)
    {
        if (geteuid() == 0) {
            arguments.insert(arguments.begin(), {"runuser", "-u", "postgres", "--"});
        }
        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string log = (dir_ / "commands.log").string();
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = 0;
        const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        return spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    std::error_code error_;
    fs::path bin_;
    fs::path dir_;
    bool made_ = false;
};

// A log-schema database in a cluster of the test's own. The database's connection
// string names the cluster while this lives, also when the database is dropped.
class ClusterDatabase
{
public:
    ClusterDatabase()
    {
        if (cluster_.Made()) {
            database_ = std::make_unique<testing::FixtureDatabase>(testing::DatabaseBackend::PostgreSQL,
                                                                   std::vector<std::string>{"datasource"});
        }
    }

    bool Made() const { return database_ != nullptr; }
    Cluster& Server() { return cluster_; }
    const testing::FixtureDatabase& Database() const { return *database_; }

private:
    Cluster cluster_;
    std::string odbc_ = cluster_.Odbc();
    testing::ScopedEnvironment environment_{"QEL_TEST_PG_ODBC", odbc_.c_str()};
    std::unique_ptr<testing::FixtureDatabase> database_;
};

// In a test body: skips (or, with QEL_REQUIRE_PG, fails) when no cluster could be made.
#define QEL_NEED_CLUSTER(own)                                                                                          \
    do {                                                                                                               \
        if (!(own).Made()) {                                                                                           \
            if (testing::FixtureDatabase::PostgresRequired()) {                                                        \
                FAIL() << "QEL_REQUIRE_PG is set but no PostgreSQL cluster could be made";                             \
            }                                                                                                          \
            GTEST_SKIP() << "no PostgreSQL cluster could be made";                                                     \
        }                                                                                                              \
    } while (false)

TEST_F(DownloadEndToEnd, APostgreSqlClusterStoppedAndStartedAgainGetsEveryRecordOnce)
{
    ClusterDatabase own;
    QEL_NEED_CLUSTER(own);
    Cluster& cluster = own.Server();
    dataSourceText = own.Database().ConnectionString();
    UseDataSource(dataSourceText);

    Download download;
    ASSERT_NO_FATAL_FAILURE(StartDownloading(download, dataSourceText));
    const Rows before = Records();
    const Rows beforeEvents = Events();

    ASSERT_TRUE(cluster.Stop());
    ASSERT_NE(download.server->WaitForLine("Will retry in 60s."), "") << download.server->Text();
    ASSERT_NE(download.server->WaitForLine("Will retry in 60s."), "") << download.server->Text();
    ASSERT_TRUE(cluster.Start());

    ExpectEveryRecordOnceAfterTheFault(download, before, beforeEvents);
}

// The data source's role may not log in when the server starts: the server starts all
// the same, says so without the credentials, and stores every record once it is let in.
TEST_F(DownloadEndToEnd, AServerStartedWhileItsDataSourceRefusesTheLoginStoresEveryRecordOnceItIsLetIn)
{
    ClusterDatabase own;
    QEL_NEED_CLUSTER(own);
    const testing::FixtureDatabase& database = own.Database();
    // The test reads as postgres; the server logs in as a role of its own.
    dataSourceText = database.ConnectionString();
    const std::string secret = "late-secret-4711";
    std::string serverText = dataSourceText;
    const std::string postgres = "UID={postgres}";
    const size_t user = serverText.find(postgres);
    ASSERT_NE(user, std::string::npos) << serverText;
    serverText.replace(user, postgres.size(), "UID={qel_late};PWD={" + secret + "}");
    database.Execute("CREATE ROLE qel_late LOGIN SUPERUSER");
    UseDataSource(serverText);

    Download download;
    ASSERT_NO_FATAL_FAILURE(StartDownloading(download, serverText));
    ASSERT_TRUE(download.server->End()) << download.server->Text();
    const Rows before = Records();
    const Rows beforeEvents = Events();

    database.Execute("ALTER ROLE qel_late NOLOGIN");
    download.server = StartServer();
    // Said once on the console and once in the system log, which the server echoes.
    ASSERT_NE(download.server->WaitForLine("Will retry in 60s."), "") << download.server->Text();
    const std::string said = "\" cannot be opened (";
    const std::string text = download.server->Text();
    ASSERT_EQ(Occurrences(text, said), 2u) << text;
    // The reason names the role.
    EXPECT_NE(text.find("qel_late", text.find(said)), std::string::npos) << text;
    database.Execute("ALTER ROLE qel_late LOGIN");

    ExpectEveryRecordOnceAfterTheFault(download, before, beforeEvents);
    EXPECT_EQ(download.server->Text().find(secret), std::string::npos) << download.server->Text();
}

// A device without a state begins its logs anew at every start: the same positions come
// with the same times again, the first batch after the server's start and the later ones.
TEST_F(DownloadEndToEnd, ADeviceThatBeginsItsLogsAnewStoresNoRecordOrEventTwice)
{
    Download download;
    ASSERT_NO_FATAL_FAILURE(Launch(download));
    ASSERT_NO_FATAL_FAILURE(Configure(*download.peer, "Data Source=data/lam.db"));
    ASSERT_TRUE(WaitForRowsBeyond(14, 10)) << Records() << "; " << Events() << "\n" << download.server->Text();
    for (int start = 0; start < 3; ++start) {
        ASSERT_TRUE(download.server->End()) << download.server->Text();
        download.device.reset();
        const Rows records = Records();
        const Rows events = Events();
        download.device = std::make_unique<simnodetest::DeviceProcess>(DeviceArguments());
        ASSERT_TRUE(download.device->Started());
        download.server = StartServer();
        ASSERT_TRUE(WaitForRowsBeyond(records.last + 2, events.last + 2))
            << "start " << start << ": " << Records() << "; " << Events() << "\n"
            << download.server->Text();
        EXPECT_TRUE(Records().Consecutive()) << "start " << start << ": " << Records();
        EXPECT_TRUE(Events().Consecutive()) << "start " << start << ": " << Events();
        EXPECT_EQ(Records().first, records.first);
        EXPECT_EQ(Events().first, events.first);
    }
    EXPECT_EQ(RecordsWithoutTheirValue(), 0);
    EXPECT_TRUE(download.server->End()) << download.server->Text();
    EXPECT_TRUE(download.peer->End());
}

// Backlogs longer than one answer (an answer holds at most 65,536 bytes: some 6,000 of
// the device's records, 2,500 events). QEL_DOWNLOAD_BACKLOG gives the data log's backlog
// for a measurement by hand (50000 in a Release build; the event log's is half of it);
// the suite's is smaller, for the sanitizer build.
TEST_F(DownloadEndToEnd, BacklogsLargerThanOneAnswerArriveInFullEachRecordOnce)
{
    uint32_t backlog = 9000;
    if (const char* text = std::getenv("QEL_DOWNLOAD_BACKLOG")) {
        backlog = uint32_t(std::strtoul(text, nullptr, 10));
        ASSERT_GT(backlog, 0u);
        ASSERT_LT(backlog, 100000u) << "the log's rollover";
    }
    const uint32_t events = backlog / 2;
    Logs logs;
    logs.records = backlog;
    logs.recordPosition = backlog;
    logs.events = events;
    logs.eventPosition = events;
    const std::string depth = std::to_string(backlog);
    logs.depth = depth.c_str();
    WriteTree(deviceTree.string(), logs);
    Download download;
    // The logs grow slowly: a request that failed otherwise than by its size is asked
    // again at the next position change.
    ASSERT_NO_FATAL_FAILURE(Launch(download, "2000"));
    ASSERT_EQ(Call(*download.peer, kLam, 1031, "b 0"), "1");
    ASSERT_EQ(Call(*download.peer, kLam + 1, 22, "t Data Source=data/lam.db"), "1");
    ASSERT_EQ(Call(*download.peer, kLam + 2, 22, std::string("t ") + kSite), "1");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Call(*download.peer, kLam, 1031, "b 1"), "1");

    // Bounded by progress: every bound's time brings more rows until all are there.
    long long stored = -1;
    while (Records().count < backlog || Events().count < events) {
        const long long before = Records().count + Events().count;
        ASSERT_GT(before, stored) << Records() << "; " << Events() << "\n" << download.server->Text();
        stored = before;
        testing::WaitUntil(
            [&] {
                return Records().count + Events().count > before ||
                       (Records().count >= backlog && Events().count >= events);
            },
            kBound);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const Rows records = Records();
    EXPECT_GE(records.count, backlog) << records;
    // From the depth's worth before the position the stream first read.
    EXPECT_TRUE(records.Consecutive()) << records;
    EXPECT_EQ(RecordsWithoutTheirValue(), 0);
    const Rows storedEvents = Events();
    EXPECT_GE(storedEvents.count, events) << storedEvents;
    EXPECT_TRUE(storedEvents.Consecutive()) << storedEvents;
    EXPECT_GE(StoredNextPosition(kLog), backlog);
    EXPECT_GE(StoredNextPosition(kEventLog), events);
    const double rate = (backlog + events) / seconds;
    RecordProperty("RecordsPerSecond", std::to_string(int(rate)));
    std::cout << backlog << " records and " << events << " events in " << seconds << " s: " << rate
              << " records per second" << std::endl;
    EXPECT_TRUE(download.server->End()) << download.server->Text();
    EXPECT_TRUE(download.peer->End());
}

// The newest position of the log that the server's progress lines after the mark say
// it asked for; -1 when none.
long long NewestAskedFor(const std::string& text, size_t mark, uint32_t log)
{
    std::ostringstream pattern;
    pattern << "0x" << std::hex << log << R"([^:\n]*@METER-20: \d+ records to download: \d+ to (\d+))";
    const std::regex asked(pattern.str());
    long long newest = -1;
    for (auto it = std::sregex_iterator(text.begin() + std::ptrdiff_t(std::min(mark, text.size())), text.end(), asked);
         it != std::sregex_iterator(); ++it) {
        newest = std::max(newest, std::stoll((*it)[1].str()));
    }
    return newest;
}

// A range named by a system-log entry.
struct Named
{
    long long first = 0;
    long long last = 0;
};

// The ranges of the entries that hold the text, in the order said.
std::vector<Named> RangesSaid(const std::string& text, uint32_t log, const std::string& said)
{
    std::ostringstream pattern;
    pattern << R"(Records (\d+) to (\d+) [^\n]*of log 0x)" << std::hex << log << " of METER-20 [^\\n]*" << said;
    const std::regex entry(pattern.str());
    std::vector<Named> ranges;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), entry); it != std::sregex_iterator(); ++it) {
        ranges.push_back({std::stoll((*it)[1].str()), std::stoll((*it)[2].str())});
    }
    return ranges;
}

// How the data source is away: the PostgreSQL cluster stopped, or another connection's
// exclusive lock on the SQLite file.
enum class Away
{
    ClusterStopped,
    Locked
};

struct HoldCase
{
    const char* name;
    Away away;
    // The held records' bound per log; 0: the default, which holds more than the device's depth.
    int bound;
    // Away for less than the depth, and the server stopped and started again meanwhile.
    bool restart = false;
};

void PrintTo(const HoldCase& c, std::ostream* os)
{
    *os << c.name;
}

class HeldRecords : public DownloadEndToEnd, public ::testing::WithParamInterface<HoldCase>
{
};

// A depth setup the device does not count up (the blank after it), as a device's own
// depth stays: it holds records enough for a few of the server's retries.
constexpr int kDepth = 150;
constexpr const char* kDepthText = "150 ";

// The data source away for longer than the device takes to write its whole depth: what
// the server read meanwhile is held and stored once it is back, each record once; a
// bound below what was read drops the oldest, and says which.
TEST_P(HeldRecords, AreStoredOnceTheDataSourceIsBackEachOnceOrDroppedWhereTheBoundSays)
{
    const HoldCase& c = GetParam();
    std::unique_ptr<ClusterDatabase> own;
    std::string source = "Data Source=data/lam.db; Connect Timeout=1";
    const std::string bound = c.bound == 0 ? "" : "RP_HeldRecordsPerLog=\"" + std::to_string(c.bound) + "\"";
    if (c.away == Away::ClusterStopped) {
        own = std::make_unique<ClusterDatabase>();
        QEL_NEED_CLUSTER(*own);
        dataSourceText = own->Database().ConnectionString();
        source = dataSourceText;
        ASSERT_NO_FATAL_FAILURE(UseDataSource(dataSourceText, bound));
    } else {
        ASSERT_NO_FATAL_FAILURE(UseDataSource("", bound));
    }
    Logs logs;
    logs.depth = kDepthText;
    WriteTree(deviceTree.string(), logs);

    Download download;
    // Across a restart the device holds its depth long enough for a busy machine's stop and start.
    ASSERT_NO_FATAL_FAILURE(StartDownloadingWith(download, source, DeviceArguments(c.restart ? "200" : "50"), true));
    const Rows before = Records();
    const Rows beforeEvents = Events();

    _ConnectionPtr holder;
    const size_t mark = download.server->Text().size();
    if (c.away == Away::ClusterStopped) {
        ASSERT_TRUE(own->Server().Stop());
    } else {
        holder = new Connection();
        holder->Open(dataSourceText.c_str(), "", "", adConnectUnspecified);
        holder->Execute("BEGIN EXCLUSIVE");
    }
    const std::string failedInsert = "0x200@METER-20 - failed to insert records";
    ASSERT_TRUE(testing::WaitUntil([&] { return Occurrences(download.server->Text(), failedInsert) > 0; }, kBound))
        << download.server->Text();
    // Away until the server has asked for more than the device's depth since; each retry
    // is made due as soon as the one before has failed.
    const long long start = std::max(NewestAskedFor(download.server->Text(), 0, kLog), before.last);
    const long long target = start + (c.restart ? kDepth / 10 : kDepth + 10);
    // A retry's due time may be taken just after the tick was put ahead: it is put
    // ahead again while no retry comes.
    bool away = false;
    for (int round = 0; round < 200 && !away; ++round) {
        const size_t failures = Occurrences(download.server->Text(), failedInsert);
        ASSERT_EQ(download.server->Ask("later 60000", "applied"), "applied");
        testing::WaitUntil([&] { return Occurrences(download.server->Text(), failedInsert) > failures; },
                           std::chrono::milliseconds(1500));
        away = NewestAskedFor(download.server->Text(), mark, kLog) > target;
    }
    ASSERT_TRUE(away) << target << "\n" << download.server->Text();
    const long long read = NewestAskedFor(download.server->Text(), mark, kLog);
    const long long readEvents = NewestAskedFor(download.server->Text(), mark, kEventLog);
    if (c.restart) {
        // What it held is gone with it; the next one asks the device again from the
        // data source's next position.
        ASSERT_TRUE(download.server->End()) << download.server->Text();
        download.server = StartServer(true);
    }
    if (c.away == Away::ClusterStopped) {
        ASSERT_TRUE(own->Server().Start());
    } else {
        holder->Execute("ROLLBACK");
        holder->Close();
    }

    ASSERT_TRUE(RetryUntilRowsBeyond(*download.server, read, std::max(readEvents, beforeEvents.last)))
        << Records() << "; " << Events() << "\n"
        << download.server->Text();
    EXPECT_TRUE(download.server->End()) << download.server->Text();
    EXPECT_TRUE(download.peer->End());
    const std::string text = download.server->Text();
    EXPECT_EQ(text.find("were never read"), std::string::npos) << text;
    EXPECT_TRUE(Events().Consecutive()) << Events();
    EXPECT_EQ(Events().first, beforeEvents.first);
    EXPECT_EQ(RecordsWithoutTheirValue(), 0);
    // Said once on standard error each, the data source named without its credentials.
    const std::string failed = "Records cannot be stored in the data source \"";
    if (!c.restart) {
        EXPECT_EQ(Occurrences(text, failed), 1u) << text;
        EXPECT_EQ(Occurrences(text, "\" again."), 1u) << text;
        const std::string line = text.substr(text.find(failed), text.find('\n', text.find(failed)) - text.find(failed));
        EXPECT_EQ(line.find("UID="), std::string::npos) << line;
    }

    const Rows records = Records();
    EXPECT_EQ(records.first, before.first);
    EXPECT_EQ(records.distinct, records.count) << records;
    const std::vector<Named> dropped = RangesSaid(text, kLog, "are dropped");
    if (c.bound == 0) {
        EXPECT_TRUE(dropped.empty()) << text;
        EXPECT_TRUE(records.Consecutive()) << records;
        return;
    }
    // Every position either stored once or in exactly one range said to be dropped.
    ASSERT_FALSE(dropped.empty()) << text;
    long long droppedCount = 0;
    for (const Named& range : dropped) {
        droppedCount += range.last - range.first + 1;
        EXPECT_EQ(Scalar("SELECT COUNT(*) FROM LAM_Record WHERE NodeName = 'METER-20' AND LogHandle = " +
                         std::to_string(kLog) + " AND Position BETWEEN " + std::to_string(range.first) + " AND " +
                         std::to_string(range.last)),
                  0)
            << range.first << ".." << range.last;
    }
    EXPECT_EQ(records.count + droppedCount, records.last - records.first + 1) << records << "\n" << text;
}

INSTANTIATE_TEST_SUITE_P(Outages, HeldRecords,
                         ::testing::Values(HoldCase{"ClusterStopped", Away::ClusterStopped, 0},
                                           HoldCase{"Locked", Away::Locked, 0},
                                           HoldCase{"LockedBeyondTheBound", Away::Locked, 10},
                                           HoldCase{"LockedAcrossARestart", Away::Locked, 0, true}),
                         [](const ::testing::TestParamInfo<HoldCase>& info) { return std::string(info.param.name); });

// The log's position as the device answers the peer; -1 without an answer.
long long DevicePosition(LineProcess& peer, uint32_t log)
{
    const std::string answer = peer.Ask("r METER-20 " + std::to_string(log) + " 40 void");
    try {
        return std::stoll(answer);
    } catch (...) {
        return -1;
    }
}

// The server stopped while the device writes more than its depth: when it starts again
// the positions the device no longer holds are named, once per log, exactly.
TEST_F(DownloadEndToEnd, AServerStoppedWhileTheDeviceWritesMoreThanItsDepthNamesThePositionsMissed)
{
    Logs logs;
    logs.depth = "20 ";
    WriteTree(deviceTree.string(), logs);
    Download download;
    ASSERT_NO_FATAL_FAILURE(StartDownloadingWith(download, "Data Source=data/lam.db", DeviceArguments("50")));
    ASSERT_TRUE(download.server->End()) << download.server->Text();
    const Rows before = Records();
    const Rows beforeEvents = Events();
    const long long next = StoredNextPosition(kLog);
    const long long nextEvent = StoredNextPosition(kEventLog);
    ASSERT_EQ(next, before.last + 1);

    // Until the device holds twice its depth of new records; it moves on as it is asked.
    const long long beyond = 2 * 20;
    ASSERT_TRUE(testing::WaitUntil(
        [&] {
            return DevicePosition(*download.peer, kLog) > next + beyond &&
                   DevicePosition(*download.peer, kEventLog) > nextEvent + beyond;
        },
        kBound));
    download.server = StartServer(true);
    ASSERT_TRUE(WaitForRowsBeyond(next + beyond, nextEvent + beyond)) << Records() << "; " << Events() << "\n"
                                                                      << download.server->Text();
    ASSERT_TRUE(download.server->End()) << download.server->Text();
    const std::string text = download.server->Text();

    struct Log
    {
        uint32_t handle;
        const char* table;
        Rows before;
        long long next;
    };
    for (const Log& log :
         {Log{kLog, "LAM_Record", before, next}, Log{kEventLog, "LAM_Event", beforeEvents, nextEvent}}) {
        SCOPED_TRACE(log.table);
        const std::string where = std::string(" FROM ") + log.table +
                                  " WHERE NodeName = 'METER-20' AND LogHandle = " + std::to_string(log.handle);
        // The first position stored after the start.
        const long long resumed = Scalar("SELECT MIN(Position)" + where +
                                         " AND Position >= " + std::to_string(log.next));
        ASSERT_GT(resumed, log.next) << "the device wrote past its depth";
        const std::vector<Named> missed = RangesSaid(text, log.handle, "were never read");
        ASSERT_EQ(missed.size(), 1u) << text;
        EXPECT_EQ(missed[0].first, log.next);
        EXPECT_EQ(missed[0].last, resumed - 1);
        // Every other position once: before the stop, and from the resumed one on.
        const Rows rows = Read(log.table, log.handle);
        EXPECT_EQ(rows.distinct, rows.count) << rows;
        EXPECT_EQ(rows.first, log.before.first);
        EXPECT_EQ(rows.count, log.before.count + rows.last - resumed + 1) << rows;
    }
    EXPECT_TRUE(download.peer->End());
}

} // namespace
