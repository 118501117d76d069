/*
 * Checks the class, parent, module and method tables together with the functions that search them,
 * build names from them and parse names back. The integrity tests walk the tables and hold rows
 * against one another and against the look-ups, so a changed row that breaks a sort order, a count
 * or a round trip shows up here. The remaining tests use fixed cases. Name builders come in two
 * forms that run over the same cases: one returns a QOString and throws on failure, the other
 * fills a caller's buffer and returns false. Counts and texts are literals, so a deliberate table
 * change must be matched here.
 */
#include "kyr/base/ClassTables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "QOStringText.h"
#include "tools/utils/QOXmsg.h"

namespace
{

// A module row is found by position, not by a stored id. Both 501 and 627 have to land inside the
// 127 rows, which puts the first id at 501. An id below that wraps to a huge unsigned index, so
// at() throws for it just as for one past the end.
const ModuleClassRow& RowOf(uint32_t classId)
{
    return ModuleClassTable.at(classId - ClassId::FirstModule);
}

// ---- table integrity ----

TEST(ClassTablesIntegrity, RowCountsAndLabelTotal)
{
    // The sizes depend on each other: 127 module rows less the 10 empty ones counted below give
    // the 117 rows of the long name index.
    EXPECT_EQ(ClassNameTable.size(), 164u);
    EXPECT_EQ(ClassParentTable.size(), 155u);
    EXPECT_EQ(ModuleClassTable.size(), 127u);
    EXPECT_EQ(ModuleLongNameIndex.size(), 117u);
    EXPECT_EQ(MethodNameTable.size(), 90u);

    unsigned total = 0;
    size_t empty = 0;
    for (const ModuleClassRow& row : ModuleClassTable) {
        // Asserted rather than expected, because the following steps read through these pointers.
        ASSERT_NE(row.abbreviation, nullptr);
        ASSERT_NE(row.longName, nullptr);
        total += row.labelCount;
        // An empty long name marks an id in the module range that has no module class, such as
        // 507. The rest of its row must be blank too, otherwise a builder could form half a name
        // from it.
        if (row.longName[0] == '\0') {
            ++empty;
            EXPECT_STREQ(row.abbreviation, "");
            EXPECT_EQ(row.labels, nullptr);
            EXPECT_EQ(row.labelCount, 0u);
        }
    }
    // This sums the declared counts, not the labels held: a row may declare more labels than it
    // has texts for, as 527 does with 235 declared and 22 held.
    EXPECT_EQ(total, 3294u);
    EXPECT_EQ(empty, 10u);
}

// The order is that of the bytes, with no regard to locale or letter case: "AND/OR" precedes
// "Alarm Options" because 'N' (78) is less than 'l' (108). The strict comparison also rules out
// two equal long names.
TEST(ClassTablesIntegrity, LongNameIndexIsByteSortedAndMatchesNonEmptyRows)
{
    for (size_t i = 1; i < ModuleLongNameIndex.size(); ++i) {
        EXPECT_LT(std::string_view(ModuleLongNameIndex[i - 1].longName),
                  std::string_view(ModuleLongNameIndex[i].longName))
            << "row " << i;
    }
    EXPECT_STREQ(ModuleLongNameIndex.front().longName, "AND/OR");
    EXPECT_STREQ(ModuleLongNameIndex[1].longName, "Alarm Options");
    EXPECT_STREQ(ModuleLongNameIndex.back().longName, "XML Import");

    // Comparing the two sets of pairs catches an error in either direction: a named module row
    // left out of the index, and an index row whose name or id matches no module row.
    std::set<std::pair<std::string, uint32_t>> fromRows;
    for (size_t i = 0; i < ModuleClassTable.size(); ++i) {
        if (ModuleClassTable[i].longName[0] != '\0') {
            fromRows.emplace(ModuleClassTable[i].longName, ClassId::FirstModule + i);
        }
    }
    std::set<std::pair<std::string, uint32_t>> fromIndex;
    for (const ModuleLongNameRow& row : ModuleLongNameIndex) {
        fromIndex.emplace(row.longName, row.classId);
    }
    EXPECT_EQ(fromIndex, fromRows);
}

TEST(ClassTablesIntegrity, EveryLongNameIsFoundByExactLengthOnly)
{
    for (const ModuleLongNameRow& row : ModuleLongNameIndex) {
        size_t length = std::strlen(row.longName);
        uint32_t found = 0;
        // The length is passed on its own, so the look-up has to honour it instead of relying on
        // the terminator.
        ASSERT_TRUE(ModuleClassByLongName(row.longName, length, &found)) << row.longName;
        EXPECT_EQ(found, row.classId) << row.longName;

        // A longer text never matches on its prefix.
        std::string longer = std::string(row.longName) + "x";
        EXPECT_FALSE(ModuleClassByLongName(longer.c_str(), longer.size(), &found)) << longer;
    }
    uint32_t found = 0;
    // Length 9 covers just "Analog In" of this text, so the x behind it does not count and the
    // result is 502.
    EXPECT_TRUE(ModuleClassByLongName("Analog Inx", 9, &found));
    EXPECT_EQ(found, 502u);
    // A mere beginning of a name is no match, letter case matters, and a null text or a null
    // result pointer gives false.
    EXPECT_FALSE(ModuleClassByLongName("Analog", 6, &found));
    EXPECT_FALSE(ModuleClassByLongName("", 0, &found));
    EXPECT_FALSE(ModuleClassByLongName("analog in", 9, &found));
    EXPECT_FALSE(ModuleClassByLongName(nullptr, 0, &found));
    EXPECT_FALSE(ModuleClassByLongName("Analog In", 9, nullptr));
}

// Several names may share one id. Going from name to id works for each row, but going from id to
// name gives the first row's name: "Delta_Register" leads to 26, while 26 gives "Pulse_Register".
TEST(ClassTablesIntegrity, EveryClassNameLeadsBackToItsIdAndFirstRowNamesTheId)
{
    std::map<uint32_t, std::string> firstName;
    for (const ClassNameRow& row : ClassNameTable) {
        ASSERT_NE(row.name, nullptr);
        // Strictly less, so that the terminating zero fits in the buffer as well.
        EXPECT_LT(std::strlen(row.name), ObjectNameBufferSize);
        uint32_t id = 0;
        ASSERT_TRUE(ClassIdOf(row.name, &id)) << row.name;
        EXPECT_EQ(id, row.classId) << row.name;
        // emplace leaves an existing entry alone, so the map ends up with the name that stands
        // first in table order. Assigning with [] would keep the last one and make the check below
        // fail for shared ids.
        firstName.emplace(row.classId, row.name);
    }
    for (const auto& [id, name] : firstName) {
        EXPECT_EQ(Str(ClassNameOf(id)), name) << id;
    }
}

TEST(ClassTablesIntegrity, ParentsAreKnownClassesAndEveryClassButTwoReachesTheRoot)
{
    std::set<uint32_t> named;
    for (const ClassNameRow& row : ClassNameTable) {
        named.insert(row.classId);
    }
    std::set<uint32_t> withParent;
    for (const ClassParentRow& row : ClassParentTable) {
        // insert reports false for an id seen before, which would mean a class with two parents.
        // The walk up to the root relies on there being one.
        EXPECT_TRUE(withParent.insert(row.classId).second) << "second row for " << row.classId;
        EXPECT_TRUE(named.count(row.classId)) << row.classId;
        // The root's own row is exempt, since there is no class above it to be named.
        if (row.classId != ClassId::Object) {
            EXPECT_TRUE(named.count(row.parentId)) << row.classId;
        }
    }
    for (uint32_t id : named) {
        // These two ids have names but no path to the root. A new class without a parent row fails
        // here until it gets one or is listed as an exception.
        bool orphan = id == 507 || id == 614;
        EXPECT_EQ(ClassIsA(id, ClassId::Object), !orphan) << id;
    }
}

// Rows may repeat a number or a name. Both maps keep the first occurrence through emplace, and the
// look-ups must choose the same row in each direction.
TEST(ClassTablesIntegrity, MethodNamesLeadBackToTheirFirstRow)
{
    std::map<uint32_t, std::string> firstName;
    std::map<std::string, uint32_t> firstNumber;
    for (const MethodNameRow& row : MethodNameTable) {
        firstName.emplace(row.methodNumber, row.name);
        firstNumber.emplace(row.name, row.methodNumber);
    }
    EXPECT_EQ(firstName.size(), 89u); // 1505 stands twice
    for (const auto& [number, name] : firstName) {
        EXPECT_EQ(Str(MethodNameOf(number)), name);
    }
    for (const auto& [name, number] : firstNumber) {
        uint32_t found = 0;
        ASSERT_TRUE(MethodNumberOf(name.c_str(), &found)) << name;
        EXPECT_EQ(found, number);
    }
}

TEST(ClassTablesIntegrity, HeldLabelsFitTheirRowsAndNamesFitTheBuffer)
{
    for (size_t i = 0; i < ModuleClassTable.size(); ++i) {
        const ModuleClassRow& row = ModuleClassTable[i];
        if (row.labels == nullptr) {
            continue;
        }
        // A row with no label texts has a null list, so a list that is present must begin with a
        // real label.
        EXPECT_NE(row.labels[0], nullptr) << ClassId::FirstModule + i;
        for (uint16_t k = 0; k < row.labelCount; ++k) {
            // The declared count can run past the held labels; the entries beyond them are null
            // and have no length to check.
            if (row.labels[k] == nullptr) {
                continue;
            }
            // Names are limited to 39 characters. A label of 27, the separating space and a
            // five-digit number leave 6 for the abbreviation, so a longer label or abbreviation
            // can push a name over the limit.
            EXPECT_LE(std::strlen(row.labels[k]), 27u);
            // The longest name a module's register can get is still formed.
            ObjectNameBuffer name;
            EXPECT_TRUE(FormatObjectName(ClassId::FirstModule + i, 65535, k, name));
        }
    }
}

// The labels held for the classes the system's own modules name registers from.
TEST(ClassTablesIntegrity, HeldLabelLists)
{
    struct Case
    {
        uint32_t classId;
        std::vector<std::string> labels;
    };
    const Case cases[] = {
        {501, {"V1", "V2", "V3", "V4", "I1"}},
        {503, {"Source"}},
        {511, {"Source", "Enable", "Reset"}},
        {512, {"Source", "Enable", "Reset"}},
        {513, {"Source", "Enable"}},
        {518, {"Enable", "Sync"}},
        {520, {"Source", "Enable", "Reset"}},
        {521, {"Source", "Latch Reset"}},
        {522,
         {"Event", "Depth", "Protection", "Cutoff", "Designated Reader", "Enable Syslog", "Event Log",
          "Num Unread Events"}},
        {535, {"Depth", "Protection", "Log Source", "Cutoff", "Event Log"}},
        {536,
         {"Source", "Enable", "Record", "Rearm", "Reset", "Depth", "RecordMode", "LogMode", "Format",
          "Record Delay Cycles", "Wform Log", "Log State", "Event", "Records Left", "Record Complete"}},
        {537,
         {"Source", "Enable", "Record", "Rearm", "Reset", "Depth", "RecordMode", "LogMode", "EvLog Mode",
          "Insert Outage Records", "Data Log", "Log State", "Records Left", "Record Complete", "Event"}},
        {538, {"Log", "Enable", "Data Source", "Log Source", "Log Schema"}},
        {545, {"EvPriority", "Switch", "Event"}},
        {567, {"Source", "Enable"}},
        {592, {"Source", "Enable", "Reset", "Operate Now"}},
        {626, {"Source", "Enable"}},
        {627, {"Bit A"}},
    };
    for (const Case& c : cases) {
        const ModuleClassRow& row = RowOf(c.classId);
        ASSERT_NE(row.labels, nullptr) << c.classId;
        std::vector<std::string> held;
        // Reading stops at the first null, and the second loop then requires null up to the
        // declared count. Together they prove that the held labels form an unbroken run from index
        // 0, with no text stranded behind a gap.
        for (uint16_t k = 0; k < row.labelCount && row.labels[k] != nullptr; ++k) {
            held.emplace_back(row.labels[k]);
        }
        EXPECT_EQ(held, c.labels) << c.classId;
        for (uint16_t k = static_cast<uint16_t>(held.size()); k < row.labelCount; ++k) {
            EXPECT_EQ(row.labels[k], nullptr) << c.classId << " label " << k;
        }
    }

    // The long lists: their count, and their ends.
    EXPECT_EQ(RowOf(525).labelCount, 41u);
    // Index 40 is the last of the 41 labels declared for 525, so that list is held up to its end.
    // 527 stops early: index 21 is its last text and 22 is already null.
    EXPECT_STREQ(RowOf(525).labels[0], "Opt Mod A Type String");
    EXPECT_STREQ(RowOf(525).labels[23], "MemoryUsedByUploadedFiles");
    EXPECT_STREQ(RowOf(525).labels[40], "Opt Mod D Status");
    EXPECT_STREQ(RowOf(560).labels[0], "Log");
    EXPECT_STREQ(RowOf(560).labels[21], "Managed Logs");
    EXPECT_STREQ(RowOf(527).labels[0], "DeviceType");
    EXPECT_STREQ(RowOf(527).labels[21], "Default Template");
    EXPECT_EQ(RowOf(527).labels[22], nullptr);
    EXPECT_EQ(RowOf(527).labelCount, 235u);
}

// ---- look-ups ----

TEST(ClassTables, ClassIsA)
{
    struct Case
    {
        uint32_t classId;
        uint32_t wanted;
        bool expected;
    };
    // The relation runs upwards: 22 is a 20, but 1 is not. An id equal to the wanted one counts
    // even when it is unknown (9999) or has no path to the root (507). Zero is neither an ancestor
    // nor a descendant here.
    const Case cases[] = {
        {31, 27, true},   {22, 20, true},    {2000, 500, true}, {2000, 1, true},  {1, 20, false},   {9999, 9999, true},
        {9999, 1, false}, {614, 500, false}, {507, 500, false}, {507, 507, true}, {535, 522, true}, {535, 516, false},
        {536, 516, true}, {537, 500, true},  {44, 38, true},    {44, 20, true},   {44, 27, false},  {529, 528, true},
        {1, 1, true},     {1, 0, false},     {0, 1, false},     {20, 500, false}, {627, 500, true}, {501, 20, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ClassIsA(c.classId, c.wanted), c.expected) << c.classId << " isa " << c.wanted;
    }
}

TEST(ClassTables, ClassNameAndIdLookups)
{
    // An id without a name comes back as its decimal digits, not as an empty text. The largest
    // value shows that it is printed unsigned and in full.
    const std::pair<uint32_t, const char*> names[] = {
        {26, "Pulse_Register"},
        {35, "35"},
        {1, "KYR"},
        {20, "KYR_Register"},
        {517, "WaveformComb_Module"},
        {2000, "Manager_Module"},
        {0, "0"},
        {4294967295u, "4294967295"},
    };
    for (const auto& [id, name] : names) {
        EXPECT_EQ(Str(ClassNameOf(id)), name) << id;
    }

    struct IdCase
    {
        const char* name;
        bool found;
        uint32_t id;
    };
    // Names must match exactly, so a different letter case or a trailing space fails. "PIC" is a
    // second name for 1, which prints as "KYR".
    const IdCase ids[] = {
        {"Delta_Register", true, 26},
        {"PIC", true, 1},
        {"SnapshotRecorder_Module", true, 537},
        {"Manager_Module", true, 2000},
        {"delta_register", false, 0},
        {"Delta_Register ", false, 0},
        {"", false, 0},
        {nullptr, false, 0},
    };
    for (const IdCase& c : ids) {
        // The preset value proves that a failed look-up leaves the caller's variable untouched.
        uint32_t id = 12345;
        EXPECT_EQ(ClassIdOf(c.name, &id), c.found) << (c.name ? c.name : "(null)");
        EXPECT_EQ(id, c.found ? c.id : 12345u);
    }
    EXPECT_FALSE(ClassIdOf("PIC", nullptr));
}

TEST(ClassTables, MethodLookups)
{
    // Unlike class ids, unknown method numbers give an empty text. 1505 has two rows, and the
    // first one supplies the name.
    const std::pair<uint32_t, const char*> names[] = {
        {9999, ""},
        {0, ""},
        {1, "KYR_read_class"},
        {1505, "Manager_read_collective_state"},
        {1507, "Manager_read_managed_name"},
        {300, "Register_write_time"},
    };
    for (const auto& [number, name] : names) {
        EXPECT_EQ(Str(MethodNameOf(number)), name) << number;
    }

    struct NumberCase
    {
        const char* name;
        bool found;
        uint32_t number;
    };
    const NumberCase numbers[] = {
        {"Manager_read_collective_state", true, 1505},
        {"KYR_isa", true, 133},
        {"ADReg_read_allowed_classes", true, 627},
        {"kyr_isa", false, 0},
        {"", false, 0},
        {nullptr, false, 0},
    };
    for (const NumberCase& c : numbers) {
        uint32_t number = 777;
        EXPECT_EQ(MethodNumberOf(c.name, &number), c.found) << (c.name ? c.name : "(null)");
        EXPECT_EQ(number, c.found ? c.number : 777u);
    }
}

TEST(ClassTables, TableRowName)
{
    // Starting from a non-empty text shows that the old content is replaced, and that a null name
    // empties it instead of leaving it in place.
    QOString name("previous");
    // The name comes from the row itself. Going through its id, 26, would give "Pulse_Register"
    // instead.
    TableRowName(ClassNameTable[11], name);
    EXPECT_EQ(Str(name), "Delta_Register");
    TableRowName(ClassNameRow{5, nullptr}, name);
    EXPECT_TRUE(name.IsEmpty());
    TableRowName(MethodNameTable[0], name);
    EXPECT_EQ(Str(name), "KYR_read_class");
    TableRowName(MethodNameRow{5, nullptr}, name);
    EXPECT_TRUE(name.IsEmpty());
}

// ---- name builders ----

enum class Builder
{
    Manager,
    LongName,
    Object,
    Label
};

// One case drives both builder forms. Fields that the chosen builder does not take are left at 0.
struct BuildCase
{
    Builder builder;
    uint32_t classId;
    uint16_t number;
    uint16_t index;
    const char* expected; // null: fails
};

// The throwing form. The label case leaves the switch and returns after it, so that the function
// ends in a return on every path.
QOString Build(const BuildCase& c)
{
    switch (c.builder) {
    case Builder::Manager:
        return ManagerClassName(c.classId);
    case Builder::LongName:
        return ModuleClassLongName(c.classId, c.number);
    case Builder::Object:
        return ObjectNameFor(c.classId, c.number, c.index);
    case Builder::Label:
        break;
    }
    return SetupLabelFor(c.classId, c.index);
}

// Must hand over the same arguments as Build for each builder, because one expected text is
// compared with both results.
bool BuildInto(const BuildCase& c, ObjectNameBuffer& buffer)
{
    switch (c.builder) {
    case Builder::Manager:
        return FormatManagerClassName(c.classId, buffer);
    case Builder::LongName:
        return FormatModuleLongName(c.classId, c.number, buffer);
    case Builder::Object:
        return FormatObjectName(c.classId, c.number, c.index, buffer);
    case Builder::Label:
        break;
    }
    return FormatSetupLabel(c.classId, c.index, buffer);
}

TEST(ClassTables, NameBuildersAndTheirBufferForms)
{
    // Module number 0 gives the bare label, "Log Schema"; otherwise abbreviation and number lead,
    // as in "LAM1 Log". Manager and long names fail for 507, whose row is empty, and for 500,
    // which lies just below the module range. 2000 has a manager name but no numbered long name.
    const BuildCase cases[] = {
        {Builder::Manager, 538, 0, 0, "Log Acquisition Modules"},
        {Builder::Manager, 2000, 0, 0, "Feature Manager"},
        {Builder::Manager, 521, 0, 0, "AND/OR Modules"},
        {Builder::Manager, 579, 0, 0, "Mains Signaling Evaluation Modules"},
        {Builder::Manager, 552, 0, 0, "HIFI Modules"},
        {Builder::Manager, 507, 0, 0, nullptr},
        {Builder::Manager, 20, 0, 0, nullptr},
        {Builder::Manager, 500, 0, 0, nullptr},
        {Builder::Manager, 628, 0, 0, nullptr},
        {Builder::Manager, 1999, 0, 0, nullptr},
        {Builder::LongName, 502, 3, 0, "Analog In 3"},
        {Builder::LongName, 627, 65535, 0, "MultiState Display 65535"},
        {Builder::LongName, 590, 1, 0, "Instr Xformer Correction 1"},
        {Builder::LongName, 507, 1, 0, nullptr},
        {Builder::LongName, 500, 1, 0, nullptr},
        {Builder::LongName, 2000, 1, 0, nullptr},
        {Builder::Object, 538, 0, 4, "Log Schema"},
        {Builder::Object, 627, 65535, 0, "MD65535 Bit A"},
        {Builder::Object, 538, 1, 0, "LAM1 Log"},
        {Builder::Object, 501, 2, 0, "QO2 V1"},
        {Builder::Object, 527, 1, 0, "FAC1 DeviceType"},
        {Builder::Object, 525, 3, 40, "DIA3 Opt Mod D Status"},
        {Builder::Object, 538, 1, 5, nullptr}, // 5 labels
        {Builder::Object, 552, 1, 0, nullptr}, // no labels
        {Builder::Object, 501, 1, 5, nullptr}, // below the count, label not held
        {Builder::Object, 527, 1, 22, nullptr},
        {Builder::Object, 627, 1, 1, nullptr},
        {Builder::Object, 507, 1, 0, nullptr},
        {Builder::Object, 20, 1, 0, nullptr},
        {Builder::Label, 537, 0, 14, "Event"},
        {Builder::Label, 521, 0, 1, "Latch Reset"},
        {Builder::Label, 592, 0, 3, "Operate Now"},
        {Builder::Label, 537, 0, 15, nullptr},
        {Builder::Label, 552, 0, 0, nullptr},
        {Builder::Label, 502, 0, 0, nullptr},
        {Builder::Label, 2000, 0, 0, nullptr},
    };
    for (const BuildCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "class " << c.classId << " number " << c.number << " index " << c.index);
        ObjectNameBuffer buffer;
        // Filling the buffer first means that a missing terminator, or a failure that leaves the
        // buffer as it was, cannot pass for a correct result.
        std::memset(buffer, 'z', sizeof buffer);
        bool ok = BuildInto(c, buffer);
        if (c.expected != nullptr) {
            EXPECT_TRUE(ok);
            EXPECT_STREQ(buffer, c.expected);
            EXPECT_EQ(Str(Build(c)), c.expected);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_STREQ(buffer, "");
            // A plain try block is used because the text of the exception is checked as well, and
            // ADD_FAILURE covers the path on which nothing is thrown.
            try {
                Build(c);
                ADD_FAILURE() << "no exception";
            } catch (const QOXmsg& e) {
                EXPECT_EQ(Str(e.Text()), "Could not determine name of KYR object");
            }
        }
    }
    EXPECT_EQ(Str(FeatureManagerName()), "Feature Manager");
}

// Here the two forms differ on purpose: the buffer form takes 0 to mean the name without a number,
// while the QOString form throws. An empty row such as 507 fails either way.
TEST(ClassTables, BufferFormOfTheLongNameGivesTheNameAloneForNumberZero)
{
    ObjectNameBuffer buffer;
    ASSERT_TRUE(FormatModuleLongName(502, 0, buffer));
    EXPECT_STREQ(buffer, "Analog In");
    EXPECT_THROW(ModuleClassLongName(502, 0), QOXmsg);
    EXPECT_FALSE(FormatModuleLongName(507, 0, buffer));
}

// A text that is too long is refused whole, not cut: 39 characters are copied, while 40 give false
// and an empty buffer.
TEST(ClassTables, CopyBoundedNameKeepsAtMost39Characters)
{
    struct Case
    {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"", true},
        {std::string(39, 'a'), true},
        {std::string(40, 'b'), false},
        {std::string(200, 'c'), false},
    };
    for (const Case& c : cases) {
        ObjectNameBuffer buffer;
        std::memset(buffer, 'z', sizeof buffer);
        EXPECT_EQ(CopyBoundedName(c.text.c_str(), buffer), c.ok) << c.text.size();
        EXPECT_EQ(std::string(buffer), c.ok ? c.text : std::string()) << c.text.size();
    }
    ObjectNameBuffer buffer;
    EXPECT_FALSE(CopyBoundedName(nullptr, buffer));
    EXPECT_THROW(ThrowClassNameFailure(), QOXmsg);
}

// ---- parsing names back ----

TEST(ClassTables, ParseObjectName)
{
    struct Case
    {
        const char* text;
        bool ok;
        uint32_t classId;
        uint16_t number;
    };
    // The long name must open the text in its exact case. White space and a '#' may follow, then a
    // number from 1 to 65535, and what stands behind the number is ignored. Digits inside a name
    // must not be taken for the number: "IEC 61850 MMXU 3" gives 3. The range has to be checked
    // before narrowing to 16 bits, as 65539 would otherwise turn into 3.
    const Case cases[] = {
        {"Analog In 3", true, 502, 3},
        {"Data Rec #12", true, 537, 12},
        {"Analog In3", true, 502, 3},
        {"AND/OR 7", true, 521, 7},
        {"XML Import 65535", true, 588, 65535},
        {"Analog In\t#\n5", true, 502, 5},
        {"Analog In 3 Source", true, 502, 3},
        {"Analog In 007", true, 502, 7},
        {"IEC 61850 MMXU 3", true, 601, 3},
        {"IEC 61850 MMXU3", true, 601, 3},
        {"IEC 61850 GGIO Cust AI #12", true, 605, 12},
        {"IEC 61850 MHAI 3 Source", true, 609, 3},
        {"Analog In 0", false, 0, 0},
        {"Analog Inx 3", false, 0, 0},
        {"Analog In", false, 0, 0},
        {" Analog In 3", false, 0, 0},
        {"analog in 3", false, 0, 0},
        {"Analog 3", false, 0, 0},
        {"Analog In 65536", false, 0, 0},
        {"IEC 61850 MMXU 0", false, 0, 0},
        {"IEC 61850 MMXUx 3", false, 0, 0},
        {"IEC 61850 MMXU", false, 0, 0},
        {"IEC 61850 MMXU 65536", false, 0, 0},
        {" IEC 61850 MMXU 3", false, 0, 0},
        {"IEC 61850 3", false, 0, 0},
        {"Analog In 65539", false, 0, 0},
        {"Analog In 99999999999999999999", false, 0, 0},
        {"3", false, 0, 0},
        {" # 3", false, 0, 0},
        {"", false, 0, 0},
        {nullptr, false, 0, 0},
    };
    for (const Case& c : cases) {
        // Preset to 1 and 1, so that a failed parse which writes to the result is noticed.
        ObjectNameParts parts{1, 1};
        EXPECT_EQ(ParseObjectName(c.text, &parts), c.ok) << (c.text ? c.text : "(null)");
        if (c.ok) {
            EXPECT_EQ(parts.classId, c.classId) << c.text;
            EXPECT_EQ(parts.moduleNumber, c.number) << c.text;
        } else {
            EXPECT_EQ(parts.classId, 1u);
            EXPECT_EQ(parts.moduleNumber, 1u);
        }
    }
    EXPECT_FALSE(ParseObjectName("Analog In 3", nullptr));
}

// Every module name the system prints reads back to its class and number, long
// names holding digits included.
TEST(ClassTables, ModuleNamesReadBack)
{
    size_t named = 0;
    for (uint32_t classId = ClassId::FirstModule; classId <= ClassId::LastModule; ++classId) {
        if (RowOf(classId).longName[0] == '\0') {
            continue;
        }
        ++named;
        // Covers one digit, several digits and the largest number that 16 bits can hold.
        for (uint16_t number : {uint16_t{1}, uint16_t{3}, uint16_t{42}, uint16_t{65535}}) {
            QOString name = ModuleClassLongName(classId, number);
            ObjectNameParts parts{0, 0};
            ASSERT_TRUE(ParseObjectName(name.Data(), &parts)) << Str(name);
            EXPECT_EQ(parts.classId, classId) << Str(name);
            EXPECT_EQ(parts.moduleNumber, number) << Str(name);
        }
    }
    // Shows that the loop really visited every named module and did not pass by skipping rows.
    EXPECT_EQ(named, ModuleLongNameIndexSize);
}

} // namespace
