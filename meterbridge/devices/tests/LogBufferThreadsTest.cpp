/*
 * Runs the log buffer's background save thread against a manual clock, then loads the buffer from
 * many threads at once. An append or an upload position wakes the save thread, which waits a
 * gathering time of 10000 ms before its pass writes the recorder files and, last, the position
 * file. The tests see which stage the thread is in by counting the threads blocked on its two
 * event handles, and they move the clock only once it is in the wanted stage. The log buffer is
 * one object for the whole process, so each test uses device IDs of its own and removes those
 * recorders afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "DevicesTestEnvironment.h"
#include "RecorderFixtures.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "meterbridge/devices/LogBuffer.h"
#include "meterbridge/devices/LogPosition.h"
#include "testing/ManualClock.h"
#include "testing/Wait.h"
#include "tools/utils/MemoryBlob.h"

namespace
{

using namespace devices_testing;

PICType* MakeEvent(RegisteredMemoryBlob* b, uint32_t code)
{
    return new (b)
        EventType(new (b) UnsignedType(1, b), new (b) UnsignedType(code, b), new (b) UnsignedType(0x100, b),
                  new (b) Float64Type(b, 1.0), new (b) UnsignedType(0x200, b), new (b) Float64Type(b, 2.0), b);
}

std::string EventFile(uint32_t device)
{
    // A folder named after the device, then a file named after the full key, so the logs of one
    // device lie side by side.
    return std::string(LogBuffer::LogsFolder().View()) + "Alder." + std::to_string(device) + "/" +
           std::string(LogBuffer::KeyText("Alder", device, kEventLog).View()) + ".kyr";
}

// A save thread of its own, waiting on the manual clock.
class LogBufferSaveThread : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Stopping first ends a save thread left by an earlier test, so the next one starts under
        // this fixture's clock. TearDown stops it again while clock_ still exists, since members
        // are destroyed after TearDown.
        XLKYR::StopLogBufferSaves();
        XLKYR::AllowLogBufferSavesForTesting();
    }
    void TearDown() override
    {
        XLKYR::StopLogBufferSaves();
        XLKYR::AllowLogBufferSavesForTesting();
    }
    // The thread took its wake-up and now waits the gathering time.
    bool Gathering()
    {
        // While gathering, the thread waits on the stop handle alone; when idle it also waits on
        // the wake handle. Zero threads on wake and one on stop therefore means that the gathering
        // wait has begun and the clock may be advanced.
        HANDLE wake = nullptr;
        HANDLE stop = nullptr;
        return XLKYR::LogBufferSaveThreadHandles(wake, stop) && testing::WaitUntil([&] {
                   return testing::BlockedThreads(wake) == 0 && testing::BlockedThreads(stop) == 1;
               });
    }
    bool Idle()
    {
        HANDLE wake = nullptr;
        HANDLE stop = nullptr;
        return XLKYR::LogBufferSaveThreadHandles(wake, stop) &&
               testing::WaitUntil([&] { return testing::BlockedThreads(wake) == 1; });
    }

    testing::ManualClock clock_;
    IRefPtr<TranslationTree> tree_ = RecorderTree();
    LogBuffer* buffer_ = LogBuffer::Instance();
    // Initialised from buffer_, so it must stay declared after it.
    const std::string positions_{buffer_->Positions().FilePath().View()};
    RegisteredMemoryBlob blob_;
};

// The second append falls into the gathering time opened by the first, and one pass saves both. At
// 9999 ms nothing is on disk yet; the one millisecond more makes 10000 and lets the pass run.
TEST_F(LogBufferSaveThread, SavesGatherThenThePositionFileIsWrittenAndTheStopSavesTheRest)
{
    std::filesystem::remove(positions_);
    ASSERT_TRUE(buffer_->Append("Alder", 9001, kEventLog, tree_, MakeEvent(&blob_, 1), 0, 0, 1.0));
    ASSERT_TRUE(Gathering());
    ASSERT_TRUE(buffer_->Append("Alder", 9001, kEventLog, tree_, MakeEvent(&blob_, 2), 0, 0, 2.0));
    clock_.Advance(9999);
    EXPECT_FALSE(std::filesystem::exists(EventFile(9001)));
    clock_.Advance(1);
    // The position file is awaited because a pass writes it last: once it exists, the event file
    // must exist too.
    ASSERT_TRUE(testing::WaitUntil([&] { return std::filesystem::exists(positions_); }));
    EXPECT_TRUE(std::filesystem::exists(EventFile(9001)));
    // Queued, then the stop: on disk when the stop returns.
    ASSERT_TRUE(buffer_->Append("Alder", 9002, kEventLog, tree_, MakeEvent(&blob_, 3), 0, 0, 3.0));
    XLKYR::StopLogBufferSaves();
    EXPECT_TRUE(std::filesystem::exists(EventFile(9002)));
    // A second table reads the file from disk, so the values checked are the saved ones. A
    // position is the number the next record will get: two events give 2, one gives 1.
    LogBuffer::LogPosition reread(LogBuffer::LogsFolder());
    EXPECT_EQ(reread.GetPosition(LogBuffer::Key(9002, kEventLog)), 1u);
    EXPECT_EQ(reread.GetPosition(LogBuffer::Key(9001, kEventLog)), 2u);
    buffer_->CleanupRecorder(9001, kEventLog);
    buffer_->CleanupRecorder(9002, kEventLog);
}

TEST_F(LogBufferSaveThread, AnUnchangedUploadPositionIsStillQueued)
{
    ASSERT_TRUE(buffer_->Append("Alder", 9003, kEventLog, tree_, MakeEvent(&blob_, 1), 0, 0, 1.0));
    ASSERT_TRUE(Gathering());
    clock_.Advance(10000);
    // The first pass must be over before the file is removed, or that same pass could write it
    // again and the last check would prove nothing.
    ASSERT_TRUE(Idle());
    ASSERT_TRUE(std::filesystem::remove(positions_));
    // The value it already holds: queued all the same, so the next pass runs and ends
    // with the position file.
    buffer_->SetUploadPosition("Alder", 9003, kEventLog, tree_, 0);
    ASSERT_TRUE(Gathering());
    clock_.Advance(10000);
    EXPECT_TRUE(testing::WaitUntil([&] { return std::filesystem::exists(positions_); }));
    XLKYR::StopLogBufferSaves();
    buffer_->CleanupRecorder(9003, kEventLog);
}

TEST(LogBufferConcurrency, AppendsReadsSavesAndCleanupsTogether)
{
    XLKYR::StopLogBufferSaves();
    XLKYR::AllowLogBufferSavesForTesting();
    // The save thread's passes run whenever the clock moves on.
    testing::ManualClock clock;
    IRefPtr<TranslationTree> tree = RecorderTree();
    LogBuffer* buffer = LogBuffer::Instance();
    // 20 devices with 10 registers each: the event, data and waveform logs and the
    // register 0x1000, spread over device IDs.
    constexpr uint32_t kDevices = 20;
    const uint32_t handles[] = {kEventLog, kDataLog, kWaveLog, 0x1000};
    std::atomic<bool> failed{false};
    std::atomic<int> done{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t) {
        workers.emplace_back([&, t] {
            // Each worker allocates from a blob of its own, so the values it builds are not shared
            // while being built.
            RegisteredMemoryBlob blob(1 << 16);
            try {
                for (int i = 0; i < 40; ++i) {
                    // Spreads the workers over IDs 9100 to 9299 with overlaps. For t = 3 and i =
                    // 25, 46 % 20 is 6, so the device is 9100 + 60 + 5 = 9165, and (3 + 25) % 4
                    // picks the event log.
                    const uint32_t device = 9100 + (t * 7 + i) % kDevices * 10 + uint32_t(i % 10);
                    const uint32_t handle = handles[(t + i) % 4];
                    if (handle == kDataLog) {
                        buffer->Append("Alder", device, handle, tree, uint64_t(i + 1), 1, 0, double(i),
                                       {new (&blob) Float64Type(&blob, i), nullptr});
                    } else if (handle == kWaveLog) {
                        buffer->SetUploadPosition("Alder", device, handle, tree, uint64_t(i));
                    } else {
                        buffer->Append("Alder", device, handle, tree, MakeEvent(&blob, uint32_t(t * 100 + i)),
                                       uint64_t(t * 100 + i + 1), 1, double(i));
                    }
                    buffer->GetLogs("Alder", device, handle, tree, new (&blob) RangeType(0, 100, &blob));
                    buffer->HasRecord("Alder", device, handle, tree, 5);
                }
            } catch (...) {
                // An exception that leaves a thread function ends the process, so it is only noted
                // here. The count below goes up even then; otherwise the cleaner and the clock
                // thread would loop forever.
                failed = true;
            }
            ++done;
        });
    }
    std::thread cleaner([&] {
        for (int i = 0; done.load() < 8; ++i) {
            buffer->CleanupRecorder(9100 + uint32_t(i % 200), handles[i % 4]);
        }
    });
    std::thread passes([&] {
        while (done.load() < 8) {
            clock.Advance(10000);
            std::this_thread::yield();
        }
    });
    for (std::thread& worker : workers) {
        worker.join();
    }
    cleaner.join();
    passes.join();
    EXPECT_FALSE(failed.load());
    // The saves stop before the recorders are removed, while the local clock that the save thread
    // waits on still exists.
    XLKYR::StopLogBufferSaves();
    for (uint32_t device = 9100; device < 9300; ++device) {
        for (uint32_t handle : handles) {
            buffer->CleanupRecorder(device, handle);
        }
    }
    XLKYR::AllowLogBufferSavesForTesting();
}

} // namespace
