// Event-log streams: fields and states of the events, names from the nodes' trees,
// the leading run that goes to InsertEvents, the age rule for names that never
// come, failure texts, and a failed upload that leaves nothing cached.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "StreamFixture.h"
#include "kyr/objects/KYRObj.h"
#include "kyr/objects/ObjList.h"
#include "kyr/typescpp/picstmt.h"
#include "testing/Wait.h"

namespace streams
{
namespace
{

// A value whose text cannot be made: the upload fails with no message of its own.
class BrokenValue : public Float64Type
{
public:
    using Float64Type::Float64Type;
    QOString& ToString(QOString&, uint32_t, int32_t, bool) const override { throw std::runtime_error("broken"); }
};

// Drives the coordinator of event log 0x30: a test builds records in blob_, answers the position
// read and then the range read, and checks the InsertEvents calls that were recorded.
class EventStreamTest : public OwnedStreamTest<ControllerOwner, EventLogDataCoordinator, 0x30>
{
protected:
    // The position is where the stream goes on reading; std::nullopt starts it with none, as on a
    // first read.
    void Make(std::optional<uint32_t> position) { OwnedStreamTest::Make("", Uint32Set(), position); }
    // Positions first .. current - 1 asked for and answered.
    void Deliver(uint32_t current, const std::vector<PICType*>& records)
    {
        // The order matters: the answered position is what makes the stream ask for a range, and
        // Answer then fills that request. After Make(5u), Deliver(6, ...) answers a read of record
        // 5 alone.
        Position(kLog, current);
        Answer(Array(records));
    }
    // With no node the handle is a bare unsigned, which the stream takes as belonging to the log's
    // own node: Handle(0x51) is asked for as 0x51@N1. With a node it becomes an extended handle,
    // and the name is asked of that node.
    PICType* Handle(uint32_t handle, const char* node = nullptr)
    {
        if (node == nullptr) {
            return Unsigned(handle);
        }
        return new (&blob_) ExtendedHandleType(handle, node, &blob_);
    }
    LogRecordType* Event(uint32_t position, uint32_t priority, uint32_t state, PICType* cause, PICType* causeValue,
                         PICType* effect, PICType* effectValue)
    {
        // The time is derived from the position, so record 5 carries 1005.0 and a mixed-up row
        // would show in the stored times.
        return Record(position, 1000.0 + position,
                      {new (&blob_) EventType(Unsigned(priority), Unsigned(state), cause, causeValue, effect,
                                              effectValue, &blob_)});
    }
    // An event whose objects need no names.
    LogRecordType* Plain(uint32_t position)
    {
        // With both handles 0 the event is complete once cached and goes out with the answer's own
        // flush, without waiting for a tree update.
        return Event(position, 1, 0, Unsigned(0), Real(1), Unsigned(0), Real(2));
    }
    // A label, when there is one, is stored in place of the name. The display name only supplies
    // the detail text that follows its "@".
    static KYRObj* Object(uint32_t handle, const char* name, const char* label = nullptr, const char* display = nullptr)
    {
        auto* object = new KYRObj(handle, 1, 2, name);
        if (label != nullptr) {
            object->SetLabel(new QOString(label));
        }
        if (display != nullptr) {
            object->SetDisplayName(new QOString(display));
        }
        return object;
    }
    std::vector<std::string> Requested()
    {
        const CriticalSectionDR::Acquire hold(node_->FieldLock());
        // Taking the list leaves an empty one behind, so each call shows only the names asked for
        // since the call before. The node's field lock covers the exchange.
        return std::exchange(owner_->requested, {});
    }
    std::vector<std::string> Suspensions()
    {
        const CriticalSectionDR::Acquire hold(node_->FieldLock());
        // This is a copy, so unlike the requested names the suspension texts pile up over a test;
        // that is why a later check looks at back().
        return owner_->suspensions;
    }
};

// One row of the state table: priority and state as the event record carries them, the two value
// texts, and the priority and state that InsertEvents is expected to get.
struct StateCase
{
    const char* name;
    uint32_t priority;
    uint32_t state;
    const char* cause;
    const char* effect;
    int32_t storedPriority;
    int32_t storedState;
};

class EventStates : public EventStreamTest, public ::testing::WithParamInterface<StateCase>
{
};

TEST_P(EventStates, AreClassifiedByTheValueTexts)
{
    const StateCase& c = GetParam();
    Make(20u);
    // Both handles are 0, so no object name takes part and only the two value texts can change the
    // state.
    Deliver(21, {Event(20, c.priority, c.state, Unsigned(0), Text(c.cause), Unsigned(0), Text(c.effect))});
    const std::vector<EventsCall> calls = Recording().Events();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].priorities, std::vector<int32_t>{c.storedPriority});
    EXPECT_EQ(calls[0].states, std::vector<int32_t>{c.storedState});
    EXPECT_EQ(calls[0].causeValues, std::vector<std::string>{std::string("BSTR ") + c.cause});
    EXPECT_EQ(calls[0].effectValues, std::vector<std::string>{std::string("BSTR ") + c.effect});
}

// The texts count only for some states: "Extreme High" turns state 0 into 5, but "Not Extreme"
// leaves it at 0, and "Transient" does nothing to state 7. The disturbance rows give 16 x 1 + 8 =
// 24 and 16 x 2 + 8 = 40. Of priority 0x1FE only the low byte 0xFE is stored.
INSTANTIATE_TEST_SUITE_P(Cases, EventStates,
                         ::testing::Values(StateCase{"ExtremeEffect", 3, 0, "Voltage", "Extreme High", 3, 5},
                                           StateCase{"AnalysisDone", 3, 0, "DDD Analysis Done", "x", 3, 4},
                                           StateCase{"PlainZero", 3, 0, "DDD Analysis", "Not Extreme", 3, 0},
                                           StateCase{"Transient", 3, 1, "Transient 1", "x", 3, 9},
                                           StateCase{"DisturbanceStart", 3, 1, "Disturbance Start A", "x", 3, 24},
                                           StateCase{"DisturbanceOther", 3, 2, "Disturbance End", "x", 3, 40},
                                           StateCase{"RaisedAsItCame", 3, 2, "Swell", "x", 3, 2},
                                           StateCase{"AboveTwoAsItCame", 3, 7, "Transient", "x", 3, 7},
                                           StateCase{"PriorityIsTheLowByte", 0x1FE, 3, "a", "b", 0xFE, 3}),
                         [](const ::testing::TestParamInfo<StateCase>& info) { return std::string(info.param.name); });

TEST_F(EventStreamTest, ValuesAndDetailsAsTheDataSourceGetsThem)
{
    // A void value becomes an empty variant, while an exception becomes a readable text, so the
    // two stay apart in the stored row.
    EXPECT_EQ(CellText(ValueToVariant(new (&blob_) VoidType(&blob_))), "EMPTY");
    EXPECT_EQ(CellText(ValueToVariant(Exception(5))), "BSTR Not Available");
    EXPECT_EQ(CellText(ValueToVariant(Unsigned(42))), "BSTR 42");
    // Texts are cut at 8192 characters: of the 9000 given here the last 808 are dropped.
    EXPECT_EQ(CellText(ValueToVariant(Text(std::string(9000, 'v').c_str()))), "BSTR " + std::string(8192, 'v'));
    // The blanks on both sides of the part after the "@" are trimmed. Without an "@" the result is
    // an empty string, not an empty variant.
    EXPECT_EQ(CellText(TextAfterAt("Site@  Feeder 1 ")), "BSTR Feeder 1");
    EXPECT_EQ(CellText(TextAfterAt("no at sign")), "BSTR ");
}

TEST_F(EventStreamTest, NamesComeFromTheTreeAndTheEffectNameAdjustsTheState)
{
    Make(5u);
    // Neither handle has a known name, so the event stays in the cache and both names are asked
    // for. The position still moves to 6, because the record itself has been read.
    Deliver(6, {Event(5, 9, 2, Handle(0x51), Real(230), Handle(0x52), Real(190))});
    EXPECT_TRUE(Recording().Events().empty()) << "the names are not known yet";
    EXPECT_EQ(Requested(), (std::vector<std::string>{"0x51@N1 level 1", "0x52@N1 level 1"}));
    EXPECT_EQ(stream_->GetPosition(), 6u) << "the position runs ahead of the cache";
    EXPECT_EQ(stream_->GetRequestedCount(), 1u) << "the cached event";

    ObjList tree;
    // Object 0x51 has all three texts, so the stored name shows which one wins: the label "Main
    // breaker", not "Breaker". Object 0x52 has only a name, and its detail text comes out empty.
    tree.Insert(0x51, Object(0x51, "Breaker", "Main breaker", "Site@ Feeder 1 "));
    tree.Insert(0x52, Object(0x52, "Under voltage"));
    stream_->OnTreeUpdate("N1", false, &tree, nullptr, 4, nullptr);

    const std::vector<EventsCall> calls = Recording().Events();
    ASSERT_EQ(calls.size(), 1u);
    const EventsCall& call = calls[0];
    EXPECT_EQ(call.node, "N1");
    EXPECT_EQ(call.handle, kLog);
    EXPECT_EQ(call.stream, "");
    EXPECT_EQ(call.positions, std::vector<int32_t>{5});
    EXPECT_EQ(call.times, std::vector<double>{1005.0});
    EXPECT_EQ(call.priorities, std::vector<int32_t>{9});
    EXPECT_EQ(call.states, std::vector<int32_t>{34}) << "16 x 2 + 2 for a name beginning \"Under\"";
    EXPECT_EQ(call.causeNames, std::vector<std::string>{"BSTR Main breaker"});
    EXPECT_EQ(call.causeValues, std::vector<std::string>{"BSTR 230"});
    EXPECT_EQ(call.effectNames, std::vector<std::string>{"BSTR Under voltage"});
    EXPECT_EQ(call.effectValues, std::vector<std::string>{"BSTR 190"});
    EXPECT_EQ(call.effectDetails, std::vector<std::string>{"BSTR "});
    EXPECT_EQ(call.causeDetails, std::vector<std::string>{"BSTR Feeder 1"});
    // The next position is stored along with the rows, one past the last event inserted.
    EXPECT_EQ(call.next, 6u);
    EXPECT_EQ(stream_->CachedCount(), 0u);
    EXPECT_FALSE(stream_->HasCache()) << "dropped when emptied";
    EXPECT_EQ(stream_->GetRetrievedTotal(), 1u);
}

TEST_F(EventStreamTest, ACauseOnAnotherNodeIsAskedOfThatNode)
{
    Make(5u);
    Deliver(6, {Event(5, 1, 1, Handle(0x61, "N2"), Real(1), Unsigned(0), Real(2))});
    EXPECT_EQ(Requested(), std::vector<std::string>{"0x61@N2 level 1"});

    ObjList own;
    // The same handle exists on N1 under another name, so a lookup by handle alone would store the
    // wrong cause.
    own.Insert(0x61, Object(0x61, "Not this one"));
    stream_->OnTreeUpdate("N1", false, &own, nullptr, 4, nullptr);
    EXPECT_TRUE(Recording().Events().empty()) << "never looked up in another node's tree";
    // An update that leaves the name open asks for it again; the list was emptied by the check
    // above, so this entry is a fresh request.
    EXPECT_EQ(Requested(), std::vector<std::string>{"0x61@N2 level 1"});

    ObjList other;
    other.Insert(0x61, Object(0x61, "Feeder"));
    stream_->OnTreeUpdate("N2", false, &other, nullptr, 4, nullptr);
    const std::vector<EventsCall> calls = Recording().Events();
    ASSERT_EQ(calls.size(), 1u);
    // The "@N2" is added because the object lives on another node than the log; names from N1 are
    // stored bare.
    EXPECT_EQ(calls[0].causeNames, std::vector<std::string>{"BSTR Feeder@N2"});
    EXPECT_EQ(calls[0].effectNames, std::vector<std::string>{"EMPTY"}) << "handle 0 wants no name";
}

TEST_F(EventStreamTest, AnUnresolvedEventHoldsBackTheRunAfterIt)
{
    Make(10u);
    // Event 12 needs no name and yet waits behind 11. Storing it first would move the stored
    // position to 13, past an event that is not in the database.
    Deliver(13, {Plain(10), Event(11, 1, 2, Unsigned(0), Real(1), Handle(0x71), Real(2)), Plain(12)});
    std::vector<EventsCall> calls = Recording().Events();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].positions, std::vector<int32_t>{10});
    EXPECT_EQ(calls[0].next, 11u) << "the first held-back event comes next";
    EXPECT_EQ(stream_->CachedCount(), 2u);

    // Asked for and not delivered: a name of its own.
    ObjList tree;
    RequestedObjects requested;
    // The tree is empty, and the entry in requested says that 0x71 was part of what the tree was
    // asked for. Together they settle that the object will not come, and the event goes out with a
    // made-up name.
    requested.levels[0x71] = 1;
    stream_->OnTreeUpdate("N1", false, &tree, &requested, 4, nullptr);
    calls = Recording().Events();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].positions, (std::vector<int32_t>{11, 12}));
    EXPECT_EQ(calls[1].effectNames, (std::vector<std::string>{"BSTR Unknown (0x71)", "EMPTY"}));
    // Event 11 came with state 2 and its effect has a name that does not begin with "Under": 16 x
    // 2 + 1 = 33. Event 12 has no effect name and keeps its 0.
    EXPECT_EQ(calls[1].states, (std::vector<int32_t>{33, 0}));
    EXPECT_EQ(calls[1].next, 13u);
}

TEST_F(EventStreamTest, ANameThatNeverComesIsTheHandleAfterFiveMinutesOfAnAnsweringNode)
{
    Make(10u);
    Deliver(11, {Event(10, 1, 0, Handle(0x81), Real(1), Unsigned(0), Real(2))});
    // Drops the request made by the delivery, so that the next check sees only what the tree
    // update asks for.
    Requested();
    stream_->OnTreeUpdate("N1", true, nullptr, nullptr, 1, nullptr);
    EXPECT_EQ(Requested(), std::vector<std::string>{"0x81@N1 level 1"}) << "too young";
    // The limit is 300000 ms. The clock has not moved since the event was cached, so this leaves
    // it one millisecond short, and the Advance(1) below reaches the limit exactly.
    clock_.Advance(299999);
    stream_->OnTreeUpdate("N1", true, nullptr, nullptr, 1, nullptr);
    EXPECT_TRUE(Recording().Events().empty());
    clock_.Advance(1);
    // The event is old enough by now, so only the node's status can hold it back; the same call
    // with status 1 lets it go.
    for (const uint32_t status : {0u, 3u, 4u}) {
        stream_->OnTreeUpdate("N1", true, nullptr, nullptr, status, nullptr);
    }
    EXPECT_TRUE(Recording().Events().empty()) << "not while the node's status is 0, 3 or 4";
    stream_->OnTreeUpdate("N1", true, nullptr, nullptr, 1, nullptr);
    const std::vector<EventsCall> calls = Recording().Events();
    ASSERT_EQ(calls.size(), 1u);
    // The fallback is the handle with its node, unlike the "Unknown (0x71)" given to an object
    // that was asked for and not delivered.
    EXPECT_EQ(calls[0].causeNames, std::vector<std::string>{"BSTR 0x81@N1"});
}

TEST_F(EventStreamTest, AFailedInsertKeepsTheEventsAndSuspendsWithTheirPositions)
{
    Make(5u);
    // The failure stays in force for later inserts until Fail(S_OK, "") lifts it.
    Recording().Fail(E_FAIL, "db down");
    Deliver(7, {Plain(5), Plain(6)});
    ASSERT_EQ(Suspensions(), std::vector<std::string>{"0x30@N1 - failed to insert events 5,6 because 'db down'."});
    EXPECT_FALSE(owner_->active);
    EXPECT_EQ(stream_->CachedCount(), 2u) << "inserted by a later flush";
    EXPECT_EQ(stream_->GetPosition(), 7u);

    // Restored: the tree's next message flushes them.
    owner_->Withdraw();
    owner_->active = true;
    Recording().Fail(S_OK, "");
    stream_->OnTreeUpdate("N1", true, nullptr, nullptr, 4, nullptr);
    const std::vector<EventsCall> calls = Recording().Events();
    // The failed attempt was recorded as well, so calls[0] is that one and calls[1] is the repeat
    // with the same two events.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].positions, (std::vector<int32_t>{5, 6}));
    EXPECT_EQ(calls[1].next, 7u);
}

TEST_F(EventStreamTest, AFailedPositionUpdateNamesThePosition)
{
    Make(5u);
    Recording().Fail(E_FAIL, "db down");
    // The stream asks for 5 to 6 and gets an exception, so there are no events to insert. The
    // position moves on to 7 all the same, and that update is the one that fails.
    Position(kLog, 7);
    Answer(Exception(5));
    ASSERT_EQ(Suspensions(),
              std::vector<std::string>{"0x30@N1 - failed to update last event position to 7 because 'db down'."});
    const std::vector<EventsCall> calls = Recording().Events();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].positions.empty()) << "an answer without events still stores the position";
    EXPECT_EQ(calls[0].next, 7u);

    owner_->Withdraw();
    owner_->active = true;
    // The database failure was not lifted, so this insert fails too. A single position gives
    // "event 7", where two give "events 5,6".
    Deliver(8, {Plain(7)});
    EXPECT_EQ(Suspensions().back(), "0x30@N1 - failed to insert event 7 because 'db down'.");
}

TEST_F(EventStreamTest, RecordsThatAreNoEventsAreLoggedAndSkipped)
{
    Make(5u);
    // An event record with a second value added: it is too long, but its first value is still a
    // good event.
    LogRecordType* twoValues = Plain(7);
    twoValues->AddValues(Unsigned(1));
    // The records fail in different ways: 5 has no value at all, 6 has a value that is not an
    // event, and 7 has one too many. Only 5 and 6 are dropped, and they do not hold back 7 and 8.
    Deliver(9, {Record(5, 1.0, {}), Record(6, 1.0, {Unsigned(3)}), twoValues, Plain(8)});
    const std::vector<EventsCall> calls = Recording().Events();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].positions, (std::vector<int32_t>{7, 8})) << "an extra value is logged, the event kept";
    std::vector<std::string> texts;
    for (const SystemLogEntry& e : Entries()) {
        if (e.priority == 191) {
            EXPECT_EQ(e.eventCode, 500);
            EXPECT_EQ(e.computer, "RECORDPUMP");
            texts.push_back(e.text);
        }
    }
    // The whole list is compared, so the texts must come in record order and nothing else may be
    // logged at priority 191.
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "Error when inserting record 5 from 0x30@N1 - Too few fields in uploaded record",
                         "Error when inserting record 6 from 0x30@N1 - Uploaded record is not an event",
                         "Error when inserting record 7 from 0x30@N1 - Too many fields in uploaded record"}));
}

TEST_F(EventStreamTest, AnUploadThatFailsOtherwiseLeavesNothingCachedAndNothingTwice)
{
    Make(5u);
    Position(kLog, 7);
    // The first event is good and the second throws while its cause value is turned into text, so
    // the failure comes after part of the answer has been worked through.
    Answer(Array({Plain(5), Event(6, 1, 0, Unsigned(0), new (&blob_) BrokenValue(&blob_, 1.0), Unsigned(0), Real(2))}));
    EXPECT_TRUE(Recording().Events().empty());
    EXPECT_EQ(stream_->CachedCount(), 0u) << "the first event is not kept for a second upload";
    // The position stays at 5, which makes the stream ask for 5 to 6 again. Had event 5 stayed
    // cached, that second answer would insert it twice.
    EXPECT_EQ(stream_->GetPosition(), 5u);
    bool unknown = false;
    bool caught = false;
    for (const SystemLogEntry& e : Entries()) {
        unknown = unknown || (e.text == "Unknown error when inserting record 6 from 0x30@N1" && e.priority == 255);
        caught = caught || e.text == "Caught: 'unknown exception' file DataCoordinator line 402";
    }
    EXPECT_TRUE(unknown);
    EXPECT_TRUE(caught);

    // The same range comes again and goes in once.
    ASSERT_NE(Pending(), nullptr);
    // This answers the renewed request, with a good record 6 this time, and both events go in with
    // one call.
    Answer(Array({Plain(5), Plain(6)}));
    const std::vector<EventsCall> calls = Recording().Events();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].positions, (std::vector<int32_t>{5, 6}));
}

// An event log behind a backlog larger than one answer: batches that fit, each event once.
TEST_F(EventStreamTest, ABacklogLargerThanOneAnswerArrivesOnceInBatchesThatFit)
{
    constexpr uint32_t kFits = 20;
    constexpr uint32_t kBacklog = 300;
    // The largest uint32_t, far above the 300 records, so the depth cuts nothing off the backlog.
    owner_->depth = 4294967295u;
    Make(0u);
    Position(kLog, kBacklog);
    uint32_t requests = 0;
    while (KYRRequest* request = Pending()) {
        // Bounds the loop: a stream that kept asking for the same range after each failure would
        // otherwise never end the test.
        ASSERT_LT(++requests, 100u) << "no end to the requests";
        const RangeType* range = LogRegisterInput::FindRequestedRange(request);
        ASSERT_NE(range, nullptr);
        const uint32_t first = range->First()->AsUnsigned();
        const uint32_t last = range->Second()->AsUnsigned();
        // Both ends belong to the range, hence the + 1: 0 to 19 is 20 records and fits, 0 to 20 is
        // 21 and does not. A range too long is failed instead of answered, and the stream has to
        // come back with a shorter one.
        if (last - first + 1 > kFits) {
            request->SignalStart();
            request->SignalFailure(1, 0);
            continue;
        }
        std::vector<PICType*> records;
        for (uint32_t p = first; p <= last; ++p) {
            records.push_back(Plain(p));
        }
        Answer(Array(records));
    }
    std::vector<int32_t> stored;
    for (const EventsCall& call : Recording().Events()) {
        stored.insert(stored.end(), call.positions.begin(), call.positions.end());
    }
    ASSERT_EQ(stored.size(), kBacklog);
    for (uint32_t i = 0; i < kBacklog; ++i) {
        // Position and index must agree, which rules out gaps, repeats and events out of order in
        // one check.
        ASSERT_EQ(stored[i], int32_t(i));
    }
    // The bound is 300 / 20 + 1 + 18 + 1 = 35 requests. Fifteen full batches are needed, and the
    // rest leaves room for the tries that fail while the size is being found.
    EXPECT_LE(requests, kBacklog / kFits + 1 + 2 * 9 + 1);
    // The limit must end at exactly 20, the largest size that was answered, not merely at some
    // size that works.
    EXPECT_EQ(stream_->GetBatchLimit(), kFits);
}

// The first read of a wrapping log asks for the depth before the position; the line
// says the events the device held, ahead of the line that caches them.
TEST_F(EventStreamTest, AWrappingLogReadFirstSaysTheEventsTheDeviceHeld)
{
    owner_->depth = 505;
    owner_->modulus = 100001;
    Make(std::nullopt);
    testing::StdoutCapture out;
    Position(kLog, 9);
    const RangeType* range = LogRegisterInput::FindRequestedRange(Pending());
    ASSERT_NE(range, nullptr);
    // Going 505 back from 9 passes zero and wraps at the modulus: 9 - 505 + 100001 = 99505. The
    // range therefore starts at a higher number than it ends.
    EXPECT_EQ(range->First()->AsUnsigned(), 99505u);
    EXPECT_EQ(range->Second()->AsUnsigned(), 8u);
    // Only three records come back for the 505 asked for, so the log line has to take its count
    // and its start from the answer and not from the request.
    Answer(Array({Plain(6), Plain(7), Plain(8)}));
    const std::string text = out.Text();
    const size_t said = text.find(" 0x30@N1: 3 records to download: 6 to 8\n");
    EXPECT_NE(said, std::string::npos) << text;
    EXPECT_LT(said, text.find(" 0x30@N1 - 3 cached 6 to 8")) << text;
    EXPECT_EQ(text.find(" records to download: 99505"), std::string::npos) << text;
    EXPECT_EQ(stream_->GetPosition(), 9u);
}

// A tree's flush writes while a reply, holding the node lock, caches the next answer:
// neither waits for the other, and the reply's events follow in order. Run in a child,
// since the fault it catches leaves both threads waiting for ever.
TEST_F(EventStreamTest, AReplyArrivingWhileATreesFlushWritesIsNotHeldUpAndItsEventsFollow)
{
    // The threadsafe style starts the test binary anew for the child instead of carrying on from a
    // bare fork, which suits a body that starts threads of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit code tells the outcome: 0 is the expected order with an empty cache, 1 a reply that
    // was held up, 2 a missing request, 3 a wrong result. If both threads hang, the alarm ends the
    // child by a signal, and that fails the check as well.
    EXPECT_EXIT(
        {
            alarm(120);
            Make(5u);
            Deliver(6, {Event(5, 1, 0, Handle(0x51), Real(1), Unsigned(0), Real(2))});
            Position(kLog, 8);
            if (Pending() == nullptr) {
                std::fputs("no request for 6 to 7\n", stderr);
                _exit(2);
            }
            std::thread reply;
            std::atomic<bool> replied{false};
            Recording().during = [&] {
                // The hook runs for later writes too. Only the first may start the thread, since
                // assigning to a std::thread that is still joinable ends the process.
                if (reply.joinable()) {
                    return;
                }
                reply = std::thread([&] {
                    Answer(Array({Plain(6), Plain(7)}));
                    replied = true;
                });
                // The write is kept open here until the reply is through. If the reply needs
                // anything the flushing thread holds during a write, replied stays false and the
                // child gives up with code 1.
                if (!testing::WaitUntil([&] { return replied.load(); })) {
                    std::fputs("the reply waited for the flush's write\n", stderr);
                    _exit(1);
                }
            };
            ObjList tree;
            tree.Insert(0x51, Object(0x51, "Breaker"));
            stream_->OnTreeUpdate("N1", false, &tree, nullptr, 4, nullptr);
            reply.join();
            std::string stored;
            for (const EventsCall& call : Recording().Events()) {
                for (const int32_t position : call.positions) {
                    // Writes the calls out as one line, so that order and batches are compared
                    // together: event 5 with next 6, then 6 and 7 with next 8.
                    stored += std::to_string(position) + " ";
                }
                stored += "next " + std::to_string(call.next) + "; ";
            }
            std::fputs((stored + "\n").c_str(), stderr);
            _exit(stored == "5 next 6; 6 7 next 8; " && stream_->CachedCount() == 0 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(EventStreamTest, ASlowInsertionIsLogged)
{
    Make(5u);
    // The time passes on the test clock, inside the insert: 95000 ms are reported as 95s without
    // any real waiting.
    Recording().during = [this] { clock_.Advance(95000); };
    Deliver(8, {Plain(5), Plain(6), Plain(7)});
    bool slow = false;
    for (const SystemLogEntry& e : Entries()) {
        slow = slow || (e.text == "Insertion of 3 event records took 95s" && e.priority == 64 && e.eventCode == 500);
    }
    EXPECT_TRUE(slow);
}

} // namespace
} // namespace streams
