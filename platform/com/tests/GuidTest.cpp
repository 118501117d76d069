/*
 * Checks the conversion of GUIDs to text and back, and that malformed text is refused. Output is
 * in uppercase with braces, while input may be in either case.
 */
#include <com.h>

#include <gtest/gtest.h>

namespace
{

constexpr GUID kSample = {0x0123ABCD, 0x4567, 0x89EF, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}};

TEST(Guid, TextFormRoundTrips)
{
    EXPECT_EQ(GuidToText(kSample), "{0123ABCD-4567-89EF-FEDC-BA9876543210}");
    EXPECT_EQ(GuidToText(GUID_NULL), "{00000000-0000-0000-0000-000000000000}");
    GUID g{};
    ASSERT_TRUE(GuidFromText("{0123abcd-4567-89ef-fedc-ba9876543210}", &g));
    EXPECT_EQ(g, kSample);
    char buf[39];
    // The text has 38 characters, and its terminator makes 39, which is also the returned count. A
    // buffer of 38 is refused with 0.
    EXPECT_EQ(StringFromGUID2(kSample, buf, 39), 39);
    EXPECT_STREQ(buf, "{0123ABCD-4567-89EF-FEDC-BA9876543210}");
    EXPECT_EQ(StringFromGUID2(kSample, buf, 38), 0);
}

TEST(Guid, RefusesTextsOfAnotherForm)
{
    const char* bad[] = {
        "",
        "0123ABCD-4567-89EF-FEDC-BA9876543210",
        "{0123ABCD-4567-89EF-FEDC-BA9876543210",
        "{0123ABCD-4567-89EF-FEDCBA-98765432}",
        "{0123ABCG-4567-89EF-FEDC-BA9876543210}",
        "{0123ABCD-4567-89EF-FEDC-BA9876543210}x",
        "{0123ABCD+4567-89EF-FEDC-BA9876543210}",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        // Starting from kSample shows that a refused text leaves the output untouched.
        GUID g = kSample;
        EXPECT_FALSE(GuidFromText(text, &g));
        EXPECT_EQ(g, kSample);
        CLSID c{};
        EXPECT_EQ(CLSIDFromString(text, &c), CO_E_CLASSSTRING);
    }
}

} // namespace
