/*
 * Exercises two families of Windows thread wrappers: Win32::Thread and Win32::MTAThread, held by
 * IRefPtr, and CreatedThread with SelfTerminatingThread, which tests own directly or let delete
 * themselves. Test subclasses write what they see into a Probe on the test's stack, which must
 * outlive them because a late body or destructor may still write to it. Bodies are lambdas passed
 * in by the tests and are often held on an event, so the test decides when they return. The end of
 * a thread is observed through its kernel handle, duplicated where the object may go first, and a
 * ManualClock makes the bounded waits exact.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include <com.h>
#include <windows.h>

#include "testing/ManualClock.h"
#include "testing/StderrCapture.h"
#include "testing/Wait.h"
#include "tools/utils/CreatedThread.h"
#include "tools/utils/StructuredException.h"
#include "tools/utils/Win32Thread.h"

namespace
{

// Real-time limit for kernel waits, so a hung thread becomes a failed check after ten seconds
// instead of a stuck run.
constexpr DWORD kBoundMs = 10000;

// What a test thread did, kept outside the object so it can be read after deletion.
struct Probe
{
    // SelfTerminatingThreadTest uses this flag differently: its Worker never calls RecordBody and
    // stores there whether the completion event was set on destruction.
    std::atomic<bool> ran{false};
    std::atomic<bool> deleted{false};
    std::atomic<DWORD> bodyThread{0};
    // Starts at a value no test expects, so a body that never recorded anything cannot pass for
    // one that saw 0 apartments.
    std::atomic<unsigned> apartments{99};
    std::atomic<_se_translator_function> translator{nullptr};
};

// Must be called on the thread under test, since both the thread id and the structured exception
// translator belong to the calling thread.
void RecordBody(Probe& probe)
{
    probe.ran = true;
    probe.bodyThread = GetCurrentThreadId();
    probe.apartments = ComPlatform::ApartmentCount();
    // _set_se_translator returns the previous translator, so swapping in null and putting the old
    // one back reads it. Without the second call the body would run with no translator.
    _se_translator_function installed = _set_se_translator(nullptr);
    _set_se_translator(installed);
    probe.translator = installed;
}

// Adds the recording and a replaceable body to either base class. An empty body is allowed and
// makes Main return 0.
template <typename Base>
class ProbeThread : public Base
{
public:
    ProbeThread(Probe& probe, std::function<DWORD()> body) : probe_(probe), body_(std::move(body)) {}
    // Runs before the base destructor, so a test polling this flag from another thread learns that
    // deletion has begun, not that it is complete.
    ~ProbeThread() override { probe_.deleted = true; }

protected:
    DWORD Main() override
    {
        // Recorded first, so the probe is filled in even when the body throws.
        RecordBody(probe_);
        return body_ ? body_() : 0;
    }

private:
    Probe& probe_;
    std::function<DWORD()> body_;
};

using TestThread = ProbeThread<Win32::Thread>;
using TestMTAThread = ProbeThread<Win32::MTAThread>;

bool Eventually(const std::atomic<bool>& flag)
{
    return testing::WaitUntil([&] { return flag.load(); });
}

// Waits before asking, because a running thread reports STILL_ACTIVE (259) as its exit code. The
// checks are EXPECTs, so after a timeout the caller still gets a value to compare.
DWORD ExitCodeOf(HANDLE thread)
{
    DWORD code = 0;
    EXPECT_EQ(WaitForSingleObject(thread, kBoundMs), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    return code;
}

// Keeps a duplicate of a thread's handle so its end can be seen after the object is gone.
HANDLE Duplicate(HANDLE handle)
{
    // The caller must close the copy. While it is open the kernel keeps the thread object, so its
    // exit code stays readable after the thread ends.
    HANDLE copy = nullptr;
    EXPECT_TRUE(
        DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
    return copy;
}

// Win32::Thread

TEST(Win32ThreadTest, PriorityScaleMapsToThePlatformAndBack)
{
    Probe probe;
    IRefPtr<TestThread> thread(new TestThread(probe, nullptr));
    struct Case
    {
        int scale;
        int platform;
    };
    // The last two scales, 7 and -1, fall outside 0 to 6 and are expected to give normal priority,
    // 0, the same as scale 3.
    const Case settings[] = {{0, -15}, {1, -2}, {2, -1}, {3, 0}, {4, 1}, {5, 2}, {6, 15}, {7, 0}, {-1, 0}};
    for (const Case& c : settings) {
        SCOPED_TRACE(c.scale);
        // Moves away from the default first. A new thread already has priority 0, so scales 3, 7
        // and -1 would otherwise pass even if SetPriority did nothing.
        thread->SetPriority(6);
        thread->SetPriority(c.scale);
        EXPECT_EQ(GetThreadPriority(thread->GetHandle()), c.platform);
    }
    // The other direction, set through the platform call. Here -7 and 5 have no step of their own,
    // and both are expected to read as 3.
    const Case readings[] = {{0, -15}, {1, -2}, {2, -1}, {3, 0}, {4, 1}, {5, 2}, {6, 15}, {3, -7}, {3, 5}};
    for (const Case& c : readings) {
        SCOPED_TRACE(c.platform);
        ASSERT_TRUE(SetThreadPriority(thread->GetHandle(), c.platform));
        EXPECT_EQ(thread->GetPriority(), c.scale);
    }
}

TEST(Win32ThreadTest, ANeverStartedThreadIsLetGoWithoutRunningItsBody)
{
    Probe probe;
    auto* object = new TestThread(probe, nullptr);
    IRefPtr<TestThread> thread(object);
    EXPECT_FALSE(thread->Started());
    EXPECT_NE(thread->ThreadId(), 0u);
    EXPECT_EQ(thread->CreatorId(), GetCurrentThreadId());
    HANDLE handle = Duplicate(thread->GetHandle());
    EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_TIMEOUT);

    thread.Reset();
    EXPECT_TRUE(probe.deleted.load()); // joined before the release returned
    EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_OBJECT_0);
    // The thread has already ended, so a false flag is final: it went away without entering Main.
    EXPECT_FALSE(probe.ran.load());
    CloseHandle(handle);
}

TEST(Win32ThreadTest, AStartedThreadRunsItsBodyOnItsOwnThread)
{
    Probe probe;
    IRefPtr<TestThread> thread(new TestThread(probe, [] { return 42u; }));
    // The value matches what ResumeThread gives for a thread created suspended: its previous
    // suspend count, 1.
    EXPECT_EQ(thread->Start(), 1u);
    EXPECT_TRUE(thread->Started());
    EXPECT_EQ(ExitCodeOf(thread->GetHandle()), 42u);
    EXPECT_EQ(probe.bodyThread.load(), thread->ThreadId());
    EXPECT_TRUE(thread->Wait(0)); // a thread is waitable
    thread.Reset();
    EXPECT_TRUE(probe.deleted.load());
}

TEST(Win32ThreadTest, ReleasedFromItsOwnBodyNothingWaitsAndTheThreadDeletesTheObject)
{
    testing::ManualClock clock; // a 2000 ms wait would never end
    Probe probe;
    std::atomic<bool> continued{false};
    // Declared empty first, so the lambda can capture it by reference before the object it will
    // hold exists.
    IRefPtr<TestThread> holder;
    holder = new TestThread(probe, [&] {
        holder.Reset(); // the last holder goes, on the thread itself
        // The running lambda is stored in the object's body_, so the object has to survive its
        // last release until Main has returned.
        continued = !probe.deleted.load();
        return 3u;
    });
    // Taken before Start, because the body empties holder and the object's own handle goes with
    // it.
    HANDLE handle = Duplicate(holder->GetHandle());
    holder->Start();
    EXPECT_TRUE(Eventually(probe.deleted));
    // Written by the body, which ends before the object is deleted, so it is settled once deleted
    // has been seen.
    EXPECT_TRUE(continued.load());
    EXPECT_EQ(ExitCodeOf(handle), 3u);
    CloseHandle(handle);
}

TEST(Win32ThreadTest, ARunningThreadReleasedElsewhereIsWaitedForThenParked)
{
    testing::ManualClock clock;
    Probe probe;
    // Manual reset and initially unset: once signalled it stays signalled.
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    IRefPtr<TestThread> holder(new TestThread(probe, [&] {
        WaitForSingleObject(go, INFINITE);
        return 0u;
    }));
    HANDLE handle = Duplicate(holder->GetHandle());
    holder->Start();
    // Makes sure the body is inside its wait, so the release meets a thread that is truly running.
    ASSERT_TRUE(testing::WaitUntilBlocked(go));

    testing::StderrCapture capture;
    std::atomic<bool> released{false};
    // The release blocks, so it gets its own thread and leaves this one free to move the clock.
    std::thread releaser([&] {
        holder.Reset();
        released = true;
    });
    ASSERT_TRUE(testing::WaitUntilBlocked(handle)); // waiting for the thread to end
    // Probes the edge of the 2000 ms bound: at 1999 the release must still be waiting, and one
    // more millisecond lets it give up.
    clock.Advance(1999);
    EXPECT_FALSE(released.load());
    clock.Advance(1);
    ASSERT_TRUE(Eventually(released));
    releaser.join();
    EXPECT_FALSE(probe.deleted.load()); // parked, not deleted under the running body
    std::string text = capture.Text();
    EXPECT_NE(text.find("still runs 2000 ms after its release"), std::string::npos) << text;
    // find gives the first newline, so finding it at the last character means there is exactly
    // one.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line";

    SetEvent(go); // the body returns, and the thread deletes the object
    EXPECT_TRUE(Eventually(probe.deleted));
    EXPECT_EQ(WaitForSingleObject(handle, kBoundMs), WAIT_OBJECT_0);
    CloseHandle(handle);
    CloseHandle(go);
}

TEST(Win32ThreadTest, AThreadThatEndsWithinTheBoundIsDeletedByTheRelease)
{
    testing::ManualClock clock;
    Probe probe;
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    IRefPtr<TestThread> holder(new TestThread(probe, [&] {
        WaitForSingleObject(go, INFINITE);
        return 0u;
    }));
    HANDLE handle = Duplicate(holder->GetHandle());
    holder->Start();
    ASSERT_TRUE(testing::WaitUntilBlocked(go));

    testing::StderrCapture capture;
    std::thread releaser([&] { holder.Reset(); });
    ASSERT_TRUE(testing::WaitUntilBlocked(handle));
    // The clock has not moved, so only the end of the thread can finish the release's wait.
    SetEvent(go);
    EXPECT_TRUE(Eventually(probe.deleted)); // no time passed on the clock
    // Joined before the captured text is read, so anything the release might print would already
    // be there.
    releaser.join();
    EXPECT_EQ(capture.Text(), "");
    CloseHandle(handle);
    CloseHandle(go);
}

struct ThrowCase
{
    const char* name;
    std::function<DWORD()> body;
    std::string text;
};

// Shared by the exception tests of both families. Windows error 5 is access denied, hence the
// second text, and the thrown int covers types with no message of their own. The explicit DWORD
// return type is needed because a lambda that only throws would deduce void and not fit the
// std::function.
const ThrowCase kThrowCases[] = {
    {"QOXmsg", []() -> DWORD { throw QOXmsg("boom"); }, "boom"},
    {"Win32::Exception", []() -> DWORD { throw Win32::Exception(5u); }, "Access is denied."},
    {"other", []() -> DWORD { throw 5; }, "Unknown Exception"},
};

TEST(Win32ThreadTest, AnExceptionEscapingTheBodyIsReportedAndEndsTheThread)
{
    for (const ThrowCase& c : kThrowCases) {
        SCOPED_TRACE(c.name);
        Probe probe;
        IRefPtr<TestThread> thread(new TestThread(probe, c.body));
        HANDLE handle = Duplicate(thread->GetHandle());
        testing::StderrCapture capture;
        thread->Start();
        EXPECT_EQ(ExitCodeOf(handle), 0xFFFFFFFFu);
        // Read after ExitCodeOf has seen the thread end, so the report is complete. The whole text
        // is compared, so any extra output fails too.
        EXPECT_EQ(capture.Text(),
                  "Exception caught in thread " + std::to_string(thread->ThreadId()) + ": " + c.text + "\n");
        thread.Reset();
        EXPECT_TRUE(probe.deleted.load());
        CloseHandle(handle);
    }
}

TEST(Win32ThreadTest, OnlyTheMTAThreadRunsItsBodyInTheApartment)
{
    Probe plain;
    Probe mta;
    IRefPtr<Win32::Thread> threads[] = {new TestThread(plain, nullptr), new TestMTAThread(mta, nullptr)};
    for (auto& thread : threads) {
        thread->Start();
        EXPECT_EQ(ExitCodeOf(thread->GetHandle()), 0u);
    }
    EXPECT_EQ(plain.apartments.load(), 0u);
    EXPECT_EQ(mta.apartments.load(), 1u);
}

// Every thread the classes start installs the translator QEL_SE_DEBUG asks for.
TEST(ThreadTranslatorTest, EachFamilyInstallsTheTranslatorChosenByTheEnvironment)
{
    class Created : public CreatedThread
    {
    public:
        explicit Created(Probe& probe) : CreatedThread(0), probe_(probe) {}
        // Waits while this part is still whole, since Main is virtual and uses probe_. It also
        // makes the end of the enclosing block a join.
        ~Created() override { Wait(); }

    protected:
        DWORD Main() override
        {
            RecordBody(probe_);
            return 0;
        }

    private:
        Probe& probe_;
    };

    struct Case
    {
        const char* value; // null: unset
        _se_translator_function expected;
    };
    const Case cases[] = {{nullptr, PlainSETranslator}, {"0", PlainSETranslator}, {"1", DebuggingSETranslator}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        // Passing null removes the variable, and that call may fail when it was not set to begin
        // with, so the result is ignored for the unset case.
        ASSERT_TRUE(SetEnvironmentVariableA("QEL_SE_DEBUG", c.value) || c.value == nullptr);
        Probe first;
        // Created after the variable is set, so the new value applies whether it is read at
        // construction or at start.
        IRefPtr<TestThread> thread(new TestThread(first, nullptr));
        thread->Start();
        EXPECT_EQ(ExitCodeOf(thread->GetHandle()), 0u);
        EXPECT_EQ(first.translator.load(), c.expected);

        Probe second;
        {
            Created created(second);
            created.Resume();
        }
        EXPECT_EQ(second.translator.load(), c.expected);
    }
    // The environment is shared by the whole process, so later tests would otherwise inherit "1".
    SetEnvironmentVariableA("QEL_SE_DEBUG", nullptr);
}

// CreatedThread

class TestCreatedThread : public CreatedThread
{
public:
    // The body receives the object as an argument, so it can call Finished, Exit or ExitCode on
    // the thread it runs in.
    TestCreatedThread(Probe& probe, std::function<DWORD(TestCreatedThread&)> body, DWORD stackSize = 0)
        : CreatedThread(stackSize), probe_(probe), body_(std::move(body))
    {
    }
    // The thread may still run here: wait before this part goes.
    ~TestCreatedThread() override
    {
        Wait();
        probe_.deleted = true;
    }

protected:
    DWORD Main() override
    {
        RecordBody(probe_);
        return body_ ? body_(*this) : 0;
    }

private:
    Probe& probe_;
    std::function<DWORD(TestCreatedThread&)> body_;
};

bool Completed(const CreatedThread& thread)
{
    // Tells that a result has been posted, not that the thread is gone: the event can be set while
    // the body still runs.
    return WaitForSingleObject(thread.CompletionEvent(), kBoundMs) == WAIT_OBJECT_0;
}

TEST(CreatedThreadTest, TheBodysResultIsTheExitCodeAndSetsTheCompletionEvent)
{
    struct Case
    {
        const char* name;
        DWORD stackSize;
        std::function<DWORD(TestCreatedThread&)> body;
        DWORD exitCode;
    };
    const Case cases[] = {
        {"returns 5", 0, [](TestCreatedThread&) { return 5u; }, 5},
        {"small stack", 128, [](TestCreatedThread&) { return 6u; }, 6},
        {"queue stack", 2048, [](TestCreatedThread&) { return 7u; }, 7},
        {"Exit", 0,
         [](TestCreatedThread& self) {
             self.Exit();
             return self.ExitCode();
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Probe probe;
        TestCreatedThread thread(probe, c.body, c.stackSize);
        EXPECT_EQ(WaitForSingleObject(thread.CompletionEvent(), 0), WAIT_OBJECT_0); // starts signalled
        EXPECT_NE(thread.ThreadId(), 0u);
        EXPECT_EQ(WaitForSingleObject(thread.CreatorHandle(), 0), WAIT_TIMEOUT); // this thread, running
        EXPECT_EQ(thread.Resume(), 1u);
        ASSERT_TRUE(Completed(thread));
        EXPECT_EQ(thread.ExitCode(), c.exitCode);
        EXPECT_EQ(probe.bodyThread.load(), thread.ThreadId());
        EXPECT_EQ(probe.apartments.load(), 1u); // the body runs in the apartment
        // The body's result is kept in the object, not in the kernel's exit code: the first case
        // has ExitCode() 5 while the thread itself ends with 0.
        EXPECT_EQ(ExitCodeOf(thread.ThreadHandle()), 0u);
    }
}

TEST(CreatedThreadTest, TheFirstFinishWinsOverTheBodysReturn)
{
    struct Case
    {
        const char* name;
        std::function<DWORD(TestCreatedThread&)> body;
        DWORD exitCode;
    };
    const Case cases[] = {
        {"Finished(5)",
         [](TestCreatedThread& self) {
             // Posts 5 and signals completion while the body is still running. The 7 returned next
             // must be dropped.
             self.Finished(5);
             return 7u;
         },
         5},
        {"Exit",
         [](TestCreatedThread& self) {
             self.Exit();
             return 7u;
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Many rounds: a waiter woken by the first finish races the body's return.
        for (int round = 0; round < 50; ++round) {
            Probe probe;
            TestCreatedThread thread(probe, c.body);
            thread.Resume();
            ASSERT_TRUE(Completed(thread));
            // Read as soon as the event wakes this thread, possibly before the body has returned.
            // The second read, after the thread's end, shows that the late return changed nothing.
            ASSERT_EQ(thread.ExitCode(), c.exitCode) << "round " << round;
            ExitCodeOf(thread.ThreadHandle()); // the thread has ended: no later finish
            ASSERT_EQ(thread.ExitCode(), c.exitCode) << "round " << round;
        }
    }
}

TEST(CreatedThreadTest, ResumeResetsTheCompletionEventBeforeTheThreadRuns)
{
    Probe probe;
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    TestCreatedThread thread(probe, [&](TestCreatedThread&) {
        WaitForSingleObject(go, INFINITE);
        return 1u;
    });
    thread.Resume();
    // The event starts signalled and the body is held on go, so a timeout here shows that Resume
    // itself cleared it. Otherwise a waiter could take the old signal for completion.
    EXPECT_EQ(WaitForSingleObject(thread.CompletionEvent(), 0), WAIT_TIMEOUT);
    // Has to be reached, because the destructor waits for a body that is blocked until now. The
    // check above is therefore an EXPECT, which does not leave the test.
    SetEvent(go);
    EXPECT_TRUE(Completed(thread));
    EXPECT_EQ(thread.ExitCode(), 1u);
    CloseHandle(go);
}

TEST(CreatedThreadTest, ANeverResumedThreadIsDestroyedWithoutWaitingOrRunning)
{
    testing::ManualClock clock; // no time passes: nothing may wait with a bound either
    Probe probe;
    {
        // Destroyed at once. The destructor still calls Wait, which must return immediately for a
        // thread that was never resumed.
        TestCreatedThread thread(probe, nullptr);
    }
    EXPECT_TRUE(probe.deleted.load());
    EXPECT_FALSE(probe.ran.load()); // its last handle closed, it never runs
}

TEST(CreatedThreadTest, AnExceptionEscapingTheBodyFinishesWithAllOnes)
{
    for (const ThrowCase& c : kThrowCases) {
        SCOPED_TRACE(c.name);
        Probe probe;
        auto body = c.body;
        // Adapts the shared body, which takes no argument, to the signature that receives the
        // thread.
        TestCreatedThread thread(probe, [body](TestCreatedThread&) { return body(); });
        testing::StderrCapture capture;
        thread.Resume();
        ASSERT_TRUE(Completed(thread));
        EXPECT_EQ(thread.ExitCode(), 0xFFFFFFFFu);
        // Unlike a normal return, where the thread's own exit code is 0, an escaped exception
        // shows up in both codes.
        EXPECT_EQ(ExitCodeOf(thread.ThreadHandle()), 0xFFFFFFFFu);
        EXPECT_EQ(capture.Text(),
                  "Exception caught in thread " + std::to_string(thread.ThreadId()) + ": " + c.text + "\n");
    }
}

TEST(SelfTerminatingThreadTest, DeletesItselfWhenItsBodyReturns)
{
    class Worker : public SelfTerminatingThread
    {
    public:
        explicit Worker(Probe& probe) : SelfTerminatingThread(128), probe_(probe) {}
        ~Worker() override
        {
            // The completion event is already set when the object goes.
            probe_.ran = WaitForSingleObject(CompletionEvent(), 0) == WAIT_OBJECT_0;
            // Written last, so a test that sees deleted can rely on ran being final.
            probe_.deleted = true;
        }

    protected:
        DWORD Main() override { return 4; }

    private:
        Probe& probe_;
    };
    Probe probe;
    auto* worker = new Worker(probe);
    // Duplicated before Resume, since afterwards the worker may delete itself at any moment and
    // must not be touched.
    HANDLE handle = Duplicate(worker->ThreadHandle());
    worker->Resume();
    EXPECT_TRUE(Eventually(probe.deleted));
    EXPECT_TRUE(probe.ran.load());
    // The 4 returned by Main does not become the thread's exit code, just as with CreatedThread.
    EXPECT_EQ(ExitCodeOf(handle), 0u);
    CloseHandle(handle);
}

} // namespace
