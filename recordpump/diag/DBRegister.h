// The diagnostics module's query register: statements over the diagnostic tables,
// opened by a query (593), described (591), fetched a page at a time (595) and closed
// (589); and the two numeric registers of the insert cache it does not have.
#pragma once

#include <cstdint>

#include "recordpump/diag/DiagCursor.h"
#include "recordpump/diag/DiagQuery.h"
#include "recordpump/node/RHKyrRegisterKinds.h"

namespace RH_DiagMod
{
// The cursor of an accepted query's table; null refuses the query as an unknown table.
using CursorMaker = CursorReference (*)(const DiagnosticQuery& query);
void SetCursorMaker(CursorMaker maker);

class DBRegister : public RH_DatabaseRegister
{
public:
    // Open statements at most; further queries are refused.
    static constexpr uint32_t kMaxStatements = 256;
    // A statement not fetched for this long is closed at the next registry access.
    static constexpr double kIdleSeconds = 600.0;
    // A standing fetch with no page waiting is due again after this long.
    static constexpr double kDueSeconds = 6.0;

    explicit DBRegister(const KYRPtr<RegisterObj*>& entry);
    ~DBRegister() override;

    bool IsDue(uint32_t method, const PICType& argument) override;

    const PICType& Columns(const PICType& argument) override;
    const PICType& Connect(const PICType& argument) override;
    const PICType& Disconnect(const PICType& argument) override;
    const PICType& Fetch(const PICType& argument) override;
    const PICType& FetchUpdates(const PICType& argument) override;
    const PICType& Free(const PICType& argument) override;
    const PICType& Query(const PICType& argument) override;
    const PICType& Results(const PICType& argument) override;
    const PICType& Tables(const PICType& argument) override;
    const PICType& Transact(const PICType& argument) override;
    bool IsQueryable() override { return true; }

    // Statements open in the process.
    static uint32_t OpenStatements();
    // Closes every statement.
    static void CloseAll();
};

// Their values stay what their creation gave them: reads of the computed value fail.
class SQLCacheCapacity : public RH_NumericVariableRegister
{
public:
    using RH_NumericVariableRegister::RH_NumericVariableRegister;
    ~SQLCacheCapacity() override;
    const PICType& Method21(const PICType& argument) override;
};

class SQLCacheEfficiency : public RH_NumericVariableRegister
{
public:
    using RH_NumericVariableRegister::RH_NumericVariableRegister;
    ~SQLCacheEfficiency() override;
    const PICType& Method21(const PICType& argument) override;
};
} // namespace RH_DiagMod
