/*
 * Pins the memory layout of a BSTR: a four-byte count, the bytes themselves, then a zero byte. The
 * tests allocate from text, from counted bytes and from null, and look at the raw memory on both
 * sides of the returned pointer.
 */
#include <com.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

// The four bytes before the characters: the byte count, little-endian.
std::string PrefixBytes(BSTR s)
{
    // BSTR points at single bytes here, so s - 4 steps back over exactly the count.
    return std::string(s - 4, 4);
}

TEST(Bstr, LayoutIsCountThenBytesThenNul)
{
    const struct
    {
        const char* bytes;
        UINT length;
        std::string prefix;
    } cases[] = {
        {"", 0, std::string("\0\0\0\0", 4)},
        {"abc", 3, std::string("\x03\0\0\0", 4)},
        {"a\0b", 3, std::string("\x03\0\0\0", 4)},
        {"\xc3\xa9t\xc3\xa9", 6, std::string("\x06\0\0\0", 4)},
    };
    for (const auto& c : cases) {
        BSTR s = SysAllocStringLen(c.bytes, c.length);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(SysStringLen(s), c.length);
        EXPECT_EQ(PrefixBytes(s), c.prefix);
        EXPECT_EQ(std::memcmp(s, c.bytes, c.length), 0);
        EXPECT_EQ(s[c.length], '\0');
        SysFreeString(s);
    }
}

TEST(Bstr, FromTextAndFromNothing)
{
    BSTR s = SysAllocString("meter 7");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), 7u);
    EXPECT_STREQ(s, "meter 7");
    SysFreeString(s);

    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);

    BSTR zeros = SysAllocStringLen(nullptr, 5);
    ASSERT_NE(zeros, nullptr);
    EXPECT_EQ(SysStringLen(zeros), 5u);
    // Reads six bytes so that the terminator after the five zeroed ones is checked too.
    EXPECT_EQ(std::string(zeros, 6), std::string(6, '\0'));
    SysFreeString(zeros);
}

} // namespace
