/*
 * Runs SRR threads with a small echo body and checks how they register a name, answer messages,
 * stop and report their end. A test starts a thread, looks up its address, talks to it with Send
 * or Post, then ends it by a "quit" text or a stop handle. The body notes what it saw in a Record
 * shared with the test, which reads it after waiting for the thread to end. That wait is what
 * orders the two threads' access.
 */
#include "messaging/SRRThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/StderrCapture.h"
#include "testing/Wait.h"

namespace
{

using testing::WaitUntilBlocked;

// Upper limit for waiting on a thread's end, so that a thread that hangs fails the test instead of
// blocking the run.
constexpr DWORD kBound = 10000;

// A name can be registered by one task at a time, so each call adds the next counter value:
// "worker" may become "worker-0", and a later call gets another number.
std::string Unique(const std::string& base)
{
    static std::atomic<int> counter{0};
    return base + "-" + std::to_string(counter.fetch_add(1));
}

// The vectors have no lock: the thread appends to them while it runs, so read them only after a
// successful Wait. The shared pointer keeps the record alive for whichever side lets go last.
struct Record
{
    std::vector<std::string> texts;
    std::vector<int> codes;
    std::atomic<bool> ended{false};
};

// Receives until "quit" or a shutdown; after a shutdown it tries once more to
// receive and to send, and records what those threw.
template <class Base>
class Receiver : public Base
{
public:
    Receiver(const std::string& name, std::shared_ptr<Record> record, Win32::Sync* stop1 = nullptr,
             Win32::Sync* stop2 = nullptr)
        : Base(name.c_str(), stop1, stop2), record_(std::move(record))
    {
    }

protected:
    // The exit code tells the test which way the loop ended: 7 after "quit", 2 after a shutdown.
    // An exception of another type leaves without setting ended.
    DWORD Body() override
    {
        TaskAddress me = SRR::MyAddress();
        DWORD result = 0;
        try {
            for (;;) {
                char bytes[32];
                SRRMessage in{};
                in.data = bytes;
                in.capacity = sizeof bytes;
                TaskAddress from{};
                // A shutdown arrives as an exception and not as a result, so a nonzero result just
                // leads to another receive.
                if (SRR::LocalReceive(me, from, in, SRR::Infinite) != 0) {
                    continue;
                }
                std::string text(bytes, in.length);
                record_->texts.push_back(text);
                // Only a sender that used Send waits for an answer; a posted message gets none.
                // The reply comes before the "quit" check, so a sent "quit" is answered too.
                if (in.sendType == SRRMessage::Send) {
                    // The copy keeps the data pointer and length of the received message, which
                    // makes the reply an echo of the same bytes.
                    SRRMessage reply = in;
                    SRR::LocalReply(me, from, reply);
                }
                if (text == "quit") {
                    result = 7;
                    break;
                }
            }
        } catch (const SRRShutdownExc& e) {
            record_->codes.push_back(e.Code());
            TaskAddress from{};
            SRRMessage m{};
            try {
                // The timeout of 0 keeps this call from waiting forever should it not throw. A
                // call that does not throw adds no code, so the test notices a missing entry.
                SRR::LocalReceive(me, from, m, 0);
            } catch (const SRRShutdownExc& again) {
                record_->codes.push_back(again.Code());
            }
            try {
                // Sending to itself needs no second task, as the call is expected to throw before
                // anything is delivered.
                SRR::LocalSend(me, me, m, m);
            } catch (const SRRShutdownExc& again) {
                record_->codes.push_back(again.Code());
            }
            result = 2;
        }
        record_->ended.store(true);
        return result;
    }

private:
    std::shared_ptr<Record> record_;
};

using PlainReceiver = Receiver<SRRThread>;
using UniqueReceiver = Receiver<UniqueSRRThread>;

// Returns the result of LocalSend and, if asked, the reply text, cut to the length the reply
// reports. The reply buffer holds 32 bytes, as much as the receiver's, so test texts have to stay
// short.
int Send(const TaskAddress& to, const std::string& text, std::string* answer = nullptr)
{
    std::string body = text;
    SRRMessage request{};
    request.data = body.data();
    request.length = request.capacity = static_cast<uint32_t>(body.size());
    char bytes[32];
    SRRMessage reply{};
    reply.data = bytes;
    reply.capacity = sizeof bytes;
    int result = SRR::LocalSend(SRR::MyAddress(), to, request, reply);
    if (answer) {
        *answer = std::string(bytes, reply.length);
    }
    return result;
}

// Sends without expecting a reply. The text is a local string, so the pointer in the message is
// good only until this function returns.
void Post(const TaskAddress& to, const std::string& text)
{
    std::string body = text;
    SRRMessage m{};
    m.data = body.data();
    m.length = m.capacity = static_cast<uint32_t>(body.size());
    SRR::LocalPost(SRR::MyAddress(), to, m);
}

// Call it after Wait has succeeded; for a running thread Windows reports STILL_ACTIVE, 259, in
// place of an exit code.
DWORD ExitCode(Win32::Thread& thread)
{
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread.GetHandle(), &code));
    return code;
}

TEST(SRRThreadTest, StartRegistersAndTheBodyEndUnregisters)
{
    auto record = std::make_shared<Record>();
    std::string name = Unique("worker");
    IRefPtr<PlainReceiver> thread(new PlainReceiver(name, record));
    EXPECT_TRUE(thread->OwnsStopEvent());
    EXPECT_EQ(thread->StopList().Count(), 1u);
    thread->Start();
    // Looked up right after Start, without any wait, so the name has to be registered by the time
    // Start returns.
    TaskAddress address = SRR::LookupTask(*thread);
    EXPECT_EQ(SRR::FindMailbox(QOString(name.c_str())), address);
    EXPECT_EQ(SRR::LookupTask(QOString(name.c_str())), address);
    EXPECT_EQ(std::string(thread->GetTaskName().View()), name);

    std::string answer;
    EXPECT_EQ(Send(address, "hello", &answer), 0);
    EXPECT_EQ(answer, "hello");
    Post(address, "quit");
    ASSERT_TRUE(thread->Wait(kBound));
    EXPECT_EQ(ExitCode(*thread), 7u);
    EXPECT_EQ(record->texts, (std::vector<std::string>{"hello", "quit"}));
    // The name must be free again once the thread has ended, so the lookup now throws.
    EXPECT_THROW(SRR::LookupTask(QOString(name.c_str())), SRRExc);
}

// Which handle stops the thread.
enum class StopBy
{
    // No handle is passed in, and the thread's own event is the only one in its stop list.
    OwnEvent,
    // Passed as stop1, the creator's event takes the place of the thread's own, so the list still
    // has one entry.
    CreatorsFirst,
    // Passed as stop2, the creator's event joins the thread's own, which makes two entries.
    CreatorsSecond,
};

class SRRThreadStopTest : public ::testing::TestWithParam<StopBy>
{
};

TEST_P(SRRThreadStopTest, StopDuringReceiveShutsDownEveryLaterCall)
{
    const StopBy by = GetParam();
    auto record = std::make_shared<Record>();
    // Manual reset keeps the event signalled after the first wait sees it. The body makes two more
    // calls after the shutdown, and an auto-reset event would already be used up by then.
    IRefPtr<Win32::Event> creators(new Win32::Event(Win32::Event::ManualReset));
    Win32::Sync* stop1 = by == StopBy::CreatorsFirst ? creators.Get() : nullptr;
    Win32::Sync* stop2 = by == StopBy::CreatorsSecond ? creators.Get() : nullptr;
    IRefPtr<PlainReceiver> thread(new PlainReceiver(Unique("stoppable"), record, stop1, stop2));
    EXPECT_EQ(thread->OwnsStopEvent(), by != StopBy::CreatorsFirst);
    EXPECT_EQ(thread->StopList().Count(), by == StopBy::CreatorsSecond ? 2u : 1u);
    thread->Start();
    TaskAddress address = SRR::LookupTask(*thread);
    HANDLE waitedOn = by == StopBy::OwnEvent ? thread->StopList()[0]->GetHandle() : creators->GetHandle();
    // The stop must hit a thread that is already waiting in its receive, so the test holds back
    // until something blocks on this handle.
    ASSERT_TRUE(WaitUntilBlocked(waitedOn));

    if (by == StopBy::CreatorsFirst) {
        // Not the thread's own event: nothing happens, the thread still serves.
        thread->SignalStop();
        std::string answer;
        EXPECT_EQ(Send(address, "ping", &answer), 0);
        EXPECT_EQ(answer, "ping");
        // After answering, the thread has to be back in its receive before the real stop is given.
        ASSERT_TRUE(WaitUntilBlocked(waitedOn));
    }
    if (by == StopBy::OwnEvent) {
        thread->SignalStop();
    } else {
        creators->Set();
    }
    ASSERT_TRUE(thread->Wait(kBound));
    EXPECT_EQ(ExitCode(*thread), 2u);
    // One code each for the interrupted receive, the second receive and the send.
    EXPECT_EQ(record->codes, (std::vector<int>{-2, -2, -2}));
    EXPECT_EQ(record->texts,
              by == StopBy::CreatorsFirst ? std::vector<std::string>{"ping"} : std::vector<std::string>{});
}

// Found by GoogleTest through the enum's namespace. The value indexes the array, so the names must
// keep the order of the enumerators.
void PrintTo(StopBy by, std::ostream* os)
{
    const char* const names[] = {"OwnEvent", "CreatorsFirst", "CreatorsSecond"};
    *os << names[static_cast<int>(by)];
}

// Goes through PrintTo above, so a case is called OwnEvent rather than by its number. GoogleTest
// allows only letters, digits and underscores here.
std::string StopByName(const ::testing::TestParamInfo<StopBy>& info)
{
    return ::testing::PrintToString(info.param);
}

INSTANTIATE_TEST_SUITE_P(Handles, SRRThreadStopTest,
                         ::testing::Values(StopBy::OwnEvent, StopBy::CreatorsFirst, StopBy::CreatorsSecond),
                         StopByName);

TEST(SRRThreadTest, UniqueThreadsOfOneNameRegisterWithTheirThreadIds)
{
    std::string name = Unique("courier");
    auto r1 = std::make_shared<Record>();
    auto r2 = std::make_shared<Record>();
    IRefPtr<UniqueReceiver> a(new UniqueReceiver(name, r1));
    IRefPtr<UniqueReceiver> b(new UniqueReceiver(name, r2));
    a->Start();
    b->Start();
    // The thread id is appended to the given name without a separator, and it is known only after
    // Start.
    std::string nameA = name + std::to_string(a->ThreadId());
    std::string nameB = name + std::to_string(b->ThreadId());
    EXPECT_NE(nameA, nameB);
    EXPECT_EQ(std::string(a->GetTaskName().View()), nameA);
    EXPECT_EQ(SRR::FindMailbox(QOString(nameA.c_str())), SRR::LookupTask(*a));
    EXPECT_EQ(SRR::FindMailbox(QOString(nameB.c_str())), SRR::LookupTask(*b));
    EXPECT_NE(SRR::LookupTask(*a), SRR::LookupTask(*b));
    SRRTaskStatus* records = nullptr;
    uint32_t count = 0;
    // Fills in a pointer to an array that the caller has to free with delete[]. It may list other
    // tasks too, so only the two names are counted.
    SRR::GetTaskStatus(records, count);
    int listed = 0;
    for (uint32_t i = 0; i < count; ++i) {
        std::string listedName = records[i].taskName;
        listed += listedName == nameA || listedName == nameB;
    }
    delete[] records;
    EXPECT_EQ(listed, 2);
    a->SignalStop();
    b->SignalStop();
    ASSERT_TRUE(a->Wait(kBound));
    ASSERT_TRUE(b->Wait(kBound));
}

TEST(SRRThreadTest, DuplicateNameMakesStartThrowInsteadOfHanging)
{
    std::string name = Unique("taken");
    TaskAddress holder{};
    // The join makes sure that the name is taken and holder is set before Start is tried. The
    // registration outlives this short thread and is given back by UnregisterTask at the end.
    std::thread([&] { holder = SRR::RegisterTask(nullptr, nullptr, name.c_str()); }).join();
    auto record = std::make_shared<Record>();
    IRefPtr<PlainReceiver> thread(new PlainReceiver(name, record));
    int code = 0;
    std::string text;
    try {
        thread->Start();
    } catch (const SRRExc& e) {
        code = e.Code();
        text = std::string(e.Text().View());
    }
    EXPECT_EQ(code, -4);
    EXPECT_EQ(text, "SRR: task already registered");
    // The failed start must also let the thread itself finish, and ended shows that the body did
    // not run to its end.
    ASSERT_TRUE(thread->Wait(kBound));
    EXPECT_FALSE(record->ended.load());
    SRR::UnregisterTask(holder);
}

class Failing : public UniqueSRRThread
{
public:
    Failing(const std::string& name, bool throws) : UniqueSRRThread(name.c_str()), throws_(throws) {}

protected:
    // Ends in one of two ways: by an exception whose text should become the exit message, or
    // normally with a message it sets itself.
    DWORD Body() override
    {
        if (throws_) {
            throw QOXmsg("worker failed");
        }
        SetExitMessage("done");
        return 0;
    }

private:
    bool throws_;
};

TEST(SRRThreadTest, ExitMessageIsTheTextTheBodyEndedWith)
{
    struct Case
    {
        bool throws;
        const char* message;
    };
    for (const Case& c : {Case{false, "done"}, Case{true, "worker failed"}}) {
        // Made anew for each pass, so the text of one case cannot show up in the other. Only the
        // throwing body is expected to write its text to stderr.
        testing::StderrCapture stderrText;
        std::string name = Unique("exiting");
        IRefPtr<Failing> thread(new Failing(name, c.throws));
        EXPECT_EQ(std::string(thread->ExitMessage().View()), "");
        thread->Start();
        ASSERT_TRUE(thread->Wait(kBound));
        EXPECT_EQ(std::string(thread->ExitMessage().View()), c.message);
        // Also a failed body gives its name back.
        EXPECT_THROW(SRR::FindMailbox(QOString((name + std::to_string(thread->ThreadId())).c_str())), SRRExc);
        EXPECT_EQ(stderrText.Text().find("worker failed") != std::string::npos, c.throws);
    }
}

TEST(SRRThreadTest, LastReleaseSignalsTheOwnStopEvent)
{
    auto record = std::make_shared<Record>();
    IRefPtr<PlainReceiver> thread(new PlainReceiver(Unique("released"), record));
    thread->Start();
    ASSERT_TRUE(WaitUntilBlocked(thread->StopList()[0]->GetHandle()));
    // A duplicate handle stays valid after the thread object is released, so the test can still
    // wait for the end.
    Win32::Sync handle(thread->GetHandle(), Win32::Handle::Duplicate);
    // Drops the test's only reference; no SignalStop is called, so the release itself must stop
    // the blocked receive.
    thread.Reset();
    ASSERT_TRUE(handle.Wait(kBound));
    EXPECT_TRUE(record->ended.load());
    EXPECT_EQ(record->codes, (std::vector<int>{-2, -2, -2}));
}

} // namespace
