/*
 * Runs the lexer and parser over one stream and hands over the parsed state only on success.
 */
#include "recordpump/sqlparse/ParseQuery.h"

#include <istream>
#include <sstream>

#include "recordpump/sqlparse/QueryLexer.h"
#include "recordpump/sqlparse/QueryParser.h"

int ParseQuery(std::istream& input, ParserState& result, QueryErrorInfo& error)
{
    ParserState parsed;
    std::ostringstream messages;
    int status = 1;
    int32_t line = 0;
    {
        SqlLexer lexer(input, messages);
        QueryParser parser;
        status = parser.Parse(&lexer, parsed);
        line = lexer.LineNumber();
    }
    if (status == 0) {
        result = parsed;
    }
    parsed.Clear();
    error.line = static_cast<uint32_t>(line);
    // The lexer leaves the stream at its end state, in which tellg would fail and return -1;
    // clearing it first gives the real position.
    input.clear();
    auto position = input.tellg();
    error.position = position < 0 ? 0 : static_cast<uint32_t>(position);
    error.messages = QOString(messages.str());
    return status;
}
