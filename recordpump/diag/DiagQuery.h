// What the query register accepts of a query: one diagnostic table, and at most a
// WHERE clause "node IN ('a', ...)". Only the table name and the node names are used;
// the text reaches no database.
#pragma once

#include <optional>

#include "tools/utils/QOCollections.h"
#include "tools/utils/QOString.h"

struct DiagnosticQuery
{
    // "nodeinfo", "nodeperf" or "logperf".
    QOString table;
    // Set by a WHERE clause: the rows of these nodes only.
    std::optional<QOStringSet> nodes;
};

// Raises HYP_KYR::Xmsg with code 3 for a query the register refuses: "Unable to parse
// query", "One table per query required", "Unsupported WHERE condition", "No such
// table '<name>'" (tested in that order).
DiagnosticQuery CheckDiagnosticQuery(const QOString& text);
