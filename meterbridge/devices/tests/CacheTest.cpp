/*
 * Checks what a cache entry does in memory when its handle is added and when SetValue offers it a
 * new value. SetValue compares the offer with the stored value, or asks the entry's filter if
 * there is one, and then either moves only the times or places the value in a blob of the entry.
 * Offered values are built in a scratch blob, and the cache is locked throughout each test.
 * SavesScheduled shows which calls count as a change.
 */
#include "meterbridge/xl/Cache.h"

#include <gtest/gtest.h>

#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/picarry.h"
#include "tools/utils/MemoryBlob.h"

namespace
{

using XLKYR::Cache;
using XLKYR::CacheValue;

// Keeps the lock for a scope, so a test that a failed ASSERT ends early still unlocks. Declare it
// after the cache reference: it is then destroyed first and unlocks a cache that still exists.
class Held
{
public:
    explicit Held(Cache& cache) : cache_(cache) { cache_.Lock(); }
    ~Held() { cache_.Unlock(); }

private:
    Cache& cache_;
};

TEST(Cache, ANewHandleHoldsTheNoValueException)
{
    IRefPtr<Cache> cache(new Cache);
    Held held(*cache);
    EXPECT_TRUE(cache->AddHandle(0x7001, 0x10, 0));
    CacheValue* entry = cache->Find(0x7001);
    ASSERT_NE(entry, nullptr);
    auto* exception = dynamic_cast<ExceptionType*>(entry->value);
    ASSERT_NE(exception, nullptr);
    EXPECT_EQ(exception->Code()->AsUnsigned(), 5u);
    ASSERT_NE(exception->Message(), nullptr);
    QOString message;
    exception->Message()->ToString(message, 0, -1, true);
    EXPECT_STREQ(message.Data(), "No value received from device.");
    EXPECT_EQ(entry->time, 0.0);
    EXPECT_EQ(entry->refreshInterval, 0u);
    EXPECT_EQ(entry->userCount, 0u);
    EXPECT_EQ(cache->workPending, 1);
    EXPECT_TRUE(cache->scanList.empty());
}

TEST(Cache, FlagsAccumulateAndTheIntervalIsTheSmallestAboveTheFloor)
{
    IRefPtr<Cache> cache(new Cache);
    Held held(*cache);
    struct Step
    {
        uint32_t flags;
        uint32_t interval;
        bool added;
        uint32_t flagsAfter;
        uint32_t intervalAfter;
    };
    // Flags are joined, so 0x10, 0x20 and 0x100 end as 0x130. An interval of 0 asks for nothing
    // and leaves the old one. 9000 loses to the smaller 8000, 6000 wins, and 3000 wins too but is
    // raised to the floor of 5000.
    const Step steps[] = {
        {0x10, 0, true, 0x10, 0},          {0x20, 8000, false, 0x30, 8000}, {0, 9000, false, 0x30, 8000},
        {0x100, 6000, false, 0x130, 6000}, {0, 3000, false, 0x130, 5000},   {0, 0, false, 0x130, 5000},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(cache->AddHandle(40, s.flags, s.interval), s.added);
        EXPECT_EQ(cache->Find(40)->flags, s.flagsAfter);
        EXPECT_EQ(cache->Find(40)->refreshInterval, s.intervalAfter) << s.interval;
    }
    // The floor holds for the first interval of a new handle as well: 10 becomes 5000.
    EXPECT_TRUE(cache->AddHandle(41, 0, 10));
    EXPECT_EQ(cache->Find(41)->refreshInterval, 5000u);
    EXPECT_EQ(cache->Entries(), 2u);
}

TEST(Cache, AnEqualValueOnlyMovesTheTimes)
{
    IRefPtr<Cache> cache(new Cache);
    Held held(*cache);
    cache->AddHandle(7, 0x100, 0);
    CacheValue* entry = cache->Find(7);
    RegisteredMemoryBlob scratch;
    const uint32_t oldUse = entry->blob->BytesInUse();
    EXPECT_TRUE(cache->SetValue(7, entry, new (&scratch) UnsignedType(12, &scratch), 100));
    ASSERT_NE(dynamic_cast<UnsignedType*>(entry->value), nullptr);
    EXPECT_EQ(entry->blob->ChunkSize() % 128, 0u);
    EXPECT_GT(entry->blob->ChunkSize(), oldUse);
    EXPECT_TRUE(entry->blob->Contains(entry->value));
    EXPECT_EQ(entry->ticks, 100u);
    // The time is in seconds since 1970, and 1.6e9 lies in 2020, so this tells real wall time from
    // the initial 0.
    EXPECT_GT(entry->time, 1.6e9);
    EXPECT_EQ(cache->SavesScheduled(), 1u);

    const PICType* stored = entry->value;
    // A different object with the same content: the comparison goes by value, not by address. The
    // stored object stays where it is, and only the ticks move from 100 to 200.
    EXPECT_FALSE(cache->SetValue(7, entry, new (&scratch) UnsignedType(12, &scratch), 200));
    EXPECT_EQ(entry->value, stored);
    EXPECT_EQ(entry->ticks, 200u);
    EXPECT_EQ(cache->SavesScheduled(), 1u);

    EXPECT_TRUE(cache->SetValue(7, entry, new (&scratch) UnsignedType(13, &scratch), 300));
    EXPECT_EQ(static_cast<UnsignedType*>(entry->value)->AsUnsigned(), 13u);
    EXPECT_EQ(cache->SavesScheduled(), 2u);
}

// Gives the same verdict for every value and leaves the result parameter alone. Device and handle
// are packed into one number, so device 3 and handle 7 give 3007.
class Refuse : public XLKYR::CacheValueFilter
{
public:
    explicit Refuse(uint8_t verdict) : verdict_(verdict) {}
    uint8_t Filter(uint32_t deviceId, uint32_t handle, PICType*, PICType*&) override
    {
        seen = deviceId * 1000 + handle;
        return verdict_;
    }
    uint32_t seen = 0;

private:
    uint8_t verdict_;
};

TEST(Cache, AFilterDecidesAndGivesTheResult)
{
    IRefPtr<Cache> cache(new Cache);
    cache->deviceId = 3;
    Held held(*cache);
    cache->AddHandle(7, 0, 0);
    CacheValue* entry = cache->Find(7);
    RegisteredMemoryBlob scratch;
    Refuse no(0), yes(2);
    entry->valueFilter = &no;
    const PICType* before = entry->value;
    // Verdict 0 keeps the old value although the new one differs, yet the ticks still move to 5.
    EXPECT_FALSE(cache->SetValue(7, entry, new (&scratch) UnsignedType(1, &scratch), 5));
    EXPECT_EQ(entry->value, before);
    EXPECT_EQ(no.seen, 3007u);
    EXPECT_EQ(entry->ticks, 5u);
    entry->valueFilter = &yes;
    // The filter replaces even a value that is equal.
    EXPECT_TRUE(cache->SetValue(7, entry, new (&scratch) UnsignedType(1, &scratch), 6));
    EXPECT_NE(entry->value, before);
    const PICType* first = entry->value;
    // The entry already holds 1, so without a filter this call would return false. Verdict 2
    // stores it again, which the changed address shows.
    EXPECT_TRUE(cache->SetValue(7, entry, new (&scratch) UnsignedType(1, &scratch), 7));
    EXPECT_NE(entry->value, first);
}

TEST(Cache, TheReferenceValueMovesWithTheValue)
{
    IRefPtr<Cache> cache(new Cache);
    Held held(*cache);
    cache->AddHandle(7, 0, 0);
    CacheValue* entry = cache->Find(7);
    // The reference lies in the blob that SetValue is about to replace. It has to be carried into
    // the new blob, or the pointer would be left on freed memory.
    entry->referenceValue = new (entry->blob.get()) UnsignedType(4, entry->blob.get());
    RegisteredMemoryBlob scratch;
    EXPECT_TRUE(cache->SetValue(7, entry, new (&scratch) UnsignedType(9, &scratch), 1));
    ASSERT_NE(entry->referenceValue, nullptr);
    EXPECT_TRUE(entry->blob->Contains(entry->referenceValue));
    EXPECT_EQ(static_cast<UnsignedType*>(entry->referenceValue)->AsUnsigned(), 4u);
}

} // namespace
