/*
 * Serves diagnostic tables as statements that a remote node opens, describes, fetches and frees.
 * Query checks the text, has the cursor maker build a cursor and enters it in one process-wide
 * registry under a new handle; Results, FetchUpdates and Free then find the statement by that
 * handle, provided the calling node opened it. IsDue reads what the last fetch left in the
 * statement to decide whether a standing fetch runs again. The registry lock covers the list and
 * is released before a statement's own lock is taken. Idle statements are cleared out when a later
 * call opens, finds or removes one.
 */
#include "recordpump/diag/DBRegister.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "kyr/base/ObjectNumbers.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICText.h"
#include "tools/utils/CriticalSectionDR.h"

namespace RH_DiagMod
{
namespace
{
// The start of 1970 as a FILETIME, which counts steps of 100 nanoseconds from the start of 1601.
constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull;

// Whole seconds since 1970.
double CalendarSeconds()
{
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    // A clock set before 1970 gives 0, as the unsigned subtraction would wrap. The integer
    // division drops the fraction: 25,000,000 ticks past the epoch give 2.0.
    return ticks < kUnixEpochAsFileTime ? 0.0 : static_cast<double>((ticks - kUnixEpochAsFileTime) / 10000000ull);
}

// One open statement. The fetch and the due test run on different threads: the
// statement's lock guards the cursor's use and the two answers the due test reads.
struct Statement
{
    CursorReference cursor;
    // 0 until RegisterStatement assigns one; a registered statement never has handle 0.
    uint32_t handle = 0;
    // The node that opened it; only that node may use it.
    QOString opener;
    CriticalSectionDR lock;
    bool moreToCome = false;
    double lastFetch = 0.0;
    // Last open or fetch, for the idle expiry.
    double lastUse = 0.0;
};

using StatementReference = std::shared_ptr<Statement>;

// One set serves the whole process; statementLock guards the other three fields.
struct Registry
{
    CriticalSectionDR statementLock;
    std::vector<StatementReference> statements;
    uint32_t nextHandle = 1;
    CursorMaker maker = nullptr;
};

Registry& TheRegistry()
{
    // Never deleted, so calls made during process shutdown still find a live registry.
    static Registry* const registry = new Registry;
    return *registry;
}

// Under the statement lock. The expired statements are handed out, so their cursors
// go outside the lock.
void TakeExpired(Registry& registry, double now, std::vector<StatementReference>& expired)
{
    // With the limit at 600 seconds, a statement last used at second 1000 is idle from second 1600
    // on. If the clock is set back, the difference shrinks or turns negative and the statement
    // stays.
    auto idle = [now](const StatementReference& statement) {
        return now - statement->lastUse >= DBRegister::kIdleSeconds;
    };
    for (const StatementReference& statement : registry.statements) {
        if (idle(statement)) {
            expired.push_back(statement);
        }
    }
    std::erase_if(registry.statements, idle);
}

// Fills the statement before taking the lock, as no other thread can see it until it is pushed.
// The due answers start from what the cursor reports before any fetch.
uint32_t RegisterStatement(const CursorReference& cursor, const QOString& opener)
{
    auto statement = std::make_shared<Statement>();
    statement->cursor = cursor;
    statement->opener = opener;
    statement->moreToCome = cursor->MoreToCome();
    statement->lastFetch = cursor->GetLastFetchTime();
    const double now = CalendarSeconds();
    statement->lastUse = now;
    // Must be declared ahead of the lock holder: locals are destroyed in reverse order, so the
    // expired cursors go after the lock is released.
    std::vector<StatementReference> expired;
    Registry& registry = TheRegistry();
    const CriticalSectionDR::Acquire hold(registry.statementLock);
    // Expiry comes before the limit test, so idle statements take up no places. With 255 left the
    // query is accepted as the 256th; with 256 left it is refused.
    TakeExpired(registry, now, expired);
    if (registry.statements.size() >= DBRegister::kMaxStatements) {
        throw HYP_KYR::Xmsg(3, "Too many open statements");
    }
    auto inUse = [&registry](uint32_t handle) {
        return std::any_of(registry.statements.begin(), registry.statements.end(),
                           [handle](const StatementReference& s) { return s->handle == handle; });
    };
    // The counter may wrap round, so 0 and handles still in use are skipped. The search ends
    // because fewer than 256 statements are open at this point.
    uint32_t handle = registry.nextHandle++;
    while (handle == 0 || inUse(handle)) {
        handle = registry.nextHandle++;
    }
    statement->handle = handle;
    registry.statements.push_back(statement);
    return handle;
}

// Null for a handle that is not open, or that another node opened.
StatementReference FindStatement(uint32_t handle, bool checkOpener)
{
    std::vector<StatementReference> expired;
    Registry& registry = TheRegistry();
    const QOString caller = RemoteCallerNode();
    const CriticalSectionDR::Acquire hold(registry.statementLock);
    TakeExpired(registry, CalendarSeconds(), expired);
    for (const StatementReference& statement : registry.statements) {
        if (statement->handle == handle) {
            // A handle of another node gets the same null as a closed one, so the caller cannot
            // tell the two apart.
            if (checkOpener && statement->opener != caller) {
                return nullptr;
            }
            return statement;
        }
    }
    return nullptr;
}

// The caller's own reference keeps the statement alive past the erase, so its cursor is not
// destroyed under the lock.
void RemoveStatement(const StatementReference& statement)
{
    std::vector<StatementReference> expired;
    Registry& registry = TheRegistry();
    const CriticalSectionDR::Acquire hold(registry.statementLock);
    TakeExpired(registry, CalendarSeconds(), expired);
    std::erase(registry.statements, statement);
}

// Takes the low 32 bits of an UnsignedType; an argument of another type is refused.
uint32_t HandleArgument(const PICType& argument)
{
    const auto* handle = dynamic_cast<const UnsignedType*>(&argument);
    if (!handle) {
        HYP_KYR::ThrowInvalidArgument(argument, "UnsignedType");
    }
    return static_cast<uint32_t>(handle->Raw());
}

// Turns the null of FindStatement into an error, with the opener checked. Finding a statement does
// not renew lastUse; only opening and fetching do.
StatementReference OpenStatement(const PICType& argument)
{
    StatementReference statement = FindStatement(HandleArgument(argument), true);
    if (!statement) {
        throw HYP_KYR::Xmsg(3, "Invalid statement handle");
    }
    return statement;
}

// The answer is built in the argument's blob, like the other results of this register.
const PICType& True(const PICType& argument)
{
    RegisteredMemoryBlob* blob = argument.Blob();
    return *new (blob) BooleanType(1, blob);
}
} // namespace

void SetCursorMaker(CursorMaker maker)
{
    Registry& registry = TheRegistry();
    const CriticalSectionDR::Acquire hold(registry.statementLock);
    registry.maker = maker;
}

DBRegister::DBRegister(const KYRPtr<RegisterObj*>& entry) : RH_DatabaseRegister(entry)
{
}

DBRegister::~DBRegister() = default;

// Leaves the opener unchecked and answers false for an unknown handle instead of raising. Asking
// does not put off the idle expiry.
bool DBRegister::IsDue(uint32_t method, const PICType& argument)
{
    if (method != Method::DBReg_fetch_updates) {
        return false;
    }
    StatementReference statement = FindStatement(HandleArgument(argument), false);
    if (!statement) {
        return false;
    }
    const CriticalSectionDR::Acquire hold(statement->lock);
    if (statement->moreToCome) {
        return true;
    }
    // With no page waiting, the interval counts from the last fetch: after a fetch at second 1000
    // the statement is due from second 1006.
    const double elapsed = CalendarSeconds() - statement->lastFetch;
    return elapsed >= kDueSeconds;
}

const PICType& DBRegister::Columns(const PICType&)
{
    throw Xmsg(4, "");
}

// No connection is kept: the answer is 1 for every caller, and no other method here asks for it
// back.
const PICType& DBRegister::Connect(const PICType& argument)
{
    RegisteredMemoryBlob* blob = argument.Blob();
    return *new (blob) UnsignedType(1, blob);
}

const PICType& DBRegister::Disconnect(const PICType& argument)
{
    return True(argument);
}

// Checks the argument count and the handle, then returns an empty list; rows go out through
// FetchUpdates.
const PICType& DBRegister::Fetch(const PICType& argument)
{
    const PICTypeList& list = CheckArgumentCount(argument, 4);
    OpenStatement(*list.At(0));
    RegisteredMemoryBlob* blob = argument.Blob();
    return *new (blob) PICTypeList(blob);
}

const PICType& DBRegister::FetchUpdates(const PICType& argument)
{
    // This reference must outlive the lock holder below. If Free or the expiry drops the
    // registry's reference during the fetch, this one keeps the statement alive, and the lock is
    // part of the statement.
    StatementReference statement = OpenStatement(argument);
    RegisteredMemoryBlob* blob = argument.Blob();
    auto* rows = new (blob) PICTypeList(blob);
    const CriticalSectionDR::Acquire hold(statement->lock);
    Cursor& cursor = *statement->cursor;
    cursor.Rewind();
    while (PICTypeList* row = cursor.NextRow(blob)) {
        rows->Append(row);
    }
    // After the last page the cursor is set back, so the next fetch delivers the first page again.
    // The statement's moreToCome is read after this step and reflects the cursor as Restart left
    // it.
    if (!cursor.MoreToCome()) {
        cursor.Restart();
    }
    const double now = CalendarSeconds();
    cursor.SetLastFetchTime(now);
    statement->moreToCome = cursor.MoreToCome();
    statement->lastFetch = cursor.GetLastFetchTime();
    statement->lastUse = now;
    return *rows;
}

const PICType& DBRegister::Free(const PICType& argument)
{
    RemoveStatement(OpenStatement(argument));
    return True(argument);
}

const PICType& DBRegister::Query(const PICType& argument)
{
    const PICTypeList& list = CheckArgumentCount(argument, 2);
    const DiagnosticQuery query = CheckDiagnosticQuery(CheckArgumentType(*list.At(1)));
    CursorMaker maker = nullptr;
    {
        // The maker is copied out so that it runs without holding the registry lock.
        Registry& registry = TheRegistry();
        const CriticalSectionDR::Acquire hold(registry.statementLock);
        maker = registry.maker;
    }
    CursorReference cursor = maker ? maker(query) : CursorReference();
    // An unset maker also leaves the cursor null and ends in this refusal.
    if (!cursor) {
        QOString refusal("No such table '");
        refusal += query.table;
        refusal += "'";
        throw Xmsg(3, refusal);
    }
    const uint32_t handle = RegisterStatement(cursor, RemoteCallerNode());
    RegisteredMemoryBlob* blob = argument.Blob();
    return *new (blob) UnsignedType(handle, blob);
}

const PICType& DBRegister::Results(const PICType& argument)
{
    StatementReference statement = OpenStatement(argument);
    RegisteredMemoryBlob* blob = argument.Blob();
    auto* descriptions = new (blob) PICTypeList(blob);
    const CriticalSectionDR::Acquire hold(statement->lock);
    const ColumnSet& columns = statement->cursor->GetColumns();
    // Each description has five items: name, type code and three zeros. An integer column "n"
    // gives n, 4, 0, 0, 0. The loop stops at the shorter of the two lists.
    for (size_t i = 0; i < columns.names.size() && i < columns.types.size(); ++i) {
        auto* description = new (blob) PICTypeList(blob);
        description->Append(MakeStringValue(blob, columns.names[i]));
        description->Append(new (blob) UnsignedType(columns.types[i], blob));
        for (int zero = 0; zero < 3; ++zero) {
            description->Append(new (blob) UnsignedType(0, blob));
        }
        descriptions->Append(description);
    }
    return *descriptions;
}

const PICType& DBRegister::Tables(const PICType&)
{
    throw Xmsg(4, "");
}

const PICType& DBRegister::Transact(const PICType& argument)
{
    return True(argument);
}

uint32_t DBRegister::OpenStatements()
{
    Registry& registry = TheRegistry();
    const CriticalSectionDR::Acquire hold(registry.statementLock);
    return static_cast<uint32_t>(registry.statements.size());
}

void DBRegister::CloseAll()
{
    // The swap empties the registry in one step, and the statements are let go after the lock is
    // released. A fetch still running keeps its statement through its own reference.
    std::vector<StatementReference> statements;
    Registry& registry = TheRegistry();
    const CriticalSectionDR::Acquire hold(registry.statementLock);
    statements.swap(registry.statements);
}

SQLCacheCapacity::~SQLCacheCapacity() = default;

// The security and argument checks come first; a read that passes them still ends in the error
// with code 5.
const PICType& SQLCacheCapacity::Method21(const PICType& argument)
{
    CheckMethodSecurity(21, kReadLevel, argument);
    RequireVoid(argument);
    throw Xmsg(5, "");
}

SQLCacheEfficiency::~SQLCacheEfficiency() = default;

const PICType& SQLCacheEfficiency::Method21(const PICType& argument)
{
    CheckMethodSecurity(21, kReadLevel, argument);
    RequireVoid(argument);
    throw Xmsg(5, "");
}
} // namespace RH_DiagMod
