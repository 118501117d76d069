/*
 * Checks how modules are created from a tree, put into running order by a list, and served by the
 * operations of their base class. A test describes modules and registers with TreeBuilder, hands
 * the built tree to a Device and asks that Device to create modules by handle. The ordering tests
 * add the modules to an HYPP_ModuleList, where BuildSequence has to succeed before the order is
 * compared. The remaining tests put values or settings into the Device's cache and call module
 * methods directly, so the results depend on what that cache holds at the moment of the call.
 */
#include <algorithm>
#include <limits>

#include "CalcTestSupport.h"

using namespace calctest;

namespace
{

// Class numbers given to the tree, by which the factory chooses the module type; 536, used in the
// first test, is one it does not create.
constexpr uint32_t kFeedback = 567;
constexpr uint32_t kMinimum = 511;

// A minimum module of one source: source, Enable and Reset inputs, and its two outputs.
void AddMinimum(TreeBuilder& t, uint32_t module, uint32_t source, uint32_t enable = 0, uint32_t reset = 0)
{
    // The handle is written in decimal, so module 0x100 is named MN256 and its first output "MN256
    // Minimum 1". The lookup test matches on parts of these names.
    const std::string name = "MN" + std::to_string(module);
    // The links are matched to the inputs by position, and a 0 leaves that input unlinked. The
    // outputs take the two handles after the module's own, so a test must keep those free: module
    // 0x100 also occupies 0x101 and 0x102.
    t.Module(module, kMinimum, name,
             {{{1, 1, 1, RegisterClass::NumericVariable}, "Source"},
              {{1, 1, 1, RegisterClass::Boolean}, "Enable"},
              {{1, 1, 1, RegisterClass::Pulse}, "Reset"}},
             {source, enable, reset}, {}, {module + 1, module + 2});
    t.Register(module + 1, RegisterClass::NumericVariable, module, name + " Minimum 1");
    t.Register(module + 2, RegisterClass::Pulse, module, name + " Trigger 1");
}

// A feedback module with one pulse source, an Enable that stays unlinked, and a single output at
// module + 1.
void AddFeedback(TreeBuilder& t, uint32_t module, uint32_t source)
{
    const std::string name = "FBK" + std::to_string(module);
    t.Module(module, kFeedback, name,
             {{{1, 1, 1, RegisterClass::Pulse}, "Source"}, {{1, 1, 1, RegisterClass::Boolean}, "Enable"}}, {source, 0},
             {}, {module + 1});
    t.Register(module + 1, RegisterClass::Pulse, module, name + " Pulse Out");
}

// Reduces the sequence to handles, so that a whole order can be compared with a literal list.
std::vector<uint32_t> SequenceOf(const HYPP_ModuleList& list)
{
    std::vector<uint32_t> handles;
    for (const HYPP_ModuleBase* m : list.Sequence()) {
        handles.push_back(m->Handle());
    }
    return handles;
}

TEST(ModuleFactory, UnknownClassesMissingHandlesAndRegistersGiveNoModule)
{
    TreeBuilder t;
    t.Module(0x100, 536, "X1", {}, {});
    t.Register(0x200, RegisterClass::NumericVariable, 0, "R");
    Device d(t.Build());
    EXPECT_FALSE(d.Create(0x100));
    EXPECT_FALSE(d.Create(0x999));
    EXPECT_FALSE(d.Create(0x200));
}

// Both insertion orders must give the same result. By the bucket rule tested further down, 0x600,
// 0x100 and 0x300 fall in buckets 1, 2 and 6, so bucket order alone would run the reader 0x100
// before its source 0x300. Only the rank puts it last.
TEST(ModuleList, AModuleRunsAfterTheModulesWhoseOutputsItReads)
{
    // B (0x100) reads A's (0x300) output; C (0x600) reads a device register only.
    for (bool aFirst : {true, false}) {
        TreeBuilder t;
        t.Register(0x10, RegisterClass::NumericVariable, 0, "device");
        AddMinimum(t, 0x100, 0x301);
        AddMinimum(t, 0x300, 0x10);
        AddMinimum(t, 0x600, 0x10);
        Device d(t.Build());
        IRefPtr<HYPP_ModuleList> list(new HYPP_ModuleList);
        for (uint32_t h :
             aFirst ? std::vector<uint32_t>{0x300, 0x100, 0x600} : std::vector<uint32_t>{0x100, 0x600, 0x300}) {
            list->AddModule(d.Create(h));
        }
        ASSERT_TRUE(list->BuildSequence(d.tree));
        const std::vector<uint32_t> order = SequenceOf(*list);
        ASSERT_EQ(order.size(), 3u);
        EXPECT_LT(std::find(order.begin(), order.end(), 0x300u), std::find(order.begin(), order.end(), 0x100u));
        EXPECT_EQ(order.back(), 0x100u) << "rank 2 after both rank-1 modules";
    }
}

TEST(ModuleList, ALoopFailsUnlessAFeedbackModuleBreaksIt)
{
    {
        TreeBuilder t;
        // Each module reads the other's Minimum output, so neither can be ranked first.
        AddMinimum(t, 0x100, 0x301);
        AddMinimum(t, 0x300, 0x101);
        Device d(t.Build());
        IRefPtr<HYPP_ModuleList> list(new HYPP_ModuleList);
        list->AddModule(d.Create(0x100));
        list->AddModule(d.Create(0x300));
        EXPECT_FALSE(list->BuildSequence(d.tree));
        EXPECT_FALSE(list->Sequenced());
    }
    {
        // Minimum 0x100 reads the feedback's pulse output; the feedback reads the trigger.
        TreeBuilder t;
        t.Register(0x10, RegisterClass::NumericVariable, 0, "device");
        t.Module(0x100, kMinimum, "MN1",
                 {{{1, 1, 1, RegisterClass::NumericVariable}, "Source"},
                  {{1, 1, 1, RegisterClass::Boolean}, "Enable"},
                  {{1, 1, 1, RegisterClass::Pulse}, "Reset"}},
                 {0x10, 0, 0x501}, {}, {0x101, 0x102});
        t.Register(0x101, RegisterClass::NumericVariable, 0x100, "MN1 Minimum 1");
        t.Register(0x102, RegisterClass::Pulse, 0x100, "MN1 Trigger 1");
        AddFeedback(t, 0x500, 0x102);
        Device d(t.Build());
        IRefPtr<HYPP_ModuleList> list(new HYPP_ModuleList);
        list->AddModule(d.Create(0x100));
        list->AddModule(d.Create(0x500));
        ASSERT_TRUE(list->BuildSequence(d.tree));
        // The feedback runs first although it reads 0x102, an output of 0x100: its own source does
        // not hold it back, which is what opens the loop. Buckets cannot explain this order, as
        // 0x100 falls in bucket 2 and 0x500 in bucket 10.
        EXPECT_EQ(SequenceOf(*list), (std::vector<uint32_t>{0x500, 0x100}));
    }
}

TEST(ModuleList, EqualRanksRunInBucketOrderThenInsertionOrder)
{
    // Buckets of h ^ (h >> 3) modulo 11: 0x40 -> 6, 0x20 -> 3, 0x60 -> 9, 0x80 -> 1,
    // 0xB0 -> 1 (inserted after 0x80).
    const std::vector<uint32_t> handles = {0x40, 0x20, 0x60, 0x80, 0xB0};
    TreeBuilder t;
    t.Register(0x10, RegisterClass::NumericVariable, 0, "device");
    for (uint32_t h : handles) {
        AddMinimum(t, h, 0x10);
    }
    Device d(t.Build());
    IRefPtr<HYPP_ModuleList> list(new HYPP_ModuleList);
    for (uint32_t h : handles) {
        list->AddModule(d.Create(h));
    }
    ASSERT_TRUE(list->BuildSequence(d.tree));
    EXPECT_EQ(SequenceOf(*list), (std::vector<uint32_t>{0x80, 0xB0, 0x20, 0x40, 0x60}));
}

TEST(ModuleList, ASecondModuleOfTheHandleReplacesTheFirst)
{
    TreeBuilder t;
    t.Register(0x10, RegisterClass::NumericVariable, 0, "device");
    AddMinimum(t, 0x100, 0x10);
    Device d(t.Build());
    IRefPtr<HYPP_ModuleList> list(new HYPP_ModuleList);
    IRefPtr<HYPP_ModuleBase> first = d.Create(0x100);
    list->AddModule(first);
    list->AddModule(d.Create(0x100));
    ASSERT_TRUE(list->BuildSequence(d.tree));
    ASSERT_EQ(list->Count(), 1u);
    // The local pointer keeps the first module alive, so the second cannot reuse its address and
    // the comparison is meaningful.
    EXPECT_NE(list->Sequence()[0], first.Get());
    // One reference is left, the local one, which shows that the list released the module it
    // replaced.
    EXPECT_EQ(first->RefCount(), 1u);
}

// Provides one minimum with all three inputs linked and one with only its source linked. Registers
// 0x11 and 0x12 get no value here, so a test can look at a linked input that has no cache entry
// before setting one.
class BaseOperations : public ::testing::Test
{
protected:
    BaseOperations()
    {
        TreeBuilder t;
        t.Register(0x10, RegisterClass::NumericVariable, 0, "device");
        t.Register(0x11, RegisterClass::Boolean, 0, "flag");
        t.Register(0x12, RegisterClass::Pulse, 0, "pulse");
        AddMinimum(t, 0x100, 0x10, 0x11, 0x12);
        AddMinimum(t, 0x200, 0x10);
        device = std::make_unique<Device>(t.Build());
        device->SetNumber(0x10, 1.0);
        module = device->Create(0x100);
        unlinked = device->Create(0x200);
    }

    // Members are destroyed in reverse order, so both module pointers are released before the
    // device they came from.
    std::unique_ptr<Device> device;
    IRefPtr<HYPP_ModuleBase> module;
    IRefPtr<HYPP_ModuleBase> unlinked;
};

// Input 1 is Enable, counting from zero. An input counts as on unless a cached value says
// otherwise: false and a text turn it off, while a nonzero count turns it on.
TEST_F(BaseOperations, InputStatesFollowTheCachedValues)
{
    EXPECT_TRUE(unlinked->IsInputOn(1)) << "unlinked";
    EXPECT_TRUE(module->IsInputOn(1)) << "linked without an entry";
    EXPECT_TRUE(module->IsInputOn(-1)) << "no such input";
    EXPECT_TRUE(module->IsInputOn(9)) << "no such input";
    device->SetText(0x11, "on");
    EXPECT_FALSE(module->IsInputOn(1)) << "a text";
    device->SetBool(0x11, false);
    EXPECT_FALSE(module->IsInputOn(1));
    device->SetCount(0x11, 2);
    EXPECT_TRUE(module->IsInputOn(1));
}

TEST_F(BaseOperations, PulsesAreTheCountDifferenceModulo2To32)
{
    uint32_t last = 4294967295u;
    // Without a usable count the caller's fallback (77 here, 9 for the text below) is returned,
    // and the remembered count stays as it was.
    EXPECT_EQ(module->TakeInputPulses(2, last, 77), 77u) << "no entry yet";
    EXPECT_EQ(last, 4294967295u);
    device->SetCount(0x12, 2);
    // The counter has wrapped: 2 - 4294967295 modulo 2^32 is 3. The call also stores 2 as the new
    // last count, so asking again gives 0.
    EXPECT_EQ(module->TakeInputPulses(2, last, 0), 3u);
    EXPECT_EQ(last, 2u);
    EXPECT_EQ(module->TakeInputPulses(2, last, 0), 0u);
    device->SetText(0x12, "x");
    EXPECT_EQ(module->TakeInputPulses(2, last, 9), 9u);
}

TEST_F(BaseOperations, TheModuleClockIsTheWholeSecondOfTheTick)
{
    device->cache->calculationStatistics.LastCalcTimeStampThread = 1000.75;
    EXPECT_EQ(module->CurrentTime(), 1000.0);
    device->cache->calculationStatistics.LastCalcTimeStampThread = 0.0;
    // A zero stamp is not returned as the time; another source is used, whose value differs
    // between runs, so only a lower bound can be checked.
    EXPECT_GT(module->CurrentTime(), 1.6e9);
}

TEST_F(BaseOperations, RegistersAreFoundByNameAmongSetupsThenOutputs)
{
    ASSERT_NE(module->FindRegisterByName(" Trigger", device->tree), nullptr);
    EXPECT_EQ(module->FindRegisterByName(" Trigger", device->tree)->handle, 0x102u);
    // Part of a name is enough, and both outputs contain " 1", so the order of the outputs
    // decides.
    EXPECT_EQ(module->FindRegisterByName(" 1", device->tree)->handle, 0x101u) << "first output wins";
    EXPECT_EQ(module->FindRegisterByName(" trigger", device->tree), nullptr) << "case-sensitive";
}

TEST_F(BaseOperations, EntriesOfTheModuleNameItAsOwner)
{
    // Nothing has been calculated yet, so the entry for the output exists merely because the
    // module was created.
    const XLKYR::CacheValue* entry = device->cache->Find(0x101);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->writeHook, module.Get());
    EXPECT_EQ(entry->flags, 6u);
}

// One row of the cutoff table; logged is the expected answer of EventPassesCutoff for the
// priority.
struct CutoffCase
{
    const char* name;
    const char* cutoffValue; // null: no Cutoff register
    bool eventLog;
    uint8_t priority;
    bool logged;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CutoffCase; failures then show the case name instead of raw bytes.
void PrintTo(const CutoffCase& c, std::ostream* os)
{
    *os << c.name;
}

class EventCutoff : public ::testing::TestWithParam<CutoffCase>
{
};

// The comparison is strict: with the default cutoff of 5, priority 5 is rejected and 6 passes. A
// cutoff that is text leaves the default in force, and without an event log even priority 200 is
// rejected.
const CutoffCase kCutoffCases[] = {
    {"AtDefaultCutoff", nullptr, true, 5, false},          {"AboveDefaultCutoff", nullptr, true, 6, true},
    {"CutoffRegisterRaises", "20", true, 6, false},        {"CutoffRegisterAbove", "20", true, 21, true},
    {"TextCutoffKeepsDefault", "\"high\"", true, 6, true}, {"NoEventLog", nullptr, false, 200, false},
};

TEST_P(EventCutoff, RecordsOnlyAboveTheCutoff)
{
    const CutoffCase& c = GetParam();
    TreeBuilder t;
    t.Register(0x10, RegisterClass::NumericVariable, 0, "device");
    AddMinimum(t, 0x100, 0x10);
    if (c.eventLog) {
        t.Register(0x1000, RegisterClass::EventLog, 0, "Event Log");
    }
    if (c.cutoffValue != nullptr) {
        t.Register(0x2000, RegisterClass::NumericVariable, 0, "EVL1 Cutoff", c.cutoffValue);
    }
    Device d(t.Build());
    IRefPtr<HYPP_ModuleBase> m = d.Create(0x100);
    EXPECT_EQ(m->EventPassesCutoff(c.priority), c.logged);
    // The search is marked as done even when it found no log, in which case the handle stays 0.
    EXPECT_TRUE(d.cache->eventLogLocated);
    EXPECT_EQ(d.cache->eventLogHandle, c.eventLog ? 0x1000u : 0u);
}

// The case name becomes part of the test name, so names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, EventCutoff, ::testing::ValuesIn(kCutoffCases),
                         [](const ::testing::TestParamInfo<CutoffCase>& info) { return info.param.name; });

TEST(EventLog, TheTreeIsSearchedOnlyOnce)
{
    TreeBuilder t;
    t.Register(0x10, RegisterClass::NumericVariable, 0, "device");
    AddMinimum(t, 0x100, 0x10);
    Device d(t.Build());
    IRefPtr<HYPP_ModuleBase> m = d.Create(0x100);
    EXPECT_FALSE(m->LogEvent(100, 0, 1, "c", 2, "e", 0.0));
    EXPECT_EQ(d.cache->eventCutoff, 5u);
    // The walk is not repeated: a changed cutoff stays.
    d.cache->eventCutoff = 0;
    EXPECT_FALSE(m->EventPassesCutoff(100));
    // A second walk would have set the cutoff back to 5. Priority 100 is above 0 and still
    // rejected, because the tree has no event log.
    EXPECT_EQ(d.cache->eventCutoff, 0u);
}

} // namespace
