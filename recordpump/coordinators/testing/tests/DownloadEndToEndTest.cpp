// The download end to end: the communications-server stand-in, a simulated device with
// a growing data log and event log, a node that configures the server's log
// acquisition module, and the server with the real log coordinators writing a SQLite
// data source, each in a process of its own. The server is stopped and started again
// on one tree folder, and a failing data source is retried.
#include <ado.h>
#include <suite.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DeviceProcess.h"
#include "RecordingDevice.h"
#include "ServerInstallation.h"
#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "kyr/objects/ObjectTreeFile.h"
#include "testing/FixtureDatabase.h"
#include "testing/LineProcess.h"
#include "testing/NetworkFixture.h"
#include "testing/ScopedEnvironment.h"
#include "testing/Wait.h"

namespace
{

namespace fs = std::filesystem;

constexpr const char* kServer = "RECORDPUMP.LOCAL";
constexpr const char* kPeer = "PEER.LOCAL";
constexpr const char* kDevice = "METER-20";
constexpr const char* kPassword = "4711";
// The site METER-20 is on, once the other device on it is disabled.
constexpr const char* kSite = "SITE-A1";
// A slow machine under the sanitizers needs a few polls for a batch.
constexpr std::chrono::milliseconds kBound{60000};

using namespace recordingdevice;

// The first log acquisition module of the server's tree.
constexpr uint32_t kLam = 327680 + 256;

class LineProcess : public testing::LineProcess
{
public:
    explicit LineProcess(std::vector<std::string> arguments) : testing::LineProcess(std::move(arguments), kBound) {}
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
        fixture->Installation().Rewrite(servertest::ServerSettings(*fixture, listening.substr(10), kPassword));
        const fs::path installation = fixture->Installation().Directory();
        folder = installation / "server";
        deviceTree = installation / "device.dat";
        WriteTree(deviceTree.string());
        // The data source lives in the installation's data folder.
        fs::create_directories(installation / "data");
        fs::copy_file(dataSource.Name(), installation / "data" / "lam.db");
        dataSourceText = "Provider=SQLite;Data Source=" + (installation / "data" / "lam.db").string();
    }

    std::unique_ptr<LineProcess> StartServer()
    {
        auto server = std::make_unique<LineProcess>(
            std::vector<std::string>{COORDINATOR_SERVER_PATH, kServer, folder.string()});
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
    // Records whose one cell is the device's value of the position.
    long long RecordsWithTheirValue()
    {
        return Scalar("SELECT COUNT(*) FROM LAM_Record r JOIN LAM_RecordValue v ON v.RecordId = r.RecordId "
                      "WHERE v.ColumnIndex = 0 AND v.Number = r.Position * 10");
    }
    long long StoredNextPosition(uint32_t log)
    {
        return Scalar("SELECT COALESCE(MAX(NextPosition), -1) FROM LAM_Stream WHERE NodeName = 'METER-20' AND "
                      "LogHandle = " +
                      std::to_string(log));
    }

    testing::FixtureDatabase dataSource{testing::DatabaseBackend::SQLite, {"datasource"}};
    std::unique_ptr<testing::NetworkFixture> fixture;
    std::unique_ptr<LineProcess> commserver;
    fs::path folder;
    fs::path deviceTree;
    std::string dataSourceText;
};

std::string Call(LineProcess& peer, uint32_t handle, uint32_t method, const std::string& argument)
{
    // Appended, not joined with operator+: gcc 12 at -O2 misreads those temporaries.
    std::string line = "w ";
    line.append(kServer).append(" ").append(std::to_string(handle)).append(" ");
    line.append(std::to_string(method)).append(" ").append(argument);
    return peer.Ask(line);
}

TEST_F(DownloadEndToEnd, GrowingLogsArriveOnceAcrossARestartAndAFailingDataSource)
{
    // No tree watch: the server's node managers leave it out.
    testing::ScopedEnvironment noWatch("QEL_NO_ARBWATCH", "1");
    // A record and an event every 200 ms.
    simnodetest::DeviceProcess device({"--tree", deviceTree.string(), "--node", kDevice, "--interval", "200"});
    ASSERT_TRUE(device.Started());
    LineProcess peer({PEER_NODE_PATH, kPeer, kPassword});
    ASSERT_EQ(peer.WaitForLine("ready"), "ready");

    // The module, off line, takes the data source and the device's site, then goes on line.
    std::unique_ptr<LineProcess> server = StartServer();
    ASSERT_EQ(Call(peer, kLam, 1031, "b 0"), "1");
    ASSERT_EQ(Call(peer, kLam + 1, 22, "t Data Source=data/lam.db"), "1");
    ASSERT_EQ(Call(peer, kLam + 2, 22, std::string("t ") + kSite), "1");
    ASSERT_EQ(Call(peer, kLam, 1031, "b 1"), "1");
    ASSERT_TRUE(WaitForRowsBeyond(12, 8)) << Records() << "; " << Events() << "\n" << server->Text();
    EXPECT_TRUE(Records().Consecutive()) << Records();
    EXPECT_TRUE(Events().Consecutive()) << Events();
    EXPECT_EQ(RecordsWithTheirValue(), Records().count);
    // The node, and the recorder's one recorded register.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM LAM_NodeInfo WHERE NodeName = 'METER-20'"), 1);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM LAM_RecorderRegister WHERE NodeName = 'METER-20' AND LogHandle = " +
                     std::to_string(kLog) + " AND Kind = 1 AND RegisterHandle = " + std::to_string(kSource)),
              1);
    ASSERT_TRUE(server->End()) << server->Text();

    // The second start continues where the first stopped.
    const Rows records = Records();
    const Rows events = Events();
    EXPECT_EQ(StoredNextPosition(kLog), records.last + 1);
    EXPECT_EQ(StoredNextPosition(kEventLog), events.last + 1);
    server = StartServer();
    ASSERT_TRUE(WaitForRowsBeyond(records.last + 2, events.last + 2)) << Records() << "; " << Events() << "\n"
                                                                      << server->Text();
    EXPECT_TRUE(Records().Consecutive()) << Records();
    EXPECT_TRUE(Events().Consecutive()) << Events();
    EXPECT_EQ(Records().first, records.first);

    // A failing insert suspends the stream; once the data source works again its
    // retry, due 60 s later, stores what the device held meanwhile.
    ASSERT_EQ(server->Ask("fail InsertRecords", "applied"), "applied");
    ASSERT_EQ(server->Ask("fail InsertEvents", "applied"), "applied");
    ASSERT_NE(server->WaitForLine("Will retry in 60s."), "") << server->Text();
    ASSERT_NE(server->WaitForLine("Will retry in 60s."), "") << server->Text();
    const Rows suspended = Records();
    const Rows suspendedEvents = Events();
    ASSERT_EQ(server->Ask("clear", "applied"), "applied");
    // The retry's due time may be taken just after the line is out: the tick is put
    // ahead again while none comes.
    bool retried = false;
    for (int round = 0; round < 12 && !retried; ++round) {
        ASSERT_EQ(server->Ask("later 60000", "applied"), "applied");
        retried = testing::WaitUntil(
            [&] { return Records().last > suspended.last + 2 && Events().last > suspendedEvents.last + 2; },
            std::chrono::milliseconds(5000));
    }
    ASSERT_TRUE(retried) << Records() << "; " << Events() << "\n" << server->Text();
    EXPECT_TRUE(Records().Consecutive()) << Records();
    EXPECT_TRUE(Events().Consecutive()) << Events();
    EXPECT_EQ(RecordsWithTheirValue(), Records().count);
    EXPECT_TRUE(server->End()) << server->Text();
    EXPECT_TRUE(peer.End());
}

// A device without a state begins its logs anew at every start: the same positions come
// with the same times again, the first batch after the server's start and the later ones.
TEST_F(DownloadEndToEnd, ADeviceThatBeginsItsLogsAnewStoresNoRecordOrEventTwice)
{
    testing::ScopedEnvironment noWatch("QEL_NO_ARBWATCH", "1");
    const std::vector<std::string> arguments{"--tree", deviceTree.string(), "--node", kDevice, "--interval", "200"};
    auto device = std::make_unique<simnodetest::DeviceProcess>(arguments);
    ASSERT_TRUE(device->Started());
    LineProcess peer({PEER_NODE_PATH, kPeer, kPassword});
    ASSERT_EQ(peer.WaitForLine("ready"), "ready");
    std::unique_ptr<LineProcess> server = StartServer();
    ASSERT_EQ(Call(peer, kLam, 1031, "b 0"), "1");
    ASSERT_EQ(Call(peer, kLam + 1, 22, "t Data Source=data/lam.db"), "1");
    ASSERT_EQ(Call(peer, kLam + 2, 22, std::string("t ") + kSite), "1");
    ASSERT_EQ(Call(peer, kLam, 1031, "b 1"), "1");
    ASSERT_TRUE(WaitForRowsBeyond(14, 10)) << Records() << "; " << Events() << "\n" << server->Text();
    for (int start = 0; start < 3; ++start) {
        ASSERT_TRUE(server->End()) << server->Text();
        device.reset();
        const Rows records = Records();
        const Rows events = Events();
        device = std::make_unique<simnodetest::DeviceProcess>(arguments);
        ASSERT_TRUE(device->Started());
        server = StartServer();
        ASSERT_TRUE(WaitForRowsBeyond(records.last + 2, events.last + 2))
            << "start " << start << ": " << Records() << "; " << Events() << "\n"
            << server->Text();
        EXPECT_TRUE(Records().Consecutive()) << "start " << start << ": " << Records();
        EXPECT_TRUE(Events().Consecutive()) << "start " << start << ": " << Events();
        EXPECT_EQ(Records().first, records.first);
        EXPECT_EQ(Events().first, events.first);
    }
    EXPECT_EQ(RecordsWithTheirValue(), Records().count);
    EXPECT_TRUE(server->End()) << server->Text();
    EXPECT_TRUE(peer.End());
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
    testing::ScopedEnvironment noWatch("QEL_NO_ARBWATCH", "1");
    // The logs grow slowly: a request that failed otherwise than by its size is asked
    // again at the next position change.
    simnodetest::DeviceProcess device({"--tree", deviceTree.string(), "--node", kDevice, "--interval", "2000"});
    ASSERT_TRUE(device.Started());
    LineProcess peer({PEER_NODE_PATH, kPeer, kPassword});
    ASSERT_EQ(peer.WaitForLine("ready"), "ready");
    std::unique_ptr<LineProcess> server = StartServer();
    ASSERT_EQ(Call(peer, kLam, 1031, "b 0"), "1");
    ASSERT_EQ(Call(peer, kLam + 1, 22, "t Data Source=data/lam.db"), "1");
    ASSERT_EQ(Call(peer, kLam + 2, 22, std::string("t ") + kSite), "1");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Call(peer, kLam, 1031, "b 1"), "1");

    // Bounded by progress: every bound's time brings more rows until all are there.
    long long stored = -1;
    while (Records().count < backlog || Events().count < events) {
        const long long before = Records().count + Events().count;
        ASSERT_GT(before, stored) << Records() << "; " << Events() << "\n" << server->Text();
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
    EXPECT_GE(RecordsWithTheirValue(), backlog);
    const Rows storedEvents = Events();
    EXPECT_GE(storedEvents.count, events) << storedEvents;
    EXPECT_TRUE(storedEvents.Consecutive()) << storedEvents;
    EXPECT_GE(StoredNextPosition(kLog), backlog);
    EXPECT_GE(StoredNextPosition(kEventLog), events);
    const double rate = (backlog + events) / seconds;
    RecordProperty("RecordsPerSecond", std::to_string(int(rate)));
    std::cout << backlog << " records and " << events << " events in " << seconds << " s: " << rate
              << " records per second" << std::endl;
    EXPECT_TRUE(server->End()) << server->Text();
    EXPECT_TRUE(peer.End());
}

} // namespace
