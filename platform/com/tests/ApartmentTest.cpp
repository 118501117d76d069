/*
 * Checks that COM initialisation is counted separately for each thread, by reading ApartmentCount
 * around CoInitializeEx and CoUninitialize. Both tests initialise on a worker thread of their own,
 * so the expected numbers hold whatever the test runner's thread has already done.
 */
#include <com.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace
{

TEST(Apartment, FirstInitialisationIsOkThenFalseCountedPerThread)
{
    std::vector<HRESULT> results;
    std::vector<unsigned> counts;
    std::thread worker([&] {
        counts.push_back(ComPlatform::ApartmentCount());
        results.push_back(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        results.push_back(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
        results.push_back(CoInitialize(nullptr));
        // Every successful call counts, S_FALSE included, so three calls give 3 and each needs its
        // own CoUninitialize; two of those leave 1.
        counts.push_back(ComPlatform::ApartmentCount());
        CoUninitialize();
        CoUninitialize();
        counts.push_back(ComPlatform::ApartmentCount());
        CoUninitialize();
        CoUninitialize(); // one too many: nothing happens
        counts.push_back(ComPlatform::ApartmentCount());
        results.push_back(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        CoUninitialize();
    });
    worker.join();
    EXPECT_EQ(results, (std::vector<HRESULT>{S_OK, S_FALSE, S_FALSE, S_OK}));
    EXPECT_EQ(counts, (std::vector<unsigned>{0, 3, 1, 0}));
}

TEST(Apartment, OtherThreadsDoNotSeeTheCount)
{
    const unsigned mine = ComPlatform::ApartmentCount();
    // The inner thread must overwrite 99, so a final 0 can't come from a read that never ran.
    unsigned seen = 99;
    std::thread worker([&] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        std::thread inner([&] { seen = ComPlatform::ApartmentCount(); });
        inner.join();
        CoUninitialize();
    });
    worker.join();
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(ComPlatform::ApartmentCount(), mine);
}

} // namespace
