// The whole road as in an installation, each party a process of its own: a software
// node sends a program to a translated device's address, commserver hands it to the
// plug-in named by the device's type, the plug-in's Modbus requests go over TCP to
// simmeter, and the reply comes back to the node.
#include <suite.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <modbus.h>

#include "ChildProcess.h"
#include "messaging/nmm_included.h"
#include "messaging/nmm_pic.h"
#include "network/NOM.h"
#include "network/NetUser.h"
#include "support/HostPackets.h"
#include "testing/NetworkFixture.h"
#include "testing/TestInstallation.h"

namespace
{

namespace fs = std::filesystem;

// The node that sends, and a device whose translator's plug-in file is not there.
const char* kExtraRows =
    "INSERT INTO SoftwareNodeType (ID, Type) VALUES (2, 'HYP');"
    "INSERT INTO SoftwareNode (ID, Name, MachineID, SoftwareNodeTypeID) VALUES (17, 'PEER.LOCAL', 1, 2), "
    "(18, 'THIRD.LOCAL', 1, 2);"
    "INSERT INTO Translator (ID, Name, ProtocolID, DLL) VALUES (41, 'GoneModbus', 42, 'libgone.so');"
    "INSERT INTO DeviceType (ID, Type, TranslatorID, SecurityModules, UsesFlashFile, UnsolicitedTickPeriod_ms, "
    "Package, Version) VALUES (41, 'GONE', 41, 0, FALSE, 0, 'Demo', '1');"
    "INSERT INTO Device (ID, Name, DeviceTypeID, EntityClassID, PortID, Address, Enabled, OnlineEventPriority, "
    "OfflineEventPriority, ReceiveTimeout, MaxAttemptsMultiple, AttemptIncrement, OfflineAttemptNum, "
    "OfflineTimeoutPeriod, OfflineDeviceDriverEnabled, TreeFile, MapFile) VALUES (24, 'GONE-24', 41, 2, 1, '1', "
    "TRUE, 10, 200, 2500, 4, 5, 2, 40000, FALSE, 'demo_meter.xml', 'demo_meter_map.xml');"
    "INSERT INTO SRC_Source (SourceID, NamespaceID, Name, DisplayName) VALUES (3, 1, 'GONE-24', 'Gone 24');"
    // A device of the same meter with a long time-out.
    "INSERT INTO Device (ID, Name, DeviceTypeID, EntityClassID, PortID, Address, Enabled, OnlineEventPriority, "
    "OfflineEventPriority, ReceiveTimeout, MaxAttemptsMultiple, AttemptIncrement, OfflineAttemptNum, "
    "OfflineTimeoutPeriod, OfflineDeviceDriverEnabled, TreeFile, MapFile) VALUES (27, 'DEMO-27', 40, 2, 1, '1', "
    "TRUE, 10, 200, 60000, 4, 5, 2, 40000, FALSE, 'demo_meter.xml', 'demo_meter_map.xml');"
    "INSERT INTO SRC_Source (SourceID, NamespaceID, Name, DisplayName) VALUES (4, 1, 'DEMO-27', 'Demo 27');";

std::string FileText(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class TranslatedDeviceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        RegisterSuiteComponents();
        NOM::ResetForTests();
        fixture_ = std::make_unique<testing::NetworkFixture>(
            testing::DatabaseBackend::SQLite, QEL_METERBRIDGE_FIXTURES,
            FileText(std::string(QEL_SCHEMA_DIR) + "/sqlite/systemlog.sql") + kExtraRows);
        const fs::path root = fixture_->Installation().Directory();
        fs::copy(QEL_DEMO_TRANSLATORS, root / "translators", fs::copy_options::recursive);
        fs::create_directories(root / "bin");
        // The row says libmeterbridge_testfamily.so: the file is found whatever its case.
        fs::copy_file(QEL_TESTFAMILY_PLUGIN, root / "bin" / "LibMeterBridge_TestFamily.SO");
        state_ = (root / "meter.state").string();
        // The Demo map's setups (400010 on, scale 10, wiring 1, label "DEMO") and its
        // dataset block (400100 on).
        std::ofstream state(state_);
        for (uint32_t number = 10; number <= 27; ++number) {
            state << "h " << number << ' '
                  << (number == 10   ? 10
                      : number == 11 ? 1
                      : number == 20 ? 0x4544
                      : number == 21 ? 0x4F4D
                                     : 0)
                  << '\n';
        }
        state << "h 100 0\nh 101 2300\nh 102 5000\nh 103 4\nh 104 1\n";
        state.close();
        StartMeter({});
        fixture_->Execute("UPDATE Port SET Address = '127.0.0.1:" + std::to_string(meterPort_) + "' WHERE ID = 1");

        commserver_ = std::make_unique<peertest::ChildProcess>(COMMSERVER_PATH,
                                                               std::vector<std::string>{"--port", "0"});
        const uint16_t port = commserver_->ListeningPort();
        ASSERT_NE(port, 0);
        fixture_->Installation().Rewrite(testing::TestInstallation::Document(
            "<configuration connection=\"" + testing::TestInstallation::Escape(Connection()) +
            "\" timeout=\"60\" refreshInterval=\"30000\"/>" + testing::TestInstallation::SystemLog(Connection()) +
            "<passwordKey file=\"passwordkey\"/><network commServerPort=\"" + std::to_string(port) + "\"/>"));
        user_ = std::make_unique<NetUser>(QOString("PEER.LOCAL"));
        ASSERT_TRUE(user_->Connect(0));
    }
    void TearDown() override
    {
        user_.reset();
        // The meter first: a plug-in call waiting for it ends, and commserver with it.
        meter_.reset();
        commserver_.reset();
        NOM::ResetForTests();
        fixture_.reset();
    }

    const std::string& Connection() const { return fixture_->Database().ConnectionString(); }

    // simmeter on the meter's port (any the first time) with the options.
    void StartMeter(std::vector<std::string> options)
    {
        meter_.reset();
        std::vector<std::string> arguments = {
            "--port", std::to_string(meterPort_), "--model", "Alder", "--unit", "1", "--state", state_};
        arguments.insert(arguments.end(), options.begin(), options.end());
        meter_ = std::make_unique<peertest::ChildProcess>(SIMMETER_PATH, arguments);
        const uint16_t port = meter_->ListeningPort();
        ASSERT_NE(port, 0);
        meterPort_ = port;
    }

    VSIN_Address AddressOf(const char* name)
    {
        VSIN_Address address;
        EXPECT_TRUE(NOM::Instance()->AddressOfNode(QOString(name), address)) << name;
        return address;
    }

    // Sends the reads of the handles to the device and returns the answer.
    VSIN_Message Ask(const char* device, const std::vector<uint32_t>& handles, uint16_t id)
    {
        std::vector<hostpackets::Call> calls;
        for (const uint32_t handle : handles) {
            calls.push_back({handle, 21});
        }
        return Send(device, calls, id);
    }
    VSIN_Message Send(const char* device, const std::vector<hostpackets::Call>& calls, uint16_t id)
    {
        const VSIN_Message request(VSIN_Header(id, VSIN_Header::Request | VSIN_Header::Nakable, AddressOf("PEER.LOCAL"),
                                               AddressOf(device), VSIN_Password()),
                                   hostpackets::ProgramBody(0x05, hostpackets::ProgramBytes(calls), id));
        EXPECT_TRUE(user_->Send(request, 10000));
        VSIN_Message answer;
        EXPECT_TRUE(user_->Receive(answer, 20000));
        return answer;
    }

    static const PIC_Message* Pic(const VSIN_Message& message)
    {
        return message.Payload() != nullptr ? message.Payload()->GetPIC_Message() : nullptr;
    }

    // The answer's values as numbers.
    static std::vector<double> Values(const VSIN_Message& message)
    {
        std::vector<double> numbers;
        const PIC_Message* pic = Pic(message);
        if (pic == nullptr) {
            return numbers;
        }
        RegisteredMemoryBlob* arena = nullptr;
        auto* values = dynamic_cast<PICTypeContainer*>(hostpackets::DecodeResults(*pic, arena));
        std::unique_ptr<RegisteredMemoryBlob> owner(arena);
        for (uint32_t i = 0; values != nullptr && i < values->Count(); ++i) {
            auto* number = dynamic_cast<NumericType*>(values->At(i));
            numbers.push_back(number != nullptr ? number->AsDouble() : -1.0);
        }
        return numbers;
    }

    std::unique_ptr<testing::NetworkFixture> fixture_;
    std::string state_;
    uint16_t meterPort_ = 0;
    std::unique_ptr<peertest::ChildProcess> meter_;
    std::unique_ptr<peertest::ChildProcess> commserver_;
    std::unique_ptr<NetUser> user_;
};

TEST_F(TranslatedDeviceTest, AProgramReachesTheMeterThroughThePluginAndItsValuesComeBack)
{
    const VSIN_Message answer = Ask("DEMO-21", {0x120, 0x121, 0x122}, 31);
    ASSERT_NE(Pic(answer), nullptr);
    EXPECT_EQ(Pic(answer)->GetStatus(), PIC_MessageImpl::Good);
    EXPECT_EQ(answer.Header()->destination, AddressOf("PEER.LOCAL"));
    EXPECT_EQ(answer.Header()->source, AddressOf("DEMO-21"));
    EXPECT_EQ(Values(answer), (std::vector<double>{23.0, 500.0, 1.0})) << "2300 x 0.1 / the scale 10";
}

TEST_F(TranslatedDeviceTest, AWriteOfASetupRegisterChangesTheMeter)
{
    uint32_t limit = 250;
    const VSIN_Message answer = Send("DEMO-21", {{0x121, 22, &limit}}, 35);
    ASSERT_NE(Pic(answer), nullptr);
    EXPECT_EQ(Pic(answer)->GetStatus(), PIC_MessageImpl::Good);
    // Read back from outside: 250 of 0 to 1000 is 2500 of 0 to 10000 at 400102.
    modbus_t* client = modbus_new_tcp("127.0.0.1", meterPort_);
    ASSERT_NE(client, nullptr);
    modbus_set_slave(client, 1);
    ASSERT_EQ(modbus_connect(client), 0);
    uint16_t word = 0;
    EXPECT_EQ(modbus_read_registers(client, 101, 1, &word), 1);
    modbus_close(client);
    modbus_free(client);
    EXPECT_EQ(word, 2500);
}

TEST_F(TranslatedDeviceTest, AStoppedMeterIsNotConnectedAndARestartedOneAnswersAgain)
{
    ASSERT_EQ(Pic(Ask("DEMO-21", {0x120}, 41))->GetStatus(), PIC_MessageImpl::Good);
    meter_->Stop();
    const VSIN_Message failed = Ask("DEMO-21", {0x120}, 42);
    ASSERT_NE(Pic(failed), nullptr);
    EXPECT_EQ(Pic(failed)->GetStatus(), PIC_MessageImpl::SiteNotConnected);
    StartMeter({});
    const VSIN_Message again = Ask("DEMO-21", {0x120}, 43);
    ASSERT_NE(Pic(again), nullptr);
    EXPECT_EQ(Pic(again)->GetStatus(), PIC_MessageImpl::Good);
    EXPECT_EQ(Values(again), (std::vector<double>{23.0}));
}

struct MeterFaultCase
{
    const char* name;
    std::vector<std::string> options;
    uint8_t status;
};

void PrintTo(const MeterFaultCase& c, std::ostream* out)
{
    *out << c.name;
}

class MeterFaultTest : public TranslatedDeviceTest, public ::testing::WithParamInterface<MeterFaultCase>
{
};

// The device's ReceiveTimeout is 2500 ms.
TEST_P(MeterFaultTest, ReachesTheNodeAsThePluginsFailure)
{
    StartMeter(GetParam().options);
    const VSIN_Message failed = Ask("DEMO-21", {0x120}, 51);
    ASSERT_NE(Pic(failed), nullptr);
    EXPECT_EQ(Pic(failed)->GetStatus(), GetParam().status);
    EXPECT_EQ(failed.Header()->flags & VSIN_Header::Naked, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, MeterFaultTest,
    ::testing::Values(MeterFaultCase{"DelayBeyondTheReceiveTimeout", {"--delay-ms", "10000"}, PIC_MessageImpl::Timeout},
                      MeterFaultCase{"WrongTransactionId", {"--wrong-transaction"}, PIC_MessageImpl::Timeout},
                      MeterFaultCase{"ClosedConnection", {"--close-after", "0"}, PIC_MessageImpl::SiteNotConnected}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TranslatedDeviceTest, APluginCallWaitingForASlowMeterDoesNotHoldUpOtherFrames)
{
    // The meter answers after a minute; the device waits up to a minute.
    StartMeter({"--delay-ms", "60000"});
    NetUser third(QOString("THIRD.LOCAL"));
    ASSERT_TRUE(third.Connect(0));
    const auto program = [](uint16_t id) {
        return hostpackets::ProgramBody(0x05, hostpackets::ProgramBytes({{0x120, 21}}), id);
    };
    ASSERT_TRUE(user_->Send(VSIN_Message(VSIN_Header(71, VSIN_Header::Request | VSIN_Header::Nakable,
                                                     AddressOf("PEER.LOCAL"), AddressOf("DEMO-27"), VSIN_Password()),
                                         program(71)),
                            10000));
    // The frame after it on the same connection goes to another node while the plug-in
    // still waits: the device's answer has not come.
    ASSERT_TRUE(user_->Send(VSIN_Message(VSIN_Header(72, VSIN_Header::Request, AddressOf("PEER.LOCAL"),
                                                     AddressOf("THIRD.LOCAL"), VSIN_Password()),
                                         program(72)),
                            10000));
    VSIN_Message passed;
    ASSERT_TRUE(third.Receive(passed, 20000));
    EXPECT_EQ(passed.Header()->messageId, 72);
    VSIN_Message early;
    EXPECT_THROW(user_->Receive(early, 0), NetUser::Timeout);
}

TEST_F(TranslatedDeviceTest, ADeviceWhosePluginFileIsMissingGetsANak)
{
    const VSIN_Message nak = Ask("GONE-24", {0x120}, 61);
    ASSERT_NE(nak.Header(), nullptr);
    EXPECT_NE(nak.Header()->flags & VSIN_Header::Naked, 0);
    EXPECT_EQ(nak.Header()->messageId, 61);
    EXPECT_EQ(nak.Header()->destination, AddressOf("PEER.LOCAL"));
    // The server goes on serving the other device.
    EXPECT_EQ(Pic(Ask("DEMO-21", {0x120}, 62))->GetStatus(), PIC_MessageImpl::Good);
}

} // namespace
