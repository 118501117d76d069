/*
 * Checks the debug-log spy server and its console couriers by sending hand-made binary messages
 * and comparing whole answers with expected ones. Requests take three routes: straight to the
 * "SpyServer" task through Ask, into a SpyReportHandler called on the test's own thread, or framed
 * through a real socket or pipe with Exchange. Behind all three stands the spy server's registry,
 * which maps library keys to function tokens, so the order of registrations and removals within a
 * test decides the answers. The task is found by name throughout the process, so each test stops
 * its server before the next one starts another.
 */
#include "qodl/SpyServer.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QodlTestSupport.h"
#include "messaging/Channel.h"
#include "messaging/ChannelAddress.h"
#include "messaging/IPCConnection.h"
#include "messaging/IPCSRRMessage.h"
#include "qodl/DbgBaseMsg.h"
#include "qodl/DiagServerTable.h"
#include "qodl/QODebug.h"
#include "qodl/QODiagnostic.h"
#include "qodl/qodl.h"
#include "testing/BoundPort.h"
#include "testing/Concat.h"
#include "testing/FreePort.h"
#include "testing/StderrCapture.h"
#include "testing/Wait.h"
#include "tools/utils/Win32IO.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// ---- hand-made debug-log buffers ----

void PutWord(Bytes& b, size_t at, uint32_t v)
{
    // The lowest byte goes first whatever the host's byte order: 593 (0x251) is stored as 51 02 00
    // 00.
    for (int i = 0; i < 4; ++i) {
        b[at + i] = uint8_t(v >> (8 * i));
    }
}

// Writes no terminator and does not grow the buffer. The caller sizes the buffer first and relies
// on its zero filling to end the text.
void PutText(Bytes& b, size_t at, const std::string& text)
{
    std::memcpy(b.data() + at, text.data(), text.size());
}

// A zero-filled buffer with its header; a text kind gets its text at 588.
Bytes Message(uint8_t sender, uint8_t kind, const std::string& text = std::string(), bool hasText = false)
{
    // 593 is the size of a message without text. Text starts at 588, so adding its length leaves
    // five zero bytes behind it: "srr\n" makes 597 bytes, with text at 588 to 591 and zeros at 592
    // to 596.
    const size_t total = hasText ? 593 + text.size() : 593;
    Bytes b(total, 0);
    b[0] = sender;
    b[1] = kind;
    PutWord(b, 4, uint32_t(total));
    if (hasText) {
        PutText(b, 588, text);
    }
    return b;
}

Bytes CommandResp(const std::string& text)
{
    return Message(0, 13, text, true);
}
Bytes ErrorResp(const std::string& text)
{
    return Message(0, 10, text, true);
}
// The status is a word at offset 8, the place where requests carry their key. The tests expect 1
// for a registration or removal that took effect and 0 for one that did not.
Bytes RegStatResp(uint32_t status)
{
    Bytes b = Message(1, 11);
    PutWord(b, 8, status);
    return b;
}
// The token sits at offset 40, the same place as in RegisterRqst, so a look-up can be checked
// against the number that was registered. Token 0 is the answer for a key that is not registered.
Bytes CBResp(uint32_t token)
{
    Bytes b = Message(4, 14);
    PutWord(b, 40, token);
    return b;
}
// The key field runs from offset 8 up to the token or code at 40. A key of 31 characters therefore
// still has a zero byte after it, at 39.
Bytes Keyed(uint8_t sender, uint8_t kind, const std::string& key)
{
    Bytes b = Message(sender, kind);
    PutText(b, 8, key);
    return b;
}
Bytes RegisterRqst(const std::string& key, uint32_t token)
{
    Bytes b = Keyed(1, 1, key);
    PutWord(b, 40, token);
    return b;
}
// Fixed fields follow each other: key at 8, code at 40, option name at 41, argument at 73. The
// option has 32 bytes including its terminator. The buffer grows by the argument's length, though
// the argument starts far before 588, so an argument of "a b" gives 596 bytes with zeros after
// offset 75.
Bytes CommandRqst(const std::string& key, uint8_t code, const std::string& option, const std::string& argument)
{
    Bytes b(593 + argument.size(), 0);
    b[0] = 4;
    b[1] = 5;
    PutWord(b, 4, uint32_t(b.size()));
    PutText(b, 8, key);
    b[40] = code;
    PutText(b, 41, option);
    PutText(b, 73, argument);
    return b;
}

// Used for failure output only; replacing each unprintable byte with a dot keeps offsets readable,
// since one byte stays one character.
std::string Printable(const Bytes& b)
{
    std::string out;
    for (uint8_t c : b) {
        out += (c >= 32 && c < 127) ? char(c) : '.';
    }
    return out;
}

// The text of a CommandResp or ErrorResp.
std::string AnswerText(const Bytes& b)
{
    // The size check keeps the subtraction below from wrapping around, and strnlen stops at the
    // end of the buffer if the text has no terminator. A short answer yields a marker string, so
    // the comparison fails with something readable.
    if (b.size() < 593) {
        return "<short answer>";
    }
    const char* text = reinterpret_cast<const char*>(b.data() + 588);
    return std::string(text, strnlen(text, b.size() - 588));
}

// One exchange from the calling thread with a task of this process.
Bytes Ask(const QOString& task, const Bytes& request)
{
    // The task is looked up anew for each exchange, so a server restarted under the same name is
    // found. The wait has no time limit: a server that never replies hangs the test instead of
    // failing it.
    Channel channel(SRR::LookupTask(task));
    char* reply = nullptr;
    uint32_t length = 0;
    channel.SendData(request.data(), uint32_t(request.size()), reply, length, SRR::Infinite);
    Bytes answer(reply, reply + length);
    // The reply buffer belongs to the caller, so it is copied into the vector and then released
    // here.
    delete[] reply;
    return answer;
}

void StopThread(IRefPtr<SRRThread>& thread)
{
    // Accepts an empty reference, so it can run after a test has already stopped its thread.
    // Clearing the reference after the wait drops this holder's share of the thread object; raw
    // pointers to it must not be used afterwards.
    if (thread) {
        thread->SignalStop();
        EXPECT_TRUE(thread->Wait(20000));
        thread = nullptr;
    }
}

// ---- command functions the tests register ----

bool EchoCommand(DiagCommand& command)
{
    // Puts every field it received into the result, so that one string comparison shows whether
    // code, option and argument were all decoded from the right offsets.
    command.result = "code=" + NumberToText(int32_t(command.code)) + " opt=" + command.optionName +
                     " arg=" + command.argument;
    return true;
}

bool ThrowingCommand(DiagCommand&)
{
    throw QODbgExc("table exploded");
}

// Throws something that is not an exception class, to show that the courier also turns a thrown
// int into an answer rather than letting it escape.
bool AlienCommand(DiagCommand&)
{
    throw 42;
}

// ---- the spy server on its own ----

class SpyServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        auto* spy = new QODL::SpyServerThread();
        // The counted reference is taken before Start, so the object is held for as long as the
        // thread runs. No channel address is passed, so these tests talk to the server by task
        // name alone.
        spy_ = spy;
        spy->Start();
    }
    void TearDown() override { StopThread(spy_); }

    Bytes AskSpy(const Bytes& request) { return Ask("SpyServer", request); }

    IRefPtr<SRRThread> spy_;
};

TEST_F(SpyServerTest, RegistryAnswersInOrder)
{
    struct Step
    {
        Bytes request;
        Bytes answer;
    };
    // The steps share one registry and depend on their order. A second "srr" is refused with 0 and
    // leaves the first token in place, so the look-up still gives 5, not 6. After "srr" is removed
    // and registered again it is listed behind "alpha", which shows that the list follows
    // registration order and not the alphabet or the first use of a key.
    const Step steps[] = {
        {Message(4, 4), CommandResp("")},
        {RegisterRqst("srr", 5), RegStatResp(1)},
        {RegisterRqst("srr", 6), RegStatResp(0)},
        {RegisterRqst("alpha", 7), RegStatResp(1)},
        {Message(4, 4), CommandResp("srr\nalpha\n")},
        {Keyed(4, 6, "srr"), CBResp(5)},
        {Keyed(4, 6, "alpha"), CBResp(7)},
        {Keyed(4, 6, "nokey"), CBResp(0)},
        {Keyed(4, 2, "srr"), RegStatResp(1)},
        {Keyed(4, 2, "srr"), RegStatResp(0)},
        {Keyed(4, 6, "srr"), CBResp(0)},
        {RegisterRqst("srr", 8), RegStatResp(1)},
        {Message(4, 4), CommandResp("alpha\nsrr\n")},
    };
    int index = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE("step " + std::to_string(index++) + ": " + Printable(step.request).substr(0, 48));
        const Bytes answer = AskSpy(step.request);
        EXPECT_EQ(answer, step.answer) << Printable(answer);
    }
}

TEST_F(SpyServerTest, LongestKeyIsServed)
{
    // 31 characters fill offsets 8 to 38 and leave one zero at 39, right before the token. One
    // character more would remove the terminator between key and token.
    EXPECT_EQ(AskSpy(RegisterRqst(std::string(31, 'k'), 3)), RegStatResp(1));
    EXPECT_EQ(AskSpy(Message(4, 4)), CommandResp(testing::Concat({std::string(31, 'k'), "\n"})));
    EXPECT_EQ(AskSpy(Keyed(4, 6, std::string(31, 'k'))), CBResp(3));
}

TEST_F(SpyServerTest, PostedRegistrationNeedsNoAnswer)
{
    Channel channel(SRR::LookupTask(QOString("SpyServer")));
    const Bytes request = RegisterRqst("posted", 9);
    // Nothing is waited for after the post. The list request that follows goes to the same
    // mailbox, and its answer containing "posted" shows that the registration was handled first.
    channel.PostData(request.data(), uint32_t(request.size()));
    EXPECT_EQ(AskSpy(Message(4, 4)), CommandResp("posted\n"));
}

TEST_F(SpyServerTest, OtherKindsAreReportedAndAnswered)
{
    testing::StderrCapture capture;
    const Bytes requests[] = {Message(2, 3), Message(0, 9), Message(1, 0, "text", true)};
    for (const Bytes& request : requests) {
        EXPECT_EQ(AnswerText(AskSpy(request)), "SpyServer ERROR2:  Unknown message received");
    }
    // Not a debug-log message at all.
    const Bytes garbage(10, 0x55);
    EXPECT_EQ(AnswerText(AskSpy(garbage)), "SpyServer ERROR2:  Unknown message received");
    const std::string text = capture.Text();
    // Counts the lines on stderr: three from the loop and one from the garbage buffer make four.
    // Searching on from at + 1 finds each occurrence once.
    size_t lines = 0;
    for (size_t at = text.find("SpyServer ERROR2:  Unknown message received\n"); at != std::string::npos;
         at = text.find("SpyServer ERROR2:  Unknown message received\n", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 4u) << text;
    // The server still serves.
    EXPECT_EQ(AskSpy(Message(4, 4)), CommandResp(""));
}

TEST(SpyServerLifetime, StopEndsTheServerAndTheNameIsFreeAgain)
{
    // The second round repeats the same registration and expects 1 again. That holds only if the
    // first server gave up its task name and its registry did not live on.
    for (int round = 0; round < 2; ++round) {
        auto* spy = new QODL::SpyServerThread(static_cast<const ChannelAddress*>(nullptr));
        IRefPtr<SRRThread> held(spy);
        spy->Start();
        EXPECT_EQ(spy->Listener(), nullptr);
        EXPECT_EQ(Ask("SpyServer", RegisterRqst("srr", 1)), RegStatResp(1));
        StopThread(held);
    }
}

// ---- what a courier answers ----

class CourierAnswerTest : public SpyServerTest
{
protected:
    Bytes Handle(const Bytes& request)
    {
        // The handler is made on the first call, when SetUp has already started the spy server,
        // because its constructor takes that task's address. It is then kept for the rest of the
        // test, so later calls also show that an earlier refusal did not upset it.
        if (!handler_) {
            handler_ = std::make_unique<QODL::SpyReportHandler>(SRR::LookupTask(QOString("SpyServer")));
        }
        Bytes answer = handler_->handleRequest(request.data(), request.size());
        return answer;
    }
    void Register(const std::string& key, DiagCommandFunction function)
    {
        // A fatal assertion leaves only this helper, not the calling test. The token stands for
        // the function: the courier asks the spy server for it by key and then calls that function
        // in this process.
        ASSERT_EQ(AskSpy(RegisterRqst(key, QODL::CommandFunctionToken(function))), RegStatResp(1));
    }

    std::unique_ptr<QODL::SpyReportHandler> handler_;
};

// Works on its own copy and changes only the length field, not the number of bytes, so the two can
// be made to disagree.
Bytes WithLengthField(Bytes b, uint32_t length)
{
    PutWord(b, 4, length);
    return b;
}

TEST_F(CourierAnswerTest, RefusalsAndUnknownKinds)
{
    const std::string illegal = "Illegally formatted QODL message";
    const std::string unknown = "SRH::handleRequest: Unknown Message Type";
    Bytes kind200 = Message(4, 4);
    kind200[1] = 200;
    Bytes kind15 = Message(4, 4);
    kind15[1] = 15;
    struct Case
    {
        const char* name;
        Bytes request;
        std::string answer;
    };
    const Bytes who = Message(4, 4);
    // The table has two groups. A kind out of range, fewer than 593 bytes, or a length field that
    // is below 593 or above the real size is refused as badly formed. The second group is well
    // formed but of kinds a console may not send, and gets the other text. 592 and 594 sit one
    // step to either side of the smallest valid length.
    const Case cases[] = {
        {"kind 200", kind200, illegal},
        {"kind 15", kind15, illegal},
        {"empty", Bytes(), illegal},
        {"header only", Bytes(who.begin(), who.begin() + 8), illegal},
        {"592 bytes", Bytes(who.begin(), who.begin() + 592), illegal},
        {"length field 592", WithLengthField(Message(4, 4), 592), illegal},
        {"length field beyond the bytes", WithLengthField(Message(4, 4), 594), illegal},
        {"length field 0", WithLengthField(Message(4, 4), 0), illegal},
        {"RegStatResp (11)", RegStatResp(1), unknown},
        {"DeregisterRqst", Keyed(4, 2, "srr"), unknown},
        {"RegisterRqst", RegisterRqst("evil", 1), unknown},
        {"CBRqst", Keyed(4, 6, "srr"), unknown},
        {"WorkRqst", Message(2, 3), unknown},
        {"CBResp", CBResp(1), unknown},
    };
    Register("srr", EchoCommand);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Handle(c.request), ErrorResp(c.answer));
    }
    // Neither the console's deregistration nor its registration reached the registry.
    EXPECT_EQ(Handle(Message(4, 4)), CommandResp("srr\n"));
}

TEST_F(CourierAnswerTest, WhoWithNothingRegisteredIsEmpty)
{
    EXPECT_EQ(Handle(Message(4, 4)), CommandResp(""));
    // A longer buffer than its length field says is read up to the field.
    Bytes padded = Message(4, 4);
    // The buffer has 700 bytes while its length field still says 593, so the 107 bytes of 0xEE lie
    // outside the message and must not change the answer.
    padded.resize(700, 0xEE);
    EXPECT_EQ(Handle(padded), CommandResp(""));
}

TEST_F(CourierAnswerTest, CommandsReachTheRegisteredFunction)
{
    Register("echo", EchoCommand);
    Register("thrower", ThrowingCommand);
    Register("alien", AlienCommand);
    struct Case
    {
        Bytes request;
        std::string answer;
    };
    const std::string longArgument(515, 'x');
    Bytes unterminated = CommandRqst("echo", 2, "opt", "");
    unterminated.resize(700, 'x');
    // Overwrites everything from the argument's start to the end of the buffer, so no zero byte
    // ends the argument. Reading must then stop at the fixed limit: offsets 73 to 587 are 588 - 73
    // = 515 characters, the length of longArgument. The length field is raised to 700 so that the
    // message still counts as well formed.
    std::memset(unterminated.data() + 73, 'x', 700 - 73);
    PutWord(unterminated, 4, 700);
    // A missing library and a throwing function are both answered with CommandResp, not ErrorResp.
    // A QODbgExc passes its own text on, while the thrown int is reported with a fixed one.
    const Case cases[] = {
        {CommandRqst("nosuch", 3, "interface", ""), "No such library registered"},
        {CommandRqst("echo", 3, "interface", "a b"), "code=3 opt=interface arg=a b"},
        {CommandRqst("echo", 0, "", ""), "code=0 opt= arg="},
        // The argument runs to offset 587 at most.
        {unterminated, "code=2 opt=opt arg=" + longArgument},
        {CommandRqst("thrower", 3, "update", ""), "table exploded"},
        {CommandRqst("alien", 3, "update", ""), "Unknown callback error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer.substr(0, 40));
        EXPECT_EQ(Handle(c.request), CommandResp(c.answer));
    }
}

// The spy server's stop event while SrrTableThroughTheConsole runs.
HANDLE g_spyStop = nullptr;

// The courier's look-up of the function has just woken the spy server: its row says
// RECV_BLOCKED only once it is back in its receive wait.
bool SrrStatusOnceTheSpyWaits(DiagCommand& command)
{
    MailboxRef spy = SRR::Registry().FindByName(QOString("SpyServer"));
    // Two conditions are awaited in order: first the server's thread blocks on its stop event,
    // then its mailbox row shows the state. If either fails, the result carries an explanation,
    // which makes the caller's comparison fail with a readable text.
    if (!spy || !testing::WaitUntilBlocked(g_spyStop) ||
        !testing::WaitUntil([&] { return spy->State() == RECV_BLOCKED; })) {
        command.result = "the spy server never went back to its receive wait";
        return true;
    }
    return QODL::SrrStatusCommand(command);
}

TEST_F(CourierAnswerTest, SrrTableThroughTheConsole)
{
    QODL::SRRStatusCallbackTable table;
    // Set before the command is registered, hence before it can run. A command function receives
    // nothing but its DiagCommand, so the handle has to reach it through the global.
    g_spyStop = spy_->StopList()[0]->GetHandle();
    Register("srr", SrrStatusOnceTheSpyWaits);
    // The answer starts with the number of columns, 7, and the second line names those seven,
    // separated by tabs. Code 2 with "update" is answered with "error", whereas code 3 with the
    // same option returns the rows.
    EXPECT_EQ(Handle(CommandRqst("srr", 3, "interface", "")),
              CommandResp("7\t0\nMailbox Address\tTask Name\tState\tTotal Sent\tTotal Rec'd\tRecv Q Size\t"
                          "Block On Address\n"));
    EXPECT_EQ(Handle(CommandRqst("srr", 2, "update", "")), CommandResp("error"));
    const std::string rows = AnswerText(Handle(CommandRqst("srr", 3, "update", "")));
    EXPECT_NE(rows.find("\tSpyServer\tRECV_BLOCKED\t"), std::string::npos) << rows;
}

// A stand-in report server: keeps what it got and answers as the real one would.
class FakeReportServer : public SRRThread
{
public:
    FakeReportServer() : SRRThread("ReportServer") {}

    std::vector<Bytes> Received() const
    {
        // The test's thread reads while the server's thread may append, so the list is copied
        // under the lock.
        std::lock_guard<std::mutex> guard(lock_);
        return received_;
    }

protected:
    DWORD Body() override
    {
        Channel mailbox;
        for (;;) {
            TaskAddress sender{};
            char* data = nullptr;
            uint32_t length = 0;
            try {
                // The wait has no time limit; a stop request ends it by throwing QOShutdown, which
                // is the loop's only regular way out.
                mailbox.ReceiveData(sender, data, length, SRR::Infinite);
            } catch (const QOShutdown&) {
                return 0;
            }
            Bytes request(data, data + length);
            delete[] data;
            {
                // The request is stored before the reply goes out. Once Handle has returned in the
                // test, its request is therefore sure to be in Received().
                std::lock_guard<std::mutex> guard(lock_);
                received_.push_back(request);
            }
            // Kind 0, a report, is acknowledged with kind 9; other requests get a text answer. The
            // size check comes first because a request may be too short to have a kind byte.
            const Bytes answer = request.size() > 1 && request[1] == 0 ? Message(0, 9) : CommandResp("status");
            mailbox.ReplyData(sender, answer.data(), uint32_t(answer.size()));
        }
    }

private:
    mutable std::mutex lock_;
    std::vector<Bytes> received_;
};

TEST_F(CourierAnswerTest, ReportAndWorkerRequestsGoToTheReportServer)
{
    auto* report = new FakeReportServer;
    IRefPtr<SRRThread> held(report);
    report->Start();

    // The five letters of "hello" fill offsets 588 to 592 exactly, so the buffer is extended to
    // 598 bytes to leave zeros behind them, and the length field is raised to match.
    Bytes echo = Keyed(4, 0, "con");
    echo.resize(598, 0);
    PutWord(echo, 4, 598);
    PutText(echo, 588, "hello");
    Bytes file = Message(4, 7);
    file[8] = 0;
    PutText(file, 9, "x.log");
    Bytes socket = Message(4, 8);
    socket[8] = 1;
    PutText(socket, 9, "localhost");
    // The port is stored low byte first at 270 and 271: 0x23 * 256 + 0x28 = 8960 + 40 = 9000.
    socket[270] = 0x28; // 9000
    socket[271] = 0x23;

    EXPECT_EQ(Handle(echo), Message(0, 9));
    EXPECT_EQ(Handle(file), CommandResp("status"));
    EXPECT_EQ(Handle(socket), CommandResp("status"));

    const std::vector<Bytes> got = report->Received();
    ASSERT_EQ(got.size(), 3u);
    // The echo is a library's report of the console's key and text.
    Bytes expectedEcho = echo;
    // Only the sender byte differs from what the console sent: the courier passes 4 on as 1 and
    // leaves the remaining bytes alone.
    expectedEcho[0] = 1;
    EXPECT_EQ(got[0], expectedEcho) << Printable(got[0]);
    // The worker requests carry the console's fields at their offsets.
    ASSERT_GE(got[1].size(), 593u);
    EXPECT_EQ(got[1][1], 7);
    EXPECT_EQ(got[1][8], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got[1].data() + 9)), "x.log");
    ASSERT_GE(got[2].size(), 593u);
    EXPECT_EQ(got[2][1], 8);
    EXPECT_EQ(got[2][8], 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got[2].data() + 9)), "localhost");
    EXPECT_EQ(got[2][270] | (got[2][271] << 8), 9000);

    handler_.reset();
    StopThread(held);
}

TEST_F(CourierAnswerTest, ForwardingFailureIsWrittenAndThrown)
{
    testing::StderrCapture capture;
    Bytes file = Message(4, 7);
    PutText(file, 9, "x.log");
    // No report server runs in this fixture, so the file request finds no target mailbox. The
    // courier writes the error to stderr and also throws it on to its caller, instead of
    // answering.
    EXPECT_THROW(Handle(file), QOXmsg);
    EXPECT_NE(capture.Text().find("SpyReportHandler handle_file_req ERROR 1:SRR: target mailbox not found\n"),
              std::string::npos)
        << capture.Text();
    // Requests for the spy server still work.
    EXPECT_EQ(Handle(Message(4, 4)), CommandResp(""));
}

// ---- decoding a received frame ----

Bytes Frame(const Bytes& data, uint32_t sendType = 0)
{
    SRRMessage message;
    message.sendType = sendType;
    message.length = uint32_t(data.size());
    message.capacity = message.length;
    // The cast is needed because the message structure holds a plain pointer. The caller's bytes
    // are only lent while the frame is built, and the finished frame is copied out before its
    // buffer is freed.
    message.data = const_cast<uint8_t*>(data.data());
    uint32_t total = 0;
    std::unique_ptr<char[]> frame = BuildSRRMessage(message, nullptr, total);
    return Bytes(frame.get(), frame.get() + total);
}

TEST(ConsoleDecoding, FramesAndTheirRequests)
{
    using QODL::ConsoleDecode;
    Bytes noMagic = Frame(Message(4, 4));
    noMagic[0] = 'X';
    Bytes claimsMore = Frame(Message(4, 4));
    // Raises the data length in the frame header to 594 while only 593 data bytes follow.
    PutWord(claimsMore, 24, 594);
    const Bytes whole = Frame(Message(4, 4));
    const Bytes shortHeader(whole.begin(), whole.begin() + 63);
    const Bytes shortData(whole.begin(), whole.end() - 1);

    EXPECT_EQ(QODL::DecodeConsoleFrame(noMagic.data(), noMagic.size()).outcome, ConsoleDecode::NotSRR);
    EXPECT_EQ(QODL::DecodeConsoleFrame(claimsMore.data(), claimsMore.size()).outcome, ConsoleDecode::NotSRR);
    EXPECT_EQ(QODL::DecodeConsoleFrame(shortHeader.data(), shortHeader.size()).outcome, ConsoleDecode::NotSRR);
    EXPECT_EQ(QODL::DecodeConsoleFrame(shortData.data(), shortData.size()).outcome, ConsoleDecode::NotSRR);
    EXPECT_EQ(QODL::DecodeConsoleFrame(nullptr, 0).outcome, ConsoleDecode::NotSRR);
    EXPECT_EQ(QODL::DecodeConsoleFrame(whole.data(), whole.size()).outcome, ConsoleDecode::Request);

    // A complete frame without data passes the framing check and is refused one level further in.
    // NotSRR thus means that the frame itself is bad, while Refused comes with a text to send
    // back.
    const Bytes empty = Frame(Bytes());
    ConsoleDecode none = QODL::DecodeConsoleFrame(empty.data(), empty.size());
    EXPECT_EQ(none.outcome, ConsoleDecode::Refused);
    EXPECT_EQ(none.refusal, "Illegally formatted QODL message");

    const Bytes command = Frame(CommandRqst("srr", 3, "interface", "all rows"));
    ConsoleDecode decoded = QODL::DecodeConsoleFrame(command.data(), command.size());
    ASSERT_EQ(decoded.outcome, ConsoleDecode::Request);
    EXPECT_EQ(decoded.request.kind, 5);
    EXPECT_EQ(decoded.request.key, "srr");
    EXPECT_EQ(decoded.request.code, 3);
    EXPECT_EQ(decoded.request.optionName, "interface");
    EXPECT_EQ(decoded.request.argument, "all rows");

    Bytes socket = Message(4, 8);
    socket[8] = 0;
    // The host must be written before the port, since 300 letters from offset 9 run over 270 and
    // 271. With the port put in afterwards, the host ends where the port begins: 270 - 9 = 261
    // letters.
    PutText(socket, 9, std::string(300, 'h')); // runs into the port field
    socket[270] = 0x88;
    socket[271] = 0x13;
    const Bytes socketFrame = Frame(socket);
    decoded = QODL::DecodeConsoleFrame(socketFrame.data(), socketFrame.size());
    ASSERT_EQ(decoded.outcome, ConsoleDecode::Request);
    EXPECT_EQ(decoded.request.host, QOString(std::string(261, 'h').c_str()));
    EXPECT_EQ(decoded.request.port, 0x1388);

    const Bytes unknownFrame = Frame(RegStatResp(1));
    decoded = QODL::DecodeConsoleFrame(unknownFrame.data(), unknownFrame.size());
    EXPECT_EQ(decoded.outcome, ConsoleDecode::Refused);
    EXPECT_EQ(decoded.refusal, "SRH::handleRequest: Unknown Message Type");
}

// ---- the listeners ----

Bytes Exchange(IPCConnection& connection, const Bytes& request, DWORD timeout = 20000)
{
    const Bytes frame = Frame(request);
    std::unique_ptr<char[]> answer;
    uint32_t length = 0;
    // Transact needs a set of events to wait on besides the connection. This one is never
    // signalled, so only an answer or the timeout ends the wait.
    Win32::Event stop(Win32::Event::ManualReset);
    Win32::SyncVector waits;
    waits.Append(&stop);
    connection.Transact(reinterpret_cast<const char*>(frame.data()), uint32_t(frame.size()), answer, length, waits,
                        timeout);
    // Completeness is checked before the header is skipped and the data length read from it. This
    // function returns a value, so it records the failure and hands back empty bytes, which then
    // match no expected message.
    if (!IsCompleteSRRMessage(answer.get(), length)) {
        ADD_FAILURE() << "answer is not an SRR message";
        return Bytes();
    }
    const uint8_t* data = reinterpret_cast<const uint8_t*>(answer.get()) + kSRRHeaderLength;
    return Bytes(data, data + SRRMessageDataLength(answer.get()));
}

TEST(DebugListeners, SocketFormListensOnLoopbackAndAnswers)
{
    // Port 0 lets the system choose a free port; the client below gets the real number from the
    // listener.
    auto* spy = new QODL::SpyServerThread(MakeSocketChannelAddress(0x7F000001, 0));
    IRefPtr<SRRThread> held(spy);
    spy->Start();
    auto* listener = dynamic_cast<SocketServer*>(spy->Listener());
    ASSERT_NE(listener, nullptr);
    EXPECT_EQ(listener->LocalAddress().HostAddress(), 0x7F000001u);
    ASSERT_NE(listener->Port(), 0);
    EXPECT_EQ(listener->Name(), "DbgCourier");

    EXPECT_EQ(Ask("SpyServer", RegisterRqst("srr", QODL::CommandFunctionToken(EchoCommand))), RegStatResp(1));
    SocketConnection client(MakeSocketChannelAddress(0x7F000001, listener->Port()));
    EXPECT_EQ(Exchange(client, Message(4, 4)), CommandResp("srr\n"));
    Bytes kind200 = Message(4, 4);
    kind200[1] = 200;
    // The next command goes over the same connection, so a refused message must be answered
    // without the connection being closed.
    EXPECT_EQ(Exchange(client, kind200), ErrorResp("Illegally formatted QODL message"));
    EXPECT_EQ(Exchange(client, CommandRqst("srr", 3, "x", "y")), CommandResp("code=3 opt=x arg=y"));
    EXPECT_EQ(Exchange(client, Keyed(4, 2, "srr")), ErrorResp("SRH::handleRequest: Unknown Message Type"));
    StopThread(held);
}

// A console-port client that writes exact bytes and sees when the process closes it.
class RawPeer
{
public:
    explicit RawPeer(uint16_t port)
        : sockets_(Win32::WinSockData::Instance()), socket_(::socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ~RawPeer() { closesocket(socket_); }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    void Write(const std::string& bytes)
    {
        // Writes exactly these bytes, without frame or length, so a test can stop in the middle of
        // a header.
        EXPECT_EQ(::send(socket_, bytes.data(), int(bytes.size()), 0), int(bytes.size()));
    }
    // True once the process closed the connection, unanswered, within the bound.
    bool ClosedUnanswered()
    {
        bool closed = false;
        const bool ended = testing::WaitUntil([&] {
            // The set is rebuilt on every attempt because select overwrites it. The zero timeout
            // makes each attempt a mere poll, leaving the waiting to WaitUntil.
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(socket_, &readable);
            timeval none{0, 0};
            if (select(0, &readable, nullptr, nullptr, &none) <= 0) {
                return false;
            }
            char byte = 0;
            // A result of 0 or an error means that the other side closed; receiving a byte means
            // that it answered, and the method then returns false.
            closed = ::recv(socket_, &byte, 1, 0) <= 0;
            return true;
        });
        return ended && closed;
    }

private:
    // Declared before the socket because members are initialised in order of declaration, and
    // Winsock must be started before a socket can be made. On destruction the socket is closed
    // first for the same reason.
    IRefPtr<Win32::WinSockData> sockets_;
    SOCKET socket_;
};

TEST(DebugListeners, IdleConnectionsAndAnOversizedFrameAreClosedAndAConsoleIsAnsweredMeanwhile)
{
    // The request bound made short, so the test waits little for it.
    IPCServerTimings timings;
    timings.courierReceive = 200;
    IPCServerTimings::SetForTesting(timings);
    // Restores the normal timings however the test is left, including through a failed ASSERT. It
    // is declared before the server's reference, so it is destroyed after it.
    struct ResetTimings
    {
        ~ResetTimings() { IPCServerTimings::ResetForTesting(); }
    } reset;
    testing::StderrCapture err;
    auto* spy = new QODL::SpyServerThread(MakeSocketChannelAddress(0x7F000001, 0));
    IRefPtr<SRRThread> held(spy);
    spy->Start();
    auto* listener = dynamic_cast<SocketServer*>(spy->Listener());
    ASSERT_NE(listener, nullptr);
    EXPECT_EQ(Ask("SpyServer", RegisterRqst("srr", QODL::CommandFunctionToken(EchoCommand))), RegStatResp(1));

    // Every courier takes a connection that sends nothing or half a header...
    std::vector<std::unique_ptr<RawPeer>> idle;
    for (int i = 0; i < int(IPCServer::kMaxNumCouriers); ++i) {
        idle.push_back(std::make_unique<RawPeer>(listener->Port()));
        if (i % 2 == 1) {
            idle.back()->Write("QELS");
        }
    }
    // Waits until the maximum number of couriers exists before the next clients connect, so that
    // these really meet a full server. They can be served only because the short receive bound
    // frees couriers from the idle connections.
    ASSERT_TRUE(testing::WaitUntil([&] { return listener->CourierCount() == IPCServer::kMaxNumCouriers; }));
    // ...one announces the longest frame there is, and a console asks meanwhile.
    RawPeer oversized(listener->Port());
    // The length is given explicitly as 8. After the four letters come FF FF FF 7F, low byte
    // first, which is 0x7FFFFFFF = 2147483647, the number expected in the message on stderr.
    // Nothing follows: the announcement alone must get the connection closed.
    oversized.Write(std::string("QELS\xFF\xFF\xFF\x7F", 8));
    std::atomic<bool> answered{false};
    // Exchange blocks until it is answered, so the console runs on its own thread and reports
    // through the atomic flag.
    std::thread console([&] {
        SocketConnection client(MakeSocketChannelAddress(0x7F000001, listener->Port()));
        answered = Exchange(client, Message(4, 4)) == CommandResp("srr\n");
    });
    EXPECT_TRUE(testing::WaitUntil([&] { return answered.load(); }));
    console.join();
    for (const auto& peer : idle) {
        EXPECT_TRUE(peer->ClosedUnanswered());
    }
    EXPECT_TRUE(oversized.ClosedUnanswered());
    EXPECT_NE(err.Text().find(" announces 2147483647 bytes, more than the 65536 of the longest message; its "
                              "connection is closed\n"),
              std::string::npos)
        << err.Text();
    StopThread(held);
}

TEST(DebugListeners, ListenerThatCannotBeMadeLeavesRegistrationsWorking)
{
    // A listening socket holds the port.
    Socket taken(TCP_SocketAddress(0x7F000001, 0));
    {
        Win32::Event stop(Win32::Event::ManualReset);
        Win32::SyncVector stops;
        stops.Append(&stop);
        std::unique_ptr<Socket> none;
        // The accept serves to get the socket listening; with a timeout of 0 it does not wait for
        // a client.
        taken.Accept(none, stops, 0);
    }
    const uint16_t port = testing::BoundPort(taken.Handle()->GetSocket());
    ASSERT_NE(port, 0);

    testing::StderrCapture capture;
    auto* spy = new QODL::SpyServerThread(MakeSocketChannelAddress(0x7F000001, port));
    IRefPtr<SRRThread> held(spy);
    spy->Start();
    // A listener that fails to start is reported on stderr and leaves Listener() null, but the
    // thread runs on and still serves its mailbox.
    EXPECT_EQ(spy->Listener(), nullptr);
    EXPECT_NE(capture.Text().find("ERROR creating debug (Socket) Server: "), std::string::npos) << capture.Text();
    EXPECT_EQ(Ask("SpyServer", RegisterRqst("srr", 1)), RegStatResp(1));
    StopThread(held);
}

using testing::FreeLoopbackPort;

TEST(DebugListeners, LibraryServesAConsoleOverTcp)
{
    qodltest::Installation();
    // The library takes its port as text at start-up, so a free one has to be found beforehand.
    const uint16_t port = FreeLoopbackPort();
    ASSERT_NE(port, 0);
    qodl_init("h30test", NumberToText(port), "", false, false);
    QODL::ServerPair* pair = QODL::RunningServerPair();
    ASSERT_NE(pair, nullptr);
    auto* listener = dynamic_cast<SocketServer*>(pair->SpyServer().Listener());
    ASSERT_NE(listener, nullptr);
    EXPECT_EQ(listener->LocalAddress().HostAddress(), 0x7F000001u);
    EXPECT_EQ(listener->Port(), port);
    {
        SocketConnection console(MakeSocketChannelAddress(0x7F000001, port));
        // The test registers nothing itself: "srr" is already there once qodl_init has returned.
        EXPECT_EQ(Exchange(console, Message(4, 4)), CommandResp("srr\n"));
        EXPECT_EQ(Exchange(console, CommandRqst("srr", 3, "interface", "")),
                  CommandResp("7\t0\nMailbox Address\tTask Name\tState\tTotal Sent\tTotal Rec'd\tRecv Q Size\t"
                              "Block On Address\n"));
        const std::string rows = AnswerText(Exchange(console, CommandRqst("srr", 3, "update", "")));
        EXPECT_NE(rows.find("\tReportServer\t"), std::string::npos) << rows;
        EXPECT_NE(rows.find("\tSpyServer\t"), std::string::npos) << rows;
        // Matched without a closing tab, unlike the two names above, so a longer name that starts
        // this way counts too.
        EXPECT_NE(rows.find("\tDbgCourier"), std::string::npos) << rows;
        EXPECT_EQ(Exchange(console, RegStatResp(1)), ErrorResp("SRH::handleRequest: Unknown Message Type"));
        Bytes echo = Keyed(4, 0, "con");
        echo.resize(596, 0);
        PutWord(echo, 4, 596);
        PutText(echo, 588, "abc");
        EXPECT_EQ(Exchange(console, echo), Message(0, 9));
        Bytes fileOff = Message(4, 7);
        fileOff[8] = 1;
        // rfind from position 0 can match only at the very start, which makes this a test for the
        // prefix; what follows it is left open.
        EXPECT_EQ(AnswerText(Exchange(console, fileOff)).rfind("Logging Status:Off: ", 0), 0u);
    }
    qodl_shutdown();
    EXPECT_EQ(QODL::RunningServerPair(), nullptr);
}

QOString UniquePipeName()
{
    // The process id keeps test runs side by side apart, and the counter does the same for the
    // tests within one process.
    static std::atomic<int> counter{0};
    return QOString(
        ("qodebug\\h30test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++)).c_str());
}

TEST(DebugListeners, PipeFormAnswersItsOwner)
{
    const ChannelAddress address = MakePipeChannelAddress(".", UniquePipeName());
    auto* spy = new QODL::SpyServerThread(address);
    IRefPtr<SRRThread> held(spy);
    spy->Start();
    ASSERT_NE(dynamic_cast<PipeServer*>(spy->Listener()), nullptr);
    {
        PipeConnection client(address);
        EXPECT_EQ(Exchange(client, Message(4, 4)), CommandResp(""));
    }
    StopThread(held);
}

TEST(DebugListeners, PipeClientOfAnotherUserIsRefused)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    const ChannelAddress address = MakePipeChannelAddress(".", UniquePipeName());
    auto* spy = new QODL::SpyServerThread(address);
    IRefPtr<SRRThread> held(spy);
    spy->Start();
    ASSERT_NE(spy->Listener(), nullptr);

    // The raw system call changes this one thread's effective user only.
    const QOString name = PipeName(".", address.pipe.pipe);
    std::atomic<int> outcome{-1};
    DWORD error = 0;
    std::thread stranger([&] {
        // An argument of -1 leaves that id unchanged. Only the effective user becomes 65534; the
        // real and saved ids stay root, which is what allows the thread to switch back at the end.
        // Outcome 2 means the switch failed, 0 that the open was refused, 1 that it succeeded.
        if (syscall(SYS_setresuid, -1, 65534, -1) != 0) {
            outcome = 2;
            return;
        }
        HANDLE h = CreateFileA(name.Data(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
        // Read before CloseHandle, which could change the last error. The plain variable needs no
        // lock, since the test looks at it only after the join.
        error = GetLastError();
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
        }
        outcome = h == INVALID_HANDLE_VALUE ? 0 : 1;
        syscall(SYS_setresuid, -1, 0, -1);
    });
    stranger.join();
    EXPECT_EQ(outcome.load(), 0);
    EXPECT_NE(error, DWORD(ERROR_SUCCESS));
    // The owner still gets in.
    PipeConnection client(address);
    EXPECT_EQ(Exchange(client, Message(4, 4)), CommandResp(""));
    StopThread(held);
}

} // namespace
