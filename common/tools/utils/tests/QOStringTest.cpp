/*
 * Checks the text class and its helper functions from the outside: most tests run a table of
 * inputs through one operation and compare the text, the length or the kind of storage behind it.
 * Three storage rules come back throughout: empty results share one representation, copies share
 * their text until one of them changes, and zero bytes inside a text count like any other byte.
 * The later tests cover number formatting, bucket counts, streams and COM error texts. The default
 * number of fraction digits is process-wide state, so the test that changes it puts it back.
 */
#include "tools/utils/QOString.h"

#include <gtest/gtest.h>

#include <com.h>

#include <cstring>
#include <latch>
#include <sstream>
#include <string>
#include <thread>

#include "testing/TestInstallation.h"

namespace
{

// Passes the size along with the pointer, so zero bytes inside the view survive. A conversion from
// a plain C string would stop at the first zero.
QOString Bytes(std::string_view s)
{
    return QOString(s.data(), s.size());
}

TEST(QOStringTest, EmptyFormsShareOneRepresentation)
{
    QOString fromNull(static_cast<const char*>(nullptr));
    QOString fromEmpty("");
    QOString byDefault;
    // A null pointer wins over the length: the result is empty, and none of the 5 claimed bytes is
    // read.
    QOString fromNullBytes(nullptr, 5);
    QOString fromZeroLength("abc", 0);
    for (const QOString* s : {&fromNull, &fromEmpty, &byDefault, &fromNullBytes, &fromZeroLength}) {
        EXPECT_TRUE(s->UsesEmptyRep());
        EXPECT_EQ(s->Length(), 0u);
        EXPECT_EQ(s->Data()[0], '\0');
        EXPECT_TRUE(*s == byDefault);
        EXPECT_TRUE(*s == "");
    }
    QOString copy = byDefault;
    EXPECT_TRUE(copy.SharesWith(fromNull));
    // A start past the end also has to yield the shared empty form, not a separate buffer of
    // length 0.
    EXPECT_TRUE(QOString("abc").SubString(10, 5).UsesEmptyRep());
    QOString blanks("   ");
    // A change in place that leaves nothing behind must go back to the shared form as well.
    blanks.RemoveBlanks();
    EXPECT_TRUE(blanks.UsesEmptyRep());
}

TEST(QOStringTest, BytesAndLengthKeepZeros)
{
    // The literal holds four bytes, a, 0, b, 0, followed by the terminator that the compiler adds.
    // The explicit 4 keeps the last zero as part of the text.
    QOString s("a\0b\0", 4);
    EXPECT_EQ(s.Length(), 4u);
    EXPECT_EQ(s.View(), std::string_view("a\0b\0", 4));
    // Index 4 lies just past the counted bytes, where a terminator must stand even though the text
    // itself ends in a zero.
    EXPECT_EQ(s.Data()[4], '\0');
    // The comparison must not stop at the first zero, or the four bytes would look equal to the
    // single "a".
    EXPECT_FALSE(s == "a");
    std::ostringstream os;
    os << s;
    EXPECT_EQ(os.str(), std::string("a\0b\0", 4));
}

struct HashCase
{
    std::string_view text;
    uint32_t hash;
};

// The expected values can be worked out by hand. The hash starts as the length, and each step
// rotates it left by 5 bits and XORs in a little-endian 4-byte word or the leftover tail. For
// "abcd", 4 becomes 0x80, and 0x80 XOR 0x64636261 is 0x646362E1, or 1684234977. For "\xFF", 1
// becomes 0x20, and the tail byte extends to 0xFFFFFFFF, which gives 0xFFFFFFDF, or 4294967263.
TEST(QOStringTest, HashSignExtendsTheTail)
{
    // The literal with 0x80 before a "b" is written in two pieces because a hex escape would
    // otherwise take the "b" as another digit. The two zero bytes need an explicit length, and
    // hash to 2 rotated by 5, which is 64.
    const HashCase cases[] = {
        {"", 0u},
        {"abcd", 1684234977u},
        {"\xFF", 4294967263u},
        {"abcde", 2355910729u},
        // A tail byte of 0x80 or above wipes the tail bytes before it.
        {"ab\x80", 4294967264u},
        {"a\x80"
         "b",
         4294934530u},
        {std::string_view("\0\0", 2), 64u},
        {"hello world", 1594245176u},
        {"RECORDPUMP", 2803404327u},
    };
    for (const HashCase& c : cases) {
        EXPECT_EQ(Bytes(c.text).Hash(), c.hash) << "text of length " << c.text.size();
        // The standard hash must agree with Hash(), so unordered containers place a text by the
        // same value.
        EXPECT_EQ(std::hash<QOString>{}(Bytes(c.text)), c.hash);
    }
}

struct SubCase
{
    const char* text;
    uint32_t start;
    uint32_t length;
    const char* expected;
};

// A start at or past the end gives an empty text, and a length that reaches too far is cut. With
// "abcdef", start 2 and length 100 leave the four bytes "cdef". The largest 32-bit length
// therefore works as "up to the end".
TEST(QOStringTest, SubStringClampsStartAndLength)
{
    const SubCase cases[] = {
        {"abcd", 10, 5, ""},   {"abcdef", 2, 100, "cdef"},           {"abcdef", 0, 3, "abc"}, {"abcdef", 6, 1, ""},
        {"abcdef", 5, 1, "f"}, {"abcdef", 0, 0xFFFFFFFFu, "abcdef"}, {"abcdef", 3, 0, ""},    {"", 0, 4, ""},
    };
    for (const SubCase& c : cases) {
        QOString sub = QOString(c.text).SubString(c.start, c.length);
        EXPECT_TRUE(sub == c.expected) << c.text << " " << c.start << " " << c.length << " -> " << sub;
        // Checks both directions: an empty piece uses the shared form, and a piece with text never
        // does.
        EXPECT_EQ(sub.UsesEmptyRep(), sub.IsEmpty());
    }
}

// An empty prefix matches any text, the empty one included. A prefix longer than the text fails
// even when the whole text agrees with its beginning, as with "ab" and "abc".
TEST(QOStringTest, BeginsWith)
{
    struct Case
    {
        const char* text;
        const char* prefix;
        bool expected;
    } const cases[] = {
        {"abc", "", true},      {"", "", true},       {"abc", "ab", true}, {"abc", "abc", true},
        {"abc", "abcd", false}, {"ab", "abc", false}, {"abc", "b", false}, {"", "a", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QOString(c.text).BeginsWith(c.prefix), c.expected) << c.text << " / " << c.prefix;
    }
}

// A null pointer compares equal to the empty text. The three bytes a, 0, b differ from "a" because
// bytes remain after the C string has ended.
TEST(QOStringTest, CStringEquality)
{
    struct Case
    {
        std::string_view text;
        const char* cstr;
        bool equal;
    } const cases[] = {
        {"", "", true},       {"x", "", false},     {"", "x", false},      {"ab", "abc", false},
        {"abc", "ab", false}, {"abc", "abc", true}, {"abc", "abC", false}, {std::string_view("a\0b", 3), "a", false},
        {"", nullptr, true},
    };
    for (const Case& c : cases) {
        QOString s = Bytes(c.text);
        EXPECT_EQ(s == c.cstr, c.equal) << c.text;
        // The operators must give the same answer with the C string on the left, and the
        // inequality must be the exact opposite in both orders.
        EXPECT_EQ(c.cstr == s, c.equal) << c.text;
        EXPECT_EQ(s != c.cstr, !c.equal) << c.text;
        EXPECT_EQ(c.cstr != s, !c.equal) << c.text;
    }
}

// Bytes compare as unsigned values, so 0x80 sorts after "a"; as a signed char it would be -128 and
// sort before it. When one text is the beginning of the other, the shorter sorts first. Ignoring
// case makes "ABC" equal to "abc", while the exact order puts 65 before 97.
TEST(QOStringTest, Comparisons)
{
    struct Case
    {
        const char* a;
        const char* b;
        int order; // exact
        int orderNoCase;
    } const cases[] = {
        {"abc", "abc", 0, 0},      {"ab", "abc", -1, -1}, {"abc", "ab", 1, 1},  {"", "", 0, 0},
        {"", "a", -1, -1},         {"ABC", "abc", -1, 0}, {"abd", "ABC", 1, 1}, {"\x80", "a", 1, 1},
        {"Node1", "node1", -1, 0}, {"a", "", 1, 1},
    };
    // Reduces a result to -1, 0 or 1, so the table fixes only the sign and not the size of the
    // number that CompareTo returns.
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (const Case& c : cases) {
        QOString a(c.a);
        EXPECT_EQ(sign(a.CompareTo(QOString(c.b))), c.order) << c.a << " " << c.b;
        EXPECT_EQ(sign(a.CompareTo(c.b)), c.order) << c.a << " " << c.b;
        EXPECT_EQ(sign(a.CompareTo(c.b, QOString::IgnoreCase)), c.orderNoCase) << c.a << " " << c.b;
        EXPECT_EQ(a < QOString(c.b), c.order < 0);
        EXPECT_EQ(a == QOString(c.b), c.order == 0);
    }
    // Equality is lengths first, then bytes: zeros inside count.
    EXPECT_FALSE(Bytes(std::string_view("a\0", 2)) == QOString("a"));
    EXPECT_TRUE(Bytes(std::string_view("a\0", 2)) == Bytes(std::string_view("a\0", 2)));
}

// The start counts from the beginning of the text, and so does the result: "bc" in "abcabc" from 2
// is found at 4. An empty pattern matches right at the start position as long as that is not
// beyond the length, so 6 is found and 7 is not. A case flag of 1 ignores case.
TEST(QOStringTest, IndexFindsFirstOccurrence)
{
    struct Case
    {
        const char* text;
        const char* pattern;
        uint32_t start;
        int caseFlag;
        uint32_t expected;
    } const cases[] = {
        {"abcabc", "bc", 0, 0, 1},
        {"abcabc", "bc", 2, 0, 4},
        {"abcabc", "bc", 5, 0, QOString::NPOS},
        {"abcabc", "abcabc", 0, 0, 0},
        {"abcabc", "abcabcd", 0, 0, QOString::NPOS},
        {"abcabc", "x", 0, 0, QOString::NPOS},
        {"abcabc", "", 3, 0, 3},
        {"abcabc", "", 6, 0, 6},
        {"abcabc", "", 7, 0, QOString::NPOS},
        {"abcabc", "a", 100, 0, QOString::NPOS},
        {"ABCabc", "bc", 0, 0, 4},
        {"ABCabc", "bc", 0, 1, 1},
        {"xxHeLLo", "hello", 0, 1, 2},
        {"", "", 0, 0, 0},
        {"", "a", 0, 0, QOString::NPOS},
    };
    for (const Case& c : cases) {
        QOString text(c.text);
        // The same search goes through three overloads, with an explicit pattern length, a string
        // object and a C string, and they must agree on each row.
        EXPECT_EQ(text.Index(c.pattern, static_cast<uint32_t>(std::strlen(c.pattern)), c.start, c.caseFlag), c.expected)
            << c.text << " / " << c.pattern << " from " << c.start;
        EXPECT_EQ(text.Index(QOString(c.pattern), c.start, c.caseFlag), c.expected);
        EXPECT_EQ(text.Index(c.pattern, c.start, c.caseFlag), c.expected);
    }
    // Pattern with a zero byte, given by length.
    QOString bin("ab\0cd\0e", 7);
    // The bytes are a, b, 0, c, d, 0, e, so the pair d, 0 begins at 4. The search has to pass the
    // zero at index 2 to get there.
    EXPECT_EQ(bin.Index("d\0", 2, 0, 0), 4u);
    // A null pattern is not found, whatever its length says. It isn't treated as an empty pattern,
    // which would match at 0.
    EXPECT_EQ(bin.Index(nullptr, 3, 0, 0), QOString::NPOS);
}

// The search is case-sensitive, and a pattern that runs past the end fails: the text ends in "12",
// so "123" is absent.
TEST(QOStringTest, ContainsCString)
{
    QOString s("Energy meter 12");
    EXPECT_TRUE(s.Contains("meter"));
    EXPECT_TRUE(s.Contains(""));
    EXPECT_TRUE(s.Contains("12"));
    EXPECT_FALSE(s.Contains("Meter"));
    EXPECT_FALSE(s.Contains("123"));
    EXPECT_TRUE(s.Contains(QOString("y m")));
    EXPECT_FALSE(QOString().Contains("a"));
}

// Each block copies the original, changes the copy through a different operation and then checks
// that the original kept its text. An operation that wrote to the shared bytes before detaching
// would show up in the original.
TEST(QOStringTest, CopyOnWrite)
{
    QOString original("Mixed Case");
    QOString copy = original;
    EXPECT_TRUE(copy.SharesWith(original));

    copy.ToUpper();
    EXPECT_FALSE(copy.SharesWith(original));
    EXPECT_TRUE(original == "Mixed Case");
    EXPECT_TRUE(copy == "MIXED CASE");

    QOString lower = original;
    lower.ToLower();
    EXPECT_TRUE(lower == "mixed case");
    EXPECT_TRUE(original == "Mixed Case");

    QOString appended = original;
    appended += "!";
    EXPECT_TRUE(appended == "Mixed Case!");
    EXPECT_TRUE(original == "Mixed Case");

    QOString blanks = original;
    blanks.RemoveBlanks();
    EXPECT_TRUE(blanks == "MixedCase");
    EXPECT_TRUE(original == "Mixed Case");

    QOString replaced = original;
    // ReplaceAll changes its first argument in place, so it has to detach from shared text like
    // the member functions do.
    QOString::ReplaceAll(replaced, "e", "E");
    EXPECT_TRUE(replaced == "MixEd CasE");
    EXPECT_TRUE(original == "Mixed Case");

    // Assignment to itself keeps the text.
    QOString& alias = original;
    // Source and target are one object here. Dropping the old text before taking hold of the new
    // one would lose it.
    original = alias;
    EXPECT_TRUE(original == "Mixed Case");
}

TEST(QOStringTest, ToUpperToLowerChangeOnlyAsciiLetters)
{
    // The bytes 0xE9 and 0xC0 are letters in some single-byte code pages. They must stay as they
    // are, so the conversion can't depend on a locale.
    QOString s("a\xE9Z1_\xC0z");
    s.ToUpper();
    EXPECT_TRUE(s == "A\xE9Z1_\xC0Z");
    s.ToLower();
    EXPECT_TRUE(s == "a\xE9z1_\xC0z");
}

TEST(QOStringTest, AppendPrependReplaceAndConcatenation)
{
    QOString s("mid");
    // Both calls return the string itself, so they chain: "mid" becomes "middle", then "the
    // middle".
    s.Append(QOString("dle")).Prepend(QOString("the "));
    EXPECT_TRUE(s == "the middle");
    EXPECT_TRUE(QOString("a") + QOString("b") == "ab");
    EXPECT_TRUE(QOString("a") + "b" == "ab");
    EXPECT_TRUE("a" + QOString("b") == "ab");
    EXPECT_TRUE(QOString() + "" == "");

    // Appending a string to itself, and replacing with a piece of itself.
    QOString self("ab");
    self.Append(self);
    EXPECT_TRUE(self == "abab");
    self += self;
    EXPECT_TRUE(self == "abababab");
    // The source points into the string's own buffer. The three bytes from index 1 of "abababab"
    // are "bab", which takes the length from 8 to 11.
    self.Append(self.Data() + 1, 3); // bytes of its own text, with room to spare
    EXPECT_TRUE(self == "ababababbab");
    self.Append(nullptr, 4);
    EXPECT_TRUE(self == "ababababbab");
    QOString r("0123456789");
    // Takes out the three bytes "234" from position 2 and puts "xy" in their place. The new text
    // needn't be as long as the old.
    r.Replace(2, 3, QOString("xy"));
    EXPECT_TRUE(r == "01xy56789");
    // A start past the end is cut back to the length, so the replacement lands at the end.
    r.Replace(100, 5, QOString("!"));
    EXPECT_TRUE(r == "01xy56789!");
    // The count is cut to what is there. Replacing everything with nothing must again give the
    // shared empty form.
    r.Replace(0, 100, QOString());
    EXPECT_TRUE(r.UsesEmptyRep());

    // Many appends keep every byte.
    QOString grow;
    std::string model;
    // A std::string grows alongside as the model, so a byte lost or doubled when the buffer is
    // enlarged shows in the final comparison.
    for (int i = 0; i < 1000; ++i) {
        char c = static_cast<char>('a' + i % 26);
        grow += c;
        model += c;
    }
    EXPECT_EQ(grow.View(), model);
}

// Only the space character goes, wherever it stands; a tab stays.
TEST(QOStringTest, RemoveBlanksRemovesOnlyBlanks)
{
    struct Case
    {
        const char* in;
        const char* out;
    } const cases[] = {{"a b  c ", "abc"}, {"   ", ""}, {"", ""}, {"a\tb", "a\tb"}, {" x", "x"}};
    for (const Case& c : cases) {
        QOString s(c.in);
        s.RemoveBlanks();
        EXPECT_TRUE(s == c.out) << c.in;
    }
}

// The pattern is a regular expression, and text that was put in isn't searched again. For "ab"
// with "x*" and "-", the empty match at 0 writes "-" and copies "a", the one at 1 writes "-" and
// copies "b", and none is taken at the end: "-a-b". A null replacement removes the matches.
TEST(QOStringTest, ReplaceAll)
{
    struct Case
    {
        std::string_view text;
        const char* pattern;
        const char* replacement;
        std::string_view expected;
    } const cases[] = {
        // The class holds the byte 0x08, not a word boundary.
        {"a\tb\bc", "[\n\t\b\r]", " ", "a b c"},
        {"line\r\nnext", "[\n\t\b\r]", " ", "line  next"},
        // A replacement that holds the pattern does not loop.
        {"aba", "a", "aa", "aabaa"},
        {"xxx", "x", "", ""},
        {"abc", "z", "-", "abc"},
        {"", "a", "b", ""},
        {"a1b22c333", "[0-9]+", "#", "a#b#c#"},
        {"  lead", "^ +", "", "lead"},
        // Empty matches step over one byte.
        {"ab", "x*", "-", "-a-b"},
        {"ab", "x*", "", "ab"},
        {"abc", "b", nullptr, "ac"},
    };
    for (const Case& c : cases) {
        QOString s = Bytes(c.text);
        QOString::ReplaceAll(s, c.pattern, c.replacement);
        EXPECT_EQ(s.View(), c.expected) << c.pattern << " in " << c.text;
    }
    QOString s("no change");
    QOString::ReplaceAll(s, static_cast<const char*>(nullptr), "x");
    EXPECT_TRUE(s == "no change");
}

TEST(QOStringTest, StreamToStringTakesTextAndEmptiesTheStream)
{
    std::ostringstream os;
    os << "value " << 42 << ' ' << QOString("end");
    QOString s = StreamToString(os);
    EXPECT_TRUE(s == "value 42 end");
    EXPECT_TRUE(os.str().empty());
    // The stream stays usable after its text was taken, and the next text starts at the beginning,
    // without leftovers.
    os << "again";
    EXPECT_TRUE(StreamToString(os) == "again");
    std::ostringstream none;
    EXPECT_TRUE(StreamToString(none).UsesEmptyRep());
}

// Zero padding goes in front of the whole number, sign included, so -7 at width 3 is "0-7". The
// width is a minimum and cuts nothing. 2.5 without digits gives "2" because an exact tie goes to
// the even neighbour.
TEST(QOStringTest, NumberTexts)
{
    struct Case
    {
        QOString actual;
        const char* expected;
    } const cases[] = {
        {NumberToText(0), "0"},
        {NumberToText(-2147483647 - 1), "-2147483648"},
        {NumberToText(123456), "123456"},
        {IntegerToText(7, 3), "007"},
        {IntegerToText(7, 0), "7"},
        {IntegerToText(12345, 3), "12345"},
        {IntegerToText(-7, 3), "0-7"},
        {UnsignedToText(255, true), "0xff"},
        {UnsignedToText(255, false), "255"},
        {UnsignedToText(0, true), "0x0"},
        {UnsignedToText(0xFFFFFFFFu, true), "0xffffffff"},
        {UnsignedToText(0xFFFFFFFFu, false), "4294967295"},
        {DoubleToText(3.14159, 3), "3.142"},
        {DoubleToText(2.5, 0), "2"},
        {DoubleToText(-1.0, 2), "-1.00"},
        {DoubleToText(1234567.125, 1), "1234567.1"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(c.actual == c.expected) << c.actual << " vs " << c.expected;
    }
}

TEST(QOStringTest, DoubleToTextNegativePrecisionUsesTheDefault)
{
    // No regional settings: the default of two digits.
    const testing::TestInstallation plain(testing::TestInstallation::Document(""));
    EXPECT_EQ(DefaultFractionDigits(), 2);
    EXPECT_TRUE(DoubleToText(1.0 / 3.0, -1) == "0.33");
    SetDefaultFractionDigits(4);
    EXPECT_TRUE(DoubleToText(1.0 / 3.0, -1) == "0.3333");
    // Later tests in the same process read this setting too, so it goes back to two digits.
    SetDefaultFractionDigits(2);
}

// Checks both sides of each limit. The first step lies between 19 and 20, while the later ones
// come just after the round number: 50 still gets 53 buckets and 51 gets 103. Above 5000 the count
// stays at 6113.
TEST(QOStringTest, HashBucketCount)
{
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0, 11},      {19, 11},
        {20, 53},     {50, 53},
        {51, 103},    {100, 103},
        {101, 313},   {200, 313},
        {201, 503},   {500, 503},
        {501, 1013},  {1000, 1013},
        {1001, 2113}, {2000, 2113},
        {2001, 3013}, {3000, 3013},
        {3001, 4013}, {4000, 4013},
        {4001, 5113}, {5000, 5113},
        {5001, 6113}, {0xFFFFFFFFu, 6113},
    };
    for (auto [expected, buckets] : cases) {
        EXPECT_EQ(HashBucketCount(expected), buckets) << expected;
    }
}

TEST(QOStringTest, CopiesAcrossThreadsAreRaceFree)
{
    QOString shared("shared between threads");
    const char* text = shared.Data();
    // Holds each thread until both have arrived, so that their loops overlap and really compete
    // for the shared count.
    std::latch start(2);
    auto work = [&] {
        start.arrive_and_wait();
        for (int i = 0; i < 100000; ++i) {
            // Each pass raises the count by construction and assignment and drops it again when
            // the locals go. A lost update would free the text too early or leave the count too
            // high.
            QOString copy = shared;
            QOString second(copy);
            copy = second;
        }
    };
    std::thread a(work);
    std::thread b(work);
    a.join();
    b.join();
    EXPECT_TRUE(shared == "shared between threads");
    // The count is back to one: a change in place needs no private copy.
    shared.ToUpper();
    // The same address shows that ToUpper worked in place. Had the count stayed above one, it
    // would have moved the text to a new buffer.
    EXPECT_EQ(shared.Data(), text);
    EXPECT_TRUE(shared == "SHARED BETWEEN THREADS");
}

TEST(QOStringTest, ComErrorTextInThreeForms)
{
    const _com_error withText(E_FAIL, "The meter did not answer");
    EXPECT_TRUE(ComErrorText(withText) == "The meter did not answer");

    // Error information with an empty description gives the empty text, not the
    // system message.
    const _com_error emptyInfo(E_FAIL, "");
    EXPECT_TRUE(ComErrorText(emptyInfo).IsEmpty());

    const _com_error noInfo(E_FAIL);
    QOString system = ComErrorText(noInfo);
    EXPECT_FALSE(system.IsEmpty());
    // Without error information the text falls back to the message that the error object itself
    // supplies.
    EXPECT_TRUE(system == noInfo.ErrorMessage());

    const _com_error unknown(static_cast<HRESULT>(0x8123ABCDu));
    EXPECT_TRUE(ComErrorText(unknown) == unknown.ErrorMessage());
}

TEST(QOStringTest, NullStreamDiscardsEverything)
{
    NullStream s;
    s << "text" << 12 << std::string(10000, 'x');
    s.flush();
    EXPECT_TRUE(s.good());
}

TEST(QOStringDeathTest, ContainerFatalErrorExitsWithOne)
{
    EXPECT_EXIT(ContainerFatalError("index out of range"), testing::ExitedWithCode(1),
                "QEL RogueWave Fatal Error: index out of range");
}

TEST(QOStringDeathTest, IndexPastTheEndIsFatal)
{
    QOString s("abc");
    EXPECT_EQ(s[2], 'c');
    // Index 3 equals the length. The terminator stands there, but the operator accepts only
    // counted bytes, so the access ends the process.
    EXPECT_EXIT((void)s[3], testing::ExitedWithCode(1), "QEL RogueWave Fatal Error: ");
}

} // namespace
