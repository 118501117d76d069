// The plug-in's packets as the host answers them: a host header around a PDU to a
// simulated meter over Modbus TCP, and the host status the plug-in reads back for
// each fault of the meter or the packet.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AlderMeter.h"
#include "HostHeader.h"
#include "ModbusServer.h"
#include "TranslatorHost.h"
#include "testing/Wait.h"

namespace
{

using commserver::TranslatorHost;
using plughost::Bytes;
using plughost::HostHeader;

constexpr uint8_t kUnit = 7;
// The address bytes 0x03E7 are 999: a Modbus PDU counts registers from zero, so register 1000 goes
// on the wire as 999. The last two bytes ask for ten registers.
const Bytes kReadTen = {0x03, 0x03, 0xE7, 0x00, 0x0A}; // registers 1000 to 1009

// Gives the header's fields recognisable non-zero values, so a field the host loses or overwrites
// shows up when the whole reply is compared. The status is left alone here; a test that expects
// one sets it itself.
HostHeader Packet(const Bytes& pdu, uint8_t flags = 0)
{
    HostHeader header;
    header.address = 21;
    header.protocolId = 41;
    header.translatorId = 40;
    header.flags = flags;
    header.spare = 0x5A;
    header.hostFlags = 0xA5A5A5A7;
    header.packetParameter = 0x01020304;
    header.hostWord = 0xCAFEF00D;
    header.hostShort = 0xBEEF;
    header.deviceId = 21;
    header.payload = pdu;
    return header;
}

// Builds the expected PDU from the meter's own Reading: function code 3, a byte count of 20 (ten
// registers of two bytes), then the words, 22 bytes in all.
Bytes ReadTenAnswer()
{
    Bytes pdu = {0x03, 20};
    for (uint32_t number = 1000; number < 1010; ++number) {
        const uint16_t word = simmeter::AlderMeter::Reading(number);
        // Modbus sends the high byte first: a word of 0x1234 is pushed as 0x12, 0x34.
        pdu.push_back(uint8_t(word >> 8));
        pdu.push_back(uint8_t(word));
    }
    return pdu;
}

class ModbusLinkTest : public ::testing::Test
{
protected:
    // Port 0 lets the system pick a free port; Route needs the one returned, so it is kept before
    // a test body runs.
    void SetUp() override { port_ = server_.Start(0); }

    // The unit is text, not a number, so that a test can pass one that does not parse. Tests that
    // expect a time-out pass 300 ms in place of the default to stay short.
    TranslatorHost::Route Route(const std::string& unit = std::to_string(kUnit), uint32_t timeoutMs = 3000)
    {
        return {21, "127.0.0.1:" + std::to_string(port_), unit, timeoutMs};
    }

    struct Answer
    {
        uint32_t length = 0;
        // Stays empty when the host gives no reply, so tests assert it before reading through it.
        std::optional<HostHeader> header;
    };
    Answer Send(const TranslatorHost::Route& route, const Bytes& packet, uint32_t capacity = 300)
    {
        // One byte more than the host is told about: the extra 0xEE must still be there
        // afterwards, or the host wrote past the capacity.
        Bytes reply(capacity + 1, 0xEE);
        Answer answer;
        answer.length = capacity;
        // The lookup passed here finds no route for any id, so the host has only the route given
        // as first argument. The length goes in as the capacity and comes back as the size of the
        // reply.
        host_.AnswerPacket(
            route, [](uint16_t) { return std::optional<TranslatorHost::Route>(); }, packet.data(),
            uint32_t(packet.size()), reply.data(), &answer.length);
        EXPECT_LE(answer.length, capacity);
        EXPECT_EQ(reply[capacity], 0xEE) << "written past the capacity";
        if (answer.length > 0) {
            answer.header = HostHeader::Read(reply.data(), answer.length);
        }
        return answer;
    }

    // Takes the server's lock because tests poll this while the server may still be carrying out a
    // write that nobody waited for.
    uint16_t Holding(uint32_t number)
    {
        std::lock_guard guard(server_.meterLock);
        return meter_.Get(number);
    }

    // Declared ahead of server_, which is constructed with it; members are destroyed in reverse
    // order, so the meter outlives the server.
    simmeter::AlderMeter meter_;
    simmeter::ModbusServer server_{meter_, kUnit};
    uint16_t port_ = 0;
    TranslatorHost host_{"", false};
};

TEST_F(ModbusLinkTest, TheAnswerIsThePacketsHeaderWithStatusZeroAroundTheMetersPdu)
{
    const Answer answer = Send(Route(), Packet(kReadTen).Write());
    // Built with the same Packet call as the request, so the comparison covers every header field
    // as written and not just the status and the PDU.
    HostHeader expected = Packet(ReadTenAnswer());
    expected.status = 0;
    ASSERT_TRUE(answer.header);
    EXPECT_EQ(answer.header->Write(), expected.Write());
    // 32 bytes of header and 22 of PDU.
    EXPECT_EQ(answer.length, 32u + 22u);
}

struct FaultCase
{
    const char* name;
    // A plain function pointer: the lambdas in the table capture nothing, so they convert to it.
    void (*arrange)(simmeter::ServerFaults&);
    uint32_t status;
};

// GoogleTest finds this by argument lookup and prints the case's name instead of the raw bytes of
// the struct.
void PrintTo(const FaultCase& c, std::ostream* out)
{
    *out << c.name;
}

class MeterFaults : public ModbusLinkTest, public ::testing::WithParamInterface<FaultCase>
{
};

TEST_P(MeterFaults, GiveTheHostStatusThePluginExpects)
{
    GetParam().arrange(server_.faults);
    const Answer answer = Send(Route(std::to_string(kUnit), 300), Packet(kReadTen).Write());
    ASSERT_TRUE(answer.header);
    EXPECT_EQ(answer.header->status, GetParam().status);
    EXPECT_TRUE(answer.header->payload.empty());
    // A fault changes the status and empties the payload, but the request's other fields still
    // come back.
    EXPECT_EQ(answer.header->deviceId, 21);
    EXPECT_EQ(answer.header->hostWord, 0xCAFEF00Du);
}

// An answer with the wrong transaction id ends like a dropped one, as a time-out (2). A closed
// connection gives 3, and an answer from another unit gives 1. The delay of 5000 ms lies far
// beyond the route's 300.
INSTANTIATE_TEST_SUITE_P(
    Table, MeterFaults,
    ::testing::Values(FaultCase{"DelayBeyondTheTimeout", [](simmeter::ServerFaults& f) { f.delayMs = 5000; }, 2},
                      FaultCase{"ClosedConnection", [](simmeter::ServerFaults& f) { f.closeAfter = 0; }, 3},
                      FaultCase{"WrongTransactionId", [](simmeter::ServerFaults& f) { f.wrongTransaction = true; }, 2},
                      FaultCase{"DroppedAnswer", [](simmeter::ServerFaults& f) { f.dropEvery = 1; }, 2},
                      FaultCase{"AnswerFromAnotherUnit", [](simmeter::ServerFaults& f) { f.wrongUnit = true; }, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// With only a foreign answer the status is 1; when the right answer follows the foreign one, the
// host must keep reading and return it with status 0.
TEST_F(ModbusLinkTest, AnotherUnitsAnswerIsPassedOverForTheRightOne)
{
    const Bytes packet = Packet(kReadTen).Write();
    server_.faults.wrongUnit = true;
    const Answer bad = Send(Route(std::to_string(kUnit), 300), packet);
    ASSERT_TRUE(bad.header);
    EXPECT_EQ(bad.header->status, 1u);
    server_.faults.wrongUnit = false;
    server_.faults.otherUnitFirst = true;
    const Answer good = Send(Route(), packet);
    ASSERT_TRUE(good.header);
    EXPECT_EQ(good.header->status, 0u);
    EXPECT_EQ(good.header->payload, ReadTenAnswer());
}

TEST_F(ModbusLinkTest, AnotherUnitTimesOutAndARefusedConnectionIsNotConnected)
{
    // The server is set up as unit 7, so a request for unit 9 gets no answer and runs into its 300
    // ms.
    const Answer other = Send(Route("9", 300), Packet(kReadTen).Write());
    ASSERT_TRUE(other.header);
    EXPECT_EQ(other.header->status, 2u);
    server_.Stop();
    const Answer refused = Send(Route(), Packet(kReadTen).Write());
    ASSERT_TRUE(refused.header);
    EXPECT_EQ(refused.header->status, 3u);
}

TEST_F(ModbusLinkTest, AReplyLargerThanTheBufferIsTheOverflowStatusWithoutThePdu)
{
    // A capacity of 53 is one byte short of the 54 the full answer needs. The PDU is left out
    // whole, not cut, and the reply is the bare 32-byte header.
    const Answer cut = Send(Route(), Packet(kReadTen).Write(), 32 + 21);
    ASSERT_TRUE(cut.header);
    EXPECT_EQ(cut.header->status, 1u);
    EXPECT_TRUE(cut.header->payload.empty());
    EXPECT_EQ(cut.length, 32u);
    // Not even the header fits: no reply at all, which the plug-in reads as a time-out.
    EXPECT_EQ(Send(Route(), Packet(kReadTen).Write(), 31).length, 0u);
}

struct BadPacketCase
{
    const char* name;
    Bytes packet;
    // Empty means the fixture's own server; otherwise it replaces the endpoint in the route.
    std::string endpoint;
    std::string unit;
    uint32_t status;
};

void PrintTo(const BadPacketCase& c, std::ostream* out)
{
    *out << c.name;
}

class BadPackets : public ModbusLinkTest, public ::testing::WithParamInterface<BadPacketCase>
{
};

TEST_P(BadPackets, AreAnsweredWithAStatusAndNothingIsSent)
{
    TranslatorHost::Route route = Route(GetParam().unit);
    if (!GetParam().endpoint.empty()) {
        route.endpoint = GetParam().endpoint;
    }
    const Answer answer = Send(route, GetParam().packet);
    // Holds even for the packet of seven bytes: the host answers with a complete header although
    // it was not sent one.
    ASSERT_TRUE(answer.header);
    EXPECT_EQ(answer.header->status, GetParam().status);
    EXPECT_TRUE(answer.header->payload.empty());
    // The meter's server has handled no request, so the packet was turned down before it was sent.
    EXPECT_EQ(server_.served, 0u);
}

// A fault in the packet or the unit gives 1, a fault in the endpoint gives 3. The unit 256 is the
// first value that does not fit the one-byte unit id of Modbus TCP.
INSTANTIATE_TEST_SUITE_P(
    Packets, BadPackets,
    ::testing::Values(BadPacketCase{"CutHeader", {0x80, 0, 0, 21, 41, 0, 40}, "", "7", 1},
                      BadPacketCase{"PayloadLongerThanThePacket",
                                    [] {
                                        // Dropping the last byte leaves four of the five PDU bytes
                                        // behind a header written for five.
                                        Bytes bytes = Packet(kReadTen).Write();
                                        bytes.pop_back();
                                        return bytes;
                                    }(),
                                    "", "7", 1},
                      BadPacketCase{"EmptyPdu", Packet({}).Write(), "", "7", 1},
                      BadPacketCase{"UnitNotANumber", Packet(kReadTen).Write(), "", "x1", 1},
                      BadPacketCase{"UnitAbove255", Packet(kReadTen).Write(), "", "256", 1},
                      BadPacketCase{"RemoteEndpoint", Packet(kReadTen).Write(), "10.1.2.3:502", "7", 3},
                      BadPacketCase{"EndpointWithoutPort", Packet(kReadTen).Write(), "127.0.0.1", "7", 3},
                      BadPacketCase{"EndpointPortZero", Packet(kReadTen).Write(), "127.0.0.1:0", "7", 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModbusLinkTest, NoReplyWantedAndBroadcastAreSentWithoutWaiting)
{
    // Writes 0x2A to register 4000, addressed as 0x0F9F = 3999. The reply length of 0 says nothing
    // about whether the write arrived, so the register is polled.
    const Answer quiet = Send(Route(), Packet({0x06, 0x0F, 0x9F, 0x00, 0x2A}, 0x01).Write());
    EXPECT_EQ(quiet.length, 0u);
    ASSERT_TRUE(testing::WaitUntil([&] { return Holding(4000) == 0x2A; }));
    const Answer broadcast = Send(Route(), Packet({0x06, 0x0F, 0xA0, 0x00, 0x2B}, 0x04).Write());
    EXPECT_EQ(broadcast.length, 0u);
    ASSERT_TRUE(testing::WaitUntil([&] { return Holding(4001) == 0x2B; }));
}

TEST_F(ModbusLinkTest, TheConnectionIsReopenedAfterAFailure)
{
    // The server closes after one answer, so the second request fails with 3. The third succeeds
    // only if the host has given up the dead connection and opened another.
    server_.faults.closeAfter = 1;
    const Bytes packet = Packet(kReadTen).Write();
    const Answer first = Send(Route(), packet);
    const Answer second = Send(Route(), packet);
    const Answer third = Send(Route(), packet);
    ASSERT_TRUE(first.header && second.header && third.header);
    EXPECT_EQ(first.header->status, 0u);
    EXPECT_EQ(second.header->status, 3u);
    EXPECT_EQ(third.header->status, 0u);
    EXPECT_EQ(third.header->payload, ReadTenAnswer());
}

} // namespace
