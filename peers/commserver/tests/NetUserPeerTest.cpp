// The connection against the stand-in: the hello, the answers, connect attempts on
// the manual clock, frames in both directions, the receive queue and its bound.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CommServerTestSupport.h"
#include "testing/Bounds.h"
#include "testing/FreePort.h"
#include "testing/ManualClock.h"
#include "testing/ScopedEnvironment.h"
#include "testing/StderrCapture.h"
#include "win32/InstallationSettings.h"

namespace commservertest
{
namespace
{

// Turns the outcome of a call into text that a table can hold. BrokenConnection is caught ahead of
// the general exception and gets a prefix, so the two kinds stay distinguishable; a call that
// returns gives "accepted". Exceptions of other types pass through.
std::string ErrorText(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const MessagePasser::BrokenConnection& e) {
        return "BrokenConnection: " + std::string(e.Text().View());
    } catch (const MessagePasser::Exception& e) {
        return std::string(e.Text().View());
    }
    return "accepted";
}

TEST_F(CommServerTest, TheHelloCarriesTheCutNameTheVersionAndTheMarker)
{
    // Seventy characters are more than the hello's name field holds. The hello carries the first
    // 63, while the error text still names the node in full.
    const std::string name(70, 'N');
    NetUser user{QOString(name)};
    EXPECT_EQ(ErrorText([&] { user.Connect(0); }), "The node " + name + " is invalid");
    ASSERT_TRUE(server_.WaitForHellos(1));
    const commserver::HelloRecord hello = server_.Hellos()[0];
    const auto settings = Win32Platform::InstallationSettings::Current();
    const std::string version = settings->Version() + " " + settings->Build();
    // The zero fill supplies the terminators: the name takes bytes 0 to 62 and leaves 63 zero, the
    // version takes at most 64 to 122 and leaves 123 zero, and the marker fills 124 to 127.
    std::string expected(128, '\0');
    expected.replace(0, 63, name.substr(0, 63));
    // The replaced count equals the inserted length, also for a version shorter than 59, so the
    // string stays at 128 bytes and the marker's offset holds.
    expected.replace(64, std::min<size_t>(59, version.size()), version.substr(0, 59));
    expected.replace(124, 4, U32(255));
    EXPECT_EQ(hello.bytes, expected);
}

struct AnswerCase
{
    const char* name;
    uint32_t code;
    // Compared with what ErrorText returns, prefix included.
    const char* outcome;
};

class AnswerTest : public CommServerTest, public ::testing::WithParamInterface<AnswerCase>
{
};

TEST_P(AnswerTest, TheAnswerDecidesTheOutcome)
{
    server_.SetAnswer(GetParam().code);
    NetUser user("PEER.LOCAL");
    // The inner expectation matters for code 0: "accepted" alone would also come out of a Connect
    // that returned false without throwing.
    EXPECT_EQ(ErrorText([&] { EXPECT_TRUE(user.Connect(0)); }), GetParam().outcome);
}

// Code 7 is here as one outside 0, 1 and 2: it is reported as a broken connection, not as a fault
// of the name.
INSTANTIATE_TEST_SUITE_P(
    Codes, AnswerTest,
    ::testing::Values(AnswerCase{"Accepted", 0, "accepted"},
                      AnswerCase{"Duplicate", 1, "The node PEER.LOCAL is already in use by another client."},
                      AnswerCase{"Invalid", 2, "The node PEER.LOCAL is invalid"},
                      AnswerCase{"Other", 7,
                                 "BrokenConnection: The connection with the communications server is broken."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommServerTest, TheServersOwnAnswersFollowTheDirectoryAndTheConnectedNames)
{
    // The first user must stay alive through the next attempt, because its connection is what
    // makes the name a duplicate.
    auto first = Connected("PEER.LOCAL");
    NetUser second("PEER.LOCAL");
    EXPECT_THROW(second.Connect(0), NetUser::DuplicateNodeName);
    NetUser unknown("NOBODY");
    EXPECT_THROW(unknown.Connect(0), NetUser::InvalidNodeName);
    NetUser empty("");
    EXPECT_THROW(empty.Connect(0), NetUser::InvalidNodeName);
    // The server has to notice the closed connection before the name is free, hence the wait
    // before the next attempt. The user that was refused earlier can then connect with the same
    // object.
    first.reset();
    ASSERT_TRUE(server_.WaitConnected("PEER.LOCAL", false));
    EXPECT_TRUE(second.Connect(0));
}

// Once the server has taken the connection, losing it throws, even with a time-out of 0. A port
// where nobody listens makes Connect return false instead.
TEST_F(CommServerTest, AServerThatClosesAfterTheHelloBreaksTheConnection)
{
    server_.SetCloseAfterHello(true);
    NetUser user("PEER.LOCAL");
    EXPECT_THROW(user.Connect(0), MessagePasser::BrokenConnection);
    // Still never connected: the next calls find no threads.
    EXPECT_THROW(user.Disconnect(0xFFFFFFFF), Win32::Exception);
}

TEST_F(CommServerTest, AnAnswerInOneByteWritesIsAccepted)
{
    // Each write carries a single byte, so the client has to collect the answer, and later the
    // frame's header and body, over many reads.
    server_.SetPieceSize(1);
    NetUser user("PEER.LOCAL");
    EXPECT_TRUE(user.Connect(0));
    // Frames in 1-byte writes arrive too.
    ASSERT_TRUE(server_.WaitConnected("PEER.LOCAL", true));
    ASSERT_TRUE(server_.SendRaw("PEER.LOCAL", Frame(PicMessage(5, 1))));
    VSIN_Message message;
    ASSERT_TRUE(user.Receive(message, 0xFFFFFFFF));
    EXPECT_EQ(MessageId(message), 5);
}

TEST_F(CommServerTest, TimeOutZeroAgainstAClosedPortMakesOneAttempt)
{
    // Points the settings at a port where nothing listens, so each attempt is refused.
    Install(testing::FreeLoopbackPort());
    NetUser user("PEER.LOCAL");
    // -1 means that Connect has not returned yet; 0 and 1 are its result.
    std::atomic<int> result{-1};
    // Connect runs on its own thread because a retry would sleep on the manual clock, which only
    // this test can move; on the test's thread that would hang.
    std::thread attempt([&] { result = user.Connect(0) ? 1 : 0; });
    // A second attempt would sleep first, on a clock that stands still.
    ASSERT_TRUE(testing::WaitUntil([&] { return result != -1 || testing::SleepingThreads() > 0; }));
    EXPECT_EQ(testing::SleepingThreads(), 0u);
    attempt.join();
    EXPECT_EQ(result, 0);
}

// Connect(2500) against a closed port sleeps 1000, 1000 and 500 ms, then gives up.
void ExpectRetriesUntilTheTimeOut(const std::function<void(ULONGLONG)>& advance)
{
    NetUser user("PEER.LOCAL");
    std::atomic<int> result{-1};
    std::thread attempt([&] { result = user.Connect(2500) ? 1 : 0; });
    // The last sleep is cut to what is left: 2500 - 2000 = 500.
    for (ULONGLONG step : {1000, 1000, 500}) {
        // The clock may move only once the thread is asleep on it. An advance made earlier would
        // not count towards that sleep, and the thread would wait for time that never comes.
        ASSERT_TRUE(testing::WaitUntilSleeping());
        // Connect must not have given up before the whole time-out has passed.
        EXPECT_EQ(result, -1);
        advance(step);
    }
    ASSERT_TRUE(testing::WaitUntil([&] { return result != -1; }));
    attempt.join();
    EXPECT_EQ(result, 0);
}

TEST_F(CommServerTest, ConnectRetriesEverySecondUntilItsTimeOut)
{
    Install(testing::FreeLoopbackPort());
    ExpectRetriesUntilTheTimeOut([&](ULONGLONG ms) { Advance(ms); });
}

TEST_F(CommServerTest, TheRetryTimeSurvivesTheWrapOfTheTickCount)
{
    // Starts 1500 ms before the largest 32-bit tick count. The first step ends 500 ms before it,
    // the second passes it and leaves the low 32 bits at 499, so a deadline compared as a plain
    // 32-bit number would be wrong. The steps move this clock and not the fixture's.
    testing::ManualClock nearWrap(0xFFFFFFFFull - 1500);
    Install(testing::FreeLoopbackPort());
    ExpectRetriesUntilTheTimeOut([&](ULONGLONG ms) { nearWrap.Advance(ms); });
}

TEST_F(CommServerTest, AServerThatComesUpDuringTheRetriesIsReached)
{
    server_.Stop();
    NetUser user("PEER.LOCAL");
    std::atomic<int> result{-1};
    std::thread attempt([&] { result = user.Connect(5000) ? 1 : 0; });
    // The sleep proves that the first attempt has already failed, so the connection made later can
    // only come from a retry.
    ASSERT_TRUE(testing::WaitUntilSleeping());
    // The server must be listening before the clock moves. Otherwise the retry would fail as well
    // and sleep again, and nothing here would wake it a second time.
    server_.Start(port_);
    Advance(1000);
    ASSERT_TRUE(testing::WaitUntil([&] { return result != -1; }));
    attempt.join();
    EXPECT_EQ(result, 1);
}

// ---------------------------------------------------------------------------------------
// Frames.

struct LengthCase
{
    const char* name;
    uint32_t length;
    // Counts the eight header bytes as well: a length of 100 makes a frame of 108.
    uint32_t frameLength;
};

class FrameLengthTest : public CommServerTest, public ::testing::WithParamInterface<LengthCase>
{
};

TEST_P(FrameLengthTest, FramesOfBothDirections)
{
    auto user = Connected("PEER.LOCAL");
    const VSIN_Message message = MessageOfLength(GetParam().length, 41);
    ASSERT_TRUE(user->Send(message, 0xFFFFFFFF));
    ASSERT_TRUE(server_.WaitForFrames(FrameRecord::Received, 1));
    const std::string frame = server_.Frames(FrameRecord::Received)[0].bytes;
    ASSERT_EQ(frame.size(), GetParam().frameLength);
    // The length field holds the size of the whole frame, its own header included, not just what
    // follows it.
    EXPECT_EQ(frame.substr(0, 8), "VanA" + U32(GetParam().frameLength));
    const std::string encoded = Encoded(message);
    EXPECT_EQ(frame.substr(8, encoded.size()), encoded);
    // Whatever lies between the end of the encoded message and the frame's length must be zeros.
    EXPECT_EQ(frame.substr(8 + encoded.size()), std::string(GetParam().frameLength - 8 - encoded.size(), '\0'));

    // The captured frame goes back unchanged, so the receiving side has to accept the same padding
    // that the sending side produces.
    ASSERT_TRUE(server_.SendRaw("PEER.LOCAL", frame));
    VSIN_Message received;
    ASSERT_TRUE(user->Receive(received, 0xFFFFFFFF));
    EXPECT_EQ(Encoded(received), encoded);
}

INSTANTIATE_TEST_SUITE_P(Lengths, FrameLengthTest,
                         ::testing::Values(LengthCase{"Length100", 100, 108}, LengthCase{"Length8000", 0x8000, 0x8008}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommServerTest, AFrameWithAnotherMagicIsStillDecoded)
{
    auto user = Connected("PEER.LOCAL");
    std::string frame = Frame(PicMessage(6, 1));
    // Only the first four bytes change; the length behind them stays valid, and that is what the
    // reader needs to find the frame's end.
    frame.replace(0, 4, "Nope");
    ASSERT_TRUE(server_.SendRaw("PEER.LOCAL", frame));
    VSIN_Message received;
    ASSERT_TRUE(user->Receive(received, 0xFFFFFFFF));
    EXPECT_EQ(MessageId(received), 6);
}

class BadLengthTest : public CommServerTest, public ::testing::WithParamInterface<uint32_t>
{
};

TEST_P(BadLengthTest, ALengthOutsideNineToTheCapBreaksTheConnection)
{
    auto user = Connected("PEER.LOCAL");
    // Set up before the frame goes out, since the text is written while the client handles it.
    testing::StderrCapture stderrText;
    // The 64 bytes behind the header give a reader that accepted the bad length something to go on
    // with, so the break must come from the check of the length itself.
    ASSERT_TRUE(server_.SendRaw("PEER.LOCAL", "VanA" + U32(GetParam()) + std::string(64, 'x')));
    VSIN_Message received;
    EXPECT_THROW(user->Receive(received, 0xFFFFFFFF), MessagePasser::BrokenConnection);
    // The length is reported as unsigned: 0x80000008 must read 2147483656, not a negative number.
    EXPECT_NE(stderrText.Text().find("frame length of " + std::to_string(GetParam())), std::string::npos);
    // The router's next step: connect again.
    ASSERT_TRUE(server_.WaitConnected("PEER.LOCAL", false));
    // The same object connects again, and the frame after it must decode: nothing of the 64 stray
    // bytes may be left over from the old connection.
    EXPECT_TRUE(user->Connect(5000));
    ASSERT_TRUE(server_.SendRaw("PEER.LOCAL", Frame(PicMessage(8, 1))));
    ASSERT_TRUE(user->Receive(received, 0xFFFFFFFF));
    EXPECT_EQ(MessageId(received), 8);
}

// A length of 8 is a header without a body, one short of the smallest accepted. The last two have
// the top bit set and would pass a signed comparison with the cap.
INSTANTIATE_TEST_SUITE_P(Lengths, BadLengthTest,
                         ::testing::Values(0u, 8u, NetMessage::kMaxFrameLength + 1, 0x80000008u, 0x90000000u),
                         [](const auto& info) { return "Length" + std::to_string(info.param); });

TEST_F(CommServerTest, AnUndecodableFrameIsDroppedAndTheNextDelivered)
{
    auto user = Connected("PEER.LOCAL");
    testing::StderrCapture stderrText;
    // The explicit size is needed because the text starts with a zero byte, at which a plain C
    // string would end.
    const std::string body("\x00\x05garbage", 9);
    // The length is right, 8 + 9 = 17, so the reader knows where the next frame starts. That is
    // why this frame can be dropped alone while a bad length breaks the connection.
    ASSERT_TRUE(server_.SendRaw("PEER.LOCAL", "VanA" + U32(uint32_t(8 + body.size())) + body));
    ASSERT_TRUE(server_.SendRaw("PEER.LOCAL", Frame(PicMessage(9, 1))));
    VSIN_Message received;
    ASSERT_TRUE(user->Receive(received, 0xFFFFFFFF));
    EXPECT_EQ(MessageId(received), 9);
    // Read only after message 9 has arrived: frames are handled in order, so the line about the
    // dropped one has been written by then.
    const std::string text = stderrText.Text();
    EXPECT_NE(text.find("NetUser: a frame that does not decode was dropped"), std::string::npos) << text;
}

// ---------------------------------------------------------------------------------------
// The receive queue.

TEST_F(CommServerTest, ReceivedMessagesComeOutByPriority)
{
    auto user = Connected("PEER.LOCAL");
    for (const auto& [id, priority] : {std::pair{1, 5}, {2, 9}, {3, 9}}) {
        ASSERT_TRUE(server_.SendRaw("PEER.LOCAL", Frame(PicMessage(uint16_t(id), uint8_t(priority)))));
    }
    // All three must be queued before the first Receive; with only the first one in, it would come
    // out at once despite its lower priority.
    ASSERT_TRUE(testing::WaitUntil([&] { return user->ReceiveQueueCount() == 3; }));
    std::vector<uint16_t> ids;
    VSIN_Message received;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(user->Receive(received, 0));
        ids.push_back(MessageId(received));
    }
    // The higher priority comes first, and equal priorities keep their order of arrival: 2 before
    // 3, then 1.
    EXPECT_EQ(ids, (std::vector<uint16_t>{2, 3, 1}));
}

TEST_F(CommServerTest, AFullReceiveQueueLeavesLaterFramesUnread)
{
    // Set before the user is created, so that its queue gets the bound of 2.
    testing::ScopedEnvironment capacity("QEL_NETUSER_RECVQUEUE", "2");
    auto user = Connected("PEER.LOCAL");
    // Rising priorities: a frame read ahead of its place would come out first.
    for (uint8_t priority = 1; priority <= 4; ++priority) {
        ASSERT_TRUE(server_.SendRaw("PEER.LOCAL", Frame(PicMessage(priority, priority))));
    }
    std::vector<uint16_t> ids;
    VSIN_Message received;
    for (int i = 0; i < 4; ++i) {
        // Messages 1 and 2 fill the queue. Taking 2 lets 3 in, taking 3 lets 4 in, and taking 4
        // leaves 1 alone. The count is therefore 2 before the first three receives and 1 before
        // the last, and waiting for it keeps a late refill from changing the order.
        const uint32_t queued = i < 3 ? 2u : 1u;
        ASSERT_TRUE(testing::WaitUntil([&] { return user->ReceiveQueueCount() == queued; })) << i;
        ASSERT_TRUE(user->Receive(received, 0));
        ids.push_back(MessageId(received));
    }
    EXPECT_EQ(ids, (std::vector<uint16_t>{2, 3, 4, 1}));
}

TEST_F(CommServerTest, BrokenIsReportedBeforeQueuedMessagesWhichSurviveTheReconnection)
{
    auto user = Connected("PEER.LOCAL");
    ASSERT_TRUE(server_.SendRaw("PEER.LOCAL", Frame(PicMessage(1, 1))));
    ASSERT_TRUE(server_.SendRaw("PEER.LOCAL", Frame(PicMessage(2, 1))));
    ASSERT_TRUE(testing::WaitUntil([&] { return user->ReceiveQueueCount() == 2; }));
    ASSERT_TRUE(server_.Disconnect("PEER.LOCAL"));
    ASSERT_TRUE(WaitBroken(*user));
    VSIN_Message received;
    // The break is reported although two messages are waiting, and the throw takes neither of them
    // out.
    EXPECT_THROW(user->Receive(received, 0), MessagePasser::BrokenConnection);
    EXPECT_EQ(user->ReceiveQueueCount(), 2u);
    // The server must have let go of the name first, or the new connection could be refused as a
    // duplicate.
    ASSERT_TRUE(server_.WaitConnected("PEER.LOCAL", false));
    ASSERT_TRUE(user->Connect(5000));
    for (uint16_t id : {1, 2}) {
        ASSERT_TRUE(user->Receive(received, 0));
        EXPECT_EQ(MessageId(received), id);
    }
}

TEST_F(CommServerTest, MessagesLeftInTheSendQueueGoOutAfterTheReconnection)
{
    auto user = Connected("PEER.LOCAL");
    // Paused so that frames pile up on the client's side.
    server_.PauseReading("PEER.LOCAL");
    // Large frames fill the socket buffers, so the send thread stays in a write and
    // the queue fills behind it.
    uint16_t next = 1;
    // Made once per message, not per try: under ThreadSanitizer a megabyte is slow to make.
    VSIN_Message pending = MessageOfLength(1 << 20, next);
    // Tries to queue one more message without waiting and tells whether the queue is at its
    // capacity. A Timeout only means there was no room just then, so the same message is tried
    // again on the next poll.
    const auto full = [&] {
        try {
            if (user->Send(pending, 0)) {
                // The number goes up only after a successful Send, so next is always the id of the
                // message not yet accepted and the accepted ones run up to next - 1.
                pending = MessageOfLength(1 << 20, ++next);
            }
        } catch (const NetUser::Timeout&) {
        }
        return user->SendQueueCount() == NetUser::kDefaultSendCapacity;
    };
    ASSERT_TRUE(testing::WaitUntil(full, testing::kEndToEndBound));
    ASSERT_TRUE(server_.Disconnect("PEER.LOCAL"));
    ASSERT_TRUE(WaitBroken(*user));
    // Read after the break, when the queue holds exactly what the next connection has to deliver.
    const uint32_t left = user->SendQueueCount();
    ASSERT_GE(left, 1u);
    ASSERT_TRUE(server_.WaitConnected("PEER.LOCAL", false));
    // Frames that arrived over the first connection are on record too; the new ones are counted
    // from here.
    const size_t before = server_.Frames(FrameRecord::Received).size();
    ASSERT_TRUE(user->Connect(5000));
    ASSERT_TRUE(server_.WaitForFrames(FrameRecord::Received, before + left, testing::kEndToEndBound));
    const auto frames = server_.Frames(FrameRecord::Received);
    for (uint32_t i = 0; i < left; ++i) {
        // The messages left are the last ones accepted, oldest first. With next at 10 and 4 left,
        // they are 6, 7, 8 and 9.
        EXPECT_EQ(frames[before + i].bytes, Frame(MessageOfLength(1 << 20, uint16_t(next - left + i)))) << i;
    }
    EXPECT_EQ(user->SendQueueCount(), 0u);
}

// Senders on several threads while the server does not read: writes stop half way and
// frames queue behind them, and each thread's frames must still arrive once, in order.
TEST_F(CommServerTest, FramesFromSeveralThreadsArriveOnceAndInEachThreadsOrder)
{
    auto user = Connected("PEER.LOCAL");
    constexpr int kThreads = 4;
    constexpr int kFrames = 40;
    // Every fifth frame is large enough to leave a write unfinished.
    const auto message = [](int thread, int seq) {
        // Unique over all threads: message 7 of thread 2 gets the id 2007.
        const auto id = uint16_t(thread * 1000 + seq);
        return seq % 5 == 2 ? MessageOfLength(1 << 18, id) : PicMessage(id, 1);
    };
    // Maps the exact bytes of each expected frame to its thread and place. A frame mixed from two
    // writes, or cut short, matches no entry.
    std::map<std::string, std::pair<int, int>> sender;
    for (int thread = 0; thread < kThreads; ++thread) {
        for (int seq = 0; seq < kFrames; ++seq) {
            sender.emplace(Frame(message(thread, seq)), std::pair{thread, seq});
        }
    }
    server_.PauseReading("PEER.LOCAL");
    std::atomic<int> finished{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> senders;
    for (int thread = 0; thread < kThreads; ++thread) {
        senders.emplace_back([&, thread] {
            for (int seq = 0; seq < kFrames; ++seq) {
                try {
                    // Failures are counted and checked after the join. The catch also keeps an
                    // exception from leaving the thread, which would end the process.
                    if (!user->Send(message(thread, seq), 0xFFFFFFFF)) {
                        ++refused;
                    }
                } catch (...) {
                    ++refused;
                }
            }
            ++finished;
        });
    }
    // The result is not checked: the senders may all finish before the queue is full, and reading
    // resumes in either case.
    testing::WaitUntil(
        [&] { return user->SendQueueCount() == NetUser::kDefaultSendCapacity || finished.load() == kThreads; });
    server_.ResumeReading("PEER.LOCAL");
    for (std::thread& t : senders) {
        t.join();
    }
    EXPECT_EQ(refused.load(), 0);
    ASSERT_TRUE(server_.WaitForFrames(FrameRecord::Received, kThreads * kFrames, testing::kEndToEndBound));
    const auto frames = server_.Frames(FrameRecord::Received);
    // The wait ends once 160 frames are in; the exact count shows that none was sent twice.
    EXPECT_EQ(frames.size(), size_t(kThreads * kFrames));
    std::vector<int> next(kThreads, 0);
    for (size_t i = 0; i < frames.size(); ++i) {
        const auto it = sender.find(frames[i].bytes);
        ASSERT_NE(it, sender.end()) << "frame " << i << " is none that was sent";
        const auto [thread, seq] = it->second;
        EXPECT_EQ(seq, next[thread]) << "frame " << i << " of thread " << thread;
        // Set from the frame just seen instead of counted up, so one missing frame is reported
        // once and not again for each frame after it.
        next[thread] = seq + 1;
    }
    EXPECT_EQ(next, std::vector<int>(kThreads, kFrames));
}

// Device workers answer one node at once: what they write meets on one connection.
TEST_F(CommServerTest, AnswersWrittenFromSeveralThreadsArriveWholeOnceAndInEachThreadsOrder)
{
    auto user = Connected("PEER.LOCAL");
    constexpr int kThreads = 4;
    constexpr int kFrames = 40;
    // Every fifth frame is larger than the socket takes at once, so a send is under way
    // while the others write. One priority for all, so the node's queue keeps their order.
    const auto frame = [](int thread, int seq) {
        const auto id = uint16_t(thread * 1000 + seq);
        return Frame(seq % 5 == 2 ? MessageOfLength(1 << 18, id) : PicMessage(id, 3));
    };
    std::atomic<int> refused{0};
    std::vector<std::thread> writers;
    for (int thread = 0; thread < kThreads; ++thread) {
        writers.emplace_back([&, thread] {
            for (int seq = 0; seq < kFrames; ++seq) {
                // SendRaw's result is added to an atomic, since the writers run side by side; the
                // sum must be zero in the end.
                refused += server_.SendRaw("PEER.LOCAL", frame(thread, seq)) ? 0 : 1;
            }
        });
    }
    std::vector<int> next(kThreads, 0);
    // Receiving starts while the writers are still at work, so the client's queue is emptied as
    // they fill it. They are joined only after all 160 messages are in.
    for (int i = 0; i < kThreads * kFrames; ++i) {
        VSIN_Message received;
        ASSERT_TRUE(user->Receive(received, uint32_t(testing::kEndToEndBound.count()))) << i;
        const int id = MessageId(received);
        // Checked first because the thread number taken from the id is used as an index: 3012 is
        // message 12 of thread 3.
        ASSERT_LT(id / 1000, kThreads) << i;
        EXPECT_EQ(id % 1000, next[size_t(id / 1000)]) << "message " << i;
        next[size_t(id / 1000)] = id % 1000 + 1;
    }
    for (std::thread& t : writers) {
        t.join();
    }
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(next, std::vector<int>(kThreads, kFrames));
}

TEST_F(CommServerTest, MessagesQueuedBeforeTheConnectionAreSentOnceItIsMade)
{
    NetUser user("PEER.LOCAL");
    // Send accepts messages before any connection exists, and with a time-out of 0 they go
    // straight into the queue.
    ASSERT_TRUE(user.Send(PicMessage(31, 1), 0));
    ASSERT_TRUE(user.Send(PicMessage(32, 1), 0));
    ASSERT_TRUE(user.Connect(0));
    ASSERT_TRUE(server_.WaitForFrames(FrameRecord::Received, 2));
    // Both have the same priority, so they must leave in the order they were queued.
    const auto frames = server_.Frames(FrameRecord::Received);
    EXPECT_EQ(frames[0].bytes, Frame(PicMessage(31, 1)));
    EXPECT_EQ(frames[1].bytes, Frame(PicMessage(32, 1)));
    EXPECT_EQ(user.SendQueueCount(), 0u);
}

TEST_F(CommServerTest, DisconnectClosesAndLaterCallsReportBroken)
{
    auto user = Connected("PEER.LOCAL");
    EXPECT_TRUE(user->Disconnect(0xFFFFFFFF));
    EXPECT_TRUE(server_.WaitConnected("PEER.LOCAL", false));
    // Even with an endless time-out the call throws at once; waiting would never end, as nothing
    // reconnects by itself.
    EXPECT_THROW(user->Send(PicMessage(1, 1), 0xFFFFFFFF), MessagePasser::BrokenConnection);
    VSIN_Message received;
    EXPECT_THROW(user->Receive(received, 0xFFFFFFFF), MessagePasser::BrokenConnection);
}

TEST_F(CommServerTest, DestroyingAConnectedUserClosesItsConnection)
{
    auto user = Connected("PEER.LOCAL");
    // There is no Disconnect before this: the destructor alone has to close the connection so that
    // the server sees it go.
    user.reset();
    EXPECT_TRUE(server_.WaitConnected("PEER.LOCAL", false));
}

} // namespace
} // namespace commservertest
