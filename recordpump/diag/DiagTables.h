// The diagnostic tables as text through the debug log: each request reads the whole
// table through a cursor of its own.
#pragma once

#include <optional>

#include "qodl/DiagServerTable.h"
#include "recordpump/diag/DiagCursor.h"
#include "tools/utils/QOCollections.h"

namespace RH_DiagMod
{
class DiagTable : public QODL::DiagServerTable
{
public:
    DiagTable(const QOString& name, DiagCommandFunction commandFunction);
    ~DiagTable() override;

    // Every row of every page, a line each; the argument's words restrict the nodes.
    QOString Body() override;
    // Resets nothing: the rows again.
    QOString Reset() override;
    // The text form's columns: all but the record number.
    uint32_t ColumnCount() override;
    uint32_t RowCount() override;
    QOString Header() override;

    // The caller owns the cursor.
    virtual Cursor* NewCursor(const std::optional<QOStringSet>& nodes) = 0;
};

class NodeInfoTable : public DiagTable
{
public:
    NodeInfoTable();
    ~NodeInfoTable() override;
    Cursor* NewCursor(const std::optional<QOStringSet>& nodes) override;
};

class NodePerformanceTable : public DiagTable
{
public:
    NodePerformanceTable();
    ~NodePerformanceTable() override;
    Cursor* NewCursor(const std::optional<QOStringSet>& nodes) override;
};

class LogPerformanceTable : public DiagTable
{
public:
    LogPerformanceTable();
    ~LogPerformanceTable() override;
    Cursor* NewCursor(const std::optional<QOStringSet>& nodes) override;
};

// Makes the tables once and registers them with the debug log; they live to the end.
void CreateDiagTables();
} // namespace RH_DiagMod
