// The Alder disturbance and transient logs over the simulated meter.
#include <gtest/gtest.h>

#include "AlderFixture.h"
#include "meterbridge/devices/LogBuffer.h"

namespace
{

using alder_testing::AlderFixture;
using alder_testing::DateTime4;
using alder_testing::ExceptionCode;
using alder_testing::Number;
using alder_testing::Read;
using simmeter::PduRecord;
using XLKYR::AlderTranslator;

// Drives the disturbance and transient uploads pass by pass against the simulated meter, and
// checks the requests sent, the records buffered and the position stored. A disturbance upload
// reads the four status words first, then the voltage setup, then two blocks of entries. The setup
// is held in a state that lives only until both block replies are handled. The stored position is
// built from the status words, so an unchanged status ends the next upload early.
constexpr uint32_t kDisturbance = AlderTranslator::kDisturbanceLog;
constexpr uint32_t kTransient = AlderTranslator::kTransientLog;

TEST(TransientValuesTest, ThePartsExample)
{
    AlderTranslator::TransientLogState state;
    state.nominalVoltage = 400.0;
    state.voltageScale = XLKYR::CorvexTranslator::ScaleMultiplier(0);
    RegisteredMemoryBlob blob(4096);
    // The base is 400 / sqrt(3) = 230.94, the first value. The magnitude is 120 / 230.94 * 100 =
    // 51.96, with the sign dropped, and 5000 comes out as 0.0005. The argument 5 has bits 0 and 2
    // set, and the first and third pairs are the ones filled, while the second stays 0.
    const std::vector<PICType*> values = AlderTranslator::TransientValues(state, 5, -120, 5000, &blob);
    const std::vector<double> expected = {230.9401077, 0.0005, 51.96152423, 0.0, 0.0, 0.0005, 51.96152423};
    ASSERT_EQ(values.size(), expected.size());
    for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_NEAR(Number(values[i]), expected[i], 1e-6) << i;
    }
    state.nominalVoltage = 0.0;
    const std::vector<PICType*> zero = AlderTranslator::TransientValues(state, 1, -120, 5000, &blob);
    EXPECT_EQ(ExceptionCode(zero[2]), 5) << "a base of 0 gives no magnitude";
}

TEST(ScaleMultiplierTest, Exponents)
{
    // From -2 to 2 an exponent n gives 10 to the power -n, so -1 gives 10. The 3 lies outside that
    // range and gives 1.
    const std::pair<int32_t, double> cases[] = {{-2, 100.0}, {-1, 10.0}, {0, 1.0}, {1, 0.1}, {2, 0.01}, {3, 1.0}};
    for (const auto& c : cases) {
        EXPECT_EQ(XLKYR::CorvexTranslator::ScaleMultiplier(c.first), c.second) << c.first;
    }
}

class DisturbanceTest : public AlderFixture
{
protected:
    void SetUp() override
    {
        AddDataLog(kDisturbance - 1, 16);
        AddDataLog(kTransient - 1, 7);
        // These four words are the status the upload compares with its stored position. The first
        // test expects them back as LogStamp(2, 0, 0, 7).
        meter_.SetWords(9565, {2, 0, 0, 7});
        meter_.SetWords(9212, std::vector<uint16_t>(23, 0));
        meter_.Set(3212, 0);
        meter_.Set(3213, 0);
        // The setup read takes 23 registers from 3212, so it ends exactly at 3234 and one reply
        // brings the scales and the nominal voltage.
        meter_.Set(3234, 120);
        Entry(9600, 0, 1, 80);
        Entry(9700, 0, 2, 90);
    }
    // An entry is ten words, four of time and six of data, which is why entry k starts at block +
    // 10 * k and ten of them fill a 100-word read. The type sits in the high byte, so 80 is stored
    // as 0x5000.
    void Entry(uint32_t block, uint32_t k, uint16_t channel, uint16_t type)
    {
        std::vector<uint16_t> w = DateTime4(2024, 1, 1, 2, 0, uint16_t(k));
        w.insert(w.end(), {channel, uint16_t(type << 8), 0, 0, 54, 500});
        meter_.SetWords(block + 10 * k, w);
    }
    // Returns the number of the pass that finished the upload, or -1 after ten passes, so an
    // upload that never completes fails the test instead of looping forever.
    int Upload(uint32_t handle)
    {
        Next();
        for (int pass = 1; pass <= 10; ++pass) {
            if (ReadPass(handle, 40)) {
                return pass;
            }
        }
        return -1;
    }
    uint64_t Position(uint32_t handle)
    {
        return LogBuffer::Instance()->GetUploadPosition("Alder", deviceId_, handle, tree_);
    }
    // Must pack the time, channel and type just as Entry does for k = 0, or HasRecord would look
    // for an id that was never stored.
    static uint64_t Id(uint16_t channel, uint16_t type)
    {
        const std::vector<uint16_t> w = DateTime4(2024, 1, 1, 2, 0, 0);
        return XLKYR::CorvexTranslator::LogStamp(w[2], w[3], channel, uint16_t(type << 8));
    }
};

TEST_F(DisturbanceTest, ANewCaptureUploadsBothBlocksAndMovesThePosition)
{
    // Pass 1 reads the status, pass 2 the setup and pass 3 both blocks. The read reports
    // completion in the same pass that asks for the blocks.
    EXPECT_EQ(Upload(kDisturbance), 3);
    EXPECT_EQ(TakeRequests(),
              (std::vector<PduRecord>{Read(9565, 4), Read(3212, 23), Read(9600, 100), Read(9700, 100)}));
    EXPECT_EQ(Position(kDisturbance), XLKYR::CorvexTranslator::LogStamp(2, 0, 0, 7));
    LogBuffer* buffer = LogBuffer::Instance();
    EXPECT_TRUE(buffer->HasRecord("Alder", deviceId_, kDisturbance, tree_, Id(1, 80)));
    EXPECT_TRUE(buffer->HasRecord("Alder", deviceId_, kDisturbance, tree_, Id(2, 90)));
    EXPECT_FALSE(T().SagSwell()) << "released after the second block";
    EXPECT_EQ(Upload(kDisturbance), 2) << "the same stamp ends at step 1";
    EXPECT_EQ(TakeRequests(), (std::vector<PduRecord>{Read(9565, 4)}));
}

TEST_F(DisturbanceTest, AnEmptyLogNeverReadsTheBlocks)
{
    meter_.SetWords(9565, {0, 0, 0, 0});
    EXPECT_EQ(Upload(kDisturbance), 2);
    EXPECT_EQ(TakeRequests(), (std::vector<PduRecord>{Read(9565, 4)}));
    AddRegister(0x08101004);
    ReadPass(0x08101004, 21);
    EXPECT_EQ(Number(Invoke(0x08101004, 21)), 1.0);
}

TEST_F(DisturbanceTest, AFailedFirstBlockKeepsThePosition)
{
    Next();
    // Two normal passes fetch the status and the setup. The third is built by hand so that the two
    // block replies can be handed over one at a time.
    ReadPass(kDisturbance, 40);
    ReadPass(kDisturbance, 40);
    IRefPtr<XL::Transaction> sub = NewSub();
    EXPECT_TRUE(T().TranslateRead(kDisturbance, 40, Void(), origin_, sub));
    Exchange(sub);
    ASSERT_EQ(sub->RequestCount(), 2u);
    auto* first = dynamic_cast<XLKYR::ModbusRequest*>(sub->GetRequest(0));
    ASSERT_NE(first, nullptr);
    IRefPtr<XLKYR::ModbusResponse> failed = first->CreateStatusResponse(2);
    // The reply carries code 2 although its status says okay, so the handler has to notice the
    // failure from the reply itself.
    failed->status = XL::ResponseOkay;
    T().HandleSubResponse(first, failed.Get());
    T().HandleSubResponse(sub->GetRequest(1), sub->GetResponse(1));
    EXPECT_EQ(Position(kDisturbance), 0u) << "only the second block was decoded";
    EXPECT_FALSE(T().SagSwell());
    EXPECT_TRUE(LogBuffer::Instance()->HasRecord("Alder", deviceId_, kDisturbance, tree_, Id(2, 90)));
    // The position stayed at 0, so the unchanged status still counts as new and the blocks are
    // read again.
    Upload(kDisturbance);
    EXPECT_EQ(Position(kDisturbance), XLKYR::CorvexTranslator::LogStamp(2, 0, 0, 7)) << "offered again";
}

TEST_F(DisturbanceTest, BothUploadsTakeTheSharedSetupReplies)
{
    std::vector<uint16_t> status(23, 0);
    status[0] = 1;
    status[21] = 5;
    meter_.SetWords(9212, status);
    // As a signed value this register is -1, which ScaleMultiplier turns into 10.
    meter_.Set(3212, uint16_t(-1));
    meter_.Set(3234, 400);
    Next();
    // Both reads join one transaction per pass, and the states are checked after the second pass,
    // before the block replies would release them.
    IRefPtr<XL::Transaction> sub = NewSub();
    T().TranslateRead(kDisturbance, 40, Void(), origin_, sub);
    T().TranslateRead(kTransient, 40, Void(), origin_, sub);
    Run(sub);
    sub = NewSub();
    T().TranslateRead(kDisturbance, 40, Void(), origin_, sub);
    T().TranslateRead(kTransient, 40, Void(), origin_, sub);
    Run(sub);
    ASSERT_TRUE(T().SagSwell());
    ASSERT_TRUE(T().TransientState());
    EXPECT_EQ(T().SagSwell()->voltageScale, 10.0);
    EXPECT_EQ(T().TransientState()->voltageScale, 10.0);
    EXPECT_EQ(T().SagSwell()->nominalVoltage, 400.0);
    EXPECT_EQ(T().TransientState()->nominalVoltage, 400.0);
}

struct StatusCase
{
    const char* name;
    uint32_t handle;
    uint16_t mode;
    uint16_t held;
    // A code of -1 means a plain number is expected and compared with value. With another code the
    // value is ignored.
    int64_t code;
    double value;
};

// Makes a failure message show the case name instead of the raw bytes of the struct.
void PrintTo(const StatusCase& c, std::ostream* os)
{
    *os << c.name;
}

class DisturbanceStatusTest : public DisturbanceTest, public ::testing::WithParamInterface<StatusCase>
{
};

TEST_P(DisturbanceStatusTest, TheCountsBlockAnswers)
{
    std::vector<uint16_t> w(16, 0);
    w[0] = GetParam().mode;
    // Word 15 of the block at 9550 is register 9565, the same register that starts the status
    // words of the upload.
    w[15] = GetParam().held;
    meter_.SetWords(9550, w);
    AddRegister(GetParam().handle);
    ReadPass(GetParam().handle, 21);
    PICType* answer = Invoke(GetParam().handle, 21);
    EXPECT_EQ(ExceptionCode(answer), GetParam().code);
    if (GetParam().code < 0) {
        EXPECT_EQ(Number(answer), GetParam().value);
    }
}

// The log holds 20 entries, ten in either block, so 12 held leaves 20 - 12 = 8. A count of 21
// cannot be right and gives code 5, as do the modes 2 and 0x8000.
INSTANTIATE_TEST_SUITE_P(Answers, DisturbanceStatusTest,
                         ::testing::Values(StatusCase{"Remaining", 0x08101003, 1, 12, -1, 8.0},
                                           StatusCase{"RemainingOtherMode", 0x08101003, 2, 12, 5, 0},
                                           StatusCase{"HeldBeyondCapacity", 0x08101003, 1, 21, 5, 0},
                                           StatusCase{"Full", 0x08101002, 1, 20, -1, 1.0},
                                           StatusCase{"NotFull", 0x08101002, 1, 19, -1, 0.0},
                                           StatusCase{"FullUnknown", 0x08101002, 0x8000, 20, 5, 0}),
                         [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

} // namespace
