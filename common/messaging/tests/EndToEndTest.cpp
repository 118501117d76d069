// A node message carrying an encoded program crosses both transports and reads back
// equal.
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/ValueReader.h"
#include "kyr/typescpp/ValueWriter.h"
#include "kyr/typescpp/picstmt.h"
#include "messaging/IPCPipe.h"
#include "messaging/SocketMgr.h"
#include "messaging/nmm_base.h"
#include "messaging/nmm_included.h"
#include "messaging/nmm_mesg.h"
#include "tools/utils/MemoryBlob.h"

#include "PipeTestSupport.h"
#include "SocketTestSupport.h"

namespace
{

// SetUp builds one poll message and serialises it into wire_. Each test sends wire_ through its
// transport and hands the bytes that come out to ExpectSame, which compares them with wire_ and
// then reads the message and its program back. The tests differ in the transport alone, so a
// failure in just one of them points at that transport's framing.
class EndToEndTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The nodes are placed in blob_ and nothing here deletes them one by one. ExpectSame
        // compares against program_ after the transfer, so blob_ has to live as long as the
        // fixture.
        program_ = new (&blob_) Program(&blob_);
        program_->Append(new (&blob_) Statement(
            0x2A, new (&blob_) MethodInvocation(17, new (&blob_) UnsignedType(0x12345678, &blob_), &blob_), &blob_));
        uint8_t* encoded = nullptr;
        uint32_t length = 0;
        EncodeValue(*program_, encoded, length, 0);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an
        // empty wire_.
        ASSERT_NE(encoded, nullptr);

        PIC_Message pic;
        pic.SetActions(0x07);
        pic.SetPID(9);
        pic.SetPriority(2);
        pic.SetProgram(encoded, length);
        // The encoded buffer is released with free, not delete[]. The message is written out
        // further down, so pic must not depend on this buffer any more.
        std::free(encoded);
        VSIN_Header header(0, VSIN_Header::Request | VSIN_Header::Nakable, VSIN_Address(1, 0, 1), VSIN_Address(7, 0, 0),
                           VSIN_Password(nullptr, "1234"));
        // Four different bytes, so a session id that comes back with bytes swapped or lost fails
        // the check in ExpectSame.
        header.sessionId = 0x01020304;
        const VSIN_Message message(header, PollPIC_Message(VSIN_Address(7, 0, 0), 0, 2, 0, 0, pic));
        std::ostringstream os(std::ios::binary);
        message.Write(os);
        wire_ = os.str();
    }

    // The received bytes read as the message that was sent.
    void ExpectSame(const char* bytes, uint32_t length)
    {
        // The raw bytes are compared before anything is parsed, which keeps a transport error
        // apart from a decoding error. The explicit length matters because the message is binary
        // and may hold zero bytes.
        ASSERT_EQ(std::string(bytes, length), wire_);
        std::istringstream is(std::string(bytes, length), std::ios::binary);
        VSIN_Message received;
        received.Read(is);
        EXPECT_EQ(received.GetHeader().sessionId, 0x01020304u);
        EXPECT_EQ(received.GetPID(), 9);
        const PIC_Message* carried = received.GetPIC_Message();
        // An ASSERT in a helper leaves the helper, not the test that called it. Here it keeps the
        // lines below from using a null message.
        ASSERT_NE(carried, nullptr);
        RegisteredMemoryBlob* arena = nullptr;
        PICType* decoded = DecodeValue(carried->GetProgram(), carried->GetProgramLength(), arena);
        ASSERT_NE(decoded, nullptr);
        // The decoded tree is compared before arena is deleted, since the decoded nodes belong to
        // that arena.
        EXPECT_TRUE(decoded->Equals(*program_));
        delete arena;
    }

    RegisteredMemoryBlob blob_;
    Program* program_ = nullptr;
    std::string wire_;
};

} // namespace

TEST_F(EndToEndTest, PollMessageOverSockets)
{
    sockettest::FastSlices fast;
    sockettest::Stops stops;
    sockettest::Listener listener;
    Socket client(TCP_SocketAddress(INADDR_LOOPBACK, listener.Port()));
    // Client and server share one thread. The connection waits in the listener's queue and the
    // bytes in the socket buffers until AcceptOne and Receive pick them up.
    client.Send(wire_.data(), wire_.size());
    std::unique_ptr<Socket> server = listener.AcceptOne();
    ASSERT_TRUE(server);
    std::unique_ptr<char[]> buffer;
    uint32_t length = 0;
    ASSERT_TRUE(server->Receive(buffer, length, stops.list, sockettest::kGenerous));
    ExpectSame(buffer.get(), length);

    // The server echoes what it received rather than wire_, so the second leg carries bytes that
    // have already crossed once.
    server->Send(buffer.get(), length);
    ASSERT_TRUE(client.Receive(buffer, length, stops.list, sockettest::kGenerous));
    ExpectSame(buffer.get(), length);
}

TEST_F(EndToEndTest, PollMessageOverPipes)
{
    const QOString name = pipetest::UniqueName("endtoend");
    // The server pipe comes first because a client can open a pipe name only once an instance of
    // it exists.
    IPCServerPipe server(name, 4096);
    pipetest::ClientPipe client(name);
    ASSERT_TRUE(server.WaitConnect(nullptr, 10000));
    // Nobody reads while this Send runs, so the message and its frame header have to fit into what
    // the pipe buffers.
    client.Send(wire_.data(), uint32_t(wire_.size()));
    std::unique_ptr<char[]> buffer;
    uint32_t length = 0;
    ASSERT_TRUE(server.Receive(buffer, length, nullptr, 10000));
    ExpectSame(buffer.get(), length);

    server.Send(buffer.get(), length);
    ASSERT_TRUE(client.Receive(buffer, length, nullptr, 10000));
    ExpectSame(buffer.get(), length);
}
