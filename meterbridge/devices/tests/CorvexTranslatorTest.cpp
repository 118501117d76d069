// The Corvex family's common part, through the Alder translator over a simulated
// meter: clock setting, feature registers, the stamp file and the log helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <windows.h>

#include <atomic>
#include <thread>

#include "AlderFixture.h"
#include "meterbridge/devices/LogBuffer.h"
#include "testing/Wait.h"

namespace
{

using alder_testing::AlderFixture;
using alder_testing::ExceptionCode;
using alder_testing::FileRead;
using alder_testing::Number;
using alder_testing::Read;
using simmeter::PduRecord;

// One day in 100-nanosecond ticks, the unit of Windows file times. The product, 864,000,000,000,
// does not fit in 32 bits, hence the ull suffixes.
constexpr ULONGLONG kDay = 86400ull * 10000000ull;
// 2024-07-01 00:00:00 UTC, inside the zone's daylight time.
constexpr ULONGLONG kJuly = testing::ManualClock::kDefaultStartUtc + 182 * kDay;

// ---------------------------------------------------------------------------------------
// Clock setting

enum class Zone
{
    Unknown,
    Rules,
    // The daylight month is 13, which no calendar has; the clock words expected for it are plain
    // UTC.
    Unreadable
};

struct ClockCase
{
    const char* name;
    Zone zone;
    ULONGLONG start;
    bool withDst;
    std::vector<uint16_t> words; // month, day, year, hour, minute, second
};

void PrintTo(const ClockCase& c, std::ostream* os)
{
    *os << c.name;
}

// Biases are minutes to add to local time to reach UTC. The three differ so that the written hour
// and minute show which were applied: 300 + 30 puts the meter 5:30 behind UTC, 300 - 60 puts it
// 4:00 behind, and 300 alone 5:00.
TIME_ZONE_INFORMATION ZoneRecord(Zone zone)
{
    TIME_ZONE_INFORMATION info{};
    info.Bias = 300;
    info.StandardBias = 30;
    info.DaylightBias = -60;
    if (zone != Zone::Unknown) {
        // With year and weekday left at zero, wDay counts Sundays in the month: daylight time runs
        // from the second Sunday of March to the first Sunday of November, changing at 2:00.
        // January 1 is outside it and July 1 inside.
        info.DaylightDate.wMonth = 3;
        info.DaylightDate.wDay = 2;
        info.DaylightDate.wHour = 2;
        info.StandardDate.wMonth = 11;
        info.StandardDate.wDay = 1;
        info.StandardDate.wHour = 2;
    }
    if (zone == Zone::Unreadable) {
        info.DaylightDate.wMonth = 13;
    }
    return info;
}

class ClockTest : public ::testing::TestWithParam<ClockCase>
{
protected:
    // The record given to the platform is a local of the test body, so the override is replaced
    // with null after each case, also when an ASSERT has left the body early.
    ~ClockTest() override { Win32Platform::SetTimeZoneInformationForTesting(nullptr); }
};

// The start time comes from the test parameter, so this fixture is built by hand inside the test
// body. The empty TestBody makes the class concrete, and the using lines open the protected
// members to the test. GoogleTest does not call SetUp on such an object, so whatever a test needs
// must come from the constructor.
class ClockFixture : public AlderFixture
{
public:
    explicit ClockFixture(ULONGLONG start) : AlderFixture(start) {}
    void TestBody() override {}
    using AlderFixture::map_;
    using AlderFixture::meter_;
    using AlderFixture::NewSub;
    using AlderFixture::Run;
    using AlderFixture::T;
    using AlderFixture::TakeRequests;
};

// Setting the clock takes two sub-transactions. The first writes the six words to 8001 to 8006 and
// returns false with the phase at 1; the second returns true, puts the phase back to 0 and leaves
// the command 1310 in register 8000.
TEST_P(ClockTest, TheClockWordsCarryTheBiasOfTheZoneState)
{
    const ClockCase& c = GetParam();
    const TIME_ZONE_INFORMATION zone = ZoneRecord(c.zone);
    // The zone is installed before the fixture is built, so that nothing made with it can see the
    // zone of the machine running the test.
    Win32Platform::SetTimeZoneInformationForTesting(&zone);
    ClockFixture f(c.start);
    f.map_->TimeSyncWithDST = c.withDst;

    IRefPtr<XL::Transaction> first = f.NewSub();
    EXPECT_FALSE(f.T().PerformTimeSync(IRefPtr<XL::Transaction>(), first));
    EXPECT_TRUE(first->IsClosed());
    EXPECT_EQ(f.T().TimeSyncPhase(), 1u);
    f.Run(first);
    // One write of multiple registers (function 16) carries the six words together.
    EXPECT_EQ(f.TakeRequests(), (std::vector<PduRecord>{{16, 8001, 6, 0, 0}}));
    std::vector<uint16_t> words;
    for (uint32_t i = 0; i < 6; ++i) {
        words.push_back(f.meter_.Get(8001 + i));
    }
    EXPECT_EQ(words, c.words);

    IRefPtr<XL::Transaction> second = f.NewSub();
    EXPECT_TRUE(f.T().PerformTimeSync(IRefPtr<XL::Transaction>(), second));
    EXPECT_TRUE(second->IsClosed());
    EXPECT_EQ(f.T().TimeSyncPhase(), 0u);
    f.Run(second);
    // Exactly one setting after both steps shows that the words and the command together make a
    // single change of the meter's clock.
    ASSERT_EQ(f.meter_.clockSettings.size(), 1u);
    EXPECT_EQ(f.meter_.clockSettings[0], c.words);
    EXPECT_EQ(f.meter_.Get(8000), 1310);
}

// From midnight UTC on January 1, 330 minutes back is 18:30 on December 31; the zone without rules
// also gets the standard bias. From midnight on July 1, 240 minutes back is 20:00 on June 30. With
// daylight time switched off the main bias alone counts, giving 19:00 and not 18:30. The
// unreadable zone applies no bias.
INSTANTIATE_TEST_SUITE_P(
    Zones, ClockTest,
    ::testing::Values(
        ClockCase{"Unknown", Zone::Unknown, testing::ManualClock::kDefaultStartUtc, true, {12, 31, 2023, 18, 30, 0}},
        ClockCase{"Standard", Zone::Rules, testing::ManualClock::kDefaultStartUtc, true, {12, 31, 2023, 18, 30, 0}},
        ClockCase{"DaylightWithDst", Zone::Rules, kJuly, true, {6, 30, 2024, 20, 0, 0}},
        ClockCase{"DaylightWithoutDst", Zone::Rules, kJuly, false, {6, 30, 2024, 19, 0, 0}},
        ClockCase{"Unreadable", Zone::Unreadable, kJuly, true, {7, 1, 2024, 0, 0, 0}}),
    [](const ::testing::TestParamInfo<ClockCase>& info) { return std::string(info.param.name); });

class CorvexTest : public AlderFixture
{
};

// A failed reply does not move the phase by itself: it is still 1 after the run. TimeSyncSucceeded
// sees the exception, returns false and resets the phase to 0, so the next attempt writes fresh
// clock words instead of sending the command over words the meter refused.
TEST_F(CorvexTest, AFailedClockWriteStartsAgainWithTheClockWords)
{
    IRefPtr<XL::Transaction> first = NewSub();
    T().PerformTimeSync(origin_, first);
    meter_.script.push_back(simmeter::MeterStep::ExceptionCode(4));
    Run(first);
    EXPECT_EQ(T().TimeSyncPhase(), 1u);
    EXPECT_FALSE(T().TimeSyncSucceeded(first->GetRequest(0), first->GetResponse(0)));
    EXPECT_EQ(T().TimeSyncPhase(), 0u);
    EXPECT_TRUE(meter_.clockSettings.empty());
    EXPECT_EQ(T().DefaultTimeSyncInterval(), 3600u);
}

// 2024-01-01 00:02:00 UTC, away from the five-minute marks.
constexpr ULONGLONG kTwoPastMidnight = testing::ManualClock::kDefaultStartUtc + 120ull * 10000000ull;

class TimeSyncRoundTest : public AlderFixture
{
protected:
    TimeSyncRoundTest() : AlderFixture(kTwoPastMidnight) {}
    // One host transaction reading a register until done; the clock writes it made.
    size_t Transaction()
    {
        Next();
        const size_t before = meter_.clockSettings.size();
        // A pass that returns false needs another one, since a clock setting and the register read
        // take several steps. The bound of six ends the loop even if the read never completes; the
        // caller then sees just the count of clock settings.
        for (int pass = 0; pass < 6; ++pass) {
            if (ReadPass(0x0A800209, 21)) {
                break;
            }
        }
        return meter_.clockSettings.size() - before;
    }
};

TEST_F(TimeSyncRoundTest, TheClockIsSetAgainAfterAnHour)
{
    AddRegister(0x0A800209);
    // 1704067200 is 2024-01-01 00:00:00 in Unix seconds, so the last setting lies 4000 seconds
    // before the fixture's present, more than the 3600-second interval.
    T().DeviceState()->lastTimeSync.store(1704067200 + 120 - 4000);
    EXPECT_EQ(Transaction(), 1u);
    EXPECT_EQ(T().DeviceState()->lastTimeSync.load(), 1704067200 + 120);
    // The clock advances in milliseconds. After exactly 3600 seconds the difference equals the
    // interval and nothing is written; 60 more make it 3660, and the clock is set again.
    clock_->Advance(3600 * 1000);
    EXPECT_EQ(Transaction(), 0u) << "the difference must exceed the interval";
    clock_->Advance(60 * 1000);
    EXPECT_EQ(Transaction(), 1u);
}

// The constructor of a translator waits while another translator of the same device exists. The
// fixture's translator holds the lock, a second one for the same device blocks in its thread, and
// a third for another device gets through.
TEST_F(CorvexTest, TransactionsOfOneDeviceWaitForEachOther)
{
    XLKYR::AlderTranslator& held = T();
    std::atomic<bool> sameDone{false};
    std::atomic<bool> otherDone{false};
    const uint32_t other = alder_testing::NextDeviceId();
    std::thread same([&] {
        IRefPtr<XLKYR::AlderTranslator> second(new XLKYR::AlderTranslator(deviceId_));
        sameDone = true;
    });
    std::thread parallel([&] {
        IRefPtr<XLKYR::AlderTranslator> third(new XLKYR::AlderTranslator(other));
        otherDone = true;
    });
    // These checks are EXPECT and not ASSERT because leaving the body with joinable threads would
    // terminate the process.
    EXPECT_TRUE(testing::WaitUntil([&] { return otherDone.load(); })) << "other devices run in parallel";
    // Waiting until a thread is really blocked on the lock gives the next check its meaning;
    // otherwise sameDone could be false just because the thread had not started.
    EXPECT_TRUE(testing::WaitUntilBlocked(held.Corvex()->transactionLock.Section()));
    EXPECT_FALSE(sameDone.load());
    // Dropping the fixture's reference releases the device, and the join below would hang if it
    // did not. The reference named held must not be used from here on.
    translator_ = IRefPtr<XLKYR::AlderTranslator>();
    same.join();
    parallel.join();
    EXPECT_TRUE(sameDone.load());
}

// ---------------------------------------------------------------------------------------
// Features

TEST_F(CorvexTest, AFeatureWithoutValueRegisterIsAvailableWithItsMaskBit)
{
    // The mask bit is one below the handle's last digit: handle 5 needs 0x0010, which is bit 4,
    // and handle 9 in the next test needs 0x0100, bit 8.
    constexpr uint32_t kFeature = 0x0A800205;
    AddRegister(kFeature);
    meter_.Set(3900, 1);
    meter_.Set(3910, 0x0010);
    EXPECT_TRUE(ReadPass(kFeature, 21));
    // Eleven registers from 3900 reach 3910, so the present word and the mask arrive together.
    EXPECT_EQ(TakeRequests(), (std::vector<PduRecord>{Read(3900, 11)})) << "both in one read";
    EXPECT_EQ(T().FeatureUnavailableValue(kFeature, Void()), nullptr);

    // Two ways to lose the feature: first the neighbouring bit 5 is set instead of bit 4, then the
    // right bit is set but register 3900 is zero. Both answer exception 5.
    meter_.Set(3910, 0x0020);
    EXPECT_TRUE(ReadPass(kFeature, 21));
    EXPECT_EQ(ExceptionCode(Invoke(kFeature, 21)), 5);
    meter_.Set(3910, 0x0010);
    meter_.Set(3900, 0);
    EXPECT_TRUE(ReadPass(kFeature, 21));
    EXPECT_EQ(ExceptionCode(Invoke(kFeature, 21)), 5);
}

TEST_F(CorvexTest, AFeatureWithValueRegisterNeedsAValue)
{
    constexpr uint32_t kFeature = 0x0A800209;
    AddRegister(kFeature);
    meter_.Set(3900, 1);
    meter_.Set(3910, 0x0100);
    EXPECT_TRUE(ReadPass(kFeature, 21));
    // This feature also needs its value register, so the single read grows to 31 registers, 3900
    // to 3930.
    EXPECT_EQ(TakeRequests(), (std::vector<PduRecord>{Read(3900, 31)}));
    EXPECT_EQ(ExceptionCode(Invoke(kFeature, 21)), 5) << "403930 unset reads 0x8000";
    meter_.Set(3930, 12);
    EXPECT_TRUE(ReadPass(kFeature, 21));
    EXPECT_EQ(T().FeatureUnavailableValue(kFeature, Void()), nullptr);
    EXPECT_EQ(T().Corvex()->featureValues[3], 12);
}

// A reply read through a partial mask holds just some bits of the word, so storing it would make
// other features look absent. The full-mask read in the same transaction is stored, which shows
// that the reply itself was processed.
TEST_F(CorvexTest, AMaskedReadOfTheFeatureMaskIsNotStored)
{
    IRefPtr<XL::Transaction> sub = NewSub();
    Modbus(sub).AddReadRequest("403910", 0, 1, 0x0004);
    Modbus(sub).AddReadRequest("403918", 0, 1, 0xFFFFFFFF);
    meter_.Set(3910, 0x0FFF);
    meter_.Set(3918, 77);
    Run(sub);
    EXPECT_EQ(T().Corvex()->featureMask, 0);
    EXPECT_EQ(T().Corvex()->featureValues[1], 77);
}

// The meter holds 5 but answers with an exception, so the stored word must keep its initial 0.
TEST_F(CorvexTest, AFailedReplyLeavesTheFixedRegisters)
{
    IRefPtr<XL::Transaction> sub = NewSub();
    Modbus(sub).AddReadRequest("403900", 0, 1, 0xFFFFFFFF);
    meter_.Set(3900, 5);
    meter_.script.push_back(simmeter::MeterStep::ExceptionCode(2));
    Run(sub);
    EXPECT_EQ(T().Corvex()->featurePresent, 0);
}

// ---------------------------------------------------------------------------------------
// Stamp file

std::vector<uint16_t> StampHeader(uint16_t recordLength, uint16_t goodWord = 0)
{
    // Word 3 is the record length in words and word 5 must be zero for the header to count as
    // good.
    std::vector<uint16_t> header(20, 0);
    header[3] = recordLength;
    header[5] = goodWord;
    return header;
}

std::vector<uint16_t> StampRecord(uint32_t value, std::vector<uint16_t> time)
{
    // The value goes high word first: 70000 becomes 1 and 4464. With the four time words a record
    // is six words long, which is the length the default header announces.
    std::vector<uint16_t> record = {uint16_t(value >> 16), uint16_t(value)};
    record.insert(record.end(), time.begin(), time.end());
    return record;
}

class StampTest : public AlderFixture
{
protected:
    void SetUp() override
    {
        meter_.SetWords(7640, StampHeader(6));
        // A handle is 0x08000000 plus the index; 73, or 0x49, is the highest index that
        // IsStampHandle accepts.
        for (uint32_t index : {1u, 2u, 7u, 73u}) {
            AddRegister(0x08000000 + index);
        }
    }
    // The words of a moment that decode to a time, found by decoding with the format.
    static std::vector<uint16_t> TimeWords() { return alder_testing::DateTime4(2024, 1, 1, 0, 0, 0); }
};

// Reading a stamp takes two passes: the header supplies the record length of 6, and the record can
// then be requested from file 33 with that length. A third pass finds the record already requested
// and sends nothing.
TEST_F(StampTest, TheFirstReadAtStartReadsTheHeaderThenTheRecord)
{
    meter_.SetRecord(33, 2, StampRecord(1234, TimeWords()));
    EXPECT_FALSE(ReadPass(0x08000002, 21)) << "the header step goes first";
    EXPECT_EQ(TakeRequests(), (std::vector<PduRecord>{Read(7640, 20)}));
    EXPECT_EQ(T().Corvex()->stampValid, 1);
    EXPECT_TRUE(ReadPass(0x08000002, 21));
    EXPECT_EQ(TakeRequests(), (std::vector<PduRecord>{FileRead(33, 2, 6)}));
    EXPECT_TRUE(ReadPass(0x08000002, 21));
    EXPECT_TRUE(TakeRequests().empty()) << "requested once per header";
}

TEST_F(StampTest, TheHeaderIsReadAtMostOncePerFiveMinutes)
{
    EXPECT_FALSE(ReadPass(0x08000001, 20));
    EXPECT_EQ(TakeRequests().size(), 1u);
    // At exactly 300000 ms the stored header still serves. The header step still takes its own
    // pass, which returns false without traffic, and the record follows in the next one. One
    // millisecond more makes the header be read again.
    clock_->Advance(300000);
    Next();
    EXPECT_FALSE(ReadPass(0x08000001, 20));
    EXPECT_TRUE(TakeRequests().empty());
    EXPECT_TRUE(ReadPass(0x08000001, 20));
    EXPECT_EQ(TakeRequests(), (std::vector<PduRecord>{FileRead(33, 1, 6)}))
        << "the stored header serves; index 1 not yet requested";
    clock_->Advance(1);
    Next();
    EXPECT_FALSE(ReadPass(0x08000001, 20));
    EXPECT_EQ(TakeRequests(), (std::vector<PduRecord>{Read(7640, 20)}));
}

TEST_F(StampTest, IndexOneAnswersItsTimeAndIndexesSevenAndEightAreTenths)
{
    meter_.SetRecord(33, 1, StampRecord(500, TimeWords()));
    meter_.SetRecord(33, 7, StampRecord(70000, TimeWords()));
    // The first pass goes to the header, the second fetches record 1 and the third fetches record
    // 7 under the same header.
    ReadPass(0x08000001, 21);
    ReadPass(0x08000001, 21);
    ReadPass(0x08000007, 21);
    double time = 0.0;
    ASSERT_TRUE(XLKYR::CorvexTranslator::DecodeTimeWords(TimeWords().data(), 4, 45, time));
    // Index 1 gives its time under both 21 and 20, so its value of 500 does not appear. Index 7
    // gives 70000 tenths as 7000.0 under 21 and its time under 20.
    EXPECT_EQ(Number(Invoke(0x08000001, 21)), time);
    EXPECT_EQ(Number(Invoke(0x08000001, 20)), time);
    EXPECT_EQ(Number(Invoke(0x08000007, 21)), 7000.0);
    EXPECT_EQ(Number(Invoke(0x08000007, 20)), time);
}

TEST_F(StampTest, ReadsBeforeAGoodHeaderAnswerNotAvailable)
{
    // Word 5 is 1, so the header is bad. The second pass then completes without asking for the
    // record, although the meter has one.
    meter_.SetWords(7640, StampHeader(6, 1));
    meter_.SetRecord(33, 2, StampRecord(1, TimeWords()));
    EXPECT_FALSE(ReadPass(0x08000002, 21));
    EXPECT_TRUE(ReadPass(0x08000002, 21));
    EXPECT_EQ(TakeRequests(), (std::vector<PduRecord>{Read(7640, 20)}));
    EXPECT_EQ(ExceptionCode(Invoke(0x08000002, 21)), 5);
    EXPECT_FALSE(T().IsStampHandle(0x0800004A));
    EXPECT_TRUE(T().IsStampHandle(0x08000049));
}

TEST_F(StampTest, ARecordLengthTooShortOrTooLongMakesTheHeaderBad)
{
    // Five words cannot hold the two value words and four time words of a record.
    for (uint16_t length : {uint16_t(5), uint16_t(125), uint16_t(0xFFFF)}) {
        meter_.SetWords(7640, StampHeader(length));
        Next();
        // Going one millisecond past the five minutes makes each round read the new header instead
        // of using the stored one.
        clock_->Advance(300001);
        EXPECT_FALSE(ReadPass(0x08000002, 21));
        EXPECT_EQ(T().Corvex()->stampValid, 0) << length;
    }
}

TEST_F(StampTest, ACutRecordReplyStoresNothing)
{
    meter_.SetRecord(33, 2, StampRecord(1, TimeWords()));
    ReadPass(0x08000002, 21);
    meter_.script.push_back(simmeter::MeterStep::Cut(10));
    EXPECT_THROW(ReadPass(0x08000002, 21), QOXmsg) << "a reply cut short ends the call";
    EXPECT_EQ(ExceptionCode(Invoke(0x08000002, 21)), 5);
}

// ---------------------------------------------------------------------------------------
// Log helpers

TEST_F(CorvexTest, DataLogHandlesComeFromTheNamedRegisters)
{
    MapEntry(0x811001, "401122");
    MapEntry(0x811002, "401124");
    MapEntry(0x811003, "401100");
    // The qualified calls run the family's own version, which finds the handle through the mapped
    // register and gives 0 for a number it does not know. The unqualified calls below run the
    // Alder version: 3 still comes from the map, 13 and 15 give 2599 plus the number, and 0 and 16
    // fall to 2615.
    EXPECT_EQ(T().CorvexTranslator::DataLogHandle(3), 0x811001u);
    EXPECT_EQ(T().CorvexTranslator::DataLogHandle(4), 0x811002u);
    EXPECT_EQ(T().CorvexTranslator::DataLogHandle(8), 0x811003u);
    EXPECT_EQ(T().CorvexTranslator::DataLogHandle(1), 0u);
    EXPECT_EQ(T().DataLogHandle(3), 0x811001u);
    EXPECT_EQ(T().DataLogHandle(13), 2612u);
    EXPECT_EQ(T().DataLogHandle(15), 2614u);
    EXPECT_EQ(T().DataLogHandle(0), 2615u);
    EXPECT_EQ(T().DataLogHandle(16), 2615u);
    EXPECT_EQ(XLKYR::HoldingRegisterAddress(1120), QOString("401120"));
}

TEST_F(CorvexTest, EventRegistersResolveThroughTheMap)
{
    MapEntry(0x5000, "401100", 1);
    // A starting value no case produces, so an untouched output can be told from a written one.
    double value = -1.0;
    // Register 1101 has no map entry, so the result is the first argument plus 2499, here 2506,
    // and the value stays untouched. A mapped register gives its handle; the word 0x8000 still
    // writes no value, while 0xFFFE read as signed 16 bits gives -2.
    EXPECT_EQ(T().ResolveEventRegister(7, 1101, 10, value), 7u + 2499u);
    EXPECT_EQ(value, -1.0);
    EXPECT_EQ(T().ResolveEventRegister(7, 1100, 0x8000, value), 0x5000u);
    EXPECT_EQ(value, -1.0);
    EXPECT_EQ(T().ResolveEventRegister(7, 1100, 0xFFFE, value), 0x5000u);
    EXPECT_EQ(value, -2.0) << "signed format of the entry";
}

struct SagCase
{
    uint32_t channel;
    uint32_t type;
    int column; // -1: nothing recorded
    double percent;
};

void PrintTo(const SagCase& c, std::ostream* os)
{
    *os << "channel " << c.channel << " type " << c.type;
}

class SagSwellTest : public ::testing::TestWithParam<SagCase>
{
};

// The nominal voltage over its scale gives the base, 120 / 2 = 60, divided by the square root of 3
// from channel 4 up. The magnitude over its own scale is then a percentage of that base: 54 / 2 =
// 27 is 45% of 60, and 77.94% of 34.64. Channel 7 uses the current scale, so 54 / 4 = 13.5 gives
// 38.97%.
TEST_P(SagSwellTest, ChannelAndTypeGiveTheColumn)
{
    const SagCase& c = GetParam();
    XLKYR::CorvexTranslator::SagSwellTransientState state;
    state.nominalVoltage = 120.0;
    state.voltageScale = 2.0;
    state.currentScale = 4.0;
    RegisteredMemoryBlob blob(8192);
    const std::vector<PICType*> values = XLKYR::CorvexTranslator::SagSwellValues(state, c.channel, c.type, 54.0, 500.0,
                                                                                 &blob);
    if (c.column < 0) {
        EXPECT_TRUE(values.empty());
        return;
    }
    ASSERT_EQ(values.size(), 16u);
    // The duration of 500 comes back divided by 1000.
    EXPECT_EQ(Number(values[0]), 0.5);
    EXPECT_NEAR(Number(values[13]), c.channel >= 4 ? 34.64101615 : 60.0, 1e-6);
    EXPECT_NEAR(Number(values[c.column]), c.percent, 1e-6);
    // Apart from the duration, the base in column 13 and the one magnitude column, the other
    // values must be marked not available, so that a magnitude in a wrong column is noticed.
    for (int i = 1; i < 16; ++i) {
        if (i != 13 && i != c.column) {
            EXPECT_EQ(ExceptionCode(values[i]), 5) << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Columns, SagSwellTest,
                         ::testing::Values(SagCase{1, 80, 2, 45.0}, SagCase{1, 90, 1, 45.0}, SagCase{2, 80, 6, 45.0},
                                           SagCase{6, 80, 10, 77.94228634}, SagCase{5, 90, 5, 77.94228634},
                                           SagCase{7, 80, 15, 38.97114317}, SagCase{7, 90, 14, 38.97114317},
                                           SagCase{3, 70, -1, 0}, SagCase{0, 80, -1, 0}, SagCase{8, 90, -1, 0}),
                         [](const ::testing::TestParamInfo<SagCase>& info) {
                             // GoogleTest needs unique names of letters and digits, so a new case
                             // must not repeat a channel and type pair.
                             return "Channel" + std::to_string(info.param.channel) + "Type" +
                                    std::to_string(info.param.type);
                         });

// A zero divisor gives exception 5 instead of an infinite percentage. A zero nominal voltage still
// shows as 0 in column 13, and a zero current scale spoils channel 7 but not channel 1, which
// stays at 54 / 120 = 45%.
TEST(SagSwellBaseTest, AZeroBaseOrScaleLeavesTheMagnitudeNotAvailable)
{
    RegisteredMemoryBlob blob(8192);
    XLKYR::CorvexTranslator::SagSwellTransientState state;
    state.nominalVoltage = 0.0;
    std::vector<PICType*> values = XLKYR::CorvexTranslator::SagSwellValues(state, 1, 80, 54.0, 500.0, &blob);
    ASSERT_EQ(values.size(), 16u);
    EXPECT_EQ(ExceptionCode(values[2]), 5);
    EXPECT_EQ(Number(values[13]), 0.0);
    state.nominalVoltage = 120.0;
    state.currentScale = 0.0;
    values = XLKYR::CorvexTranslator::SagSwellValues(state, 7, 80, 54.0, 500.0, &blob);
    EXPECT_EQ(ExceptionCode(values[15]), 5);
    values = XLKYR::CorvexTranslator::SagSwellValues(state, 1, 80, 54.0, 500.0, &blob);
    EXPECT_EQ(Number(values[2]), 45.0);
}

constexpr uint32_t kSagModule = 0x08110100;
constexpr uint32_t kSagLog = kSagModule + 1;

TEST_F(CorvexTest, ASagSwellGoesIntoTheDataLogOnlyWithAState)
{
    // Sixteen inputs match the sixteen values that SagSwellValues returns.
    AddDataLog(kSagModule, 16);
    // The log is looked up by record ID 9. Without a state the call must leave no such record; the
    // same call after SetSagSwell must leave one.
    T().RecordSagSwell(1, 80, 54.0, 500.0, 9, 0, kSagLog, 1000.0);
    EXPECT_FALSE(LogBuffer::Instance()->HasRecord("Alder", deviceId_, kSagLog, T().GetTree(), 9));
    T().SetSagSwell(IRefPtr<XLKYR::CorvexTranslator::SagSwellTransientState>(
        new XLKYR::CorvexTranslator::SagSwellTransientState()));
    T().RecordSagSwell(1, 80, 54.0, 500.0, 9, 0, kSagLog, 1000.0);
    EXPECT_TRUE(LogBuffer::Instance()->HasRecord("Alder", deviceId_, kSagLog, T().GetTree(), 9));
}

} // namespace
