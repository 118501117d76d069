/*
 * Checks the upload of the meter's disturbance log, two blocks of fixed entries guarded by four
 * status words. The status is read first and compared with the stored position; a new stamp leads
 * to the setup registers and then both blocks, an equal one ends the cycle. Status handles are
 * tested apart from the upload: ReadPass fetches their registers and Invoke then works out the
 * value, so the pass has to come first.
 */
#include "BirchFixture.h"

namespace
{

using birch_testing::BirchFixture;
using birch_testing::ExceptionCode;
using birch_testing::Number;
using birch_testing::Read;
using simmeter::PduRecord;

constexpr uint32_t kLog = XLKYR::BirchTranslator::kDisturbanceLog;

class BirchDisturbanceTest : public BirchFixture
{
protected:
    BirchDisturbanceTest()
    {
        PublishHeaders();
        AddDataLog(kLog - 1, 16);
        // These four words form the stamp that marks a new capture; the upload stores it as its
        // position.
        meter_.SetWords(9551, {2, 0, 0, 7});
        meter_.Set(3212, 0);
        meter_.Set(3213, 0);
        meter_.Set(3238, 120);
        // Same date and time, other channel or type: both are kept.
        Entry(9600, 0, 1, 80);
        // Index 14 is the last entry of the first block: 9600 + 8 * 14 = 9712, ending at 9719,
        // right before the second block at 9720.
        Entry(9600, 14, 2, 80);
        Entry(9720, 3, 1, 90);
    }
    // An entry is eight words: four of time, then channel, type in the high byte, and two more
    // values. A block of 120 words holds 15, so k runs from 0 to 14.
    void Entry(uint32_t block, uint32_t k, uint16_t channel, uint16_t type)
    {
        std::vector<uint16_t> w = alder_testing::DateTime4(2024, 1, 1, 2, 0, 0);
        w.insert(w.end(), {channel, uint16_t(type << 8), 54, 500});
        meter_.SetWords(block + 8 * k, w);
    }
    // One transaction; its passes. The first transaction's first pass reads the headers.
    uint32_t Upload()
    {
        Next();
        const uint32_t passes = ReadAll(kLog, 40);
        if (first_) {
            first_ = false;
            EXPECT_EQ(meter_.requests.front(), Read(7000, 80));
            // Removes the two requests of the header pass, so the tests compare the log's own
            // reads alone.
            meter_.requests.erase(meter_.requests.begin(), meter_.requests.begin() + 2);
        }
        return passes;
    }
    bool first_ = true;
    // Has to combine the same words as the translator: the last two time words, the channel and
    // the shifted type. Channel and type keep entries of the same moment apart.
    static uint64_t Id(uint16_t channel, uint16_t type)
    {
        const std::vector<uint16_t> w = alder_testing::DateTime4(2024, 1, 1, 2, 0, 0);
        return XLKYR::CorvexTranslator::LogStamp(w[2], w[3], channel, uint16_t(type << 8));
    }
    bool Held(uint64_t id) { return LogBuffer::Instance()->HasRecord("Birch", deviceId_, kLog, tree_, id); }
    uint64_t Position() { return LogBuffer::Instance()->GetUploadPosition("Birch", deviceId_, kLog, tree_); }
};

TEST_F(BirchDisturbanceTest, ANewCaptureUploadsBothBlocks)
{
    EXPECT_EQ(Upload(), 4u);
    // The host packs the three setup reads into one block from 403212 to 403238.
    EXPECT_EQ(TakeRequests(),
              (std::vector<PduRecord>{Read(9551, 4), Read(3212, 27), Read(9600, 120), Read(9720, 120)}));
    EXPECT_TRUE(Held(Id(1, 80)));
    EXPECT_TRUE(Held(Id(2, 80)));
    EXPECT_TRUE(Held(Id(1, 90)));
    EXPECT_EQ(Position(), XLKYR::CorvexTranslator::LogStamp(2, 0, 0, 7));
    EXPECT_EQ(Upload(), 2u) << "an equal stamp ends at step 1";
}

TEST_F(BirchDisturbanceTest, StatusWordZeroNeverReadsTheBlocks)
{
    meter_.SetWords(9551, {0, 0, 0, 0});
    EXPECT_EQ(Upload(), 3u);
    EXPECT_EQ(TakeRequests(), (std::vector<PduRecord>{Read(9551, 4)}));
    ReadPass(0x08100704, 21);
    EXPECT_EQ(Number(Invoke(0x08100704, 21)), 1.0);
}

// In both result fields, -1 stands for a reply with exception code 5.
struct StatusCase
{
    const char* name;
    uint16_t running;
    uint16_t held;
    double free; // -1: not available
    double full;
};

void PrintTo(const StatusCase& c, std::ostream* os)
{
    *os << c.name;
}

class BirchDisturbanceStatusTest : public BirchDisturbanceTest, public ::testing::WithParamInterface<StatusCase>
{
};

// The two blocks hold 30 entries, so 12 held leaves 18 free. A stopped log or a count of 31 has no
// free number but still reads as not full, while 0x8000 makes both unavailable.
TEST_P(BirchDisturbanceStatusTest, FreeAndFull)
{
    const StatusCase& c = GetParam();
    meter_.SetWords(9550, {c.running, c.held});
    ReadPass(0x08100703, 21);
    ReadPass(0x08100702, 21);
    PICType* free = Invoke(0x08100703, 21);
    PICType* full = Invoke(0x08100702, 21);
    if (c.free < 0) {
        EXPECT_EQ(ExceptionCode(free), 5);
    } else {
        EXPECT_EQ(Number(free), c.free);
    }
    if (c.full < 0) {
        EXPECT_EQ(ExceptionCode(full), 5);
    } else {
        EXPECT_EQ(Number(full), c.full);
    }
}

INSTANTIATE_TEST_SUITE_P(Status, BirchDisturbanceStatusTest,
                         ::testing::Values(StatusCase{"Twelve", 1, 12, 18, 0}, StatusCase{"Full", 1, 30, 0, 1},
                                           StatusCase{"Stopped", 0, 30, -1, 0},
                                           StatusCase{"NoCount", 1, 0x8000, -1, -1},
                                           StatusCase{"CountBeyond", 1, 31, -1, 0}),
                         [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

// No ReadPass comes first, so there are no register values to work from and all three handles
// answer with code 5 instead of a number.
TEST_F(BirchDisturbanceTest, NoReplyIsNotAvailable)
{
    EXPECT_EQ(ExceptionCode(Invoke(0x08100704, 21)), 5);
    EXPECT_EQ(ExceptionCode(Invoke(0x08100703, 21)), 5);
    EXPECT_EQ(ExceptionCode(Invoke(0x08100702, 21)), 5);
}

} // namespace
