#include "meterbridge/maps/ReentrantReadersWriters.h"

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/Wait.h"

namespace
{

// A thread that runs steps handed to it one at a time, so a test decides when each
// hold is taken or released on that thread.
class Actor
{
public:
    Actor() : thread_([this] { Run(); }) {}
    ~Actor()
    {
        Post([this] { quit_ = true; });
        thread_.join();
    }

    // Starts the step; Done() tells when it has finished.
    void Post(std::function<void()> step)
    {
        EXPECT_TRUE(testing::WaitUntil([this] { return !busy_.load(); }));
        step_ = std::move(step);
        busy_ = true;
        posted_.Set();
    }
    bool Done() const { return !busy_.load(); }
    bool WaitDone()
    {
        return testing::WaitUntil([this] { return Done(); });
    }
    DWORD Id()
    {
        DWORD id = 0;
        Post([&id] { id = GetCurrentThreadId(); });
        WaitDone();
        return id;
    }

private:
    void Run()
    {
        while (!quit_) {
            posted_.Wait(INFINITE);
            std::function<void()> step = std::move(step_);
            step();
            busy_ = false;
        }
    }

    Win32::Event posted_{Win32::Event::AutoReset};
    std::function<void()> step_;
    std::atomic<bool> busy_{false};
    bool quit_ = false;
    std::thread thread_;
};

bool IsFree(ReentrantReadersWriters& lock)
{
    return lock.Records() == 0 && lock.ReaderThreads() == 0 && lock.Writers() == 0 &&
           WaitForSingleObject(lock.NoReadersHandle(), 0) == WAIT_OBJECT_0 &&
           WaitForSingleObject(lock.NoWritersHandle(), 0) == WAIT_OBJECT_0;
}

TEST(ReentrantReadersWriters, OneThreadMixingModesLeavesTheLockFree)
{
    ReentrantReadersWriters lock;
    ReentrantReadersWriters::Holds holds;
    lock.AcquireForRead();
    lock.AcquireForRead();
    lock.AcquireForWrite();
    EXPECT_EQ(lock.ReaderThreads(), 0u);
    EXPECT_EQ(lock.Writers(), 1u);
    lock.AcquireForRead();
    ASSERT_TRUE(lock.HoldsOf(GetCurrentThreadId(), holds));
    EXPECT_EQ(holds.reads, 3);
    EXPECT_EQ(holds.writes, 1);
    lock.ReleaseForRead();
    lock.ReleaseForRead();
    lock.ReleaseForWrite();
    EXPECT_EQ(lock.ReaderThreads(), 1u);
    EXPECT_EQ(lock.Writers(), 0u);
    lock.ReleaseForRead();
    EXPECT_FALSE(lock.HoldsOf(GetCurrentThreadId(), holds));
    EXPECT_TRUE(IsFree(lock));
}

TEST(ReentrantReadersWriters, AWaitingWriterHoldsOffNewReadersButNotHoldingOnes)
{
    ReentrantReadersWriters lock;
    lock.AcquireForRead();
    Actor writer, newcomer;
    std::atomic<bool> writing{false}, reading{false};
    writer.Post([&] {
        lock.AcquireForWrite();
        writing = true;
    });
    ASSERT_TRUE(testing::WaitUntilBlocked(lock.NoReadersHandle()));
    EXPECT_EQ(lock.ReaderThreads(), 1u); // the waiting writer is no reader

    newcomer.Post([&] {
        lock.AcquireForRead();
        reading = true;
    });
    ASSERT_TRUE(testing::WaitUntilBlocked(lock.NoWritersHandle()));

    lock.AcquireForRead(); // holds already: passes at once
    lock.ReleaseForRead();
    EXPECT_FALSE(writing.load());

    lock.ReleaseForRead();
    ASSERT_TRUE(writer.WaitDone());
    EXPECT_TRUE(writing.load());
    EXPECT_FALSE(reading.load());
    EXPECT_EQ(testing::BlockedThreads(lock.NoWritersHandle()), 1u);

    writer.Post([&] { lock.ReleaseForWrite(); });
    ASSERT_TRUE(newcomer.WaitDone());
    EXPECT_TRUE(reading.load());
    newcomer.Post([&] { lock.ReleaseForRead(); });
    ASSERT_TRUE(newcomer.WaitDone());
    EXPECT_TRUE(IsFree(lock));
}

TEST(ReentrantReadersWriters, AnUpgradeWaitsForTheOtherReader)
{
    ReentrantReadersWriters lock;
    lock.AcquireForRead();
    Actor upgrader;
    upgrader.Post([&] {
        lock.AcquireForRead();
        lock.AcquireForWrite();
    });
    ASSERT_TRUE(testing::WaitUntilBlocked(lock.NoReadersHandle()));
    EXPECT_FALSE(upgrader.Done());
    lock.ReleaseForRead();
    ASSERT_TRUE(upgrader.WaitDone());
    EXPECT_EQ(lock.Writers(), 1u);
    upgrader.Post([&] {
        lock.ReleaseForWrite();
        lock.ReleaseForRead();
    });
    ASSERT_TRUE(upgrader.WaitDone());
    EXPECT_TRUE(IsFree(lock));
}

TEST(ReentrantReadersWriters, TwoUpgradingReadersDoNotDeadlock)
{
    ReentrantReadersWriters lock;
    Actor a, b;
    std::atomic<int> writing{0};
    for (Actor* actor : {&a, &b}) {
        actor->Post([&] { lock.AcquireForRead(); });
        ASSERT_TRUE(actor->WaitDone());
    }
    for (Actor* actor : {&a, &b}) {
        actor->Post([&] {
            lock.AcquireForWrite();
            ++writing;
        });
    }
    // One writes; the other waits for the writer mutex.
    ASSERT_TRUE(testing::WaitUntil([&] { return writing.load() == 1; }));
    ASSERT_TRUE(testing::WaitUntilBlocked(lock.WriterMutexHandle()));
    Actor& first = a.Done() ? a : b;
    Actor& second = a.Done() ? b : a;
    EXPECT_FALSE(second.Done());

    first.Post([&] { lock.ReleaseForWrite(); });
    ASSERT_TRUE(first.WaitDone());
    // The first is a reader again: the second still waits for it.
    ASSERT_TRUE(testing::WaitUntilBlocked(lock.NoReadersHandle()));
    EXPECT_EQ(writing.load(), 1);
    first.Post([&] { lock.ReleaseForRead(); });
    ASSERT_TRUE(second.WaitDone());
    EXPECT_EQ(writing.load(), 2);
    second.Post([&] {
        lock.ReleaseForWrite();
        lock.ReleaseForRead();
    });
    ASSERT_TRUE(second.WaitDone());
    EXPECT_TRUE(IsFree(lock));
}

TEST(ReentrantReadersWriters, ReleasingTheLastWriteWithReadsLeftKeepsAReader)
{
    ReentrantReadersWriters lock;
    lock.AcquireForRead();
    lock.AcquireForWrite();
    lock.ReleaseForWrite();
    EXPECT_EQ(lock.ReaderThreads(), 1u);
    Actor writer;
    writer.Post([&] { lock.AcquireForWrite(); });
    ASSERT_TRUE(testing::WaitUntilBlocked(lock.NoReadersHandle()));
    EXPECT_FALSE(writer.Done());
    lock.ReleaseForRead();
    ASSERT_TRUE(writer.WaitDone());
    writer.Post([&] { lock.ReleaseForWrite(); });
    ASSERT_TRUE(writer.WaitDone());
    EXPECT_TRUE(IsFree(lock));
}

TEST(ReentrantReadersWriters, AReleaseWithoutAHoldChangesNothing)
{
    ReentrantReadersWriters lock;
    lock.ReleaseForRead();
    lock.ReleaseForWrite();
    EXPECT_TRUE(IsFree(lock));

    Actor reader;
    reader.Post([&] { lock.AcquireForRead(); });
    ASSERT_TRUE(reader.WaitDone());
    lock.ReleaseForRead();
    lock.ReleaseForWrite();
    ReentrantReadersWriters::Holds holds;
    ASSERT_TRUE(lock.HoldsOf(reader.Id(), holds));
    EXPECT_EQ(holds.reads, 1);
    EXPECT_EQ(lock.ReaderThreads(), 1u);
    EXPECT_EQ(lock.Records(), 1u);
    reader.Post([&] { lock.ReleaseForRead(); });
    ASSERT_TRUE(reader.WaitDone());
    EXPECT_TRUE(IsFree(lock));
}

TEST(ReentrantReadersWriters, ScopedHoldsReleaseOnAnException)
{
    ReentrantReadersWriters lock;
    try {
        ReadHold read(lock);
        WriteHold write(lock);
        throw 1;
    } catch (int) {
    }
    EXPECT_TRUE(IsFree(lock));
}

// More threads hold the lock at once than there are slots: those past the slots keep
// their holds in the table, and a writer still waits for every one of them.
TEST(ReentrantReadersWriters, AWriterWaitsForReadersInSlotsAndInTheTable)
{
    ReentrantReadersWriters lock;
    constexpr size_t kReaders = ReentrantReadersWriters::kSlots + 4;
    std::vector<std::unique_ptr<Actor>> readers;
    for (size_t i = 0; i < kReaders; ++i) {
        readers.push_back(std::make_unique<Actor>());
        readers.back()->Post([&] {
            lock.AcquireForRead();
            lock.AcquireForRead();
        });
    }
    for (auto& reader : readers) {
        ASSERT_TRUE(reader->WaitDone());
    }
    EXPECT_EQ(lock.ReaderThreads(), kReaders);
    EXPECT_EQ(lock.Records(), kReaders);
    Actor writer;
    writer.Post([&] { lock.AcquireForWrite(); });
    ASSERT_TRUE(testing::WaitUntilBlocked(lock.NoReadersHandle()));
    for (size_t i = 0; i < kReaders; ++i) {
        readers[i]->Post([&] {
            lock.ReleaseForRead();
            lock.ReleaseForRead();
        });
        ASSERT_TRUE(readers[i]->WaitDone());
        if (i + 1 < kReaders) {
            EXPECT_FALSE(writer.Done()) << "after " << i + 1 << " of " << kReaders << " readers left";
        }
    }
    ASSERT_TRUE(writer.WaitDone());
    EXPECT_EQ(lock.Writers(), 1u);
    writer.Post([&] { lock.ReleaseForWrite(); });
    ASSERT_TRUE(writer.WaitDone());
    EXPECT_TRUE(IsFree(lock));
}

// While no writer waits, reads take no shared mutex: they pass while the test owns the
// guard, also on threads that came after more than kSlots others had ended (the slot
// numbers go back when a thread ends).
TEST(ReentrantReadersWriters, ReadsWithoutAWriterPassWhileTheGuardIsTaken)
{
    ReentrantReadersWriters lock;
    ASSERT_EQ(WaitForSingleObject(lock.GuardHandle(), 0), WAIT_OBJECT_0);
    bool passed = true;
    for (size_t i = 0; passed && i < ReentrantReadersWriters::kSlots + 4; ++i) {
        Actor reader;
        reader.Post([&] {
            ReadHold outer(lock);
            ReadHold inner(lock);
        });
        passed = reader.WaitDone();
        if (!passed) {
            // Lets the reader go before its thread is joined.
            ReleaseMutex(lock.GuardHandle());
            ASSERT_TRUE(reader.WaitDone());
        }
    }
    if (passed) {
        ReleaseMutex(lock.GuardHandle());
    }
    EXPECT_TRUE(passed) << "a read waited for the guard";
    EXPECT_TRUE(IsFree(lock));
}

// The slot numbers are the same in every lock, the slots are not: a thread reading one
// lock holds off no writer of another.
TEST(ReentrantReadersWriters, AReadOfOneLockDoesNotHoldOffAWriterOfAnother)
{
    ReentrantReadersWriters read, written;
    Actor reader, writer;
    reader.Post([&] { read.AcquireForRead(); });
    ASSERT_TRUE(reader.WaitDone());
    writer.Post([&] {
        written.AcquireForRead();
        written.AcquireForWrite();
    });
    ASSERT_TRUE(writer.WaitDone());
    EXPECT_EQ(written.Writers(), 1u);
    EXPECT_EQ(read.Writers(), 0u);
    EXPECT_EQ(read.ReaderThreads(), 1u);
    writer.Post([&] {
        written.ReleaseForWrite();
        written.ReleaseForRead();
    });
    ASSERT_TRUE(writer.WaitDone());
    reader.Post([&] { read.ReleaseForRead(); });
    ASSERT_TRUE(reader.WaitDone());
    EXPECT_TRUE(IsFree(read));
    EXPECT_TRUE(IsFree(written));
}

// A writer that comes while the thread reads inside its own write waits for both holds
// to end; the thread's reads inside the write never wait.
TEST(ReentrantReadersWriters, AReadInsideAWriteHoldsTheOtherWriterOffUntilBothEnd)
{
    ReentrantReadersWriters lock;
    lock.AcquireForWrite();
    Actor other;
    std::atomic<bool> writing{false};
    other.Post([&] {
        lock.AcquireForWrite();
        writing = true;
    });
    ASSERT_TRUE(testing::WaitUntilBlocked(lock.WriterMutexHandle()));
    lock.AcquireForRead();
    lock.AcquireForRead();
    lock.ReleaseForRead();
    lock.ReleaseForWrite();
    // Still a reader: the other writer now waits for the readers.
    ASSERT_TRUE(testing::WaitUntilBlocked(lock.NoReadersHandle()));
    EXPECT_FALSE(writing.load());
    lock.ReleaseForRead();
    ASSERT_TRUE(other.WaitDone());
    EXPECT_TRUE(writing.load());
    other.Post([&] { lock.ReleaseForWrite(); });
    ASSERT_TRUE(other.WaitDone());
    EXPECT_TRUE(IsFree(lock));
}

// Readers that come and go without pause beside writers that change a pair of values
// that must stay equal: no reader sees a writer halfway, and no two writers overlap.
TEST(ReentrantReadersWriters, ReadersNeverSeeAWriterHalfway)
{
    ReentrantReadersWriters lock;
    volatile uint64_t first = 0;
    volatile uint64_t second = 0;
    std::atomic<int> writing{0};
    std::atomic<uint64_t> torn{0};
    std::atomic<uint64_t> overlaps{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int r = 0; r < 6; ++r) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                ReadHold hold(lock);
                if (writing.load() != 0 || first != second) {
                    ++torn;
                }
            }
        });
    }
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                WriteHold hold(lock);
                if (writing.fetch_add(1) != 0) {
                    ++overlaps;
                }
                first = first + 1;
                second = second + 1;
                writing.fetch_sub(1);
            }
        });
    }
    threads[threads.size() - 1].join();
    threads[threads.size() - 2].join();
    stop = true;
    for (size_t i = 0; i + 2 < threads.size(); ++i) {
        threads[i].join();
    }
    EXPECT_EQ(torn.load(), 0u);
    EXPECT_EQ(overlaps.load(), 0u);
    EXPECT_EQ(first, 1000u);
    EXPECT_TRUE(IsFree(lock));
}

} // namespace
