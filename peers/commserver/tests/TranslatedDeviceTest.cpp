// The whole road as in an installation, each party a process of its own: a software
// node sends a program to a translated device's address, commserver hands it to the
// plug-in named by the device's type, the plug-in's Modbus requests go over TCP to
// simmeter, and the reply comes back to the node.
#include <ado.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "TranslatedDeviceFixture.h"
#include "testing/Wait.h"

namespace
{

using namespace translatedtest;

// A device whose translator's plug-in file is not there.
const char* kExtraRows =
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

// The Demo map's setups (400010 on, scale 10, wiring 1, label "DEMO") and its dataset
// block (400100 on).
std::string DemoState()
{
    std::ostringstream state;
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
    return state.str();
}

class TranslatedDeviceTest : public TranslatedDeviceFixture
{
protected:
    // The system log's device events: "<priority> <source> <text>", oldest first.
    std::vector<std::string> DeviceEvents()
    {
        std::vector<std::string> events;
        _ConnectionPtr database;
        EXPECT_TRUE(SUCCEEDED(database.CreateInstance(CLSID_Connection)));
        database->Open(Connection().c_str(), "", "", adConnectUnspecified);
        _RecordsetPtr rows = database->Execute(
            "SELECT Priority, Source, Description FROM Event WHERE Description LIKE 'Device %' ORDER BY ID");
        while (!rows->GetEndOfFile()) {
            events.push_back(std::to_string(static_cast<long>(rows->GetFields()->GetItem(0L)->GetValue())) + " " +
                             static_cast<const char*>(_bstr_t(rows->GetFields()->GetItem(1L)->GetValue())) + " " +
                             static_cast<const char*>(_bstr_t(rows->GetFields()->GetItem(2L)->GetValue())));
            rows->MoveNext();
        }
        rows->Close();
        database->Close();
        return events;
    }

    // The row says libmeterbridge_testfamily.so: the file is found whatever its case.
    void SetUp() override
    {
        Start({kExtraRows, QEL_TESTFAMILY_PLUGIN, "LibMeterBridge_TestFamily.SO", DemoState(), 1});
    }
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
    EXPECT_EQ(HoldingRegister(101), 2500);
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
    // Each change once, with the priorities of the device's row (online 10, offline 200).
    EXPECT_EQ(DeviceEvents(),
              (std::vector<std::string>{"200 DEMO-21 Device DEMO-21 is off line: its site is not connected",
                                        "10 DEMO-21 Device DEMO-21 is on line"}));
}

class MovedMeterTest : public TranslatedDeviceTest
{
protected:
    void SetUp() override
    {
        Start({kExtraRows, QEL_TESTFAMILY_PLUGIN, "LibMeterBridge_TestFamily.SO", DemoState(), 1, 100});
    }
};

// What a device's frames need of the directory may be kept between its frames; a
// refresh that moves the device's port must still be followed.
TEST_F(MovedMeterTest, AMeterWhosePortMovesIsReadAtItsNewAddressAfterTheRefresh)
{
    ASSERT_EQ(Pic(Ask("DEMO-21", {0x120}, 51))->GetStatus(), PIC_MessageImpl::Good);
    // The meter stops and comes back on another port, which the directory then names.
    meterPort_ = 0;
    StartMeter({});
    fixture_->Execute("UPDATE Port SET Address = '127.0.0.1:" + std::to_string(meterPort_) + "' WHERE ID = 1");
    uint16_t id = 52;
    VSIN_Message answer;
    ASSERT_TRUE(testing::WaitUntil([&] {
        answer = Ask("DEMO-21", {0x120}, id++);
        return Pic(answer) != nullptr && Pic(answer)->GetStatus() == PIC_MessageImpl::Good;
    }));
    EXPECT_EQ(Values(answer), (std::vector<double>{23.0}));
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
