// A fixture installation whose network section names an in-process communications
// server on a port of its own, the manual clock, and a fresh directory.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "CommServer.h"
#include "NetUserTestSupport.h"
#include "NetworkTestSupport.h"
#include "network/NOM.h"
#include "network/NetUser.h"
#include "testing/Wait.h"

namespace commservertest
{

using commserver::CommServer;
using commserver::FrameRecord;
using namespace netusertest;

// Two more software nodes of this computer's data server.
inline const char* kExtraNodes = "INSERT INTO SoftwareNode (ID, Name, MachineID, SoftwareNodeTypeID) VALUES "
                                 "(17, 'PEER.LOCAL', 1, 2), (18, 'THIRD.LOCAL', 1, 2);";

class CommServerTest : public ::testing::Test, protected nomtest::NomEnvironment
{
protected:
    void SetUp() override
    {
        StartFixture(testing::DatabaseBackend::SQLite, kExtraNodes);
        port_ = server_.Start(0);
        Install(port_);
    }
    void TearDown() override
    {
        server_.Stop();
        StopFixture();
    }

    void Install(uint16_t port)
    {
        fixture_->Installation().Rewrite(testing::TestInstallation::Document(
            "<configuration connection=\"" + testing::TestInstallation::Escape(Connection()) +
            "\"/><passwordKey file=\"passwordkey\"/><network commServerPort=\"" + std::to_string(port) + "\"/>"));
    }

    VSIN_Address AddressOf(const std::string& name)
    {
        VSIN_Address address;
        EXPECT_TRUE(Nom().AddressOfNode(QOString(name), address)) << name;
        return address;
    }

    // A connected user of the name.
    std::unique_ptr<NetUser> Connected(const std::string& name)
    {
        auto user = std::make_unique<NetUser>(QOString(name));
        EXPECT_TRUE(user->Connect(0));
        EXPECT_TRUE(server_.WaitConnected(name, true));
        return user;
    }

    // Waits (bounded) until the connection reports itself broken.
    static bool WaitBroken(NetUser& user)
    {
        return testing::WaitUntil([&] {
            try {
                user.Send(PicMessage(0xEEEE, 0), 0);
            } catch (const MessagePasser::BrokenConnection&) {
                return true;
            } catch (const MessagePasser::Exception&) {
            }
            return false;
        });
    }

    CommServer server_;
    uint16_t port_ = 0;
};

} // namespace commservertest
