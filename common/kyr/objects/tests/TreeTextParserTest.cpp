/*
 * Checks ParseTreeText, which reads the text form of an object tree into an ObjList, from refusals
 * and warnings through field values to a full write and read cycle. The parsing tests join kRev,
 * Head and Reg into an input, pass it to Load and fetch the objects by handle through Object.
 * Expected messages contain line numbers that follow from how many lines these helpers produce, so
 * changing a line feed in a helper shifts them. The last two tests start from objects built by
 * hand: WriteTree prints them, Load reads the text back, and printing again must give the same
 * text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "kyr/objects/HYPType.h"
#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "kyr/objects/TreeTextParser.h"

namespace
{

// Result of one load. The tests keep it in a named variable for as long as they use pointers found
// through its list.
struct Loaded
{
    bool ok = false;
    std::string messages;
    // Held by pointer so that the list keeps its address when Loaded is returned;
    // HeadAndModuleFields compares that address with the objectList of a parsed object.
    std::unique_ptr<ObjList> list = std::make_unique<ObjList>();
};

// The two results are independent: messages can hold a warning for an accepted text and can be
// empty for a refused one. NotQuotable is not caught here, so it reaches the calling test.
Loaded Load(const std::string& text)
{
    std::istringstream in(text);
    std::ostringstream messages;
    Loaded result;
    result.ok = ParseTreeText(in, messages, *result.list);
    result.messages = messages.str();
    return result;
}

std::string Head(const char* keyword, const char* handle, const char* className, const char* name = "<1>R")
{
    return std::string(keyword) + "\n" + handle + "\nclassid = " + className + "\nparent = 0x5\nname = " + name + "\n";
}

// With empty fields this is exactly five lines long, a count the expected line numbers depend on.
std::string Reg(const std::string& fields, const char* handle = "0x20")
{
    return Head("saved_as_Register", handle, "Numeric_Register") + fields;
}

// A load without this line still succeeds but reports a warning, which would break the tests that
// want empty messages.
const std::string kRev = "REVISION = 1005\n";

// The cast gives null when the object is not a T, so a lookup checks the type chosen by the parser
// as well as the handle. Some tests use this on purpose and expect null for a neighbouring class.
template <typename T>
const T* Object(const Loaded& loaded, uint32_t handle)
{
    const KYRObj* object = loaded.list->Find(handle);
    return dynamic_cast<const T*>(object);
}

TEST(TreeTextParserTest, RefusedTextsAndTheirMessages)
{
    const std::string nestedModules = [] {
        std::string text = kRev;
        for (int i = 0; i < 100; ++i) {
            text += Head("saved_as_Module", "0x10", "Counter_Module") + "outputs = {\n";
        }
        return text;
    }();
    const std::string nestedLogs = [] {
        std::string text = kRev + Reg("value = {\n");
        for (int i = 0; i < 100; ++i) {
            text += "ArrayLogRecord { 1 2 3 LogRecord { 1 2\n";
        }
        return text;
    }();
    const struct
    {
        // Several cases are about order, not spelling: REVISION must follow tree_revision,
        // setupcount must come before state, an array register needs depth before rollover, and a
        // second inputclasses is refused. A # opens a comment only at the start of a line, so a
        // blank before it makes it an error.
        std::string text;
        // Size problems have their own wording. The token buffer and the parser stack each name
        // their overflow, while grammar mistakes share the syntax error text.
        std::string messages;
    } cases[] = {
        {"$\n", "Syntax error on line 1\n"},
        {"", "Syntax error on line 1\n"},
        {kRev + "$\n", "Syntax error on line 2\n"},
        {"tree_revision = <1>r\n" + Reg(""), "Syntax error on line 2\n"},
        {"REVISION\n1005\n" + Reg(""), "Syntax error on line 2\n"},
        {kRev + Reg("") + Reg("valeu = \"1\"\n", "0x21") + Reg("", "0x22"), "Syntax error on line 12\n"},
        {kRev + Reg("value = {\n(f) 1\n}\n"), "Syntax error on line 8\n"},
        {kRev + Reg("value = {\n(u) 1.0\n}\n"), "Syntax error on line 8\n"},
        {kRev + Reg("time = 1.5\n"), "Syntax error on line 7\n"},
        {kRev + "saved_as_KYR\n0x2\nclassid = KYR\nparent = 0\n", "Syntax error on line 6\n"},
        {kRev + Head("saved_as_ArrayRegister", "0x20", "Array_Register") + "rollover = 1\n",
         "Syntax error on line 7\n"},
        {kRev + Head("saved_as_Module", "0x10", "Counter_Module") + "state = 1\nsetupcount = 0\n",
         "Syntax error on line 7\n"},
        {kRev + Head("saved_as_Module", "0x10", "Counter_Module") +
             "setupcount = 0\nstate = 1\ninputclasses = { }\ninputclasses = { }\n",
         "Syntax error on line 10\n"},
        {kRev + Reg("value = {\nSchedule { StartDate { 2020 1 1 } Calendar { } }\n}\n"), "Syntax error on line 8\n"},
        {kRev + Reg("") + " #", "Syntax error on line 7\n"},
        {kRev + Reg("") + "@x", "Syntax error on line 7\n"},
        {kRev + "saved_as_KYR\n0x2\nclassid = EN50160_Modul\n", "Syntax error on line 4\n"},
        {kRev + Reg("") + std::string(1100, 'a'), "Token buffer overflow on line 7\n"},
        {nestedModules, "Parser stack overflow on line 116\n"},
        {nestedLogs, "Parser stack overflow on line 22\n"},
    };
    for (const auto& c : cases) {
        const Loaded loaded = Load(c.text);
        // The text is added to the failure output because the loop runs on after a mismatch, and
        // the case could not be identified otherwise.
        EXPECT_FALSE(loaded.ok) << c.text;
        EXPECT_EQ(c.messages, loaded.messages) << c.text;
    }
}

// Going past a list limit makes the load fail with no message at all, unlike a syntax error. The
// limits are tried at the last accepted length and one beyond it: 730 and 731 days, 60 and 61
// profiles, 2400 and 2401 activities, 120 and 121 labels.
TEST(TreeTextParserTest, ListLimitsFailQuietly)
{
    // Builds a register whose value is a schedule with lists of the given lengths. Each list
    // repeats its own value, 1 for days, 2 for profiles, 3 for activities and L for labels, so an
    // entry stored in the wrong list would show.
    auto schedule = [](int days, int profiles, int activities, int labels) {
        std::string text = kRev + Reg("value = {\nSchedule {\nStartDate { 2024 2 29 }\nCalendar {");
        for (int i = 0; i < days; ++i) {
            text += " 1";
        }
        text += " }\nProfiles {";
        for (int i = 0; i < profiles; ++i) {
            text += " 2";
        }
        text += " }\nActivities {";
        for (int i = 0; i < activities; ++i) {
            text += " 3";
        }
        text += " }\nProfileLabels {";
        for (int i = 0; i < labels; ++i) {
            text += " \"L\"";
        }
        return text + " }\n}\n}\n";
    };
    // The number after the equals sign is the option's index in the list. Index 65535 is the
    // highest accepted, and a single option there makes the list 65536 entries long, as the end of
    // the test checks.
    auto enumeration = [](uint32_t position) {
        return kRev + Head("saved_as_EnumeratedRegister", "0x20", "Enumerated_Register") +
               "enumoptions = {\"a\" = " + std::to_string(position) + " }\n";
    };
    const struct
    {
        std::string text;
        bool ok;
    } cases[] = {
        {schedule(730, 60, 2400, 120), true},
        {schedule(731, 1, 0, 1), false},
        {schedule(1, 61, 0, 1), false},
        {schedule(1, 1, 2401, 1), false},
        {schedule(1, 1, 0, 121), false},
        {enumeration(65535), true},
        {enumeration(65536), false},
        {kRev + Head("saved_as_EnumeratedRegister", "0x20", "Enumerated_Register") + "enumoptions = {\"a\" = -1 }\n",
         false},
    };
    for (const auto& c : cases) {
        const Loaded loaded = Load(c.text);
        // Cut to 200 characters because the largest schedule text has thousands of entries.
        EXPECT_EQ(c.ok, loaded.ok) << c.text.substr(0, 200);
        EXPECT_EQ("", loaded.messages);
    }
    // Loads the largest accepted schedule once more to see that the last slots are really filled,
    // index 729 of the calendar and 119 of the labels, and not just that the load passed.
    const Loaded full = Load(schedule(730, 60, 2400, 120));
    const HYPScheduleRecord* record = Object<RegisterObj>(full, 0x20)->hypValue->Schedule();
    EXPECT_EQ(2400u, record->activityCount);
    EXPECT_EQ(1u, record->calendar[729]);
    EXPECT_EQ("L", record->labels[119]);
    const Loaded large = Load(enumeration(65535));
    EXPECT_EQ(65536u, Object<EnumObj>(large, 0x20)->enumerations->size());
}

// What fills the parser stack is depth, not length: a few modules inside one another load, and so
// does a very long row of separate registers.
TEST(TreeTextParserTest, NestingWithinTheStackAndFlatLists)
{
    std::string nested = kRev;
    for (int i = 0; i < 5; ++i) {
        // The decimal loop value is pasted after 0x, so the handles are 0x10 to 0x14 as written,
        // which are 16 to 20 as numbers.
        nested += Head("saved_as_Module", ("0x" + std::to_string(10 + i)).c_str(), "Counter_Module") + "outputs = {\n";
    }
    // Goes into the outputs of the innermost module, 0x14. The loop below then closes the modules
    // from the inside out, each with the setupcount and state that follow its outputs.
    nested += Reg("", "0x99");
    for (int i = 0; i < 5; ++i) {
        nested += "}\nsetupcount = 0\nstate = 1\n";
    }
    const Loaded five = Load(nested);
    EXPECT_TRUE(five.ok) << five.messages;
    // Five modules and one register. Nested objects enter the list under their own handles, and
    // the enclosing module keeps just the handle of its direct child, so 0x13 lists 0x14 but not
    // 0x99.
    EXPECT_EQ(6u, five.list->Entries());
    EXPECT_EQ((std::vector<uint32_t>{0x99}), *Object<ModuleObj>(five, 0x14)->outputs);
    EXPECT_EQ((std::vector<uint32_t>{0x14}), *Object<ModuleObj>(five, 0x13)->outputs);

    // Finished objects must not stay on the parser stack, or 20000 of them would overflow it.
    // Writing each object on one line also shows that the line feeds between fields are optional
    // and that classid takes a plain number.
    std::string flat = kRev;
    for (int i = 1; i <= 20000; ++i) {
        flat += "saved_as_Register " + std::to_string(i) + " classid = 23 parent = 0 name = \"r\"\n";
    }
    const Loaded many = Load(flat + "$\n");
    EXPECT_TRUE(many.ok);
    EXPECT_EQ(20000u, many.list->Entries());
}

// These texts load successfully yet leave a message. The line suffix is added even after a message
// that ends in its own line feed, which is why it appears on a separate line.
TEST(TreeTextParserTest, WarningsAndDuplicates)
{
    const std::string module = Head("saved_as_Module", "0x10", "Counter_Module") + "outputs = {\n" +
                               Reg("value = \"2\"\n", "0x20") + "}\nsetupcount = 0\nstate = 1\n";
    const struct
    {
        std::string text;
        std::string messages;
    } cases[] = {
        {"REVISION = 1004\n" + Reg("") + "$\n",
         "\nDAT PARSER WARNING: Wrong revision, got 1004, expected 1005.\n on line 1\n"},
        {Reg("") + "\n\n", "\nDAT PARSER WARNING: No revision number in file\n on line 8\n"},
        {kRev + Reg("value = \"1\"\n") + module + "$\n", "\nDuplicate definition for handle: 32\n on line 20\n"},
        {kRev + Reg("", "0x80000000") + Reg("", "0x80000000") + "$",
         "\nDuplicate definition for handle: -2147483648\n on line 12\n"},
    };
    for (const auto& c : cases) {
        const Loaded loaded = Load(c.text);
        EXPECT_TRUE(loaded.ok) << c.text;
        EXPECT_EQ(c.messages, loaded.messages) << c.text;
    }
    // The first definition wins: the value 1 stays and the nested register with 2 is dropped. The
    // module still lists 0x20, which now leads to the earlier object.
    const Loaded dup = Load(cases[2].text);
    EXPECT_EQ("1", *Object<RegisterObj>(dup, 0x20)->valueText);
    EXPECT_EQ((std::vector<uint32_t>{0x20}), *Object<ModuleObj>(dup, 0x10)->outputs);
}

// The manager has its optional fields filled in, while the module and the plain object leave many
// out, so both states can be checked. A repeated label replaces the earlier one, hence L2.
TEST(TreeTextParserTest, HeadAndModuleFields)
{
    // Fields may share a line, but a handle qualifier runs on to the line feed. The input
    // 0x21@node a } therefore takes the brace into its qualifier, and the list goes on with 0x22
    // on the next line. Text after the $ is not parsed.
    const std::string text = "# comment\ntree_revision = <5>rev 1\n" + kRev +
                             "saved_as_Manager 0x2 classid = Manager_Module parent = 0 name = \"a\\\"b\"\n"
                             "label = <2>L1 comment = <2>c1 label = <2>L2\n"
                             "descriptors = { \"d\" 7 \"d\" }\n"
                             "securitylevels = { KYR_read_class 3 77777 2 KYR_read_class 4 }\n"
                             "inputs = { 0x21@node a }\n0x22 }\n"
                             "outputs = { } setupcount = 9 updatecount = 8 update_period = \"15 min\" state = 2\n"
                             "inputnames = { \"in\" 5 }\n"
                             "inputclasses = { { } { Counter_Module } { start_range = 2 end_range = 4 "
                             "input_type = extended_only 23 Numeric_Register } }\n"
                             "managedclass = Counter_Module aggregate_setup_counter = 6 collective_state = -1 "
                             "capacity = 12\n"
                             "saved_as_Module 0x3 classid = EN50160_Module parent = 2 name = <1>m\n"
                             "setupcount = 0 state = 0 managedclass = 520\n"
                             "saved_as_KYR 0x4 classid = 1 parent = 2 name = \"k\"\n$ ignored";
    const Loaded loaded = Load(text);
    ASSERT_TRUE(loaded.ok) << loaded.messages;
    EXPECT_EQ("", loaded.messages);
    EXPECT_EQ("rev 1", loaded.list->TreeRevision());
    const ManagerObj* manager = Object<ManagerObj>(loaded, 2);
    ASSERT_NE(nullptr, manager);
    EXPECT_EQ(2000u, manager->classId);
    // A name keeps its escapes: the backslash before the inner quote is still there, whereas the
    // value text of a register is unescaped.
    EXPECT_EQ("a\\\"b", manager->name);
    EXPECT_EQ("L2", manager->LabelOrName());
    EXPECT_EQ("c1", *manager->comment);
    // A bare number among the descriptors is stored as text, here 7.
    EXPECT_EQ((Descriptors{"d", "7", "d"}), *manager->descriptors);
    // Equal texts of one load share their storage.
    EXPECT_EQ((*manager->descriptors)[0].Data(), (*manager->descriptors)[2].Data());
    // KYR_read_class is method 1. Its second entry overwrites level 3 with 4 instead of adding
    // one, so two entries remain. 77777 shows that a plain number is accepted for a method too.
    EXPECT_EQ(4u, manager->HasSecurityLevel(1));
    EXPECT_EQ(2u, manager->HasSecurityLevel(77777));
    EXPECT_EQ(2u, manager->securityLevels->Entries());
    ASSERT_EQ(2u, manager->inputs->size());
    EXPECT_EQ(CompleteObjectHandle(0x21, "node a }"), (*manager->inputs)[0]);
    EXPECT_EQ(CompleteObjectHandle(0x22), (*manager->inputs)[1]);
    // Empty braces give an empty vector, while a list the text leaves out, such as setups, stays
    // null. Code that reads a module has to handle both.
    EXPECT_TRUE(manager->outputs->empty());
    EXPECT_EQ(nullptr, manager->setups);
    EXPECT_EQ(9u, manager->setupCount);
    EXPECT_EQ(8u, manager->updateCount);
    EXPECT_EQ("15 min", *manager->updatePeriod);
    // The field is a flag: the 2 in the text reads as true.
    EXPECT_TRUE(manager->state);
    EXPECT_EQ((std::vector<QOString>{"in", "5"}), *manager->inputNames);
    ASSERT_EQ(3u, manager->inputClasses->Entries());
    // An entry is stored flat as start, end, input type and then the class numbers. Without a
    // range, start and end are 1. The type is 0 for the empty entry, 1 for a class with no
    // input_type and 3 for extended_only, so the last entry becomes 2, 4, 3, 23, 23.
    EXPECT_EQ((std::vector<uint32_t>{1, 1, 0}), (*manager->inputClasses)[0]);
    EXPECT_EQ((std::vector<uint32_t>{1, 1, 1, 520}), (*manager->inputClasses)[1]);
    EXPECT_EQ((std::vector<uint32_t>{2, 4, 3, 23, 23}), (*manager->inputClasses)[2]);
    EXPECT_EQ(520u, manager->managedClass);
    EXPECT_EQ(6u, manager->aggregateSetupCounter);
    EXPECT_EQ(-1, manager->collectiveState);
    EXPECT_EQ(12u, manager->capacity);
    EXPECT_EQ(loaded.list.get(), manager->objectList);

    const ModuleObj* module = Object<ModuleObj>(loaded, 3);
    ASSERT_NE(nullptr, module);
    // The keyword decides the type. This saved_as_Module has a managedclass field, which is
    // accepted, but the object does not become a ManagerObj.
    EXPECT_EQ(nullptr, dynamic_cast<const ManagerObj*>(module));
    EXPECT_EQ(576u, module->classId);
    EXPECT_EQ("m", module->LabelOrName());
    EXPECT_EQ(nullptr, module->outputs);
    EXPECT_EQ(nullptr, module->inputClasses);
    EXPECT_FALSE(module->state);
    const KYRObj* object = loaded.list->Find(4);
    ASSERT_NE(nullptr, object);
    EXPECT_EQ("KYRObj", object->ClassName());
    EXPECT_EQ(nullptr, object->descriptors);
}

// Loads registers of several kinds from one text, so that each keyword can be matched with the
// class it creates and the fields that class adds.
TEST(TreeTextParserTest, RegisterKinds)
{
    const std::string text =
        kRev + Reg("value = \"ab\"\n\"c\\\\\\\"d\"\ntime = 0xFFFFFFFF\n", "0x20") + Reg("value = { }\n", "0x21") +
        Head("saved_as_CalendarRegister", "0x22", "Calendar_Register") +
        "calendar_value = \"c\\n\" \"v\" profile_names = \"n\" ProfileLabels = \"l\" activity_depth = 7\n" +
        Head("saved_as_EventLogRegister", "0x23", "EventLog_Register") +
        "depth = 10 rollover = 1 position = 2 alarm_rollover = 3\n" +
        Head("saved_as_NumericBoundedRegister", "0x24", "NumericBounded_Register") + "boundsoptions = { -5 2.5e1 }\n" +
        Head("saved_as_NumericBoundedRegister", "0x25", "NumericBounded_Register") + "boundsoptions = { }\n" +
        Head("saved_as_EnumeratedRegister", "0x26", "Enumerated_Register") +
        "enumoptions = {\"Off\" = 0, \"On\" = 2 \"Mid\" = 1 \"Top\" = 1 }\n" +
        Head("saved_as_BooleanRegister", "0x27", "Boolean_Register") +
        "boolnames = {<4>Open void} booloptions = {void \"shut\"}\n" +
        Head("saved_as_AddressRegister", "0x28", "Address_Register") +
        "allowedclasses = { 1 20 1 Counter_Module 12345 }\n" +
        Head("saved_as_ArrayRegister", "0x29", "Array_Register") + "depth = 16 rollover = 0\n" +
        Head("saved_as_LogRegister", "0x2a", "Log_Register") + "value = \"x\" depth = 1 rollover = 2 position = 3\n";
    const Loaded loaded = Load(text);
    ASSERT_TRUE(loaded.ok) << loaded.messages;

    const RegisterObj* plain = Object<RegisterObj>(loaded, 0x20);
    EXPECT_EQ("RegisterObj", plain->ClassName());
    // Adjacent quoted pieces are joined with nothing between them and unescaped. The second piece
    // is c\\\"d in the input, whose two escapes yield a backslash and a quote.
    EXPECT_EQ("abc\\\"d", *plain->valueText);
    EXPECT_EQ(0xFFFFFFFFu, plain->time);
    EXPECT_EQ("R", plain->LabelOrName());
    const RegisterObj* empty = Object<RegisterObj>(loaded, 0x21);
    // Empty braces are accepted as a value but set neither the text nor the typed value, and a
    // missing time reads as 0.
    EXPECT_EQ(nullptr, empty->valueText);
    EXPECT_EQ(nullptr, empty->hypValue);
    EXPECT_EQ(0u, empty->time);

    const CalendarObj* calendar = Object<CalendarObj>(loaded, 0x22);
    // The pieces c\n and v are joined, and the escape in the first becomes a real line feed.
    EXPECT_EQ("c\nv", *calendar->calendarValue);
    EXPECT_EQ(nullptr, calendar->profileValue);
    EXPECT_EQ("n", *calendar->profileNames);
    EXPECT_EQ("l", *calendar->profileLabels);
    EXPECT_EQ(7u, calendar->activityDepth);

    const EventLogRegisterObj* log = Object<EventLogRegisterObj>(loaded, 0x23);
    EXPECT_EQ(10u, log->depth);
    EXPECT_EQ(1u, log->rollover);
    EXPECT_EQ(2u, log->position);
    EXPECT_EQ(3u, log->alarmRollover);

    EXPECT_EQ((std::vector<double>{-5.0, 25.0}), *Object<BoundedObj>(loaded, 0x24)->bounds);
    EXPECT_TRUE(Object<BoundedObj>(loaded, 0x25)->bounds->empty());
    // The number is a place, not a sort order. Off goes to 0 and On to 2, while Mid at 1 is
    // replaced by Top, the later option for the same place.
    EXPECT_EQ((Enumerations{"Off", "Top", "On"}), *Object<EnumObj>(loaded, 0x26)->enumerations);
    const BoolObj* boolean = Object<BoolObj>(loaded, 0x27);
    // Both pairs are written on first, then off, and void leaves its side null. boolnames fills
    // the names and booloptions the labels, independently of each other.
    EXPECT_EQ("Open", *boolean->onName);
    EXPECT_EQ(nullptr, boolean->offName);
    EXPECT_EQ(nullptr, boolean->onLabel);
    EXPECT_EQ("shut", *boolean->offLabel);
    // Kept in the order written, repeated 1 included. A class name turns into its number, so
    // Counter_Module is stored as 520.
    EXPECT_EQ((std::vector<uint32_t>{1, 20, 1, 520, 12345}), *Object<AddressRegisterObj>(loaded, 0x28)->allowedClasses);
    EXPECT_EQ(16u, Object<ArrayRegisterObj>(loaded, 0x29)->depth);
    // An array register also has a depth and a rollover, but it is not a kind of LogRegisterObj.
    EXPECT_EQ(nullptr, dynamic_cast<const LogRegisterObj*>(loaded.list->Find(0x29)));
    const LogRegisterObj* plainLog = Object<LogRegisterObj>(loaded, 0x2a);
    EXPECT_EQ("x", *plainLog->valueText);
    EXPECT_EQ(3u, plainLog->position);
}

// Wraps each value in braces as a register value, so the result must land in hypValue and leave
// valueText null. A quoted text inside braces keeps its escapes, so a\tb is accepted here although
// the same text as a plain quoted value is refused.
TEST(TreeTextParserTest, TypedValueForms)
{
    const struct
    {
        const char* value;
        uint32_t kind;
        // False when the words not available stand before the value. The value after them is still
        // read, as with (u) 5, which keeps its number.
        bool available;
        // Looks at the parsed value after kind and availability have been compared. An ASSERT in
        // here returns from the lambda, not from the test, so the loop goes on to the next case.
        std::function<void(const HYPType&)> check;
    } cases[] = {
        {"void", HYPType::KindVoid, true, [](const HYPType&) {}},
        {"not available (u) 5", HYPType::KindUnsigned, false, [](const HYPType& v) { EXPECT_EQ(5u, v.Number()); }},
        {"(p) 0x10", HYPType::KindPointer, true, [](const HYPType& v) { EXPECT_EQ(16u, v.Number()); }},
        {"true", HYPType::KindBoolean, true, [](const HYPType& v) { EXPECT_TRUE(v.Boolean()); }},
        {"not available false", HYPType::KindBoolean, false, [](const HYPType& v) { EXPECT_FALSE(v.Boolean()); }},
        {"(s) -3", HYPType::KindSigned, true, [](const HYPType& v) { EXPECT_EQ(-3, v.SignedNumber()); }},
        {"(f) 1e0", HYPType::KindFloat, true, [](const HYPType& v) { EXPECT_EQ(1.0f, v.Float()); }},
        {"(f) 1e300", HYPType::KindFloat, true, [](const HYPType& v) { EXPECT_TRUE(std::isinf(v.Float())); }},
        {"(d) -INF", HYPType::KindDouble, true, [](const HYPType& v) { EXPECT_EQ(-HUGE_VAL, v.Double()); }},
        {"(l) 2.5", HYPType::KindLongDouble, true, [](const HYPType& v) { EXPECT_EQ(2.5, v.Double()); }},
        {"\"a\\tb\"", HYPType::KindString, true, [](const HYPType& v) { EXPECT_EQ("a\\tb", *v.String()); }},
        {"Event { 1 258 0x5@n1 \"t1\" 6 <2>t2 }", HYPType::KindEvent, true,
         [](const HYPType& v) {
             // The second number is kept as one byte: 258 is 0x102, of which 2 remains. The
             // qualifier ends at the quote that opens t1, so the blank before that quote belongs
             // to it.
             const HYPEventRecord& e = *v.Event();
             EXPECT_EQ(1, e.firstByte);
             EXPECT_EQ(2, e.secondByte);
             EXPECT_EQ(CompleteObjectHandle(5, "n1 "), e.firstHandle);
         }},
        {"Event { 1 2 0x5 \"t1\" 6@n2\n \"t2\" }", HYPType::KindEvent, true,
         [](const HYPType& v) {
             // Here the qualifier n2 is ended by a line feed, so it has no trailing blank.
             const HYPEventRecord& e = *v.Event();
             EXPECT_EQ(CompleteObjectHandle(5), e.firstHandle);
             EXPECT_EQ("t1", e.firstText);
             EXPECT_EQ(CompleteObjectHandle(6, "n2"), e.secondHandle);
             EXPECT_EQ("t2", e.secondText);
         }},
        {"ArrayLogRecord { 4 5 6 LogRecord { 7 4294967295 (u) 1 not available void } LogRecord { 8 9 } }",
         HYPType::KindLogArray, true,
         [](const HYPType& v) {
             const HYPLogArrayRecord& a = *v.LogArray();
             EXPECT_EQ(4u, a.first);
             EXPECT_EQ(5u, a.second);
             EXPECT_EQ(6u, a.third);
             ASSERT_EQ(2u, a.records.size());
             EXPECT_EQ(7u, a.records[0].recordNumber);
             // The time is signed: 4294967295 has 32 set bits and reads as -1.
             EXPECT_EQ(-1, a.records[0].time);
             ASSERT_EQ(2u, a.records[0].values.size());
             EXPECT_EQ(HYPType::KindUnsigned, a.records[0].values.front().Kind());
             EXPECT_FALSE(a.records[0].values.back().Available());
             EXPECT_EQ(9, a.records[1].time);
         }},
        {"EventLog { ArrayLogRecord { 1 2 3 } AlarmTable { Alarm { 5@n\n1 70000 2 } Alarm { 6 3 4 5 } "
         "Alarm { 5@n\n 9 9 9 } } }",
         HYPType::KindEventLog, true,
         [](const HYPType& v) {
             const HYPEventLogRecord& e = *v.EventLog();
             EXPECT_EQ(1u, e.logArray.first);
             // Alarms are keyed by the full handle, qualifier included. 5@n appears twice, so the
             // table has two entries and the later 9 9 9 replaces 1 70000 2.
             ASSERT_EQ(2u, e.alarms.Entries());
             const HYPAlarmRecord* alarm = e.alarms.Find(CompleteObjectHandle(5, "n"));
             ASSERT_NE(nullptr, alarm);
             EXPECT_EQ(9u, alarm->number);
             EXPECT_EQ(9, alarm->firstByte);
             EXPECT_EQ(4u, e.alarms.Find(CompleteObjectHandle(6))->number);
         }},
        {"EventLog { ArrayLogRecord { 1 2 3 } AlarmTable { } }", HYPType::KindEventLog, true,
         [](const HYPType& v) { EXPECT_EQ(0u, v.EventLog()->alarms.Entries()); }},
        {"Schedule { StartDate { 2024 3 1 } Calendar { 1 2 } Profiles { 3 } Activities { } "
         "profile_labels { \"a\" <1>b } }",
         HYPType::KindSchedule, true,
         [](const HYPType& v) {
             const HYPScheduleRecord& s = *v.Schedule();
             EXPECT_EQ(2u, s.calendar[1]);
             // Slots after the given days hold 0xFFFFFFFF, not 0, so they differ from a day entry
             // of 0. Unused labels are empty texts.
             EXPECT_EQ(0xFFFFFFFFu, s.calendar[2]);
             EXPECT_EQ(3u, s.profiles[0]);
             EXPECT_EQ(0u, s.activityCount);
             EXPECT_EQ("b", s.labels[1]);
             EXPECT_EQ("", s.labels[2]);
         }},
        {"HandleArray { 1 2@x 0x3\n}", HYPType::KindHandleArray, true,
         [](const HYPType& v) {
             // The qualifier of handle 2 runs to the line feed and takes in 0x3, which leaves two
             // entries instead of three.
             EXPECT_EQ((HYPHandleArray{CompleteObjectHandle(1), CompleteObjectHandle(2, "x 0x3")}), *v.HandleArray());
         }},
        {"HandleArray { }", HYPType::KindHandleArray, true,
         [](const HYPType& v) { EXPECT_TRUE(v.HandleArray()->empty()); }},
    };
    for (const auto& c : cases) {
        const Loaded chosen = Load(kRev + Reg("value = {\n" + std::string(c.value) + "\n}\n"));
        // Stops the whole test, since the checks below need the parsed register.
        ASSERT_TRUE(chosen.ok) << c.value << "\n" << chosen.messages;
        const RegisterObj* reg = Object<RegisterObj>(chosen, 0x20);
        ASSERT_NE(nullptr, reg->hypValue) << c.value;
        EXPECT_EQ(c.kind, reg->hypValue->Kind()) << c.value;
        EXPECT_EQ(c.available, reg->hypValue->Available()) << c.value;
        EXPECT_EQ(nullptr, reg->valueText);
        c.check(*reg->hypValue);
    }
}

// JoinValueText takes raw pieces with their escapes still in place. It resolves an escaped quote,
// an escaped backslash and \n, and refuses \t, a raw line feed and a lone backslash at the end. No
// pieces at all give the same empty text as one empty piece.
TEST(TreeTextParserTest, ValueTextQuoting)
{
    const struct
    {
        std::vector<std::string_view> pieces;
        const char* joined;
    } good[] = {
        {{"ab", "c\\\"d"}, "abc\"d"}, {{"x\\\\"}, "x\\"}, {{"line\\n", "next"}, "line\nnext"}, {{""}, ""}, {{}, ""},
    };
    for (const auto& c : good) {
        EXPECT_EQ(c.joined, JoinValueText(c.pieces));
    }
    const std::vector<std::string_view> bad[] = {{"a\\tb"}, {"ok", "raw\nfeed"}, {"end\\"}};
    for (const auto& pieces : bad) {
        EXPECT_THROW(JoinValueText(pieces), NotQuotable);
    }
    try {
        // Caught as QOXmsg to show that handlers written for that type receive this exception too,
        // with its text set.
        UnescapeValueText("\\q");
        // Reached when nothing was thrown.
        FAIL();
    } catch (const QOXmsg& e) {
        EXPECT_EQ("Value text not quotable", e.Text());
    }
    // The exception leaves ParseTreeText itself and does not turn into a false result. The
    // calendar value below is length-prefixed and fails because of its raw line feed, so that form
    // follows the same rule as quoted text.
    EXPECT_THROW(Load(kRev + Reg("value = \"a\\tb\"\n")), NotQuotable);
    EXPECT_THROW(Load(kRev + Head("saved_as_CalendarRegister", "0x22", "Calendar_Register") +
                      "profile_value = <3>a\nb activity_depth = 1\n"),
                 NotQuotable);
}

// A load that ends in an exception must leave the parser usable. If it kept something locked, the
// loads on the two threads would never finish. Running both at once also exercises parallel loads
// into separate lists.
TEST(TreeTextParserTest, LoadsOnOtherThreadsAfterNotQuotable)
{
    EXPECT_THROW(Load(kRev + Reg("value = \"a\\tb\"\n")), NotQuotable);
    bool first = false;
    bool second = false;
    // Each thread writes its own flag, and the flags are read after both joins, so the test itself
    // has no data race.
    std::thread a([&] { first = Load(kRev + Reg("value = \"1\"\n") + "$").ok; });
    std::thread b([&] { second = Load(kRev + Reg("value = \"2\"\n") + "$").ok; });
    a.join();
    b.join();
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
}

} // namespace

namespace
{

// Prints a list in the form ParseTreeText reads. An object already printed inside another one is
// in written when its turn comes and is skipped; printed twice, it would come back as a duplicate
// definition.
std::string WriteTree(const ObjList& list)
{
    std::ostringstream os;
    // Puts 0x in front of hexadecimal numbers. Without it the scanner would take their digits for
    // a decimal number.
    os.setf(std::ios::showbase);
    os.setf(std::ios::scientific, std::ios::floatfield);
    // In scientific form 16 places mean 17 significant digits, enough to bring back the same
    // double.
    os.precision(16);
    os << "REVISION = 1005\n";
    Uint32Bag written;
    uint16_t depth = 0;
    for (const auto& entry : list) {
        if (!written.Contains(entry.first)) {
            entry.second->WriteText(os, depth, written);
        }
    }
    os << "$\n";
    return os.str();
}

// Covers texts and numbers that need care when written. A text with a quote or a final backslash
// is written with its length, as in <3>a"b, because the closing quote could not be found reliably;
// d\e has neither and stays in quotes.
TEST(TreeTextParserTest, MendedWriterLines)
{
    const struct
    {
        std::function<KYRObj*()> make;
        // A part that the output must contain, not the whole of it. The sign in +NAN matters
        // because the scanner rejects a bare NAN, and the empty value text must be written as a
        // pair of quotes so that it is not lost.
        const char* line;
    } cases[] = {
        {[] {
             return new KYRObj(2, 1, 0, "n", nullptr, nullptr, new Descriptors{"a\"b", "c\\", "d\\e"}, nullptr,
                               nullptr);
         },
         "descriptors = { <3>a\"b <2>c\\ \"d\\e\" }\n"},
        {[] {
             auto* levels = new SecurityLevels();
             levels->Set(77777, 5);
             return new KYRObj(2, 1, 0, "n", nullptr, nullptr, nullptr, nullptr, levels);
         },
         "securitylevels =\n{\n77777 5\n}\n"},
        {[] {
             auto* m = new ModuleObj(2, 520, 0, "n");
             m->updatePeriod = std::make_unique<QOString>("say \"x\"");
             return m;
         },
         "update_period = <7>say \"x\"\n"},
        {[] {
             auto* e = new EnumObj(2, 22, 0, "n");
             e->enumerations = std::make_unique<Enumerations>(Enumerations{"q\"", "", "b\\"});
             return e;
         },
         "enumoptions = {<2>q\" = 0 \"\" = 1 <2>b\\ = 2 }\n"},
        {[] {
             auto* b = new BoundedObj(2, 24, 0, "n");
             b->bounds = std::make_unique<std::vector<double>>(std::vector<double>{-HUGE_VAL, std::nan("")});
             return b;
         },
         "boundsoptions = { -INF +NAN }\n"},
        {[] { return new RegisterObj(2, 47, 0, "n", ""); }, "value = \"\"\n"},
    };
    for (const auto& c : cases) {
        ObjList list;
        KYRObj* object = c.make();
        // The parser fills this in for objects it loads; for one made by hand the test has to do
        // it.
        object->objectList = &list;
        list.Insert(2, object);
        const std::string first = WriteTree(list);
        EXPECT_NE(std::string::npos, first.find(c.line)) << first;
        const Loaded loaded = Load(first);
        ASSERT_TRUE(loaded.ok) << first << loaded.messages;
        // Comparing texts also works for the not-a-number bound, which would never compare equal
        // as a value.
        EXPECT_EQ(first, WriteTree(*loaded.list));
    }
}

// Writes a mixed list built by hand, reads it and writes it again. Equal texts show that what the
// writer prints survives the parser; the last check looks at one value directly.
TEST(TreeTextParserTest, WrittenTreeOfEveryKindReadsBackToTheSameText)
{
    ObjList list;
    // One of the handle lists names 0x20, which is in the list, 0x10, which is this module itself,
    // and 0x99, which is never inserted. The writer must not loop on the self-reference or fail on
    // the unknown handle.
    auto* module = new ModuleObj(
        0x10, 576, 2, "EN module", new QOString("Lbl"), new QOString("c\nd"), new Descriptors{"x"}, &list, nullptr,
        true, 3, 4, new QOString("15"), new InputClassesList(),
        new std::vector<CompleteObjectHandle>{CompleteObjectHandle(0x20), CompleteObjectHandle(0x21, "peer")},
        new std::vector<uint32_t>{0x20, 0x10, 0x99}, new std::vector<uint32_t>{}, new std::vector<QOString>{"in1"});
    module->inputClasses->Append({1, 1, 1, 520});
    module->inputClasses->Append({});
    list.Insert(0x10, module);
    auto* manager = new ManagerObj(0x2, 2000, 0, "mgr");
    manager->managedClass = 520;
    manager->collectiveState = -3;
    manager->objectList = &list;
    list.Insert(0x2, manager);
    auto* reg = new RegisterObj(0x20, 23, 0x10, "r");
    reg->hypValue = std::make_unique<HYPType>(HYPType::KindLogArray);
    reg->hypValue->SetAvailable(true);
    reg->hypValue->LogArray()->SetFirst(3);
    HYPLogRecord record;
    record.recordNumber = 9;
    record.time = 100;
    HYPType number(HYPType::KindDouble);
    number.SetDouble(0.125);
    record.values.push_back(number);
    reg->hypValue->LogArray()->records.push_back(record);
    list.Insert(0x20, reg);
    // Holds a line feed, quotes and a final backslash, the characters that a value text has to
    // escape.
    auto* text = new RegisterObj(0x21, 47, 0x10, "t", "multi\nline \"q\" \\");
    list.Insert(0x21, text);
    auto* calendar = new CalendarObj(0x22, 46, 0, "cal");
    calendar->calendarValue = std::make_unique<QOString>("cv\n");
    calendar->activityDepth = 2;
    list.Insert(0x22, calendar);
    auto* boolean = new BoolObj(0x23, 21, 0, "b");
    boolean->offLabel = std::make_unique<QOString>("Off");
    list.Insert(0x23, boolean);
    auto* address = new AddressRegisterObj(0x24, 49, 0, "a");
    address->allowedClasses = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{1, 2, 1, 520});
    list.Insert(0x24, address);
    auto* events = new EventLogRegisterObj(0x25, 31, 0, "ev");
    // The qualifier n runs to the line feed when read back, so the closing brace has to be written
    // on a later line or it would become part of the qualifier.
    events->hypValue = std::make_unique<HYPType>(HYPType::KindHandleArray);
    events->hypValue->HandleArray()->push_back(CompleteObjectHandle(7, "n"));
    list.Insert(0x25, events);

    const std::string first = WriteTree(list);
    const Loaded loaded = Load(first);
    ASSERT_TRUE(loaded.ok) << first << loaded.messages;
    // No message also means no duplicate, although 0x20 can be reached both through the module and
    // through the list.
    EXPECT_EQ("", loaded.messages);
    EXPECT_EQ(list.Entries(), loaded.list->Entries());
    EXPECT_EQ(first, WriteTree(*loaded.list));
    EXPECT_EQ("multi\nline \"q\" \\", *Object<RegisterObj>(loaded, 0x21)->valueText);
}

} // namespace
