// The LALR parser of the query language over a Query_scan; its stack holds 150 entries.
#pragma once

#include "recordpump/sqlparse/QueryLexer.h"
#include "recordpump/sqlparse/parstate.h"

class QueryParser
{
public:
    static constexpr int kStackSize = 150;

    QueryParser() = default;
    QueryParser(const QueryParser&) = delete;
    QueryParser& operator=(const QueryParser&) = delete;

    // 0 when the query was accepted; the SELECTs and ORDER BY items are added to the
    // state as they are reduced, also when the parse fails later.
    int Parse(Query_scan* scanner, ParserState& state);

    int SyntaxErrors() const noexcept { return errors_; }

private:
    int errors_ = 0;
};
