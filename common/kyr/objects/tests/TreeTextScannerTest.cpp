/*
 * Checks LexConfigFile, the scanner that turns tree text into tokens with values. ScanAll runs it
 * over an input and joins the short forms made by Describe into one string, so a table row can
 * show input and tokens side by side. The two tests built on ScanAll run their rows both on a
 * seekable stream and on OneByOne, and the results must agree. The other scanner tests call
 * NextToken, ReadChar and ReportError directly to check line counts, messages and the state in
 * which the caller's stream is left.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <utility>

#include "kyr/objects/LexConfigFile.h"
#include "testing/Concat.h"

namespace
{

// Looks up a word by its code. ProfileLabels and profile_labels share one code, so the first is
// passed over; otherwise the answer would depend on the table's order.
std::string KeywordName(int code)
{
    for (const auto& [word, c] : BuildDatKeywordTable()) {
        if (c == code && word != "ProfileLabels") {
            return std::string(word);
        }
    }
    return "?";
}

// Integers are shown as signed, so 4294967295 appears as i-1. Texts are built from pointer and
// length, so nothing relies on a closing zero byte.
std::string Describe(int token, const TreeTokenValue& v)
{
    char buffer[64];
    switch (token) {
    case TokEnd:
        return "END";
    case TokEndMarker:
        return "$";
    case TokInteger:
        return testing::Concat({"i", std::to_string(static_cast<int32_t>(v.integer))});
    case TokFloating:
        std::snprintf(buffer, sizeof buffer, "f%g", v.floating);
        return buffer;
    case TokText:
        return testing::Concat({"t[", std::string_view(v.text, v.length), "]"});
    case TokQualifier:
        return testing::Concat({"q[", std::string_view(v.text, v.length), "]"});
    case TokClassName:
        return testing::Concat({"c", std::to_string(v.integer)});
    case TokMethod:
        return testing::Concat({"m", std::to_string(v.integer)});
    case TokUnavailable:
        return "NA";
    case TokError:
        return "ERR";
    case TokOverflow:
        return "OVF";
    default:
        // Codes below TokInteger are single characters that stand for themselves, such as a brace
        // or a comma.
        if (token < TokInteger) {
            return std::string(1, static_cast<char>(token));
        }
        return testing::Concat({"k", KeywordName(token)});
    }
}

struct Scan
{
    std::string tokens;
    std::string messages;
};

// A stream that cannot seek and gives one character at a time, as a pipe would.
class OneByOne : public std::streambuf
{
public:
    explicit OneByOne(std::string text) : text_(std::move(text)) {}

protected:
    // Offers one character as the whole get area, so the scanner has to come back here for the
    // next one. Seeking is not overridden, and the base class refuses it.
    int_type underflow() override
    {
        if (next_ == text_.size()) {
            return traits_type::eof();
        }
        char* at = text_.data() + next_++;
        setg(at, at, at + 1);
        return traits_type::to_int_type(*at);
    }

private:
    std::string text_;
    size_t next_ = 0;
};

Scan ScanAll(const std::string& text, bool seekable = true)
{
    std::istringstream whole(text);
    OneByOne pieces(text);
    std::istream piecewise(&pieces);
    std::istream& in = seekable ? static_cast<std::istream&>(whole) : piecewise;
    std::ostringstream messages;
    LexConfigFile scanner(in, messages);
    Scan result;
    // The bound ends the loop even if the scanner never reported an end. Error tokens do not stop
    // it, because the tables check how scanning goes on after them.
    for (int n = 0; n < 100; ++n) {
        const int token = scanner.NextToken();
        if (!result.tokens.empty()) {
            result.tokens += ' ';
        }
        result.tokens += Describe(token, scanner.Value());
        if (token == TokEnd || token == TokEndMarker || token == TokOverflow) {
            break;
        }
    }
    result.messages = messages.str();
    return result;
}

// A leading zero means octal after a minus sign or in a length, but not in a plain number: -010 is
// -8, <010> takes 8 characters and 010 is 10. Numbers out of range settle at the limit, so
// 4294967296 becomes 4294967295, shown as i-1.
TEST(TreeTextScannerTest, TokensOfTable)
{
    // The # and 998 x make 999 characters before the line feed, and the comment is still skipped.
    // One more x overflows in the next test.
    const std::string comment999 = testing::Concat({"#", std::string(998, 'x'), "\n"});
    const struct
    {
        // A comment needs # at the start of a line and a line feed at its end, or the # is an
        // error. The token not available holds exactly one blank. The byte 0xFF inside a text must
        // not be mistaken for the end of input, which as a signed char has the same value, -1.
        std::string input;
        const char* tokens;
    } cases[] = {
        {"-010 010 0x10 +5", "i-8 i10 i16 i5 END"},
        // A word that starts with a letter goes on with digits: X10 is one unknown word.
        {"0X10", "i0 ERR END"},
        {"0X 10", "i0 ERR i10 END"},
        {"0x 0xfFa", "i0 ERR i4090 END"},
        {"-09 -2147483648 -99999999999", "i0 i-2147483648 i-2147483648 END"},
        {"4294967295 4294967296 0xFFFFFFFFF", "i-1 i-1 i-1 END"},
        {"1.5 .5 -.5 1. 1e3 -2.5e-1 1.e2 1E+2", "f1.5 f0.5 f-0.5 f1 f1000 f-0.25 f100 f100 END"},
        {"1e 1.5e+ +. - +", "i1 ERR f1.5 ERR ERR ERR ERR ERR ERR END"},
        {"+NAN -NAN +INF -INF NAN", "fnan f-nan finf f-inf ERR END"},
        {"1e999 -1e999 1e-999", "finf f-inf f0 END"},
        {"} { = ,", "} { = , END"},
        {"not availablex", "NA ERR END"},
        {"not  available", "ERR ERR END"},
        {"not available(u)5", "NA k(u) i5 END"},
        {"(u)5 (f)1.0 (d) (l) (p) (s)", "k(u) i5 k(f) f1 k(d) k(l) k(p) k(s) END"},
        {"EN50160_Module Counter_Module KYR_read_class", "c576 c520 m1 END"},
        {"ProfileLabels profile_labels true false void", "kprofile_labels kprofile_labels ktrue kfalse kvoid END"},
        {"REVISION tree_revision saved_as_KYR Revision", "kREVISION ktree_revision ksaved_as_KYR ERR END"},
        {"\"a\\\"b\" \"c\\\\\" x", "t[a\\\"b] t[c\\\\] ERR END"},
        {"\"a\xff"
         "b\"",
         "t[a\xff"
         "b] END"},
        {"\"cut", "ERR END"},
        {"<0>", "t[] END"},
        {"<3>a\nb", "t[a\nb] END"},
        {"<010>abcdefgh9", "t[abcdefgh] i9 END"},
        {"<4000000000>abc", "ERR ERR END"},
        {"<2147483648>", "ERR END"},
        {"<-1>", "ERR i-1 ERR END"},
        {"<10>ab", "ERR END"},
        {"<>", "ERR ERR END"},
        {"@node }\n}", "q[node }] } END"},
        {"@ab:cd @", "q[ab] ERR ERR ERR END"},
        {" #", "ERR END"},
        {"#first\n5 #x\n#c\n6", "i5 ERR ERR i6 END"},
        {"# final", "ERR ERR END"},
        {testing::Concat({comment999, "7"}), "i7 END"},
        {"5$ 6", "i5 $"},
        {"*|", "ERR ERR END"},
        {"", "END"},
    };
    for (const bool seekable : {true, false}) {
        for (const auto& c : cases) {
            const Scan scan = ScanAll(c.input, seekable);
            EXPECT_EQ(c.tokens, scan.tokens) << c.input << (seekable ? "" : " (not seekable)");
            EXPECT_EQ("", scan.messages) << c.input << (seekable ? "" : " (not seekable)");
        }
    }
}

TEST(TreeTextScannerTest, TokenBufferOverflowIsReportedNotFatal)
{
    const struct
    {
        std::string input;
        const char* tokens;
        const char* messages;
    } cases[] = {
        {std::string(1000, 'a'), "OVF", "Token buffer overflow on line 1\n"},
        {testing::Concat({std::string(999, 'a'), " 5"}), "ERR i5 END", ""},
        {testing::Concat({"#", std::string(999, 'x'), "\n5"}), "OVF", "Token buffer overflow on line 1\n"},
        {testing::Concat({"\n\n@", std::string(1200, 'q')}), "OVF", "Token buffer overflow on line 3\n"},
    };
    for (const bool seekable : {true, false}) {
        for (const auto& c : cases) {
            const Scan scan = ScanAll(c.input, seekable);
            EXPECT_EQ(c.tokens, scan.tokens) << c.input.size() << (seekable ? "" : " (not seekable)");
            EXPECT_EQ(c.messages, scan.messages) << c.input.size() << (seekable ? "" : " (not seekable)");
        }
    }
}

TEST(TreeTextScannerTest, LineNumbers)
{
    // A token's own line feeds count when the next one is scanned; those of a text read
    // past its token count at once.
    std::istringstream in("5\n6\n\n<3>a\nb 7\n\"x\ny\" @n\n8");
    std::ostringstream messages;
    LexConfigFile scanner(in, messages);
    const int expected[] = {1, 2, 5, 5, 7, 7, 8, 8};
    for (int line : expected) {
        scanner.NextToken();
        EXPECT_EQ(line, scanner.Line());
    }
    // The line is appended to the finished message, so a format that ends in a line feed gets the
    // suffix on a new line.
    scanner.ReportError("Syntax error");
    scanner.ReportError("\nDuplicate definition for handle: %d\n", -1);
    EXPECT_EQ("Syntax error on line 8\n\nDuplicate definition for handle: -1\n on line 8\n", messages.str());
}

TEST(TreeTextScannerTest, LongMessageIsWrittenWhole)
{
    std::istringstream in("");
    std::ostringstream messages;
    LexConfigFile scanner(in, messages);
    // Long enough to expose a message cut off by a fixed-size buffer.
    const std::string text(20000, 'm');
    scanner.ReportError("%s", text.c_str());
    EXPECT_EQ(text + " on line 1\n", messages.str());
}

TEST(TreeTextScannerTest, ReadsThroughTheCallersBufferAndLeavesItsFlags)
{
    std::istringstream in("12 $rest");
    std::ostringstream messages;
    {
        LexConfigFile scanner(in, messages);
        EXPECT_EQ(TokInteger, scanner.NextToken());
        EXPECT_EQ(TokEndMarker, scanner.NextToken());
    }
    // The scanner takes nothing beyond the $, so the caller can go on reading at rest.
    EXPECT_TRUE(in.good());
    std::string rest;
    in >> rest;
    EXPECT_EQ("rest", rest);

    std::istringstream ended("7");
    {
        LexConfigFile scanner(ended, messages);
        EXPECT_EQ(TokInteger, scanner.NextToken());
        EXPECT_EQ(TokEnd, scanner.NextToken());
        EXPECT_EQ(TokEnd, scanner.NextToken());
    }
    // The scanner met the end of input twice, yet the caller's stream has no end or error flag
    // set.
    EXPECT_TRUE(ended.good());

    std::istringstream failed("5");
    // A stream already marked as failed is still read, and the mark is left in place.
    failed.setstate(std::ios::failbit);
    {
        LexConfigFile scanner(failed, messages);
        EXPECT_EQ(TokInteger, scanner.NextToken());
    }
    EXPECT_TRUE(failed.fail());
}

// To find the end of ab the scanner has to look at the line feed after it. ReadChar must hand out
// that held character before reading further, or it would be lost, and taking it moves the line to
// 2.
TEST(TreeTextScannerTest, ReadCharTakesHeldCharactersFirst)
{
    std::istringstream in("ab\ncd");
    std::ostringstream messages;
    LexConfigFile scanner(in, messages);
    EXPECT_EQ(TokError, scanner.NextToken()); // "ab" is no word of the tables
    EXPECT_EQ('\n', scanner.ReadChar());
    EXPECT_EQ(2, scanner.Line());
    EXPECT_EQ('c', scanner.ReadChar());
    EXPECT_EQ('d', scanner.ReadChar());
    EXPECT_EQ(-1, scanner.ReadChar());
}

TEST(TreeTextScannerTest, KeywordTableHoldsEveryWord)
{
    const auto& table = BuildDatKeywordTable();
    // Counts both spellings of profile_labels. A word added to the table changes this number.
    EXPECT_EQ(79u, table.size());
    EXPECT_EQ(table.at("ProfileLabels"), table.at("profile_labels"));
    EXPECT_EQ(KwHandleArray, table.at("HandleArray"));
    EXPECT_EQ(Kwalarm_rollover, table.at("alarm_rollover"));
    EXPECT_EQ(KwL, table.at("(l)"));
}

// Four tokens are read, but the quoted text, the length-prefixed text and the qualifier are the
// three that copy characters; the integer copies none.
TEST(TreeTextScannerTest, TextsLiveInTheArena)
{
    std::istringstream in("\"a\" <1>b @c 5");
    std::ostringstream messages;
    LexConfigFile scanner(in, messages);
    for (int n = 0; n < 4; ++n) {
        scanner.NextToken();
    }
    EXPECT_EQ(3u, scanner.TextsCopied());
}

} // namespace
