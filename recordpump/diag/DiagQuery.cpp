/*
 * Parses a query and reduces it to a table name and an optional set of node names.
 * CheckDiagnosticQuery raises an error at the first rule the text breaks, and NodeList decides
 * whether the WHERE clause has the one accepted form.
 */
#include "recordpump/diag/DiagQuery.h"

#include <sstream>
#include <string>

#include "recordpump/node/HypKyr.h"
#include "recordpump/sqlparse/ParseQuery.h"
#include "recordpump/sqlparse/QueryLexer.h"

namespace
{
// Changes ASCII letters only, so the result does not depend on the locale.
std::string Lowered(std::string_view text)
{
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

// node IN ('a', ...) and nothing else.
std::optional<QOStringSet> NodeList(const QueryNode& condition)
{
    if (condition.kind != QueryCode::IN || !condition.left || condition.left->kind != QueryCode::QuotedIdentifier ||
        Lowered(condition.left->text.View()) != "node") {
        return std::nullopt;
    }
    QOStringSet names;
    // The values are chained through their right links. node IN ('a', 'b') gives the set a, b; one
    // value that is not a string literal refuses the whole condition.
    for (const QueryNode* value = condition.right; value; value = value->right) {
        if (value->kind != QueryCode::StringLiteral) {
            return std::nullopt;
        }
        names.Insert(value->text);
    }
    return names;
}
} // namespace

DiagnosticQuery CheckDiagnosticQuery(const QOString& text)
{
    std::istringstream in{std::string(text.View())};
    ParserState state;
    QueryErrorInfo error;
    if (ParseQuery(in, state, error) != 0) {
        throw HYP_KYR::Xmsg(3, "Unable to parse query");
    }
    if (state.tables.size() != 1) {
        throw HYP_KYR::Xmsg(3, "One table per query required");
    }
    DiagnosticQuery query;
    // A null condition means no WHERE clause and leaves nodes unset, which is different from an
    // empty set.
    if (const QueryNode* condition = state.conditions.front()) {
        query.nodes = NodeList(*condition);
        if (!query.nodes) {
            throw HYP_KYR::Xmsg(3, "Unsupported WHERE condition");
        }
    }
    const std::string table = Lowered(state.tables.front().View());
    if (table != "nodeperf" && table != "logperf" && table != "nodeinfo") {
        QOString refusal("No such table '");
        refusal += state.tables.front();
        refusal += "'";
        throw HYP_KYR::Xmsg(3, refusal);
    }
    // Stored in lower case, so "NodePerf" goes on as "nodeperf"; the refusal above quotes the name
    // as written.
    query.table = QOString(table);
    return query;
}
