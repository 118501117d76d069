/*
 * Exercises a process-wide registry that holds one state record per device number and builds it
 * through a factory passed by the caller. The tests go from look-up before and after creation,
 * through a factory that returns null, to eight threads asking for the same new device at once.
 * Each test takes its number from FreshDevice, because a record stays after the test ends.
 */
#include "meterbridge/xl/ModbusDeviceState.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace
{

// Records live for the process: each run of a test takes devices no earlier run used.
uint32_t FreshDevice()
{
    static uint32_t next = 0xD5A0000;
    // Steps of 0x10 (0xD5A0010, 0xD5A0020, ...) keep kDevice + 1 free, so a test can probe it as
    // an unknown device.
    return next += 0x10;
}

class FamilyState : public ModbusDeviceState
{
public:
    uint32_t familyField = 7;
};

TEST(DeviceStateRegistryTest, ARecordIsMadeOnceAndKeptForTheDevice)
{
    const uint32_t kDevice = FreshDevice();
    EXPECT_EQ(DeviceStateRegistry::Find(kDevice), nullptr);
    int made = 0;
    const auto factory = [&made] {
        ++made;
        return std::make_unique<FamilyState>();
    };
    ModbusDeviceState* first = DeviceStateRegistry::FindOrInsert(kDevice, factory);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->setupChangeCount.load(), 0u);
    EXPECT_EQ(first->lastTimeSync.load(), 0);
    EXPECT_EQ(first->checkAttempts, 0);
    EXPECT_EQ(DeviceStateRegistry::FindOrInsert(kDevice, factory), first);
    EXPECT_EQ(DeviceStateRegistry::Find(kDevice), first);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(dynamic_cast<FamilyState*>(first)->familyField, 7u);
    EXPECT_EQ(DeviceStateRegistry::Find(kDevice + 1), nullptr);
}

TEST(DeviceStateRegistryTest, AFactoryThatMakesNothingLeavesNoRecord)
{
    const uint32_t kDevice = FreshDevice();
    EXPECT_EQ(DeviceStateRegistry::FindOrInsert(kDevice, [] { return std::unique_ptr<ModbusDeviceState>(); }), nullptr);
    EXPECT_EQ(DeviceStateRegistry::Find(kDevice), nullptr);
}

TEST(DeviceStateRegistryTest, RacingFirstCallsShareTheFirstRecord)
{
    const uint32_t kDevice = FreshDevice();
    constexpr int kThreads = 8;
    std::atomic<int> made{0};
    std::atomic<bool> go{false};
    std::vector<ModbusDeviceState*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            // Holds the threads until all are started, so that their first calls overlap.
            while (!go.load()) {
                std::this_thread::yield();
            }
            seen[i] = DeviceStateRegistry::FindOrInsert(kDevice, [&made] {
                ++made;
                return std::make_unique<ModbusDeviceState>();
            });
            // The total reaches 8 only if every thread got the same record and no increment was
            // lost.
            seen[i]->setupChangeCount.fetch_add(1);
        });
    }
    go = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(made.load(), 1);
    for (ModbusDeviceState* state : seen) {
        EXPECT_EQ(state, seen[0]);
    }
    EXPECT_EQ(seen[0]->setupChangeCount.load(), static_cast<uint32_t>(kThreads));
}

} // namespace
