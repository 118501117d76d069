/*
 * A scripted host plays the callback: it records the packets it is sent and gives prepared
 * answers, so both directions of the link can be checked. MakeHostTransaction builds the host's
 * request, a PacketTransaction is made with it as origin, and LegacyDLIComm::Process takes packets
 * from that, sends them to the host and hands the outcomes to DecodeResponse. The tests fix which
 * failures stop further sending, which packets get an outcome, and how host status words and
 * ResponseStatus map to each other. The host is declared before the transactions because they hold
 * a plain pointer to it.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "meterbridge/xl/KYRTranslator.h"
#include "meterbridge/xl/dli.h"
#include "support/HostPackets.h"
#include "support/ScriptedHost.h"

namespace
{

using hostpackets::Bytes;
using hostpackets::HostAnswer;
using hostpackets::ScriptedHost;

// Goes through real packet bytes, so the transaction is built as from a live request whose payload
// is a whole node message. Bit 0 of flags means that no reply is wanted; the default 0x40 has it
// clear. The host's address becomes the callback context, so the host must outlive the
// transaction.
IRefPtr<LegacyDLITransaction> MakeHostTransaction(ScriptedHost& host, uint32_t capacity, uint8_t flags = 0x40)
{
    DL_Info info = hostpackets::RequestInfo(hostpackets::VsinBytes(hostpackets::ProgramBody(0x05, {})));
    info.Flags = flags;
    const Bytes bytes = hostpackets::HeaderBytes(info);
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    return IRefPtr<LegacyDLITransaction>(new LegacyDLITransaction(in, &host, &ScriptedHost::Callback, capacity));
}

// Packets of one byte each (their index); the decoded outcomes are kept.
class PacketTransaction : public XL::SerialTransaction
{
public:
    explicit PacketTransaction(XL::Transaction* origin) : XL::SerialTransaction(origin) {}

    // From index buildable on it returns false and leaves the outputs untouched. The array comes
    // from new[] and no pointer to it is kept here, so freeing it is up to the caller.
    bool BuildPacket(uint32_t index, uint8_t*& bytes, uint32_t& length) override
    {
        if (index >= buildable) {
            return false;
        }
        bytes = new uint8_t[1]{static_cast<uint8_t>(index)};
        length = 1;
        return true;
    }
    // Stores a copy, so the outcome does not depend on the reply buffer living beyond the call. A
    // null reply becomes an empty vector.
    void DecodeResponse(uint32_t index, XL::ResponseStatus status, const uint8_t* reply, uint32_t length) override
    {
        decoded.push_back({index, status, reply != nullptr ? Bytes(reply, reply + length) : Bytes()});
    }
    uint32_t PacketCount() override { return count; }
    bool IsSerializable() override { return true; }
    bool IsBroadcast() override { return broadcast; }
    // An index beyond the vector counts as wanting a reply, so with the empty default every packet
    // is an ordinary one.
    bool IsReplyless(uint32_t index) override { return index < replyless.size() && replyless[index]; }
    // Differs from packet to packet and is not 0 for the indexes used here, so a packet shows its
    // index and the 0 of a broadcast stands out.
    uint32_t PacketParameter(uint32_t index) override { return 100 + index; }
    uint16_t BroadcastDeviceID() override { return 0xFFFE; }
    uint16_t ProtocolID() override { return 0x4242; }

    struct Decoded
    {
        uint32_t index;
        XL::ResponseStatus status;
        Bytes reply;
    };

    uint32_t count = 3;
    // The first index that cannot be built; it lies above count by default and limits nothing
    // until a test lowers it.
    uint32_t buildable = 100;
    bool broadcast = false;
    std::vector<bool> replyless;
    std::vector<Decoded> decoded;
};

const Bytes kAnswer = {0x03, 0x02, 0x12, 0x34};

TEST(HostLinkTest, PacketsCarryTheSubTransactionsProtocolAndTheHostsFields)
{
    ScriptedHost host;
    host.script = {HostAnswer::Reply(0, kAnswer), HostAnswer::Reply(0, kAnswer), HostAnswer::Reply(0, kAnswer)};
    IRefPtr<LegacyDLITransaction> origin = MakeHostTransaction(host, 300);
    IRefPtr<PacketTransaction> sub(new PacketTransaction(origin.Get()));
    LegacyDLIComm comm;
    EXPECT_TRUE(comm.Process(IRefPtr<XL::Transaction>(sub.Get())));

    ASSERT_EQ(host.packets.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const DL_Info packet = host.Packet(i);
        EXPECT_EQ(packet.ProtocolID, 0x4242);
        // DeviceID comes from the host's request, while ProtocolID, PacketParameter and the
        // payload come from the sub-transaction.
        EXPECT_EQ(packet.DeviceID, 20);
        EXPECT_EQ(packet.PacketParameter, 100 + i);
        EXPECT_EQ(packet.Flags, 0x40) << "bit 0 clear, others as the host sent them";
        EXPECT_EQ(packet.HostFlags, 0xA5A5A5A7u) << "bit 1 is cleared only in the reply";
        EXPECT_EQ(packet.HostWord, 0xCAFEF00Du);
        EXPECT_EQ(packet.HostShort, 0xBEEF);
        EXPECT_EQ(packet.Spare, 0x5A);
        EXPECT_EQ(packet.TranslatorID, 7);
        EXPECT_EQ(packet.Address, 0x12u);
        ASSERT_EQ(packet.PayloadLength, 1);
        EXPECT_EQ(packet.Payload()[0], i);
        // The capacity given to the host transaction reaches the callback with each packet.
        EXPECT_EQ(host.capacities[i], 300u);
    }
    ASSERT_EQ(sub->decoded.size(), 3u);
    for (const auto& decoded : sub->decoded) {
        EXPECT_EQ(decoded.status, XL::ResponseOkay);
        EXPECT_EQ(decoded.reply, kAnswer);
    }
}

TEST(HostLinkTest, AfterATimeOutTheRemainingPacketsAreDecodedUnsent)
{
    ScriptedHost host;
    // One entry is enough: silence on packet 0 counts as a time-out, and packets 1 and 2 do not
    // reach the host, though both still get their DecodeResponse with the same status.
    host.script = {HostAnswer::Silence()};
    IRefPtr<LegacyDLITransaction> origin = MakeHostTransaction(host, 300);
    IRefPtr<PacketTransaction> sub(new PacketTransaction(origin.Get()));
    LegacyDLIComm().Process(IRefPtr<XL::Transaction>(sub.Get()));
    EXPECT_EQ(host.packets.size(), 1u);
    ASSERT_EQ(sub->decoded.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(sub->decoded[i].index, i);
        EXPECT_EQ(sub->decoded[i].status, XL::ResponseTimeout);
        EXPECT_TRUE(sub->decoded[i].reply.empty());
    }
}

TEST(HostLinkTest, AReplylessPacketIsStillSentAfterAFailure)
{
    ScriptedHost host;
    // Two answers for three packets: packet 0 fails with host status 3, the replyless packet 1
    // still goes out, and packet 2 stays unsent.
    host.script = {HostAnswer::Reply(3, {}), HostAnswer::Reply(0, kAnswer)};
    IRefPtr<LegacyDLITransaction> origin = MakeHostTransaction(host, 300);
    IRefPtr<PacketTransaction> sub(new PacketTransaction(origin.Get()));
    sub->replyless = {false, true, false};
    LegacyDLIComm().Process(IRefPtr<XL::Transaction>(sub.Get()));
    ASSERT_EQ(host.packets.size(), 2u);
    EXPECT_EQ(host.Packet(1).Flags & 0x01, 0x01) << "no reply wanted";
    // Packet 1 has no outcome, as no reply was asked for; packet 2 takes over the failure of
    // packet 0.
    ASSERT_EQ(sub->decoded.size(), 2u);
    EXPECT_EQ(sub->decoded[0].index, 0u);
    EXPECT_EQ(sub->decoded[0].status, XL::ResponseSiteNotConnected);
    EXPECT_EQ(sub->decoded[1].index, 2u);
    EXPECT_EQ(sub->decoded[1].status, XL::ResponseSiteNotConnected);
}

TEST(HostLinkTest, ABadPacketStopsNothing)
{
    ScriptedHost host;
    // Unlike a time-out, statuses 1 and 7 do not end the sending. The good answer between them
    // shows that an earlier failure is not carried over to the next packet either.
    host.script = {HostAnswer::Reply(1, {}), HostAnswer::Reply(0, kAnswer), HostAnswer::Reply(7, {})};
    IRefPtr<LegacyDLITransaction> origin = MakeHostTransaction(host, 300);
    IRefPtr<PacketTransaction> sub(new PacketTransaction(origin.Get()));
    LegacyDLIComm().Process(IRefPtr<XL::Transaction>(sub.Get()));
    EXPECT_EQ(host.packets.size(), 3u);
    ASSERT_EQ(sub->decoded.size(), 3u);
    EXPECT_EQ(sub->decoded[0].status, XL::ResponseBadPacket);
    EXPECT_EQ(sub->decoded[1].status, XL::ResponseOkay);
    EXPECT_EQ(sub->decoded[2].status, XL::ResponseBadPacket);
}

TEST(HostLinkTest, ABroadcastSendsEveryPacketWithoutReplyToTheBroadcastDevice)
{
    ScriptedHost host;
    // With request flags of 0x00 the bits that a broadcast adds stand alone: bit 0, no reply
    // wanted, and bit 2 make 0x05.
    IRefPtr<LegacyDLITransaction> origin = MakeHostTransaction(host, 300, 0x00);
    IRefPtr<PacketTransaction> sub(new PacketTransaction(origin.Get()));
    sub->broadcast = true;
    LegacyDLIComm().Process(IRefPtr<XL::Transaction>(sub.Get()));
    ASSERT_EQ(host.packets.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const DL_Info packet = host.Packet(i);
        EXPECT_EQ(packet.Flags, 0x05);
        EXPECT_EQ(packet.DeviceID, 0xFFFE);
        // The sub-transaction's own value, 100 plus the index, is not used for a broadcast.
        EXPECT_EQ(packet.PacketParameter, 0u);
    }
    EXPECT_TRUE(sub->decoded.empty());
}

TEST(HostLinkTest, APacketThatCannotBeBuiltEndsTheRound)
{
    ScriptedHost host;
    host.script = {HostAnswer::Reply(0, kAnswer)};
    IRefPtr<LegacyDLITransaction> origin = MakeHostTransaction(host, 300);
    IRefPtr<PacketTransaction> sub(new PacketTransaction(origin.Get()));
    // Index 0 is built and answered; at index 1 BuildPacket returns false. Neither index 1 nor
    // index 2 gets an outcome, in contrast to the packets left over after a time-out.
    sub->buildable = 1;
    LegacyDLIComm().Process(IRefPtr<XL::Transaction>(sub.Get()));
    EXPECT_EQ(host.packets.size(), 1u);
    EXPECT_EQ(sub->decoded.size(), 1u);
}

struct ExchangeCase
{
    const char* name;
    HostAnswer answer;
    XL::ResponseStatus expected;
};

class ExchangeStatusTest : public ::testing::TestWithParam<ExchangeCase>
{
};

TEST_P(ExchangeStatusTest, TheHostsAnswerMapsToAStatus)
{
    ScriptedHost host;
    host.script = {GetParam().answer};
    IRefPtr<LegacyDLITransaction> transaction = MakeHostTransaction(host, 64);
    const uint8_t packet[] = {0x03, 0x00, 0x00, 0x00, 0x01};
    // Starts as null, so the delete[] below does nothing when no reply is handed back.
    uint8_t* reply = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(transaction->Exchange(20, 0, 1, packet, sizeof(packet), &reply, &length, false), GetParam().expected);
    delete[] reply;
}

// Status 7 is outside the mapped values 0 to 4 and ends up as a bad packet, while silence gives
// the same result as host status 2. Claim(65) reports one byte more than the capacity of 64, so
// the answer must be refused.
INSTANTIATE_TEST_SUITE_P(
    Answers, ExchangeStatusTest,
    ::testing::Values(ExchangeCase{"Good", HostAnswer::Reply(0, kAnswer), XL::ResponseOkay},
                      ExchangeCase{"HostBadPacket", HostAnswer::Reply(1, {}), XL::ResponseBadPacket},
                      ExchangeCase{"HostTimeout", HostAnswer::Reply(2, {}), XL::ResponseTimeout},
                      ExchangeCase{"NotConnected", HostAnswer::Reply(3, {}), XL::ResponseSiteNotConnected},
                      ExchangeCase{"NotResponding", HostAnswer::Reply(4, {}), XL::ResponseSiteNotResponding},
                      ExchangeCase{"Status7", HostAnswer::Reply(7, {}), XL::ResponseBadPacket},
                      ExchangeCase{"NoAnswer", HostAnswer::Silence(), XL::ResponseTimeout},
                      ExchangeCase{"LengthAboveCapacity", HostAnswer::Claim(65), XL::ResponseBadPacket}),
    [](const ::testing::TestParamInfo<ExchangeCase>& info) { return info.param.name; });

TEST(HostLinkTest, ExchangeHandsBackACopyOfTheReplyPayload)
{
    ScriptedHost host;
    host.script = {HostAnswer::Reply(0, kAnswer)};
    IRefPtr<LegacyDLITransaction> transaction = MakeHostTransaction(host, 64);
    const uint8_t packet[] = {0x03};
    uint8_t* reply = nullptr;
    uint32_t length = 0;
    // Device 21, parameter 9 and protocol 2 differ from the values in the host's request, so the
    // checks below show that the arguments replace the header's fields.
    ASSERT_EQ(transaction->Exchange(21, 9, 2, packet, 1, &reply, &length, false), XL::ResponseOkay);
    EXPECT_EQ(Bytes(reply, reply + length), kAnswer);
    delete[] reply;
    EXPECT_EQ(host.Packet(0).DeviceID, 21);
    EXPECT_EQ(host.Packet(0).PacketParameter, 9u);
    EXPECT_EQ(host.Packet(0).ProtocolID, 2);
}

TEST(HostLinkTest, WithoutCapacityTheHostGetsNoReplyBuffer)
{
    ScriptedHost host;
    host.script = {HostAnswer::Reply(0, kAnswer)};
    IRefPtr<LegacyDLITransaction> transaction = MakeHostTransaction(host, 0);
    const uint8_t packet[] = {0x03};
    uint8_t* reply = nullptr;
    uint32_t length = 0;
    // With capacity 0 there is nowhere to put the scripted reply, so the exchange ends as if the
    // host had not answered.
    EXPECT_EQ(transaction->Exchange(20, 0, 1, packet, 1, &reply, &length, false), XL::ResponseTimeout);
    EXPECT_EQ(host.capacities[0], 0u);
    EXPECT_EQ(reply, nullptr);
}

TEST(HostLinkTest, TheHostLinkTakesOnlySerialTransactionsFromTheHost)
{
    ScriptedHost host;
    IRefPtr<LegacyDLITransaction> origin = MakeHostTransaction(host, 64);
    LegacyDLIComm comm;
    try {
        // The host's own transaction is not a serial one, so it is refused although its origin
        // would be right.
        comm.Process(IRefPtr<XL::Transaction>(origin.Get()));
        FAIL();
    } catch (const QOXmsg& failure) {
        EXPECT_EQ(failure.Text(), "Request not serializable");
    }
    // A plain transaction has no host callback to send through. The sub-transaction made from it
    // is serial and passes the first check, so the second message must appear.
    IRefPtr<XL::Transaction> stranger(new XL::Transaction());
    IRefPtr<PacketTransaction> sub(new PacketTransaction(stranger.Get()));
    try {
        comm.Process(IRefPtr<XL::Transaction>(sub.Get()));
        FAIL();
    } catch (const QOXmsg& failure) {
        EXPECT_EQ(failure.Text(), "Do not support transaction of unknown origin");
    }
}

TEST(HostLinkTest, TheHostTransactionHoldsOneRequestAndAHeaderWithoutPayload)
{
    ScriptedHost host;
    IRefPtr<LegacyDLITransaction> transaction = MakeHostTransaction(host, 64);
    EXPECT_EQ(transaction->RequestCount(), 1u);
    EXPECT_NE(dynamic_cast<XLKYR::KYRRequest*>(transaction->GetRequest(0)), nullptr);
    // The message now lives in the request, so the header must not go on declaring the payload
    // length that came in.
    EXPECT_EQ(transaction->RequestHeader().PayloadLength, 0);
    EXPECT_EQ(transaction->DeviceID(), 20);
    EXPECT_EQ(transaction->TranslatorID(), 7);
    EXPECT_EQ(transaction->ProtocolID(), 0x0909);
}

TEST(HostLinkTest, TheReplyCarriesTheRequestsFieldsWithHostFlagsBit1Cleared)
{
    ScriptedHost host;
    IRefPtr<LegacyDLITransaction> transaction = MakeHostTransaction(host, 64);
    std::ostringstream none;
    // No response has been set yet, which is an error as long as the host wants a reply; the next
    // test has the opposite case.
    EXPECT_THROW(transaction->WriteResponse(none), QOXmsg);

    // ResponseNone has no host status of its own and goes out as 1, like a bad packet.
    const struct
    {
        XL::ResponseStatus status;
        uint32_t wire;
    } table[] = {{XL::ResponseOkay, 0},
                 {XL::ResponseTimeout, 2},
                 {XL::ResponseBadPacket, 1},
                 {XL::ResponseSiteNotConnected, 3},
                 {XL::ResponseSiteNotResponding, 4},
                 {XL::ResponseNone, 1}};
    for (const auto& row : table) {
        IRefPtr<KYRMessage> message(new VSINMessage(hostpackets::RequestHeader(), XLUseChannelMessage()));
        IRefPtr<XL::Response> response(new XLKYR::KYRResponse(message));
        response->status = row.status;
        // Every round replaces the response in slot 0 of the same transaction, so writing a reply
        // must leave the request's fields fit for the next one.
        transaction->SetResponse(0, response);
        std::ostringstream out;
        transaction->WriteResponse(out);
        const std::string text = out.str();
        const DL_Info reply = hostpackets::ReadInfo(Bytes(text.begin(), text.end()));
        EXPECT_EQ(reply.Status, row.wire);
        // The request's 0xA5A5A5A7 with bit 1 cleared.
        EXPECT_EQ(reply.HostFlags, 0xA5A5A5A5u);
        EXPECT_EQ(reply.HostWord, 0xCAFEF00Du);
        EXPECT_EQ(reply.HostShort, 0xBEEF);
        EXPECT_EQ(reply.PacketParameter, 0x01020304u);
        EXPECT_EQ(reply.Flags, 0x40);
        EXPECT_EQ(reply.Spare, 0x5A);
        EXPECT_EQ(reply.ProtocolID, 0x0909);
        EXPECT_EQ(hostpackets::ReadReply(reply)->Body()->GetIncludedType(), 24);
    }
}

TEST(HostLinkTest, NoReplyIsWrittenWhenTheHostWantsNone)
{
    ScriptedHost host;
    IRefPtr<LegacyDLITransaction> transaction = MakeHostTransaction(host, 64, 0x01);
    std::ostringstream out;
    // Bit 0 of Flags is set, so the missing response must not matter: nothing is written and
    // nothing is thrown.
    transaction->WriteResponse(out);
    EXPECT_TRUE(out.str().empty());
}

} // namespace
