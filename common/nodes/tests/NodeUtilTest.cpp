/*
 * Tests the node utilities against small object lists built by hand. Tree inserts managers,
 * modules and registers under chosen handles, then wraps the list in the handle that the utilities
 * take. The lookups start at object 2, whose setups name the managers; a manager's setups name its
 * modules, and a module's setups name its registers. Later tests skip the list and check settings,
 * name matching and exception texts directly. Expected failures are caught as QOXmsg and compared
 * by their text.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "nodes/nodeutil.h"

namespace
{

// A tree under construction; the handle is made over it at the end.
struct Tree
{
    // A plain pointer that Tree does not delete; Done passes it to the handle. The objects can
    // still be reached through it until then, as the test that inserts a bare KYRObj does.
    ObjList* list = new ObjList;

    // Setups are bare handles and need not exist in the list, so a test can leave one dangling on
    // purpose. Handle 2 with class 0 serves as the root: its setups are manager handles, while
    // those of the other managers are module handles.
    ManagerObj* Manager(uint32_t handle, uint32_t managedClass, std::vector<uint32_t> setups)
    {
        auto* manager = new ManagerObj(handle, 2000, 2, "MGR");
        manager->managedClass = managedClass;
        manager->setups = std::make_unique<std::vector<uint32_t>>(std::move(setups));
        list->Insert(handle, manager);
        return manager;
    }
    ModuleObj* Module(uint32_t handle, uint32_t classId, std::vector<uint32_t> setups)
    {
        auto* module = new ModuleObj(handle, classId, 2, "MOD");
        module->setups = std::make_unique<std::vector<uint32_t>>(std::move(setups));
        list->Insert(handle, module);
        return module;
    }
    // A null value picks the constructor without a value, which gives a register that has a name
    // but no value text.
    RegisterObj* Register(uint32_t handle, const char* name, const char* value)
    {
        auto* reg = value != nullptr ? new RegisterObj(handle, 20, 5, name, value)
                                     : new RegisterObj(handle, 20, 5, name);
        list->Insert(handle, reg);
        return reg;
    }
    // Call it once per tree, since a second call would build another handle over the same raw
    // list.
    TimedKyrObjListPtrWithSave Done() { return TimedKyrObjListPtrWithSave(30, list); }
};

TEST(NodeUtilTest, FindsThePowerMeterAndTheClockModule)
{
    Tree t;
    t.Manager(2, 0, {10, 11, 12});
    t.Manager(10, 501, {20, 21});
    t.Manager(11, 526, {30});
    t.Manager(12, 501, {22});
    const TimedKyrObjListPtrWithSave list = t.Done();
    // Managers 10 and 12 both have class 501. A walk from the front would answer 10, so 12 proves
    // the direction, and module 22 follows from manager 12. None of the module handles is in the
    // list, so these lookups return a handle without needing its object.
    EXPECT_EQ(FindPowerMeterManagerHandle(list), 12u) << "walked from the last manager";
    EXPECT_EQ(FindPowerMeterModuleHandle(list), 22u);
    EXPECT_EQ(FindClockModuleHandle(list), 30u);
}

TEST(NodeUtilTest, FindClockModuleIsTheModuleOfTheClockManager)
{
    Tree t;
    t.Manager(2, 0, {10, 11});
    t.Manager(10, 501, {20});
    t.Manager(11, 526, {30});
    ModuleObj* clock = t.Module(30, 526, {});
    t.Module(20, 501, {});
    {
        const TimedKyrObjListPtrWithSave list = t.Done();
        // Declared after the list handle, so the lock is released before that handle is destroyed.
        const GuardedKYRObjListPtr guard = list.Lock();
        // FindClockModule works on the object list itself and yields the object, where
        // FindClockModuleHandle takes the handle and yields a number. Manager 11 has class 526, so
        // its setup 30 leads to the module inserted as clock.
        EXPECT_EQ(FindClockModule(*guard.operator->()), clock);
    }

    // No clock manager, a clock manager without modules, a handle that is no module.
    Tree none;
    none.Manager(2, 0, {10});
    none.Manager(10, 501, {20});
    Tree empty;
    empty.Manager(2, 0, {11});
    empty.Manager(11, 526, {});
    Tree notModule;
    notModule.Manager(2, 0, {11});
    notModule.Manager(11, 526, {30});
    // Object 30 exists but is a register, so the lookup has to check the type as well as the
    // presence of the handle.
    notModule.Register(30, "TZ Offset", "0");
    for (Tree* tree : {&none, &empty, &notModule}) {
        const TimedKyrObjListPtrWithSave other = tree->Done();
        const GuardedKYRObjListPtr held = other.Lock();
        EXPECT_EQ(FindClockModule(*held.operator->()), nullptr);
    }
    // With no object 2 the lookup throws, whereas the three trees above, which have one, give
    // null.
    Tree missing;
    try {
        const TimedKyrObjListPtrWithSave other = missing.Done();
        const GuardedKYRObjListPtr held = other.Lock();
        FindClockModule(*held.operator->());
        ADD_FAILURE() << "no exception";
    } catch (const QOXmsg& e) {
        EXPECT_STREQ(e.Text().Data(), "Missing Feature Manager");
    }
}

TEST(NodeUtilTest, ClockModuleHandleErrors)
{
    // Turns the outcome into text: the exception's message, or "none" when the call returns
    // normally. One comparison then covers both cases.
    const auto text = [](const TimedKyrObjListPtrWithSave& list) {
        try {
            FindClockModuleHandle(list);
        } catch (const QOXmsg& e) {
            return std::string(e.Text().Data());
        }
        return std::string("none");
    };
    EXPECT_EQ(text(Tree().Done()), "Missing Feature Manager");
    Tree empty;
    empty.Manager(2, 0, {});
    EXPECT_EQ(text(empty.Done()), "Missing manager handles");
    Tree missing;
    // Manager 11 is named but absent. The error is expected even though manager 10 is a clock
    // manager, so a match elsewhere does not hide the missing one.
    missing.Manager(2, 0, {10, 11});
    missing.Manager(10, 526, {30});
    EXPECT_EQ(text(missing.Done()), "Missing Manager");
    Tree none;
    none.Manager(2, 0, {10});
    none.Manager(10, 501, {});
    const TimedKyrObjListPtrWithSave noClock = none.Done();
    // Having no clock manager is not an error here; only a broken structure throws.
    EXPECT_EQ(text(noClock), "none");
    // The power meter lookups report failure as 0 and do not throw: manager 501 has no modules
    // here, and the next check has no object 2 at all.
    EXPECT_EQ(FindPowerMeterModuleHandle(noClock), 0u);
    EXPECT_EQ(FindPowerMeterManagerHandle(Tree().Done()), 0u);
}

// One row of the table below. The registers become the module's setups in the order given. When
// error is set, transitions and zone are not compared, so those rows leave them at 0.
struct ClockCase
{
    std::string name;
    std::vector<std::pair<const char*, const char*>> registers; // name, value text
    std::string error; // empty: settings expected
    size_t transitions;
    uint16_t zone;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ClockCase. Failures then show the case name instead of a dump of the struct.
void PrintTo(const ClockCase& c, std::ostream* os)
{
    *os << c.name;
}

class ClockOffsetsTest : public ::testing::TestWithParam<ClockCase>
{
};

TEST_P(ClockOffsetsTest, Reads)
{
    const ClockCase& c = GetParam();
    Tree t;
    std::vector<uint32_t> setups;
    uint32_t handle = 100;
    // Registers get the handles 100, 101 and so on, and the same numbers go into setups, so the
    // table order is the order in which the module lists them.
    for (const auto& [name, value] : c.registers) {
        t.Register(handle, name, value);
        setups.push_back(handle++);
    }
    setups.push_back(999); // not in the list: skipped
    ModuleObj* module = t.Module(40, 526, setups);
    const TimedKyrObjListPtrWithSave list = t.Done();
    const GuardedKYRObjListPtr guard = list.Lock();
    try {
        const ClockModuleSettings settings = GetClockModuleOffsets(*module);
        // Reached only if nothing was thrown, so a row that expects an error fails here. In the
        // other direction, a row with an empty error fails in the catch, because the exception
        // text differs from it.
        EXPECT_EQ(c.error, "");
        EXPECT_EQ(settings.transitions.size(), c.transitions);
        EXPECT_EQ(settings.zoneNumber, c.zone);
    } catch (const QOXmsg& e) {
        EXPECT_EQ(c.error, e.Text().Data());
    }
}

// The zone is the hexadecimal tail of the "TZ Offset" name: "1A" gives 0x1A, no tail gives 0.
// Starts and ends pair up by the number after the name, not by position; blanks or a tab before it
// are skipped, and no number means 1. So starts 1, 3, 2 with ends 1, 3, 2 make three transitions,
// while start 1 with end 2 is an error. Numbers such as 101 are over the limit, and one too long
// for 32 bits must give the same error. Without transitions "DST Offset" may be absent, and
// unknown names are ignored.
INSTANTIATE_TEST_SUITE_P(
    NodeUtil, ClockOffsetsTest,
    ::testing::Values(
        ClockCase{"TwoTransitions",
                  {{"TZ Offset 1A", "-18000"},
                   {"DST Offset", "3600"},
                   {"DST Start1", "100"},
                   {"DST End1", "200"},
                   {"DST Start2", "300"},
                   {"DST End2", "400"}},
                  "",
                  2,
                  0x1A},
        ClockCase{"MissingEnd",
                  {{"TZ Offset", "0"}, {"DST Offset", "0"}, {"DST Start1", "1"}},
                  "Invalid Clock Module Definition",
                  0,
                  0},
        ClockCase{"StartWithoutNumberIsOne",
                  {{"TZ Offset", "0"}, {"DST Offset", "0"}, {"DST Start", "1"}, {"DST End", "2"}},
                  "",
                  1,
                  0},
        ClockCase{"NoTransitions", {{"TZ Offset", "0"}, {"Other", "0"}}, "", 0, 0},
        ClockCase{"TransitionAboveLimit",
                  {{"TZ Offset", "0"}, {"DST Offset", "0"}, {"DST Start101", "1"}, {"DST End101", "2"}},
                  "Invalid Clock Module Definition",
                  0,
                  0},
        ClockCase{"HugeTransition", {{"DST Start99999999999999", "1"}}, "Invalid Clock Module Definition", 0, 0},
        ClockCase{"BlankBeforeTheNumbers",
                  {{"TZ Offset", "0"},
                   {"DST Offset", "3600"},
                   {"DST Start 1", "100"},
                   {"DST End 1", "200"},
                   {"DST Start 2", "300"},
                   {"DST End 2", "400"}},
                  "",
                  2,
                  0},
        ClockCase{"BlanksAndTabBeforeTheNumbers",
                  {{"TZ Offset", "0"},
                   {"DST Offset", "3600"},
                   {"DST Start  1", "100"},
                   {"DST End\t1", "200"},
                   {"DST Start 3", "300"},
                   {"DST End   3", "400"},
                   {"DST Start2", "500"},
                   {"DST End2", "600"}},
                  "",
                  3,
                  0},
        ClockCase{"BlankWithoutNumberIsOne",
                  {{"TZ Offset", "0"}, {"DST Offset", "0"}, {"DST Start ", "1"}, {"DST End ", "2"}},
                  "",
                  1,
                  0},
        ClockCase{"BlankThenTransitionAboveLimit",
                  {{"TZ Offset", "0"}, {"DST Offset", "0"}, {"DST Start 101", "1"}, {"DST End 101", "2"}},
                  "Invalid Clock Module Definition",
                  0,
                  0},
        ClockCase{"BlankTransitionsOfDifferentNumbers",
                  {{"TZ Offset", "0"}, {"DST Offset", "0"}, {"DST Start 1", "1"}, {"DST End 2", "2"}},
                  "Invalid Clock Module Definition",
                  0,
                  0}),
    [](const ::testing::TestParamInfo<ClockCase>& info) { return info.param.name; });

TEST(NodeUtilTest, ClockOffsetValuesAndMissingSetups)
{
    Tree t;
    t.Register(100, "TZ Offset", "-18000");
    t.Register(101, "DST Offset", "x");
    t.Register(102, "DST Start1", "7");
    t.Register(103, "DST End1", "9");
    ModuleObj* module = t.Module(40, 526, {100, 101, 102, 103});
    ModuleObj* bare = t.Module(41, 526, {});
    // A null setups pointer, unlike an empty vector, is reported as an exception.
    bare->setups.reset();
    const TimedKyrObjListPtrWithSave list = t.Done();
    const GuardedKYRObjListPtr guard = list.Lock();
    const ClockModuleSettings s = GetClockModuleOffsets(*module);
    // Settings keep the handle of each register next to its value, so both are checked.
    EXPECT_EQ(s.timeZoneRegister, 100u);
    EXPECT_EQ(s.timeZoneOffset, -18000);
    EXPECT_EQ(s.daylightRegister, 101u);
    // The text "x" does not throw; the offset becomes -1.
    EXPECT_EQ(s.daylightOffset, -1) << "not numeric";
    // ASSERT stops the test here if the count is wrong, because the lines below index the first
    // element.
    ASSERT_EQ(s.transitions.size(), 1u);
    EXPECT_EQ(s.transitions[0].startRegister, 102u);
    EXPECT_EQ(s.transitions[0].startValue, 7);
    EXPECT_EQ(s.transitions[0].endRegister, 103u);
    EXPECT_EQ(s.transitions[0].endValue, 9);
    EXPECT_EQ(s.zoneNumber, 0u);
    try {
        GetClockModuleOffsets(*bare);
        ADD_FAILURE();
    } catch (const QOXmsg& e) {
        EXPECT_STREQ(e.Text().Data(), "Missing Clock Module setup handles");
    }
}

TEST(NodeUtilTest, VoltsModeForCompliantAndOtherNodes)
{
    EXPECT_TRUE(IsVoltsModeName(QOString("Volts Mode")));
    // Matching ignores case, allows text before and between the words, and accepts "voltage" for
    // "volts". The order counts, so "Mode Volts" is refused.
    EXPECT_TRUE(IsVoltsModeName(QOString("xvoltage-mode")));
    EXPECT_FALSE(IsVoltsModeName(QOString("Mode Volts")));

    Tree compliant;
    // Handle 50 is not in the list and has to be skipped to get to register 51, whose value marks
    // the node as compliant.
    compliant.Module(3, 520, {50, 51});
    compliant.Register(51, "Level", "KYR_COMPLIANT");
    // A compliant node is read from register 30720 directly; no setups name it here. Quotes and
    // the line feed are dropped, so 4W-"WYE" becomes 4W-WYE.
    compliant.Register(30720, "VOLTS MODE", "4W-\"WYE\"\n");
    EXPECT_STREQ(GetVoltsMode(compliant.Done()).Data(), "4W-WYE");

    Tree other;
    other.Module(3, 520, {50, 51});
    other.Register(51, "Level", "OTHER");
    // Present but not to be used: without the compliant mark the value must come from the power
    // meter module's setups, reached through 2, 10 and 20.
    other.Register(30720, "VOLTS MODE", "ignored");
    other.Manager(2, 0, {10});
    other.Manager(10, 501, {20});
    other.Module(20, 501, {60, 61, 62});
    other.Register(60, "Volts Mode", "first");
    other.Register(61, "Volts Mode", "3W\tDELTA");
    other.Register(62, "Phase Lbls", nullptr);
    const TimedKyrObjListPtrWithSave list = other.Done();
    // From the back, 62 does not match by name and 61 does, so "first" in 60 is not reached. The
    // tab in the value is dropped.
    EXPECT_STREQ(GetVoltsMode(list).Data(), "3WDELTA") << "walked from the last setup";
    EXPECT_STREQ(GetPhaseLabels(list).Data(), "") << "no value";
    EXPECT_STREQ(GetVoltsMode(Tree().Done()).Data(), "");
    EXPECT_STREQ(GetPhaseLabels(Tree().Done()).Data(), "");
}

TEST(NodeUtilTest, RegisterValueTextAndObjectName)
{
    Tree t;
    t.Register(5, "R", "a\"b\tc\nd");
    t.Register(6, "Empty", nullptr);
    // An object that is no register. It has a name to return but no value text, so handle 7
    // separates ObjectName from RegisterValueText.
    t.list->Insert(7, new KYRObj(7, 1, 2, "Plain"));
    const TimedKyrObjListPtrWithSave list = t.Done();
    EXPECT_STREQ(RegisterValueText(list, 5).Data(), "abcd");
    EXPECT_STREQ(RegisterValueText(list, 6).Data(), "");
    EXPECT_STREQ(RegisterValueText(list, 7).Data(), "");
    // Handle 8 is in no object, and both functions answer with empty text instead of throwing.
    EXPECT_STREQ(RegisterValueText(list, 8).Data(), "");
    EXPECT_STREQ(ObjectName(list, 7).Data(), "Plain");
    EXPECT_STREQ(ObjectName(list, 8).Data(), "");
}

TEST(NodeUtilTest, ExceptionTexts)
{
    EXPECT_STREQ(NodeUtility_NodeError(QOString("HYP.B")).Text().Data(),
                 "Serious Error Retrieving Information for Node HYP.B");
    // The trailing blank is part of the expected text.
    EXPECT_STREQ(NodeUtility_TimeoutExceeded(QOString("HYP.B"), 1500).Text().Data(),
                 "No response from HYP.B waited for 1500 ms ");
}

} // namespace

namespace
{

// Each transition is start register, start value, end register, end value. Two are given so that
// the test can tell which one is used.
ClockModuleSettings Settings(int32_t daylightOffset)
{
    ClockModuleSettings s;
    s.timeZoneOffset = -18000;
    s.daylightOffset = daylightOffset;
    s.transitions.push_back({1, 100, 2, 200});
    s.transitions.push_back({3, 300, 4, 400});
    s.zoneNumber = 0x1A;
    return s;
}

TEST(NodeUtilTest, CheckClockModulePassesTheSixValuesInOrder)
{
    RegisterSuiteComponents();
    const IClockDefinitionPtr withDst = CheckClockModule(Settings(3600));
    // Both offsets change sign: -18000 becomes a bias of 18000, and 3600 becomes -3600. Start 100
    // and end 200 come from the first transition; the second does not show.
    EXPECT_EQ(withDst->GetBias(), 18000);
    EXPECT_EQ(withDst->GetDaylightStart(), 100);
    EXPECT_EQ(withDst->GetDaylightBias(), -3600);
    EXPECT_EQ(withDst->GetDaylightEnd(), 200);
    EXPECT_EQ(withDst->GetReserved(), 0);
    EXPECT_EQ(withDst->GetZoneNumber(), 0x1A);

    // A daylight offset of 0 switches daylight time off: start and end are 0 although the settings
    // still hold transitions. The bias and zone stay.
    const IClockDefinitionPtr noDst = CheckClockModule(Settings(0));
    EXPECT_EQ(noDst->GetBias(), 18000);
    EXPECT_EQ(noDst->GetDaylightStart(), 0);
    EXPECT_EQ(noDst->GetDaylightBias(), 0);
    EXPECT_EQ(noDst->GetDaylightEnd(), 0);
    EXPECT_EQ(noDst->GetZoneNumber(), 0x1A);

    try {
        // Default settings have not been filled in, and must be refused with an exception.
        CheckClockModule(ClockModuleSettings());
        ADD_FAILURE();
    } catch (const QOXmsg& e) {
        EXPECT_STREQ(e.Text().Data(), "Invalid Clock Module settings");
    }
}

} // namespace
