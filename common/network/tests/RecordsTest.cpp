// Records and maps of the network object model, without a database.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "network/NOMRecords.h"
#include "testing/ByteArrays.h"

namespace
{

// The records are const and default-constructed, so every value read here comes from the type's
// own initialisation and none from a database row. Changing a default in a record means changing
// the matching line here.
TEST(RecordsTest, EmptyRecordsHaveTheirDefaults)
{
    const NOMDevice device;
    EXPECT_EQ(device.ID, 0);
    EXPECT_EQ(device.DataServerID, 0);
    EXPECT_EQ(device.AttemptIncrement, 3);
    EXPECT_EQ(device.MaxAttemptsMultiple, 3);
    EXPECT_EQ(device.OnlineEventPriority, 0);
    EXPECT_EQ(device.OfflineEventPriority, 128);
    EXPECT_EQ(device.PortID, 0);
    EXPECT_EQ(device.ReceiveTimeout, 1800);
    EXPECT_EQ(device.OfflineAttemptNum, 1);
    EXPECT_EQ(device.OfflineTimeoutPeriod, 30000);
    EXPECT_EQ(device.SecurityModules, 0);
    EXPECT_EQ(device.UnsolicitedTickPeriod_ms, 0);
    EXPECT_TRUE(device.Enabled);
    EXPECT_FALSE(device.UsesFlashFile);
    EXPECT_FALSE(device.OfflineDeviceDriverEnabled);
    EXPECT_EQ(device.EntityClassID, 1);
    // Pointers let the braced list walk the members themselves, without copying each text.
    for (const QOString* text :
         {&device.Address, &device.Name, &device.Type, &device.MachineName, &device.TranslatorName, &device.DisplayName,
          &device.CustomProperty1, &device.CustomProperty2, &device.CustomProperty3, &device.CustomProperty4,
          &device.CustomProperty5}) {
        EXPECT_TRUE(text->IsEmpty());
    }

    const NOMSite site;
    EXPECT_EQ(site.ID, 0);
    EXPECT_EQ(site.GateID, 0);
    EXPECT_EQ(site.ICMPTimeout, 2000);
    EXPECT_EQ(site.ByteTimeout, 5);
    EXPECT_EQ(site.PadByte, 0);
    EXPECT_EQ(site.NumPadByte, 2);
    EXPECT_EQ(site.TransmitDelay, 150);
    EXPECT_EQ(site.ConnectAttempts, 10);
    EXPECT_EQ(site.DataServerID, 0);
    EXPECT_EQ(site.ByteSize, 8);
    EXPECT_EQ(site.TimesyncIntervalT6XX, -1);
    EXPECT_EQ(site.TimesyncIntervalT610, -1);
    EXPECT_EQ(site.TimesyncIntervalKYR, -1);
    EXPECT_EQ(site.StopBits, 1.0);
    EXPECT_EQ(site.Baudrate, "9600");
    EXPECT_EQ(site.Parity, "NONE");
    EXPECT_EQ(site.EntityClassID, 4);
    EXPECT_EQ(site.GateClassID, 7);
    EXPECT_TRUE(site.UseAcknaks);
    EXPECT_TRUE(site.Enabled);
    // VT_EMPTY marks a row version that was never read, which no loaded value of another variant
    // type can be mistaken for.
    EXPECT_EQ(site.PortLastUpdate.vt, VT_EMPTY);
    EXPECT_EQ(site.GateLastUpdate.vt, VT_EMPTY);
    EXPECT_TRUE(site.Name.IsEmpty() && site.Address.IsEmpty() && site.GateName.IsEmpty() &&
                site.GateAddress.IsEmpty() && site.MachineName.IsEmpty());

    const NOMSoftwareNode node;
    EXPECT_EQ(node.ID, 0);
    EXPECT_EQ(node.DiagnosticPort, 6000);
    EXPECT_EQ(node.DataServerID, 0);

    const NOMSecurity security;
    EXPECT_EQ(security.DeviceID, 0);
    EXPECT_TRUE(security.ModuleNumber1.IsEmpty() && security.Password1.IsEmpty() && security.ModuleNumber2.IsEmpty() &&
                security.Password2.IsEmpty() && security.ModuleNumber3.IsEmpty() && security.Password3.IsEmpty());

    const NOMLogicalDevice logical;
    EXPECT_EQ(logical.ID, 0);
    EXPECT_EQ(logical.SourceTypeID, 0);
    const NOMSource source;
    EXPECT_EQ(source.SourceID, 0);
    EXPECT_EQ(source.DeviceID, 0);
    EXPECT_EQ(source.SoftwareNodeID, 0);
    EXPECT_EQ(source.LogicalDeviceID, 0);
}

// Copying a site treats its members differently: texts share one buffer, while a row version held
// as an array is duplicated.
TEST(RecordsTest, ASiteCopiesItsRowVersionsAndSharesItsTexts)
{
    NOMSite site;
    site.Name = "Site A";
    site.PortLastUpdate = testing::ByteArray(std::string(8, '\0'));
    site.GateLastUpdate = _variant_t(42L);
    const NOMSite copy = site;
    EXPECT_TRUE(copy.Name.SharesWith(site.Name));
    EXPECT_EQ(copy.PortLastUpdate.vt, VT_ARRAY | VT_UI1);
    // Each variant destroys the array it holds, so the copy needs an array of its own; equal
    // pointers would mean freeing the same one twice.
    EXPECT_NE(copy.PortLastUpdate.parray, site.PortLastUpdate.parray);
    EXPECT_EQ(static_cast<long>(copy.GateLastUpdate), 42);
}

struct CanonicalCase
{
    const char* name;
    // A counted string, because a plain character pointer would lose everything after an embedded
    // NUL.
    std::string text;
    std::string canonical;
};

class CanonicalNameTest : public ::testing::TestWithParam<CanonicalCase>
{
};

TEST_P(CanonicalNameTest, UpperCasesEveryAsciiLetterOfTheCountedLength)
{
    const std::string& text = GetParam().text;
    // Passing the size keeps the bytes after a NUL: "ab\0cd" goes in as five bytes and must come
    // back as five, not as "AB".
    const QOString canonical = CanStrMap<long>::Canonical(QOString(text.data(), text.size()));
    EXPECT_EQ(std::string(canonical.View()), GetParam().canonical);
}

// In HighBytes only c, a and f change; the bytes from 0x80 up pass through as they are. The
// explicit 5 in EmbeddedNul is needed because building a string from a bare literal stops at the
// first NUL. The case names become test name suffixes, so they must be unique and free of blanks.
INSTANTIATE_TEST_SUITE_P(
    Names, CanonicalNameTest,
    ::testing::Values(CanonicalCase{"Lower", "meter7", "METER7"}, CanonicalCase{"Blanks", " a b ", " A B "},
                      CanonicalCase{"HighBytes", "caf\xC3\xA9-\xFF", "CAF\xC3\xA9-\xFF"},
                      CanonicalCase{"EmbeddedNul", std::string("ab\0cd", 5), std::string("AB\0CD", 5)},
                      CanonicalCase{"Empty", "", ""}),
    [](const ::testing::TestParamInfo<CanonicalCase>& info) { return std::string(info.param.name); });

TEST(CanStrMapTest, FindIgnoresCaseAndTheLaterDuplicateWins)
{
    CanStrMap<long> names(HashBucketCount(3));
    // The width of long differs between platforms; this pins the stored value to 32 bits whichever
    // applies.
    static_assert(std::is_same_v<CanStrMap<long>::Value, int32_t>);
    names.Insert("Meter", 1);
    names.Insert("caf\xC3\xA9", 2);
    names.Insert("METER", 3);
    // Three inserts leave two entries, as "Meter" and "METER" fold to the same key and the value 3
    // replaces 1.
    EXPECT_EQ(names.Entries(), 2u);
    EXPECT_EQ(names.Buckets(), 11u);
    int32_t id = -1;
    ASSERT_TRUE(names.Find("mEtEr", id));
    EXPECT_EQ(id, 3);
    ASSERT_TRUE(names.Find("CAF\xC3\xA9", id));
    EXPECT_EQ(id, 2);
    // Only ASCII letters fold: the upper-case form of the accented letter is another name.
    id = -1;
    EXPECT_FALSE(names.Find("CAF\xC3\x89", id));
    // Blanks count as part of the name; the lookup does not trim them.
    EXPECT_FALSE(names.Find("Meter ", id));
    // A failed Find leaves the output untouched, which is why id was reset after the earlier hit
    // had set it to 2.
    EXPECT_EQ(id, -1);
}

TEST(NOMMapTest, BucketsComeFromTheRowCountAndLaterRowsReplaceEarlierOnes)
{
    NOMDeviceMap map(HashBucketCount(150));
    EXPECT_EQ(map.Buckets(), 313u);
    for (int32_t id = 1; id <= 150; ++id) {
        NOMDevice device;
        device.ID = id;
        device.Name = NumberText(id);
        map.Insert(id, device);
    }
    NOMDevice replacement;
    replacement.ID = 7;
    replacement.Name = "seven";
    map.Insert(7, replacement);
    EXPECT_EQ(map.Entries(), 150u);
    // The bucket count is fixed at construction: neither the 150 inserts nor the replacement
    // changed it.
    EXPECT_EQ(map.Buckets(), 313u);
    // ASSERT ends the test on null, before the next line dereferences the result.
    ASSERT_NE(map.Find(7), nullptr);
    EXPECT_EQ(map.Find(7)->Name, "seven");
    EXPECT_EQ(map.Find(151), nullptr);
    // A negative key is a valid lookup and must not be confused with the stored 7.
    EXPECT_EQ(map.Find(-7), nullptr);
}

TEST(NOMMapTest, IteratorStartsBeforeTheFirstEntryAndVisitsEachOnce)
{
    NOMSourceMap sources;
    const RefPtr<NOMSourceMap::Iterator> none = sources.Iterate();
    EXPECT_FALSE(none->Advance());
    // Advancing an exhausted iterator again is allowed and still returns false.
    EXPECT_FALSE(none->Advance());

    // Unlike CanStrMap, this map keeps case, so "A" and "a" are separate entries.
    for (const char* key : {"A", "N/A", "a"}) {
        NOMSource source;
        source.QualifiedName = key;
        sources.Insert(key, source);
    }
    std::set<std::string> seen;
    const auto it = sources.Iterate();
    while (it->Advance()) {
        EXPECT_EQ(it->GetKey(), it->GetRecord()->QualifiedName);
        // The set's insert reports false for a key already seen, which catches an entry visited
        // twice.
        EXPECT_TRUE(seen.insert(std::string(it->GetKey().View())).second);
    }
    // Comparing sets checks which entries were visited but not their order.
    EXPECT_EQ(seen, (std::set<std::string>{"A", "N/A", "a"}));
    EXPECT_FALSE(it->Advance());
}

TEST(NOMMapTest, AMapKeptByAReaderOutlivesItsHolder)
{
    RefPtr<NOMSiteMap> published(new NOMSiteMap());
    NOMSite site;
    site.ID = 4;
    site.Name = "North";
    published->Insert(4, site);
    const RefPtr<NOMSiteMap> reader = published;
    // Replacing the published map drops only the holder's reference; the reader's own reference
    // keeps the old map and its records alive.
    published = RefPtr<NOMSiteMap>(new NOMSiteMap());
    ASSERT_NE(reader->Find(4), nullptr);
    EXPECT_EQ(reader->Find(4)->Name, "North");
    EXPECT_FALSE(reader == published);
}

TEST(NumberTextTest, WritesTheDigitsAndAMinusSign)
{
    EXPECT_EQ(NumberText(0), "0");
    EXPECT_EQ(NumberText(-1), "-1");
    EXPECT_EQ(NumberText(7012), "7012");
    // The smallest value has no positive counterpart in 32 bits (the maximum is 2147483647), so
    // simply negating it before writing the digits would overflow.
    EXPECT_EQ(NumberText(INT32_MIN), "-2147483648");
}

} // namespace
