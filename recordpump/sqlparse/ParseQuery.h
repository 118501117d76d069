// A whole parse of one query text, with the messages the lexer and parser reported.
#pragma once

#include <cstdint>
#include <iosfwd>

#include "recordpump/sqlparse/parstate.h"
#include "tools/utils/QOString.h"

struct QueryErrorInfo
{
    uint32_t line = 0;
    // The input stream's read position when the parse ended.
    uint32_t position = 0;
    QOString messages;
};

// 0 when the query was accepted, then the result holds it; otherwise 1 and the result
// is left as it was. The error information is filled in either case.
int ParseQuery(std::istream& input, ParserState& result, QueryErrorInfo& error);
