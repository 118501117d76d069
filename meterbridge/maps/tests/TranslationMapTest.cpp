/*
 * Tests a map of entries keyed by handle: how it is filled, looked up, indexed by address,
 * prepared against an object tree and combined with a second map. Entries go in through a
 * short-lived writer, and the dictionaries the map builds from them are copied into ordered maps
 * for comparison. Prepare binds the map to one tree, spreads exclusions down through its modules
 * and marks control entries, so the tests that look at those results fill the map first. Failures
 * are compared by the full text of the QOXmsg.
 */
#include "meterbridge/maps/TranslationMap.h"

#include <algorithm>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "kyr/objects/KYRReg.h"
#include "testing/DebugOutputCapture.h"
#include "tools/utils/QOXmsg.h"

namespace
{

// Manager 2; module 10 with setup 11 and output 12 and submodule 13; module 13 with
// output 14; register 15 lists module 10 as parent but is not listed by it.
IRefPtr<TranslationTree> ModuleTree()
{
    auto* list = new ObjList;
    list->Insert(2, new ManagerObj(2, 1, 0, "manager"));
    auto* module = new ModuleObj(10, 2, 2, "module");
    // Handle 99 has no object in the list, so a walk over the setups must cope with a handle it
    // cannot find.
    module->setups = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{11, 99});
    module->outputs = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{12, 13});
    list->Insert(10, module);
    list->Insert(11, new RegisterObj(11, 22, 10, "setup"));
    list->Insert(12, new RegisterObj(12, 22, 10, "output"));
    auto* sub = new ModuleObj(13, 2, 2, "sub"); // names the manager, still descended into
    // Listing 10 here closes a loop, 10 to 13 and back to 10, which a walk without a record of
    // visited modules would never leave.
    sub->outputs = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{14, 10});
    list->Insert(13, sub);
    list->Insert(14, new RegisterObj(14, 22, 13, "sub output"));
    list->Insert(15, new RegisterObj(15, 22, 10, "unlisted"));
    return IRefPtr<TranslationTree>(new TranslationTree(list));
}

// Returns a bare pointer that the test hands on to Add; the map stores this very object, not a
// copy. With the default mask the address dictionaries use the plain address as key.
TranslationInfo* Entry(uint32_t handle, const char* address, uint32_t mask = 0xFFFF)
{
    auto* entry = new ModbusInfo;
    entry->KYRHandle = handle;
    entry->ModbusAddress = address;
    entry->Mask = mask;
    return entry;
}

// The key is taken from the entry, so the two cannot disagree. The writer ends with the call, so
// none is open when the test goes on to read the map.
void Add(const IRefPtr<TranslationMap>& map, TranslationInfo* entry)
{
    TranslationMapWriter writer(map);
    writer.Insert(entry->KYRHandle, entry);
}

// An ordered map makes the comparison independent of the order in which ForEach visits the keys.
std::map<std::string, unsigned long> Contents(const RefPtr<AddressDictionary>& dictionary)
{
    std::map<std::string, unsigned long> out;
    dictionary->ForEach([&](const QOString& key, unsigned long value) { out[key.Data()] = value; });
    return out;
}

// A missing failure gives "", which differs from the texts the tests expect and so fails the
// comparison. Exceptions of other types pass through to the test framework.
std::string FailureOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const QOXmsg& e) {
        return e.Text().Data();
    }
    return "";
}

// Matches the text anywhere in a line, so the trace name in front and the newline at the end need
// not be spelled out. A line counts once even if it holds the text twice.
size_t CountLines(const std::vector<std::string>& lines, const std::string& text)
{
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

TEST(TranslationMap, StartsWithTheDefaultSettings)
{
    IRefPtr<TranslationMap> map(new TranslationMap);
    EXPECT_EQ(map->LowSpeedUpdateRate, 30000u);
    EXPECT_EQ(map->HighSpeedUpdateRate, 10000u);
    EXPECT_TRUE(map->AutoCacheControlHandles);
    EXPECT_EQ(map->TimeSyncInterval, 1u);
    EXPECT_EQ(map->DeviceTimeLocale, -1);
    ASSERT_TRUE(map->transactionConfig);
    EXPECT_EQ(map->transactionConfig->MaxRequestRegisters, 0);
    EXPECT_TRUE(map->transactionConfig->MultiplePresetSupported);
    EXPECT_FALSE(map->pluginInfo);
    EXPECT_FALSE(map->timeSyncInfo);
    EXPECT_EQ(map->TraceName(), "TranslationMap");
    // An empty name must give the bare trace name, without the space that otherwise separates the
    // two parts.
    map->SetName("");
    EXPECT_EQ(map->TraceName(), "TranslationMap");
    map->SetName("METERBRIDGE.DLL");
    EXPECT_EQ(map->TraceName(), "METERBRIDGE.DLL TranslationMap");

    ModbusInfo entry;
    EXPECT_EQ(entry.RequestType, "R");
    EXPECT_EQ(entry.Mask, 0xFFFFu);
    EXPECT_EQ(entry.MatchPattern, 0xFFFFFFFFu);
    EXPECT_EQ(entry.NumberOfRegisters, 1);
    EXPECT_TRUE(entry.ConfigWrite);
    ASSERT_TRUE(entry.dynamicLabel);
    EXPECT_FALSE(entry.dynamicLabel->InUse());
}

TEST(TranslationMap, FindLeavesTheOutPointerAndInsertReplaces)
{
    IRefPtr<TranslationMap> map(new TranslationMap);
    // A real object serves as the starting value, so the check can tell an untouched pointer from
    // one that a failed Find set to null.
    TranslationInfo sentinel;
    TranslationInfo* found = &sentinel;
    EXPECT_FALSE(map->Find(7, found));
    EXPECT_EQ(found, &sentinel);

    Add(map, Entry(7, "400001"));
    // Asking for the dictionary here matters: it exists before the entry is replaced, so the later
    // checks show that an insert makes the map build it anew and that 400001 is gone from it.
    EXPECT_EQ(Contents(map->GetAddressDictionary(true)), (std::map<std::string, unsigned long>{{"400001", 7}}));
    TranslationInfo* replacement = Entry(7, "400009");
    Add(map, replacement);
    EXPECT_EQ(map->Count(), 1u);
    ASSERT_TRUE(map->Find(7, found));
    EXPECT_EQ(found, replacement);
    EXPECT_EQ(Contents(map->GetAddressDictionary(true)), (std::map<std::string, unsigned long>{{"400009", 7}}));
    EXPECT_EQ(Contents(map->GetAddressDictionary(false)), (std::map<std::string, unsigned long>{{"400009", 7}}));
}

// With false, the key gets the mask's low sixteen bits as a decimal suffix unless they are all
// set. 0x00FF gives ":255" and 0x1FF00 is cut to 0xFF00, giving ":65280"; 0x1FFFF is cut to
// 0xFFFF, so it gets no suffix, just like 0xFFFF. With true, the key is the address alone.
TEST(TranslationMap, AddressDictionariesKeyMaskedEntriesByTheirLowSixteenBits)
{
    IRefPtr<TranslationMap> map(new TranslationMap);
    Add(map, Entry(1, "400010", 0x00FF));
    Add(map, Entry(2, "400011", 0xFFFF));
    Add(map, Entry(3, "400012", 0x1FFFF));
    Add(map, Entry(4, "400013", 0x1FF00));
    EXPECT_EQ(
        Contents(map->GetAddressDictionary(false)),
        (std::map<std::string, unsigned long>{{"400010:255", 1}, {"400011", 2}, {"400012", 3}, {"400013:65280", 4}}));
    EXPECT_EQ(Contents(map->GetAddressDictionary(true)),
              (std::map<std::string, unsigned long>{{"400010", 1}, {"400011", 2}, {"400012", 3}, {"400013", 4}}));
    // The second request hands out the same dictionary.
    EXPECT_EQ(map->GetAddressDictionary(true).Get(), map->GetAddressDictionary(true).Get());
}

TEST(TranslationMap, ControlledAddressCountsCountValueHandlesAndExcludedHandles)
{
    IRefPtr<TranslationMap> map(new TranslationMap);
    TranslationInfo* controlled = Entry(1, "400010", 0x00FF);
    // A value handle is enough to make the entry count as controlled; no entry for handle 9 exists
    // in this map.
    controlled->ConfigValueHandle = 9;
    Add(map, controlled);
    // Shares address 400010 but has no value handle and no exclusion, so the count for that
    // address stays at 1.
    Add(map, Entry(2, "400010", 0xFF00));
    Add(map, Entry(3, "400020"));
    Add(map, Entry(12, "400030"));
    {
        TranslationMapWriter writer(map);
        EXPECT_TRUE(writer.AddExclusion(10, 3));
        // A second exclusion of the same handle is refused and returns false; the first
        // configuration handle, 3, stays in place.
        EXPECT_FALSE(writer.AddExclusion(10, 4));
    }
    EXPECT_EQ(*map->exclusions.Find(10), 3u);
    // The counts rest on the expanded exclusions, so Prepare comes first. It spreads the exclusion
    // of module 10 to its output 12, which is why 400030 is counted although 12 was never excluded
    // by name.
    ASSERT_TRUE(map->Prepare(ModuleTree()));
    EXPECT_EQ(Contents(map->GetControlledAddressCounts()),
              (std::map<std::string, unsigned long>{{"400010", 1}, {"400030", 1}}));
}

TEST(TranslationMap, PrepareRunsOncePerTreeAndInitializesOnce)
{
    IRefPtr<TranslationMap> map(new TranslationMap);
    map->EnableTracing = true;
    testing::DebugOutputCapture capture;
    IRefPtr<TranslationTree> tree = ModuleTree();
    EXPECT_TRUE(map->Prepare(tree));
    EXPECT_FALSE(map->Prepare(tree));
    EXPECT_EQ(map->PreparedTreeIdentity(), tree->Identity());
    // The same content in a new tree object: it has an identity of its own, so the map must be
    // prepared again.
    IRefPtr<TranslationTree> reloaded = ModuleTree();
    EXPECT_TRUE(map->Prepare(reloaded));
    EXPECT_EQ(map->PreparedTreeIdentity(), reloaded->Identity());
    const std::vector<std::string> lines = capture.Lines();
    // Initializing belongs to the map and happens once, while the tree references are updated for
    // each of the two trees. The repeated call with the first tree traces nothing of either.
    EXPECT_EQ(CountLines(lines, "Initializing map."), 1u);
    EXPECT_EQ(CountLines(lines, "Preparing map."), 2u);
    EXPECT_EQ(CountLines(lines, "Updating tree references."), 2u);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "TranslationMap: Preparing map.\n");
}

TEST(TranslationMap, PrepareWithoutTracingWritesNothing)
{
    IRefPtr<TranslationMap> map(new TranslationMap);
    testing::DebugOutputCapture capture;
    EXPECT_TRUE(map->Prepare(ModuleTree()));
    EXPECT_TRUE(capture.Lines().empty());
}

// Handles 2 to 7 are each referred to in a different way: 2 and 3 by the entry's label and value
// handles, 4 and 5 by its dynamic label, 6 by a config label set and 7 as the configuration handle
// of an exclusion. Handle 1 only refers to others and 8 is referred to by nothing, so neither may
// be marked.
TEST(TranslationMap, MarksControlRegistersAsSetupRegistersOnlyWhenAsked)
{
    for (bool automatic : {true, false}) {
        SCOPED_TRACE(automatic);
        IRefPtr<TranslationMap> map(new TranslationMap);
        // Set before Prepare, since that is the call that does the marking.
        map->AutoCacheControlHandles = automatic;
        TranslationInfo* user = Entry(1, "400001");
        user->ConfigLabelHandle = 2;
        user->ConfigValueHandle = 3;
        user->dynamicLabel->SetActiveFormat("$EV");
        user->dynamicLabel->SetEnumOrdinalHandle(4);
        user->dynamicLabel->SetDeviceLabelHandle(5);
        Add(map, user);
        for (uint32_t handle = 2; handle <= 8; ++handle) {
            Add(map, Entry(handle, "400100"));
        }
        IRefPtr<ConfigLabelInfo> labels(new ConfigLabelInfo("labels"));
        labels->handle = 6;
        map->configLabels.Insert("labels", labels);
        {
            TranslationMapWriter writer(map);
            writer.AddExclusion(10, 7);
        }
        ASSERT_TRUE(map->Prepare(ModuleTree()));
        std::vector<uint32_t> marked;
        for (uint32_t handle = 1; handle <= 8; ++handle) {
            TranslationInfo* entry = nullptr;
            ASSERT_TRUE(map->Find(handle, entry));
            if (entry->SetupReg) {
                marked.push_back(handle);
            }
        }
        EXPECT_EQ(marked, automatic ? (std::vector<uint32_t>{2, 3, 4, 5, 6, 7}) : std::vector<uint32_t>{});
    }
}

TEST(TranslationMap, ExpandsExclusionsThroughModulesOnce)
{
    IRefPtr<TranslationMap> map(new TranslationMap);
    {
        TranslationMapWriter writer(map);
        writer.AddExclusion(10, 500);
        writer.AddExclusion(12, 600);
    }
    // Module 13 lists module 10 again: the walk must end.
    ASSERT_TRUE(map->Prepare(ModuleTree()));
    std::map<uint32_t, uint32_t> expanded;
    map->expandedExclusions.ForEach([&](uint32_t handle, uint32_t config) { expanded[handle] = config; });
    // 12 keeps its own configuration handle: its exclusion comes later in the list.
    EXPECT_EQ(expanded, (std::map<uint32_t, uint32_t>{{10, 500}, {11, 500}, {12, 600}, {14, 500}}));
}

// A failed Prepare must not pass for a finished one. The map does report itself prepared
// afterwards, but the tree identity stays 0, so the next call with the same tree does not return
// false early; it runs again and raises the same text.
TEST(TranslationMap, UnknownExclusionHandleFailsEveryPrepareAlike)
{
    IRefPtr<TranslationMap> map(new TranslationMap);
    {
        TranslationMapWriter writer(map);
        writer.AddExclusion(4242, 1);
    }
    IRefPtr<TranslationTree> tree = ModuleTree();
    const std::string text = "Unknown handle 4242 present in HandleExclusionList.";
    EXPECT_EQ(FailureOf([&] { map->Prepare(tree); }), text);
    EXPECT_TRUE(map->Prepared());
    EXPECT_EQ(map->PreparedTreeIdentity(), 0u);
    EXPECT_EQ(FailureOf([&] { map->Prepare(tree); }), text);
}

struct CombineCase
{
    const char* name;
    std::function<void(TranslationMap&, TranslationMap&)> fill; // own map, extension
    // The complete expected text, including the file name that the test passes to Combine.
    const char* failure;
};

// GoogleTest finds this overload through the namespace of the type and prints the case name in
// failure messages instead of the raw bytes of the struct.
void PrintTo(const CombineCase& c, std::ostream* os)
{
    *os << c.name;
}

class MapCombine : public ::testing::TestWithParam<CombineCase>
{
};

TEST_P(MapCombine, RefusesRepeatsNamingTheExtensionFile)
{
    IRefPtr<TranslationMap> own(new TranslationMap);
    IRefPtr<TranslationMap> extension(new TranslationMap);
    GetParam().fill(*own, *extension);
    // The path must appear in the message exactly as given, with its directory.
    EXPECT_EQ(FailureOf([&] { own->Combine(extension, "dir/ext_map.xml"); }), GetParam().failure);
}

INSTANTIATE_TEST_SUITE_P(
    Repeats, MapCombine,
    ::testing::Values(CombineCase{"Enumeration",
                                  [](TranslationMap& own, TranslationMap& ext) {
                                      own.enumerations.Insert("E", IRefPtr<EnumerationInfo>(new EnumerationInfo("E")));
                                      ext.enumerations.Insert("E", IRefPtr<EnumerationInfo>(new EnumerationInfo("E")));
                                  },
                                  "Duplicate EnumInfo entry: E in dir/ext_map.xml"},
                      CombineCase{"ConfigLabel",
                                  [](TranslationMap& own, TranslationMap& ext) {
                                      own.configLabels.Insert("L", IRefPtr<ConfigLabelInfo>(new ConfigLabelInfo("L")));
                                      ext.configLabels.Insert("L", IRefPtr<ConfigLabelInfo>(new ConfigLabelInfo("L")));
                                  },
                                  "Duplicate ConfigLabelInfo entry: L in dir/ext_map.xml"},
                      CombineCase{
                          "Exclusion",
                          [](TranslationMap& own, TranslationMap& ext) {
                              own.exclusions.Insert(33, 1);
                              // The configuration handles differ, 1 and 2, yet this is still a
                              // repeat: the excluded handle 33 alone decides.
                              ext.exclusions.Insert(33, 2);
                          },
                          "Invalid configuration for HandleExclusionList: duplicate entry for 33 in dir/ext_map.xml"}),
    [](const ::testing::TestParamInfo<CombineCase>& info) { return std::string(info.param.name); });

TEST(TranslationMap, CombineCopiesEntriesAndMergesListsOnce)
{
    IRefPtr<TranslationMap> own(new TranslationMap);
    IRefPtr<TranslationMap> extension(new TranslationMap);
    Add(own, Entry(1, "400001"));
    TranslationInfo* added = Entry(2, "400002", 0x00F0);
    added->Name = "added";
    Add(extension, added);
    own->calcHandles = {5};
    extension->calcHandles = {5, 6};
    own->transactionConfig->datasetAddressBlocks.push_back({10, 19, 10});
    // Starts at 10 like the block the map already has, so it is dropped and the existing block
    // keeps its end at 19 instead of growing to 29. In these blocks the third number is last minus
    // first plus one.
    extension->transactionConfig->datasetAddressBlocks.push_back({10, 29, 20});
    extension->transactionConfig->datasetAddressBlocks.push_back({40, 40, 1});
    extension->transactionConfig->invalidAddressRanges.push_back({7, 8, 2});
    // Plain settings are not merged: the own map must still have its 30000 afterwards.
    extension->LowSpeedUpdateRate = 5000;
    (void)own->GetAddressDictionary(true);

    // The address dictionary was requested just before, so the merge must also replace that one;
    // otherwise 400002 would be missing from it at the end.
    own->Combine(extension, "ext");

    EXPECT_EQ(own->calcHandles, (std::vector<uint32_t>{5, 6}));
    const auto& blocks = own->transactionConfig->datasetAddressBlocks;
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].last, 19);
    EXPECT_EQ(blocks[1].first, 40);
    EXPECT_EQ(own->transactionConfig->invalidAddressRanges.size(), 1u);
    EXPECT_EQ(own->LowSpeedUpdateRate, 30000u);
    TranslationInfo* copy = nullptr;
    ASSERT_TRUE(own->Find(2, copy));
    // The entry is a new object, but its dynamic label is shared with the extension's entry, so a
    // change to the label through one map shows in the other.
    EXPECT_NE(copy, added);
    EXPECT_EQ(copy->Name, "added");
    EXPECT_EQ(copy->dynamicLabel.Get(), added->dynamicLabel.Get());
    EXPECT_EQ(Contents(own->GetAddressDictionary(true)),
              (std::map<std::string, unsigned long>{{"400001", 1}, {"400002", 2}}));

    IRefPtr<TranslationMap> repeating(new TranslationMap);
    // The address differs from that of the own entry; the handle 1 is what clashes.
    Add(repeating, Entry(1, "400099"));
    EXPECT_EQ(FailureOf([&] { own->Combine(repeating, "ext"); }), "Found duplicate handle (1) in ext");
}

// Without a locale the TimeSyncWithDST flag decides. Once a locale is set it overrides the flag
// both ways: UTC and local without DST give false although the flag is true, and local gives true
// although it is false.
TEST(TranslationMap, DaylightSavingFollowsTheLocaleWhenGiven)
{
    TranslationMap map;
    map.TimeSyncWithDST = true;
    EXPECT_TRUE(map.DaylightSaving());
    map.DeviceTimeLocale = TranslationMap::kLocaleUtc;
    EXPECT_FALSE(map.DaylightSaving());
    map.DeviceTimeLocale = TranslationMap::kLocaleLocalNoDst;
    EXPECT_FALSE(map.DaylightSaving());
    map.TimeSyncWithDST = false;
    map.DeviceTimeLocale = TranslationMap::kLocaleLocal;
    EXPECT_TRUE(map.DaylightSaving());
}

} // namespace
