/*
 * Runs whole queries through ParseQuery and compares the resulting trees, printed as
 * S-expressions, and the collected messages with expected texts. One table lists queries that must
 * be accepted and one those that must fail, both going through the helper Parse, which starts each
 * query with an empty state. The remaining tests check the parser's stack limit, very long chains,
 * what a failed parse leaves behind, the independence of copied states and a parser without a
 * scanner.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "recordpump/sqlparse/ParseQuery.h"
#include "recordpump/sqlparse/QueryLexer.h"
#include "recordpump/sqlparse/QueryParser.h"

namespace
{
// A tree as an S-expression: a leaf is kind:'text', an inner node (kind:'text' left
// right) with "-" for a missing child.
std::string Dump(const QueryNode* node)
{
    // The recursion goes as deep as the tree. That is fine for the queries dumped here, nested 142
    // deep at most; the chains of 20000 elements are never dumped.
    if (!node) {
        return "-";
    }
    std::string self = std::to_string(node->kind) + ":'" + std::string(node->text.View()) + "'";
    if (!node->left && !node->right) {
        return self;
    }
    return "(" + self + " " + Dump(node->left) + " " + Dump(node->right) + ")";
}

// The whole parse result: per SELECT "table [list] where", then the ORDER BY items.
std::string Dump(const ParserState& state)
{
    std::string out;
    // The three vectors run in step, one entry per SELECT. Without a WHERE the entry in conditions
    // is null and prints as "-".
    for (size_t i = 0; i < state.tables.size(); ++i) {
        out += std::string(state.tables[i].View()) + " [";
        for (size_t j = 0; j < state.selectLists[i].size(); ++j) {
            out += (j ? " " : "") + Dump(state.selectLists[i][j]);
        }
        out += "] " + Dump(state.conditions[i]) + "; ";
    }
    for (const QueryNode* item : state.orderBy) {
        out += "order " + Dump(item) + "; ";
    }
    return out;
}

struct Parsed
{
    int status;
    std::string tree;
    std::string messages;
};

Parsed Parse(const std::string& query)
{
    std::istringstream in(query);
    ParserState state;
    QueryErrorInfo error;
    int status = ParseQuery(in, state, error);
    // A failed query leaves the fresh state untouched, so its tree is the empty string.
    return {status, Dump(state), std::string(error.messages.View())};
}

struct AcceptCase
{
    const char* name;
    std::string query;
    std::string tree;
};

class Accepted : public testing::TestWithParam<AcceptCase>
{
};

TEST_P(Accepted, GivesTree)
{
    Parsed parsed = Parse(GetParam().query);
    EXPECT_EQ(parsed.status, 0);
    EXPECT_EQ(parsed.tree, GetParam().tree);
    // An accepted query must also be silent.
    EXPECT_EQ(parsed.messages, "");
}

// Lists are chained through the right child: in node in ('A','B') the IN node has the column on
// its left and 'A' on its right, and 'B' is the right child of 'A'. Function arguments hang the
// same way from the function's left child, so g() is a bare leaf. NOT has only a right child,
// BETWEEN keeps its bounds under an AND node, and a parenthesis node has the condition on its left
// and the closing one on its right. Plain names come out as kind 286 like quoted ones, while
// function names keep 287.
const AcceptCase kAccepted[] = {
    {"ListWithInAndOrder", "select node, name from nodeperf where node in ('A','B') order by name asc",
     "nodeperf [286:'node' 286:'name'] (276:' IN ' 286:'node' (270:'A' - 270:'B')); "
     "order (291:'' 286:'name' 268:'asc'); "},
    {"Star", "select * from logperf", "logperf [42:'*'] -; "},
    {"Union", "select a from t union select b from \"U\"", "t [286:'a'] -; U [286:'b'] -; "},
    {"FunctionCall", "select f(x, 'y'), g() from t", "t [(287:'f' (286:'x' - 270:'y') -) 287:'g'] -; "},
    {"Between", "select a from t where a between 1 and 2",
     "t [286:'a'] (274:' BETWEEN ' 286:'a' (289:' AND ' 271:'1' 271:'2')); "},
    {"NotLike", "select a from t where not a like 'x'", "t [286:'a'] (266:' NOT ' - (275:' LIKE ' 286:'a' 270:'x')); "},
    {"AndBindsTighter", "select a from t where a = 1 or b < 2 and c >= 3.5",
     "t [286:'a'] (288:' OR ' (281:' = ' 286:'a' 271:'1') (289:' AND ' (282:' < ' 286:'b' 271:'2') "
     "(285:' >= ' 286:'c' 272:'3.5'))); "},
    {"AndGroupsLeft", "select a from t where a = 1 and b = 2 and c = 3",
     "t [286:'a'] (289:' AND ' (289:' AND ' (281:' = ' 286:'a' 271:'1') (281:' = ' 286:'b' 271:'2')) "
     "(281:' = ' 286:'c' 271:'3')); "},
    {"Parentheses", "select a from t where (a <> 1 or b != 2) and c <= d",
     "t [286:'a'] (289:' AND ' (40:'(' (288:' OR ' (267:' <> ' 286:'a' 271:'1') (267:' != ' 286:'b' 271:'2')) "
     "41:')') (284:' <= ' 286:'c' 286:'d')); "},
    {"IsForms", "select a from t where a is null or b is not true",
     "t [286:'a'] (288:' OR ' (277:' IS ' 286:'a' 258:' NULL ') (277:' IS ' 286:'b' (266:' NOT ' - 278:' TRUE '))); "},
    {"AsAndQuoteStrip", "select a as b, '\"q\"', \"x\" as \"y\" from t",
     "t [(259:' AS ' 286:'a' 286:'b') 270:'q' (259:' AS ' 286:'x' 286:'y')] -; "},
    {"HintTable", "select a from --(h)--", "--(h)-- [286:'a'] -; "},
    {"OrderTwoItems", "select a from t order by a desc, f(b) asc",
     "t [286:'a'] -; order (291:'' 286:'a' 269:'desc'); order (291:'' (287:'f' 286:'b' -) 268:'asc'); "},
    {"TrailingSemicolon", "select a from t;", "t [286:'a'] -; "},
};

INSTANTIATE_TEST_SUITE_P(Parser, Accepted, testing::ValuesIn(kAccepted),
                         [](const testing::TestParamInfo<AcceptCase>& info) { return std::string(info.param.name); });

struct RejectCase
{
    const char* name;
    std::string query;
    std::string messages;
};

class Rejected : public testing::TestWithParam<RejectCase>
{
};

TEST_P(Rejected, FailsWithMessage)
{
    Parsed parsed = Parse(GetParam().query);
    EXPECT_EQ(parsed.status, 1);
    // Holds even where the lists were already read when the error came, as in a missing sort
    // direction.
    EXPECT_EQ(parsed.tree, "");
    EXPECT_EQ(parsed.messages, GetParam().messages);
}

// Many syntax errors leave no message. The others name what was expected or too much: ")" for an
// open parenthesis, "&" for a missing AND, "!)" for a closing parenthesis without an opening one.
// Lexer messages go to the same text with no separator, so in the last case ")" directly follows
// "Newline in string".
const RejectCase kRejected[] = {
    {"MissingOrderDirection", "select a from t order by a", ""},
    {"LiteralOnLeft", "select a from t where 1 = a", ""},
    {"OpenParenthesis", "select a from t where (a = 1", ")"},
    {"MissingAnd", "select a from t where a = 1 b", "&"},
    {"MissingAndInParentheses", "select a from t where (a = 1 b)", "&"},
    {"ClosingAfterCondition", "select a from t where a = 1)", "!)"},
    {"NotNot", "select a from t where not not a = 1", ""},
    {"NoFrom", "select a", ""},
    {"NotAfterName", "select a from t where a not like 'x'", ""},
    {"EmptyInList", "select a from t where a in ()", ""},
    {"DotInName", "select a.b from t", ""},
    {"Empty", "", ""},
    {"LexerFailure", "select a from t where (" + std::string(1000, 'x'), "Token buffer overflow"},
    {"NewlineThenError", "select 'a\n' from t where (a = 1", "Newline in string)"},
};

INSTANTIATE_TEST_SUITE_P(Parser, Rejected, testing::ValuesIn(kRejected),
                         [](const testing::TestParamInfo<RejectCase>& info) { return std::string(info.param.name); });

std::string Nested(int depth)
{
    // Nested(2) ends in ((a = 1)).
    return "select a from t where " + std::string(depth, '(') + "a = 1" + std::string(depth, ')');
}

TEST(QueryParser, StackHoldsOneHundredFiftyEntries)
{
    // WHERE and the four entries below it leave 145 for parentheses.
    Parsed open = Parse("select a from t where " + std::string(146, '('));
    // 5 entries and 146 parentheses would make 151, one more than the stack holds.
    EXPECT_EQ(open.status, 1);
    EXPECT_EQ(open.messages, "Parser stack overflow");
    // With 144 there are 149 entries, so the query fails for being incomplete and not for its
    // depth.
    EXPECT_EQ(Parse("select a from t where " + std::string(144, '(')).messages, "");

    // A comparison needs three entries above its parentheses.
    EXPECT_EQ(Parse(Nested(143)).messages, "Parser stack overflow");
    // 5 entries, 142 parentheses and 3 for the comparison are exactly 150; one more level was too
    // many above.
    Parsed deepest = Parse(Nested(142));
    EXPECT_EQ(deepest.status, 0);
    EXPECT_EQ(deepest.messages, "");
}

TEST(QueryParser, LongChainsAreCopiedAndFreedWithoutRecursion)
{
    std::string query = "select a from t where a in (0";
    std::string conjunction = "select a from t where a = 0";
    // Gives 20000 list values and 20000 comparisons. The list grows along the right children and
    // the AND chain along the left ones, so both directions of the tree walks are put to the test.
    for (int i = 1; i < 20000; ++i) {
        query += ",1";
        conjunction += " and a = 1";
    }
    for (const std::string& text : {query + ")", conjunction}) {
        std::istringstream in(text);
        ParserState state;
        QueryErrorInfo error;
        EXPECT_EQ(ParseQuery(in, state, error), 0);
        // The copy clones the whole chain, and both states free theirs at the end of each round.
        ParserState copy(state);
        EXPECT_EQ(copy.conditions.size(), 1u);
    }
}

TEST(ParseQuery, KeepsResultOnFailureAndReportsPosition)
{
    std::istringstream good("select a from t");
    ParserState state;
    QueryErrorInfo error;
    ASSERT_EQ(ParseQuery(good, state, error), 0);
    // All 15 characters of the query were read.
    EXPECT_EQ(error.position, 15u);
    EXPECT_EQ(error.line, 1u);

    std::istringstream bad("select b\nfrom u where a = 1 b c d");
    EXPECT_EQ(ParseQuery(bad, state, error), 1);
    // The state still holds the first query's result, not a part of the second's.
    EXPECT_EQ(Dump(state), "t [286:'a'] -; ");
    EXPECT_EQ(error.messages.View(), "&");
    // The first line takes nine characters with its line feed; the b after the condition is the
    // 29th of the text.
    EXPECT_EQ(error.line, 2u);
    // The lexer read up to the token that showed the error and the blank after it.
    EXPECT_EQ(error.position, 30u);
}

TEST(ParserState, CopiesAreDeepAndIndependent)
{
    std::istringstream in("select a, f(b) from t where a = 1 order by a asc");
    ParserState state;
    QueryErrorInfo error;
    ASSERT_EQ(ParseQuery(in, state, error), 0);
    ParserState copy(state);
    ParserState assigned;
    assigned = copy;
    // Frees the original's trees before the copies are read, so the dumps below can match only if
    // the copies own their nodes.
    state.Clear();
    EXPECT_EQ(Dump(state), "");
    EXPECT_EQ(Dump(copy), Dump(assigned));
    EXPECT_EQ(Dump(assigned), "t [286:'a' (287:'f' 286:'b' -)] (281:' = ' 286:'a' 271:'1'); "
                              "order (291:'' 286:'a' 268:'asc'); ");
    // Equal dumps alone would not rule out a tree shared by the two copies.
    EXPECT_NE(copy.conditions[0], assigned.conditions[0]);
}

TEST(QueryParser, WithoutScannerFails)
{
    QueryParser parser;
    ParserState state;
    // With no scanner there is no ReportError to call, so the message is expected on standard
    // error.
    testing::internal::CaptureStderr();
    EXPECT_EQ(parser.Parse(nullptr, state), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "No scanner given to parser.\n");
}
} // namespace
