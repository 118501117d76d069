/*
 * Checks the locks, events, semaphores, mutexes and handle holders, including waits on several
 * objects at once. The threaded tests share one pattern: start a thread, wait until it is really
 * blocked on a given object, change the state, then wait for an atomic flag or counter to show
 * that it got through. The blocked check has to come before the change, since otherwise a thread
 * that has not yet started would look like one that is being held back. Where no second thread is
 * needed, waits with a time-out of 0 probe whether an object is signalled, and such a probe itself
 * consumes the signal of an auto-reset event or a semaphore.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "QOStringText.h"
#include "testing/ManualClock.h"
#include "testing/Wait.h"
#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/Lockable.h"
#include "tools/utils/ReadersWriters.h"
#include "tools/utils/SynchronizationMessagesDC.h"
#include "tools/utils/Win32Sync.h"

namespace
{

// Tells whether a thread came to block on the handle. Tests assert it, because a later "has not
// entered" check proves nothing if the thread never reached the lock.
bool BlockedOn(HANDLE handle)
{
    return testing::WaitUntilBlocked(handle);
}

bool BlockedOn(const CriticalSectionDR& lock)
{
    return testing::WaitUntilBlocked(lock.Section());
}

// For results that another thread delivers in its own time; checking the flag once straight after
// a release would race with that thread.
bool Eventually(const std::atomic<bool>& flag)
{
    return testing::WaitUntil([&] { return flag.load(); });
}

// Critical sections

TEST(CriticalSectionDRTest, ReentrantForItsOwnerAndExclusiveForOthers)
{
    CriticalSectionDR lock;
    std::atomic<bool> entered{false};
    std::thread other;
    {
        // The two guards are built from a reference and from a pointer. The second must not block,
        // since this thread already owns the section.
        CriticalSectionDR::Acquire outer(lock);
        CriticalSectionDR::Acquire inner(&lock);
        // Started while both guards are held, so its own guard has to wait for the end of this
        // block.
        other = std::thread([&] {
            CriticalSectionDR::Acquire guard(lock);
            entered = true;
        });
        ASSERT_TRUE(BlockedOn(lock));
        EXPECT_FALSE(entered.load());
    }
    // Both guards left: only then does the other thread get in.
    EXPECT_TRUE(Eventually(entered));
    other.join();
}

TEST(LockableTest, HoldsGrowFromTheOwnersOwnAndAreRefusedAtZero)
{
    struct Step
    {
        bool take;
        LONG result;
        LONG count;
    };
    // The steps share one target, so their order matters. The count starts at 1, climbs to 3 and
    // falls to 0, and from there each take or drop returns 0 and leaves it at 0.
    const Step steps[] = {
        {true, 2, 2},  {true, 3, 3}, {false, 2, 2}, {false, 1, 1}, {false, 0, 0}, // the owner lets go
        {true, 0, 0}, // refused from now on
        {false, 0, 0}, {true, 0, 0}, // never below 0, never back
    };
    Lockable target;
    EXPECT_EQ(target.HoldCount(), 1);
    int index = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(index++);
        EXPECT_EQ(step.take ? target.TakeHold() : target.DropHold(), step.result);
        EXPECT_EQ(target.HoldCount(), step.count);
    }
}

// Readers-writers

TEST(ReadersWritersTest, AThirdReaderEntersPastAWaitingWriterWhoWaitsForAllThree)
{
    ReadersWriters lock;
    std::atomic<bool> written{false};
    ReadersWriters::AcquireForRead first(lock);
    ReadersWriters::AcquireForRead second(&lock);
    std::thread writer([&] {
        ReadersWriters::AcquireForWrite hold(lock);
        written = true;
    });
    // The writer must already be waiting before the third reader starts; otherwise the test would
    // not show a reader passing a waiting writer.
    ASSERT_TRUE(BlockedOn(lock.WritersSemaphore()));

    std::atomic<bool> thirdIn{false};
    std::thread third([&] {
        ReadersWriters::AcquireForRead hold(lock);
        thirdIn = true;
    });
    EXPECT_TRUE(Eventually(thirdIn)); // it leaves at once, the group stays
    third.join();
    first.Release();
    // One of the two original readers is still inside, so the writer must still be blocked. The
    // semaphore comes free when the reader count reaches zero, not when the reader that took it
    // leaves.
    EXPECT_EQ(testing::BlockedThreads(lock.WritersSemaphore()), 1u);
    EXPECT_FALSE(written.load());
    second.Release();
    EXPECT_TRUE(Eventually(written));
    writer.join();
}

TEST(ReadersWritersTest, ReadersBlockedByAWriterEnterTogetherAndHoldTheSemaphoreAsAGroup)
{
    ReadersWriters lock;
    // Held through a pointer so that the write lock can be given up in the middle of the test.
    auto writeHold = std::make_unique<ReadersWriters::AcquireForWrite>(lock);

    std::atomic<int> readersIn{0};
    std::atomic<bool> leave{false};
    auto reader = [&] {
        ReadersWriters::AcquireForRead hold(lock);
        ++readersIn;
        // Each reader stays inside until told to leave, so a count of 2 means that both are in at
        // the same moment and not one after the other.
        while (!leave.load()) {
            std::this_thread::yield();
        }
    };
    std::thread firstReader(reader);
    // The first reader waits on the semaphore while it holds the readers' lock ...
    ASSERT_TRUE(BlockedOn(lock.WritersSemaphore()));
    std::thread secondReader(reader);
    // ... so the next one queues on that lock.
    ASSERT_TRUE(BlockedOn(lock.ReadersLock()));
    EXPECT_EQ(readersIn.load(), 0);

    writeHold.reset();
    // One release lets both in: the first reader gets the semaphore and gives up the readers'
    // lock, and the second then enters without touching the semaphore.
    EXPECT_TRUE(testing::WaitUntil([&] { return readersIn.load() == 2; }));

    std::atomic<bool> written{false};
    std::thread writer([&] {
        ReadersWriters::AcquireForWrite hold(lock);
        written = true;
    });
    // The two readers hold the semaphore as one group, so the writer blocks until both have left.
    ASSERT_TRUE(BlockedOn(lock.WritersSemaphore()));
    EXPECT_FALSE(written.load());
    leave = true;
    firstReader.join();
    secondReader.join();
    EXPECT_TRUE(Eventually(written));
    writer.join();
}

TEST(ReadersWritersTest, TheLastReaderReturnsTheSemaphoreOnAnotherThreadThanTheFirst)
{
    ReadersWriters lock;
    // On the heap so that the other thread can end this hold by destroying the guard.
    auto first = std::make_unique<ReadersWriters::AcquireForRead>(lock); // this thread takes it
    std::thread last([&] {
        ReadersWriters::AcquireForRead hold(lock);
        // The count goes from 2 to 1 here, so the semaphore stays taken. It is returned when hold
        // ends, on a thread that never acquired it. A Win32 semaphore allows that because it has
        // no owner; a mutex would refuse.
        first.reset(); // the first reader leaves while this one still reads
    });
    last.join(); // and the group's last reader returns the semaphore here
    std::atomic<bool> written{false};
    std::thread writer([&] {
        ReadersWriters::AcquireForWrite hold(lock);
        written = true;
    });
    EXPECT_TRUE(Eventually(written));
    writer.join();
}

TEST(ReadersWritersTest, NestedReadsOnOneThreadPassAWaitingWriter)
{
    ReadersWriters lock;
    std::atomic<bool> written{false};
    ReadersWriters::AcquireForRead outer(lock);
    std::thread writer([&] {
        ReadersWriters::AcquireForWrite hold(lock);
        written = true;
    });
    ASSERT_TRUE(BlockedOn(lock.WritersSemaphore()));
    {
        // If a waiting writer held back new readers, this would deadlock: the writer waits for
        // outer, and outer belongs to the thread that would be blocked here.
        ReadersWriters::AcquireForRead inner(lock);
        EXPECT_FALSE(written.load());
    }
    outer.Release();
    outer.Release(); // a released guard does nothing more
    EXPECT_TRUE(Eventually(written));
    writer.join();
}

// Event holders

TEST(EventDCTest, WaitReportsTheEventAndResetFollowsTheMode)
{
    // The two waits follow each other with nothing set in between, so the second shows whether the
    // first consumed the signal.
    struct Case
    {
        bool manual;
        bool initial;
        bool firstWait;
        bool secondWait;
    };
    const Case cases[] = {
        {true, true, true, true}, // manual: stays signalled
        {false, true, true, false}, // auto: the wait consumes it
        {true, false, false, false},
        {false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.manual) + std::to_string(c.initial));
        EventDC event(c.manual, c.initial);
        EXPECT_EQ(event.Wait(0), c.firstWait);
        // Nothing is recorded until a wait succeeds, so the events that start unsignalled still
        // give null.
        EXPECT_EQ(event.LastSignalled(), c.firstWait ? event.Handle() : nullptr);
        EXPECT_EQ(event.Wait(0), c.secondWait);
        EXPECT_TRUE(event.Set());
        EXPECT_TRUE(event.Wait(0));
        // After the wait above, a manual event is still signalled and needs this reset, while an
        // auto-reset one is already clear. Both must time out next.
        EXPECT_TRUE(event.Reset());
        EXPECT_FALSE(event.Wait(0));
        EXPECT_EQ(event.LastSignalled(), event.Handle()); // a time-out leaves the record
    }
}

TEST(EventDCTest, AnEventClosedByItsHolderIsGone)
{
    HANDLE handle;
    {
        EventDC event(true, false);
        // Just the raw value is kept, to find out after the block whether the holder closed it.
        handle = event.Handle();
    }
    // Cleared first, so that the error read below must come from this CloseHandle call.
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(handle));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(QDTEventsTest, ReportsWorkUntilTheStopEventIsSeenThenNeverWaitsAgain)
{
    // Auto-reset, so a wait that reports the work event also consumes it, and each later report
    // needs a new Set.
    EventDC work(false, false);
    QDTEvents events(work.Handle());
    EXPECT_EQ(events.WorkEvent(), work.Handle());
    EXPECT_FALSE(events.Wait(0));

    work.Set();
    ASSERT_TRUE(events.Wait(0));
    EXPECT_EQ(events.LastSignalled(), work.Handle());
    EXPECT_FALSE(events.StopSeen());

    // Both signalled: the stop event (index 0) wins.
    work.Set();
    SetEvent(events.StopEvent());
    ASSERT_TRUE(events.Wait(INFINITE));
    EXPECT_EQ(events.LastSignalled(), events.StopEvent());
    EXPECT_TRUE(events.StopSeen());

    // From now on every wait returns false at once, whatever is signalled, even
    // without a time-out.
    SetEvent(events.StopEvent());
    // The stop event is signalled again and the work event still is, so a real wait would return
    // true. False shows that the wait is skipped once the stop has been seen.
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(events.Wait(INFINITE));
    }
    // The signal set before the stop was reported is still there: neither that wait nor the three
    // skipped ones consumed it.
    EXPECT_EQ(WaitForSingleObject(work.Handle(), 0), WAIT_OBJECT_0); // left untouched
}

TEST(SynchronizationMessagesDCTest, StopEventIsAutoResetAndNotSignalled)
{
    EventDC work(false, false);
    QDTEvents events(work.Handle());
    EXPECT_EQ(WaitForSingleObject(events.StopEvent(), 0), WAIT_TIMEOUT);
    SetEvent(events.StopEvent());
    // The first wait succeeds and takes the signal and the second times out, which is how an
    // auto-reset event behaves.
    EXPECT_EQ(WaitForSingleObject(events.StopEvent(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(events.StopEvent(), 0), WAIT_TIMEOUT);
}

// Handles

TEST(Win32HandleTest, OnlyTheAllOnesValueIsInvalid)
{
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    struct Case
    {
        const char* name;
        HANDLE handle;
        bool invalid;
    };
    const Case cases[] = {
        {"null", nullptr, false},
        {"all ones", INVALID_HANDLE_VALUE, true},
        {"an event", event, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The real event is duplicated so that the holder closes its own copy and the original is
        // left for the CloseHandle below. The other two are adopted, which keeps their values
        // exactly as given.
        int mode = c.handle == event ? Win32::Handle::Duplicate : Win32::Handle::Adopt;
        IRefPtr<Win32::Handle> holder(new Win32::Handle(c.handle, mode));
        EXPECT_EQ(holder->IsInvalid(), c.invalid);
    }
    CloseHandle(event);
}

TEST(Win32HandleTest, AdoptsOrDuplicatesAndClosesWhatItHolds)
{
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE copy;
    {
        IRefPtr<Win32::Sync> duplicate(new Win32::Sync(event, Win32::Handle::Duplicate));
        copy = duplicate->GetHandle();
        EXPECT_NE(copy, event);
        // Closing the source first shows that the duplicate refers to the same event on its own
        // and does not depend on the original handle.
        ASSERT_TRUE(CloseHandle(event)); // the copy lives on
        ASSERT_TRUE(SetEvent(copy));
        EXPECT_TRUE(duplicate->Wait(0));
    }
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(copy)); // closed by the holder
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    HANDLE adopted = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    {
        // With no mode given the holder adopts: it takes over the handle itself and closes it at
        // the end of this block.
        IRefPtr<Win32::Handle> holder(new Win32::Handle(adopted));
    }
    EXPECT_FALSE(CloseHandle(adopted));
}

TEST(Win32HandleTest, DuplicatingABadHandleThrowsItsError)
{
    try {
        // The duplication fails inside the constructor, so the error has to arrive as an
        // exception; no holder exists that could report it.
        Win32::Handle bad(reinterpret_cast<HANDLE>(0x4321), Win32::Handle::Duplicate);
        FAIL() << "no exception";
    } catch (const Win32::Exception& e) {
        EXPECT_EQ(e.Code(), ERROR_INVALID_HANDLE);
    }
}

TEST(Win32EventTest, ResetModeAndInitialState)
{
    struct Case
    {
        int mode;
        int initial; // -1: the one-argument constructor
        bool firstWait;
        bool secondWait;
    };
    // The one-argument constructor starts unsignalled in both modes, the same as passing false.
    const Case cases[] = {
        {Win32::Event::ManualReset, -1, false, false},
        {Win32::Event::AutoReset, -1, false, false},
        {Win32::Event::ManualReset, 1, true, true},
        {Win32::Event::AutoReset, 1, true, false},
        {7, 1, true, false}, // anything but 1 is auto-reset
        {Win32::Event::ManualReset, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + "/" + std::to_string(c.initial));
        IRefPtr<Win32::Event> event(c.initial < 0 ? new Win32::Event(c.mode)
                                                  : new Win32::Event(c.mode, c.initial != 0));
        EXPECT_EQ(event->Wait(0), c.firstWait);
        EXPECT_EQ(event->Wait(0), c.secondWait);
        event->Set();
        EXPECT_TRUE(event->Wait(0));
        // One Set satisfies two waits in a row only in manual-reset mode. Mode 7 fails the second
        // wait, as AutoReset does.
        EXPECT_EQ(event->Wait(0), c.mode == Win32::Event::ManualReset);
        event->Set();
        event->Reset();
        EXPECT_FALSE(event->Wait(0));
    }
}

TEST(Win32SemaphoreTest, ReleaseGivesThePreviousCountAndStopsAtTheMaximum)
{
    // The count runs 0, 1, 2. Release(1) returns 0, Release(5) adds one and returns 1, and a third
    // release would pass the maximum of 2 and throws. Two waits then succeed and the next one
    // fails.
    IRefPtr<Win32::Semaphore> semaphore(new Win32::Semaphore(Win32::MaximumCount(2), Win32::InitialCount(0)));
    EXPECT_FALSE(semaphore->Wait(0));
    EXPECT_EQ(semaphore->Release(1), 0);
    EXPECT_EQ(semaphore->Release(5), 1); // always by one
    try {
        semaphore->Release(1);
        FAIL() << "no exception past the maximum";
    } catch (const Win32::Exception& e) {
        EXPECT_EQ(e.Code(), ERROR_TOO_MANY_POSTS);
    }
    EXPECT_TRUE(semaphore->Wait(0));
    EXPECT_TRUE(semaphore->Wait(0));
    EXPECT_FALSE(semaphore->Wait(0)); // the failed release added nothing
}

TEST(Win32SemaphoreTest, BadCountsFailCreation)
{
    struct Case
    {
        LONG maximum;
        LONG initial;
    };
    // A maximum of zero, an initial count above the maximum and a negative initial count are each
    // refused.
    for (const Case& c : {Case{0, 0}, Case{1, 2}, Case{1, -1}}) {
        SCOPED_TRACE(std::to_string(c.maximum) + "/" + std::to_string(c.initial));
        try {
            Win32::Semaphore semaphore{Win32::MaximumCount(c.maximum), Win32::InitialCount(c.initial)};
            FAIL() << "created";
        } catch (const Win32::Exception& e) {
            EXPECT_EQ(e.Code(), ERROR_INVALID_PARAMETER);
        }
    }
}

TEST(Win32MutexTest, RecursiveForItsOwnerAndTimedOutForOthers)
{
    IRefPtr<Win32::Mutex> mutex(new Win32::Mutex);
    // Each of these two acquisitions needs its own release below; after only one the mutex would
    // still be owned.
    mutex->Acquire(0);
    mutex->Acquire(INFINITE);
    // The attempts are made on another thread because the owner would simply enter again, and its
    // release would be valid.
    std::thread other([&] {
        try {
            mutex->Acquire(0);
            ADD_FAILURE() << "acquired a held mutex";
        } catch (const Win32::Mutex::AcquireTimeoutExc& e) {
            EXPECT_EQ(Str(e.Text()), "AcquireTimeout");
        }
        try {
            mutex->ReleaseMutex();
            ADD_FAILURE() << "released by a non-owner";
        } catch (const Win32::Exception& e) {
            EXPECT_EQ(e.Code(), ERROR_NOT_OWNER);
        }
    });
    other.join();
    mutex->ReleaseMutex();
    mutex->ReleaseMutex();
    // A zero time-out on a fresh thread succeeds only if the two releases really freed the mutex.
    std::thread taker([&] {
        mutex->Acquire(0);
        mutex->ReleaseMutex();
    });
    taker.join();
}

TEST(Win32MutexTest, AnAbandonedWaitThrowsAndGivesTheMutexBack)
{
    IRefPtr<Win32::Mutex> mutex(new Win32::Mutex);
    // Windows marks a mutex as abandoned when its owning thread ends without releasing it.
    std::thread owner([&] { mutex->Acquire(0); }); // ends while it owns the mutex
    owner.join();
    try {
        // An abandoned wait still gives ownership to the waiter. Wait has to release the mutex
        // before it throws, or this thread would keep it without knowing.
        mutex->Wait(0);
        FAIL() << "no exception";
    } catch (const Win32::Exception& e) {
        EXPECT_EQ(e.Code(), 105u);
        EXPECT_EQ(Str(e.Text()), "The previous ownership of this semaphore has ended.");
    }
    std::atomic<bool> taken{false};
    // Tried on another thread, because this one could enter again even if it still owned the
    // mutex.
    std::thread next([&] {
        taken = mutex->Wait(0);
        mutex->ReleaseMutex();
    });
    next.join();
    EXPECT_TRUE(taken.load());
}

TEST(Win32MutexTest, TimedAcquisitionRunsOutOnlyWhenItsTimePasses)
{
    testing::ManualClock clock;
    IRefPtr<Win32::Mutex> mutex(new Win32::Mutex);
    mutex->Acquire(0);
    std::atomic<bool> timedOut{false};
    std::thread other([&] {
        try {
            mutex->Acquire(2000);
        } catch (const Win32::Mutex::AcquireTimeoutExc&) {
            timedOut = true;
        }
    });
    // The waiter must be blocked before the clock moves, so that its 2000 ms are counted from the
    // starting time.
    ASSERT_TRUE(BlockedOn(mutex->GetHandle()));
    // One millisecond short of the limit leaves the waiter blocked; the single step further down
    // reaches 2000 and ends the wait.
    clock.Advance(1999);
    EXPECT_FALSE(timedOut.load());
    EXPECT_EQ(testing::BlockedThreads(mutex->GetHandle()), 1u);
    clock.Advance(1);
    EXPECT_TRUE(Eventually(timedOut));
    other.join();
    mutex->ReleaseMutex();
}

// Waits on several objects

struct SyncVectorTest : ::testing::Test
{
    // The three differ in what a successful wait does: a is reset, b loses one count and c stays
    // signalled. That lets the tests see which objects a wait consumed.
    IRefPtr<Win32::Event> a{new Win32::Event(Win32::Event::AutoReset)};
    IRefPtr<Win32::Semaphore> b{new Win32::Semaphore(Win32::MaximumCount(5), Win32::InitialCount(0))};
    IRefPtr<Win32::Event> c{new Win32::Event(Win32::Event::ManualReset)};
};

TEST_F(SyncVectorTest, WaitAnyStoresTheLowestSignalledIndexAndTakesOnlyThatOne)
{
    struct Case
    {
        bool signalA, signalB, signalC;
        DWORD index;
        bool result;
    };
    const Case cases[] = {
        {false, true, false, 1, true}, {false, true, true, 1, true}, // 1 and 2: 1 wins, 2 stays
        {true, true, true, 0, true},   {false, false, true, 2, true}, {false, false, false, WAIT_TIMEOUT, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.index);
        if (k.signalA)
            a->Set();
        if (k.signalB)
            b->Release(1);
        if (k.signalC)
            c->Set();
        // A marker value, so that the time-out case shows the index being written even when
        // nothing was signalled.
        DWORD index = 12345;
        // The null pointer ends the variable argument list and is required after the last object.
        EXPECT_EQ(Win32::SyncVector::WaitAny(&index, 0, a.Get(), b.Get(), c.Get(), nullptr), k.result);
        EXPECT_EQ(index, k.index);
        // What was not reported is left as it was.
        EXPECT_EQ(a->Wait(0), k.signalA && k.index != 0);
        // With all three signalled, index 0 is reported: a is then empty, b still has its count
        // and c is still set. These probes also drain what is left in a and b for the next case.
        EXPECT_EQ(b->Wait(0), k.signalB && k.index != 1);
        EXPECT_EQ(c->Wait(0), k.signalC);
        // The cases share the fixture's objects, and a manual event keeps its signal until it is
        // reset.
        c->Reset();
    }
}

TEST_F(SyncVectorTest, ObjectsAfterTheNullPointerAreNotWaitedOn)
{
    c->Set();
    DWORD index = 0;
    // Only a is waited on. The signal on c lies behind the null pointer, so the call times out and
    // replaces the index 0 with WAIT_TIMEOUT.
    EXPECT_FALSE(Win32::SyncVector::WaitAny(&index, 0, a.Get(), nullptr, c.Get()));
    EXPECT_EQ(index, WAIT_TIMEOUT);
    // The index pointer may be null when the caller only needs to know that something was
    // signalled.
    EXPECT_TRUE(Win32::SyncVector::WaitAny(nullptr, 0, c.Get(), nullptr));
}

TEST_F(SyncVectorTest, WaitAllTakesNothingUntilAllAreReady)
{
    EXPECT_FALSE(Win32::SyncVector::WaitAll(0, a.Get(), b.Get(), nullptr));
    a->Set();
    EXPECT_FALSE(Win32::SyncVector::WaitAll(0, a.Get(), b.Get(), nullptr));
    EXPECT_TRUE(a->Wait(0)); // still signalled: nothing was consumed
    // Set again because the probe above consumed the signal. With b released as well, the wait
    // succeeds and takes both.
    a->Set();
    b->Release(1);
    EXPECT_TRUE(Win32::SyncVector::WaitAll(0, a.Get(), b.Get(), nullptr));
    EXPECT_FALSE(a->Wait(0));
    EXPECT_FALSE(b->Wait(0));
}

TEST_F(SyncVectorTest, AppendRemoveAndTheirLimits)
{
    Win32::SyncVector list;
    EXPECT_THROW(list.Wait(nullptr, false, 0), Win32::Exception); // empty
    list.Append(a.Get());
    list.Append(c.Get());
    EXPECT_EQ(list.Count(), 2u);
    EXPECT_TRUE(list.Remove(a.Get()));
    EXPECT_FALSE(list.Remove(a.Get()));
    ASSERT_EQ(list.Count(), 1u);
    // Removal closes the gap: c moves from slot 1 to slot 0, and the wait below reports its index
    // by that new position.
    EXPECT_EQ(list[0], c.Get());
    c->Set();
    DWORD index = 99;
    EXPECT_TRUE(list.Wait(&index, false, 0));
    EXPECT_EQ(index, 0u);

    Win32::SyncVector copy(list); // copies the pointers, owns nothing
    EXPECT_EQ(copy[0], c.Get());
    // The same object may be appended repeatedly. The list is only filled to its limit of 64 here
    // and is not waited on, since Windows refuses duplicate handles when waiting for all.
    while (list.Count() < MAXIMUM_WAIT_OBJECTS) {
        list.Append(c.Get());
    }
    try {
        list.Append(c.Get());
        FAIL() << "a 65th object was taken";
    } catch (const Win32::Exception& e) {
        EXPECT_EQ(e.Code(), ERROR_INVALID_PARAMETER);
    }
    // The refused append leaves the count unchanged.
    EXPECT_EQ(list.Count(), MAXIMUM_WAIT_OBJECTS);
    EXPECT_THROW(list.Append(nullptr), Win32::Exception);
}

TEST_F(SyncVectorTest, AnAbandonedMutexThrowsAndIsGivenBack)
{
    IRefPtr<Win32::Mutex> mutex(new Win32::Mutex);
    std::thread owner([&] { mutex->Acquire(0); });
    owner.join();
    // Nothing signals a, so the abandoned mutex is what ends this wait. It is reported as an
    // exception, not as index 1.
    EXPECT_THROW(Win32::SyncVector::WaitAny(nullptr, 0, a.Get(), mutex.Get(), nullptr), Win32::Exception);
    std::atomic<bool> taken{false};
    // A different thread must get the mutex at once, which shows that the wait gave back the
    // ownership it had received.
    std::thread next([&] {
        taken = mutex->Wait(0);
        mutex->ReleaseMutex();
    });
    next.join();
    EXPECT_TRUE(taken.load());
}

TEST_F(SyncVectorTest, AWaitAnyWakesWhenAnObjectIsSignalledLater)
{
    DWORD index = 0;
    std::atomic<bool> woke{false};
    std::thread waiter(
        [&] { woke = Win32::SyncVector::WaitAny(&index, INFINITE, a.Get(), b.Get(), c.Get(), nullptr); });
    // The waiter blocks on all three objects at once, so checking one of them is enough to know
    // that it has begun to wait.
    ASSERT_TRUE(BlockedOn(b->GetHandle()));
    b->Release(1);
    EXPECT_TRUE(Eventually(woke));
    waiter.join();
    // Read after the join, because the waiting thread writes index without any lock. The semaphore
    // is the second object passed, hence 1.
    EXPECT_EQ(index, 1u);
}

} // namespace
