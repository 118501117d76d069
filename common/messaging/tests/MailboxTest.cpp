/*
 * Fixes the behaviour of thread mailboxes: registration and lookup, blocking sends with replies,
 * posts, timeouts, shutdown, and the result codes and texts of failures. A send puts a message in
 * the target's queue and blocks its thread until the target has received it and replied, so the
 * tests run one side as a script on another thread. Steps of the two sides are ordered by atomic
 * flags and by waiting until a thread is seen blocked, not by sleeping. Data that a script
 * collects is read after that thread has been joined. A mailbox outlives a thread that ends
 * without unregistering, so such tests remove it themselves.
 */
#include "messaging/Mailbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/FaultInjection.h"
#include "testing/Wait.h"
#include "tools/utils/Win32Sync.h"

namespace
{

using testing::WaitUntil;
using testing::WaitUntilBlocked;

// The registry refuses a name that is taken, and all tests share one process. The counter turns
// "reg" into "reg-0", "reg-1" and so on.
std::string Unique(const std::string& base)
{
    static std::atomic<int> counter{0};
    return base + "-" + std::to_string(counter.fetch_add(1));
}

// The status record of one mailbox, or none.
bool StatusOf(uint32_t mailboxId, SRRTaskStatus& out)
{
    // The array is a snapshot that the caller owns, so the match is copied out before delete[].
    SRRTaskStatus* records = nullptr;
    uint32_t count = 0;
    SRR::GetTaskStatus(records, count);
    bool found = false;
    for (uint32_t i = 0; i < count; ++i) {
        if (records[i].address.mailboxId == mailboxId) {
            out = records[i];
            found = true;
        }
    }
    delete[] records;
    return found;
}

// The real states run from 0 to 8, so the value for a mailbox that is not listed equals none of
// them and a comparison with a state fails.
uint32_t StateOf(uint32_t mailboxId)
{
    SRRTaskStatus status{};
    return StatusOf(mailboxId, status) ? status.state : 0xFFFFFFFFu;
}

// The message only points into text, which must stay alive and unchanged for as long as the
// message is used. The non-const reference keeps temporaries out. Capacity equals length, so the
// same message serves as a request or a reply.
SRRMessage Out(std::string& text)
{
    SRRMessage m;
    m.data = text.data();
    m.length = static_cast<uint32_t>(text.size());
    m.capacity = m.length;
    return m;
}

// A receive buffer with a message that points into it. Do not copy one: the message of the copy
// would still point at the bytes of the first object.
struct Buffer
{
    explicit Buffer(uint32_t size) : bytes(size, '\0')
    {
        message.data = bytes.data();
        message.capacity = size;
    }
    // Valid only after a result of 0. After a result of 4 the length is that of the message that
    // did not fit, which is more than bytes holds.
    std::string Text() const { return std::string(bytes.data(), message.length); }
    std::string bytes;
    SRRMessage message;
};

// A thread registered under a name with a stop event of the test's, so the test can
// tell when it is inside a wait; it runs the script it is given.
class Participant
{
public:
    explicit Participant(const std::string& name) : name_(name), stop_(new Win32::Event(Win32::Event::ManualReset)) {}
    // Joins but does not stop, so a script still waiting without limit has to be stopped or
    // answered before the object goes away.
    ~Participant() { Join(); }

    // Returns once the thread has registered, so Address() can be used right after. Scripts mostly
    // capture the test's locals by reference, so those have to live until Join.
    void Run(std::function<void(const TaskAddress&)> script)
    {
        thread_ = std::thread([this, script = std::move(script)] {
            TaskAddress me = SRR::RegisterTask(stop_->GetHandle(), nullptr, name_.c_str());
            // Stored before the flag is raised: the test thread reads the address without a lock
            // once it has seen the flag.
            address_ = me;
            registered_.store(true);
            script(me);
            SRR::UnregisterTask(me);
            done_.store(true);
        });
        ASSERT_TRUE(WaitUntil([this] { return registered_.load(); }));
    }
    // The mailbox waits on the stop event along with its own, so a thread blocked on that handle
    // is inside a send or a receive. It does not tell which of the two.
    bool InWait() { return WaitUntilBlocked(stop_->GetHandle()); }
    // Becomes true only after the script has returned and the mailbox is unregistered.
    bool Done()
    {
        return WaitUntil([this] { return done_.load(); });
    }
    void Stop() { stop_->Set(); }
    // May be called more than once, as the destructor calls it again after a test has.
    void Join()
    {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    const TaskAddress& Address() const { return address_; }

private:
    std::string name_;
    IRefPtr<Win32::Event> stop_;
    std::thread thread_;
    TaskAddress address_{};
    std::atomic<bool> registered_{false};
    std::atomic<bool> done_{false};
};

// Runs the statement and hands back the SRR code it threw (0x7FFF when none).
template <class F>
int ThrownCode(F&& f, std::string* text = nullptr)
{
    // Only the two SRR exception types are turned into codes; another type passes through and
    // fails the test. When nothing is thrown text keeps its old content, so a string used twice
    // may still hold the earlier message.
    try {
        f();
    } catch (const SRRShutdownExc& e) {
        if (text) {
            *text = std::string(e.Text().View());
        }
        return e.Code();
    } catch (const SRRExc& e) {
        if (text) {
            *text = std::string(e.Text().View());
        }
        return e.Code();
    }
    return 0x7FFF;
}

TEST(TaskAddressTest, LayoutAndOrder)
{
    // The braces clear the name bytes after "alpha", which the comparison of the whole image below
    // depends on.
    TaskAddress a{};
    std::strcpy(a.computerName, "alpha");
    a.processId = 0x01020304;
    a.mailboxId = 0x0A0B0C0D;
    // 16 bytes of name, 4 of process id and 4 of mailbox id. The numbers lie with their lowest
    // byte first, so 0x01020304 appears as 4, 3, 2, 1.
    unsigned char bytes[24];
    std::memcpy(bytes, &a, sizeof a);
    const unsigned char expected[24] = {'a', 'l', 'p', 'h', 'a', 0, 0, 0, 0,    0,    0,    0,
                                        0,   0,   0,   0,   4,   3, 2, 1, 0x0D, 0x0C, 0x0B, 0x0A};
    EXPECT_EQ(std::memcmp(bytes, expected, 24), 0);

    struct Case
    {
        const char* nameA;
        uint32_t pidA, idA;
        const char* nameB;
        uint32_t pidB, idB;
        int order;
    };
    // The name decides first, then the process id, then the mailbox id: ("a", 1, 9) comes before
    // ("a", 2, 1) although its mailbox id is larger. The id 0x80000000 shows that ids compare as
    // unsigned, since as a signed number it would be negative and sort before 1.
    const Case cases[] = {
        {"a", 9, 9, "b", 1, 1, -1},           {"b", 1, 1, "a", 9, 9, 1}, {"a", 1, 9, "a", 2, 1, -1},
        {"a", 2, 1, "a", 2, 0x80000000u, -1}, {"a", 2, 5, "a", 2, 5, 0}, {"ab", 1, 1, "a", 1, 1, 1},
    };
    for (const Case& c : cases) {
        TaskAddress x{}, y{};
        std::strcpy(x.computerName, c.nameA);
        x.processId = c.pidA;
        x.mailboxId = c.idA;
        std::strcpy(y.computerName, c.nameB);
        y.processId = c.pidB;
        y.mailboxId = c.idB;
        // The result is exactly -1, 0 or 1, not just a sign.
        EXPECT_EQ(CompareTaskAddress(x, y), c.order) << c.nameA << " " << c.idA;
        EXPECT_EQ(x == y, c.order == 0);
        EXPECT_EQ(x < y, c.order < 0);
    }
}

TEST(MailboxStateTest, Names)
{
    const char* names[] = {"NOT_BLOCKED", "SEND_BLOCKED",  "REPLY_BLOCKED", "NB_REPLY_PENDING", "RECV_BLOCKED",
                           "TIMED_OUT",   "SERVER_EXITED", "ERROR_WAIT",    "SHUTDOWN"};
    // The position in the list is the number of the state, so the order of the names matters. The
    // first number past the end gives an empty string, not a null pointer.
    for (uint32_t i = 0; i < 9; ++i) {
        EXPECT_STREQ(MailboxStateName(i), names[i]);
    }
    EXPECT_STREQ(MailboxStateName(9), "");
}

TEST(SRRRegistryTest, NamesIdsAndLookups)
{
    std::string name = Unique("reg");
    TaskAddress first{}, second{};
    // Runs on a thread of its own because registering replaces the mailbox of the calling thread,
    // and the test thread's mailbox is used by other tests.
    std::thread([&] {
        first = SRR::RegisterTask(nullptr, nullptr, name.c_str());
        EXPECT_EQ(SRR::FindMailbox(GetCurrentThreadId()), first);
        EXPECT_EQ(SRR::FindMailbox(QOString(name.c_str())), first);
        EXPECT_EQ(SRR::LookupTask(QOString(name.c_str())), first);
        EXPECT_EQ(SRR::MyAddress(), first);
        EXPECT_EQ(first.processId, GetCurrentProcessId());

        // Same name twice: -4, whoever asks.
        std::string text;
        EXPECT_EQ(ThrownCode([&] { SRR::RegisterTask(nullptr, nullptr, name.c_str()); }, &text), -4);
        EXPECT_EQ(text, "SRR: task already registered");

        // A second registration of the thread replaces its mailbox; ids are new.
        second = SRR::RegisterTask(nullptr, nullptr, (name + "b").c_str());
        // Ids only grow and are not given out again, so an old address cannot come to mean a newer
        // mailbox.
        EXPECT_GT(second.mailboxId, first.mailboxId);
        EXPECT_EQ(SRR::FindMailbox(GetCurrentThreadId()), second);
        // The replaced mailbox has left the name table too, so its name is no longer found.
        EXPECT_EQ(ThrownCode([&] { SRR::FindMailbox(QOString(name.c_str())); }, &text), -6);
        EXPECT_EQ(text, "SRR: target mailbox not found");

        SRR::UnregisterTask(second);
        SRR::UnregisterTask(second); // unknown id: nothing
        // Unregistering leaves the thread without a mailbox, and a lookup by thread id does not
        // make one, unlike MyAddress.
        EXPECT_EQ(ThrownCode([&] { SRR::FindMailbox(GetCurrentThreadId()); }), -6);
        // The name is free again.
        TaskAddress again = SRR::RegisterTask(nullptr, nullptr, name.c_str());
        EXPECT_GT(again.mailboxId, second.mailboxId);
        SRR::UnregisterTask(again);
    }).join();
    EXPECT_EQ(ThrownCode([&] { SRR::LookupTask(QOString((name + "-none").c_str())); }), -6);
}

TEST(SRRRegistryTest, MyAddressOnlyThreadIsListedAsThreadAndId)
{
    TaskAddress me{};
    DWORD tid = 0;
    std::thread([&] {
        // On a thread without a mailbox the first call makes one and the second finds it again, so
        // both give the same address.
        me = SRR::MyAddress();
        tid = GetCurrentThreadId();
        EXPECT_EQ(SRR::MyAddress(), me);
        SRRTaskStatus status{};
        ASSERT_TRUE(StatusOf(me.mailboxId, status));
        EXPECT_STREQ(status.taskName, ("thread" + std::to_string(tid)).c_str());
        // Not in the name table.
        EXPECT_EQ(ThrownCode([&] { SRR::FindMailbox(QOString(status.taskName)); }), -6);
        // MyAddress made a real mailbox, which would stay listed after the thread has ended.
        SRR::UnregisterTask(me);
    }).join();
}

TEST(SRRRegistryTest, MissingMailboxes)
{
    TaskAddress nowhere = SRR::MyAddress();
    // The computer and process are right and only the id is unknown, so the errors below come from
    // the mailbox lookup. The id lies far above those handed out in a test run.
    nowhere.mailboxId = 0x7FFFFFF0;
    TaskAddress me = SRR::MyAddress();
    std::string text;
    Buffer in(8), out(8);
    // A missing target gives -6 and a missing mailbox of the caller gives -5. The calls below swap
    // the two addresses to show that each is checked.
    EXPECT_EQ(ThrownCode([&] { SRR::LocalSend(me, nowhere, in.message, out.message); }, &text), -6);
    EXPECT_EQ(text, "SRR: target mailbox not found");
    EXPECT_EQ(ThrownCode([&] { SRR::LocalPost(me, nowhere, in.message); }), -6);
    // A reply to a missing mailbox returns 3 and does not throw, since the sender of a request may
    // simply have gone.
    EXPECT_EQ(SRR::LocalReply(me, nowhere, in.message), 3);
    TaskAddress sender{};
    EXPECT_EQ(ThrownCode([&] { SRR::LocalReceive(nowhere, sender, in.message, 0); }, &text), -5);
    EXPECT_EQ(text, "SRR: my mailbox not found");
    EXPECT_EQ(ThrownCode([&] { SRR::LocalSend(nowhere, me, in.message, out.message); }), -5);
    EXPECT_EQ(ThrownCode([&] { SRR::LocalGetReply(nowhere, out.message); }), -5);
    // The caller has a mailbox this time but no reply waiting in it, which is an error of its own.
    EXPECT_EQ(ThrownCode([&] { SRR::LocalGetReply(me, out.message); }, &text), -14);
    EXPECT_EQ(text, "MB: no reply pending");
}

TEST(SRRTest, SendReceiveReplyCarriesDataUserWordAndSender)
{
    Participant server(Unique("echo"));
    TaskAddress seenSender{};
    SRRMessage seen{};
    std::string seenText;
    // The script writes to the test's variables without a lock; they are read only after
    // server.Join() below.
    server.Run([&](const TaskAddress& me) {
        Buffer in(64);
        TaskAddress from{};
        ASSERT_EQ(SRR::LocalReceive(me, from, in.message, SRR::Infinite), 0);
        seenSender = from;
        seen = in.message;
        seenText = in.Text();
        std::string answer = "re:" + in.Text();
        SRRMessage reply = Out(answer);
        reply.userWord = in.message.userWord + 1;
        reply.sendType = 7; // forced to 1
        EXPECT_EQ(SRR::LocalReply(me, from, reply), 0);
    });
    TaskAddress me = SRR::MyAddress();
    std::string text = "hello";
    SRRMessage request = Out(text);
    request.userWord = 41;
    request.sendType = 2; // forced to 0
    Buffer reply(64);
    ASSERT_EQ(SRR::LocalSend(me, server.Address(), request, reply.message), 0);
    EXPECT_EQ(reply.Text(), "re:hello");
    // 41 went out and the script added 1, so 42 proves that the word comes from the reply and is
    // not the sender's own left in place.
    EXPECT_EQ(reply.message.userWord, 42u);
    EXPECT_EQ(reply.message.sendType, 1u);
    server.Join();
    EXPECT_EQ(seenSender, me);
    EXPECT_EQ(seen.sendType, 0u);
    EXPECT_EQ(seen.userWord, 41u);
    EXPECT_EQ(seenText, "hello");
    // After a finished exchange the sender's mailbox is back in its resting state.
    EXPECT_EQ(StateOf(me.mailboxId), uint32_t(NOT_BLOCKED));

    // An empty message: no buffer at all.
    Participant empty(Unique("empty"));
    empty.Run([&](const TaskAddress& self) {
        // The data pointer is null and the capacity 0, which is enough for a message of length 0
        // in both directions.
        SRRMessage in{};
        TaskAddress from{};
        ASSERT_EQ(SRR::LocalReceive(self, from, in, SRR::Infinite), 0);
        EXPECT_EQ(in.length, 0u);
        SRRMessage none{};
        EXPECT_EQ(SRR::LocalReply(self, from, none), 0);
    });
    SRRMessage nothing{};
    SRRMessage back{};
    EXPECT_EQ(SRR::LocalSend(me, empty.Address(), nothing, back), 0);
    EXPECT_EQ(back.length, 0u);
}

// A courier forwards for a client of another process: the task sees the address the
// sender gives (the client's computer and process with the courier's mailbox id),
// and its reply still reaches the courier.
TEST(SRRTest, ReceiverSeesTheSenderAddressAsGiven)
{
    Participant server(Unique("proxy"));
    std::vector<TaskAddress> seen;
    server.Run([&](const TaskAddress& me) {
        // The first message is the send and the second the post; only the send has a sender
        // waiting for a reply.
        for (int i = 0; i < 2; ++i) {
            Buffer in(16);
            TaskAddress from{};
            ASSERT_EQ(SRR::LocalReceive(me, from, in.message, SRR::Infinite), 0);
            seen.push_back(from);
            if (in.message.sendType == SRRMessage::Send) {
                std::string ok = "ok";
                SRRMessage reply = Out(ok);
                EXPECT_EQ(SRR::LocalReply(me, from, reply), 0);
            }
        }
    });
    TaskAddress proxy = SRR::MyAddress();
    // All 16 bytes are cleared before the short name goes in, so nothing of the real computer name
    // is left behind it. The mailbox id stays untouched, and that is what brings the reply back
    // here.
    std::memset(proxy.computerName, 0, sizeof proxy.computerName);
    std::memcpy(proxy.computerName, "FARHOST", 7);
    proxy.processId = 4242;
    std::string q = "q", p = "p";
    SRRMessage request = Out(q);
    Buffer reply(16);
    ASSERT_EQ(SRR::LocalSend(proxy, server.Address(), request, reply.message), 0);
    EXPECT_EQ(reply.Text(), "ok");
    SRRMessage post = Out(p);
    // Posted after the send has returned, so the script sees the two in a fixed order.
    SRR::LocalPost(proxy, server.Address(), post);
    server.Join();
    ASSERT_EQ(seen.size(), 2u);
    for (const TaskAddress& from : seen) {
        EXPECT_EQ(from, proxy);
    }
}

TEST(SRRTest, PostQueuesWithoutBlockingAndKeepsOrder)
{
    Participant receiver(Unique("posts"));
    std::vector<std::string> got;
    std::vector<uint32_t> types;
    std::atomic<bool> go{false};
    receiver.Run([&](const TaskAddress& me) {
        // The receiver takes nothing until the test has looked at the queue; otherwise the length
        // of 3 below would be a matter of luck.
        ASSERT_TRUE(WaitUntil([&] { return go.load(); }));
        for (int i = 0; i < 3; ++i) {
            Buffer in(16);
            TaskAddress from{};
            // A timeout of 0 is enough because all three messages are queued by now. The fourth
            // receive finds nothing and returns 1.
            ASSERT_EQ(SRR::LocalReceive(me, from, in.message, 0), 0);
            got.push_back(in.Text());
            types.push_back(in.message.sendType);
        }
        Buffer in(16);
        TaskAddress from{};
        EXPECT_EQ(SRR::LocalReceive(me, from, in.message, 0), 1);
    });
    TaskAddress me = SRR::MyAddress();
    // text is a fresh string in each round and the message only points into it. The three texts
    // arrive intact, so LocalPost has taken the data before it returns.
    for (std::string text : {"one", "two", "three"}) {
        SRRMessage m = Out(text);
        SRR::LocalPost(me, receiver.Address(), m);
    }
    SRRTaskStatus status{};
    ASSERT_TRUE(StatusOf(receiver.Address().mailboxId, status));
    EXPECT_EQ(status.queueLength, 3u);
    // Counts messages put into the mailbox, not those taken out: it is 3 while the task has yet to
    // receive one.
    EXPECT_EQ(status.totalReceived, 3u);
    EXPECT_EQ(StateOf(me.mailboxId), uint32_t(NOT_BLOCKED));
    go.store(true);
    receiver.Join();
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
    // 2 is the send type of a post, which LocalPost sets; the messages themselves were made
    // without one.
    EXPECT_EQ(types, (std::vector<uint32_t>{2, 2, 2}));
}

TEST(SRRTest, ZeroTimeoutOnEmptyQueueTimesOut)
{
    std::thread([] {
        TaskAddress me = SRR::RegisterTask(nullptr, nullptr, Unique("empty-queue").c_str());
        Buffer in(4);
        TaskAddress from{};
        EXPECT_EQ(SRR::LocalReceive(me, from, in.message, 0), 1);
        // The state stays at TIMED_OUT after the call has returned and changes with the next
        // receive.
        EXPECT_EQ(StateOf(me.mailboxId), uint32_t(TIMED_OUT));
        // A later receive starts afresh.
        SRRMessage m{};
        // A thread may post to its own mailbox, since a post does not wait. The tests use this to
        // fill a queue without a second thread.
        SRR::LocalPost(me, me, m);
        EXPECT_EQ(SRR::LocalReceive(me, from, in.message, 0), 0);
        EXPECT_EQ(StateOf(me.mailboxId), uint32_t(NOT_BLOCKED));
        SRR::UnregisterTask(me);
    }).join();
}

TEST(SRRTest, TooLongMessageStaysFirstUntilABufferFits)
{
    std::thread([] {
        TaskAddress me = SRR::RegisterTask(nullptr, nullptr, Unique("long").c_str());
        std::string a = "0123456789", b = "x";
        SRRMessage ma = Out(a), mb = Out(b);
        SRR::LocalPost(me, me, ma);
        SRR::LocalPost(me, me, mb);
        Buffer small(4);
        TaskAddress from{};
        // 10 bytes do not fit into 4, so the result is 4 and length tells the size needed. The
        // message is not taken, and the shorter one behind it does not overtake it.
        EXPECT_EQ(SRR::LocalReceive(me, from, small.message, 0), 4);
        EXPECT_EQ(small.message.length, 10u);
        SRRTaskStatus status{};
        ASSERT_TRUE(StatusOf(me.mailboxId, status));
        EXPECT_EQ(status.queueLength, 2u);
        Buffer fits(10);
        EXPECT_EQ(SRR::LocalReceive(me, from, fits.message, 0), 0);
        EXPECT_EQ(fits.Text(), "0123456789");
        // The same buffer is used again: its capacity stays 10 while length becomes 1, so Text()
        // shows no leftover of the first message.
        EXPECT_EQ(SRR::LocalReceive(me, from, fits.message, 0), 0);
        EXPECT_EQ(fits.Text(), "x");
        SRR::UnregisterTask(me);
    }).join();
}

TEST(SRRTest, TooLongReplyIsFetchedLaterAndANewSendDropsIt)
{
    Participant server(Unique("long-reply"));
    server.Run([&](const TaskAddress& me) {
        // One answer for each of the three sends below, the first two longer than the sender's
        // buffer of 4.
        for (std::string answer : {"a long answer", "another long one", "ok"}) {
            Buffer in(16);
            TaskAddress from{};
            ASSERT_EQ(SRR::LocalReceive(me, from, in.message, SRR::Infinite), 0);
            SRRMessage reply = Out(answer);
            reply.userWord = 5;
            EXPECT_EQ(SRR::LocalReply(me, from, reply), 0);
        }
    });
    TaskAddress me = SRR::MyAddress();
    SRRMessage request{};
    Buffer small(4);
    // Result 4 on a send means that the request was served but the reply did not fit. The reply is
    // kept in the sender's mailbox, and length says how much room it needs: 13 for "a long
    // answer".
    ASSERT_EQ(SRR::LocalSend(me, server.Address(), request, small.message), 4);
    EXPECT_EQ(small.message.length, 13u);
    EXPECT_EQ(StateOf(me.mailboxId), uint32_t(NB_REPLY_PENDING));
    // Still too small: stays pending.
    EXPECT_EQ(SRR::LocalGetReply(me, small.message), 4);
    Buffer big(32);
    // Fetching needs no second request. It delivers the user word and send type of the kept reply
    // and puts the mailbox back to rest.
    ASSERT_EQ(SRR::LocalGetReply(me, big.message), 0);
    EXPECT_EQ(big.Text(), "a long answer");
    EXPECT_EQ(big.message.userWord, 5u);
    EXPECT_EQ(big.message.sendType, 1u);
    EXPECT_EQ(StateOf(me.mailboxId), uint32_t(NOT_BLOCKED));

    // This second long reply is left unfetched on purpose.
    ASSERT_EQ(SRR::LocalSend(me, server.Address(), request, small.message), 4);
    Buffer third(32);
    ASSERT_EQ(SRR::LocalSend(me, server.Address(), request, third.message), 0);
    EXPECT_EQ(third.Text(), "ok");
    // The third send was answered in full and the long reply before it is gone, so nothing is left
    // to fetch.
    EXPECT_EQ(ThrownCode([&] { SRR::LocalGetReply(me, big.message); }), -14);
}

// How the target of a blocked send goes away.
enum class Leave
{
    ThreadEndsUnreceived,
    ThreadEndsAfterReceive,
    Unregisters,
};

class ServerExitTest : public ::testing::TestWithParam<Leave>
{
};

TEST_P(ServerExitTest, BlockedSendThrowsServerExited)
{
    const Leave how = GetParam();
    Participant sender(Unique("sender"));
    // Holds the target back until the sender is seen blocked, so the target goes away during the
    // wait and not before the send.
    std::atomic<bool> release{false};
    std::atomic<uint32_t> targetId{0};
    std::thread target([&] {
        TaskAddress me = SRR::RegisterTask(nullptr, nullptr, Unique("target").c_str());
        // Published only after registration, so a nonzero id names a mailbox that exists.
        targetId.store(me.mailboxId);
        ASSERT_TRUE(WaitUntil([&] { return release.load(); }));
        // Taking the request without replying moves the sender on to waiting for the reply, so
        // this case covers the later half of a send.
        if (how == Leave::ThreadEndsAfterReceive) {
            Buffer in(8);
            TaskAddress from{};
            EXPECT_EQ(SRR::LocalReceive(me, from, in.message, 0), 0);
        }
        // In the other two cases the thread just ends with its mailbox still registered, and the
        // sender has to notice the end of the thread itself.
        if (how == Leave::Unregisters) {
            SRR::UnregisterTask(me);
        }
    });
    ASSERT_TRUE(WaitUntil([&] { return targetId.load() != 0; }));
    int code = 0;
    std::string text;
    sender.Run([&](const TaskAddress& me) {
        TaskAddress to = SRR::Registry().Address(targetId.load());
        SRRMessage request{};
        Buffer reply(8);
        code = ThrownCode([&] { SRR::LocalSend(me, to, request, reply.message); }, &text);
        EXPECT_EQ(StateOf(me.mailboxId), uint32_t(SERVER_EXITED));
    });
    ASSERT_TRUE(sender.InWait());
    release.store(true);
    target.join();
    sender.Join();
    // Removes the mailbox that the ended thread left behind. In the Unregisters case the id is
    // already unknown and the call does nothing.
    SRR::UnregisterTask(SRR::Registry().Address(targetId.load()));
    EXPECT_EQ(code, -3);
    EXPECT_EQ(text, "MB: server thread exited");
}

// GoogleTest finds this function by its name and signature and uses it to print the parameter. The
// names must stand in the order of the enum, because its value is the index.
void PrintTo(Leave leave, std::ostream* os)
{
    const char* const names[] = {"ThreadEndsUnreceived", "ThreadEndsAfterReceive", "Unregisters"};
    *os << names[static_cast<int>(leave)];
}

// Names each test after its case, for example "Unregisters", where GoogleTest would otherwise
// append a number.
std::string LeaveName(const ::testing::TestParamInfo<Leave>& info)
{
    return ::testing::PrintToString(info.param);
}

INSTANTIATE_TEST_SUITE_P(Ways, ServerExitTest,
                         ::testing::Values(Leave::ThreadEndsUnreceived, Leave::ThreadEndsAfterReceive,
                                           Leave::Unregisters),
                         LeaveName);

TEST(SRRTest, ServerExitedIsNotFinal)
{
    Participant sender(Unique("retry"));
    Participant server(Unique("second-target"));
    std::atomic<uint32_t> gone{0};
    // MyAddress makes the mailbox and the thread ends without removing it. The id is therefore
    // still known but has no living thread, which gives -3 and not the -6 of an unknown target.
    std::thread([&] { gone.store(SRR::MyAddress().mailboxId); }).join();
    server.Run([&](const TaskAddress& me) {
        Buffer in(8);
        TaskAddress from{};
        ASSERT_EQ(SRR::LocalReceive(me, from, in.message, SRR::Infinite), 0);
        SRRMessage reply{};
        EXPECT_EQ(SRR::LocalReply(me, from, reply), 0);
    });
    sender.Run([&](const TaskAddress& me) {
        SRRMessage request{};
        Buffer reply(8);
        // The target's thread has already ended.
        EXPECT_EQ(ThrownCode([&] { SRR::LocalSend(me, SRR::Registry().Address(gone.load()), request, reply.message); }),
                  -3);
        // The failed send left the sender's mailbox usable, unlike a shutdown, after which each
        // further call throws.
        EXPECT_EQ(SRR::LocalSend(me, server.Address(), request, reply.message), 0);
    });
    ASSERT_TRUE(sender.Done());
    SRR::UnregisterTask(SRR::Registry().Address(gone.load()));
}

TEST(SRRTest, SendWhoseSenderGaveUpNeverReachesTheReceiver)
{
    Participant sender(Unique("quitter"));
    std::atomic<uint32_t> receiverId{0};
    std::atomic<bool> senderDone{false};
    std::vector<std::string> got;
    std::thread receiver([&] {
        TaskAddress me = SRR::RegisterTask(nullptr, nullptr, Unique("late").c_str());
        receiverId.store(me.mailboxId);
        // The receiver looks only after the sender has given up, so the request was queued for the
        // whole time but must not be handed out.
        ASSERT_TRUE(WaitUntil([&] { return senderDone.load(); }));
        Buffer in(16);
        TaskAddress from{};
        // The abandoned send is dropped: nothing else is queued.
        EXPECT_EQ(SRR::LocalReceive(me, from, in.message, 0), 1);
        std::string text = "next";
        SRRMessage post = Out(text);
        // A message posted afterwards is delivered as usual, which shows that dropping the send
        // left the queue in order.
        SRR::LocalPost(me, me, post);
        EXPECT_EQ(SRR::LocalReceive(me, from, in.message, 0), 0);
        got.push_back(in.Text());
        SRR::UnregisterTask(me);
    });
    ASSERT_TRUE(WaitUntil([&] { return receiverId.load() != 0; }));
    std::vector<int> codes;
    std::string text;
    sender.Run([&](const TaskAddress& me) {
        std::string body = "abandoned";
        SRRMessage request = Out(body);
        Buffer reply(8);
        TaskAddress to = SRR::Registry().Address(receiverId.load());
        codes.push_back(ThrownCode([&] { SRR::LocalSend(me, to, request, reply.message); }, &text));
        EXPECT_EQ(StateOf(me.mailboxId), uint32_t(SHUTDOWN));
        // Final: every later send and receive throws the same.
        codes.push_back(ThrownCode([&] { SRR::LocalSend(me, to, request, reply.message); }));
        TaskAddress from{};
        codes.push_back(ThrownCode([&] { SRR::LocalReceive(me, from, reply.message, 0); }));
        EXPECT_EQ(StateOf(me.mailboxId), uint32_t(SHUTDOWN));
        // Raised only after the repeated calls, so the receiver stays registered while the sender
        // tries it again.
        senderDone.store(true);
    });
    // Stopping only once the sender is blocked makes sure that the request has been sent and is
    // then abandoned.
    ASSERT_TRUE(sender.InWait());
    sender.Stop();
    sender.Join();
    receiver.join();
    // One -2 each for the interrupted send, the second send and the receive. The last two fail at
    // once, without a new signal.
    EXPECT_EQ(codes, (std::vector<int>{-2, -2, -2}));
    EXPECT_EQ(text, "MB: shutdown signalled");
    EXPECT_EQ(got, (std::vector<std::string>{"next"}));
}

TEST(SRRTest, ReplyToASenderThatGaveUpIsDropped)
{
    Participant sender(Unique("impatient"));
    std::atomic<uint32_t> replierId{0};
    std::atomic<bool> received{false};
    std::atomic<bool> stopped{false};
    // The start values differ from the results expected, and the two states differ from each
    // other, so a step that did not run cannot pass for a success.
    int replyResult = -1;
    uint32_t stateBefore = 0, stateAfter = 1;
    std::thread replier([&] {
        TaskAddress me = SRR::RegisterTask(nullptr, nullptr, Unique("slow").c_str());
        replierId.store(me.mailboxId);
        Buffer in(8);
        TaskAddress from{};
        ASSERT_EQ(SRR::LocalReceive(me, from, in.message, SRR::Infinite), 0);
        received.store(true);
        ASSERT_TRUE(WaitUntil([&] { return stopped.load(); }));
        // Read before and after the reply to show that a dropped reply leaves the replier's own
        // mailbox as it was.
        stateBefore = StateOf(me.mailboxId);
        SRRMessage reply{};
        replyResult = SRR::LocalReply(me, from, reply);
        stateAfter = StateOf(me.mailboxId);
        SRR::UnregisterTask(me);
    });
    ASSERT_TRUE(WaitUntil([&] { return replierId.load() != 0; }));
    int code = 0;
    sender.Run([&](const TaskAddress& me) {
        SRRMessage request{};
        Buffer reply(8);
        code = ThrownCode(
            [&] { SRR::LocalSend(me, SRR::Registry().Address(replierId.load()), request, reply.message); });
    });
    // Once the request has been received the sender waits for the reply, so REPLY_BLOCKED can be
    // checked without a race.
    ASSERT_TRUE(WaitUntil([&] { return received.load(); }));
    EXPECT_EQ(StateOf(sender.Address().mailboxId), uint32_t(REPLY_BLOCKED));
    ASSERT_TRUE(sender.InWait());
    sender.Stop();
    sender.Join();
    // Set after the sender's thread has ended, so the reply is certain to come too late and
    // returns 3.
    stopped.store(true);
    replier.join();
    EXPECT_EQ(code, -2);
    EXPECT_EQ(replyResult, 3);
    EXPECT_EQ(stateBefore, uint32_t(NOT_BLOCKED));
    EXPECT_EQ(stateAfter, stateBefore);
}

TEST(SRRTest, ReplyFromAnotherThanTheTargetIsDropped)
{
    Participant server(Unique("real"));
    std::atomic<bool> stranger{false};
    server.Run([&](const TaskAddress& me) {
        Buffer in(8);
        TaskAddress from{};
        ASSERT_EQ(SRR::LocalReceive(me, from, in.message, SRR::Infinite), 0);
        // A third thread's reply does not count.
        std::thread([&] {
            // The other thread has a mailbox of its own, so its reply carries a valid address that
            // is just not the one the sender waits for.
            TaskAddress other = SRR::MyAddress();
            std::string fake = "fake";
            SRRMessage reply = Out(fake);
            EXPECT_EQ(SRR::LocalReply(other, from, reply), 3);
            SRR::UnregisterTask(other);
            // The thread is joined before the real reply is sent. The false one thus comes first
            // and would win if it were accepted.
            stranger.store(true);
        }).join();
        std::string real = "real";
        SRRMessage reply = Out(real);
        EXPECT_EQ(SRR::LocalReply(me, from, reply), 0);
    });
    TaskAddress me = SRR::MyAddress();
    SRRMessage request{};
    Buffer reply(8);
    ASSERT_EQ(SRR::LocalSend(me, server.Address(), request, reply.message), 0);
    EXPECT_TRUE(stranger.load());
    EXPECT_EQ(reply.Text(), "real");
}

TEST(SRRTest, MessageArrivingDuringASendKeepsTheSenderWaiting)
{
    // The post comes before the receiver takes the send, or after it (the sender
    // is then REPLY_BLOCKED and must stay so, or the reply would be dropped).
    for (bool acceptedFirst : {false, true}) {
        Participant sender(Unique("busy"));
        Participant server(Unique("answerer"));
        std::atomic<bool> go{false};
        std::atomic<bool> received{false};
        std::atomic<bool> posted{false};
        int replyResult = -1;
        server.Run([&](const TaskAddress& me) {
            ASSERT_TRUE(WaitUntil([&] { return go.load(); }));
            Buffer in(8);
            TaskAddress from{};
            ASSERT_EQ(SRR::LocalReceive(me, from, in.message, SRR::Infinite), 0);
            received.store(true);
            // Holds the reply back until the post is in the sender's mailbox, so the post arrives
            // while the send is still open in both rounds.
            ASSERT_TRUE(WaitUntil([&] { return posted.load(); }));
            std::string text = "done";
            SRRMessage reply = Out(text);
            replyResult = SRR::LocalReply(me, from, reply);
        });
        std::string answer;
        std::string queued;
        sender.Run([&](const TaskAddress& me) {
            SRRMessage request{};
            Buffer reply(8);
            ASSERT_EQ(SRR::LocalSend(me, server.Address(), request, reply.message), 0);
            answer = reply.Text();
            Buffer in(8);
            TaskAddress from{};
            // A timeout of 0 suffices: the post came during the send and was kept in the queue for
            // this receive.
            ASSERT_EQ(SRR::LocalReceive(me, from, in.message, 0), 0);
            queued = in.Text();
        });
        // The sender blocks at once, since the server does not receive before go is set.
        ASSERT_TRUE(sender.InWait());
        if (acceptedFirst) {
            go.store(true);
            ASSERT_TRUE(WaitUntil([&] { return received.load(); }));
        }
        TaskAddress me = SRR::MyAddress();
        std::string text = "post";
        SRRMessage post = Out(text);
        SRR::LocalPost(me, sender.Address(), post);
        // The post may wake the sender for a moment. It has to go back to waiting, and its state
        // must still tell which half of the send it is in.
        ASSERT_TRUE(sender.InWait());
        EXPECT_EQ(StateOf(sender.Address().mailboxId), uint32_t(acceptedFirst ? REPLY_BLOCKED : SEND_BLOCKED));
        posted.store(true);
        // In the round with acceptedFirst false the server takes the request only now, after the
        // post. In the other round go is already set and posted alone lets it continue.
        go.store(true);
        server.Join();
        sender.Join();
        EXPECT_EQ(replyResult, 0) << acceptedFirst;
        EXPECT_EQ(answer, "done");
        EXPECT_EQ(queued, "post");
    }
}

TEST(SRRTest, StopOrUnregisterDuringReceiveShutsTheMailboxDown)
{
    for (bool unregister : {false, true}) {
        Participant receiver(Unique("stopped"));
        std::vector<int> codes;
        receiver.Run([&](const TaskAddress& me) {
            Buffer in(8);
            TaskAddress from{};
            codes.push_back(ThrownCode([&] { SRR::LocalReceive(me, from, in.message, SRR::Infinite); }));
            // Only a stopped mailbox can be tried again; an unregistered one has left the
            // registry, so its state is read through box below.
            if (!unregister) {
                EXPECT_EQ(StateOf(me.mailboxId), uint32_t(SHUTDOWN));
                codes.push_back(ThrownCode([&] { SRR::LocalReceive(me, from, in.message, 0); }));
                SRRMessage request{};
                // A send to oneself could not be answered by this thread, so it returns only
                // because the shutdown is checked before the wait.
                codes.push_back(ThrownCode([&] { SRR::LocalSend(me, me, request, in.message); }));
            }
        });
        ASSERT_TRUE(receiver.InWait());
        // Kept alive past its unregistration, to read its final state.
        MailboxRef box = SRR::Registry().Find(receiver.Address().mailboxId);
        ASSERT_TRUE(box);
        if (unregister) {
            // Called from the test thread for the mailbox of another one. The script's own
            // unregistration afterwards finds the id unknown and does nothing.
            SRR::UnregisterTask(receiver.Address());
        } else {
            receiver.Stop();
        }
        receiver.Join();
        std::vector<int> expected = unregister ? std::vector<int>{-2} : std::vector<int>{-2, -2, -2};
        // Three codes after a stop, for the broken receive and the two later calls; one after the
        // unregistration, for the broken receive alone.
        EXPECT_EQ(codes, expected) << unregister;
        EXPECT_EQ(box->State(), uint32_t(SHUTDOWN));
    }
}

TEST(SRRFailureTest, Win32FailuresWhileRegisteringThrowCodeNine)
{
    Win32Platform::ScopedFaults faults;
    struct Case
    {
        const char* function;
        const char* text;
    };
    // DuplicateHandle reports failure as FALSE and CreateEventA as NULL, so the text tells which
    // kind of result was checked.
    const Case cases[] = {
        {"DuplicateHandle", "Win32 Error, value is FALSE"},
        {"CreateEventA", "Win32 Error, value is NULL"},
    };
    for (const Case& c : cases) {
        std::string name = Unique("failing");
        std::thread([&] {
            // The fault strikes one call and is then used up, which lets the second registration
            // below succeed under the same name.
            Win32Platform::InjectFault(c.function, 1, 8);
            std::string text;
            EXPECT_EQ(ThrownCode([&] { SRR::RegisterTask(nullptr, nullptr, name.c_str()); }, &text), -9);
            EXPECT_EQ(text, c.text);
            // Nothing was entered: the name is free and the next try works.
            TaskAddress me = SRR::RegisterTask(nullptr, nullptr, name.c_str());
            SRR::UnregisterTask(me);
        }).join();
    }
}

TEST(SRRFailureTest, FailedWaitIsFinal)
{
    Win32Platform::ScopedFaults faults;
    std::thread([] {
        TaskAddress me = SRR::RegisterTask(nullptr, nullptr, Unique("error-wait").c_str());
        // The queue is empty, so the receive goes into the wait even with a timeout of 0 and meets
        // the fault there.
        Win32Platform::InjectFault("WaitForMultipleObjects", 1, 6);
        Buffer in(8);
        TaskAddress from{};
        std::string text;
        EXPECT_EQ(ThrownCode([&] { SRR::LocalReceive(me, from, in.message, 0); }, &text), -9);
        EXPECT_EQ(text, "MB: WIN32 error, wait failed");
        EXPECT_EQ(StateOf(me.mailboxId), uint32_t(ERROR_WAIT));
        SRRMessage post{};
        SRR::LocalPost(me, me, post);
        // A message is waiting by now and the fault is used up, yet the receive still fails: the
        // state of the mailbox decides, not the queue.
        EXPECT_EQ(ThrownCode([&] { SRR::LocalReceive(me, from, in.message, 0); }), -9);
        // A send fails with another code and text than a receive, because it is refused when it
        // tries to enter the blocked state.
        EXPECT_EQ(ThrownCode([&] { SRR::LocalSend(me, me, post, in.message); }, &text), -7);
        EXPECT_EQ(text, "ERROR: trying to become SRR_SEND_BLOCKED");
        EXPECT_EQ(StateOf(me.mailboxId), uint32_t(ERROR_WAIT));
        SRR::UnregisterTask(me);
    }).join();
}

TEST(SRRTest, TaskStatusRecordsAtTheirOffsets)
{
    // Longer than the 63 characters that fit into a status record, so the cut can be checked as
    // well.
    std::string name = Unique("status-with-a-name-that-is-longer-than-sixty-three-characters-in-all");
    Participant sender(name);
    Participant server(Unique("status-target"));
    std::atomic<bool> go{false};
    server.Run([&](const TaskAddress& me) {
        // Keeps the request in the queue while the test reads the records, so the sender stays
        // SEND_BLOCKED and the target's queue length stays 1.
        ASSERT_TRUE(WaitUntil([&] { return go.load(); }));
        Buffer in(8);
        TaskAddress from{};
        ASSERT_EQ(SRR::LocalReceive(me, from, in.message, SRR::Infinite), 0);
        SRRMessage reply{};
        EXPECT_EQ(SRR::LocalReply(me, from, reply), 0);
    });
    sender.Run([&](const TaskAddress& me) {
        SRRMessage request{};
        Buffer reply(8);
        EXPECT_EQ(SRR::LocalSend(me, server.Address(), request, reply.message), 0);
        SRRTaskStatus after{};
        ASSERT_TRUE(StatusOf(me.mailboxId, after));
        EXPECT_EQ(after.state, uint32_t(NOT_BLOCKED));
        // The address blocked on is cleared when the send ends, while the count of sent messages
        // remains.
        EXPECT_EQ(after.blockedOn.mailboxId, 0u);
        EXPECT_EQ(after.totalSent, 1u);
    });
    ASSERT_TRUE(sender.InWait());

    SRRTaskStatus* records = nullptr;
    uint32_t count = 0;
    SRR::GetTaskStatus(records, count);
    ASSERT_NE(records, nullptr);
    const unsigned char* image = nullptr;
    uint32_t lastId = 0;
    for (uint32_t i = 0; i < count; ++i) {
        EXPECT_GT(records[i].address.mailboxId, lastId); // ascending
        lastId = records[i].address.mailboxId;
        if (records[i].address.mailboxId == sender.Address().mailboxId) {
            image = reinterpret_cast<const unsigned char*>(&records[i]);
        }
    }
    ASSERT_NE(image, nullptr);
    // Reads a number from the raw bytes, lowest byte first, so that the offsets are checked
    // without the help of the struct's own members. It uses image, which points into records, so
    // the array may be released only after the last check.
    auto u32 = [&](size_t offset) {
        return uint32_t(image[offset]) | uint32_t(image[offset + 1]) << 8 | uint32_t(image[offset + 2]) << 16 |
               uint32_t(image[offset + 3]) << 24;
    };
    const TaskAddress& mine = sender.Address();
    EXPECT_EQ(std::memcmp(image, mine.computerName, 16), 0);
    EXPECT_EQ(u32(16), GetCurrentProcessId());
    EXPECT_EQ(u32(20), mine.mailboxId);
    // The address fills bytes 0 to 23 and the name the next 64, of which the last is the
    // terminating zero. The state therefore begins at 24 + 64 = 88.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(image + 24)), name.substr(0, 63));
    EXPECT_EQ(image[24 + 63], 0);
    EXPECT_EQ(u32(88), uint32_t(SEND_BLOCKED));
    EXPECT_EQ(u32(92), 0u);
    // The second address, that of the mailbox waited for, fills bytes 96 to 119. Its computer and
    // process are the sender's own, as both threads run in this process.
    EXPECT_EQ(std::memcmp(image + 96, mine.computerName, 16), 0);
    EXPECT_EQ(u32(112), GetCurrentProcessId());
    EXPECT_EQ(u32(116), server.Address().mailboxId);
    EXPECT_EQ(u32(120), 1u);
    EXPECT_EQ(u32(124), 0u);
    delete[] records;

    SRRTaskStatus target{};
    ASSERT_TRUE(StatusOf(server.Address().mailboxId, target));
    EXPECT_EQ(target.queueLength, 1u);
    EXPECT_EQ(target.totalReceived, 1u);
    // The target has neither sent nor blocked on a send, so these fields stay at zero while its
    // received count is 1.
    EXPECT_EQ(target.totalSent, 0u);
    EXPECT_EQ(target.blockedOn.mailboxId, 0u);

    go.store(true);
    sender.Join();
}

TEST(SRRStressTest, ManyThreadsNoneLostOrDoubled)
{
    constexpr int kServers = 8;
    constexpr int kClients = 24;
    // 100000 / 24 is 4166 in whole numbers, and the added 1 makes up for the remainder: 24 * 4167
    // = 100008 messages, at least the round number aimed at.
    constexpr int kPerClient = 100000 / kClients + 1;
    std::vector<std::unique_ptr<Participant>> servers;
    // One list for each server, written only by that server's thread and read after all have been
    // joined, so no lock is needed.
    std::vector<std::vector<uint32_t>> seen(kServers);
    for (int s = 0; s < kServers; ++s) {
        servers.push_back(std::make_unique<Participant>(Unique("stress-server")));
        servers.back()->Run([&seen, s](const TaskAddress& me) {
            for (;;) {
                uint32_t value = 0;
                SRRMessage in{};
                in.data = &value;
                in.capacity = sizeof value;
                TaskAddress from{};
                try {
                    if (SRR::LocalReceive(me, from, in, SRR::Infinite) != 0) {
                        continue;
                    }
                } catch (const SRRShutdownExc&) {
                    return;
                }
                seen[s].push_back(value);
                uint32_t answer = value + 1;
                SRRMessage reply{};
                reply.data = &answer;
                reply.length = reply.capacity = sizeof answer;
                EXPECT_EQ(SRR::LocalReply(me, from, reply), 0);
            }
        });
    }
    std::atomic<int> bad{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            TaskAddress me = SRR::MyAddress();
            for (int i = 0; i < kPerClient; ++i) {
                // The client number goes above bit 20 and the round below it, and 4167 is less
                // than 1048576, so no two messages are equal. Client 2 in round 5 sends 2 *
                // 1048576 + 5 = 2097157.
                uint32_t value = uint32_t(c) << 20 | uint32_t(i);
                uint32_t answer = 0;
                SRRMessage request{};
                request.data = &value;
                request.length = request.capacity = sizeof value;
                SRRMessage reply{};
                reply.data = &answer;
                reply.capacity = sizeof answer;
                // Each client moves on to the next server in every round, so all servers receive
                // from many clients at the same time.
                int r = SRR::LocalSend(me, servers[(c + i) % kServers]->Address(), request, reply);
                // The answer has to belong to this request: a reply delivered to the wrong client
                // would hold another value plus 1.
                if (r != 0 || answer != value + 1) {
                    bad.fetch_add(1);
                }
            }
            SRR::UnregisterTask(me);
        });
    }
    for (auto& t : clients) {
        t.join();
    }
    // The servers are stopped only after all clients have been joined; stopped earlier, they would
    // leave clients with failed sends.
    for (auto& s : servers) {
        s->Stop();
        s->Join();
    }
    EXPECT_EQ(bad.load(), 0);
    std::vector<uint32_t> all;
    for (auto& v : seen) {
        all.insert(all.end(), v.begin(), v.end());
    }
    // Sorting puts equal values side by side, so a message received twice shows up as a pair of
    // neighbours. The total shows whether one was lost.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all.size(), size_t(kClients) * kPerClient);
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

} // namespace
