/*
 * Feeds strings to the lexer and compares what comes out, flattened to one line of text, with the
 * expected line. A table of short inputs covers the token rules, and separate tests cover the
 * token length limit, the state after a fatal error, line counting, the two ways of reporting
 * messages and the keyword lookups. Most checks go through SqlLexer, whose messages land in a
 * string stream; one uses the base scanner to see its output on standard error.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "recordpump/sqlparse/QueryLexer.h"

namespace
{
// Every token of a text as "code:text" joined by blanks, then the lexer's messages
// after a bar when there are any; a failed scan ends with "-2".
std::string Tokens(const std::string& input)
{
    std::istringstream in(input);
    std::ostringstream errors;
    SqlLexer lexer(in, errors);
    std::string out;
    // The bound ends the test even if the lexer never gets to 0.
    for (int i = 0; i < 100; ++i) {
        QueryToken token;
        int32_t code = lexer.NextToken(token);
        if (code == 0) {
            break;
        }
        if (!out.empty()) {
            out += ' ';
        }
        if (code < 0) {
            out += std::to_string(code);
            break;
        }
        out += std::to_string(code) + ":" + std::string(token.text.View());
    }
    if (!errors.str().empty()) {
        out += " | " + errors.str();
    }
    return out;
}

struct LexCase
{
    // Becomes part of the test's name, so googletest accepts only letters, digits and underscores
    // here, and each name once.
    const char* name;
    std::string input;
    std::string tokens;
};

class LexerTable : public testing::TestWithParam<LexCase>
{
};

TEST_P(LexerTable, GivesTokens)
{
    EXPECT_EQ(Tokens(GetParam().input), GetParam().tokens);
}

// Keyword and comparison tokens carry their text with a blank on each side, so two blanks follow
// them in the expected line; asc and desc come in lower case without any. A sign belongs to an
// integer but not to a real: -12.5 gives -12, the dot and 5. In 1e+x no exponent digits follow, so
// 1, e and x come out separately and the plus is dropped. A hint runs to the last closing mark on
// its line, and without one there it is an ordinary comment.
const LexCase kLexCases[] = {
    {"KeywordAnyCase", "select SeLeCt FROM", "261: SELECT  261: SELECT  262: FROM "},
    {"AllKeywords", "null as union where order by not between like in is true false unknown or and",
     "258: NULL  259: AS  260: UNION  263: WHERE  264: ORDER  265: BY  266: NOT  274: BETWEEN  275: LIKE  "
     "276: IN  277: IS  278: TRUE  279: FALSE  280: UNKNOWN  288: OR  289: AND "},
    {"IdentifierNotKeyword", "Select_1 _x selects", "287:Select_1 287:_x 287:selects"},
    {"SortOrderLowerCase", "Asc DESC", "268:asc 269:desc"},
    {"NotEqualForms", "a<>b a!=b", "287:a 267: <>  287:b 287:a 267: !=  287:b"},
    {"LessGreaterApart", "a < > b", "287:a 282: <  283: >  287:b"},
    {"Comparisons", "= <= >= < >", "281: =  284: <=  285: >=  282: <  283: > "},
    {"SignedIntegerSplitsAtDot", "-12.5", "271:-12 46:. 271:5"},
    {"RealWithExponent", "12.5e-3 1E5 3.25", "272:12.5e-3 272:1E5 272:3.25"},
    {"IntegerThenDot", "12.", "271:12 46:."},
    {"NumberThenLetterSplits", "12abc 1e+x", "271:12 287:abc 271:1 287:e 287:x"},
    {"PlusSignedInteger", "+7 +x", "271:+7 287:x"},
    {"DoubledSingleQuote", "'it''s'", "270:it's"},
    {"QuotedIdentifier", "\"Node\" \"a\"\"b\"", "286:Node 286:a\"b"},
    {"StringToEndOfInput", "'abc", "270:abc"},
    {"NewlineInString", "'a\nb' x", "270:ab 287:x | Newline in string"},
    {"SingleCharacters", "( ) * , . @", "40:( 41:) 42:* 44:, 46:. 64:@"},
    {"DroppedCharacters", "\r;#[!+-/a;", "287:a"},
    {"LineComments", "a -- b\nc % d\ne // f\ng", "287:a 287:c 287:e 287:g"},
    {"BlockComment", "a /* b\n c */ d /* e", "287:a 287:d"},
    {"HintComment", "--(x)-- a", "257:--(x)-- 287:a"},
    {"HintLongestOnLine", "--(a)-- b --(c)-- d\ne", "257:--(a)-- b --(c)-- 287:d 287:e"},
    {"HintWithoutCloseIsComment", "--(x a\nb", "287:b"},
    {"HintNotAcrossLines", "--(x\n)-- a", "41:)"},
};

INSTANTIATE_TEST_SUITE_P(Lexer, LexerTable, testing::ValuesIn(kLexCases),
                         [](const testing::TestParamInfo<LexCase>& info) { return std::string(info.param.name); });

TEST(QueryLexer, IdentifierAtTokenLimitFails)
{
    // Built by appending: gcc 12's bounds check misreads a temporary's operator+ at -O2.
    const std::string longest(999, 'a');
    // 999 characters still fit, and the scan goes on to b; one more reaches kTokenLimit and is
    // fatal.
    EXPECT_EQ(Tokens(longest + " b"), "287:" + longest + " 287:b");
    EXPECT_EQ(Tokens(std::string(1000, 'a')), "-2 | Token buffer overflow");
    // The token before the overlong one is still delivered.
    EXPECT_EQ(Tokens("x " + std::string(2000, '7')), "287:x -2 | Token buffer overflow");
    // An open hint examines the whole line.
    EXPECT_EQ(Tokens("--(" + std::string(1000, 'h')), "-2 | Token buffer overflow");
    // A plain line comment has no limit: it is skipped, not matched.
    EXPECT_EQ(Tokens("-- " + std::string(5000, 'c') + "\nz"), "287:z");
}

TEST(QueryLexer, FailedScannerYieldsNoMoreTokens)
{
    std::istringstream in(std::string(1000, 'a').append(" b"));
    std::ostringstream errors;
    SqlLexer lexer(in, errors);
    QueryToken token;
    EXPECT_EQ(lexer.NextToken(token), -2);
    EXPECT_TRUE(lexer.Failed());
    // The rest of the input holds a valid b, but a failed scanner must not go on to it.
    EXPECT_EQ(lexer.NextToken(token), -2);
}

TEST(QueryLexer, LineNumbersCountConsumedLineFeeds)
{
    std::istringstream in("a\n\nb /* \n */ c 'x\ny' d");
    std::ostringstream errors;
    SqlLexer lexer(in, errors);
    std::vector<uint32_t> lines;
    QueryToken token;
    while (lexer.NextToken(token) > 0) {
        lines.push_back(token.line);
    }
    EXPECT_EQ(lines, (std::vector<uint32_t>{1, 3, 4, 4, 5}));
}

TEST(QueryLexer, BaseScannerPrefixesLineOnStandardError)
{
    struct Scanner : Query_scan
    {
        // Adds no override, so the base class's ReportError is the one that runs.
        explicit Scanner(std::istream& in) { SetInput(&in); }
    };
    std::istringstream in("\n'a\nb'");
    Scanner scanner(in);
    testing::internal::CaptureStderr();
    QueryToken token;
    EXPECT_EQ(scanner.NextToken(token), QueryCode::StringLiteral);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "3: Newline in string\n");
}

TEST(QueryLexer, SqlLexerMessagesAreCutAt4096)
{
    std::istringstream in("");
    std::ostringstream errors;
    SqlLexer lexer(in, errors);
    std::string long_text(5000, 'm');
    lexer.ReportError("%s", long_text.c_str());
    // 4095 of the 5000 characters arrive, one less than the limit.
    EXPECT_EQ(errors.str().size(), SqlLexer::kMessageLimit - 1);
}

TEST(QueryLexer, KeywordTables)
{
    EXPECT_EQ(LookupQueryKeyword("SELECT"), QueryCode::SELECT);
    // The lookups compare the word as given, so folding to upper case is left to the caller. The
    // two tables share no words here: ASC is unknown to the main one and NULL to the sort orders.
    EXPECT_EQ(LookupQueryKeyword("select"), 0);
    EXPECT_EQ(LookupQueryKeyword("ASC"), 0);
    EXPECT_EQ(LookupSortOrder("DESC"), QueryCode::DESC);
    EXPECT_EQ(LookupSortOrder("NULL"), 0);
}
} // namespace
