/*
 * Tests a value type whose kind, once set, decides which setters and assignments it accepts and
 * how it prints. Most checks build a value with Made, fill it and compare the whole printed text,
 * tabs and line breaks included, so they pin the output format character by character. The others
 * cover the independence of copies, the release and renewal of a value's storage, and the limits
 * applied to long lists. Log records and schedules take their default time or date from the clock,
 * so the tests that depend on those set up a ManualClock first.
 */
#include "kyr/objects/HYPType.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <string>

#include "testing/ManualClock.h"

namespace
{

// Uses a new stream each time, because some forms of Print leave the number base of the stream
// changed.
std::string Printed(const HYPType& value, uint32_t indentation)
{
    std::ostringstream os;
    value.Print(os, indentation);
    return os.str();
}

// A new value counts as not available and would print that line first. Setting the flag here keeps
// the expected texts down to the value itself.
HYPType Made(uint32_t kind, bool available = true)
{
    HYPType value(kind);
    value.SetAvailable(available);
    return value;
}

TEST(HYPTypeTest, AssignmentFixesTheKindAndRefusesAnother)
{
    HYPType source = Made(HYPType::KindUnsigned);
    source.SetNumber(7);
    // A void target takes on the kind of the first value assigned to it, and from then on accepts
    // only that kind.
    HYPType target;
    EXPECT_EQ(HYPType::KindVoid, target.Kind());
    EXPECT_FALSE(target.Available());

    target = source;
    EXPECT_EQ(HYPType::KindUnsigned, target.Kind());
    EXPECT_EQ(7u, target.Number());
    EXPECT_TRUE(target.Available());

    HYPType other = Made(HYPType::KindSigned);
    other.SetSignedNumber(-3);
    // Caught by hand instead of with EXPECT_THROW so that the message can be compared as well.
    try {
        target = other;
        FAIL() << "assignment of another kind succeeded";
    } catch (const HYPType::BadAssignment& e) {
        EXPECT_EQ("HYP value of wrong type", e.Text());
    }
    // A refused assignment must leave kind and number as they were.
    EXPECT_EQ(HYPType::KindUnsigned, target.Kind());
    EXPECT_EQ(7u, target.Number());

    // Setters of another kind are refused the same way.
    EXPECT_THROW(target.SetDouble(1.0), HYPType::BadAssignment);
    EXPECT_THROW(target.SetEventSecondText("x"), HYPType::BadAssignment);
}

// Each case builds its value in a function, so the table can hold values of different kinds that
// need different setters. The what text names the case when a comparison fails.
TEST(HYPTypeTest, PrintsEachInlineKindAndTheStringForm)
{
    // Negating the NaN changes its sign, which only the printed text reveals, since a NaN compares
    // unequal to everything.
    const double negativeNan = -std::numeric_limits<double>::quiet_NaN();
    const struct
    {
        const char* what;
        std::function<HYPType()> make;
        uint32_t indentation;
        std::string expected;
    } cases[] = {
        {"not available unsigned",
         [] {
             HYPType v = Made(HYPType::KindUnsigned, false);
             // Setting a number does not make the value available, and an unavailable value still
             // prints its number after the "not available" line.
             v.SetNumber(7);
             return v;
         },
         1, "\tnot available\n\t(u)7\n"},
        {"void", [] { return Made(HYPType::KindVoid); }, 2, "\t\tvoid\n"},
        {"new value", [] { return HYPType(); }, 0, "not available\nvoid\n"},
        {"pointer",
         [] {
             HYPType v = Made(HYPType::KindPointer);
             v.SetNumber(12);
             return v;
         },
         0, "(p)12\n"},
        {"signed",
         [] {
             HYPType v = Made(HYPType::KindSigned);
             v.SetSignedNumber(-5);
             return v;
         },
         0, "(s)-5\n"},
        {"boolean",
         [] {
             HYPType v = Made(HYPType::KindBoolean);
             v.SetBoolean(true);
             return v;
         },
         0, "true\n"},
        {"false", [] { return Made(HYPType::KindBoolean); }, 1, "\tfalse\n"},
        {"float",
         [] {
             HYPType v = Made(HYPType::KindFloat);
             v.SetFloat(1.5f);
             return v;
         },
         0, "(f)1.5\n"},
        {"float infinity",
         [] {
             HYPType v = Made(HYPType::KindFloat);
             v.SetFloat(std::numeric_limits<float>::infinity());
             return v;
         },
         0, "(f)+INF\n"},
        {"double negative nan",
         [negativeNan] {
             HYPType v = Made(HYPType::KindDouble);
             v.SetDouble(negativeNan);
             return v;
         },
         0, "(d)-NAN\n"},
        {"long double negative infinity",
         [] {
             // The long double kind has no setter of its own here; it is filled through SetDouble
             // and differs in the printed letter.
             HYPType v = Made(HYPType::KindLongDouble);
             v.SetDouble(-std::numeric_limits<double>::infinity());
             return v;
         },
         0, "(l)-INF\n"},
        {"double",
         [] {
             HYPType v = Made(HYPType::KindDouble);
             v.SetDouble(-2.25);
             return v;
         },
         0, "(d)-2.25\n"},
        {"string",
         [] {
             // The number in angle brackets is the length of the text, so an empty string prints
             // as <0> and not as a blank line.
             HYPType v = Made(HYPType::KindString);
             *v.String() = "abc";
             return v;
         },
         1, "\t<3>abc\n"},
        {"empty string", [] { return Made(HYPType::KindString); }, 0, "<0>\n"},
        {"handle array",
         [] {
             HYPType v = Made(HYPType::KindHandleArray);
             v.HandleArray()->emplace_back(0x1a, "node.a");
             // Handle 0 prints as a plain 0 without the 0x prefix, and a handle without a node
             // name prints no @ part.
             v.HandleArray()->emplace_back(0);
             return v;
         },
         1, "\tHandleArray\n\t{\n\t\t0x1a@node.a\n\t\t0\n\t}\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, Printed(c.make(), c.indentation)) << c.what;
    }
}

TEST(HYPTypeTest, StringAndHandleFormsLeaveTheStreamSwitched)
{
    std::ostringstream os;
    HYPType text = Made(HYPType::KindString);
    *text.String() = std::string(12, 'x').c_str();
    // The stream arrives in hex, yet the length must read <12> and not <c>. Print switches to
    // decimal and does not switch back, so the 255 that follows comes out as 255.
    os << std::hex;
    text.Print(os, 0);
    os << 255;
    EXPECT_EQ("<12>xxxxxxxxxxxx\n255", os.str());

    std::ostringstream hex;
    HYPType handles = Made(HYPType::KindHandleArray);
    handles.HandleArray()->emplace_back(16);
    // The opposite case: the handles switch a decimal stream to hex, and 255 then prints as ff.
    // Code that writes to the same stream after Print has to set the base it wants.
    handles.Print(hex, 0);
    hex << 255;
    EXPECT_EQ("HandleArray\n{\n\t0x10\n}\nff", hex.str());
}

TEST(HYPTypeTest, EventAndEventLogRecordForms)
{
    testing::ManualClock clock; // 2024-01-01 00:00:00 UTC
    HYPType event = Made(HYPType::KindEvent);
    event.Event()->firstByte = 3;
    // The two bytes print as numbers, not as characters, and 200 shows that the upper half of the
    // range does not turn negative.
    event.Event()->secondByte = 200;
    event.SetEventFirstHandle(CompleteObjectHandle(0x20, "a.b"));
    event.Event()->firstText = "up";
    event.SetEventSecondHandle(CompleteObjectHandle(0x21));
    event.SetEventSecondText("down");
    EXPECT_EQ("\tEvent\n\t{\n\t\t3\n\t\t200\n\t\t0x20@a.b\n\t\t<2>up\n\t\t0x21\n\t\t<4>down\n\t}\n", Printed(event, 1));

    HYPType empty = Made(HYPType::KindEventLog);
    EXPECT_EQ("EventLog\n{\n\tArrayLogRecord\n\t{\n\t\t0\n\t\t0\n\t\t0\n\t}\n\tAlarmTable\n\t{\n\t}\n}\n",
              Printed(empty, 0));

    HYPType log = Made(HYPType::KindEventLog);
    HYPLogArrayRecord& array = log.EventLog()->logArray;
    array.second = 9;
    // Sets the first number, copies the second into the third (here 9) and empties the records. It
    // must therefore run after second is set and before any record is added.
    log.SetLogArrayFirst(2);
    EXPECT_EQ(2u, array.first);
    EXPECT_EQ(9u, array.third);
    HYPLogRecord record;
    // A new record is stamped with the clock's time in Unix seconds; 1704067200 is midnight UTC on
    // 1 January 2024.
    EXPECT_EQ(1704067200, record.time);
    record.recordNumber = 5;
    HYPType reading = Made(HYPType::KindUnsigned);
    reading.SetNumber(42);
    record.values.push_back(reading);
    array.records.push_back(record);
    // The printed order differs from the order of the initialiser: the third item comes before the
    // second, so {0x10, 8, 3, 4} prints as 0x10, 3, 8, 4. Alarms stay in the order of their first
    // insertion, so 0x30 is listed ahead of 0x10.
    log.EventLog()->alarms.Insert({CompleteObjectHandle(0x30), 7, 1, 2});
    log.EventLog()->alarms.Insert({CompleteObjectHandle(0x10), 8, 3, 4});
    // The same handle again replaces the first alarm in its place.
    log.EventLog()->alarms.Insert({CompleteObjectHandle(0x30), 6, 5, 6});
    EXPECT_EQ("EventLog\n{\n"
              "\tArrayLogRecord\n\t{\n\t\t2\n\t\t9\n\t\t9\n"
              "\t\tLogRecord\n\t\t{\n\t\t\t5\n\t\t\t1704067200\n\t\t\t(u)42\n\t\t}\n"
              "\t}\n"
              "\tAlarmTable\n\t{\n"
              "\t\tAlarm\n\t\t{\n\t\t\t0x30\n\t\t\t5\n\t\t\t6\n\t\t\t6\n\t\t}\n"
              "\t\tAlarm\n\t\t{\n\t\t\t0x10\n\t\t\t3\n\t\t\t8\n\t\t\t4\n\t\t}\n"
              "\t}\n}\n",
              Printed(log, 0));
}

// Rebuilds the layout of a number block on its own, so the long expected texts need not be spelled
// out. Every entry is followed by two spaces, the last one on a line too.
std::string EntryBlock(const char* title, size_t count, const char* entry)
{
    std::string s = "\t" + std::string(title) + "\n\t{";
    for (size_t i = 0; i < count; ++i) {
        // A new line starts before entries 0, 5, 10 and so on, which gives 146 lines for 730
        // entries and 12 for 60. With a count of 0 only the braces remain.
        if (i % 5 == 0) {
            s += "\n\t\t";
        }
        s += entry;
        s += "  ";
    }
    return s + "\n\t}\n";
}

TEST(HYPTypeTest, NewScheduleStartsOnTheClocksLocalDateAndPrintsEveryBlock)
{
    // Noon UTC, so the local date is 15 March 2024 in any zone within twelve hours.
    testing::ManualClock clock(testing::ManualClock::kDefaultStartTick, 133549776000000000ull);
    const HYPType schedule = Made(HYPType::KindSchedule);
    ASSERT_NE(nullptr, schedule.Schedule());
    // Activities are printed up to this count, so their block is empty, whereas the calendar,
    // profiles and labels are printed at their full length even when unset.
    EXPECT_EQ(0u, schedule.Schedule()->activityCount);

    std::string expected = "Schedule\n{\n\tStartDate\n\t{\n\t\t2024\n\t\t3\n\t\t15\n\t}\n";
    expected += EntryBlock("Calendar", 730, "ffffffff");
    expected += EntryBlock("Profiles", 60, "ffffffff");
    expected += "\tActivities\n\t{\n\t}\n";
    expected += "\tProfileLabels\n\t{\n";
    for (int i = 0; i < 120; ++i) {
        expected += "\t\t<0>\n";
    }
    expected += "\t}\n}\n";
    const std::string printed = Printed(schedule, 0);
    EXPECT_EQ(expected, printed);
    // 146 calendar lines of five entries.
    const size_t calendar = printed.find("\tCalendar\n");
    const size_t profiles = printed.find("\tProfiles\n");
    size_t fullLines = 0;
    // Neighbouring matches share a line break, as the pattern begins and ends with one. The search
    // therefore resumes one character after the last match; skipping the whole match would miss
    // every second line. The profiles look the same, so their heading marks the end, and npos also
    // stops the loop because it is larger than any position.
    for (size_t at = printed.find("\n\t\tffffffff  ffffffff  ffffffff  ffffffff  ffffffff  \n", calendar);
         at < profiles; at = printed.find("\n\t\tffffffff  ffffffff  ffffffff  ffffffff  ffffffff  \n", at + 1)) {
        ++fullLines;
    }
    EXPECT_EQ(146u, fullLines);
}

TEST(HYPTypeTest, ScheduleFromPartsCutsOverlongListsAndKeepsTheRest)
{
    testing::ManualClock clock;
    // Each of the long lists exceeds its limit: 3000 activities are cut to 2400, 130 labels to 120
    // and 61 profiles to 60. The calendar gets just two entries, and the rest must keep the unset
    // mark 0xFFFFFFFF.
    const std::vector<uint32_t> activities(3000, 7);
    std::vector<QOString> labels(130, QOString("L"));
    const HYPScheduleRecord schedule(2000, 1, 1, {1, 2}, std::vector<uint32_t>(61, 3), labels, activities);
    // The start date is kept as a Julian day number; 1 January 2000 is day 2451545.
    EXPECT_EQ(2451545u, schedule.startDate);
    EXPECT_EQ(1u, schedule.calendar[0]);
    EXPECT_EQ(2u, schedule.calendar[1]);
    EXPECT_EQ(0xFFFFFFFFu, schedule.calendar[2]);
    EXPECT_EQ(3u, schedule.profiles[59]);
    EXPECT_EQ("L", schedule.labels[119]);
    EXPECT_EQ(2400u, schedule.activityCount);

    const HYPScheduleRecord few(2024, 2, 29, {}, {}, {QOString("a")}, {5, 6});
    EXPECT_EQ("a", few.labels[0]);
    EXPECT_TRUE(few.labels[1].IsEmpty());
    EXPECT_EQ(2u, few.activityCount);
}

TEST(HYPTypeTest, CopiesNeverShareRecords)
{
    testing::ManualClock clock;
    const struct
    {
        uint32_t kind;
        // Makes one visible change to a value of this kind, and changed tells whether a value
        // shows that change.
        std::function<void(HYPType&)> change;
        std::function<bool(const HYPType&)> changed;
    } cases[] = {
        {HYPType::KindString, [](HYPType& v) { *v.String() = "changed"; },
         [](const HYPType& v) { return *v.String() == "changed"; }},
        {HYPType::KindDouble, [](HYPType& v) { v.SetDouble(9.0); }, [](const HYPType& v) { return v.Double() == 9.0; }},
        {HYPType::KindHandleArray, [](HYPType& v) { v.HandleArray()->emplace_back(5); },
         [](const HYPType& v) { return !v.HandleArray()->empty(); }},
        {HYPType::KindEvent, [](HYPType& v) { v.SetEventSecondText("t"); },
         [](const HYPType& v) { return v.Event()->secondText == "t"; }},
        {HYPType::KindLogArray, [](HYPType& v) { v.LogArray()->records.emplace_back(); },
         [](const HYPType& v) { return !v.LogArray()->records.empty(); }},
        {HYPType::KindEventLog,
         [](HYPType& v) {
             v.EventLog()->alarms.Insert({CompleteObjectHandle(1), 1, 1, 1});
         },
         [](const HYPType& v) { return v.EventLog()->alarms.Entries() != 0; }},
        {HYPType::KindSchedule, [](HYPType& v) { v.Schedule()->labels[3] = "x"; },
         [](const HYPType& v) { return v.Schedule()->labels[3] == "x"; }},
    };
    for (const auto& c : cases) {
        HYPType original = Made(c.kind);
        HYPType copy(original);
        HYPType assigned;
        assigned = original;
        // Both the constructed copy and the assigned one are changed before the original is
        // examined, so storage shared through either route would show up there.
        c.change(copy);
        c.change(assigned);
        EXPECT_TRUE(c.changed(copy)) << c.kind;
        EXPECT_FALSE(c.changed(original)) << c.kind;
        // A log record's values are copied element by element too.
        EXPECT_EQ(c.kind, assigned.Kind());
    }

    // Goes one level deeper: a string inside a record inside a log array must be copied as well,
    // not just the outer array.
    HYPType log = Made(HYPType::KindLogArray);
    log.LogArray()->records.emplace_back();
    log.LogArray()->records[0].values.push_back(Made(HYPType::KindString));
    HYPType logCopy(log);
    *logCopy.LogArray()->records[0].values.front().String() = "y";
    EXPECT_TRUE(log.LogArray()->records[0].values.front().String()->IsEmpty());
}

TEST(HYPTypeTest, LogArraySetterEmptiesAndReservesWithinBounds)
{
    testing::ManualClock clock;
    HYPType log = Made(HYPType::KindLogArray);
    // This reference is read again after the setter has run, so the setter has to refill the
    // existing record instead of allocating another.
    HYPLogArrayRecord& array = *log.LogArray();
    array.records.resize(3);
    array.second = 4;
    // The huge number is stored as given, but the memory set aside for records must stay within
    // 4096 entries. The three old records are dropped.
    log.SetLogArrayFirst(4000000000u);
    EXPECT_TRUE(array.records.empty());
    EXPECT_EQ(4000000000u, array.first);
    EXPECT_EQ(4u, array.third);
    EXPECT_LE(array.records.capacity(), 4096u);
    EXPECT_GE(array.records.capacity(), 11u);

    log.SetLogArrayFirst(100);
    EXPECT_GE(array.records.capacity(), 100u);

    HYPType number = Made(HYPType::KindUnsigned);
    EXPECT_THROW(number.SetLogArrayFirst(1), HYPType::BadAssignment);
}

TEST(HYPTypeTest, ReleaseKeepsTheKindAndAllocateMakesAFreshRecord)
{
    HYPType text = Made(HYPType::KindString);
    *text.String() = "abc";
    // Release gives up the string but not the kind. Until Allocate is called String() returns
    // null, and Print must cope with that by writing the same <0> as for an empty string.
    text.Release();
    EXPECT_EQ(HYPType::KindString, text.Kind());
    EXPECT_EQ(nullptr, text.String());
    EXPECT_EQ("<0>\n", Printed(text, 0));
    // The new string starts empty; the released "abc" must not come back.
    text.Allocate();
    ASSERT_NE(nullptr, text.String());
    EXPECT_TRUE(text.String()->IsEmpty());
}

} // namespace
