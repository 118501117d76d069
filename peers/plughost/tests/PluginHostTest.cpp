// The plug-in as the host loads it: through dlopen, its three exports and the host
// callback, against a fixture installation that the plug-in reads for itself.
#include <ado.h>
#include <suite.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "PluginHost.h"
#include "network/NOM.h"
#include "support/FixtureTree.h"
#include "support/HostPackets.h"
#include "testing/NetworkFixture.h"
#include "testing/StderrCapture.h"

namespace
{

using plughost::Bytes;
using plughost::HostHeader;
using plughost::PluginHost;
using plughost::ScriptStep;

// The family without map ("TestTree"): packets that no earlier call's cache changes.
constexpr uint16_t kTestFamily = 14;
// The Modbus test family ("TestMODTCP") that serves the demo device.
constexpr uint16_t kTestModbus = 7;
// Its name differs from "TestMODTCP" only in the case of the first letter, as the error text
// expected below shows, so it proves that names are matched by exact case.
constexpr uint16_t kOtherCase = 8;

// One installation for the whole program: the plug-in reads its settings once.
class InstallationEnvironment : public ::testing::Environment
{
public:
    // Runs once before the first test. The fixture builds an SQLite installation from the schema
    // text; the translation files and the bin folder are then added under its directory, where
    // they must be before the first call into the plug-in.
    void SetUp() override
    {
        RegisterSuiteComponents();
        std::ifstream schema(std::string(QEL_SCHEMA_DIR) + "/sqlite/systemlog.sql");
        std::ostringstream text;
        text << schema.rdbuf();
        fixture = std::make_unique<testing::NetworkFixture>(testing::DatabaseBackend::SQLite, QEL_METERBRIDGE_FIXTURES,
                                                            text.str());
        // The Modbus test device's translation files and the program folder of its setup file.
        namespace fs = std::filesystem;
        const fs::path root = fixture->Installation().Directory();
        fs::copy(QEL_DEMO_TRANSLATORS, root / "translators", fs::copy_options::recursive);
        fs::create_directories(root / "bin");
    }
    // NOM is reset while the installation still exists; only then is the fixture dropped.
    void TearDown() override
    {
        NOM::ResetForTests();
        fixture.reset();
    }

    // Static, so that a test can ask for the installation's directory. It is set from SetUp to
    // TearDown only.
    static inline std::unique_ptr<testing::NetworkFixture> fixture;
};

// Initialising this variable registers the environment before the tests run. googletest takes
// ownership and deletes it, hence the plain new.
[[maybe_unused]] ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(
    new InstallationEnvironment);

// One row of the Event table without its ID, the fields in the order in which LogSince selects
// them.
struct LogEntry
{
    int priority;
    int code;
    std::string source;
    std::string text;
};

std::string Text(const _variant_t& value)
{
    const _bstr_t text(value);
    return std::string(static_cast<const char*>(text), text.length());
}

// The rows with an ID above `after`, oldest first, so log[0] is the first thing logged since the
// mark. The whole table is read and filtered here.
std::vector<LogEntry> LogSince(int after)
{
    std::vector<LogEntry> entries;
    _RecordsetPtr rows = NOM::Instance()->OpenRecordset(
        "SELECT ID, Priority, EventCode, Source, Description FROM Event ORDER BY ID");
    while (!rows->GetEndOfFile()) {
        FieldsPtr fields = rows->GetFields();
        if (static_cast<int>(fields->GetItem(0L)->GetValue()) > after) {
            entries.push_back({static_cast<int>(fields->GetItem(1L)->GetValue()),
                               static_cast<int>(fields->GetItem(2L)->GetValue()), Text(fields->GetItem(3L)->GetValue()),
                               Text(fields->GetItem(4L)->GetValue())});
        }
        rows->MoveNext();
    }
    return entries;
}

// The rows come in ID order, so the last one read has the highest ID. An empty table gives 0, a
// mark below any positive ID.
int LastLogId()
{
    _RecordsetPtr rows = NOM::Instance()->OpenRecordset("SELECT ID FROM Event ORDER BY ID");
    int last = 0;
    while (!rows->GetEndOfFile()) {
        last = static_cast<int>(rows->GetFields()->GetItem(0L)->GetValue());
        rows->MoveNext();
    }
    return last;
}

// The fields carry conspicuous values, so a test can tell what the plug-in passes through from
// what it replaces. The protocol, for one, is 0x0909 here, 32 in the packets to the device and
// 0x0909 again in the reply.
HostHeader RequestHeader(uint16_t translator, const Bytes& message)
{
    HostHeader header;
    header.address = 0x12;
    header.protocolId = 0x0909;
    header.translatorId = translator;
    header.flags = 0x40;
    header.spare = 0x5A;
    header.hostFlags = 0xA5A5A5A7;
    header.packetParameter = 0x01020304;
    header.hostWord = 0xCAFEF00D;
    header.hostShort = 0xBEEF;
    header.deviceId = 20;
    header.payload = message;
    return header;
}

// Two calls in one program, one for each holding register. A good run therefore sends two packets,
// and the packet counts expected in the tests rest on that.
Bytes ReadProgram()
{
    return hostpackets::VsinBytes(hostpackets::ProgramBody(
        0x05, hostpackets::ProgramBytes({{fixturetree::kHolding0, 21}, {fixturetree::kHolding1, 21}})));
}

// The defaults make a request that succeeds. A status of 1 turns it into a bad packet, and flags
// of 0x41 add bit 0, which asks for no reply.
Bytes Request(uint16_t translator = kTestFamily, uint32_t status = 0, uint8_t flags = 0x40)
{
    HostHeader header = RequestHeader(translator, ReadProgram());
    header.status = status;
    header.flags = flags;
    return header.Write();
}

// Gives each test its own host, with an empty script and two registers in the bank. The log
// belongs to the whole program and keeps the rows of earlier tests, so a test looks only at rows
// after logged_.
class PluginHostTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        host_ = std::make_unique<PluginHost>(QEL_TESTFAMILY_PLUGIN);
        host_->device.holdingRegisters = {{0, 4095}, {1, 17}};
        // Taken after the load, so that rows written while loading do not count against the test.
        logged_ = LastLogId();
    }

    // The reply's PIC message and the header it came in.
    static PIC_Message ReplyProgram(const PluginHost::Result& result, HostHeader& header)
    {
        // Only result.length bytes are parsed, since the rest of the buffer is still fill. An
        // ASSERT cannot be used in a function that returns a value, so the failure is recorded
        // with EXPECT and an empty message goes back.
        std::optional<HostHeader> read = HostHeader::Read(result.response.data(), result.length);
        EXPECT_TRUE(read.has_value());
        if (!read) {
            return PIC_Message();
        }
        header = *read;
        std::istringstream in(std::string(header.payload.begin(), header.payload.end()));
        VSINMessage message;
        message.ReadFrom(in);
        // Returned by value, because the decoded message ends with this function.
        return *message.Body()->GetPIC_Message();
    }

    // Expects exactly one new row, so a test that causes a second failure must move logged_
    // forward first. The ASSERT leaves only this helper, not the calling test, but it guards
    // log[0].
    void ExpectOneFailure(const std::string& text, const char* source = "LIBMETERBRIDGE_TESTFAMILY.SO")
    {
        const std::vector<LogEntry> log = LogSince(logged_);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].text, text);
        EXPECT_EQ(log[0].priority, 63);
        EXPECT_EQ(log[0].code, 100);
        EXPECT_EQ(log[0].source, source);
    }

    std::unique_ptr<PluginHost> host_;
    int logged_ = 0;
};

// The two names are the mangled forms of GetDllName() and RegisterSuiteComponents(). Null for them
// shows that internals stay hidden; finding Process shows that the lookup itself works.
TEST_F(PluginHostTest, OnlyTheThreeEntryPointsAreExported)
{
    EXPECT_TRUE(host_->Init());
    EXPECT_TRUE(host_->Terminate());
    EXPECT_EQ(host_->Symbol("_Z10GetDllNamev"), nullptr);
    EXPECT_EQ(host_->Symbol("_Z23RegisterSuiteComponentsv"), nullptr);
    EXPECT_NE(host_->Symbol("Process"), nullptr);
}

// Follows one good request all the way: two packets reach the scripted device, their register
// values come back as results, and nothing is logged.
TEST_F(PluginHostTest, ReadsGoToTheDeviceAndTheReplyComesBackInTheHostsBuffer)
{
    const PluginHost::Result result = host_->Process(Request(), 4096);
    ASSERT_TRUE(result.ok);
    ASSERT_EQ(host_->packets.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const std::optional<HostHeader> packet = HostHeader::Read(host_->packets[i].data(), host_->packets[i].size());
        ASSERT_TRUE(packet);
        EXPECT_EQ(packet->protocolId, 32) << "the translator table's protocol";
        EXPECT_EQ(packet->flags, 0x40);
        EXPECT_EQ(packet->hostFlags, 0xA5A5A5A7u);
        EXPECT_EQ(packet->hostShort, 0xBEEF);
        EXPECT_EQ(packet->deviceId, 20);
        // A read of one holding register at address i: function 3, start, count 1.
        EXPECT_EQ(packet->payload, (Bytes{0x03, 0x00, static_cast<uint8_t>(i), 0x00, 0x01}));
        EXPECT_EQ(host_->capacities[i], 4096u);
    }
    HostHeader header;
    const PIC_Message pic = ReplyProgram(result, header);
    EXPECT_EQ(header.status, 0u);
    // Bit 1 is cleared in the reply (A7 becomes A5), while the packets to the device above still
    // carry it.
    EXPECT_EQ(header.hostFlags, 0xA5A5A5A5u);
    EXPECT_EQ(header.protocolId, 0x0909);
    EXPECT_EQ(header.hostWord, 0xCAFEF00Du);
    // 32 is the fixed part of a written header: 4 address bytes and 28 for the fields.
    EXPECT_EQ(result.length, 32 + header.payload.size());
    EXPECT_EQ(pic.GetStatus(), PIC_MessageImpl::Good);
    RegisteredMemoryBlob* arena = nullptr;
    auto* values = dynamic_cast<PICTypeContainer*>(hostpackets::DecodeResults(pic, arena));
    // Takes the arena before the first ASSERT, so an early return still frees it, and holds it
    // while the values are in use.
    std::unique_ptr<RegisteredMemoryBlob> owner(arena);
    ASSERT_NE(values, nullptr);
    ASSERT_EQ(values->Count(), 2u);
    EXPECT_EQ(dynamic_cast<NumericType*>(values->At(0))->AsUnsigned(), 4095u);
    EXPECT_EQ(dynamic_cast<NumericType*>(values->At(1))->AsUnsigned(), 17u);
    EXPECT_TRUE(LogSince(logged_).empty());
}

// A request must arrive with status 0; a status of 1 is refused before the device is asked.
TEST_F(PluginHostTest, ABadPacketIsLoggedUnderThePluginsFileName)
{
    EXPECT_FALSE(host_->Process(Request(kTestFamily, 1), 4096).ok);
    ExpectOneFailure("Bad Packet");
    EXPECT_TRUE(host_->packets.empty());
}

// Both calls must be turned away without touching the request bytes: -5 is not to be taken as a
// large unsigned size, and a length of 40 does not make up for a null pointer. Two rows are
// expected, so ExpectOneFailure does not fit here.
TEST_F(PluginHostTest, ANegativeLengthOrNullRequestIsABadPacket)
{
    const Bytes request = Request();
    uint32_t length = 0;
    EXPECT_FALSE(host_->ProcessRaw(request.data(), -5, nullptr, &length));
    EXPECT_FALSE(host_->ProcessRaw(nullptr, 40, nullptr, &length));
    const std::vector<LogEntry> log = LogSince(logged_);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].text, "Bad Packet");
}

// On this failure the response length keeps the value it had on entry, here the capacity of 4096.
TEST_F(PluginHostTest, AnUnknownTranslatorSendsNothing)
{
    const PluginHost::Result result = host_->Process(Request(kOtherCase), 4096);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.length, 4096u);
    EXPECT_TRUE(host_->packets.empty());
    ExpectOneFailure("Translator 'testMODTCP' not supported by LIBMETERBRIDGE_TESTFAMILY.SO");
}

// The library under test in the other cases serves the test families; this one must refuse both of
// them by name. It is loaded next to host_, and the expected log source tells the two apart.
TEST_F(PluginHostTest, TheShippedLibraryHasOnlyTheThreeFamilies)
{
    PluginHost shipped(QEL_PLUGIN);
    EXPECT_TRUE(shipped.Init());
    EXPECT_FALSE(shipped.Process(Request(kTestModbus), 4096).ok);
    EXPECT_TRUE(shipped.packets.empty());
    ExpectOneFailure("Translator 'TestMODTCP' not supported by LIBMETERBRIDGE.SO", "LIBMETERBRIDGE.SO");
    // Moves the mark past the first failure, so that the next check again sees a single row.
    logged_ = LastLogId();
    EXPECT_FALSE(shipped.Process(Request(kTestFamily), 4096).ok);
    ExpectOneFailure("Translator 'TestTree' not supported by LIBMETERBRIDGE.SO", "LIBMETERBRIDGE.SO");
}

// The two omissions differ. Without a buffer the length still gives 4096 bytes of room, and both
// reads are sent. Without a length the plug-in offers the callback a room of 0, so Answer can
// write nothing and the first read counts as a timeout.
TEST_F(PluginHostTest, NullResponseBufferOrLengthStillTranslates)
{
    EXPECT_TRUE(host_->Process(Request(), 4096, false, true).ok);
    EXPECT_EQ(host_->packets.size(), 2u);
    EXPECT_TRUE(host_->Process(Request(), 4096, true, false).ok);
    ASSERT_EQ(host_->packets.size(), 3u) << "without room the first read times out and stops the rest";
    EXPECT_EQ(host_->capacities[2], 0u);
}

// Flags 0x41 are the usual 0x40 with bit 0 set. Both reads are still made, but the length comes
// back as 0 and the first response byte is still the 0xEE that Process filled in.
TEST_F(PluginHostTest, NoReplyWantedMeansTranslatedButNothingWritten)
{
    const PluginHost::Result result = host_->Process(Request(kTestFamily, 0, 0x41), 4096);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.length, 0u);
    EXPECT_EQ(result.response[0], 0xEE);
    EXPECT_EQ(host_->packets.size(), 2u);
}

// One scripted step and what must come of it. `packets` is 2 when the second read is still sent
// and 1 when the first failure stops the rest.
struct AnswerCase
{
    const char* name;
    ScriptStep step;
    uint32_t replyStatus;
    uint8_t picStatus;
    size_t packets;
};

class HostAnswerTest : public PluginHostTest, public ::testing::WithParamInterface<AnswerCase>
{
};

TEST_P(HostAnswerTest, TheDevicesFailureBecomesTheReplysStatus)
{
    // Only the first request is scripted. The second, if it is sent, finds the script empty and is
    // answered normally, yet the program as a whole still reports the failure and returns no
    // results.
    host_->device.script = {GetParam().step};
    const PluginHost::Result result = host_->Process(Request(), 4096);
    ASSERT_TRUE(result.ok);
    HostHeader header;
    const PIC_Message pic = ReplyProgram(result, header);
    EXPECT_EQ(header.status, GetParam().replyStatus);
    EXPECT_EQ(pic.GetStatus(), GetParam().picStatus);
    EXPECT_EQ(pic.GetActions(), 0x00);
    EXPECT_EQ(pic.GetResultLength(), 0u);
    EXPECT_EQ(host_->packets.size(), GetParam().packets);
}

// Statuses 1 and 7, the oversize reply and the exception end as BadProgram after both reads. A
// timeout or a site that is not connected or not responding ends the program after the first. For
// the oversize step the host reports 4097 bytes against a room of 4096.
INSTANTIATE_TEST_SUITE_P(
    Steps, HostAnswerTest,
    ::testing::Values(AnswerCase{"Status7", ScriptStep::Status(7), 1, PIC_MessageImpl::BadProgram, 2},
                      AnswerCase{"HostBadPacket", ScriptStep::Status(1), 1, PIC_MessageImpl::BadProgram, 2},
                      AnswerCase{"HostTimeout", ScriptStep::Status(2), 2, PIC_MessageImpl::Timeout, 1},
                      AnswerCase{"NotConnected", ScriptStep::Status(3), 3, PIC_MessageImpl::SiteNotConnected, 1},
                      AnswerCase{"NotResponding", ScriptStep::Status(4), 4, PIC_MessageImpl::SiteNotResponding, 1},
                      AnswerCase{"Silence", ScriptStep::Timeout(), 2, PIC_MessageImpl::Timeout, 1},
                      AnswerCase{"LengthAboveCapacity", ScriptStep::TooLong(), 1, PIC_MessageImpl::BadProgram, 2},
                      AnswerCase{"ModbusException", ScriptStep::ExceptionCode(2), 1, PIC_MessageImpl::BadProgram, 2}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

// A device that is not the scripted bank: answers every read with its count of calls,
// and stays silent from the call given.
class CountingDevice
{
public:
    // The request is recorded before the test, so the first reply carries 1, and silentFrom = 4
    // silences the fourth call itself.
    Bytes Answer(const Bytes& request)
    {
        seen.push_back(request);
        if (seen.size() >= silentFrom) {
            return {};
        }
        return {0x03, 0x02, 0x00, static_cast<uint8_t>(seen.size())};
    }
    std::vector<Bytes> seen;
    size_t silentFrom = 100;
};

TEST_F(PluginHostTest, AnotherDeviceAnswersBehindTheCallbackAndTheScriptStillApplies)
{
    CountingDevice counting;
    plughost::AnswererOf<CountingDevice> answerer(counting);
    // The host keeps a plain pointer, and the adapter a reference to the device, so both locals
    // must last until the final Process call.
    host_->answerer = &answerer;
    const PluginHost::Result result = host_->Process(Request(), 4096);
    ASSERT_TRUE(result.ok);
    HostHeader header;
    const PIC_Message pic = ReplyProgram(result, header);
    ASSERT_EQ(pic.GetStatus(), PIC_MessageImpl::Good);
    RegisteredMemoryBlob* arena = nullptr;
    auto* values = dynamic_cast<PICTypeContainer*>(hostpackets::DecodeResults(pic, arena));
    std::unique_ptr<RegisteredMemoryBlob> owner(arena);
    ASSERT_NE(values, nullptr);
    ASSERT_EQ(values->Count(), 2u);
    EXPECT_EQ(dynamic_cast<NumericType*>(values->At(0))->AsUnsigned(), 1u) << "not the bank's 4095";
    EXPECT_EQ(dynamic_cast<NumericType*>(values->At(1))->AsUnsigned(), 2u);
    EXPECT_EQ(counting.seen, (std::vector<Bytes>{{0x03, 0x00, 0x00, 0x00, 0x01}, {0x03, 0x00, 0x01, 0x00, 0x01}}));
    EXPECT_EQ(host_->device.requests.size(), 2u) << "requests are recorded for every device";

    // A scripted step comes first; an empty answer is silence.
    host_->device.script = {ScriptStep::ExceptionCode(2)};
    // The first read takes the scripted exception and does not reach the device; the second does,
    // as its third call.
    const PluginHost::Result refused = host_->Process(Request(), 4096);
    ASSERT_TRUE(refused.ok);
    EXPECT_EQ(ReplyProgram(refused, header).GetStatus(), PIC_MessageImpl::BadProgram);
    EXPECT_EQ(counting.seen.size(), 3u) << "the first request took the scripted exception";
    // The next read is the fourth call, so the device returns an empty PDU, which the host treats
    // as silence.
    counting.silentFrom = 4;
    const PluginHost::Result silent = host_->Process(Request(), 4096);
    ASSERT_TRUE(silent.ok);
    EXPECT_EQ(ReplyProgram(silent, header).GetStatus(), PIC_MessageImpl::Timeout);
}

// Runs the host on lambdas in place of a library and checks the order of the calls, the way back
// through the callback, and the refusal of a null entry.
TEST(PluginHostEntryPointsTest, TheLinkedEntryPointsAreCalledAndNoneMayBeMissing)
{
    // Static, because the lambdas may capture nothing if they are to convert to plain function
    // pointers. The reset below keeps the count right when the test is repeated in one process.
    static int calls = 0;
    calls = 0;
    // Init returns true only as the first call and Terminate only as the second, so a mix-up of
    // the two pointers would show.
    const PluginHost::EntryPoints entries{
        [] { return ++calls == 1; }, [] { return ++calls == 2; },
        [](void* context, const uint8_t*, int32_t length, uint8_t*, uint32_t* size, PluginHost::HostCallback callback) {
            uint32_t room = 0;
            // Sends an empty packet. Answer records it before parsing, then finds no header and
            // returns, which leaves `room` at 0.
            callback(context, nullptr, 0, nullptr, &room);
            *size = static_cast<uint32_t>(length);
            return true;
        }};
    PluginHost host(entries);
    EXPECT_TRUE(host.Init());
    EXPECT_TRUE(host.Terminate());
    const PluginHost::Result result = host.Process(Bytes(7, 0), 64);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.length, 7u);
    EXPECT_EQ(host.packets, (std::vector<Bytes>{Bytes{}})) << "the callback reaches the host";
    // No library was loaded, so there is nothing to search.
    EXPECT_EQ(host.Symbol("Process"), nullptr);
    EXPECT_THROW(PluginHost({entries.init, entries.terminate, nullptr}), std::invalid_argument);
}

// Of 40 bytes the header takes 32, which leaves 8 for the message. The device's own replies, 32 +
// 4 = 36 bytes, would fit; it is the plug-in's final reply that does not, and the length stays as
// it was.
TEST_F(PluginHostTest, AReplyLargerThanTheResponseBufferFails)
{
    const PluginHost::Result result = host_->Process(Request(), 40);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.length, 40u);
    ExpectOneFailure("Reply larger than the host's response buffer");
}

// The Modbus test family end to end: map and tree from the demo files, references
// read through the cache, values scaled on the way back, the setup file made.

// The demo meters: 21 is read by the test of its first call, 24 by the others.
constexpr uint16_t kSecondDemoMeter = 24;

// Like Request, but for the Modbus test family and with the calls and the device chosen by the
// test. The device ID replaces the 20 that RequestHeader sets.
Bytes MappedRequest(const std::vector<hostpackets::Call>& calls, uint16_t device = 21)
{
    HostHeader header = RequestHeader(
        kTestModbus, hostpackets::VsinBytes(hostpackets::ProgramBody(0x05, hostpackets::ProgramBytes(calls))));
    header.deviceId = device;
    return header.Write();
}

// Fills in the registers that the map refers to, runs three calls in one program, and checks the
// packets sent, the scaled values and the setup file. A second request then shows that unchanged
// files are not processed again.
TEST_F(PluginHostTest, AModbusDeviceIsReadThroughItsMapWithScaledValues)
{
    // Registers 400010 to 400027 (scale 10, wiring 1, the label "DEMO") and 400100 to 400104.
    for (uint16_t offset = 9; offset < 27; ++offset) {
        host_->device.holdingRegisters[offset] = 0;
    }
    // Offsets count from 0 while register names count from 1, so offset 9 is register 400010.
    host_->device.holdingRegisters[9] = 10;
    host_->device.holdingRegisters[10] = 1;
    // Two letters to a word, the first in the low byte: 0x4544 is D then E, 0x4F4D is M then O.
    host_->device.holdingRegisters[19] = 0x4544;
    host_->device.holdingRegisters[20] = 0x4F4D;
    for (uint16_t offset = 99; offset < 104; ++offset) {
        host_->device.holdingRegisters[offset] = 0;
    }
    host_->device.holdingRegisters[100] = 2300;
    host_->device.holdingRegisters[101] = 5000;
    host_->device.holdingRegisters[102] = 0x0004;
    host_->device.holdingRegisters[103] = 0x0001;
    const PluginHost::Result result = host_->Process(MappedRequest({{0x120, 21}, {0x121, 21}, {0x122, 21}}), 4096);
    // If the call fails, the newest log text is shown with it; the empty check keeps back() off an
    // empty list.
    ASSERT_TRUE(result.ok) << (LogSince(logged_).empty() ? std::string() : LogSince(logged_).back().text);
    // The setups and the label in one read, the dataset block in another.
    const std::vector<Bytes> pdus{{0x03, 0x00, 0x09, 0x00, 0x12}, {0x03, 0x00, 0x63, 0x00, 0x04}};
    // Three calls make only two packets, because neighbouring registers are fetched together: 0x12
    // = 18 registers from offset 9 reach offset 26, and 4 from offset 99 reach offset 102.
    ASSERT_EQ(host_->packets.size(), pdus.size());
    for (size_t i = 0; i < pdus.size(); ++i) {
        const std::optional<HostHeader> packet = HostHeader::Read(host_->packets[i].data(), host_->packets[i].size());
        ASSERT_TRUE(packet);
        EXPECT_EQ(packet->protocolId, 33);
        EXPECT_EQ(packet->deviceId, 21);
        EXPECT_EQ(packet->payload, pdus[i]);
    }
    HostHeader header;
    const PIC_Message pic = ReplyProgram(result, header);
    EXPECT_EQ(pic.GetStatus(), PIC_MessageImpl::Good);
    RegisteredMemoryBlob* arena = nullptr;
    auto* values = dynamic_cast<PICTypeContainer*>(hostpackets::DecodeResults(pic, arena));
    std::unique_ptr<RegisteredMemoryBlob> owner(arena);
    ASSERT_NE(values, nullptr);
    ASSERT_EQ(values->Count(), 3u);
    auto* volts = dynamic_cast<NumericType*>(values->At(0));
    auto* limit = dynamic_cast<NumericType*>(values->At(1));
    auto* breaker = dynamic_cast<NumericType*>(values->At(2));
    ASSERT_NE(volts, nullptr);
    ASSERT_NE(limit, nullptr);
    ASSERT_NE(breaker, nullptr);
    EXPECT_DOUBLE_EQ(volts->AsDouble(), 23.0) << "2300 x 0.1 / the scale register's 10";
    // The raw 5000 comes back as a tenth of itself, without the further division by the scale
    // register that the voltage gets.
    EXPECT_DOUBLE_EQ(limit->AsDouble(), 500.0);
    EXPECT_EQ(breaker->AsUnsigned(), 1u);
    EXPECT_TRUE(LogSince(logged_).empty());
    namespace fs = std::filesystem;
    // The file appears under the bin folder that the environment's SetUp created.
    const fs::path setup = fs::path(InstallationEnvironment::fixture->Installation().Directory()) / "bin" /
                           "translators" / "setup" / "DEMO-21.dat";
    ASSERT_TRUE(fs::exists(setup));
    const fs::file_time_type made = fs::last_write_time(setup);

    // Unchanged files: nothing reloaded, the setup file left alone.
    const PluginHost::Result again = host_->Process(MappedRequest({{0x121, 21}}), 4096);
    ASSERT_TRUE(again.ok);
    // Writing the file again would change its time even if the content stayed the same.
    EXPECT_EQ(fs::last_write_time(setup), made);
    EXPECT_TRUE(LogSince(logged_).empty());
}

// Makes the same call with the same argument on both references, so the difference between 32 and
// 1 can come only from the references themselves. The results follow the order of the calls: 0x121
// first, then 0x120.
TEST_F(PluginHostTest, AModbusDevicesWriteLevelsComeFromItsMap)
{
    uint32_t write = 22;
    const PluginHost::Result result = host_->Process(
        MappedRequest({{0x121, 129, &write}, {0x120, 129, &write}}, kSecondDemoMeter), 4096);
    ASSERT_TRUE(result.ok) << (LogSince(logged_).empty() ? std::string() : LogSince(logged_).back().text);
    HostHeader header;
    const PIC_Message pic = ReplyProgram(result, header);
    ASSERT_EQ(pic.GetStatus(), PIC_MessageImpl::Good);
    RegisteredMemoryBlob* arena = nullptr;
    auto* values = dynamic_cast<PICTypeContainer*>(hostpackets::DecodeResults(pic, arena));
    std::unique_ptr<RegisteredMemoryBlob> owner(arena);
    ASSERT_NE(values, nullptr);
    ASSERT_EQ(values->Count(), 2u);
    auto* writable = dynamic_cast<NumericType*>(values->At(0));
    auto* readOnly = dynamic_cast<NumericType*>(values->At(1));
    ASSERT_NE(writable, nullptr);
    ASSERT_NE(readOnly, nullptr);
    EXPECT_EQ(writable->AsUnsigned(), 32u) << "\"RW\" in the map";
    EXPECT_EQ(readOnly->AsUnsigned(), 1u) << "\"R\": the tree's default level";
}

// A device ID that must be refused and the exact text to be logged for it.
struct RefusedDeviceCase
{
    uint16_t device;
    const char* text;
};

// Without this googletest would print the raw bytes of the struct, and the pointer in them can
// differ from run to run.
void PrintTo(const RefusedDeviceCase& c, std::ostream* os)
{
    *os << c.device;
}

class RefusedDeviceTest : public PluginHostTest, public ::testing::WithParamInterface<RefusedDeviceCase>
{
};

// The request itself is well formed; only the device ID is at fault. An empty packet list shows
// that the refusal comes before any exchange with the device, and the log must hold that one
// reason alone.
TEST_P(RefusedDeviceTest, TheFirstCallFailsBeforeAnyPacket)
{
    const PluginHost::Result result = host_->Process(MappedRequest({{0x121, 21}}, GetParam().device), 4096);
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(host_->packets.empty());
    ExpectOneFailure(GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Devices, RefusedDeviceTest,
                         ::testing::Values(RefusedDeviceCase{22, "Unknown device. ID=22"},
                                           RefusedDeviceCase{
                                               23, "Invalid device name for a setup file: device with ID = 23."}),
                         [](const ::testing::TestParamInfo<RefusedDeviceCase>& info) {
                             // Names the cases Device22 and Device23; test names may hold only
                             // letters, digits and underscores.
                             return "Device" + std::to_string(info.param.device);
                         });

// The library still loads and has its three exports, so the constructor does not throw. The
// trouble shows as a message on stderr during the load and as false from each call afterwards.
TEST(PluginAttachTest, ALibraryWhosePathDoesNotFitRefusesEveryCall)
{
    // A copy of its own (the loader would hand back the loaded one for the same file)
    // under a path of more than 255 characters.
    namespace fs = std::filesystem;
    // The process ID keeps runs at the same time out of each other's folder.
    const fs::path top = fs::temp_directory_path() / ("qel-plughost-" + std::to_string(::getpid()));
    // Each folder name stays below the usual limit of 255 for a single name. With the separators
    // and the file name they come to 260 characters even before the temporary folder is counted.
    const fs::path folder = top / std::string(120, 'd') / std::string(120, 'e');
    fs::create_directories(folder);
    const fs::path copy = folder / "libmeterbridge.so";
    fs::copy_file(QEL_PLUGIN, copy, fs::copy_options::overwrite_existing);
    std::string text;
    {
        // Must start before the host is built, because the message is written while the library
        // loads. The text is taken straight after that, so output of the later calls cannot
        // satisfy the check.
        testing::StderrCapture capture;
        PluginHost host(copy.string());
        text = capture.Text();
        EXPECT_FALSE(host.Init());
        EXPECT_FALSE(host.Terminate());
        EXPECT_FALSE(host.Process(Request(), 4096).ok);
        EXPECT_TRUE(host.packets.empty());
    }
    EXPECT_NE(text.find("Cannot find DLL name"), std::string::npos) << text;
    // The inner block has ended by now, so the library is closed before its file is deleted.
    fs::remove_all(top);
}

} // namespace
