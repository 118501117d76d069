// A served device as the least trusted party: the acquisition client's manager of the
// device, its tree retrievals, polls and log inputs, and the log coordinators over a
// SQLite data source, all in this process over the fake connection; the device is a
// simulated one (a recorder with its data log, an event log controller) whose replies
// the input answers, alters, repeats, holds back or drops. What the data source holds
// is checked after each input: never a record or an event twice at one (node, log,
// stream, position), and none beyond what the device's logs ever reached.
//
// The rig is made in the first input that holds an operation, downloads both logs
// before that input's operations, and lives for the whole run: inputs go on from where
// the last one left the device and the server, as a device's answers go on over time.
//
// Input: operations, two bytes each, [operation u8][operand u8]:
//   0 answer the oldest program, the operand picking how: as the device answers, cut
//     short, one byte changed, the results replaced by the bytes that follow (operand
//     bits 3..7 their count), a reply marked refused, or a reply status of its own
//   1 the last reply once more             2 hold the oldest program's reply back
//   3 send the oldest reply held back      4 drop the oldest program
//   5 the device's logs move on (1..4 records and events)
//   6 a pass over the node managers (operand bit 0: a full one), with bit 1 the streams
//     polled as the module's position poller polls them
//   7 the device's setup counter changes
#include <ado.h>
#include <suite.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ClientTesting.h"
#include "RecordingDevice.h"
#include "SimNode.h"
#include "kyr/objects/KYRReg.h"
#include "messaging/nmm_included.h"
#include "nodes/mssngr.h"
#include "recordpump/client/ClientSettings.h"
#include "recordpump/client/NodeManager.h"
#include "recordpump/coordinators/AutoNodeCoordinator.h"
#include "recordpump/coordinators/DataCoordinator.h"
#include "recordpump/coordinators/KYRTreeCoordinator.h"
#include "recordpump/coordinators/LogRegisterCoordinator.h"
#include "recordpump/coordinators/LogSchema.h"
#include "recordpump/node/KyrSubsystem.h"
#include "testing/FixtureDatabase.h"
#include "testing/ScopedEnvironment.h"
#include "testing/Wait.h"

namespace
{

using clienttest::FakePasser;
using clienttest::kDevice;

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz_device_download: %s\n", what);
        std::abort();
    }
}

std::vector<uint8_t> Bytes(const VSIN_Message& message)
{
    std::ostringstream out;
    message.Write(out);
    const std::string s = out.str();
    return {s.begin(), s.end()};
}

struct Rows
{
    long long duplicates = 0;
    long long last = -1;
};

Rows Stored(const std::string& connection, const char* table, uint32_t log)
{
    _ConnectionPtr db(new Connection());
    db->Open(connection.c_str(), "", "", adConnectUnspecified);
    const std::string where = std::string(" FROM ") + table + " WHERE NodeName = '" + kDevice +
                              "' AND LogHandle = " + std::to_string(log);
    const _RecordsetPtr twice = db->Execute(("SELECT COUNT(*) FROM (SELECT Stream, Position, COUNT(*) AS n" + where +
                                             " GROUP BY Stream, Position HAVING n > 1)")
                                                .c_str());
    Rows rows;
    rows.duplicates = static_cast<long long>(twice->GetFields()->GetItem(0L)->GetValue());
    const _RecordsetPtr last = db->Execute(("SELECT COALESCE(MAX(Position), -1)" + where).c_str());
    rows.last = static_cast<long long>(last->GetFields()->GetItem(0L)->GetValue());
    return rows;
}

// What the server sent the device, for the harness's thread to answer.
class Inbox
{
public:
    void Add(const VSIN_Message& message)
    {
        const std::lock_guard<std::mutex> hold(lock_);
        programs_.push_back(message);
    }
    // Bounded: false when no program came in time.
    bool Take(VSIN_Message& message)
    {
        const bool came = testing::WaitUntil(
            [this] {
                const std::lock_guard<std::mutex> hold(lock_);
                return !programs_.empty();
            },
            std::chrono::milliseconds(2));
        if (!came) {
            return false;
        }
        const std::lock_guard<std::mutex> hold(lock_);
        message = programs_.front();
        programs_.pop_front();
        return true;
    }

private:
    std::mutex lock_;
    std::deque<VSIN_Message> programs_;
};

// The program layer over the fake connection and the fixture directory, the data
// source, the device, and the coordinators of the device's node.
struct Rig
{
    Rig() : scenario("UPDATE Device SET Enabled = FALSE WHERE ID = 25;")
    {
        scenario.Start();
        RP_PollingPeriod_s = 0;
        // The data source lies in the installation's data folder, as a served one must.
        const std::string installation = scenario.Fixture().Installation().Directory();
        std::filesystem::create_directories(installation + "/data");
        std::filesystem::copy_file(dataSource.Name(), installation + "/data/lam.db");
        connection = "Provider=SQLite;Data Source=" + installation + "/data/lam.db";
        treeFile = installation + "/device.dat";
        recordingdevice::WriteTree(treeFile);
        simnode::Options options;
        options.treeFile = treeFile;
        options.nodeName = kDevice;
        options.nodeNames = {kDevice};
        // The logs move on only when the input says so.
        options.intervalMs = 1000000000;
        device = std::make_unique<simnode::Device>(options);
        scenario.Fake().SetOnSend([this](const VSIN_Message& message) {
            const PIC_Message* pic = message.GetPIC_Message();
            if (pic != nullptr && (pic->GetActions() & PIC_MessageImpl::Request) != 0) {
                inbox.Add(message);
            }
        });
        // The data source knows the server by the own node's name.
        SetKyrSubsystemNodeName(clienttest::kOwnNode);
        try {
            schema = LogSchemaReference::Lookup(QOString(connection.c_str()));
        } catch (const _com_error& e) {
            std::fprintf(stderr, "fuzz_device_download: the data source: %s\n",
                         e.ErrorInfo() != nullptr ? static_cast<const char*>(e.Description()) : e.ErrorMessage());
            std::abort();
        }
        manager = NodeManager::FindRemote(kDevice);
        tree = KYRTreeCoordinatorReference::Lookup(schema, manager);
        node = IRefPtr<AutoNodeCoordinator>(new AutoNodeCoordinator(tree));
        tree->AddView(node.Get());
        node->Link();
        WarmUp();
    }

    // Every input starts from a device that is being downloaded: the tree retrieved,
    // both logs configured and rows of each stored. Bounded by its rounds.
    void WarmUp()
    {
        FakePasser& fake = scenario.Fake();
        for (int round = 0; round < 400; ++round) {
            NodeManager::RunNodePass(true);
            VSIN_Message request;
            VSIN_Message reply;
            while (inbox.Take(request)) {
                if (Reply(request, reply)) {
                    fake.Inject(reply);
                }
            }
            if (round % 10 == 9) {
                device->Step();
                fake.Settle();
                if (Stored(connection, "LAM_Record", recordingdevice::kLog).last >= 0 &&
                    Stored(connection, "LAM_Event", recordingdevice::kEventLog).last >= 0) {
                    return;
                }
            }
        }
        std::fputs("fuzz_device_download: the warm-up stored no rows of both logs\n", stderr);
    }

    // The streams ask for what is new, as the module's position poller has them do.
    void PollStreams()
    {
        for (const uint32_t log : {recordingdevice::kLog, recordingdevice::kEventLog}) {
            if (const IRefPtr<LogRegisterCoordinator> coordinator = node->FindLogRegisterCoordinator(log)) {
                std::vector<IRefPtr<DataCoordinator>> streams;
                coordinator->CollectDataCoordinators(streams);
                for (const IRefPtr<DataCoordinator>& stream : streams) {
                    stream->Poll();
                }
            }
        }
    }

    // The reply the device gives; false for a program it does not answer.
    bool Reply(const VSIN_Message& request, VSIN_Message& reply)
    {
        const uint32_t own = request.Header() != nullptr ? request.Header()->destination.GetValue() : 0;
        return device->Answer(request, own, reply, std::chrono::steady_clock::now());
    }

    uint32_t DevicePosition(uint32_t handle)
    {
        const auto* log = dynamic_cast<const LogRegisterObj*>(device->Tree().Find(handle));
        return log != nullptr ? log->position : 0;
    }

    testing::ScopedEnvironment noWatch{"QEL_NO_ARBWATCH", "1"};
    clienttest::ClientScenario scenario;
    testing::FixtureDatabase dataSource{testing::DatabaseBackend::SQLite, {"datasource"}};
    std::string connection;
    std::string treeFile;
    std::unique_ptr<simnode::Device> device;
    Inbox inbox;
    IRefPtr<LogSchemaReference> schema;
    NodeManager::Reference manager;
    KYRTreeCoordinatorReference tree;
    IRefPtr<AutoNodeCoordinator> node;
    std::deque<std::vector<uint8_t>> held;
    std::vector<uint8_t> last;
    uint32_t counter = 1;
};

Rig& TheRig()
{
    static Rig* const rig = new Rig;
    return *rig;
}

// The reply as the operand makes it, from the device's own.
std::vector<uint8_t> Altered(VSIN_Message reply, uint8_t operand, const uint8_t*& extra, const uint8_t* end)
{
    switch (operand % 6) {
    case 1: {
        std::vector<uint8_t> bytes = Bytes(reply);
        bytes.resize(bytes.size() * (operand >> 3) / 32);
        return bytes;
    }
    case 2: {
        std::vector<uint8_t> bytes = Bytes(reply);
        if (!bytes.empty()) {
            const size_t at = (operand >> 3) * bytes.size() / 32;
            bytes[at] ^= static_cast<uint8_t>(0x5A + operand);
        }
        return bytes;
    }
    case 3: {
        const size_t count = std::min<size_t>(operand >> 3, end - extra);
        if (PIC_Message* pic = reply.GetPIC_Message()) {
            pic->SetResult(extra, static_cast<uint32_t>(count));
        }
        extra += count;
        return Bytes(reply);
    }
    case 4:
        if (reply.Header() != nullptr) {
            reply.Header()->flags |= VSIN_Header::Naked;
        }
        return Bytes(reply);
    case 5:
        if (PIC_Message* pic = reply.GetPIC_Message()) {
            pic->SetStatus(static_cast<uint8_t>(operand >> 3));
        }
        return Bytes(reply);
    default:
        return Bytes(reply);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) {
        // No operation: the rig is made, and downloads, inside an input that has one.
        return 0;
    }
    Rig& rig = TheRig();
    FakePasser& fake = rig.scenario.Fake();
    const uint8_t* at = data;
    const uint8_t* const end = data + size;
    for (int operations = 0; end - at >= 2 && operations < 32; ++operations) {
        const uint8_t operation = at[0];
        const uint8_t operand = at[1];
        at += 2;
        VSIN_Message request;
        VSIN_Message reply;
        switch (operation % 8) {
        case 0:
            if (rig.inbox.Take(request) && rig.Reply(request, reply)) {
                rig.last = Altered(reply, operand, at, end);
                fake.InjectBytes(rig.last);
            }
            break;
        case 1:
            if (!rig.last.empty()) {
                fake.InjectBytes(rig.last);
            }
            break;
        case 2:
            if (rig.inbox.Take(request) && rig.Reply(request, reply)) {
                rig.held.push_back(Bytes(reply));
            }
            break;
        case 3:
            if (!rig.held.empty()) {
                rig.last = rig.held.front();
                rig.held.pop_front();
                fake.InjectBytes(rig.last);
            }
            break;
        case 4:
            rig.inbox.Take(request);
            break;
        case 5:
            for (int i = 0; i <= operand % 4; ++i) {
                rig.device->Step();
            }
            break;
        case 6:
            NodeManager::RunNodePass((operand & 1) != 0);
            if ((operand & 2) != 0) {
                rig.PollStreams();
            }
            break;
        default:
            rig.device->Apply("counter 2 " + std::to_string(++rig.counter));
            break;
        }
    }
    // The router has taken what was sent before the data source is read.
    Check(fake.Settle(), "the router did not take the replies");
    using namespace recordingdevice;
    const Rows records = Stored(rig.connection, "LAM_Record", kLog);
    const Rows events = Stored(rig.connection, "LAM_Event", kEventLog);
    Check(records.duplicates == 0, "a record stored twice");
    Check(events.duplicates == 0, "an event stored twice");
    Check(records.last <= static_cast<long long>(rig.DevicePosition(kLog)), "a record beyond the device's log");
    Check(events.last <= static_cast<long long>(rig.DevicePosition(kEventLog)), "an event beyond the device's log");
    return 0;
}
