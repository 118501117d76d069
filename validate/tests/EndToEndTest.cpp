// The program with the real peers: the communications-server and tree-watch stand-ins
// in this process, simulated devices and validate itself as processes of their own,
// all on one fixture installation.
#include <ado.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <winsock2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CommServer.h"
#include "NetworkTestSupport.h"
#include "TreeBuilders.h"
#include "TreeWatchPeer.h"
#include "ValidateTestSupport.h"
#include "kyr/objects/KYRObj.h"
#include "kyr/objects/ObjList.h"
#include "kyr/objects/ObjectTreeFile.h"
#include "messaging/nmm_base.h"
#include "network/NetMessage.h"
#include "testing/Bounds.h"
#include "testing/FixtureDatabase.h"
#include "testing/FreePort.h"
#include "testing/Wait.h"

// Runs the built validate program against a communications server and a tree watch that live in
// the test process, with simulated devices as further child processes. The fixture starts both
// servers first and writes their ports into the installation document, so no child may be spawned
// before that is done. A test then queues tasks at the tree watch and compares the answers the
// workers send back with the tree the devices were given. It also looks at the frames the
// communications server recorded, the events in the system log and the exit code of the program.
extern char** environ;

namespace
{

using nodestest::Manager;
using nodestest::Module;
using nodestest::Reg;

// A process of its own; standard output goes nowhere. With input, its standard input
// is a pipe that ends with the object.
class Child
{
public:
    // When the pipe cannot be made the object stays unstarted, so callers check Started() before
    // they use the process.
    Child(const std::string& path, std::vector<std::string> arguments, bool input)
    {
        int in[2] = {-1, -1};
        // Both ends close on exec, and only the copy made on descriptor 0 below survives in the
        // child. Without the flag a child spawned later would inherit the write end, and this one
        // would never see the end of its input.
        if (input && pipe2(in, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (input) {
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        }
        // Standard error is left alone, so messages of the child still show in the test's output.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        arguments.insert(arguments.begin(), path);
        std::vector<char*> argv;
        for (std::string& word : arguments) {
            // The pointers lead into the strings of arguments, so the path is inserted first and
            // the vector must not change until the spawn is done.
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        // posix_spawn returns an error number rather than -1, so only 0 means that a process
        // exists.
        started_ = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        if (input) {
            // The parent keeps the write end alone; closing it is what gives the child the end of
            // its input.
            close(in[0]);
            input_ = in[1];
        }
    }
    // The input is closed before the wait, so that a child reading it gets the end and can leave
    // by itself; SIGKILL follows only when the bound has passed. A process already reaped is not
    // signalled, since its number may belong to another by then.
    ~Child()
    {
        if (input_ >= 0) {
            close(input_);
        }
        if (started_ && status_ < 0 && Ended() < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Started() const { return started_; }
    void Signal(int signal) { kill(pid_, signal); }
    // Waits (bounded) for the end; the exit code, 128 + the signal, or -1 when it has
    // not ended.
    int Ended()
    {
        testing::WaitUntil(
            [&] {
                int status = 0;
                // Once the process is reaped, waitpid fails on later calls and status_ keeps its
                // value, so a repeated Ended() gives the same answer at once.
                if (waitpid(pid_, &status, WNOHANG) == pid_) {
                    // An exit with 0 gives 0, and an end by SIGTERM (15) gives 128 + 15 = 143, so
                    // the two cannot be confused.
                    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                }
                return status_ >= 0;
            },
            testing::kEndToEndBound);
        return status_;
    }

private:
    pid_t pid_ = 0;
    int input_ = -1;
    bool started_ = false;
    int status_ = -1;
};

// The validation worker's software node, two devices of this computer's site, and the
// first device's Security row; the second device's row is set by the test.
const char* const kInstallationRows =
    "INSERT INTO SoftwareNodeType (ID, Type) VALUES (5, 'ARBWATCH');"
    "INSERT INTO SoftwareNode (ID, Name, MachineID, SoftwareNodeTypeID) VALUES (19, 'VALIDATE1', 1, 5);"
    "INSERT INTO Device (ID, Name, DeviceTypeID, EntityClassID, PortID, Address, Enabled, OnlineEventPriority,"
    " OfflineEventPriority, ReceiveTimeout, MaxAttemptsMultiple, AttemptIncrement, OfflineAttemptNum,"
    " OfflineTimeoutPeriod, OfflineDeviceDriverEnabled) VALUES"
    " (40, 'METER1', 1, 2, 1, '4', TRUE, 10, 200, 2500, 4, 5, 2, 40000, TRUE),"
    " (41, 'METER2', 1, 2, 1, '5', TRUE, 10, 200, 2500, 4, 5, 2, 40000, TRUE);"
    "INSERT INTO SRC_Source (SourceID, NamespaceID, Name, DisplayName) VALUES"
    " (111, 1, 'METER1', 'Meter 1'), (112, 1, 'METER2', 'Meter 2');";

// Feature manager 2 over two managers; factory module 3 with its registers.
std::unique_ptr<ObjList> DeviceTree()
{
    auto tree = std::make_unique<ObjList>();
    Manager(*tree, 2, 0, "Feature Manager", {9, 12}, 1);
    Module(*tree, 3, 2, "Factory", {30, 31, 32, 33, 34});
    for (uint32_t h = 30; h <= 34; ++h) {
        // The text follows from the handle: 30 becomes "Factory 30" with "300", 34 becomes
        // "Factory 34" with "340".
        Reg(*tree, h, 3, ("Factory " + std::to_string(h)).c_str(), std::to_string(h * 10).c_str());
    }
    Manager(*tree, 9, 2, "Power Meter Manager", {10}, 5);
    Module(*tree, 10, 9, "Power Meter", {20}, {22, 23});
    Reg(*tree, 20, 10, "Volts Mode", "4");
    Reg(*tree, 22, 10, "Vln a", "230");
    Reg(*tree, 23, 10, "Vln b", "231");
    Manager(*tree, 12, 2, "Clock Manager", {13}, 2);
    Module(*tree, 13, 12, "Clock", {24});
    Reg(*tree, 24, 13, "Time Zone", "0");
    return tree;
}

// The same text serves as the file the devices load and as the tree inside a task.
std::string TreeText(const ObjList& tree)
{
    std::ostringstream text;
    SaveObjectTree(tree, text);
    return text.str();
}

// One row of the system log's Event table; a text column that is NULL arrives as an empty string.
struct Event
{
    long priority;
    long code;
    std::string source;
    std::string target;
    std::string computer;
    std::string text;
};

// Child processes are locals of the tests, so they are gone before TearDown stops the servers and
// removes the databases.
class EndToEnd : public ::testing::Test, protected nomtest::NomEnvironment
{
protected:
    void SetUp() override
    {
        StartFixture(testing::DatabaseBackend::SQLite, kInstallationRows);
        // Both devices get their Security row here, before any device process starts: 'alpha' for
        // device 40 and 'bravo' for device 41. A test that wants a mismatch changes the row after
        // the device is running.
        Execute(
            fixture_->WithPasswords("INSERT INTO Security (DeviceID, UnattendedOperationID, ModuleNumber, Password) "
                                    "VALUES (40, 1, 'M1', '{{PASSWORD:M1:alpha}}'), "
                                    "(41, 1, 'M1', '{{PASSWORD:M1:bravo}}');"));
        log_ = std::make_unique<testing::FixtureDatabase>(testing::DatabaseBackend::SQLite,
                                                          std::vector<std::string>{"systemlog"});
        // The debug console of VALIDATE1 listens on the directory's base plus its ID.
        consolePort_ = testing::FreeLoopbackPort();
        // Guards the subtraction below: the base is this port less the node's ID, so port 40019
        // gives the base 40000, and 40000 + 19 leads back to 40019.
        ASSERT_GT(consolePort_, kValidateNodeId);
        // Both servers start before the document is written, because the ports that Start returns
        // go into it.
        const uint16_t commPort = server_.Start(0);
        const uint16_t watchPort = watch_.Start(0);
        fixture_->Installation().Rewrite(testing::TestInstallation::Document(
            "<configuration connection=\"" + testing::TestInstallation::Escape(Connection()) +
            "\" diagnosticPortBase=\"" + std::to_string(consolePort_ - kValidateNodeId) +
            "\"/><passwordKey file=\"passwordkey\"/><network commServerPort=\"" + std::to_string(commPort) +
            "\" treeWatchPort=\"" + std::to_string(watchPort) + "\"/>" +
            testing::TestInstallation::SystemLog(log_->ConnectionString())));
        std::filesystem::create_directories(fixture_->Installation().Directory() + "/debug");
        tree_ = DeviceTree();
        treeFile_ = fixture_->Installation().Directory() + "/device.dat";
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a device process opens it.
        std::ofstream(treeFile_) << TreeText(*tree_);
    }
    void TearDown() override
    {
        watch_.Stop();
        server_.Stop();
        log_.reset();
        StopFixture();
    }

    // A simulated device of the tree; its values stay as they are for the test.
    std::unique_ptr<Child> Device(const std::string& name)
    {
        auto device = std::make_unique<Child>(
            SIMNODE_PATH, std::vector<std::string>{"--tree", treeFile_, "--node", name, "--interval", "3600000"}, true);
        EXPECT_TRUE(device->Started());
        // Returning only after the connection is seen keeps a test from queuing a task for a
        // device that is not there yet. EXPECT is used because gtest's ASSERT macros cannot stand
        // in a function that returns a value.
        EXPECT_TRUE(server_.WaitConnected(name, true, testing::kEndToEndBound)) << name;
        return device;
    }

    // Opens a connection of its own on each call and reads the whole table in ID order, so two
    // calls can be compared to see whether anything was added.
    std::vector<Event> Events() const
    {
        _ConnectionPtr connection(new ::Connection());
        connection->Open(log_->ConnectionString().c_str());
        _RecordsetPtr rs = connection->Execute(
            "SELECT Priority, EventCode, Source, Target, Computer, Description FROM Event ORDER BY ID");
        std::vector<Event> events;
        while (!rs->GetEndOfFile()) {
            const FieldsPtr f = rs->GetFields();
            auto text = [&](const char* field) {
                const _variant_t value = f->GetItem(field)->GetValue();
                return value.vt == VT_NULL ? std::string() : std::string(_bstr_t(value));
            };
            events.push_back({long(f->GetItem("Priority")->GetValue()), long(f->GetItem("EventCode")->GetValue()),
                              text("Source"), text("Target"), text("Computer"), text("Description")});
            rs->MoveNext();
        }
        return events;
    }

    // The text reads back into the device's tree, object for object.
    void ExpectTheDevicesTree(const std::string& text) const
    {
        std::istringstream in(text);
        std::unique_ptr<ObjList> answered;
        // A failed ASSERT leaves this helper only; the calling test goes on with its next
        // statement.
        ASSERT_NO_THROW(answered = LoadObjectTree(in)) << text;
        EXPECT_EQ(answered->Entries(), tree_->Entries());
        // The counts are compared above, so finding every wanted handle also rules out extra
        // objects. Class, parent and name are compared, not the registers' values.
        for (const auto& [handle, want] : *tree_) {
            const KYRObj* got = answered->Find(handle);
            ASSERT_NE(got, nullptr) << handle;
            EXPECT_EQ(got->classId, want->classId) << handle;
            EXPECT_EQ(got->parent, want->parent) << handle;
            EXPECT_STREQ(got->name.Data(), want->name.Data()) << handle;
        }
    }

    // Whether something listens on the loopback port.
    static bool Listening(uint16_t port)
    {
        const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = inet_addr("127.0.0.1");
        // A refused connection is the plain answer "no"; the socket is closed in either case.
        const bool connected = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        closesocket(s);
        return connected;
    }

    // Must equal the SoftwareNode ID of VALIDATE1 in kInstallationRows, because the console port
    // is computed from it.
    static constexpr uint16_t kValidateNodeId = 19;
    uint16_t consolePort_ = 0;
    validatetest::PrivateRuntime runtime_;
    std::unique_ptr<testing::FixtureDatabase> log_;
    commserver::CommServer server_;
    treewatch::TreeWatchPeer watch_;
    std::unique_ptr<ObjList> tree_;
    std::string treeFile_;
};

// One long run, since each stage builds on the one before: the first answers, the changed node,
// many repeats, then the loss of both servers. The indices into Validations() count from the
// program's start, so a task added in the middle shifts all later ones.
TEST_F(EndToEnd, ValidatesDevicesAndEndsQuietlyWhenTheServerShutsDown)
{
    auto meter1 = Device("METER1");
    auto meter2 = Device("METER2");
    // The device holds its password; the directory now says another.
    Execute(fixture_->WithPasswords("UPDATE Security SET Password = '{{PASSWORD:M1:wrong}}' WHERE DeviceID = 41;"));

    Child validate(VALIDATE_PATH, {"-NVALIDATE1", "-sX", "-v2"}, false);
    ASSERT_TRUE(validate.Started());
    ASSERT_TRUE(server_.WaitConnected("VALIDATE1", true, testing::kEndToEndBound));
    // Two held requests mean that both workers have reported and are waiting for work, so the list
    // of worker numbers read next has both.
    ASSERT_TRUE(watch_.WaitForHeld(2, testing::kEndToEndBound));
    std::vector<std::string> workers = watch_.ReportingWorkers();
    EXPECT_TRUE(std::filesystem::exists(fixture_->Installation().Directory() + "/debug/validate.VALIDATE1.dbg"));
    EXPECT_TRUE(Listening(consolePort_)) << "the debug log's console, at the software node's port";

    // The tree text begins on a line of its own, where its comment lines may stand.
    const std::string task = "update_tree METER1 1\n" + TreeText(*validatetest::AsRead(*tree_));
    watch_.QueueTask(task);
    // With two workers, tasks queued together could be answered in either order. Waiting for each
    // answer before the next task fixes METER1 at index 0, METER2 at 1 and NOBODY at 2.
    ASSERT_TRUE(watch_.WaitForValidations(1, testing::kEndToEndBound));
    watch_.QueueTask("update_tree METER2 0x1 ");
    ASSERT_TRUE(watch_.WaitForValidations(2, testing::kEndToEndBound));
    watch_.QueueTask("dirty NOBODY clean ");
    ASSERT_TRUE(watch_.WaitForValidations(3, testing::kEndToEndBound));
    ASSERT_TRUE(watch_.WaitForHeld(2, testing::kEndToEndBound)) << "both workers go on";

    // A copy, so the reference to its first element and the checks further down stay valid while
    // more answers arrive.
    const std::vector<treewatch::Validation> validations = watch_.Validations();
    const treewatch::Validation& validated = validations[0];
    EXPECT_EQ(validated.kind, "validated_tree");
    EXPECT_NE(std::find(workers.begin(), workers.end(), validated.worker), workers.end()) << validated.worker;
    EXPECT_EQ(validated.node, "METER1");
    ExpectTheDevicesTree(validated.text);
    EXPECT_EQ(watch_.Node("METER1").state, "clean");
    // The security ping and every later program carry the device's node password.
    const VSIN_Password password("M1", "alpha");
    size_t programs = 0;
    for (const commserver::FrameRecord& frame : server_.Frames(commserver::FrameRecord::Written)) {
        if (frame.node != "METER1") {
            continue;
        }
        // The frame's own header is cut off first; what remains reads as the message whose header
        // carries the password.
        std::istringstream in(frame.bytes.substr(NetMessage::kHeaderLength));
        VSIN_Message message;
        message.Read(in);
        const VSIN_Password& sent = message.Header()->password;
        ASSERT_EQ(sent.GetLength(), password.GetLength()) << programs;
        EXPECT_EQ(std::memcmp(sent.GetBytes(), password.GetBytes(), password.GetLength()), 0) << programs;
        ++programs;
    }
    EXPECT_GE(programs, 3u) << "the ping, the tree walk and the check";

    // A node marked changed is validated again from the tree the tree watch stored.
    EXPECT_EQ(watch_.Answer("dirty\nMETER1\n."), "TRUE");
    ASSERT_TRUE(watch_.WaitForValidations(4, testing::kEndToEndBound));
    EXPECT_EQ(watch_.Validations()[3].kind, "validated_tree");
    EXPECT_EQ(watch_.Validations()[3].node, "METER1");
    ExpectTheDevicesTree(watch_.Validations()[3].text);
    // Many more: every node proxy a validation makes goes with it (the leak check of the
    // program's sanitizer build runs at its end).
    for (int i = 0; i < 96; ++i) {
        watch_.QueueTask(task);
    }
    // Four answers came before and 96 tasks were queued, which makes 100; the loop then checks
    // indices 4 to 99.
    ASSERT_TRUE(watch_.WaitForValidations(100, testing::kEndToEndBound));
    for (size_t i = 4; i < 100; ++i) {
        EXPECT_EQ(watch_.Validations()[i].kind, "validated_tree") << i;
    }

    EXPECT_EQ(validations[1].kind, "validate_failed");
    EXPECT_EQ(validations[1].node, "METER2");
    EXPECT_EQ(validations[1].text, "Invalid security");
    EXPECT_EQ(validations[2].kind, "validate_failed");
    EXPECT_EQ(validations[2].node, "NOBODY");
    EXPECT_FALSE(validations[2].text.empty());

    std::vector<Event> events = Events();
    // Other processes of the fixture may log as well; only events whose computer is "VALIDATE" are
    // counted here.
    events.erase(std::remove_if(events.begin(), events.end(), [](const Event& e) { return e.computer != "VALIDATE"; }),
                 events.end());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].priority, 191);
    EXPECT_EQ(events[0].code, 305);
    EXPECT_EQ(events[0].source, "VALIDATE1");
    EXPECT_EQ(events[0].target, "METER2");
    EXPECT_EQ(events[0].text, "Invalid device security settings for METER2");
    // Counts the events of every source, not just the filtered ones, as the comparison after the
    // restart does.
    const size_t before = Events().size();

    // In order: the shutdown event is set before the workers' exchanges fail.
    server_.Stop();
    // The port is taken before Stop and used again for Start, because the running program knows
    // the tree watch by the port it found in the installation.
    const uint16_t port = watch_.Port();
    watch_.Stop();
    // They try again after ten seconds, at a tree watch that is back.
    watch_.Start(port);
    // The bound has to outlast the workers' retry pause of 10000 ms (kRetryMs).
    ASSERT_TRUE(watch_.WaitForHeld(2, testing::kEndToEndBound));
    EXPECT_EQ(Events().size(), before) << "no trouble reported while the server shuts down";

    validate.Signal(SIGTERM);
    // 0 shows that the program handled the signal and left by itself; an unhandled SIGTERM would
    // give 143.
    EXPECT_EQ(validate.Ended(), 0);
}

// The option is kept as separate words, so a case can give the count attached ("-v16") or as a
// word of its own ("-v", "0x10").
struct CountCase
{
    const char* name;
    std::vector<std::string> count; // the words of option v
    size_t workers;
};

class ProgramWorkers : public EndToEnd, public ::testing::WithParamInterface<CountCase>
{
};

TEST_P(ProgramWorkers, StartsThatManyWorkersWithNumbersOfTheirOwn)
{
    std::vector<std::string> arguments{"-NVALIDATE1", "-sX"};
    arguments.insert(arguments.end(), GetParam().count.begin(), GetParam().count.end());
    Child validate(VALIDATE_PATH, arguments, false);
    ASSERT_TRUE(validate.Started());
    // With a count of 0 no worker ever reports, so this connection is the sign that the program is
    // up before it gets the signal.
    ASSERT_TRUE(server_.WaitConnected("VALIDATE1", true, testing::kEndToEndBound));
    ASSERT_TRUE(watch_.WaitForHeld(GetParam().workers, testing::kEndToEndBound));
    validate.Signal(SIGTERM);
    EXPECT_EQ(validate.Ended(), 0);
    // Read after the program has ended, so a surplus worker that reported late is counted too.
    std::vector<std::string> workers = watch_.ReportingWorkers();
    std::sort(workers.begin(), workers.end());
    EXPECT_EQ(workers.size(), GetParam().workers);
    // std::unique finds only neighbouring duplicates, which is why the numbers are sorted first;
    // it returns the end when there are none.
    EXPECT_EQ(std::unique(workers.begin(), workers.end()), workers.end()) << "each has a number of its own";
}

// The prefix picks the base: "0x10" is 16, "010" is octal and gives 8, and plain "16" is decimal.
INSTANTIATE_TEST_SUITE_P(Options, ProgramWorkers,
                         ::testing::Values(CountCase{"Hex", {"-v", "0x10"}, 16}, CountCase{"Attached", {"-v16"}, 16},
                                           CountCase{"Octal", {"-v", "010"}, 8}, CountCase{"None", {"-v", "0"}, 0}),
                         [](const ::testing::TestParamInfo<CountCase>& info) { return std::string(info.param.name); });

} // namespace
