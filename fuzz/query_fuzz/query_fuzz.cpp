// Arbitrary bytes as a diagnostics query. The parse accepts or refuses; the only
// messages are the lexer's and the parser's own, a result has one table, select list
// and condition per SELECT, and a copy of it has the same trees. The query register's
// check then accepts a known table or refuses with code 3 and one of its texts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "recordpump/diag/DiagQuery.h"
#include "recordpump/node/HypKyr.h"
#include "recordpump/sqlparse/ParseQuery.h"

namespace
{
// Aborting, unlike an assert, also works in builds that define NDEBUG, and it ends the run at the
// failing input.
void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz_query_fuzz: %s\n", what);
        std::abort();
    }
}

// The messages arrive joined without a separator, so known ones are peeled off the front until
// nothing is left: "Newline in string!)" loses "Newline in string", then "!)", and passes. No
// entry is a prefix of another, so their order does not matter; a new entry should keep to that.
// Empty text passes.
bool OnlyKnownMessages(std::string_view messages)
{
    static const std::string_view known[] = {"Newline in string",
                                             "Token buffer overflow",
                                             "Push-back buffer overflow",
                                             "Parser stack overflow",
                                             "!)",
                                             "&",
                                             ")"};
    while (!messages.empty()) {
        bool found = false;
        for (std::string_view message : known) {
            if (messages.substr(0, message.size()) == message) {
                messages.remove_prefix(message.size());
                found = true;
                break;
            }
        }
        if (!found) {
            return false;
        }
    }
    return true;
}

// Counts the nodes with a stack of its own instead of recursion, so a deeply nested condition
// cannot exhaust the call stack. Null children are pushed and then skipped; a null root gives 0,
// and a node with two leaves gives 3.
size_t Count(const QueryNode* node)
{
    size_t count = 0;
    std::vector<const QueryNode*> pending{node};
    while (!pending.empty()) {
        const QueryNode* n = pending.back();
        pending.pop_back();
        if (n) {
            ++count;
            pending.push_back(n->left);
            pending.push_back(n->right);
        }
    }
    return count;
}

// Only the register's own exception type is caught here; another one would leave the fuzz entry
// point and end the run.
void CheckRegisterRefusals(const std::string& text)
{
    try {
        DiagnosticQuery query = CheckDiagnosticQuery(QOString(text));
        std::string_view table = query.table.View();
        Check(table == "nodeinfo" || table == "nodeperf" || table == "logperf", "an accepted unknown table");
    } catch (const HYP_KYR::Xmsg& refusal) {
        // Kept in a local because the view on the next line points into it.
        const QOString text = refusal.Text();
        std::string_view message = text.View();
        Check(refusal.Code() == 3, "a refusal with a code other than 3");
        // The last text is matched by its first 15 characters, the length of "No such table '", so
        // whatever follows the quote is accepted.
        Check(message == "Unable to parse query" || message == "One table per query required" ||
                  message == "Unsupported WHERE condition" || message.substr(0, 15) == "No such table '",
              "a refusal of no rule");
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    CheckRegisterRefusals(text);
    std::istringstream in(text);
    ParserState state;
    QueryErrorInfo error;
    int status = ParseQuery(in, state, error);
    Check(status == 0 || status == 1, "a status other than 0 or 1");
    Check(OnlyKnownMessages(error.messages.View()), "a message of no scanner or parser rule");
    // Equality is allowed, as an error may be found at the very end of the input.
    Check(error.position <= size, "a position past the input");
    if (status != 0) {
        Check(state.tables.empty() && state.orderBy.empty(), "a refused query filled the result");
        return 0;
    }
    Check(!state.tables.empty(), "an accepted query without a table");
    // The three vectors run in parallel, one element per SELECT. The loop below indexes the lists
    // and conditions with one counter and relies on this.
    Check(state.selectLists.size() == state.tables.size() && state.conditions.size() == state.tables.size(),
          "a SELECT without its list or condition");
    ParserState copy(state);
    for (size_t i = 0; i < state.conditions.size(); ++i) {
        // Compares the number of nodes, not their contents: a copy that lost or gained a branch is
        // caught, a changed value is not.
        Check(Count(copy.conditions[i]) == Count(state.conditions[i]), "a copied condition differs");
        Check(!state.selectLists[i].empty(), "an empty select list");
    }
    return 0;
}
