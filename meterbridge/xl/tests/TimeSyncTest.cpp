// When a Modbus device's clock is set: the effective interval, the first stamp, the
// blackouts around five-minute marks, retries after failures and a clock set back;
// driven by the manual clock.
#include <gtest/gtest.h>

#include <string>

#include "kyr/typescpp/PICNumeric.h"
#include "support/FixtureTree.h"
#include "support/TestModbusTranslator.h"
#include "testing/ManualClock.h"
#include "tools/utils/MemoryBlob.h"

namespace
{

// A FILETIME counts units of 100 ns, so one second is ten million of them.
constexpr ULONGLONG kSecond = 10000000ull;
// 2024-01-01 at the given time of day, UTC.
ULONGLONG At(int hour, int minute, int second)
{
    return testing::ManualClock::kDefaultStartUtc + ULONGLONG(hour * 3600 + minute * 60 + second) * kSecond;
}

int64_t Seconds(ULONGLONG fileTime)
{
    // The subtracted constant is 1970-01-01 as a FILETIME, so the result is in Unix seconds, the
    // unit lastTimeSync is compared in.
    return static_cast<int64_t>((fileTime - 116444736000000000ull) / kSecond);
}

uint32_t NextDeviceId()
{
    // A new ID for each translator keeps anything stored per device from reaching a later test.
    static uint32_t next = 80000;
    return next++;
}

// Takes its tree and map from the device data that Make fills in, and counts the time-sync log
// calls instead of writing them.
class LocalTestTranslator : public XLKYR::TestModbusTranslator
{
public:
    explicit LocalTestTranslator(uint32_t deviceId) : TestModbusTranslator(deviceId) {}

    IRefPtr<TranslationTree> LoadTree(uint32_t) override { return DeviceData()->tree; }
    IRefPtr<TranslationMap> LoadMap(uint32_t) override { return DeviceData()->map; }
    void LogTimeSync() override { ++logged; }

    int logged = 0;
};

class TimeSyncTest : public ::testing::Test
{
protected:
    // Sets up one device at a chosen time. The manual clock is installed before the translator
    // exists, and the tree and map are put into the device data before a test calls the
    // translator, since LoadTree and LoadMap hand out just what is there.
    void Make(uint32_t interval, uint32_t mapInterval, ULONGLONG start)
    {
        clock_ = std::make_unique<testing::ManualClock>(testing::ManualClock::kDefaultStartTick, start);
        XLKYR::TestModbusTranslator::Interval() = interval;
        translator_ = IRefPtr<LocalTestTranslator>(new LocalTestTranslator(NextDeviceId()));
        DeviceTranslationData* data = translator_->DeviceData();
        data->tree = fixturetree::MakeTree();
        data->map = IRefPtr<TranslationMap>(new TranslationMap());
        data->map->transactionConfig = IRefPtr<TransactionConfig>(new TransactionConfig());
        data->map->TimeSyncInterval = mapInterval;
    }
    void TearDown() override
    {
        // The translator is released while the manual clock still exists, the reverse of the order
        // in Make. The interval is reached without an object and outlives the fixture, so it is
        // set back to 3600 for the tests that follow.
        translator_ = IRefPtr<LocalTestTranslator>();
        XLKYR::TestModbusTranslator::Interval() = 3600;
        clock_.reset();
    }

    int64_t Now() const { return Seconds(clock_->UtcFileTime()); }
    int64_t Last() const { return translator_->DeviceState()->lastTimeSync.load(); }
    // Tests use this to place the last sync in the past or the future without waiting for it.
    void SetLast(int64_t value) { translator_->DeviceState()->lastTimeSync.store(value); }

    std::unique_ptr<testing::ManualClock> clock_;
    IRefPtr<LocalTestTranslator> translator_;
};

struct IntervalCase
{
    const char* name;
    uint32_t defaultInterval;
    uint32_t mapInterval;
    int32_t effective;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const IntervalCase& c, std::ostream* os)
{
    *os << c.name;
}

class IntervalTest : public TimeSyncTest, public ::testing::WithParamInterface<IntervalCase>
{
};

TEST_P(IntervalTest, TheMapNarrowsTheFamilysInterval)
{
    Make(GetParam().defaultInterval, GetParam().mapInterval, At(12, 2, 0));
    EXPECT_EQ(translator_->EffectiveTimeSyncInterval(), GetParam().effective);
}

// A map value of 1 keeps the family's 3600, 0 turns syncing off, 45 replaces the interval, and 29
// is too short and falls back to 3600. In 0x01000E10 the low part 0xE10 is 3600, and the non-zero
// top byte makes the map's 0 count for nothing. A family interval of 0 stays 0 whatever the map
// says.
INSTANTIATE_TEST_SUITE_P(Cases, IntervalTest,
                         ::testing::Values(IntervalCase{"MapDefault", 3600, 1, 3600},
                                           IntervalCase{"MapOff", 3600, 0, 0}, IntervalCase{"MapShorter", 3600, 45, 45},
                                           IntervalCase{"MapBelowThirty", 3600, 29, 3600},
                                           IntervalCase{"TopByteOverridesMap", 0x01000E10, 0, 3600},
                                           IntervalCase{"FamilyWithout", 0, 100, 0}),
                         [](const ::testing::TestParamInfo<IntervalCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(TimeSyncTest, TheFirstSyncComesThreeHundredSecondsAfterTheFirstLook)
{
    Make(3600, 1, At(12, 2, 0));
    EXPECT_FALSE(translator_->IsTimeSyncDue());
    // The first look stores a made-up last sync 3300 s in the past. After 300 s the difference is
    // exactly 3600, which is not enough; at 301 s it is 3601 and the sync is due. Both 12:02:00
    // and 12:07:01 lie outside the blackouts, so these play no part.
    EXPECT_EQ(Last(), Now() - 3600 + 300);
    clock_->Advance(300 * 1000);
    EXPECT_FALSE(translator_->IsTimeSyncDue()) << "the difference must exceed the interval";
    clock_->Advance(1000);
    EXPECT_TRUE(translator_->IsTimeSyncDue());
}

TEST_F(TimeSyncTest, AShortIntervalCountsFromTheFirstLook)
{
    Make(3600, 45, At(12, 2, 0));
    EXPECT_FALSE(translator_->IsTimeSyncDue());
    // With 45 s there is no 300 s head start: the first look stores the present time, and 46 s
    // later the difference exceeds the interval.
    EXPECT_EQ(Last(), Now());
    clock_->Advance(46 * 1000);
    EXPECT_TRUE(translator_->IsTimeSyncDue());
}

TEST_F(TimeSyncTest, NoIntervalIsNeverDue)
{
    Make(3600, 0, At(12, 2, 0));
    // A last sync at second 1 would be long overdue under any real interval. The value must also
    // stay as it is, so the look leaves no trace when syncing is off.
    SetLast(1);
    EXPECT_FALSE(translator_->IsTimeSyncDue());
    EXPECT_EQ(Last(), 1);
}

struct BlackoutCase
{
    int minute;
    int second;
    bool blackout;
};

void PrintTo(const BlackoutCase& c, std::ostream* os)
{
    *os << c.minute << ":" << c.second;
}

class BlackoutTest : public TimeSyncTest, public ::testing::WithParamInterface<BlackoutCase>
{
};

TEST_P(BlackoutTest, NoSyncStartsNearAFiveMinuteMark)
{
    Make(3600, 1, At(12, GetParam().minute, GetParam().second));
    EXPECT_EQ(translator_->InTimeSyncBlackout(), GetParam().blackout);
    // 4000 s exceeds the interval of 3600, so the blackout is the one thing that can hold the sync
    // back. In that case the last sync is moved to 3585 s ago, and the device comes due again once
    // more than 15 s have passed.
    SetLast(Now() - 4000);
    EXPECT_EQ(translator_->IsTimeSyncDue(), !GetParam().blackout);
    if (GetParam().blackout) {
        EXPECT_EQ(Last(), Now() - 3600 + 15) << "asked again 15 s later";
    }
}

// The cases pin both edges of the window, 75 s on either side of a five-minute mark. Before 5:00
// it begins at 3:45, with 3:44 still free; after 0:00 it ends at 1:15, with 1:14 still blocked.
// 58:45 shows the same edge before the full hour.
INSTANTIATE_TEST_SUITE_P(Cases, BlackoutTest,
                         ::testing::Values(BlackoutCase{4, 0, true}, BlackoutCase{6, 15, false},
                                           BlackoutCase{58, 45, true}, BlackoutCase{1, 15, false},
                                           BlackoutCase{1, 14, true}, BlackoutCase{3, 45, true},
                                           BlackoutCase{3, 44, false}),
                         [](const ::testing::TestParamInfo<BlackoutCase>& info) {
                             // GoogleTest allows letters, digits and underscores in these names,
                             // so the colon that PrintTo uses is replaced: 4:00 becomes At4m0.
                             return "At" + std::to_string(info.param.minute) + "m" + std::to_string(info.param.second);
                         });

struct RetryCase
{
    uint32_t mapInterval;
    int64_t retry;
};

void PrintTo(const RetryCase& c, std::ostream* os)
{
    *os << c.mapInterval;
}

class RetryTest : public TimeSyncTest, public ::testing::WithParamInterface<RetryCase>
{
};

TEST_P(RetryTest, AFailureIsRetriedAfterAQuarterIntervalWithinLimits)
{
    Make(3600, GetParam().mapInterval, At(12, 2, 0));
    const int64_t interval = translator_->EffectiveTimeSyncInterval();
    translator_->TimeSyncResult(false);
    // An answered sync ends in state 3 as well, as the last test shows, so the stored time is what
    // tells a failure apart.
    EXPECT_EQ(translator_->TimeSyncState(), 3u);
    EXPECT_EQ(Last(), Now() - interval + GetParam().retry);
}

// A quarter of 3600 is 900, cut to 300; a quarter of 60 is 15, raised to 30; a quarter of 400 is
// 100 and lies within the limits. The map value 1 stands for the family's 3600 here.
INSTANTIATE_TEST_SUITE_P(Cases, RetryTest, ::testing::Values(RetryCase{1, 300}, RetryCase{60, 30}, RetryCase{400, 100}),
                         [](const ::testing::TestParamInfo<RetryCase>& info) {
                             return "Interval" + std::to_string(info.param.mapInterval);
                         });

TEST_F(TimeSyncTest, AClockSetBackByHalfAnIntervalStartsTheCountAgain)
{
    Make(3600, 1, At(12, 2, 0));
    // The last sync lies 2000 s ahead of the clock, more than half of 3600. The look replaces it
    // with a time exactly one interval ago, which is not yet due because the difference must be
    // greater; one second more is enough.
    SetLast(Now() + 2000);
    EXPECT_FALSE(translator_->IsTimeSyncDue());
    EXPECT_EQ(Last(), Now() - 3600);
    clock_->Advance(1000);
    EXPECT_TRUE(translator_->IsTimeSyncDue());
}

TEST_F(TimeSyncTest, ADueSyncClosesABusySubTransactionAndGoesOutAlone)
{
    Make(3600, 1, At(12, 2, 0));
    SetLast(Now() - 4000);
    IRefPtr<XL::Transaction> origin(new XL::Transaction());
    IRefPtr<XL::Transaction> sub;
    translator_->CreateSubTransaction(sub, origin);
    // A read already waiting in the sub-transaction makes it busy, so the sync cannot go into it.
    XLKYR::ModbusTranslator::RequireModbusTransaction(sub).AddReadRequest("400001", 0, 1, 0xFFFF);
    RegisteredMemoryBlob blob(4096);
    PICType* argument = new (&blob) VoidType(&blob);
    // False leaves the read for a later cycle. The sub-transaction is closed with its one earlier
    // request, and the sync has not been added.
    EXPECT_FALSE(translator_->TranslateRead(fixturetree::kHolding0, 21, argument, origin, sub));
    EXPECT_TRUE(sub->IsClosed());
    EXPECT_EQ(sub->RequestCount(), 1u);

    IRefPtr<XL::Transaction> next;
    translator_->CreateSubTransaction(next, origin);
    // The empty sub-transaction now takes the sync write. The answer is still false, because the
    // read must not travel with it.
    EXPECT_FALSE(translator_->TranslateRead(fixturetree::kHolding0, 21, argument, origin, next));
    ASSERT_EQ(next->RequestCount(), 1u);
    auto* write = dynamic_cast<XLKYR::ModbusRequest*>(next->GetRequest(0));
    ASSERT_NE(write, nullptr);
    EXPECT_TRUE(write->IsWrite());
    EXPECT_EQ(std::string(write->registers.address.View()), "400100");
    // State 2 means the write has been queued and its answer is awaited. Logging happened at this
    // point, once, although the sync was already due in the first call.
    EXPECT_EQ(translator_->TimeSyncState(), 2u);
    EXPECT_EQ(translator_->logged, 1);

    IRefPtr<XLKYR::ModbusResponse> response = write->CreateValueResponse(1.0);
    response->status = XL::ResponseOkay;
    // The answer is passed in by hand, with no host link involved. An accepted sync stores the
    // present time as the last one, so the next interval counts from the answer.
    translator_->HandleSubResponse(write, response.Get());
    EXPECT_EQ(translator_->TimeSyncState(), 3u);
    EXPECT_EQ(Last(), Now());
    EXPECT_EQ(translator_->PendingResponseCount(), 0u) << "a time-sync response is not filed";
}

} // namespace
