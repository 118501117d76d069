/*
 * Tests the background thread that gathers changed caches for ten seconds and then writes each to
 * its file. Change stores a value through SetValue, which queues the cache; the thread waits on a
 * manual clock, so a test decides when the time is up. Saves::Hook runs with each save, where it
 * counts attempts, probes the cache lock and can make one device fail. The tests wait until the
 * thread is gathering before they move the clock, and the fixture gives each test a fresh thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "DevicesTestEnvironment.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "kyr/typescpp/PICNumeric.h"
#include "meterbridge/devices/CacheSaveThread.h"
#include "testing/ManualClock.h"
#include "testing/Wait.h"
#include "tools/utils/MemoryBlob.h"

namespace
{

using XLKYR::Cache;
using XLKYR::CacheSaveThread;

constexpr uint32_t kValue = 0x0F00201;

IRefPtr<Cache> MakeCache(uint32_t deviceId)
{
    IRefPtr<Cache> cache(new Cache);
    cache->protocolName = "Saver";
    cache->deviceId = deviceId;
    auto* list = new ObjList;
    list->Insert(kValue, new RegisterObj(kValue, 9, 0, " Value", "0"));
    cache->tree = IRefPtr<TranslationTree>(new TranslationTree(list));
    cache->Lock();
    cache->AddHandle(kValue, Cache::kPersistent, 0);
    cache->Unlock();
    // Removes what an earlier run left, so OnDisk is true only after a save of this test.
    std::filesystem::remove(std::string(cache->FileName().View()));
    return cache;
}

// Each call needs a value other than the stored one, as an equal value queues no save. The scratch
// blob may end here because the entry keeps its own copy.
void Change(Cache& cache, double value)
{
    RegisteredMemoryBlob scratch;
    cache.Lock();
    cache.SetValue(kValue, cache.Find(kValue), new (&scratch) Float64Type(&scratch, value), 1);
    cache.Unlock();
}

bool OnDisk(Cache& cache)
{
    return std::filesystem::exists(std::string(cache.FileName().View()));
}

struct Saves
{
    static inline std::mutex mutex;
    static inline std::map<uint32_t, int> count;
    static inline std::atomic<uint32_t> throwFor{0};
    static inline std::atomic<int> lockFreeDuringWrite{0};
    static void Hook(Cache& cache)
    {
        {
            std::lock_guard<std::mutex> held(mutex);
            // Counted before the throw below, so a refused save counts as an attempt too.
            ++count[cache.deviceId];
        }
        // Another thread must be able to take the lock while the file is written.
        bool free = false;
        // The try has to come from a second thread, since one from the saving thread would not
        // show whether others are kept out. The join makes it safe to read the plain bool.
        std::thread other([&] {
            free = cache.TryLock();
            if (free) {
                cache.Unlock();
            }
        });
        other.join();
        lockFreeDuringWrite += free ? 1 : 0;
        if (cache.deviceId == throwFor) {
            throw std::runtime_error("refused");
        }
    }
    static int Of(uint32_t device)
    {
        std::lock_guard<std::mutex> held(mutex);
        // A device that was never saved gets an entry of 0 here, so the lookup changes the map and
        // needs the mutex even for reading.
        return count[device];
    }
};

class CacheSaveThreadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A thread of its own, waiting on the manual clock.
        CacheSaveThread::Stop();
        CacheSaveThread::AllowRestartForTesting();
        clock_ = std::make_unique<testing::ManualClock>();
        Saves::count.clear();
        Saves::throwFor = 0;
        Saves::lockFreeDuringWrite = 0;
        Cache::saveHook = &Saves::Hook;
    }
    void TearDown() override
    {
        // The thread goes first, because it may still call the hook or wait on the clock.
        CacheSaveThread::Stop();
        CacheSaveThread::AllowRestartForTesting();
        Cache::saveHook = nullptr;
        clock_.reset();
    }

    // The thread took the wake-up and now waits the gathering time.
    static bool Gathering(const IRefPtr<CacheSaveThread>& thread)
    {
        return testing::WaitUntil([&] {
            return testing::BlockedThreads(thread->WakeHandle()) == 0 &&
                   testing::BlockedThreads(thread->StopHandle()) == 1;
        });
    }

    std::unique_ptr<testing::ManualClock> clock_;
};

TEST_F(CacheSaveThreadTest, SavesGatherForTenSecondsAndADeviceIsSavedOnce)
{
    IRefPtr<Cache> cache = MakeCache(31);
    Change(*cache, 1.0);
    IRefPtr<CacheSaveThread> thread = CacheSaveThread::Instance();
    ASSERT_TRUE(thread);
    ASSERT_TRUE(Gathering(thread));
    Change(*cache, 2.0);
    clock_->Advance(9999);
    EXPECT_FALSE(OnDisk(*cache));
    EXPECT_EQ(Saves::Of(31), 0);
    // 9999 ms and this 1 ms make up the ten seconds, counted from the first change; the change in
    // between did not start the wait anew.
    clock_->Advance(1);
    ASSERT_TRUE(testing::WaitUntil([&] { return OnDisk(*cache); }));
    // The second queueing woke it again: the next pass finds nothing.
    ASSERT_TRUE(Gathering(thread));
    EXPECT_EQ(Saves::Of(31), 1);
    EXPECT_EQ(Saves::lockFreeDuringWrite.load(), 1);
    // Two changes were queued but only one save ran, with the value of the second change included.
    EXPECT_EQ(cache->SavesScheduled(), 2u);
}

TEST_F(CacheSaveThreadTest, AFailingSaveDoesNotStopTheNextCache)
{
    IRefPtr<Cache> first = MakeCache(32);
    IRefPtr<Cache> second = MakeCache(33);
    Saves::throwFor = 32;
    Change(*first, 1.0);
    Change(*second, 1.0);
    IRefPtr<CacheSaveThread> thread = CacheSaveThread::Instance();
    ASSERT_TRUE(Gathering(thread));
    clock_->Advance(10000);
    // The pass saves in no fixed order: wait for both attempts.
    ASSERT_TRUE(testing::WaitUntil([&] { return OnDisk(*second) && Saves::Of(32) == 1; }));
    EXPECT_FALSE(OnDisk(*first));
    // The thread goes on: the next change is saved within a pass or two (the second
    // queueing above may have woken it once more).
    Saves::throwFor = 0;
    Change(*first, 2.0);
    for (int pass = 0; pass < 2 && !OnDisk(*first); ++pass) {
        ASSERT_TRUE(Gathering(thread));
        clock_->Advance(10000);
        // The result is ignored on purpose: a pass that finds nothing queued writes no file, and
        // the loop then tries the second one.
        testing::WaitUntil([&] { return OnDisk(*first); }, std::chrono::milliseconds(500));
    }
    EXPECT_TRUE(OnDisk(*first));
}

TEST_F(CacheSaveThreadTest, TheStopSavesWhatIsQueuedAndLaterSavesRunInline)
{
    IRefPtr<Cache> cache = MakeCache(34);
    Change(*cache, 1.0);
    IRefPtr<CacheSaveThread> thread = CacheSaveThread::Instance();
    ASSERT_TRUE(Gathering(thread));
    thread = nullptr;
    XLKYR::StopBackgroundSaves();
    // The clock was not advanced, so the stop does not wait for the gathering time to end.
    EXPECT_TRUE(OnDisk(*cache));
    EXPECT_FALSE(CacheSaveThread::Instance());
    // Without the removal the last check would pass on the file written by the stop.
    std::filesystem::remove(std::string(cache->FileName().View()));
    Change(*cache, 2.0);
    // There is no waiting here, because the save has run within Change on the calling thread.
    EXPECT_TRUE(OnDisk(*cache));
}

} // namespace
