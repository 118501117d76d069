/*
 * Answers debug log commands with the diagnostic tables as tab-separated text. A command reaches a
 * table through its request function and a process-wide pointer that CreateDiagTables fills. The
 * table then reads its rows or column names through a cursor made for that one call, so requests
 * share no reading position.
 */
#include "recordpump/diag/DiagTables.h"

#include <atomic>
#include <memory>
#include <sstream>

#include "recordpump/diag/TableCursors.h"

namespace RH_DiagMod
{
namespace
{
std::atomic<DiagTable*> nodeInfo{nullptr};
std::atomic<DiagTable*> nodePerformance{nullptr};
std::atomic<DiagTable*> logPerformance{nullptr};

// The table's constructor hands out its request function before CreateDiagTables stores the
// pointer, so a request can find null here. The return value is false either way; a missing table
// is reported in the command's result.
bool HandleRequest(std::atomic<DiagTable*>& table, DiagCommand& command)
{
    DiagTable* live = table.load();
    if (!live) {
        command.result = "No such library registered";
        return false;
    }
    live->HandleCommand(command);
    return false;
}

// The debug log's function takes only the command, so each table needs a function of its own to
// name its pointer.
bool NodeInfoRequest(DiagCommand& command)
{
    return HandleRequest(nodeInfo, command);
}
bool NodePerformanceRequest(DiagCommand& command)
{
    return HandleRequest(nodePerformance, command);
}
bool LogPerformanceRequest(DiagCommand& command)
{
    return HandleRequest(logPerformance, command);
}

// Splits at white space: "a b" gives the set a, b. An empty or blank argument gives no set, which
// means no restriction, not an empty selection.
std::optional<QOStringSet> NodeWords(const QOString& argument)
{
    std::istringstream words{std::string(argument.View())};
    QOStringSet nodes;
    std::string word;
    while (words >> word) {
        nodes.Insert(QOString(word));
    }
    if (nodes.IsEmpty()) {
        return std::nullopt;
    }
    return nodes;
}
} // namespace

DiagTable::DiagTable(const QOString& name, DiagCommandFunction commandFunction)
    : QODL::DiagServerTable(name, commandFunction)
{
}

DiagTable::~DiagTable() = default;

QOString DiagTable::Body()
{
    std::unique_ptr<Cursor> cursor(NewCursor(NodeWords(LastArgument())));
    std::ostringstream text;
    // Rewind must run before the first row is read and again for each page. With pages of ten, 25
    // rows take three rounds of 10, 10 and 5.
    do {
        cursor->Rewind();
        while (cursor->WriteRow(text, '\t')) {
            text << '\n';
        }
    } while (cursor->MoreToCome());
    return QOString(text.str());
}

QOString DiagTable::Reset()
{
    return Body();
}

uint32_t DiagTable::ColumnCount()
{
    std::unique_ptr<Cursor> cursor(NewCursor(std::nullopt));
    // Leaves out the last column, as Header does: six names give 5. The subtraction is unsigned,
    // so a cursor must have at least one column.
    return static_cast<uint32_t>(cursor->GetColumns().names.size() - 1);
}

uint32_t DiagTable::RowCount()
{
    return 1;
}

QOString DiagTable::Header()
{
    std::unique_ptr<Cursor> cursor(NewCursor(std::nullopt));
    const ColumnSet& columns = cursor->GetColumns();
    QOString header;
    // Written as i + 1 so that an empty column list gives an empty header and the unsigned size
    // cannot wrap.
    for (size_t i = 0; i + 1 < columns.names.size(); ++i) {
        if (i != 0) {
            header += '\t';
        }
        header += columns.names[i];
    }
    return header;
}

// The request function passed here must be the one that reads the pointer CreateDiagTables stores
// this table in; the same holds for the other two tables.
NodeInfoTable::NodeInfoTable() : DiagTable("nodeinfo", NodeInfoRequest)
{
}

NodeInfoTable::~NodeInfoTable() = default;

Cursor* NodeInfoTable::NewCursor(const std::optional<QOStringSet>& nodes)
{
    return new NodeInfoCursor(nodes);
}

NodePerformanceTable::NodePerformanceTable() : DiagTable("nodeperf", NodePerformanceRequest)
{
}

NodePerformanceTable::~NodePerformanceTable() = default;

Cursor* NodePerformanceTable::NewCursor(const std::optional<QOStringSet>& nodes)
{
    return new NodePerfCursor(nodes);
}

LogPerformanceTable::LogPerformanceTable() : DiagTable("logperf", LogPerformanceRequest)
{
}

LogPerformanceTable::~LogPerformanceTable() = default;

Cursor* LogPerformanceTable::NewCursor(const std::optional<QOStringSet>& nodes)
{
    return new LogPerfCursor(nodes);
}

void CreateDiagTables()
{
    // One pointer stands for all three, so a later call, such as from another diagnostics manager,
    // makes no second set.
    if (nodeInfo.load()) {
        return;
    }
    nodeInfo = new NodeInfoTable;
    nodePerformance = new NodePerformanceTable;
    logPerformance = new LogPerformanceTable;
}
} // namespace RH_DiagMod
