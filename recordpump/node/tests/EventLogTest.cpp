// The system log as an event log: record requests on a fixture Event table, positions
// from the poll thread with its failed sources and full cycles.
#include <suite.h>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "FailureValues.h"
#include "OwnTreeFixture.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICText.h"
#include "nodes/nodalpgm.h"
#include "recordpump/node/EventLogRegister.h"
#include "recordpump/node/KyrSubsystem.h"
#include "recordpump/node/PollPositionThread.h"
#include "testing/FixtureDatabase.h"
#include "testing/ManualClock.h"
#include "testing/TestInstallation.h"
#include "testing/Wait.h"

namespace
{

using testing::DatabaseBackend;
using testing::FixtureDatabase;
using testing::TestInstallation;

// The tree entry, the register object and the calls through InvokeOnObject all meet under this
// handle.
constexpr uint32_t kLog = 0x40110;

// Builds a complete event log for each test: a SQLite database with the system log tables, an
// installation pointing to it, and a register in a tree of its own.
class EventLog : public ::testing::Test
{
protected:
    void SetUp() override
    {
        RegisterSuiteComponents();
        database = std::make_unique<FixtureDatabase>(DatabaseBackend::SQLite, std::vector<std::string>{"systemlog"});
        installation = std::make_unique<TestInstallation>(TestInstallation::Document(
            "<product>RECORD.PUMP</product>" + TestInstallation::SystemLog(database->ConnectionString())));
        InstallKyrSubsystemTree(tree.List(), "SERVER.NODE");
        // The entry goes into the tree before the register is made, because the register refers to
        // it by handle. The two rollovers differ, so a test can tell which one was answered.
        auto* entry = new EventLogRegisterObj(kLog, 31, 0x40100, QOString("SLC1 Event Log"));
        entry->rollover = 77;
        entry->alarmRollover = 5;
        tree.AddEntry(entry);
        log = new RH_EventLogRegister(KYRPtr<RegisterObj*>(kLog, tree.List()));
        tree.Adopt(log);
        // Events below priority 100 are left out, while 100 itself still passes.
        log->SetCutoff(100);
        log->SetDepth(1000);
        // Choosing a source makes the register a user of the poll thread, which is why TearDown
        // has to stop that thread.
        log->SetSource("<system>");
    }
    void TearDown() override
    {
        tree.UnregisterAll();
        InstallKyrSubsystemTree(TimedKyrObjListPtrWithSave(nullptr), "");
        // Polling reads the fixture database, so the thread must end before the members are
        // destroyed.
        StopPollPositionThread();
    }

    // Events first..last, every one of priority 150 unless said.
    void AddEvents(uint32_t first, uint32_t last)
    {
        std::string sql;
        for (uint32_t id = first; id <= last; ++id) {
            sql += "INSERT INTO Event (ID, Timestamp, Priority, EventCode, Source, Target, Computer, Description) "
                   "VALUES (" +
                   std::to_string(id) + ", '2024-03-01 10:20:30', 150, 100, 'src', NULL, 'comp', 'event " +
                   std::to_string(id) + "');";
        }
        // EventID is reduced to a single row with the last number. The position comes from this
        // row and is one higher: after AddEvents(1, 12) it is 13.
        sql += "DELETE FROM EventID; INSERT INTO EventID (ID) VALUES (" + std::to_string(last) + ");";
        database->Execute(sql);
    }
    const PICType& Range(uint32_t first, uint32_t last) { return *new (&blob) RangeType(first, last, &blob); }
    const PICType& Void() { return *new (&blob) VoidType(&blob); }
    // Collects the record numbers in the order of the answer. If the answer is a failure instead
    // of an array, the reference cast throws and the test fails.
    std::vector<uint32_t> Numbers(const PICType& result)
    {
        std::vector<uint32_t> numbers;
        const auto& records = dynamic_cast<const PICStrucArray<LogRecordType>&>(result);
        records.ForEach(
            [&](PICType* record) { numbers.push_back(static_cast<LogRecordType*>(record)->RecordNumber()); });
        return numbers;
    }
    // Both ends are included, and the list is empty if first is greater than last.
    std::vector<uint32_t> Span(uint32_t first, uint32_t last)
    {
        std::vector<uint32_t> numbers;
        for (uint32_t n = first; n <= last; ++n) {
            numbers.push_back(n);
        }
        return numbers;
    }
    // Method 21 answers the records of a range, 40 the position, 37 the rollover and 560 the alarm
    // rollover.
    const PICType& Invoke(uint32_t method, const PICType& argument)
    {
        return HYP_KYR::InvokeOnObject(kLog, method, argument);
    }
    // The register's position, or minus the failure code.
    int64_t PositionOf(uint32_t handle)
    {
        const PICType& answer = HYP_KYR::InvokeOnObject(handle, 40, Void());
        if (const auto* number = dynamic_cast<const UnsignedType*>(&answer)) {
            return number->Raw();
        }
        // The cast has to come before the minus: negating an unsigned 5 would give a huge number
        // instead of -5. Positions are never negative here, so the sign alone tells a failure.
        return -int64_t(FailureCode(answer));
    }

    // Members are destroyed in reverse order, so the database outlives the installation and the
    // tree that use it.
    std::unique_ptr<FixtureDatabase> database;
    std::unique_ptr<TestInstallation> installation;
    OwnTreeFixture tree;
    RH_EventLogRegister* log = nullptr;
    RegisteredMemoryBlob blob;
};

struct ReachCase
{
    const char* name;
    uint32_t first;
    uint32_t last;
    uint32_t depth;
    uint32_t from; // the numbers read: from..to
    uint32_t to;
};

void PrintTo(const ReachCase& c, std::ostream* os)
{
    *os << c.name;
}

// The depth counts back from the requested last number, not from the end of the log: last 100 with
// depth 10 starts at 100 - 10 + 1 = 91. Depth 0 sets no such limit. A first number above the last
// restarts the read at 0, so 60 to 50 gives the same 1 to 19 as a read from 0.
const ReachCase kReaches[] = {
    {"OneNumber", 7, 7, 1000, 7, 7},
    {"TwentyAtMost", 1, 100, 1000, 1, 20},
    // Number 0 is no event, but counts among the twenty.
    {"FromZero", 0, 100, 1000, 1, 19},
    {"DepthLimits", 0, 100, 10, 91, 100},
    {"FirstAboveLast", 60, 50, 1000, 1, 19},
    {"DepthZero", 95, 100, 0, 95, 100},
};

// EventLog is already a GoogleTest fixture, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class EventLogReach : public EventLog, public ::testing::WithParamInterface<ReachCase>
{
};

TEST_P(EventLogReach, ReadsAtMostTwentyNumbersUpToTheLast)
{
    const ReachCase& c = GetParam();
    // 120 events reach beyond each requested range, so a short answer comes from the limits and
    // not from a lack of events.
    AddEvents(1, 120);
    log->SetDepth(c.depth);
    EXPECT_EQ(Numbers(Invoke(21, Range(c.first, c.last))), Span(c.from, c.to));
}

INSTANTIATE_TEST_SUITE_P(Cases, EventLogReach, ::testing::ValuesIn(kReaches),
                         [](const ::testing::TestParamInfo<ReachCase>& info) { return std::string(info.param.name); });

TEST_F(EventLog, ARecordIsTheEventWithItsTargetStateAndPriority)
{
    database->Execute(
        "INSERT INTO Event (ID, Timestamp, Priority, EventCode, Source, Target, Computer, Description) VALUES "
        "(1, '2024-03-01 10:20:30', 190, 100, 'meter', 'M1', 'comp', 'device offline now'),"
        "(2, '2024-03-01 10:20:31', 99, 100, 'meter', NULL, 'comp', 'below the cutoff'),"
        "(4, '2024-03-01 10:20:32', 100, 100, 'pump', NULL, 'comp', 'plain');"
        "INSERT INTO EventID (ID) VALUES (4);");
    const PICType& result = Invoke(21, Range(1, 4));
    // Event 2 falls below the cutoff and number 3 does not exist. Gaps are skipped without a
    // placeholder, so the answer holds two records for four numbers.
    ASSERT_EQ(Numbers(result), (std::vector<uint32_t>{1, 4}));
    const auto& records = dynamic_cast<const PICStrucArray<LogRecordType>&>(result);
    std::vector<std::string> texts;
    records.ForEach([&](PICType* record) {
        auto* event = dynamic_cast<EventType*>(static_cast<LogRecordType*>(record)->Values()->At(0));
        // Inside the lambda this leaves only the current record. Its text is then missing, and the
        // comparison below fails too.
        ASSERT_NE(event, nullptr);
        QOString source;
        QOString description;
        event->Fourth()->ToString(source, PIC_FIXED, 3, false);
        event->Sixth()->ToString(description, PIC_FIXED, 3, false);
        texts.push_back(std::to_string(event->First()->Raw()) + "/" + std::to_string(event->Second()->Raw()) + "/" +
                        source.Data() + "/" + description.Data());
    });
    // A target is put before the description with a dash, while a NULL target adds nothing.
    EXPECT_EQ(texts, (std::vector<std::string>{"190/31/meter/M1 - device offline now", "100/0/pump/plain"}));
    // 1709288430 is 2024-03-01 10:20:30 in UTC, so the stored timestamp is read without a shift
    // for local time.
    EXPECT_NEAR(static_cast<LogRecordType*>(records.List()->At(0))->TimeValue()->AsDouble(), 1709288430.0, 0.001);
}

TEST_F(EventLog, AFailedReadStopsTheProgram)
{
    database->Execute("DROP TABLE Event;");
    // A failed record read throws, whereas a failed position read only turns into failure code 5.
    EXPECT_THROW(Invoke(21, Range(1, 2)), ProgramFailure);
}

TEST_F(EventLog, WithoutASourceThereAreNoRecordsAndNoPosition)
{
    log->SetSource("");
    EXPECT_EQ(FailureCode(Invoke(21, Range(1, 2))), 5u);
    EXPECT_EQ(FailureMessage(Invoke(40, Void())), "");
    EXPECT_EQ(FailureCode(Invoke(40, Void())), 5u);
}

TEST_F(EventLog, RolloversComeFromTheEntry)
{
    EXPECT_EQ(dynamic_cast<const UnsignedType&>(Invoke(37, Void())).Raw(), 77u);
    EXPECT_EQ(dynamic_cast<const UnsignedType&>(Invoke(560, Void())).Raw(), 5u);
}

TEST_F(EventLog, TheSourceRegisterOffersNoneAndTheSystem)
{
    auto* entry = new RegisterObj(0x40103, 22, 0x40100, QOString("SLC1 Log Source"), QOString("\"<system>\""));
    tree.AddEntry(entry);
    RH_SystemLogSourceRegister source(KYRPtr<RegisterObj*>(0x40103, tree.List()));
    // The empty text comes first and stands for no source, the same value the tests pass to
    // SetSource to turn the log off.
    EXPECT_EQ(source.Enumerations(), (std::vector<QOString>{QOString(), QOString("<system>")}));
}

TEST_F(EventLog, APositionIsPolledAndAFailedSourceWaitsForAFullCycle)
{
    testing::ManualClock clock;
    // This object is driven by hand through PollOnce, so each step is settled when the call
    // returns and no waiting is needed.
    PollPositionThread poll;
    poll.AddSource("<system>");
    AddEvents(1, 12);
    poll.PollOnce();
    EXPECT_EQ(poll.Position("<system>"), 13u);
    database->Execute("DROP TABLE EventID;");
    clock.Advance(5000);
    poll.PollOnce();
    EXPECT_THROW(poll.Position("<system>"), QOXmsg);
    database->Execute("CREATE TABLE EventID (ID INTEGER); INSERT INTO EventID (ID) VALUES (20);");
    clock.Advance(5000);
    poll.PollOnce();
    // The table is back with 20, but the source failed in the poll before and is passed over in
    // ordinary cycles. SourcesToPoll(false) therefore lists nothing, while true would include it.
    EXPECT_THROW(poll.Position("<system>"), QOXmsg);
    EXPECT_TRUE(poll.SourcesToPoll(false).empty());
    // Ten more minutes make the next poll a full cycle, which tries failed sources again and finds
    // 20 + 1 = 21.
    clock.Advance(600000);
    poll.PollOnce();
    EXPECT_EQ(poll.Position("<system>"), 21u);
    // A second user keeps the source when the first gives it up.
    poll.AddSource("<system>");
    poll.RemoveSource("<system>");
    EXPECT_EQ(poll.SourcesToPoll(true).size(), 1u);
    poll.RemoveSource("<system>");
    EXPECT_TRUE(poll.SourcesToPoll(true).empty());
    EXPECT_THROW(poll.Position("<system>"), QOXmsg);
}

} // namespace

namespace
{

TEST_F(EventLog, TheThreadPollsEveryFiveSecondsAndRetriesAFailedSourceInAFullCycle)
{
    // A thread of its own on the manual clock, with the fixture's register as its user.
    StopPollPositionThread();
    testing::ManualClock clock;
    // Giving the source up and choosing it again registers it anew after the stop. The manual
    // clock already exists, so the new thread counts its pauses on it.
    log->SetSource("");
    log->SetSource("<system>");
    PollPositionThread* poll = RunningPollPositionThread();
    ASSERT_NE(poll, nullptr);
    const auto position = [&] { return PositionOf(kLog); };
    AddEvents(1, 12);
    // The thread must be in its pause before the clock moves. Otherwise the step could pass before
    // the pause begins, and the poll would not come due.
    ASSERT_TRUE(testing::WaitUntilBlocked(poll->StopEvent()));
    // The thread pauses before its first poll, so one millisecond short of 5000 there is still no
    // position.
    clock.Advance(4999);
    EXPECT_EQ(position(), -5);
    clock.Advance(1);
    ASSERT_TRUE(testing::WaitUntil([&] { return position() == 13; }));
    // A failing read loses the position at once ...
    database->Execute("DROP TABLE EventID;");
    ASSERT_TRUE(testing::WaitUntilBlocked(poll->StopEvent()));
    clock.Advance(5000);
    ASSERT_TRUE(testing::WaitUntil([&] { return position() == -5; }));
    // ... and the source waits for the next full cycle, ten minutes after the last.
    database->Execute("CREATE TABLE EventID (ID INTEGER); INSERT INTO EventID (ID) VALUES (20);");
    ASSERT_TRUE(testing::WaitUntilBlocked(poll->StopEvent()));
    clock.Advance(5000);
    ASSERT_TRUE(testing::WaitUntilBlocked(poll->StopEvent()));
    EXPECT_EQ(position(), -5);
    // The first poll at 5000 was a full cycle. The clock now goes from 15000 to 605000, exactly
    // 600000 after it, and the retry needs more than that: it comes with the poll at 610000.
    clock.Advance(590000);
    ASSERT_TRUE(testing::WaitUntilBlocked(poll->StopEvent()));
    EXPECT_EQ(position(), -5) << "exactly ten minutes is not yet a full cycle";
    clock.Advance(5000);
    ASSERT_TRUE(testing::WaitUntil([&] { return position() == 21; }));
    // The stop ends the loop in its pause.
    StopPollPositionThread();
    // A timeout of 0 only looks at the event, so the thread must have finished by the time the
    // stop returned.
    EXPECT_EQ(WaitForSingleObject(poll->FinishedEvent(), 0), WAIT_OBJECT_0);
}

} // namespace

namespace
{

// Two registers share one polled source, which has to be counted by its users: it may go only when
// the last one leaves.
TEST_F(EventLog, TwoRegistersOnOneSourceKeepItPolledUntilBothChangeAway)
{
    StopPollPositionThread();
    testing::ManualClock clock;
    log->SetSource("");
    log->SetSource("<system>");
    constexpr uint32_t kOther = kLog + 1;
    auto* entry = new EventLogRegisterObj(kOther, 31, 0x40100, QOString("SLC2 Event Log"));
    entry->rollover = 77;
    tree.AddEntry(entry);
    auto* other = new RH_EventLogRegister(KYRPtr<RegisterObj*>(kOther, tree.List()));
    tree.Adopt(other);
    other->SetCutoff(100);
    other->SetDepth(1000);
    other->SetSource("<system>");
    PollPositionThread* poll = RunningPollPositionThread();
    ASSERT_NE(poll, nullptr);
    AddEvents(1, 12);
    ASSERT_TRUE(testing::WaitUntilBlocked(poll->StopEvent()));
    clock.Advance(5000);
    // One poll of the shared source serves both registers, so both show 13.
    ASSERT_TRUE(testing::WaitUntil([&] { return PositionOf(kLog) == 13 && PositionOf(kOther) == 13; }));
    // One changes away: the other's source is still polled.
    other->SetSource("");
    // The register that left loses its position at once, without waiting for a poll.
    EXPECT_EQ(PositionOf(kOther), -5);
    EXPECT_EQ(poll->SourcesToPoll(true), std::set<QOString>{QOString("<system>")});
    AddEvents(13, 14);
    ASSERT_TRUE(testing::WaitUntilBlocked(poll->StopEvent()));
    clock.Advance(5000);
    // The new last event 14 gives 15, which proves that polling went on for the remaining
    // register.
    ASSERT_TRUE(testing::WaitUntil([&] { return PositionOf(kLog) == 15; }));
    // Both away: nothing is polled.
    log->SetSource("");
    // No clock step is needed here: SetSource takes the source out directly.
    EXPECT_TRUE(poll->SourcesToPoll(true).empty());
    EXPECT_EQ(PositionOf(kLog), -5);
    StopPollPositionThread();
}

} // namespace
