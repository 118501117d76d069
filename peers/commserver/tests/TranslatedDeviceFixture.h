// commserver and simmeter as child processes around a fixture installation whose
// program folder holds a translator plug-in, and a software node that sends programs
// to the translated devices.
#pragma once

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

namespace translatedtest
{

inline std::string FileText(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// What the installation holds beyond the plug-in's fixture.
struct InstallationSetup
{
    std::string rows; // after the fixture's seed and the system log's schema
    std::string plugin; // the plug-in built here
    std::string pluginFile; // its name in the program folder
    std::string state; // simmeter's state file
    int portId = 1; // the port that gets simmeter's address
    uint32_t refreshMs = 30000; // the directory's refresh interval
};

// The node that sends, and a third for frames routed past the plug-in.
inline const char* kSenderNodes =
    "INSERT INTO SoftwareNodeType (ID, Type) VALUES (2, 'HYP');"
    "INSERT INTO SoftwareNode (ID, Name, MachineID, SoftwareNodeTypeID) VALUES (17, 'PEER.LOCAL', 1, 2), "
    "(18, 'THIRD.LOCAL', 1, 2);";

class TranslatedDeviceFixture : public ::testing::Test
{
protected:
    void Start(const InstallationSetup& setup)
    {
        RegisterSuiteComponents();
        NOM::ResetForTests();
        // Appended: gcc 12's bounds check misreads a temporary's operator+ at -O2.
        std::string seed = FileText(QEL_SCHEMA_DIR "/sqlite/systemlog.sql");
        seed.append(kSenderNodes).append(setup.rows);
        fixture_ = std::make_unique<testing::NetworkFixture>(testing::DatabaseBackend::SQLite, QEL_METERBRIDGE_FIXTURES,
                                                             seed);
        const std::filesystem::path root = fixture_->Installation().Directory();
        std::filesystem::copy(QEL_DEMO_TRANSLATORS, root / "translators", std::filesystem::copy_options::recursive);
        std::filesystem::create_directories(root / "bin");
        std::filesystem::copy_file(setup.plugin, root / "bin" / setup.pluginFile);
        state_ = (root / "meter.state").string();
        std::ofstream(state_) << setup.state;
        StartMeter({});
        fixture_->Execute("UPDATE Port SET Address = '127.0.0.1:" + std::to_string(meterPort_) +
                          "' WHERE ID = " + std::to_string(setup.portId));

        // commserver reads the directory's settings as it starts, before its port is known.
        const std::string configuration = "<configuration connection=\"" +
                                          testing::TestInstallation::Escape(Connection()) +
                                          "\" timeout=\"60\" refreshInterval=\"" + std::to_string(setup.refreshMs) +
                                          "\"/>" + testing::TestInstallation::SystemLog(Connection()) +
                                          "<passwordKey file=\"passwordkey\"/>";
        fixture_->Installation().Rewrite(testing::TestInstallation::Document(configuration));
        commserver_ = std::make_unique<peertest::ChildProcess>(COMMSERVER_PATH,
                                                               std::vector<std::string>{"--port", "0"});
        const uint16_t port = commserver_->ListeningPort();
        ASSERT_NE(port, 0);
        fixture_->Installation().Rewrite(testing::TestInstallation::Document(
            configuration + "<network commServerPort=\"" + std::to_string(port) + "\"/>"));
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

    // A holding register of the meter (0-based address) as an outside client reads it;
    // -1 when the read fails.
    int HoldingRegister(int address)
    {
        modbus_t* client = modbus_new_tcp("127.0.0.1", meterPort_);
        if (client == nullptr) {
            return -1;
        }
        modbus_set_slave(client, 1);
        uint16_t word = 0;
        const bool read = modbus_connect(client) == 0 && modbus_read_registers(client, address, 1, &word) == 1;
        modbus_close(client);
        modbus_free(client);
        return read ? word : -1;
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

} // namespace translatedtest
