#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "CalcTestSupport.h"
#include "meterbridge/maps/TranslationMap.h"
#include "testing/ManualClock.h"
#include "testing/TestInstallation.h"
#include "testing/Wait.h"

#include <suite.h>

using namespace calctest;

namespace
{

// Counts its evaluations; throws from the given one on when asked.
class CountingModule : public HYPP_ModuleBase
{
public:
    explicit CountingModule(uint32_t h, std::atomic<uint32_t>& count, uint32_t throwFrom = 0)
        : count_(count), throwFrom_(throwFrom)
    {
        handle = h;
    }
    void Evaluate() override
    {
        const uint32_t n = ++count_;
        if (throwFrom_ != 0 && n >= throwFrom_) {
            throw QOXmsg("module failed");
        }
    }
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
        CalculationEngine::SetDirectoryForTesting([this](uint32_t id) {
            std::lock_guard<std::mutex> guard(lock_);
            return !disabled_.count(id);
        });
    }
    ~Engine() override
    {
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
        Win32Platform::SetProcessAffinityMaskForTesting((DWORD_PTR(1) << threads) - 1);
        CalculationEngine::StartPool("TestType");
        ASSERT_EQ(CalculationEngine::PoolSize(), threads);
        for (auto& t : CalculationEngine::Threads()) {
            ASSERT_TRUE(testing::WaitUntil([&] { return t->CompletedTicks() >= 1; }));
        }
    }

    Registered Register(uint32_t deviceId, std::atomic<uint32_t>& count, uint32_t throwFrom = 0)
    {
        TreeBuilder t;
        t.Module(0x100, 511, "MN1", {}, {});
        Registered r;
        r.tree = t.Build();
        r.cache = IRefPtr<XLKYR::Cache>(new XLKYR::Cache);
        r.cache->tree = r.tree;
        r.cache->deviceId = deviceId;
        r.modules = IRefPtr<HYPP_ModuleList>(new HYPP_ModuleList);
        r.modules->AddModule(IRefPtr<HYPP_ModuleBase>(new CountingModule(0x100, count, throwFrom)));
        EXPECT_TRUE(r.modules->BuildSequence(r.tree));
        EXPECT_TRUE(CalculationEngine::RegisterDevice(deviceId, nullptr, r.cache, r.tree, r.modules));
        return r;
    }

    // One tick of every thread.
    void Tick()
    {
        std::vector<std::pair<IRefPtr<CalculationEngine>, uint32_t>> before;
        for (auto& t : CalculationEngine::Threads()) {
            before.emplace_back(t, t->CompletedTicks());
        }
        clock.Advance(1000);
        for (auto& [t, n] : before) {
            ASSERT_TRUE(testing::WaitUntil([&, n = n] { return t->CompletedTicks() > n; }));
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
    EXPECT_EQ(device.cache->calculationStatistics.tickStart,
              double(int64_t(clock.UtcFileTime() / 10000000) - 11644473600LL));
}

TEST_F(Engine, DevicesGoToTheServingThreadElseTheLeastLoaded)
{
    StartPool(2);
    std::atomic<uint32_t> a{0}, b{0}, c{0}, a2{0};
    Registered r1 = Register(1, a);
    Registered r2 = Register(2, b);
    Registered r3 = Register(3, c);
    const auto threads = CalculationEngine::Threads();
    EXPECT_TRUE(threads[0]->ServesDevice(1));
    EXPECT_TRUE(threads[1]->ServesDevice(2));
    EXPECT_TRUE(threads[0]->ServesDevice(3));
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
    StartPool(1);
    std::atomic<uint32_t> bad{0}, good{0};
    Registered r1 = Register(1, bad, 1);
    Registered r2 = Register(2, good);
    for (int i = 0; i < 8; ++i) {
        Tick();
    }
    EXPECT_EQ(bad.load(), 1u);
    EXPECT_EQ(good.load(), 3u);
    EXPECT_FALSE(CalculationEngine::Threads()[0]->Ended());
    // The cache lock was released.
    EXPECT_TRUE(testing::WaitUntil([&] {
        bool got = false;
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
    EXPECT_EQ(s.NumDevicesThisThread, 2u);
    EXPECT_EQ(s.CalcThreadID, CalculationEngine::Threads()[0]->ThreadId());
}

TEST_F(Engine, TheDirectoryIsRefreshedOnEvery32ndCycle)
{
    StartPool(1);
    auto thread = CalculationEngine::Threads()[0];
    // The pool's first tick was cycle 1.
    for (int i = 2; i < 32; ++i) {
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
    auto threads = CalculationEngine::Threads();
    CalculationEngine::StopPool();
    for (auto& t : threads) {
        EXPECT_EQ(WaitForSingleObject(t->GetHandle(), 0), WAIT_OBJECT_0);
    }
    EXPECT_EQ(CalculationEngine::PoolSize(), 0u);
}

} // namespace
