// Data-recorder streams: the ranges they ask for, the rows of InsertRecords, the time
// filter, records that cannot be converted, a failed insert held and stored at the
// retry a minute later, its bound, and ranges that skip positions.
#include "StreamFixture.h"
#include "recordpump/client/ClientSettings.h"
#include "recordpump/coordinators/KYRTreeCoordinator.h"
#include "recordpump/coordinators/LogCoordinator.h"
#include "recordpump/coordinators/ManagerCoordinator.h"
#include "recordpump/coordinators/RecorderCoordinator.h"
#include "recordpump/node/DataSource.h"
#include "recordpump/node/LamFlags.h"

namespace streams
{
namespace
{

// Builds the set of value indices a stream stores from a record: {0, 2} takes the first and third
// value and leaves out the second.
Uint32Set Indices(std::initializer_list<uint32_t> values)
{
    Uint32Set set;
    for (const uint32_t v : values) {
        set.Insert(v);
    }
    return set;
}

// Runs a stream on the log with handle 0x40, the number seen in labels such as 0x40@N1. The tests
// move the device's position, answer or fail the pending request, and then look at the recorded
// inserts, the log entries and the stream's state.
class LogStreamTest : public OwnedStreamTest<RecorderOwner, LogDataCoordinator, 0x40>
{
protected:
    // Both ends are inclusive, so 7 and 11 mean five records. A request without a range gives a
    // pair of ~0u, which makes the comparison fail instead of following a null pointer.
    static std::pair<uint32_t, uint32_t> Asked(KYRRequest* request)
    {
        const RangeType* range = LogRegisterInput::FindRequestedRange(request);
        return range == nullptr ? std::make_pair(~0u, ~0u)
                                : std::make_pair(range->First()->AsUnsigned(), range->Second()->AsUnsigned());
    }
    // Filters by substring, so a test can count one kind of entry without regard to others logged
    // meanwhile.
    std::vector<SystemLogEntry> EntriesWith(const std::string& part)
    {
        std::vector<SystemLogEntry> found;
        for (const SystemLogEntry& e : Entries()) {
            if (e.text.find(part) != std::string::npos) {
                found.push_back(e);
            }
        }
        return found;
    }
};

// One log state and what the stream must do with it. first and last are inclusive device positions
// and may wrap: with modulus 1000, 990 to 9 is 20 records. A modulus of 0 is used for the logs
// that do not wrap.
struct RangeCase
{
    const char* name;
    // Empty when the stream has no stored position, which makes it take the depth before the
    // current position.
    std::optional<uint32_t> position;
    uint32_t depth;
    uint32_t modulus;
    uint32_t current;
    uint32_t count; // 0: nothing asked
    uint32_t first;
    uint32_t last;
    uint32_t held; // the records the device answers, the last before the current position; 0: none available
    uint32_t next; // sent with the insert
    uint32_t after; // the stream's position then
    const char* said; // the progress line after the label; "": none
};

// The progress lines that say a range to download, each from its count on.
std::vector<std::string> ToDownload(const std::string& text)
{
    std::vector<std::string> said;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (const size_t at = line.find("@N1: ");
            at != std::string::npos && line.find(" records to download: ") != std::string::npos) {
            // The marker "@N1: " has five characters, so the kept text starts at the count. The
            // lines about processed records have "@N1 - " there and do not match.
            said.push_back(line.substr(at + 5));
        }
    }
    return said;
}

// GoogleTest finds this overload and prints a failing case by its name instead of dumping its
// bytes.
void PrintTo(const RangeCase& c, std::ostream* os)
{
    *os << c.name;
}

class DataCoordinatorRanges : public LogStreamTest, public ::testing::WithParamInterface<RangeCase>
{
};

// Each case goes through one round: the device reports its position, the stream asks for a range,
// the device answers, and the insert, the new position and the progress line are compared. Cases
// with count 0 end after the check that nothing was asked.
TEST_P(DataCoordinatorRanges, AskForTheRangeAndSayWhatIsDownloaded)
{
    const RangeCase& c = GetParam();
    // Depth and modulus are set on the owner before Make, which builds the stream and its input
    // from them; the expectation below checks that the modulus arrived.
    owner_->depth = c.depth;
    owner_->modulus = c.modulus;
    Make("", Indices({0}), c.position);
    EXPECT_EQ(stream_->GetLogRegisterInput()->GetRecordModulus(), c.modulus) << "handed to the input";
    // The capture has to start before the position changes, because the download line may be
    // printed as soon as the range is asked for.
    testing::StdoutCapture out;
    Position(kLog, c.current);
    if (c.count == 0) {
        EXPECT_EQ(Pending(), nullptr);
        EXPECT_TRUE(stream_->IsCaughtUp());
        EXPECT_EQ(stream_->GetPendingRecords(), 0u);
        EXPECT_TRUE(ToDownload(out.Text()).empty()) << out.Text();
        return;
    }
    ASSERT_NE(Pending(), nullptr);
    EXPECT_EQ(Asked(Pending()), std::make_pair(c.first, c.last));
    EXPECT_EQ(stream_->GetRequestedCount(), c.count);
    EXPECT_EQ(stream_->GetPendingRecords(), c.count);

    // The device's records, or none available: the stream moves past the range.
    std::vector<uint32_t> positions;
    if (c.held == 0) {
        Answer(Exception(5));
    } else {
        std::vector<PICType*> records;
        for (uint32_t i = c.held; i > 0; --i) {
            // With current 25 and 9 records held, i runs from 9 down to 1 and gives 16 to 24. The
            // subtraction is done in 64 signed bits, so it cannot wrap around at 32 bits before
            // the modulus is applied.
            positions.push_back(Wrap(int64_t(c.current) - i, c.modulus));
            records.push_back(Record(positions.back(), 100.0 + positions.size(), {Real(1)}));
        }
        Answer(Array(records));
    }
    const std::vector<RecordsCall> calls = Recording().Records();
    // One insert is expected even when no record came: it has no rows but still carries the next
    // position.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].positions, positions);
    EXPECT_EQ(calls[0].cells, c.held);
    // The position sent with the insert and the one the stream keeps can differ. When a range ends
    // at 999 with modulus 1000, the insert carries 1000 while the stream goes on at 0.
    EXPECT_EQ(calls[0].next, c.next);
    EXPECT_FALSE(calls[0].firstUpload) << "never for the stream \"\"";
    EXPECT_EQ(stream_->GetPosition(), c.after);

    const std::string text = out.Text();
    // An empty said stands for no download line at all, not for an empty one.
    EXPECT_EQ(ToDownload(text), *c.said == 0 ? std::vector<std::string>{} : std::vector<std::string>{c.said}) << text;
    if (c.held != 0) {
        EXPECT_LT(text.find(" records to download: "), text.find(" processed: ")) << text;
    }
}

// Behind across the modulus: from 990 to 10 with modulus 1000 is 10 - 990 + 1000 = 20 records.
// First read of a wrapping log: 25 - 505 = -480, plus 100001 gives 99521 as the start. A log that
// went back, from 500 to 450, is read like a new one: the 100 before 450, so 350 to 449. A
// position of 5 matches a current 25 with modulus 10, since 25 wraps to 5. The depth 4294967295
// sets no practical limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, DataCoordinatorRanges,
    ::testing::Values(RangeCase{"BehindAcrossTheModulus", 990u, 500, 1000, 10, 20, 990, 9, 0, 10, 10,
                                "20 records to download: 990 to 9"},
                      // Without a position the depth before the current one is asked for, and what
                      // the device answered is said.
                      RangeCase{"NoPositionTakesTheDepth", std::nullopt, 50, 0, 100, 50, 50, 99, 50, 100, 100,
                                "50 records to download: 50 to 99"},
                      RangeCase{"NoPositionAndNoRecordsSaysNothing", std::nullopt, 50, 0, 100, 50, 50, 99, 0, 100, 100,
                                ""},
                      RangeCase{"AWrappingLogReadFirstSaysTheRecordsTheDeviceHeld", std::nullopt, 505, 100001, 25, 505,
                                99521, 24, 9, 25, 25, "9 records to download: 16 to 24"},
                      RangeCase{"AWrappingLogReadFirstThatHoldsNothingSaysNothing", std::nullopt, 505, 100001, 25, 505,
                                99521, 24, 0, 25, 25, ""},
                      RangeCase{"AtMostTheDepth", 0u, 100, 0, 1000, 100, 900, 999, 0, 1000, 1000,
                                "100 records to download: 900 to 999"},
                      RangeCase{"TheLogWentBack", 500u, 100, 0, 450, 100, 350, 449, 0, 450, 450,
                                "100 records to download: 350 to 449"},
                      RangeCase{"UpToTheLastBeforeTheWrap", 995u, 4294967295u, 1000, 999, 4, 995, 998, 0, 999, 999,
                                "4 records to download: 995 to 998"},
                      RangeCase{"NextWrapsToZero", 996u, 4294967295u, 1000, 0, 4, 996, 999, 0, 1000, 0,
                                "4 records to download: 996 to 999"},
                      RangeCase{"CaughtUp", 10u, 100, 0, 10, 0, 0, 0, 0, 0, 0, ""},
                      RangeCase{"AnEmptyLogIsCaughtUp", std::nullopt, 500, 0, 0, 0, 0, 0, 0, 0, 0, ""},
                      RangeCase{"APositionGivenUnwrappedIsCaughtUp", 5u, 100, 10, 25, 0, 0, 0, 0, 0, 0, ""}),
    [](const ::testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

// A first read that the device cannot answer at once is asked for in batches from the
// oldest position of the depth; the positions it never held answer nothing, and the
// line says only the records that came.
TEST_F(LogStreamTest, AFirstReadInBatchesSaysOnlyTheRecordsThatCame)
{
    // As in the range cases, a depth of 505 before position 25 with modulus 100001 starts at 99521
    // and wraps to 24.
    owner_->depth = 505;
    owner_->modulus = 100001;
    Make("", Indices({0}), std::nullopt);
    testing::StdoutCapture out;
    Position(kLog, 25);
    ASSERT_NE(Pending(), nullptr);
    EXPECT_EQ(Asked(Pending()), std::make_pair(99521u, 24u));
    Pending()->SignalStart();
    // A failure with 1 as its first argument plays the device that rejects the program, which
    // makes the stream ask for less. A first argument of 0, used in other tests, leads to no
    // smaller request.
    Pending()->SignalFailure(1, 0);
    ASSERT_NE(Pending(), nullptr);
    // Half of 505 rounded down is 252 records, so the batch ends at 99521 + 251 = 99772.
    EXPECT_EQ(Asked(Pending()), std::make_pair(99521u, 99772u)) << "the oldest half";
    Answer(Exception(5));
    ASSERT_NE(Pending(), nullptr);
    // The empty answer moved the stream to 99773. What remains is 228 records up to 100000 and 25
    // from 0 to 24, together 253.
    EXPECT_EQ(Asked(Pending()), std::make_pair(99773u, 24u));
    std::vector<PICType*> records;
    for (uint32_t p = 16; p <= 24; ++p) {
        records.push_back(Record(p, 100.0 + p, {Real(p)}));
    }
    Answer(Array(records));
    EXPECT_EQ(Pending(), nullptr) << "caught up";
    EXPECT_EQ(stream_->GetPosition(), 25u);
    const std::string text = out.Text();
    // There is no line for the 505 records or for the two batches; the range told is the one that
    // was answered.
    EXPECT_EQ(ToDownload(text), std::vector<std::string>{"9 records to download: 16 to 24"}) << text;
    EXPECT_NE(text.find(" 0x40@N1 - 9 processed: 16 to 24 in "), std::string::npos) << text;

    // From then on the device's positions are known, and a range is said when asked for.
    Position(kLog, 27);
    // The capture still holds the earlier line, so the last one is compared. The device has moved
    // from 25 to 27, which leaves records 25 and 26.
    EXPECT_EQ(ToDownload(out.Text()).back(), "2 records to download: 25 to 26");
}

// Follows the batch limit down and up again. The five records 7 to 11 shrink to two and then one;
// after a record has been read the limit doubles, to two and then four.
TEST_F(LogStreamTest, ABadProgramHalvesTheRangeDownToOneRecordAndStepsOverAnUnreadableOne)
{
    Make("", Indices({0}), 7u);
    Position(kLog, 12);
    KYRRequest* first = Pending();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Asked(first), std::make_pair(7u, 11u));

    // The device rejects the program: the range is asked for again in halves.
    first->SignalStart();
    first->SignalFailure(1, 0);
    KYRRequest* half = Pending();
    ASSERT_NE(half, nullptr);
    // The smaller range is a request of its own, not the failed one sent again.
    EXPECT_NE(half, first);
    EXPECT_EQ(Asked(half), std::make_pair(7u, 8u));
    half->SignalStart();
    half->SignalFailure(1, 0);
    KYRRequest* single = Pending();
    ASSERT_NE(single, nullptr);
    EXPECT_EQ(Asked(single), std::make_pair(7u, 7u));
    // Shrinking the range inserts nothing, so the position stays at 7 until a single record has
    // been answered or rejected.
    EXPECT_TRUE(Recording().Records().empty());

    Position(kLog, 13);
    EXPECT_EQ(Pending(), single) << "a position change while a request is pending starts nothing";

    // The single record is rejected too: it is stepped over with an empty insert.
    single->SignalStart();
    single->SignalFailure(1, 0);
    std::vector<RecordsCall> calls = Recording().Records();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].positions.empty());
    // The empty insert carries 8 as its next position, which takes the stream past the unreadable
    // record 7. Without this step the same record would be asked for forever.
    EXPECT_EQ(calls[0].next, 8u);
    EXPECT_EQ(stream_->GetPosition(), 8u);
    ASSERT_NE(Pending(), nullptr);
    // Stepping over a record does not raise the limit: the next request is again for a single one.
    EXPECT_EQ(Asked(Pending()), std::make_pair(8u, 8u));

    // Once a record is read the batches grow again.
    Answer(Array({Record(8, 1.0, {Real(8)})}));
    calls = Recording().Records();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].positions, std::vector<uint32_t>{8});
    EXPECT_EQ(stream_->GetPosition(), 9u);
    ASSERT_NE(Pending(), nullptr);
    // Record 8 was read, so the limit goes from one to two, giving 9 and 10.
    EXPECT_EQ(Asked(Pending()), std::make_pair(9u, 10u));
    Answer(Array({Record(9, 2.0, {Real(9)}), Record(10, 3.0, {Real(10)})}));
    ASSERT_NE(Pending(), nullptr);
    // The limit is now four, but the device stands at 13, so 11 and 12 are what is left.
    EXPECT_EQ(Asked(Pending()), std::make_pair(11u, 12u)) << "the rest, within the limit of 4";

    // Any other failure waits for the next position change.
    testing::StdoutCapture out;
    Pending()->SignalStart();
    // This failure causes no smaller request: the pending one is dropped and nothing replaces it.
    Pending()->SignalFailure(0, 0);
    EXPECT_EQ(Pending(), nullptr);
    EXPECT_NE(out.Text().find("0x40@N1 request failed. Will retry on next update."), std::string::npos) << out.Text();
}

// A device whose answers hold at most a number of records, behind a backlog many times
// that: every record arrives once, in order, in few requests, and the progress lines say
// what each request asks for.
TEST_F(LogStreamTest, ABacklogLargerThanOneAnswerArrivesOnceInBatchesThatFit)
{
    // The simulated device refuses a range of more than 37 records. The number is no power of two
    // and no half of the backlog, so the stream has to find it by trying.
    constexpr uint32_t kFits = 37;
    constexpr uint32_t kBacklog = 1000;
    // The largest depth, so that the range is limited by the batches and not by the depth.
    owner_->depth = 4294967295u;
    Make("", Indices({0}), 0u);
    testing::StdoutCapture out;
    Position(kLog, kBacklog);
    uint32_t requests = 0;
    uint32_t refused = 0;
    // Plays the device until the stream is caught up. The pending request is fetched anew in each
    // pass, because answering or failing one leads to the next.
    while (KYRRequest* request = Pending()) {
        // Ends the test instead of looping forever if the stream makes no progress.
        ASSERT_LT(++requests, 200u) << "no end to the requests";
        const auto [first, last] = Asked(request);
        ASSERT_LE(first, last);
        if (last - first + 1 > kFits) {
            ++refused;
            request->SignalStart();
            request->SignalFailure(1, 0);
            continue;
        }
        std::vector<PICType*> records;
        for (uint32_t p = first; p <= last; ++p) {
            records.push_back(Record(p, 100.0 + p, {Real(p)}));
        }
        Answer(Array(records));
    }
    // The rows of the inserts are joined in the order they were made. The total of 1000 together
    // with stored[i] == i then proves that no record is missing, doubled or out of order.
    std::vector<uint32_t> stored;
    for (const RecordsCall& call : Recording().Records()) {
        EXPECT_LE(call.positions.size(), kFits);
        stored.insert(stored.end(), call.positions.begin(), call.positions.end());
    }
    ASSERT_EQ(stored.size(), kBacklog);
    for (uint32_t i = 0; i < kBacklog; ++i) {
        ASSERT_EQ(stored[i], i);
    }
    EXPECT_EQ(stream_->GetPosition(), kBacklog);
    // In whole numbers 1000 / 37 is 27, so the bound is 27 + 1 + 20 + 1 = 49 requests, plus 27 /
    // kProbeAfter. It leaves room for refused and smaller requests, but not for reading in
    // needlessly small batches.
    EXPECT_LE(requests, kBacklog / kFits + 1 + 2 * 10 + kBacklog / kFits / BatchLimit::kProbeAfter + 1);
    EXPECT_LE(refused, 12u);
    // Halving alone goes 1000, 500, 250, 125, 62, 31 and would stay below what fits. Ending at
    // exactly 37 shows that the limit also climbs again until it meets the device's bound.
    EXPECT_EQ(stream_->GetBatchLimit(), kFits);
    EXPECT_NE(out.Text().find(": 1000 records to download: 0 to 999"), std::string::npos) << out.Text();
    EXPECT_NE(out.Text().find(": 500 records to download: 0 to 499"), std::string::npos) << "the half asked for";
}

// Follows three records from the answer to one insert: the cells chosen by index, their types, the
// next position and the last time, then the stream's own counters.
TEST_F(LogStreamTest, RecordsBecomeRowsOfOneInsertElementByElement)
{
    // Indices 0 and 2 are stored, so the middle value of each record must not show up. The last
    // time of 50 is older than the three records, so the time filter lets them through.
    Make("", Indices({0, 2}), 100u, 50.0);
    EXPECT_FALSE(stream_->IsFirstUpload()) << "a stored position, and the stream \"\"";
    testing::StdoutCapture out;
    Position(kLog, 103);
    ASSERT_NE(Pending(), nullptr);
    EXPECT_EQ(Asked(Pending()), std::make_pair(100u, 102u));
    Answer(Array({Record(100, 60.0, {Real(1.5), Unsigned(7), Waveform()}),
                  Record(101, 61.0, {Unsigned(3), Real(2), Text("not a number")}),
                  Record(102, 62.5, {Real(-4.25), Real(0), Real(8)})}));

    const std::vector<RecordsCall> calls = Recording().Records();
    ASSERT_EQ(calls.size(), 1u);
    const RecordsCall& call = calls[0];
    EXPECT_EQ(call.node, "N1");
    EXPECT_EQ(call.handle, kLog);
    EXPECT_EQ(call.stream, "");
    EXPECT_FALSE(call.firstUpload);
    EXPECT_EQ(call.positions, (std::vector<uint32_t>{100, 101, 102}));
    EXPECT_EQ(call.times, (std::vector<double>{60.0, 61.0, 62.5}));
    EXPECT_EQ(call.columns, 2u);
    EXPECT_EQ(call.cells, 6u);
    // The cells go row by row, two to a record. Numbers become R8 even when the device sent an
    // unsigned value, the waveform is stored as bytes, and the text in record 101 leaves an empty
    // cell instead of costing the whole record.
    EXPECT_EQ(call.values, (std::vector<std::string>{"R8 1.5", "UI1 78 61 01 61 02 41 FD 61 04 FE 11 05 F3", "R8 3",
                                                     "EMPTY", "R8 -4.25", "R8 8"}));
    // One past the last record, 102, and also the position the stream takes below.
    EXPECT_EQ(call.next, 103u);
    EXPECT_EQ(call.lastTime, 62.5);

    EXPECT_EQ(stream_->GetPosition(), 103u);
    EXPECT_EQ(stream_->GetLastTime(), 62.5);
    EXPECT_EQ(stream_->GetRetrievedTotal(), 3u);
    EXPECT_EQ(Pending(), nullptr) << "caught up";
    EXPECT_TRUE(stream_->IsCaughtUp());
    const std::string text = out.Text();
    EXPECT_NE(text.find(" 0x40@N1: 3 records to download: 100 to 102"), std::string::npos) << text;
    EXPECT_NE(text.find(" 0x40@N1 - 3 processed: 100 to 102 in 0ms"), std::string::npos) << text;
    // An empty cell is no error: the text value led to no entry.
    EXPECT_TRUE(Entries().empty());
}

// A first upload skips records not newer than the last stored time, in case the device presents
// old ones again. Once an insertion has been made the times no longer matter.
TEST_F(LogStreamTest, OldRecordsAreDroppedOnlyUntilTheFirstInsertion)
{
    // With the device at 3, a depth of 3 makes the first range 0 to 2.
    owner_->depth = 3;
    Make("G1", Indices({0}), std::nullopt, 100.0);
    EXPECT_TRUE(stream_->IsFirstUpload()) << "no stored position for a named stream";
    EXPECT_EQ(stream_->GetLabel(), "0x40(G1)@N1");
    Position(kLog, 3);
    EXPECT_EQ(Asked(Pending()), std::make_pair(0u, 2u));
    Answer(Array({Record(0, 90.0, {Real(1)}), Record(1, 100.0, {Real(2)}), Record(2, 110.0, {Real(3)})}));

    std::vector<RecordsCall> calls = Recording().Records();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].firstUpload);
    EXPECT_EQ(calls[0].stream, "G1");
    // The last time is 100: record 0 at 90 is older and record 1 at 100 is equal, and both are
    // dropped. Record 2 at 110 is left.
    EXPECT_EQ(calls[0].positions, std::vector<uint32_t>{2});
    EXPECT_EQ(calls[0].values, std::vector<std::string>{"R8 3"});
    EXPECT_EQ(calls[0].next, 3u);
    EXPECT_EQ(calls[0].lastTime, 110.0);
    EXPECT_EQ(stream_->GetPosition(), 3u) << "the position moves past the dropped records";
    const auto old = EntriesWith("previously been uploaded");
    ASSERT_EQ(old.size(), 1u);
    EXPECT_EQ(old[0].text, "Records 0,1 from 0x40(G1)@N1 have previously been uploaded.  This could be due to a "
                           "meter swapout, changes in device time or other logging changes.");
    EXPECT_EQ(old[0].priority, 5);
    EXPECT_EQ(old[0].eventCode, 500);
    EXPECT_EQ(old[0].computer, "RECORDPUMP");

    // After one insertion older times are no longer filtered.
    Position(kLog, 5);
    Answer(Array({Record(3, 10.0, {Real(4)}), Record(4, 20.0, {Real(5)})}));
    calls = Recording().Records();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].positions, (std::vector<uint32_t>{3, 4}));
    // The last time follows the inserted records even backwards, from 110 to 20.
    EXPECT_EQ(calls[1].lastTime, 20.0);
    // Still the one entry from the first batch; the later records with older times caused none.
    EXPECT_EQ(EntriesWith("previously been uploaded").size(), 1u);
}

// A bad element costs itself and not the batch: the good ones around it are stored and the
// position moves past the whole range.
TEST_F(LogStreamTest, ElementsThatCannotBeConvertedAreDiscardedOneByOne)
{
    Make("", Indices({0, 2}), 10u);
    Position(kLog, 14);
    // First an element that is no record at all, then a record without value 2.
    Answer(Array({Unsigned(99), Record(10, 1.0, {Real(1), Real(2), Real(3)}), Record(11, 2.0, {Real(4), Real(5)}),
                  Record(12, 3.0, {Real(6), Real(7), Real(8)}),
                  Record(13, 4.0, {Real(9), Real(10), Real(11), Real(12)})}));

    const std::vector<RecordsCall> calls = Recording().Records();
    ASSERT_EQ(calls.size(), 1u);
    // Record 11 has two values and therefore lacks index 2, so it is left out. Record 13 has one
    // value more than the others, which is ignored.
    EXPECT_EQ(calls[0].positions, (std::vector<uint32_t>{10, 12, 13}));
    EXPECT_EQ(calls[0].cells, 6u);
    EXPECT_EQ(calls[0].values, (std::vector<std::string>{"R8 1", "R8 3", "R8 6", "R8 8", "R8 9", "R8 11"}));
    EXPECT_EQ(calls[0].next, 14u);
    EXPECT_EQ(stream_->GetPosition(), 14u) << "the stream goes on";

    const auto caught = EntriesWith("discarding record");
    ASSERT_EQ(caught.size(), 2u);
    // The first element is no record and has no position to report, so it is named by its index in
    // the answer. Record 11 could be read far enough to be named by its position.
    EXPECT_EQ(caught[0].text.rfind("Caught: '0x40@N1 - discarding record at  index 0 because '", 0), 0u)
        << caught[0].text;
    EXPECT_EQ(caught[0].priority, 255);
    EXPECT_EQ(caught[0].eventCode, 100);
    EXPECT_EQ(caught[0].computer, "Unknown");
    EXPECT_EQ(caught[1].text.rfind("Caught: '0x40@N1 - discarding record at  position 11 because '", 0), 0u)
        << caught[1].text;
    EXPECT_NE(caught[1].text.find("' file LogDataCoordinator line 234"), std::string::npos) << caught[1].text;
}

// The entry names the database as the node-info entry does, without its credentials.
TEST_F(LogStreamTest, AFailedInsertNamesTheDataSourceWithoutItsCredentials)
{
    const IRefPtr<LogSchemaReference> schema = LogSchemaReference::Lookup(
        "Data Source=data/held.db; User Id=SecretA1; Password=SecretB2");
    // The owner made by the fixture is withdrawn and replaced before Make, so that the stream
    // inserts through the schema whose name carries credentials.
    owner_->Withdraw();
    owner_ = new RecorderOwner(node_, kLog, schema);
    Make("", Indices({0}), 10u, 5.0);
    Position(kLog, 11);
    // Fail sets the result of the inserts that follow until it is called again; S_OK ends the
    // outage.
    Recording().Fail(E_FAIL, "disk full");
    Answer(Array({Record(10, 6.0, {Real(1)})}));
    const auto retry = EntriesWith("Will retry in 60s.");
    ASSERT_EQ(retry.size(), 1u);
    // The text keeps the Data Source part and leaves out User Id and Password, while the error's
    // own description is quoted as it is.
    EXPECT_EQ(retry[0].text, "0x40@N1 - failed to insert records 10 through 10 into database \"Data "
                             "Source=data/held.db\" because 'disk full'. Will retry in 60s.");
    EXPECT_EQ(retry[0].text.find("Secret"), std::string::npos);
}

// Follows a batch through an outage: the insert fails, the records are held and the owner is
// suspended, and after 60 s the retry stores them without a new request to the device.
TEST_F(LogStreamTest, AFailedInsertHoldsTheBatchAndTheRetryStoresItWithoutAskingAgain)
{
    Make("", Indices({0}), 10u, 5.0);
    Position(kLog, 12);
    Recording().Fail(E_FAIL, "the data source is full");
    Answer(Array({Record(10, 6.0, {Real(1)}), Record(11, 7.0, {Real(2)})}));

    {
        // The owner's suspensions are read under the node's field lock. The block lets it go
        // before the test carries on with the stream.
        const CriticalSectionDR::Acquire hold(node_->FieldLock());
        ASSERT_EQ(owner_->suspensions.size(), 1u);
        EXPECT_EQ(owner_->suspensions[0],
                  "0x40@N1 - failed to insert records 10 through 11 into database \"streams\" because 'the data "
                  "source is full'.");
    }
    EXPECT_FALSE(owner_->active);
    // The read position moves on although nothing was stored. The last time and the retrieved
    // total stay as they were, since they count stored records.
    EXPECT_EQ(stream_->GetPosition(), 12u) << "read once: held, not asked for again";
    EXPECT_EQ(stream_->HeldRecords(), 2u);
    EXPECT_EQ(stream_->GetLastTime(), 5.0) << "until stored";
    EXPECT_EQ(stream_->GetRetrievedTotal(), 0u);
    EXPECT_EQ(Pending(), nullptr) << "reset by the suspension";
    const auto retry = EntriesWith("Will retry in 60s.");
    ASSERT_EQ(retry.size(), 1u);
    // The same message as the suspension's, with the retry time added.
    EXPECT_EQ(retry[0].text,
              "0x40@N1 - failed to insert records 10 through 11 into database \"streams\" because 'the data source "
              "is full'. Will retry in 60s.");

    // A position change while suspended is ignored.
    Position(kLog, 12);
    EXPECT_EQ(Pending(), nullptr);

    // Inserts succeed from here on, but the held batch stays where it is until the retry is due.
    Recording().Fail(S_OK, "");
    // 59 s bring no retry and one more second does, which pins the delay to 60 s.
    AdvanceSeconds(59);
    EXPECT_EQ(owner_->retries, 0);
    AdvanceSeconds(1);
    // Nothing new on the device: the held batch is stored at the retry itself.
    ASSERT_TRUE(testing::WaitUntil([&] { return Recording().Records().size() == 2; }));
    // The retry may finish after AdvanceSeconds has returned, so the test waited for the second
    // insert before counting.
    EXPECT_EQ(owner_->retries, 1);
    std::vector<RecordsCall> calls = Recording().Records();
    EXPECT_TRUE(calls[0].failed);
    EXPECT_FALSE(calls[1].failed);
    EXPECT_EQ(calls[0].positions, (std::vector<uint32_t>{10, 11}));
    // The retry sends the same two records as the failed insert, with next 12 and last time 7,
    // just as the first try would have stored them.
    EXPECT_EQ(calls[1].positions, (std::vector<uint32_t>{10, 11}));
    EXPECT_EQ(calls[1].next, 12u);
    EXPECT_EQ(calls[1].lastTime, 7.0);
    EXPECT_EQ(stream_->GetPosition(), 12u);
    EXPECT_EQ(stream_->HeldRecords(), 0u);
    EXPECT_EQ(stream_->GetRetrievedTotal(), 2u);

    // The device is asked for what follows only.
    Position(kLog, 14);
    ASSERT_NE(Pending(), nullptr);
    // The held records 10 and 11 are not asked for again; the range starts at the read position,
    // 12.
    EXPECT_EQ(Asked(Pending()), std::make_pair(12u, 13u));
    Answer(Array({Record(12, 8.0, {Real(3)}), Record(13, 9.0, {Real(4)})}));
    calls = Recording().Records();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].positions, (std::vector<uint32_t>{12, 13}));
}

// While the data source stays away each retry reads what the device added, so the
// device does not overwrite it; once the data source is back every batch is stored
// once, oldest first.
TEST_F(LogStreamTest, BatchesHeldOverSeveralRetriesAreStoredOldestFirst)
{
    Make("", Indices({0}), 10u, 5.0);
    Position(kLog, 12);
    Recording().Fail(E_FAIL, "locked");
    Answer(Array({Record(10, 6.0, {Real(1)}), Record(11, 7.0, {Real(2)})}));
    // The rest of the test needs the owner suspended, otherwise the position change below would be
    // asked for at once.
    ASSERT_FALSE(owner_->active);

    // The device gains records 12 and 13 while the owner is suspended; they are asked for when the
    // retry comes.
    Position(kLog, 14);
    AdvanceSeconds(60);
    ASSERT_TRUE(testing::WaitUntil([&] { return Pending() != nullptr; }));
    EXPECT_EQ(Asked(Pending()), std::make_pair(12u, 13u));
    Answer(Array({Record(12, 8.0, {Real(3)}), Record(13, 9.0, {Real(4)})}));
    EXPECT_FALSE(owner_->active);
    // The two records of the first batch and the two just read, held as separate batches.
    EXPECT_EQ(stream_->HeldRecords(), 4u);
    EXPECT_EQ(stream_->GetPosition(), 14u);

    Recording().Fail(S_OK, "");
    AdvanceSeconds(60);
    ASSERT_TRUE(testing::WaitUntil([&] { return Recording().Records().size() == 4; }));
    const std::vector<RecordsCall> calls = Recording().Records();
    // The batch with 12 and 13 is not tried while the older one cannot be stored: two failed tries
    // of 10 and 11 come first, then both batches go in, in the order they were read.
    const std::vector<std::vector<uint32_t>> positions{{10, 11}, {10, 11}, {10, 11}, {12, 13}};
    const std::vector<bool> failed{true, true, false, false};
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].positions, positions[i]) << i;
        EXPECT_EQ(calls[i].failed, failed[i]) << i;
    }
    // Each batch carries its own next position, 12 and then 14. The position sent with the first
    // therefore does not cover records that are still held.
    EXPECT_EQ(calls[2].next, 12u);
    EXPECT_EQ(calls[3].next, 14u);
    EXPECT_EQ(stream_->HeldRecords(), 0u);
    // The total over the streams has to come back to 0 as well, not just this stream's own count.
    EXPECT_EQ(LogDataCoordinator::AllHeldRecords(), 0u);
    EXPECT_TRUE(EntriesWith("dropped").empty());
}

// With a bound of 3, the first two records fit. Two more would make 4, so the older batch is
// dropped as a whole and the newer one stays.
TEST_F(LogStreamTest, BeyondTheBoundTheOldestHeldBatchIsDroppedWithOneEntry)
{
    // The bound is a global setting. The destructor puts it back even when a failed ASSERT leaves
    // the test early.
    struct Bound
    {
        Bound() { RP_HeldRecordsPerLog = 3; }
        ~Bound() { RP_HeldRecordsPerLog = 100000; }
    } bound;
    Make("", Indices({0}), 10u, 5.0);
    Position(kLog, 12);
    Recording().Fail(E_FAIL, "locked");
    Answer(Array({Record(10, 6.0, {Real(1)}), Record(11, 7.0, {Real(2)})}));
    EXPECT_TRUE(EntriesWith("dropped").empty()) << "within the bound";

    Position(kLog, 14);
    AdvanceSeconds(60);
    ASSERT_TRUE(testing::WaitUntil([&] { return Pending() != nullptr; }));
    Answer(Array({Record(12, 8.0, {Real(3)}), Record(13, 9.0, {Real(4)})}));
    const auto dropped = EntriesWith("dropped");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].text, "Records 10 to 11 of log 0x40 of N1 (stream '') were read but could not be stored, "
                               "and are dropped: the records held for their data source reached "
                               "RP_HeldRecordsPerLog (3 records).");
    // What is left is the batch with 12 and 13; a batch is dropped whole, not trimmed down to
    // three records.
    EXPECT_EQ(stream_->HeldRecords(), 2u);

    Recording().Fail(S_OK, "");
    AdvanceSeconds(60);
    // The dropped batch is not tried again.
    ASSERT_TRUE(testing::WaitUntil([&] { return Recording().Records().size() == 3; }));
    const std::vector<RecordsCall> calls = Recording().Records();
    // This is the failed retry made before the batch was dropped. The third insert already belongs
    // to 12 and 13.
    EXPECT_EQ(calls[1].positions, (std::vector<uint32_t>{10, 11}));
    EXPECT_FALSE(calls[2].failed);
    EXPECT_EQ(calls[2].positions, (std::vector<uint32_t>{12, 13}));
    EXPECT_EQ(stream_->HeldRecords(), 0u);
    EXPECT_EQ(EntriesWith("dropped").size(), 1u);
}

// The next range begins past the held position: one entry names the positions missed,
// however often the range is asked for, and the log's statistics count them.
TEST_F(LogStreamTest, ARangeThatSkipsPositionsSaysWhichOnce)
{
    // With a depth of 50 and the device at 300 the range starts at 250. The stream stood at 100,
    // so 100 to 249, 150 records, are out of reach.
    owner_->depth = 50;
    Make("", Indices({0}), 100u, 5.0);
    Position(kLog, 300);
    ASSERT_NE(Pending(), nullptr);
    EXPECT_EQ(Asked(Pending()), std::make_pair(250u, 299u));
    const auto gap = EntriesWith("were never read");
    ASSERT_EQ(gap.size(), 1u);
    EXPECT_EQ(gap[0].text, "Records 100 to 249 (150 records) of log 0x40 of N1 (stream '') were never read: the "
                           "device keeps only its last 50 records (its depth), and its position is 300.");
    // The stream and the statistics for the report must give the same number.
    EXPECT_EQ(stream_->GetMissedRecords(), 150u);
    LAM::DataCoordinatorStatistics statistics;
    ASSERT_TRUE(stream_->GetStatistics(statistics));
    EXPECT_EQ(statistics.missedRecords, 150u);

    // The request fails; the next one asks from the range on, and nothing is said again.
    Pending()->SignalFailure(0, 0);
    // The device moves on by one before the range was read, so position 250 falls out of its depth
    // too.
    Position(kLog, 301);
    ASSERT_NE(Pending(), nullptr);
    EXPECT_EQ(Asked(Pending()), std::make_pair(251u, 300u)) << "the device moved on past its depth again";
    ASSERT_EQ(EntriesWith("were never read").size(), 2u);
    // The second entry names the newly lost position 250 and does not repeat 100 to 249; the count
    // goes from 150 to 151.
    EXPECT_EQ(EntriesWith("were never read")[1].text.rfind("Records 250 to 250 (1 records)", 0), 0u);
    EXPECT_EQ(stream_->GetMissedRecords(), 151u);
}

// A recorder that stops when full has to be started again once its records are read. The stream
// reads the log status along with the records and writes to the re-arm input as soon as it is
// caught up.
TEST_F(LogStreamTest, ACaughtUpStopWhenFullRecorderIsReArmed)
{
    // Set before Make, so that the stream is built with the status output 0x45 and the re-arm
    // input 0x46.
    owner_->stopWhenFull = true;
    owner_->statusOutput = 0x45;
    owner_->reArm = CompleteObjectHandle(0x46, "N1");
    Make("", Indices({0}), 10u);
    Position(kLog, 11);
    ASSERT_NE(Pending(), nullptr);
    KYRRequest* records = Pending();
    // The test reads the result of Answer as the number of reads it served: 1 means that the
    // records request also carries the read of 0x45.
    EXPECT_EQ(Held(records)->Answer(0x45, 21, Boolean(0)), 1) << "the log-status read rides along";
    Answer(Array({Record(10, 1.0, {Real(1)})}));
    EXPECT_EQ(Pending(), nullptr);
    // The caught-up stream triggers the re-arm input with a request of the input's own.
    int reArms = 0;
    // Adds up the matches over the queued requests, so that a second re-arm write would be noticed
    // as well as a missing one.
    for (KYRRequest* request : Node()->Queued()) {
        EXPECT_NE(request, records);
        reArms += Held(request)->Answer(0x46, 22, Unsigned(0));
    }
    EXPECT_EQ(reArms, 1) << "one re-arm write";
}

TEST_F(LogStreamTest, QuickStartBeginsAtTheLogsCurrentPosition)
{
    // The setting outlives the test; it is switched off again at the end so that other streams
    // without a position still read back over the depth.
    SetQuickStart(true);
    Make("", Indices({0}), std::nullopt);
    Position(kLog, 50);
    EXPECT_EQ(Pending(), nullptr) << "nothing before the current position";
    // Without a stored position the stream takes the log's current one, 50, instead of going back.
    // Records written after that are read as usual, here 50 to 52.
    EXPECT_EQ(stream_->GetPosition(), 50u);
    Position(kLog, 53);
    ASSERT_NE(Pending(), nullptr);
    EXPECT_EQ(Asked(Pending()), std::make_pair(50u, 52u));
    SetQuickStart(false);
}

TEST_F(LogStreamTest, RetrievalStatisticsForTheReport)
{
    Make("", Indices({0}), 10u);
    LAM::DataCoordinatorStatistics statistics;
    ASSERT_TRUE(stream_->GetStatistics(statistics)) << "kept from the input's attachment";
    EXPECT_EQ(statistics.processedRecords, 0u);
    Position(kLog, 12);
    // Two seconds pass between asking and the start of the response, which gives the start-time
    // sum a value above 0.
    clock_.Advance(2000);
    KYRRequest* request = Pending();
    request->SignalStart();
    // Answers without ending the response, so the statistics can be looked at in between: the two
    // records are processed already while their request still counts them as pending.
    ASSERT_EQ(Held(request)->Answer(kLog, 21, Array({Record(10, 1.0, {Real(1)}), Record(11, 2.0, {Real(2)})})), 1);
    ASSERT_TRUE(stream_->GetStatistics(statistics));
    EXPECT_EQ(statistics.processedRecords, 2u);
    EXPECT_EQ(statistics.pendingRecords, 2u) << "the request's records";
    EXPECT_FLOAT_EQ(statistics.retrievalTime, float(stream_->GetStartTimeSum() / 2));
    EXPECT_GT(stream_->GetStartTimeSum(), 0.0);
    EXPECT_EQ(statistics.processingTime, 0.0f) << "no response completed";
    // Ending the response clears the pending request, and the pending count and the retrieval time
    // go back to 0.
    request->SignalEnd();
    ASSERT_TRUE(stream_->GetStatistics(statistics));
    EXPECT_EQ(statistics.pendingRecords, 0u);
    EXPECT_EQ(statistics.retrievalTime, 0.0f) << "nothing requested";
    EXPECT_GE(stream_->GetResponseTimeSum(), 0.0);

    // The statistics belong to the attached input; taking it away drops them together with the
    // total and the rate.
    stream_->SetLogRegisterInput({});
    EXPECT_FALSE(stream_->GetStatistics(statistics)) << "dropped with the input";
    EXPECT_EQ(stream_->GetRetrievedTotal(), 0u);
    EXPECT_EQ(stream_->GetRetrievalRate(), 0.0);
}

TEST_F(LogStreamTest, TheRetrievalRateAcrossTheTickWrapAndWithoutElapsedTime)
{
    // 5 s before the 32-bit millisecond tick wraps.
    testing::ManualClock clock(0xFFFFFFFFull - 5000);
    // The first retrieval gives no rate, since a rate needs the time between two of them.
    Make("", Indices({0}), 0u);
    Position(kLog, 1);
    Answer(Array({Record(0, 1.0, {Real(0)})}));
    EXPECT_EQ(stream_->GetRetrievalRate(), 0.0) << "no estimate after one retrieval";

    // The clock started 5 s before the wrap, so these 10 s cross it. A difference not taken modulo
    // 32 bits would come out wrong here.
    clock.Advance(10000);
    Position(kLog, 3);
    Answer(Array({Record(1, 2.0, {Real(1)}), Record(2, 3.0, {Real(2)})}));
    // 10 s for 2 records, across the wrap.
    EXPECT_DOUBLE_EQ(stream_->GetRetrievalRate(), 0.2);
    // 4.5 s without a record is less than the estimated 5 s for each record, so the rate stays at
    // 0.2.
    clock.Advance(4500);
    EXPECT_DOUBLE_EQ(stream_->GetRetrievalRate(), 0.2) << "within the estimate and the deviation";
    // Now 4.5 + 31 = 35.5 s have passed, more than the estimate of 5 s and the deviation of 30 s
    // together. The waiting time replaces the estimate and the rate falls.
    clock.Advance(31000);
    EXPECT_NEAR(stream_->GetRetrievalRate(), 1.0 / 35.495, 1e-9) << "the time since the last retrieval";

    // A node without a completed update has a negative deviation: read at once, the
    // time since the last retrieval (not positive) would be the estimate.
    owner_->averageUpdateInterval = -1.0;
    Position(kLog, 43);
    std::vector<PICType*> many;
    for (uint32_t i = 3; i < 43; ++i) {
        many.push_back(Record(i, 3.0 + i, {Real(i)}));
    }
    Answer(Array(many));
    // The rate is given as 0 instead of being divided by a time that is not positive.
    EXPECT_EQ(stream_->GetRetrievalRate(), 0.0);
}

TEST_F(LogStreamTest, ASlowInsertionIsLogged)
{
    Make("", Indices({0}), 10u);
    Position(kLog, 12);
    // The hook runs inside the insert, so the 61 s lie between its start and its end and count as
    // insertion time.
    Recording().during = [this] { clock_.Advance(61000); };
    testing::StdoutCapture out;
    Answer(Array({Record(10, 1.0, {Real(1)}), Record(11, 2.0, {Real(2)})}));
    const std::string text = out.Text();
    EXPECT_NE(text.find(" 0x40@N1 - 2 processed: 10 to 11 in 61s"), std::string::npos) << text;
    // The entry repeats the progress line behind its prefix, so the log tells which records took
    // so long.
    const auto slow = EntriesWith("Slow insertion - ");
    ASSERT_EQ(slow.size(), 1u);
    EXPECT_NE(slow[0].text.find(" 0x40@N1 - 2 processed: 10 to 11 in 61s"), std::string::npos) << slow[0].text;
    EXPECT_EQ(slow[0].priority, 64);
    EXPECT_EQ(slow[0].eventCode, 500);
    EXPECT_EQ(slow[0].computer, "RECORDPUMP");
}

// Uses the same two retrievals as the rate test, one record and then two more after 10 s, and
// reads the calculation from the trace.
TEST_F(LogStreamTest, TheRetrievalRateCalculationIsTracedForALogThatAsks)
{
    std::ostringstream trace;
    LAM::Flags::Instance().SetLocal(&trace);
    // The flag is set for this log's handle on N1, not for the whole program.
    LAM::Flags::SetLog(CompleteObjectHandle(kLog, "N1"), LAM::Flags::kRetrievalRateCalc, true);
    Make("", Indices({0}), 0u);
    Position(kLog, 1);
    Answer(Array({Record(0, 1.0, {Real(0)})}));
    clock_.Advance(10000);
    Position(kLog, 3);
    Answer(Array({Record(1, 2.0, {Real(1)}), Record(2, 3.0, {Real(2)})}));
    // The flags are reset and the stream is taken away before the check. The Flags object lives on
    // after the test, so it must not keep a pointer to the local trace.
    LAM::Flags::ResetForTesting();
    LAM::Flags::Instance().SetLocal(nullptr);
    // 10 s for 2 new records make an effective interval of 5 s. The old estimate of -1 means there
    // was none yet, so the new one takes over the 5 unchanged.
    EXPECT_NE(trace.str().find("0x40@N1 record retrieval rate:\n new records: 2\n current interval: 10\n effective "
                               "interval: 5\n max deviation: 30\n old estimate: -1\n new estimate: 5"),
              std::string::npos)
        << trace.str();
}

// Without its input a stream has to give neutral values, refuse to insert, and ignore a poll.
TEST_F(LogStreamTest, WithoutAnInputAStreamIsNotConfigured)
{
    Make("", Indices({0}), 10u);
    stream_->SetLogRegisterInput({});
    EXPECT_FALSE(stream_->HasLogRegisterInput());
    EXPECT_EQ(stream_->GetUpperEstimate(), -1.0);
    EXPECT_EQ(stream_->GetLowerEstimate(), 0u);
    EXPECT_EQ(stream_->GetGenerationRate(), 0.0);
    EXPECT_EQ(stream_->GetPendingRecords(), 0u);
    EXPECT_FALSE(stream_->IsCaughtUp());
    try {
        // The null answer shows that the missing input is noticed before the records are looked
        // at.
        stream_->InsertUploaded(nullptr, RequestedRange{10, 11});
        FAIL() << "inserted without an input";
    } catch (const QOXmsg& e) {
        EXPECT_EQ(e.Text(), "Not configured");
    }
    EXPECT_TRUE(Recording().Records().empty());
    // Unlike the insert, a poll without an input does not throw; it just asks for nothing.
    stream_->Poll();
    EXPECT_EQ(Pending(), nullptr);
}

// A recorder's stream under the coordinator frame: the failed insert suspends the log
// coordinator itself, and the retry restores and polls it.
class FramedStreamTest : public StreamTest
{
protected:
    // The handles form a chain: the manager holds the recorder, and the recorder is built with the
    // handle of its log.
    static constexpr uint32_t kManager = 0x10;
    static constexpr uint32_t kRecorder = 0x20;
    static constexpr uint32_t kLog = 0x40;

    // The base comes first because the tree is looked up with its schema and node. The recorder is
    // added to the manager before Restore, so that the log below it is active when a test begins.
    void SetUp() override
    {
        StreamTest::SetUp();
        tree_ = KYRTreeCoordinatorReference::Lookup(schema_, node_);
        manager_ = new ManagerCoordinator(kManager, tree_);
        recorder_ = new RecorderCoordinator(kRecorder, manager_.Get(), kLog);
        manager_->AddModuleCoordinator(recorder_);
        manager_->Restore();
    }
    // Takes things down in reverse: the log's streams, then the recorder, the manager and the
    // tree, and the base last, whose schema and node they use.
    void TearDown() override
    {
        if (LogCoordinator* log = recorder_->GetRecorderLog()) {
            log->DropDataCoordinators();
        }
        recorder_.Reset();
        manager_.Reset();
        tree_.Reset();
        StreamTest::TearDown();
    }

    KYRTreeCoordinatorReference tree_;
    IRefPtr<ManagerCoordinator> manager_;
    IRefPtr<RecorderCoordinator> recorder_;
};

TEST_F(FramedStreamTest, AFailedInsertSuspendsTheLogAndItsRetryStoresTheHeldBatchOnce)
{
    LogCoordinator* log = recorder_->GetRecorderLog();
    ASSERT_TRUE(log->IsActive());
    // The stream is the log coordinator's own, got by its name, and not one built by the fixture
    // as in the tests above.
    const IRefPtr<DataCoordinator> stream = log->GetDataCoordinator("");
    stream->Start(Indices({0}), 10u, 5.0);
    Position(kLog, 12);
    KYRRequest* request = stream->GetPendingRequest();
    ASSERT_NE(request, nullptr);
    Recording().Fail(E_FAIL, "locked");
    request->SignalStart();
    Held(request)->Answer(kLog, 21, Array({Record(10, 6.0, {Real(1)}), Record(11, 7.0, {Real(2)})}));
    request->SignalEnd();
    EXPECT_FALSE(log->IsActive());
    EXPECT_EQ(stream->GetPendingRequest(), nullptr) << "reset by the log's suspension";
    EXPECT_EQ(stream->GetPosition(), 12u);

    Recording().Fail(S_OK, "");
    AdvanceSeconds(60);
    // The first of the two inserts is the failed one, the second its repetition by the retry.
    ASSERT_TRUE(testing::WaitUntil([&] { return Recording().Records().size() == 2; }));
    // The retry also makes the log active again, not just the batch stored.
    EXPECT_TRUE(log->IsActive());
    const std::vector<RecordsCall> calls = Recording().Records();
    EXPECT_TRUE(calls[0].failed);
    EXPECT_FALSE(calls[1].failed);
    EXPECT_EQ(calls[1].positions, (std::vector<uint32_t>{10, 11}));
    // The device still stands at 12, the position the stream reached before the failure, so
    // storing the held batch leaves nothing to ask for.
    EXPECT_EQ(stream->GetPosition(), 12u);
    EXPECT_EQ(stream->GetPendingRequest(), nullptr) << "caught up";
}

} // namespace
} // namespace streams
