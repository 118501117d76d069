/*
 * Checks which Modbus reads the translator sends in a pass, and when it sends none. The fixture
 * plays the host: ReadPass runs one pass and returns true once the read is done, Next begins a
 * transaction with a new translator object, and TakeRequests gives the reads the meter received.
 * File header state belongs to the device and outlives the translator, so tests move the clock
 * past the refresh interval to have headers read again. Further tests cover header errors and
 * retries, routing by handle, and the handle ranges.
 */
#include "BirchFixture.h"

namespace
{

using birch_testing::BirchFixture;
using birch_testing::FileRead;
using birch_testing::Read;
using simmeter::PduRecord;

// The host packs the six header reads into two blocks: 7000 to 7079 and 7140 to 7179.
const std::vector<PduRecord> kHeaderReads = {Read(7000, 80), Read(7140, 40)};

class BirchTranslatorTest : public BirchFixture
{
};

TEST_F(BirchTranslatorTest, NamesAndProtocols)
{
    EXPECT_STREQ(XLKYR::BirchTranslator::Name, "Birch");
    EXPECT_STREQ(XLKYR::BirchTranslator::TcpName, "BirchMODTCP");
    EXPECT_STREQ(XLKYR::CedarXTranslator::Name, "Cedar");
    EXPECT_STREQ(XLKYR::CedarXTranslator::TcpName, "CedarMODTCP");
    EXPECT_EQ(std::string(T().ProtocolName().View()), "Birch");
    // The fixture picks the class when it makes a translator, so the flag must be set before Next
    // creates the new one.
    cedar_ = true;
    EXPECT_EQ(std::string(Next().ProtocolName().View()), "Cedar");
}

// The first refresh is due at once although the tick is below the refresh interval.
TEST_F(BirchTranslatorTest, FirstLogReadWaitsForEveryFileHeaderOnce)
{
    PublishHeaders();
    // A log read cannot start without the headers, so this pass sends only the header reads and
    // reports that it is not done.
    EXPECT_FALSE(ReadPass(0x1000, 40));
    EXPECT_EQ(TakeRequests(), kHeaderReads);
    // The headers are known: the alarm cycle begins in the same pass.
    EXPECT_FALSE(ReadPass(0x1000, 40));
    EXPECT_EQ(TakeRequests(), std::vector<PduRecord>{Read(7080, 20)});
    // Another log of the transaction skips the check.
    EXPECT_FALSE(ReadPass(0x08100701, 40));
    EXPECT_EQ(TakeRequests(), std::vector<PduRecord>{Read(9551, 4)});

    // A new translator object checks again, but the headers are fresh for an interval.
    Next();
    EXPECT_FALSE(ReadPass(0x1000, 40));
    EXPECT_EQ(TakeRequests(), std::vector<PduRecord>{Read(7080, 20)});
    // Headers stay fresh for 120000 ms, and a new translator alone does not make them stale; only
    // the clock step does.
    clock_->Advance(120001);
    Next();
    EXPECT_FALSE(ReadPass(0x1000, 40));
    EXPECT_EQ(TakeRequests(), kHeaderReads);
}

TEST_F(BirchTranslatorTest, ChangedStampRaisesTheSetupCountOnce)
{
    PublishHeaders();
    const uint32_t before = T().SetupChangeCount();
    ReadPass(0x1000, 40);
    ReadPass(0x1000, 40);
    EXPECT_EQ(T().SetupChangeCount(), before);
    // Slot 3 belongs to file 9. The value is 2024-01-02 03:04:05 as seconds since 1970: 1704153600
    // for the day plus 11045.
    EXPECT_EQ(T().State().files[3].header.stamp, 1704164645u);
    TakeRequests();

    meter_.Reset(9, simmeter::DateTime3(2024, 5, 6, 7, 8, 9));
    clock_->Advance(120001);
    Next();
    // The first block is answered normally and the second, which carries the headers of files 8
    // and 9, fails. The new stamp of file 9 is thus not seen in this pass.
    meter_.script = {simmeter::MeterStep::Normal(), simmeter::MeterStep::ExceptionCode(2)};
    ReadPass(0x1000, 40);
    EXPECT_EQ(T().SetupChangeCount(), before) << "a bad reply changes nothing";
    EXPECT_EQ(TakeRequests(), kHeaderReads);

    // The failed header is read again in the next pass.
    ReadPass(0x1000, 40);
    // The count rises by one when the good reply arrives, not when the failed one did.
    EXPECT_EQ(T().SetupChangeCount(), before + 1);
    EXPECT_EQ(TakeRequests(), std::vector<PduRecord>{Read(7140, 40)}) << "files 8 and 9 again";
    EXPECT_EQ(T().State().files[3].header.Word(8), 0);
}

TEST_F(BirchTranslatorTest, AHeaderOfAnotherRegisterThrows)
{
    // Register 407200 lies outside both header blocks. The response status is okay, so it is the
    // register check that has to throw.
    XLKYR::ModbusRequest request(ModbusRegisterSpec::Read("407200", 36, 0xFFFFFFFF, 20, false, 0));
    XLKYR::ModbusResponse response;
    response.status = XL::ResponseOkay;
    try {
        T().InsertFileHeaderResponse(request, response);
        FAIL();
    } catch (const QOXmsg& e) {
        EXPECT_STREQ(e.Text().Data(), "BirchTranslator::InsertFileHeaderResponse: invalid file request");
    }
}

TEST_F(BirchTranslatorTest, HeaderTriesFivePerIntervalThenPauses)
{
    // Sixty scripted errors are more than the ten requests expected, so the meter does not start
    // to answer normally halfway through.
    meter_.script.assign(60, simmeter::MeterStep::ExceptionCode(4));
    uint32_t passes = 0;
    while (!ReadPass(0x08100003, 21) && passes < 10) {
        ++passes;
    }
    // Five passes send both header blocks and fail. The sixth returns true without a request,
    // which ends the loop.
    EXPECT_EQ(passes, 5u);
    EXPECT_EQ(TakeRequests().size(), 5u * 2u);
    Next();
    EXPECT_TRUE(ReadPass(0x08100003, 21));
    EXPECT_TRUE(TakeRequests().empty()) << "the next try comes after another interval";
}

// A handle and method with the exact reads that one pass must send; an empty list means that the
// answer comes from headers already known.
struct RouteCase
{
    const char* name;
    uint32_t handle;
    uint32_t method;
    std::vector<PduRecord> reads;
};

// GoogleTest finds this by argument type and prints the case name in failures instead of raw
// bytes.
void PrintTo(const RouteCase& c, std::ostream* os)
{
    *os << c.name;
}

class BirchRoutingTest : public BirchFixture, public ::testing::WithParamInterface<RouteCase>
{
};

TEST_P(BirchRoutingTest, ReadsOfOnePass)
{
    PublishHeaders();
    // Headers known first, so only the routed reads show.
    ReadPass(0x1000, 40);
    TakeRequests();
    // A new translator stands for a new transaction, while the headers read above remain known for
    // the device.
    Next();
    T().State().files[0].header.retries = 0;
    ReadPass(GetParam().handle, GetParam().method);
    EXPECT_EQ(TakeRequests(), GetParam().reads);
}

// The label rows fix the address step: handles 0x680 and 0x6C9 are 73 apart and their registers
// 1460 apart, which is 20 registers a label, of which eight are read.
INSTANTIATE_TEST_SUITE_P(Routes, BirchRoutingTest,
                         ::testing::Values(RouteCase{"CaptureUploaded", 0x08100704, 21, {Read(9551, 4)}},
                                           RouteCase{"EntriesFree", 0x08100703, 21, {Read(9550, 2)}},
                                           RouteCase{"LogFull", 0x08100702, 21, {Read(9550, 2)}},
                                           RouteCase{"Disturbance", 0x08100701, 40, {Read(9551, 4)}},
                                           RouteCase{"EventLog", 0x1000, 40, {Read(7080, 20)}},
                                           RouteCase{"FirstLabel", 0x680, 3, {Read(10203, 8)}},
                                           RouteCase{"LastLabel", 0x6C9, 3, {Read(11663, 8)}},
                                           RouteCase{"Stamp", 0x08000003, 21, {Read(7100, 20)}},
                                           RouteCase{"DataLogStatus", 0x08100003, 21, {}},
                                           RouteCase{"WaveformStatus", 0x08500A04, 21, {}}),
                         [](const ::testing::TestParamInfo<RouteCase>& info) { return std::string(info.param.name); });

// The expectations sit at the edges of the ranges. A log handle counts as a data log only with a
// fitting method, so 0x08100001 with method 22 does not. Slots follow the order 1, 2, 3, 9, 4, 8,
// and file 5 has none.
TEST(BirchHandles, Classes)
{
    using T = XLKYR::BirchTranslator;
    EXPECT_TRUE(T::IsDataLogHandle(0x08100601, 40));
    EXPECT_FALSE(T::IsDataLogHandle(0x08100701, 40));
    EXPECT_FALSE(T::IsDataLogHandle(0x08100001, 22));
    EXPECT_TRUE(T::IsDataLogStatusHandle(0x08100004));
    EXPECT_FALSE(T::IsDataLogStatusHandle(0x08100005));
    EXPECT_TRUE(T::IsDataLogModuleHandle(0x08100600));
    EXPECT_TRUE(T::IsWaveformLogHandle(0x08500A01));
    EXPECT_FALSE(T::IsWaveformLogHandle(0x08500B01));
    EXPECT_TRUE(T::IsWaveformStatusHandle(0x08500002));
    EXPECT_EQ(T::FileSlot(9), 3);
    EXPECT_EQ(T::FileSlot(4), 4);
    EXPECT_EQ(T::FileSlot(5), -1);
}

} // namespace
