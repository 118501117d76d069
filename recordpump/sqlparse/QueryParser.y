/* The query language. Default reductions only in consistent states, so that an error
   is met in the state whose error rule names it; every error rule ends the parse. */

%require "3.6"
%define api.prefix {query_}
%define api.token.prefix {TOK_}
%define api.pure full
%define api.value.type {QuerySemantic}
%define lr.type lalr
%define lr.default-reduction consistent
%param {QueryParseContext& ctx}
%expect 1

%code requires {
#include <deque>
#include <memory>
#include <vector>

#include "recordpump/sqlparse/QueryLexer.h"
#include "recordpump/sqlparse/parstate.h"

struct QuerySemantic
{
    QueryNode* node = nullptr;
    // The last element of a value list; the WHERE condition of a FROM part.
    QueryNode* tail = nullptr;
    std::vector<QueryNode*>* list = nullptr;
};

// Every node and list of one parse lives here until the parse ends; the state gets
// copies of the finished trees.
struct QueryParseContext
{
    Query_scan* scanner = nullptr;
    ParserState* state = nullptr;
    std::vector<std::unique_ptr<QueryNode>> nodes;
    std::deque<std::vector<QueryNode*>> lists;
    bool lexerFailed = false;
    int syntaxErrors = 0;

    QueryNode* Node(uint32_t kind, const QOString& text)
    {
        nodes.push_back(std::make_unique<QueryNode>());
        nodes.back()->kind = kind;
        nodes.back()->text = text;
        return nodes.back().get();
    }
};
}

%code {
#include <cstdio>
#include <cstring>

#include "recordpump/sqlparse/QueryParser.h"

// The capacity counts the start state; the push past it fails.
#define YYINITDEPTH (QueryParser::kStackSize + 1)
#define YYMAXDEPTH (QueryParser::kStackSize + 1)

int query_lex(QUERY_STYPE* value, QueryParseContext& ctx);
void query_error(QueryParseContext& ctx, const char* message);

namespace
{
QueryNode* Operator(QueryNode* op, QueryNode* left, QueryNode* right)
{
    op->left = left;
    op->right = right;
    return op;
}

std::vector<QueryNode*> CloneList(const std::vector<QueryNode*>& list)
{
    std::vector<QueryNode*> copies;
    for (const QueryNode* node : list) {
        copies.push_back(CloneQueryTree(node));
    }
    return copies;
}
} // namespace

// An error rule after a failed lexer only ends the parse; its message would mislead.
#define REPORT(...)                                                                                                    \
    do {                                                                                                               \
        if (!ctx.lexerFailed) {                                                                                        \
            ctx.scanner->ReportError(__VA_ARGS__);                                                                     \
        }                                                                                                              \
    } while (0)
}

%token HintComment 257
%token NULL 258
%token AS 259
%token UNION 260
%token SELECT 261
%token FROM 262
%token WHERE 263
%token ORDER 264
%token BY 265
%token NOT 266
%token NotEqual 267
%token ASC 268
%token DESC 269
%token StringLiteral 270
%token IntegerLiteral 271
%token RealLiteral 272
%token BETWEEN 274
%token LIKE 275
%token IN 276
%token IS 277
%token TRUE 278
%token FALSE 279
%token UNKNOWN 280
%token Equal 281
%token Less 282
%token Greater 283
%token LessEqual 284
%token GreaterEqual 285
%token QuotedIdentifier 286
%token Identifier 287
%token OR 288
%token AND 289
%token YYUNDEF 290

%start query_expression

%%

query_expression
    : union_query order_by
    ;

order_by
    : %empty { $$.node = nullptr; }
    | ORDER BY order_list
    ;

union_query
    : select_statement
    | union_query UNION select_statement
    ;

select_statement
    : SELECT select_list from_part
        {
            ctx.state->tables.push_back($3.node->text);
            ctx.state->selectLists.push_back(CloneList(*$2.list));
            ctx.state->conditions.push_back(CloneQueryTree($3.tail));
        }
    ;

select_list
    : select_item
        {
            ctx.lists.emplace_back(1, $1.node);
            $$.list = &ctx.lists.back();
        }
    | select_list ',' select_item { $$.list->push_back($3.node); }
    ;

select_item
    : value
        {
            const QOString& text = $1.node->text;
            if (!text.IsEmpty() && text[0] == '"') {
                $1.node->text = text.Length() < 2 ? QOString() : QOString(text.Data() + 1, text.Length() - 2);
            }
        }
    | '*'
    | value AS name { $$.node = Operator($2.node, $1.node, $3.node); }
    ;

from_part
    : from_clause { $$.tail = nullptr; }
    | from_clause where_clause { $$.tail = $2.node; }
    | from_clause where_clause ')'
        {
            REPORT("!%s", $3.node->text.Data());
            YYABORT;
        }
    ;

from_clause
    : FROM table_name { $$.node = $2.node; }
    ;

table_name
    : Identifier
    | QuotedIdentifier
    | HintComment
    ;

where_clause
    : WHERE condition { $$.node = $2.node; }
    ;

condition
    : conjunction
    | condition OR conjunction { $$.node = Operator($2.node, $1.node, $3.node); }
    | conjunction error
        {
            REPORT("&");
            YYABORT;
        }
    ;

conjunction
    : factor
    | conjunction AND factor { $$.node = Operator($2.node, $1.node, $3.node); }
    ;

factor
    : primary
    | NOT primary { $$.node = Operator($1.node, nullptr, $2.node); }
    | error { YYABORT; }
    ;

primary
    : predicate
    | '(' condition ')' { $$.node = Operator($1.node, $2.node, $3.node); }
    | '(' condition error
        {
            REPORT(")");
            YYABORT;
        }
    ;

predicate
    : comparison
    | in_predicate
    | like_predicate
    | between_predicate
    | is_predicate
    ;

comparison
    : name comparison_operator value { $$.node = Operator($2.node, $1.node, $3.node); }
    ;

comparison_operator
    : Equal
    | Less
    | Greater
    | LessEqual
    | GreaterEqual
    | NotEqual
    ;

in_predicate
    : name IN '(' value_list ')' { $$.node = Operator($2.node, $1.node, $4.node); }
    ;

like_predicate
    : name LIKE value { $$.node = Operator($2.node, $1.node, $3.node); }
    ;

between_predicate
    : name BETWEEN value AND value { $$.node = Operator($2.node, $1.node, Operator($4.node, $3.node, $5.node)); }
    ;

is_predicate
    : name IS truth_value { $$.node = Operator($2.node, $1.node, $3.node); }
    | name IS NOT truth_value { $$.node = Operator($2.node, $1.node, Operator($3.node, nullptr, $4.node)); }
    ;

truth_value
    : NULL
    | TRUE
    | FALSE
    | UNKNOWN
    ;

value
    : NULL
    | RealLiteral
    | IntegerLiteral
    | StringLiteral
    | name
    | Identifier '(' argument_list ')'
        {
            $1.node->kind = QueryCode::Identifier;
            $$.node = Operator($1.node, $3.node, nullptr);
        }
    ;

name
    : Identifier { $1.node->kind = QueryCode::QuotedIdentifier; }
    | QuotedIdentifier
    ;

argument_list
    : %empty { $$.node = nullptr; }
    | value_list
    ;

value_list
    : value { $$.tail = $1.node; }
    | value_list ',' value
        {
            $1.tail->right = $3.node;
            $$.tail = $3.node;
        }
    ;

order_list
    : order_item
    | order_list ',' order_item
    ;

order_item
    : value ASC { ctx.state->orderBy.push_back(CloneQueryTree(Operator(ctx.Node(QueryCode::OrderItem, QOString()), $1.node, $2.node))); }
    | value DESC { ctx.state->orderBy.push_back(CloneQueryTree(Operator(ctx.Node(QueryCode::OrderItem, QOString()), $1.node, $2.node))); }
    ;

%%

int query_lex(QUERY_STYPE* value, QueryParseContext& ctx)
{
    value->node = nullptr;
    value->tail = nullptr;
    value->list = nullptr;
    if (ctx.lexerFailed || ctx.scanner->Failed()) {
        ctx.lexerFailed = true;
        return TOK_QUERY_UNDEF;
    }
    QueryToken token;
    int32_t code = ctx.scanner->NextToken(token);
    if (code == -2) {
        ctx.lexerFailed = true;
        return TOK_QUERY_UNDEF;
    }
    if (code < 0) {
        code = 0;
    }
    value->node = ctx.Node(static_cast<uint32_t>(code), token.text);
    return code;
}

void query_error(QueryParseContext& ctx, const char* message)
{
    if (std::strcmp(message, "memory exhausted") == 0) {
        ctx.scanner->ReportError("Parser stack overflow");
        return;
    }
    ++ctx.syntaxErrors;
}

int QueryParser::Parse(Query_scan* scanner, ParserState& state)
{
    if (!scanner) {
        std::fputs("No scanner given to parser.\n", stderr);
        return 1;
    }
    QueryParseContext ctx;
    ctx.scanner = scanner;
    ctx.state = &state;
    int status = query_parse(ctx) == 0 && !ctx.lexerFailed ? 0 : 1;
    errors_ = ctx.syntaxErrors;
    return status;
}
