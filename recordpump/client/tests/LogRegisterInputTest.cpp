// Log register inputs: positions and their jumps, record answers and their range
// check, re-arms, the log state, position checks and the rate estimate.
#include "recordpump/client/LogRegisterInput.h"
#include "InputFixture.h"
#include "kyr/typescpp/PICStrucArray.h"
#include "kyr/typescpp/PICText.h"
#include "testing/StdoutCapture.h"

namespace inputs
{
namespace
{

// Works on one log input, handle 0x20 on N1, with listener_ attached. Method 40 answers carry a
// position, and method 21 answers on the same handle carry records, which listener_ keeps as
// pointers in records_ with their ranges in ranges_.
class LogInputTest : public InputTest
{
protected:
    void SetUp() override
    {
        InputTest::SetUp();
        input_ = LogRegisterInput::Find(CompleteObjectHandle(0x20, "N1"));
        ASSERT_TRUE(input_);
        input_->AddView(&listener_);
    }
    void TearDown() override
    {
        // The view goes first, because listener_ is a member of the test, and the input is
        // released before the base takes the finder and the node away.
        input_->RemoveView(&listener_);
        input_.Reset();
        InputTest::TearDown();
    }
    void Position(uint32_t value) { Poll()->Answer(0x20, 40, Unsigned(value)); }
    // No entry for an empty text, else exactly that one.
    void ExpectEntry(const char* text, int32_t priority, int32_t eventCode)
    {
        const auto entries = Entries();
        if (*text == '\0') {
            EXPECT_TRUE(entries.empty());
            return;
        }
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].text, text);
        EXPECT_EQ(entries[0].priority, priority);
        EXPECT_EQ(entries[0].eventCode, eventCode);
        EXPECT_EQ(entries[0].computer, "RECORDPUMP");
    }
    PICStrucArray<LogRecordType>* Records(const std::vector<uint32_t>& numbers)
    {
        auto* array = new (&blob_) PICStrucArray<LogRecordType>(&blob_);
        for (uint32_t number : numbers) {
            auto* record = new (&blob_) LogRecordType(&blob_);
            record->SetRecordNumber(number);
            array->Append(record);
        }
        return array;
    }

    struct RecordListener : Listener
    {
        explicit RecordListener(LogInputTest* test) : test_(test) {}
        void OnMessage(PTModel::Message* message) override
        {
            if (auto* m = dynamic_cast<LogRegisterInput::NewRecords*>(message)) {
                test_->records_.push_back(m->Records());
                // A message without a range is noted as 0,0, so ranges_ keeps the same length as
                // records_ and both can be read by one index.
                test_->ranges_.push_back(m->Range() != nullptr ? std::make_pair(m->Range()->First()->AsUnsigned(),
                                                                                m->Range()->Second()->AsUnsigned())
                                                               : std::make_pair(0u, 0u));
            }
        }
        LogInputTest* test_;
    };

    RecordListener listener_{this};
    LogRegisterInput::Reference input_;
    std::vector<PICStrucArray<LogRecordType>*> records_;
    std::vector<std::pair<uint32_t, uint32_t>> ranges_;
};

TEST_F(LogInputTest, ThePollReadsThePositionAndTheFirstOneCountsNoRecords)
{
    {
        CriticalSectionDR::Acquire guard(Poll()->GetLock());
        const auto statements = Poll()->CopyStatements();
        ASSERT_EQ(statements.size(), 1u);
        EXPECT_EQ(statements[0]->Method(), 40u);
    }
    EXPECT_FALSE(input_->HasCurrentPosition());
    try {
        input_->GetCurrentPosition();
        ADD_FAILURE();
    } catch (const QOXmsg& failure) {
        EXPECT_STREQ(failure.Text().Data(), "Current position is unavailable");
    }
    EXPECT_EQ(input_->QueueRecordRequest(1, 2, nullptr), nullptr);
    EXPECT_EQ(input_->QueueRecordRequest(1, 2, Poll()), nullptr);
    EXPECT_EQ(Poll()->StatementCount(), 1u) << "no position: nothing is added";

    // The step from nothing to 1000 is larger than the 600 that a later step may have, yet it
    // leaves no log entry, and the rate estimate is still -1 after it.
    Position(1000);
    EXPECT_EQ(input_->GetCurrentPosition(), 1000u);
    EXPECT_TRUE(input_->IsPositionConfirmed());
    EXPECT_EQ(listener_.Names(), std::vector<std::string>{"RegisterInput::ValueChanged"});
    EXPECT_TRUE(Entries().empty());
    EXPECT_DOUBLE_EQ(input_->GetRateEstimate(), -1.0);

    Position(1000);
    EXPECT_EQ(listener_.Names().size(), 1u) << "an equal position is no change";
}

// Positions P then N, with P already confirmed by a record before it.
struct JumpCase
{
    const char* name;
    uint32_t modulus;
    uint32_t previous;
    uint32_t next;
    uint32_t records;
    const char* entry; // "" none
};

class PositionJumps : public LogInputTest, public ::testing::WithParamInterface<JumpCase>
{
};

TEST_P(PositionJumps, CountAndEntries)
{
    const JumpCase& c = GetParam();
    input_->SetRecordModulus(c.modulus);
    EXPECT_EQ(input_->GetRecordModulus(), c.modulus);
    // The first position counts no records, so a second one, a single step later, brings the input
    // to the state where steps are counted. For Forward50 these are 999 and 1000. Clearing the log
    // and switching the watch flag on only after them leaves just the effects of the third
    // position to check.
    Position(c.previous - 1);
    Position(c.previous);
    log_.Clear();
    RegisterInput::SetRegisterWatchFlags(input_->GetCompleteHandle(), 4, true);
    clock_.Advance(10000);
    Position(c.next);
    EXPECT_EQ(input_->GetCurrentPosition(), c.next) << "the new position is taken anyway";
    const std::string lines = diag_.str();
    if (c.records == 0) {
        EXPECT_EQ(lines, "");
    } else {
        EXPECT_NE(lines.find("\t new records: " + std::to_string(c.records) + "\n"), std::string::npos) << lines;
    }
    ExpectEntry(c.entry, 63, 300);
}

// A step of 600 passes and one of 601 is reported. Backward counts 899 - 1000 = -101 in 32
// unsigned bits, 4294967296 - 101 = 4294967195. PastTheModulus goes from 998 to 3: the difference
// -995 wraps to 5 under the modulus 1000, which is the count, but the entry still says backward
// because 3 is below 998.
INSTANTIATE_TEST_SUITE_P(
    Cases, PositionJumps,
    ::testing::Values(JumpCase{"Forward50", 0, 1000, 1050, 50, ""},
                      JumpCase{"Forward601", 0, 1000, 1601, 601,
                               "0x20@N1 - Log position unexpectedly jumped forward from 1000 to 1601"},
                      JumpCase{"Forward600", 0, 1000, 1600, 600, ""},
                      JumpCase{"Backward", 0, 1000, 899, 4294967195u,
                               "0x20@N1 - Log position unexpectedly jumped backward from 1000 to 899"},
                      JumpCase{"PastTheModulus", 1000, 998, 3, 5,
                               "0x20@N1 - Log position unexpectedly jumped backward from 998 to 3"},
                      JumpCase{"Same", 0, 1000, 1000, 0, ""}),
    [](const ::testing::TestParamInfo<JumpCase>& info) { return std::string(info.param.name); });

struct WrapCase
{
    uint32_t value;
    uint32_t modulus;
    uint32_t wrapped;
};

class Wrapping : public ::testing::TestWithParam<WrapCase>
{
};

TEST_P(Wrapping, ToModulus)
{
    EXPECT_EQ(WrapToModulus(GetParam().value, GetParam().modulus), GetParam().wrapped);
}

// Modulus 0 leaves the value as it is. Large values count as negative differences and not as plain
// remainders: 4294967291 is -5, so modulus 100 gives 95, where a plain remainder would give 91.
// Likewise 4294966301 is -995 and gives 5 under 1000, and 4294967295 is -1 and gives one less than
// its modulus.
INSTANTIATE_TEST_SUITE_P(Examples, Wrapping,
                         ::testing::Values(WrapCase{7, 0, 7}, WrapCase{250, 100, 50}, WrapCase{4294967291u, 100, 95},
                                           WrapCase{4294966301u, 1000, 5},
                                           WrapCase{4294967295u, 4294967295u, 4294967294u}),
                         [](const ::testing::TestParamInfo<WrapCase>& info) {
                             return "V" + std::to_string(info.param.value) + "M" + std::to_string(info.param.modulus);
                         });

TEST_F(LogInputTest, AStaleInputTakesTheNextPositionWithoutCounting)
{
    Position(1000);
    Poll()->SignalFailure(1, 0);
    EXPECT_EQ(input_->GetValueState(), 2u);
    EXPECT_EQ(input_->GetCurrentPosition(), 1000u) << "still readable when stale";
    EXPECT_NE(input_->QueueRecordRequest(1, 2, nullptr), nullptr) << "still accepted when stale";
    // The step of 4000 would be reported as a forward jump after a confirmed position; after the
    // failure it is taken as a fresh start.
    Position(5000);
    EXPECT_TRUE(input_->IsPositionConfirmed());
    EXPECT_TRUE(Entries().empty()) << "no jump check after a failure";
}

TEST_F(LogInputTest, ABusyConnectionDropsPositionResults)
{
    // The limit itself counts as busy: at 100 the result is dropped and the input still has no
    // position, at 99 the same result is taken.
    NodeManager::SetReceiveQueueCountForTesting(100);
    Position(1000);
    EXPECT_FALSE(input_->HasCurrentPosition());
    NodeManager::SetReceiveQueueCountForTesting(99);
    Position(1000);
    EXPECT_TRUE(input_->HasCurrentPosition());
}

// A record range and the numbers received: whether the answer is reported.
struct RangeCase
{
    const char* name;
    uint32_t first;
    uint32_t last;
    uint32_t modulus;
    std::vector<uint32_t> numbers;
    const char* entry;
};

class RecordRanges : public LogInputTest, public ::testing::WithParamInterface<RangeCase>
{
};

TEST_P(RecordRanges, AreCheckedButDelivered)
{
    const RangeCase& c = GetParam();
    input_->SetRecordModulus(c.modulus);
    // QueueRecordRequest returns null while the input has no position, so one is given first. Its
    // value does not limit the range: with position 10 the records 995 through 4 are still
    // accepted.
    Position(10);
    KYRRequest* request = input_->QueueRecordRequest(c.first, c.last, nullptr);
    ASSERT_NE(request, nullptr);
    RangeType* asked = LogRegisterInput::FindRequestedRange(request);
    ASSERT_NE(asked, nullptr);
    EXPECT_EQ(asked->First()->AsUnsigned(), c.first);
    EXPECT_EQ(asked->Second()->AsUnsigned(), c.last);
    PICStrucArray<LogRecordType>* records = Records(c.numbers);
    request->SignalStart();
    EXPECT_EQ(Held(request)->Answer(0x20, 21, records), 1);
    ASSERT_EQ(records_.size(), 1u);
    // The listener gets the very array that was delivered, with the numbers outside the range
    // still in it; the check adds a log entry and filters nothing.
    EXPECT_EQ(records_[0], records);
    EXPECT_EQ(ranges_[0], std::make_pair(c.first, c.last));
    ExpectEntry(c.entry, 191, 100);
}

// A first number above the last means the range wraps: 995 through 4 with modulus 1000 takes 995
// to 999 and 0 to 4, so 500 falls in the gap. AboveTheModulus is reported although 1000 lies
// within 5 through 2000, because numbers run only to 999. One number outside is enough, and the
// entry then lists every number received, as in 8,9.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordRanges,
    ::testing::Values(
        RangeCase{"InRange", 5, 8, 0, {5, 6, 7, 8}, ""},
        RangeCase{"BeyondTheLast", 5, 8, 0, {8, 9}, "0x20@N1 - Requested records 5 through 8 but received records 8,9"},
        RangeCase{"BeforeTheFirst", 5, 8, 0, {4}, "0x20@N1 - Requested records 5 through 8 but received records 4"},
        RangeCase{"AboveTheModulus",
                  5,
                  2000,
                  1000,
                  {999, 1000},
                  "0x20@N1 - Requested records 5 through 2000 but received records 999,1000"},
        RangeCase{"AcrossTheModulus", 995, 4, 1000, {995, 999, 0, 4}, ""},
        RangeCase{"InTheGap",
                  995,
                  4,
                  1000,
                  {995, 500, 4},
                  "0x20@N1 - Requested records 995 through 4 but received records 995,500,4"}),
    [](const ::testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

TEST_F(LogInputTest, RecordAnswersThatHoldNoRecords)
{
    Position(10);
    KYRRequest* request = input_->QueueRecordRequest(3, 4, nullptr);
    listener_.heard_.clear();

    testing::StdoutCapture out;
    request->SignalStart();
    Held(request)->Answer(0x20, 21, Exception(11));
    EXPECT_EQ(out.Text(), "\n0x20@N1 records not uploaded - invalid password");
    EXPECT_TRUE(records_.empty()) << "no NewRecords for an invalid password";
    ASSERT_EQ(listener_.heard_.size(), 2u);
    EXPECT_EQ(listener_.heard_[1].name, "RegisterInput::RequestFailed");
    EXPECT_EQ(listener_.heard_[1].status, 4u);
    EXPECT_EQ(listener_.heard_[1].request, request);
    EXPECT_EQ(input_->GetValueState(), 2u);

    // An exception of 5, unlike 11, still posts NewRecords, with the range asked for but a null
    // array, so views must accept null records. It leaves no log entry, while the plain number 7
    // further down leaves one.
    Held(request)->Answer(0x20, 21, Exception(5));
    ASSERT_EQ(records_.size(), 1u);
    EXPECT_EQ(records_[0], nullptr);
    EXPECT_EQ(ranges_[0], std::make_pair(3u, 4u));
    EXPECT_TRUE(Entries().empty());

    Held(request)->Answer(0x20, 21, Unsigned(7));
    ASSERT_EQ(records_.size(), 2u);
    EXPECT_EQ(records_[1], nullptr);
    const auto entries = Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].text, "0x20@N1::Register_read_value returned 7");
    EXPECT_EQ(entries[0].priority, 63);
    EXPECT_EQ(entries[0].eventCode, 300);
}

TEST_F(LogInputTest, ReArmFailuresAreLoggedOnceUntilASuccess)
{
    // Set beforehand so that the test shows which answer clears the flag: the failures leave it at
    // 1 and Boolean(1) brings it to 0.
    input_->SetLogFull(1);
    KYRRequest* request = input_->RequestReArm(0x30, nullptr);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(Node()->Queued(), std::vector<KYRRequest*>{request});
    {
        CriticalSectionDR::Acquire guard(request->GetLock());
        const auto statements = request->CopyStatements();
        ASSERT_EQ(statements.size(), 1u);
        EXPECT_EQ(statements[0]->Handle(), 0x30u);
        EXPECT_EQ(statements[0]->Method(), 22u);
        auto* on = dynamic_cast<BooleanType*>(statements[0]->Argument());
        ASSERT_NE(on, nullptr);
        EXPECT_EQ(on->AsUnsigned(), 1u);
    }
    Position(10);
    testing::StdoutCapture out;
    // Both failures are printed, but only the first reaches the log. The success below ends this
    // silence, so the answer 3, which counts as a failure too, is logged again with its value in
    // the text.
    Held(request)->Answer(0x30, 22, Exception(11));
    Held(request)->Answer(0x30, 22, Boolean(0));
    EXPECT_EQ(out.Text(), "\nFailed to re-arm 0x30@N1 invalid password\nFailed to re-arm 0x30@N1");
    auto entries = Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].text, "Failed to re-arm 0x30@N1 invalid password");
    EXPECT_EQ(entries[0].priority, 191);
    EXPECT_EQ(entries[0].eventCode, 300);
    EXPECT_EQ(input_->GetValueState(), 2u);
    EXPECT_EQ(input_->IsLogFull(), 1u) << "a failure leaves the flag";

    Held(request)->Answer(0x30, 22, Boolean(1));
    EXPECT_EQ(input_->IsLogFull(), 0u);
    Held(request)->Answer(0x30, 22, Unsigned(3));
    entries = Entries();
    ASSERT_EQ(entries.size(), 2u) << "a success in between logs the next failure again";
    EXPECT_EQ(entries[1].text, "Failed to re-arm 0x30@N1 3");
}

TEST_F(LogInputTest, ARearmOnHandleZeroNamesTheLog)
{
    KYRRequest* request = input_->RequestReArm(0, nullptr);
    testing::StdoutCapture out;
    // The statement sits on handle 0, so the answer must use 0 as well, while the text falls back
    // to the log's own handle 0x20. Only this part of the text is compared, not what follows for
    // the exception.
    Held(request)->Answer(0, 22, Exception(4));
    EXPECT_NE(out.Text().find("Failed to re-arm 0x20@N1 "), std::string::npos) << out.Text();
}

TEST_F(LogInputTest, TheLogStateAndThePositionCheck)
{
    KYRRequest* status = input_->RequestLogStatus(0x40, nullptr);
    Held(status)->Answer(0x40, 21, Boolean(1));
    EXPECT_EQ(input_->IsLogFull(), 1u);
    Held(status)->Answer(0x40, 21, Unsigned(0));
    EXPECT_EQ(input_->IsLogFull(), 1u) << "only a boolean answer counts";
    Held(status)->Answer(0x40, 21, Boolean(0));
    EXPECT_EQ(input_->IsLogFull(), 0u);

    Position(100);
    // The check uses method 40 like the poll, but its answer is only compared with the position
    // held: 100 confirms it, 101 makes the input stale and leaves 100 in place.
    KYRRequest* check = input_->RequestPositionCheck(nullptr);
    Held(check)->Answer(0x20, 40, Unsigned(100));
    EXPECT_TRUE(input_->IsPositionConfirmed());
    Held(check)->Answer(0x20, 40, Unsigned(101));
    EXPECT_EQ(input_->GetValueState(), 2u);
    EXPECT_EQ(input_->GetCurrentPosition(), 100u) << "a check changes no position";
    // A fresh position confirms the input again, so the state 2 after the text answer comes from
    // that answer.
    Position(101);
    Held(check)->Answer(0x20, 40, MakeStringValue(&blob_, "x"));
    EXPECT_EQ(input_->GetValueState(), 2u);
}

TEST_F(LogInputTest, AThrowingViewIsReportedFromTheResultHandler)
{
    struct Throwing : Listener
    {
        // An int is neither a QOXmsg nor a standard exception, so it is reported as unknown.
        // Position returns normally, and the entry is compared by its start because a line number
        // follows.
        void OnMessage(PTModel::Message*) override { throw 7; }
    } view;
    input_->AddView(&view);
    Position(10);
    const auto entries = Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].text.rfind("Caught: 'unknown exception' file loginput line ", 0), 0u) << entries[0].text;
    input_->RemoveView(&view);
}

TEST_F(LogInputTest, TheRateEstimateFollowsThePositions)
{
    Position(0);
    clock_.Advance(99000);
    Position(10);
    clock_.Advance(60000);
    Position(20);
    // The seconds clock reads 1, 100 and 160 at the three positions. The result matches the last
    // step, 60 s for 10 records, and not the whole span, 159 s for 20, which would give 7.95.
    EXPECT_NEAR(input_->GetRateEstimate(), 6.0, 1e-6);
    EXPECT_EQ(input_->GetLowerEstimate(), 0u);
    EXPECT_NEAR(input_->GetUpperEstimate(), 16.0, 1e-6);
    EXPECT_NEAR(input_->SecondsSinceNewRecords(), 0.0, 1e-6);
}

TEST_F(LogInputTest, WatchLinesOfPositionsAndRequests)
{
    RegisterInput::SetNodeWatchFlags("N1", 3, true);
    Position(7);
    EXPECT_NE(diag_.str().find("0x20@N1: current position = 7 changed"), std::string::npos) << diag_.str();
    KYRRequest* own = input_->ReadValue(nullptr);
    // The watch line names the request by its address, so the same stream formatting builds the
    // text to look for.
    std::ostringstream id;
    id << static_cast<const void*>(own);
    EXPECT_NE(diag_.str().find("0x20@N1: read_position request (0 statements) " + id.str()), std::string::npos);
    std::ostringstream position;
    input_->DiagCurrentPosition(position);
    EXPECT_EQ(position.str(), "0x20@N1: current position = 7");
}

} // namespace
} // namespace inputs
