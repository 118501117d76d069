// The host call end to end inside the test program: request bytes in, packets out
// through a scripted host, reply bytes back, failures in the system log.
#include <ado.h>
#include <suite.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICText.h"
#include "kyr/typescpp/PICTypeContainer.h"
#include "meterbridge/calc/CalculationEngine.h"
#include "meterbridge/maps/FileManager.h"
#include "meterbridge/xl/TranslatorTable.h"
#include "meterbridge/xl/dli.h"
#include "network/NOM.h"
#include "support/FixtureTree.h"
#include "support/HostPackets.h"
#include "support/ScriptedHost.h"
#include "support/TestFamily.h"
#include "support/TestModbusTranslator.h"
#include "testing/NetworkFixture.h"
#include "tools/utils/StructuredException.h"

namespace
{

using hostpackets::Bytes;
using hostpackets::HostAnswer;
using hostpackets::ScriptedHost;

// The family without map ("TestTree") and the Modbus family ("TestMODTCP").
constexpr uint16_t kTestFamily = 14;
constexpr uint16_t kModbusFamily = 7;

// One row of the Event table. Log() fills it by position, so the order of the fields has to follow
// the columns of its SELECT.
struct LogEntry
{
    int priority;
    int code;
    std::string source;
    std::string computer;
    std::string text;
};

// The length is passed along so that the string doesn't end at an embedded zero character.
std::string Text(const _variant_t& value)
{
    const _bstr_t text(value);
    return std::string(static_cast<const char*>(text), text.length());
}

// Three reads in one program. The first two cost one packet each and the third is answered without
// any, which is why the scripts hold two answers while the program gets three results.
Bytes Reads()
{
    return hostpackets::VsinBytes(hostpackets::ProgramBody(
        0x05, hostpackets::ProgramBytes(
                  {{fixturetree::kHolding0, 21}, {fixturetree::kHolding1, 21}, {fixturetree::kRegister, 1}})));
}

// The defaults make a request that succeeds. A status of 1 turns it into a bad packet, and flags
// of 0x41 instead of 0x40 tell that the host wants no reply.
Bytes Request(uint16_t translator = kTestFamily, uint32_t status = 0, uint8_t flags = 0x40)
{
    DL_Info info = hostpackets::RequestInfo(Reads(), translator);
    info.Status = status;
    info.Flags = flags;
    return hostpackets::HeaderBytes(info);
}

// Builds a good answer with status 0, a byte count of two and the value with its high byte first:
// Word(42) gives 03 02 00 2A.
HostAnswer Word(uint16_t value)
{
    return HostAnswer::Reply(0, {0x03, 0x02, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)});
}

// Engines of the failure families: how each one ends the host call.
class FailingEngine : public XL::Engine
{
public:
    explicit FailingEngine(int way) : way_(way) {}
    bool Process(const IRefPtr<XL::Transaction>&) override
    {
        switch (way_) {
        case 0:
            throw _com_error(E_FAIL, "The device file is locked");
        case 1:
            throw se_error(0xC0000005, "EXCEPTION_ACCESS_VIOLATION");
        case 2:
            // An int belongs to no exception class, so only a catch-all handler can take it. The
            // log then has to say 'Unknown exception'.
            throw 7;
        case 3:
            // Claims success without having given the transaction a response, which the host call
            // has to notice by itself.
            return true;
        default:
            return false;
        }
    }

private:
    int way_;
};

// The way is a template argument so that each instance is a plain function of one uint16_t, the
// form the family rows take. The number passed in isn't used.
template <int Way>
IRefPtr<XL::Engine> MakeFailing(uint16_t)
{
    return IRefPtr<XL::Engine>(new FailingEngine(Way));
}

// SetUp calls this for every test, but the initializer of a static local runs once per process, so
// the five rows are added a single time. CaughtTest reaches them through the translator ids 20 to
// 24.
void RegisterFailingFamilies()
{
    static const bool registered = [] {
        XLKYR::AddFamilyRow("ThrowsComError", MakeFailing<0>);
        XLKYR::AddFamilyRow("ThrowsStructured", MakeFailing<1>);
        XLKYR::AddFamilyRow("ThrowsNumber", MakeFailing<2>);
        XLKYR::AddFamilyRow("AnswersNothing", MakeFailing<3>);
        XLKYR::AddFamilyRow("RefusesToProcess", MakeFailing<4>);
        return true;
    }();
    (void)registered;
}

// Gives each test its own database and scripted host. The directory and the translator table are
// shared by the whole process, so both are reset before and after a test; otherwise one test would
// see the rows another had loaded.
class ProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        RegisterSuiteComponents();
        NOM::ResetForTests();
        translatortable_testing::Reset();
        // The system-log tables beside the configuration.
        std::ifstream schema(std::string(QEL_METERBRIDGE_FIXTURES) + "/../../../../schema/sqlite/systemlog.sql");
        std::ostringstream text;
        text << schema.rdbuf();
        // A schema file that can't be opened yields an empty text. Stopping here skips the test
        // body, while TearDown still runs and copes with a fixture_ that was never made.
        ASSERT_FALSE(text.str().empty());
        fixture_ = std::make_unique<testing::NetworkFixture>(testing::DatabaseBackend::SQLite, QEL_METERBRIDGE_FIXTURES,
                                                             text.str());
        // This name comes back in upper case as the source of the log entries and inside the
        // messages about unsupported translators.
        SetDllName("libmeterbridge.so");
        RegisterTestFamily();
        RegisterFailingFamilies();
        RegisterCalculationModules();
    }
    void TearDown() override
    {
        // The calculation threads first: each may be refreshing the directory.
        CalculationEngine::StopPool();
        // The directory and the table let go of their contents while the database still exists;
        // the fixture goes last.
        NOM::ResetForTests();
        translatortable_testing::Reset();
        fixture_.reset();
    }

    // Passes the true size of the request. Tests of a wrong size or a null request therefore call
    // ProcessHostRequest directly.
    bool Call(const Bytes& request, uint8_t* response, uint32_t* length)
    {
        return ProcessHostRequest(&host_, request.data(), static_cast<int32_t>(request.size()), response, length,
                                  &ScriptedHost::Callback);
    }

    // Reads the whole Event table anew on each call. The order by ID lets tests address entries by
    // index.
    std::vector<LogEntry> Log()
    {
        std::vector<LogEntry> entries;
        _RecordsetPtr rows = NOM::Instance()->OpenRecordset(
            "SELECT Priority, EventCode, Source, Computer, Description FROM Event ORDER BY ID");
        while (!rows->GetEndOfFile()) {
            FieldsPtr fields = rows->GetFields();
            entries.push_back({static_cast<int>(fields->GetItem(0L)->GetValue()),
                               static_cast<int>(fields->GetItem(1L)->GetValue()), Text(fields->GetItem(2L)->GetValue()),
                               Text(fields->GetItem(3L)->GetValue()), Text(fields->GetItem(4L)->GetValue())});
            // Without this step the loop would read the first row forever.
            rows->MoveNext();
        }
        return entries;
    }

    // The size is asserted first because log[0] mustn't be touched on an empty log. A failed
    // assert leaves only this helper, so the calling test goes on.
    void ExpectOneFailure(const std::string& text)
    {
        const std::vector<LogEntry> log = Log();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].text, text);
        EXPECT_EQ(log[0].priority, 63);
        EXPECT_EQ(log[0].code, 100);
        EXPECT_EQ(log[0].source, "LIBMETERBRIDGE.SO");
        EXPECT_EQ(log[0].computer, "Unknown");
    }

    std::unique_ptr<testing::NetworkFixture> fixture_;
    ScriptedHost host_;
};

TEST_F(ProcessTest, ProgramReadsGoOutWithTheTablesProtocolAndComeBackAsResults)
{
    host_.script = {Word(42), Word(7)};
    // The filler 0xEE makes bytes that the call didn't write recognizable.
    std::vector<uint8_t> response(4096, 0xEE);
    // The length works in both directions: it brings in the room in the buffer and comes back as
    // the number of bytes written.
    uint32_t length = static_cast<uint32_t>(response.size());
    ASSERT_TRUE(Call(Request(), response.data(), &length));

    ASSERT_EQ(host_.packets.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const DL_Info packet = host_.Packet(i);
        EXPECT_EQ(packet.ProtocolID, 32) << "the translator table's, not the request's";
        EXPECT_EQ(packet.Flags, 0x40);
        // The packets carry bit 0x2 on top of the reply's value: 0xA5A5A5A5 with 0x2 set is
        // 0xA5A5A5A7. The reply below has to come back without that bit.
        EXPECT_EQ(packet.HostFlags, 0xA5A5A5A7u);
        EXPECT_EQ(packet.DeviceID, 20);
        // The payload differs only in its third byte, the number of the read: 03 00 00 00 01 for
        // the first packet and 03 00 01 00 01 for the second.
        EXPECT_EQ(Bytes(packet.Payload(), packet.Payload() + packet.PayloadLength),
                  (Bytes{0x03, 0x00, static_cast<uint8_t>(i), 0x00, 0x01}));
        // Each exchange is offered the full room of the caller's buffer, not what an earlier
        // answer left over.
        EXPECT_EQ(host_.capacities[i], 4096u);
    }

    // Only the first length bytes are parsed, since the rest of the buffer is still filler.
    const DL_Info reply = hostpackets::ReadInfo(Bytes(response.begin(), response.begin() + length));
    EXPECT_EQ(length, DL_Info::kHeaderSize + reply.PayloadLength);
    EXPECT_EQ(reply.Status, 0u);
    EXPECT_EQ(reply.HostFlags, 0xA5A5A5A5u);
    EXPECT_EQ(reply.ProtocolID, 0x0909);
    EXPECT_EQ(reply.HostWord, 0xCAFEF00Du);
    IRefPtr<VSINMessage> message = hostpackets::ReadReply(reply);
    PIC_Message* pic = message->Body()->GetPIC_Message();
    ASSERT_NE(pic, nullptr);
    EXPECT_EQ(pic->GetStatus(), PIC_MessageImpl::Good);
    RegisteredMemoryBlob* arena = nullptr;
    auto* results = dynamic_cast<PICTypeContainer*>(hostpackets::DecodeResults(*pic, arena));
    // Takes ownership at once, so the blob is freed even when an assert below leaves the test
    // early, and stays alive while the results are read.
    std::unique_ptr<RegisteredMemoryBlob> owner(arena);
    ASSERT_NE(results, nullptr);
    ASSERT_EQ(results->Count(), 3u);
    EXPECT_EQ(dynamic_cast<NumericType*>(results->At(0))->AsUnsigned(), 42u);
    EXPECT_EQ(dynamic_cast<NumericType*>(results->At(1))->AsUnsigned(), 7u);
    // The third value is there although only two packets went out.
    EXPECT_EQ(dynamic_cast<NumericType*>(results->At(2))->AsUnsigned(), 23u);
    EXPECT_TRUE(Log().empty());
}

// The first call loads the table. The changes made afterwards must not show: the second call still
// finds id 14, although its row is gone, and still sends protocol 32 instead of 99.
TEST_F(ProcessTest, TheTranslatorTableIsReadOnce)
{
    host_.script = {Word(1), Word(2)};
    uint32_t length = 4096;
    ASSERT_TRUE(Call(Request(), nullptr, &length));
    fixture_->Execute("UPDATE Translator SET ProtocolID = 99; DELETE FROM Translator WHERE ID = 14;");
    // The script is filled again for the second call, while host_.packets keeps growing. Index 3
    // is therefore the last packet of the second call.
    host_.script = {Word(1), Word(2)};
    ASSERT_TRUE(Call(Request(), nullptr, &length));
    ASSERT_EQ(host_.packets.size(), 4u);
    EXPECT_EQ(host_.Packet(3).ProtocolID, 32);
    EXPECT_EQ(GetTranslatorName(8), "testMODTCP");
    // Here 99 is an id that has no row, which gives protocol 0 rather than an exception.
    EXPECT_EQ(GetTranslatorProtocolID(99), 0);
}

// The row with a NULL protocol makes the whole load throw, even for a lookup of id 7, whose own
// row is fine. A failed load mustn't count as done, or the lookup after the delete would find
// nothing.
TEST_F(ProcessTest, ATableThatFailsToLoadIsLoadedAgainByTheNextLookup)
{
    fixture_->Execute("INSERT INTO Translator (ID, Name, ProtocolID) VALUES (30, 'Broken', NULL);");
    EXPECT_THROW(GetTranslatorName(kModbusFamily), _com_error);
    fixture_->Execute("DELETE FROM Translator WHERE ID = 30;");
    EXPECT_EQ(GetTranslatorName(kModbusFamily), "TestMODTCP");
    EXPECT_EQ(GetTranslatorProtocolID(kModbusFamily), 33);
}

TEST_F(ProcessTest, TestMODTCPIsServedByTheModbusTestFamily)
{
    for (const uint16_t translator : {kModbusFamily, kTestFamily}) {
        const Bytes bytes = Request(translator);
        std::istringstream in(std::string(bytes.begin(), bytes.end()));
        IRefPtr<LegacyDLITransaction> transaction(new LegacyDLITransaction(in, &host_, &ScriptedHost::Callback, 64));
        IRefPtr<XL::Engine> engine = CreateEngine(IRefPtr<XL::Transaction>(transaction.Get()));
        auto* modbus = dynamic_cast<XLKYR::TestModbusTranslator*>(engine.Get());
        // Both translators get an engine, but the cast yields null for the family that isn't
        // Modbus, so the two sides have to agree for each id.
        EXPECT_EQ(modbus != nullptr, translator == kModbusFamily) << translator;
        if (modbus != nullptr) {
            EXPECT_EQ(modbus->ProtocolName(), "TEST");
            EXPECT_EQ(modbus->DeviceID(), 20u) << "the request's device";
        }
    }
}

struct RefusedCase
{
    const char* name;
    uint16_t translator;
    const char* text;
};

// ProcessTest already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class UnsupportedTranslatorTest : public ProcessTest, public ::testing::WithParamInterface<RefusedCase>
{
};

// The refusal has to come before any traffic, and the caller's length must not be touched, so a
// host can't mistake the buffer for a reply.
TEST_P(UnsupportedTranslatorTest, FailsWithoutSendingAPacket)
{
    std::vector<uint8_t> response(4096);
    uint32_t length = 4096;
    EXPECT_FALSE(Call(Request(GetParam().translator), response.data(), &length));
    EXPECT_EQ(length, 4096u) << "left unchanged";
    EXPECT_TRUE(host_.packets.empty());
    ExpectOneFailure(GetParam().text);
}

// Names have to match exactly: another case, a trailing blank or a missing letter is enough for a
// refusal. Id 99 has no row, so its name in the message is empty.
INSTANTIATE_TEST_SUITE_P(
    Names, UnsupportedTranslatorTest,
    ::testing::Values(RefusedCase{"OtherCase", 8, "Translator 'testMODTCP' not supported by LIBMETERBRIDGE.SO"},
                      RefusedCase{"TrailingBlank", 9, "Translator 'TestMODTCP ' not supported by LIBMETERBRIDGE.SO"},
                      RefusedCase{"MissingPart", 13, "Translator 'TestMODTC' not supported by LIBMETERBRIDGE.SO"},
                      RefusedCase{"UnknownId", 99, "Translator '' not supported by LIBMETERBRIDGE.SO"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

TEST_F(ProcessTest, BadRequestsAreLoggedBadPackets)
{
    const Bytes good = Request();
    // One byte short, so the header announces more payload than the request holds.
    const Bytes cutPayload(good.begin(), good.end() - 1);
    const Bytes bad = Request(kTestFamily, 1);
    uint32_t length = 0;
    // Four ways to be a bad packet, each adding one entry: a status other than 0, a negative size,
    // a null request and a cut payload.
    EXPECT_FALSE(Call(bad, nullptr, &length));
    EXPECT_FALSE(ProcessHostRequest(&host_, good.data(), -1, nullptr, &length, &ScriptedHost::Callback));
    EXPECT_FALSE(ProcessHostRequest(&host_, nullptr, 10, nullptr, &length, &ScriptedHost::Callback));
    EXPECT_FALSE(Call(cutPayload, nullptr, &length));
    const std::vector<LogEntry> log = Log();
    ASSERT_EQ(log.size(), 4u);
    for (const LogEntry& entry : log) {
        EXPECT_EQ(entry.text, "Bad Packet");
        EXPECT_EQ(entry.priority, 63);
    }
    EXPECT_TRUE(host_.packets.empty());
}

// The payload is three bytes that don't make up a message. Only the number of entries and the
// priority are checked, so the wording of the message is left open.
TEST_F(ProcessTest, APayloadThatIsNotAWholeNodeMessageFails)
{
    DL_Info info = hostpackets::RequestInfo(Bytes{0x00, 0x04, 0x01});
    uint32_t length = 0;
    EXPECT_FALSE(Call(hostpackets::HeaderBytes(info), nullptr, &length));
    ASSERT_EQ(Log().size(), 1u);
    EXPECT_EQ(Log()[0].priority, 63);
}

// A null buffer drops the reply but not the work: both packets go out, the call succeeds and
// length keeps its 4096.
TEST_F(ProcessTest, WithoutAResponseBufferTheTranslationStillRuns)
{
    host_.script = {Word(1), Word(2)};
    uint32_t length = 4096;
    EXPECT_TRUE(Call(Request(), nullptr, &length));
    EXPECT_EQ(length, 4096u);
    EXPECT_EQ(host_.packets.size(), 2u);
}

// A null length counts as a capacity of 0, so the first answer has no room and the exchange ends
// as a time-out. The second read is then not sent, yet the call itself returns true.
TEST_F(ProcessTest, WithoutAResponseLengthEveryExchangeHasNoRoomAndTimesOut)
{
    host_.script = {Word(1), Word(2)};
    std::vector<uint8_t> response(64);
    EXPECT_TRUE(Call(Request(), response.data(), nullptr));
    ASSERT_EQ(host_.packets.size(), 1u) << "the time-out stops the rest";
    EXPECT_EQ(host_.capacities[0], 0u);
}

// Unlike a null buffer, the flag for no reply sets length to 0. The buffer keeps its filler, and
// the flag isn't passed on to the packets, since the translation needs the device's answers.
TEST_F(ProcessTest, AHostThatWantsNoReplyGetsTheTranslationButNoBytes)
{
    host_.script = {Word(1), Word(2)};
    std::vector<uint8_t> response(4096, 0xEE);
    uint32_t length = 4096;
    EXPECT_TRUE(Call(Request(kTestFamily, 0, 0x41), response.data(), &length));
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(response[0], 0xEE);
    ASSERT_EQ(host_.packets.size(), 2u);
    EXPECT_EQ(host_.Packet(0).Flags, 0x40) << "the packets want their replies";
}

// A failed exchange shows in two places: replyStatus is expected in the header of the reply,
// picStatus in the message inside it.
struct DeviceCase
{
    const char* name;
    HostAnswer answer;
    uint32_t replyStatus;
    uint8_t picStatus;
};

class DeviceAnswerTest : public ProcessTest, public ::testing::WithParamInterface<DeviceCase>
{
};

// A device failure is still a successful host call, so the program gets a reply with a status but
// without actions or results.
TEST_P(DeviceAnswerTest, AFailedExchangeAnswersTheProgramWithItsStatus)
{
    host_.script = {GetParam().answer, Word(2)};
    std::vector<uint8_t> response(4096);
    uint32_t length = 4096;
    ASSERT_TRUE(Call(Request(), response.data(), &length));
    const DL_Info reply = hostpackets::ReadInfo(Bytes(response.begin(), response.begin() + length));
    EXPECT_EQ(reply.Status, GetParam().replyStatus);
    IRefPtr<VSINMessage> message = hostpackets::ReadReply(reply);
    PIC_Message* pic = message->Body()->GetPIC_Message();
    EXPECT_EQ(pic->GetStatus(), GetParam().picStatus);
    EXPECT_EQ(pic->GetActions(), 0x00);
    EXPECT_EQ(pic->GetResultLength(), 0u);
}

// Status 3 and 4 reach the reply header unchanged, silence becomes 2, and other failures become 1.
// The claimed 5000 bytes exceed the 4096 offered, so that answer counts as a failure as well.
INSTANTIATE_TEST_SUITE_P(
    Answers, DeviceAnswerTest,
    ::testing::Values(DeviceCase{"Status7", HostAnswer::Reply(7, {}), 1, PIC_MessageImpl::BadProgram},
                      DeviceCase{"HostLengthAboveCapacity", HostAnswer::Claim(5000), 1, PIC_MessageImpl::BadProgram},
                      DeviceCase{"NoAnswer", HostAnswer::Silence(), 2, PIC_MessageImpl::Timeout},
                      DeviceCase{"NotResponding", HostAnswer::Reply(4, {}), 4, PIC_MessageImpl::SiteNotResponding},
                      DeviceCase{"NotConnected", HostAnswer::Reply(3, {}), 3, PIC_MessageImpl::SiteNotConnected}),
    [](const ::testing::TestParamInfo<DeviceCase>& info) { return info.param.name; });

// The exchanges succeed, but the finished reply doesn't fit into 40 bytes. The call then fails as
// a whole instead of cutting the reply, and length stays at 40.
TEST_F(ProcessTest, AReplyLargerThanTheResponseBufferFailsAndWritesNoLength)
{
    host_.script = {Word(1), Word(2)};
    std::vector<uint8_t> response(40, 0xEE);
    uint32_t length = 40;
    EXPECT_FALSE(Call(Request(), response.data(), &length));
    EXPECT_EQ(length, 40u);
    ExpectOneFailure("Reply larger than the host's response buffer");
}

// A null text means that nothing may be logged; the priority is then ignored.
struct CaughtCase
{
    const char* name;
    uint16_t translator;
    int priority;
    const char* text;
};

class CaughtTest : public ProcessTest, public ::testing::WithParamInterface<CaughtCase>
{
};

// Whatever an engine throws has to end inside the host call as a false result, with length left
// alone.
TEST_P(CaughtTest, EveryKindOfFailureIsLoggedAndReturnsFalse)
{
    std::vector<uint8_t> response(4096);
    uint32_t length = 4096;
    EXPECT_FALSE(Call(Request(GetParam().translator), response.data(), &length));
    EXPECT_EQ(length, 4096u);
    const std::vector<LogEntry> log = Log();
    if (GetParam().text == nullptr) {
        EXPECT_TRUE(log.empty());
        return;
    }
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].priority, GetParam().priority);
    EXPECT_EQ(log[0].code, 100);
    EXPECT_EQ(log[0].text, GetParam().text);
}

// The full text is compared, so rewording a message breaks its case. A COM error is logged with
// priority 255, the others with 63.
INSTANTIATE_TEST_SUITE_P(
    Kinds, CaughtTest,
    ::testing::Values(CaughtCase{"ComError", 20, 255, "Caught: 'The device file is locked' file dli line 387"},
                      CaughtCase{"Structured", 21, 63, "Caught: 'EXCEPTION_ACCESS_VIOLATION' file dli line 398"},
                      CaughtCase{"Other", 22, 63, "Caught: 'Unknown exception' file dli line 403"},
                      CaughtCase{"NoResponse", 23, 63, "Bogus response"},
                      // An engine that declines writes nothing and logs nothing.
                      CaughtCase{"EngineDeclines", 24, 0, nullptr}),
    [](const ::testing::TestParamInfo<CaughtCase>& info) { return info.param.name; });

TEST_F(ProcessTest, ATimeSyncIsLoggedWithTheDevicesName)
{
    // Device 21 is in the directory and 99 isn't, and the entries follow in this order.
    for (const uint32_t device : {21u, 99u}) {
        IRefPtr<XLKYR::TestModbusTranslator> translator(new XLKYR::TestModbusTranslator(device));
        translator->LogTimeSync();
    }
    const std::vector<LogEntry> log = Log();
    ASSERT_EQ(log.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        // Priority 5 and code 102 set this notice apart from the failures, which are logged with
        // code 100.
        EXPECT_EQ(log[i].priority, 5);
        EXPECT_EQ(log[i].code, 102);
        EXPECT_EQ(log[i].computer, "HUBNODE");
    }
    // The node name is the site the device is reached over, the placeholder without one.
    EXPECT_EQ(log[0].source, "SITE");
    EXPECT_EQ(log[1].source, "SiteName");
    EXPECT_EQ(log[0].text, "TimeSyncing 'DEMO-21'");
    EXPECT_EQ(log[1].text, "TimeSyncing 'DeviceName'") << "a device missing from the directory";
}

// Only the first placeholder in a label is replaced. Method 4 puts in one name of the device and
// method 3 another, method 21 leaves the label as it is, and a device missing from the directory
// gets the word DeviceName.
TEST_F(ProcessTest, TheDeviceNamePlaceholderTakesTheDirectorysNames)
{
    struct Case
    {
        uint32_t device;
        uint32_t method;
        const char* label;
    };
    for (const Case c :
         {Case{21, 4, "Feed DEMO-21 !!DeviceName!!"}, Case{21, 3, "Feed Demo meter 21 !!DeviceName!!"},
          Case{99, 4, "Feed DeviceName !!DeviceName!!"}, Case{21, 21, "Feed !!DeviceName!! !!DeviceName!!"}}) {
        IRefPtr<XLKYR::TestModbusTranslator> translator(new XLKYR::TestModbusTranslator(c.device));
        RegisteredMemoryBlob blob(1024);
        PICType* label = MakeStringValue(&blob, "Feed !!DeviceName!! !!DeviceName!!");
        PICType* result = translator->FinishResult(label, 0x120, c.method, label, c.device);
        QOString text;
        result->ToString(text, 0, -1, true);
        QOString wanted;
        // The expected label takes the same way through MakeStringValue and ToString as the
        // result, so both texts get the same formatting.
        MakeStringValue(&blob, c.label)->ToString(wanted, 0, -1, true);
        EXPECT_EQ(text, wanted) << c.device << " " << c.method;
    }
}

TEST_F(ProcessTest, AnUnknownDeviceHasNoType)
{
    const Bytes bytes = Request();
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    IRefPtr<LegacyDLITransaction> transaction(new LegacyDLITransaction(in, &host_, &ScriptedHost::Callback, 64));
    EXPECT_EQ(transaction->DeviceType(), "");
    EXPECT_EQ(transaction->TranslatorName(), "TestTree");
    // Wraps the host's transaction in the plain base class, which still finds the protocol but is
    // not a kind that CreateEngine accepts.
    IRefPtr<XL::Transaction> plain(new XL::Transaction(transaction.Get()));
    EXPECT_EQ(plain->ProtocolID(), 32) << "the table's protocol of the host's translator";
    try {
        CreateEngine(plain);
        // Reached only when CreateEngine returns. An exception of another type isn't caught here
        // and fails the test too.
        FAIL();
    } catch (const QOXmsg& failure) {
        EXPECT_EQ(failure.Text(), "Unsupported transaction");
    }
}

} // namespace
