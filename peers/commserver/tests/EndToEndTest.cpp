// Software nodes through the stand-in: routing by address, Naks for nodes that are not
// there, a server restart and the reconnection, and the program itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "CommServerTestSupport.h"

// POSIX leaves this declaration to the program; posix_spawn below hands the test's environment on
// through it.
extern char** environ;

namespace commservertest
{
namespace
{

// The fixture gives each test its own in-process server and an installation that names its port.
class EndToEndTest : public CommServerTest
{
protected:
    // The flags decide what the message is: with 0 it serves as a reply. The fixed session id lets
    // the tests see that it is carried through unchanged.
    VSIN_Message Request(uint16_t id, const std::string& from, const std::string& to, uint8_t flags)
    {
        VSIN_Message message = PicMessage(id, 4, AddressOf(from), AddressOf(to), flags);
        message.Header()->sessionId = 0x12345678;
        return message;
    }
};

TEST_F(EndToEndTest, TwoNodesExchangeMessagesByAddress)
{
    auto a = Connected("RECORDPUMP.LOCAL");
    // Connected returns once the server knows the name, so the message sent next finds its
    // receiver.
    auto b = Connected("PEER.LOCAL");
    const VSIN_Message request = Request(1, "RECORDPUMP.LOCAL", "PEER.LOCAL", VSIN_Header::Request);
    ASSERT_TRUE(a->Send(request, 0xFFFFFFFF));
    VSIN_Message received;
    ASSERT_TRUE(b->Receive(received, 0xFFFFFFFF));
    EXPECT_EQ(Encoded(received), Encoded(request));
    EXPECT_EQ(received.Header()->sessionId, 0x12345678u);

    const VSIN_Message reply = Request(2, "PEER.LOCAL", "RECORDPUMP.LOCAL", 0);
    ASSERT_TRUE(b->Send(reply, 0xFFFFFFFF));
    ASSERT_TRUE(a->Receive(received, 0xFFFFFFFF));
    EXPECT_EQ(Encoded(received), Encoded(reply));
    // Forwarded as the bytes came.
    const auto in = server_.Frames(FrameRecord::Received);
    // A written record carries the name of the node it went to, not of its sender.
    const auto out = server_.Frames(FrameRecord::Written);
    ASSERT_EQ(in.size(), 2u);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].bytes, in[0].bytes);
    EXPECT_EQ(out[0].node, "PEER.LOCAL");
    EXPECT_EQ(out[1].node, "RECORDPUMP.LOCAL");
}

TEST_F(EndToEndTest, ADeviceNameMakesTheDevicesOwnLink)
{
    auto a = Connected("RECORDPUMP.LOCAL");
    // The meter's name is connected like a node's, and the fixture sets no device handler, so the
    // poll can arrive only over this link.
    auto device = Connected("METER-20");
    const VSIN_Message poll = Request(3, "RECORDPUMP.LOCAL", "METER-20", VSIN_Header::Request);
    ASSERT_TRUE(a->Send(poll, 0xFFFFFFFF));
    VSIN_Message received;
    ASSERT_TRUE(device->Receive(received, 0xFFFFFFFF));
    EXPECT_EQ(Encoded(received), Encoded(poll));
}

TEST_F(EndToEndTest, AMessageForANodeThatIsNotConnectedComesBackNakd)
{
    auto a = Connected("RECORDPUMP.LOCAL");
    // Not Nakable: dropped without an answer.
    ASSERT_TRUE(a->Send(Request(10, "RECORDPUMP.LOCAL", "THIRD.LOCAL", VSIN_Header::Request), 0xFFFFFFFF));
    const VSIN_Message sent = Request(11, "RECORDPUMP.LOCAL", "THIRD.LOCAL",
                                      VSIN_Header::Request | VSIN_Header::Nakable);
    ASSERT_TRUE(a->Send(sent, 0xFFFFFFFF));
    VSIN_Message received;
    ASSERT_TRUE(a->Receive(received, 0xFFFFFFFF));
    // Had message 10 been answered, its answer would have come first.
    EXPECT_EQ(MessageId(received), 11);
    // An exact comparison: Request and Nakable are cleared, not merely joined by Naked.
    EXPECT_EQ(received.Header()->flags, VSIN_Header::Naked);
    EXPECT_EQ(received.Header()->source, AddressOf("THIRD.LOCAL"));
    EXPECT_EQ(received.Header()->destination, AddressOf("RECORDPUMP.LOCAL"));
    EXPECT_EQ(received.Header()->sessionId, 0x12345678u);
    EXPECT_EQ(received.GetLength(), sent.GetLength());
    // The payload is the sent one.
    VSIN_Message expected = sent;
    expected.Header()->flags = VSIN_Header::Naked;
    // A Nak comes back as if from the node that was not reached, so the sent message with its
    // addresses swapped is what must arrive.
    std::swap(expected.Header()->source, expected.Header()->destination);
    EXPECT_EQ(Encoded(received), Encoded(expected));
    // Both messages must have reached the server before the single written frame is counted, or 10
    // might not have been handled yet.
    ASSERT_TRUE(server_.WaitForFrames(FrameRecord::Received, 2));
    EXPECT_EQ(server_.Frames(FrameRecord::Written).size(), 1u);
    EXPECT_THROW(a->Receive(received, 0), NetUser::Timeout);
}

TEST_F(EndToEndTest, AnAddressOfNoNodeIsNakdToo)
{
    auto a = Connected("RECORDPUMP.LOCAL");
    // No node has this address, so the Nak cannot depend on finding a name for it.
    VSIN_Message sent = PicMessage(12, 1, AddressOf("RECORDPUMP.LOCAL"), VSIN_Address(999, 9, 1),
                                   VSIN_Header::Request | VSIN_Header::Nakable);
    ASSERT_TRUE(a->Send(sent, 0xFFFFFFFF));
    VSIN_Message received;
    ASSERT_TRUE(a->Receive(received, 0xFFFFFFFF));
    EXPECT_EQ(received.Header()->flags, VSIN_Header::Naked);
    EXPECT_EQ(received.Header()->source, VSIN_Address(999, 9, 1));
}

TEST_F(EndToEndTest, AfterAServerRestartTheNodesReconnectAndQueuedMessagesArrive)
{
    auto a = Connected("RECORDPUMP.LOCAL");
    auto b = Connected("PEER.LOCAL");
    for (uint16_t id : {21, 22}) {
        ASSERT_TRUE(a->Send(Request(id, "RECORDPUMP.LOCAL", "PEER.LOCAL", VSIN_Header::Request), 0xFFFFFFFF));
    }
    // Both must be in b's own queue before the server stops, since they are expected from there
    // after the reconnection.
    ASSERT_TRUE(testing::WaitUntil([&] { return b->ReceiveQueueCount() == 2; }));

    server_.Stop();
    VSIN_Message received;
    ASSERT_TRUE(WaitBroken(*b));
    // The broken connection is reported ahead of the two queued messages, which stay in the queue.
    EXPECT_THROW(b->Receive(received, 0xFFFFFFFF), MessagePasser::BrokenConnection);
    ASSERT_TRUE(WaitBroken(*a));

    // The router's reconnection, the server coming back while it retries.
    std::atomic<int> result{-1};
    // Connect waits on the manual clock between tries, so it needs a thread of its own while this
    // one advances the time.
    std::thread reconnect([&] { result = b->Connect(5000) ? 1 : 0; });
    // The retry must already be sleeping: the first try has then failed, and the advance below has
    // a sleeper to wake.
    ASSERT_TRUE(testing::WaitUntilSleeping());
    // The same port again, because the installation still names it, and started before the clock
    // moves so that the next try finds it.
    server_.Start(port_);
    // One second lies well within the 5000 ms allowed to Connect.
    Advance(1000);
    ASSERT_TRUE(testing::WaitUntil([&] { return result != -1; }));
    reconnect.join();
    ASSERT_EQ(result, 1);
    ASSERT_TRUE(a->Connect(5000));

    ASSERT_TRUE(a->Send(Request(23, "RECORDPUMP.LOCAL", "PEER.LOCAL", VSIN_Header::Request), 0xFFFFFFFF));
    std::vector<uint16_t> ids;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(b->Receive(received, 0xFFFFFFFF));
        ids.push_back(MessageId(received));
    }
    // The old messages come first and in order, then the one sent over the new connection.
    EXPECT_EQ(ids, (std::vector<uint16_t>{21, 22, 23}));
}

// ---------------------------------------------------------------------------------------

TEST_F(EndToEndTest, TheProgramListensWhereItSaysAndAcceptsANode)
{
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The program's standard output becomes the pipe's write end, and its copy of the read end is
    // closed.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // posix_spawn takes pointers to non-const characters, so the arguments are arrays rather than
    // literals.
    char program[] = COMMSERVER_PATH;
    char portOption[] = "--port";
    char anyPort[] = "0";
    char* argv[] = {program, portOption, anyPort, nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, a program that ends without printing gives end of file
    // instead of a read that blocks for good.
    close(out[1]);
    FILE* output = fdopen(out[0], "r");
    char line[64] = {};
    const bool read = std::fgets(line, sizeof line, output) != nullptr;
    unsigned port = 0;
    // Kept in a flag instead of asserted, so that the program is still stopped and reaped below
    // when the line is wrong.
    const bool parsed = read && std::sscanf(line, "listening %u", &port) == 1 && port != 0;
    if (parsed) {
        // Points the installation at the program's port instead of the fixture's own server.
        Install(uint16_t(port));
        NetUser user("PEER.LOCAL");
        EXPECT_TRUE(user.Connect(0));
        NetUser unknown("NOBODY");
        EXPECT_THROW(unknown.Connect(0), NetUser::InvalidNodeName);
    }
    kill(pid, SIGTERM);
    int status = 0;
    // Collects the ended child, which would otherwise remain as a zombie.
    waitpid(pid, &status, 0);
    // Closes the pipe's read end too, as fdopen took it over.
    std::fclose(output);
    EXPECT_TRUE(parsed) << line;
}

} // namespace
} // namespace commservertest
