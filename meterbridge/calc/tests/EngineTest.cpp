/*
 * Exercises the pool of calculation threads that evaluates registered devices once a second: how
 * many threads it starts, which thread serves a device, the warm-up, failures, lock contention,
 * overlong ticks and shutdown. The fixture replaces the device directory and the affinity mask and
 * drives time with a manual clock, while the pool's threads are real. A device is registered with
 * a single module that counts its evaluations; advancing the clock by a second starts a tick, and
 * a test must wait for the threads to report it completed before it reads any result. The replaced
 * hooks are process-wide, so the fixture stops the pool first and then puts them back.
 */
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include <com.h>

#include "CalcTestSupport.h"
#include "meterbridge/maps/TranslationMap.h"
#include "testing/ManualClock.h"
#include "testing/TestInstallation.h"
#include "testing/Wait.h"
#include "tools/utils/Environment.h"

#include <suite.h>
#include <suite/Journal.h>

using namespace calctest;

namespace
{

struct LogEntry
{
    int32_t priority;
    std::string source;
    int32_t eventCode;
    std::string text;
    std::string computer;
    std::string target;
};

// Takes the place of the system-log server while it lives.
class SystemLogRecorder
{
public:
    SystemLogRecorder() : shared_(std::make_shared<Shared>())
    {
        // The class factory captures the shared state by value, not this recorder. A journal
        // object still held by a client after the recorder is gone therefore keeps valid storage
        // to write to.
        std::shared_ptr<Shared> shared = shared_;
        cookie_ = ComPlatform::RegisterClass(CLSID_Journal2, kJournal2ProgId, [shared](REFIID riid, void** ppv) {
            auto* object = new Journal(shared);
            // The temporary reference keeps the object alive across QueryInterface. After the
            // Release a successful query leaves just the caller's reference, and a failed one lets
            // the object destroy itself.
            object->AddRef();
            const HRESULT hr = object->QueryInterface(riid, ppv);
            object->Release();
            return hr;
        });
    }
    ~SystemLogRecorder() { ComPlatform::RevokeClass(cookie_); }

    std::vector<LogEntry> Entries() const
    {
        // Write may run on an engine thread while a test reads, so both sides take the lock and
        // the caller receives a copy of the entries.
        std::lock_guard<std::mutex> hold(shared_->lock);
        return shared_->entries;
    }

private:
    struct Shared
    {
        mutable std::mutex lock;
        std::vector<LogEntry> entries;
    };
    class Journal : public ComPlatform::Object<IJournal2>
    {
    public:
        explicit Journal(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
        void Write(LONG priority, const _bstr_t& source, LONG eventCode, const _bstr_t& text, const _bstr_t& computer,
                   const _bstr_t& target) override
        {
            std::lock_guard<std::mutex> hold(shared_->lock);
            shared_->entries.push_back(
                {int32_t(priority), source.str(), int32_t(eventCode), text.str(), computer.str(), target.str()});
        }

    private:
        std::shared_ptr<Shared> shared_;
    };

    std::shared_ptr<Shared> shared_;
    unsigned long cookie_;
};

// Counts its evaluations; throws from the given one on when asked.
class CountingModule : public HYPP_ModuleBase
{
public:
    // The counter is held by reference and has to outlive the evaluations. A throwFrom of 0 means
    // the module does not throw.
    explicit CountingModule(uint32_t h, std::atomic<uint32_t>& count, uint32_t throwFrom = 0)
        : count_(count), throwFrom_(throwFrom)
    {
        handle = h;
    }
    void Evaluate() override
    {
        // Counting comes before the throw, so a failing evaluation is counted too and the numbers
        // passed to during start at 1.
        const uint32_t n = ++count_;
        if (throwFrom_ != 0 && n >= throwFrom_) {
            // The %s is there on purpose: the log test expects it unchanged, which shows that the
            // message is not used as a format string.
            throw QOXmsg("module failed: %s");
        }
        if (during) {
            during(n);
        }
    }
    // Runs inside the evaluation with its number.
    std::function<void(uint32_t)> during;
    PICType* OnRegisterWrite(uint32_t, uint32_t, PICType*, bool) override { return nullptr; }
    bool ReadSetup(IRefPtr<TranslationTree>) override { return true; }
    bool ValidateConfiguration(IRefPtr<TranslationTree>) override { return true; }

private:
    std::atomic<uint32_t>& count_;
    uint32_t throwFrom_;
};

struct Registered
{
    IRefPtr<TranslationTree> tree;
    IRefPtr<XLKYR::Cache> cache;
    IRefPtr<HYPP_ModuleList> modules;
};

class Engine : public ::testing::Test
{
protected:
    Engine()
    {
        // Pool threads call this function, hence the lock around the set. A device is enabled
        // unless its id was put into disabled_.
        CalculationEngine::SetDirectoryForTesting([this](uint32_t id) {
            std::lock_guard<std::mutex> guard(lock_);
            return !disabled_.count(id);
        });
    }
    ~Engine() override
    {
        // The pool has to end first, because its threads still call the directory function, which
        // captures this fixture and uses its members.
        CalculationEngine::StopPool();
        CalculationEngine::SetDirectoryForTesting(nullptr);
        Win32Platform::SetProcessAffinityMaskForTesting(0);
    }

    void Disable(uint32_t id, bool off)
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (off) {
            disabled_.insert(id);
        } else {
            disabled_.erase(id);
        }
    }

    // A pool of the given size whose first (immediate) tick is done.
    void StartPool(uint32_t threads)
    {
        // A mask with the lowest bits set stands for that many processors: three threads give (1
        // << 3) - 1 = 7. Waiting below for the immediate first tick gives later tick counts a
        // known start.
        Win32Platform::SetProcessAffinityMaskForTesting((DWORD_PTR(1) << threads) - 1);
        CalculationEngine::StartPool("TestType");
        ASSERT_EQ(CalculationEngine::PoolSize(), threads);
        for (auto& t : CalculationEngine::Threads()) {
            ASSERT_TRUE(testing::WaitUntil([&] { return t->CompletedTicks() >= 1; }));
        }
    }

    Registered Register(uint32_t deviceId, std::atomic<uint32_t>& count, uint32_t throwFrom = 0,
                        std::function<void(uint32_t)> during = nullptr)
    {
        TreeBuilder t;
        t.Module(0x100, 511, "MN1", {}, {});
        Registered r;
        r.tree = t.Build();
        r.cache = IRefPtr<XLKYR::Cache>(new XLKYR::Cache);
        r.cache->tree = r.tree;
        r.cache->deviceId = deviceId;
        r.modules = IRefPtr<HYPP_ModuleList>(new HYPP_ModuleList);
        auto* module = new CountingModule(0x100, count, throwFrom);
        // The callback is set before the module is handed to the engine, since a pool thread may
        // read it at any time after registration.
        module->during = std::move(during);
        r.modules->AddModule(IRefPtr<HYPP_ModuleBase>(module));
        // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
        // function that returns one.
        EXPECT_TRUE(r.modules->BuildSequence(r.tree));
        EXPECT_TRUE(CalculationEngine::RegisterDevice(deviceId, nullptr, r.cache, r.tree, r.modules));
        return r;
    }

    // One tick of every thread.
    void Tick()
    {
        // The counts are taken before the clock moves. Read afterwards, a quick thread's tick
        // could already be included, and the wait would look for one more tick that does not come.
        std::vector<std::pair<IRefPtr<CalculationEngine>, uint32_t>> before;
        for (auto& t : CalculationEngine::Threads()) {
            before.emplace_back(t, t->CompletedTicks());
        }
        clock.Advance(1000);
        for (auto& [t, n] : before) {
            // clang 14 cannot capture a structured binding; capture copies of both.
            ASSERT_TRUE(testing::WaitUntil([t = t, n = n] { return t->CompletedTicks() > n; }));
        }
    }

    testing::ManualClock clock;
    std::mutex lock_;
    std::set<uint32_t> disabled_;
};

struct PoolCase
{
    const char* name;
    const char* setting; // null: no setting
    uint32_t threads;
};

void PrintTo(const PoolCase& c, std::ostream* os)
{
    *os << c.name;
}

class PoolSize : public ::testing::TestWithParam<PoolCase>
{
};

// The test sets a mask with four bits, so each row expecting 4 shows the fallback: no setting, 0,
// a number above the accepted range, and text with trailing letters. "6x" is rejected as a whole
// and not read as 6.
const PoolCase kPoolCases[] = {
    {"ZeroTakesTheProcessors", "0", 4},
    {"MissingTakesTheProcessors", nullptr, 4},
    {"ThirtyThreeTakesTheProcessors", "33", 4},
    {"SixGivesSix", "6", 6},
    {"OneGivesOne", "1", 1},
    {"NotADecimalTakesTheProcessors", "6x", 4},
};

TEST_P(PoolSize, FollowsTheSettingElseTheAffinityMask)
{
    RegisterSuiteComponents();
    const char* setting = GetParam().setting;
    testing::TestInstallation installation(testing::TestInstallation::Document(
        setting == nullptr ? "" : std::string("<settings NumHubnodeCalculationThreads=\"") + setting + "\"/>"));
    // Bits 4 to 7 are set and the low ones are clear, so the right answer needs a count of the
    // bits and not the position of the highest.
    Win32Platform::SetProcessAffinityMaskForTesting(0xF0);
    EXPECT_EQ(CalculationEngine::PoolSizeWanted(), GetParam().threads);
    Win32Platform::SetProcessAffinityMaskForTesting(0);
}

INSTANTIATE_TEST_SUITE_P(Cases, PoolSize, ::testing::ValuesIn(kPoolCases),
                         [](const ::testing::TestParamInfo<PoolCase>& info) { return info.param.name; });

TEST_F(Engine, ADeviceIsFirstEvaluatedOnItsSixthEnabledTick)
{
    StartPool(1);
    std::atomic<uint32_t> count{0};
    Registered device = Register(7, count);
    // Five enabled ticks pass without an evaluation. The two disabled ticks that follow neither
    // advance nor restart this warm-up, so the next enabled tick is the sixth and evaluates.
    for (int i = 0; i < 5; ++i) {
        Tick();
    }
    EXPECT_EQ(count.load(), 0u);
    Disable(7, true);
    Tick();
    Tick();
    EXPECT_EQ(count.load(), 0u) << "disabled ticks keep the warm-up";
    Disable(7, false);
    Tick();
    EXPECT_EQ(count.load(), 1u);
    Tick();
    EXPECT_EQ(count.load(), 2u);
    // File time counts 100-nanosecond units from 1601. Dividing by 10,000,000 gives whole seconds,
    // and subtracting 11644473600 moves the start to 1970.
    EXPECT_EQ(device.cache->calculationStatistics.LastCalcTimeStampThread,
              double(int64_t(clock.UtcFileTime() / 10000000) - 11644473600LL));
}

TEST_F(Engine, DevicesGoToTheServingThreadElseTheLeastLoaded)
{
    StartPool(2);
    std::atomic<uint32_t> a{0}, b{0}, c{0}, a2{0};
    Registered r1 = Register(1, a);
    Registered r2 = Register(2, b);
    Registered r3 = Register(3, c);
    // Device 1 goes to the first thread and device 2 to the still empty second one. At one device
    // each, the tie for device 3 falls to the first thread.
    const auto threads = CalculationEngine::Threads();
    EXPECT_TRUE(threads[0]->ServesDevice(1));
    EXPECT_TRUE(threads[1]->ServesDevice(2));
    EXPECT_TRUE(threads[0]->ServesDevice(3));
    // A repeated id stays with the thread already serving it, even though the loads would allow
    // another choice, and its modules take the place of the earlier ones.
    Registered again = Register(2, a2);
    EXPECT_TRUE(threads[1]->ServesDevice(2));
    EXPECT_FALSE(threads[0]->ServesDevice(2));
    for (int i = 0; i < 6; ++i) {
        Tick();
    }
    EXPECT_EQ(b.load(), 0u) << "the second kernel replaced the first";
    EXPECT_EQ(a2.load(), 1u);
    EXPECT_EQ(a.load(), 1u);
    EXPECT_EQ(c.load(), 1u);
}

TEST_F(Engine, AThrowingDeviceIsSetAsideAndTheOthersGoOn)
{
    SystemLogRecorder log;
    StartPool(1);
    std::atomic<uint32_t> bad{0}, good{0};
    Registered r1 = Register(1, bad, 1);
    Registered r2 = Register(2, good);
    // Five warm-up ticks leave three evaluating ones. The healthy device is counted on ticks six,
    // seven and eight; the throwing one on the sixth and never again.
    for (int i = 0; i < 8; ++i) {
        Tick();
    }
    EXPECT_EQ(bad.load(), 1u);
    EXPECT_EQ(good.load(), 3u);
    EXPECT_FALSE(CalculationEngine::Threads()[0]->Ended());
    // The cache lock was released.
    EXPECT_TRUE(testing::WaitUntil([&] {
        bool got = false;
        // The lock is tried from a separate thread, because a thread that already owns a critical
        // section could enter it again and prove nothing.
        std::thread([&] {
            r1.cache->Lock();
            got = true;
            r1.cache->Unlock();
        }).join();
        return got;
    }));
    CalculationEngineStatistics s;
    ASSERT_TRUE(CalculationEngine::Threads()[0]->StatisticsOf(2, s));
    EXPECT_EQ(s.NumCalcSecDevice, 3u);
    EXPECT_EQ(s.DeviceID, 2u);
    EXPECT_EQ(s.NumCalcThreads, 1u);
    // The device set aside still counts among the thread's two devices.
    EXPECT_EQ(s.NumDevicesThisThread, 2u);
    EXPECT_EQ(s.CalcThreadID, CalculationEngine::Threads()[0]->ThreadId());

    const std::vector<LogEntry> entries = log.Entries();
    // One failure makes one entry, although further ticks follow it.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].priority, 255);
    EXPECT_EQ(entries[0].eventCode, 300);
    EXPECT_EQ(entries[0].text, "CalculationEngine stopped evaluating device 1: module failed: %s");
    EXPECT_EQ(entries[0].computer, "HUBNODE");
    EXPECT_EQ(entries[0].target, "TestType");
    EXPECT_EQ(entries[0].source, GetComputerNameText().Data());
}

TEST_F(Engine, ABusyCacheIsTriedThreeTimesThenWaitedFor)
{
    StartPool(1);
    std::atomic<uint32_t> count{0};
    Registered device = Register(7, count);
    for (int i = 0; i < 5; ++i) {
        Tick();
    }
    // The five ticks above complete the warm-up, so the next one is the first to need the cache's
    // lock.
    auto thread = CalculationEngine::Threads()[0];
    const uint32_t ticks = thread->CompletedTicks();
    const uint32_t contention = device.cache->LockContention();
    std::promise<void> locked;
    std::promise<void> release;
    std::thread translator([&] {
        device.cache->Lock();
        locked.set_value();
        // The wait is bounded, so the lock is given back after ten seconds even if the test never
        // signals.
        release.get_future().wait_for(std::chrono::seconds(10));
        device.cache->Unlock();
    });
    ASSERT_EQ(locked.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The clock is advanced directly, because Tick would wait for a completion that cannot happen
    // while the lock is held.
    clock.Advance(1000);
    // The fourth pass enters by waiting.
    const bool waited = testing::WaitUntil([&] { return device.cache->LockContention() > contention; });
    // The result of the wait is asserted only after the thread is released and joined. Leaving the
    // test with a joinable std::thread would end the process.
    release.set_value();
    translator.join();
    ASSERT_TRUE(waited);
    ASSERT_TRUE(testing::WaitUntil([&] { return thread->CompletedTicks() > ticks; }));
    EXPECT_EQ(count.load(), 1u);
    CalculationEngineStatistics s;
    ASSERT_TRUE(thread->StatisticsOf(7, s));
    EXPECT_EQ(s.NumTryEnterFailsDevice, 3u);
    EXPECT_EQ(s.NumCritEntersDevice, 1u);
    EXPECT_EQ(s.NumTryEnterFailsThread, 3u);
    EXPECT_EQ(s.NumCritEntersThread, 1u);
    EXPECT_EQ(s.NumCritBlocksThread, contention + 1);
    EXPECT_EQ(s.NumCalcSecDevice, 1u);
}

TEST_F(Engine, AnOverlongTickIsCountedAndTheNextStartsWithoutWaiting)
{
    StartPool(1);
    std::atomic<uint32_t> count{0};
    // The first evaluation pushes the clock 1.5 seconds ahead from inside the tick, past the
    // timer's next firing at one second.
    Registered device = Register(7, count, 0, [this](uint32_t n) {
        if (n == 1) {
            clock.Advance(1500);
        }
    });
    auto thread = CalculationEngine::Threads()[0];
    for (int i = 0; i < 5; ++i) {
        Tick();
    }
    const uint32_t ticks = thread->CompletedTicks();
    clock.Advance(1000);
    // The timer fired during the first evaluation: the second follows without an Advance.
    ASSERT_TRUE(testing::WaitUntil([&] { return thread->CompletedTicks() >= ticks + 2; }));
    EXPECT_EQ(count.load(), 2u);
    EXPECT_EQ(thread->WaitOverflows(), 1u);
    CalculationEngineStatistics s;
    ASSERT_TRUE(thread->StatisticsOf(7, s));
    EXPECT_EQ(s.NumSecOverflowThread, 1u);
    EXPECT_NEAR(s.SecOverflowSumThread, 1.5, 1e-6);
    EXPECT_NEAR(s.LastCalcPeriodThread, 1.5, 1e-6);
    EXPECT_EQ(s.NumWaitOverflowThread, 1u);
    // Two further ticks are complete, but the snapshot counts one: its thread figures describe the
    // long tick that ended before the one that took it. The device figures already include the
    // second evaluation, hence a last period of 0 beside a sum of 1.5.
    EXPECT_EQ(s.NumCalcSecThread, ticks + 1);
    EXPECT_NEAR(s.LastCalcPeriodDevice, 0.0, 1e-6);
    EXPECT_NEAR(s.CalcPeriodSumDevice, 1.5, 1e-6);
    Tick();
    EXPECT_EQ(count.load(), 3u);
    EXPECT_EQ(thread->WaitOverflows(), 1u);
}

TEST_F(Engine, TheDirectoryIsRefreshedOnEvery32ndCycle)
{
    StartPool(1);
    auto thread = CalculationEngine::Threads()[0];
    // The pool's first tick was cycle 1.
    for (int i = 2; i < 32; ++i) {
        // Thirty ticks after cycle 1 reach cycle 31, so no refresh has happened yet and the next
        // tick is the 32nd. The second round does the same up to cycle 64.
        Tick();
    }
    EXPECT_EQ(thread->DirectoryRefreshes(), 0u);
    Tick();
    EXPECT_EQ(thread->DirectoryRefreshes(), 1u);
    for (int i = 0; i < 31; ++i) {
        Tick();
    }
    EXPECT_EQ(thread->DirectoryRefreshes(), 1u);
    Tick();
    EXPECT_EQ(thread->DirectoryRefreshes(), 2u);
}

TEST_F(Engine, StoppingThePoolEndsEveryThread)
{
    StartPool(3);
    // The copied references keep the thread objects and their handles usable after the pool has
    // dropped them.
    auto threads = CalculationEngine::Threads();
    CalculationEngine::StopPool();
    for (auto& t : threads) {
        // A timeout of 0 only passes if the thread has already ended, so StopPool must not return
        // before its threads are done.
        EXPECT_EQ(WaitForSingleObject(t->GetHandle(), 0), WAIT_OBJECT_0);
    }
    EXPECT_EQ(CalculationEngine::PoolSize(), 0u);
}

} // namespace
