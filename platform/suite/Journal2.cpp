/*
 * Writes one event to the system log database and gives it the next number from the EventID table.
 * Write reads the connection text, Store opens a connection for that one event and begins a
 * transaction, and StoreEvent moves the counter on and inserts the row inside it. The number is
 * read and put back under a lock, so two writers cannot take the same one. A failure rolls the
 * transaction back and reaches the caller with the log's data source named.
 */
#include "suite/Journal.h"

#include <ado.h>
#include <ado/ConnectionString.h>
#include <windows.h>

#include <initializer_list>
#include <string>

#include "Components.h"
#include "Settings.h"

namespace Suite
{

namespace
{

constexpr long long kMsPerDay = 86400000;
// Days from 1601-01-01 (file times) to 1899-12-30 (automation dates).
constexpr long long kFileTimeToDateDays = 109205;

// The platform's UTC now, cut to whole milliseconds, as an automation date.
double UtcNowAsDate()
{
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    const unsigned long long ticks = (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // A file time counts steps of 100 ns, so 10000 of them make a millisecond.
    const long long ms = static_cast<long long>(ticks / 10000) - kFileTimeToDateDays * kMsPerDay;
    // Whole days and the rest are converted apart: 129600000 ms is 1 day and 43200000 ms, so 1 +
    // 0.5 = 1.5, which is noon on 1899-12-31.
    return static_cast<double>(ms / kMsPerDay) + static_cast<double>(ms % kMsPerDay) / static_cast<double>(kMsPerDay);
}

// A text without a Provider item counts as not SQLite and takes the LOCK TABLE path in Store.
bool IsSqlite(const std::string& connectionText)
{
    const Ado::ConnectionString cs = Ado::ConnectionString::Parse(connectionText);
    const std::string* provider = cs.Find("Provider");
    return provider != nullptr && Ado::KeyEquals(*provider, "SQLite");
}

// For statements that give no rows, such as BEGIN or COMMIT; the flag keeps ADO from building a
// recordset.
void Run(const _ConnectionPtr& connection, const char* sql)
{
    connection->Execute(sql, nullptr, static_cast<long>(adCmdText) | adExecuteNoRecords);
}

// Binds the values to the question marks in list order; the parameters have no names, so the order
// alone matches them.
_RecordsetPtr RunCommand(const _ConnectionPtr& connection, const char* sql, std::initializer_list<_variant_t> values)
{
    _CommandPtr command(new Command());
    command->PutRefActiveConnection(connection);
    command->PutCommandText(sql);
    const ParametersPtr parameters = command->GetParameters();
    for (const _variant_t& value : values) {
        parameters->Append(command->CreateParameter("", adVariant, adParamInput, 0, value));
    }
    return command->Execute();
}

// Takes the next event number (last + 1, else 1) and stores the event; the caller
// holds the transaction that keeps other writers out.
void StoreEvent(const _ConnectionPtr& connection, LONG priority, const _bstr_t& source, LONG eventCode,
                const _bstr_t& text, const _bstr_t& computer, const _bstr_t& target)
{
    // COUNT tells an empty table apart: MAX is NULL there and is not read, so the first event gets
    // 1. With 41 stored, the event gets 42.
    const _RecordsetPtr last = connection->Execute("SELECT COUNT(*) AS N, MAX(ID) AS LastID FROM EventID");
    const long long rows = static_cast<long long>(last->GetFields()->GetItem(0L)->GetValue());
    long long id = 1;
    if (rows > 0) {
        id = static_cast<long long>(last->GetFields()->GetItem(1L)->GetValue()) + 1;
    }
    last->Close();
    // The number is bound as a LONG. Past 2147483647 it would not fit, so the event is refused
    // before the counter is touched.
    if (id > 0x7FFFFFFF) {
        throw _com_error(E_FAIL, "The system log has no event numbers left");
    }
    const _variant_t idValue(static_cast<LONG>(id));
    if (rows > 0) {
        RunCommand(connection, "UPDATE EventID SET ID = ?", {idValue});
    } else {
        RunCommand(connection, "INSERT INTO EventID (ID) VALUES (?)", {idValue});
    }
    // An empty target is stored as NULL and not as an empty text.
    _variant_t targetValue;
    targetValue.vt = VT_NULL;
    if (target.length() != 0) {
        targetValue = target;
    }
    RunCommand(connection,
               "INSERT INTO Event (ID, Timestamp, Priority, EventCode, Source, Target, Computer, Description) "
               "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
               {idValue, _variant_t(UtcNowAsDate(), VT_DATE), _variant_t(static_cast<LONG>(priority)),
                _variant_t(static_cast<LONG>(eventCode)), _variant_t(source), targetValue, _variant_t(computer),
                _variant_t(text)});
}

// The connection without its credential items, to name the system log by.
std::string Named(const std::string& connectionText)
{
    // Items with one of these keys are left out: "Provider=SQLite;Data Source=log.db;PWD=x" is
    // named as "Provider=SQLite; Data Source=log.db".
    static const char* const kCredentials[] = {"User Id", "UID", "User", "Password", "PWD", "Integrated Security"};
    try {
        std::string named;
        const Ado::ConnectionString parsed = Ado::ConnectionString::Parse(connectionText);
        for (const Ado::ConnectionItem& item : parsed.Items()) {
            bool credential = false;
            for (const char* key : kCredentials) {
                credential = credential || Ado::KeyEquals(item.key, key);
            }
            if (!credential) {
                named += (named.empty() ? "" : "; ") + item.key + "=" + item.value;
            }
        }
        return named;
    } catch (...) {
        // Only the database's name is lost; the failure it names is still told.
        return "?";
    }
}

// Runs in catch blocks that rethrow, so it must let nothing out: an exception leaving a noexcept
// function ends the program.
template <class F>
void RollBack(F rollback) noexcept
{
    try {
        rollback();
    } catch (...) {
        // The first failure is the one to report; closing the connection ends the
        // transaction anyway.
    }
}

class Journal2 : public ComPlatform::Object<IJournal2>
{
public:
    // A failure names the system log's data source, so that whoever hears of it knows
    // which database went.
    void Write(LONG priority, const _bstr_t& source, LONG eventCode, const _bstr_t& text, const _bstr_t& computer,
               const _bstr_t& target) override
    {
        // Read outside the try: without the connection text there is no data source to name, so a
        // failure here goes up as it is.
        const std::string connectionText = Settings()->SystemLogConnection();
        try {
            Store(connectionText, priority, source, eventCode, text, computer, target);
        } catch (const _com_error& e) {
            // Only the description is extended; the caller still gets the original error code.
            // Exceptions of other types pass unchanged.
            const std::string said = "The system log \"" + Named(connectionText) +
                                     "\" cannot be written: " + (e.Description() != nullptr ? e.Description() : "");
            throw _com_error(e.Error(), said.c_str());
        }
    }

private:
    static void Store(const std::string& connectionText, LONG priority, const _bstr_t& source, LONG eventCode,
                      const _bstr_t& text, const _bstr_t& computer, const _bstr_t& target)
    {
        const bool sqlite = IsSqlite(connectionText);
        _ConnectionPtr connection(new Connection());
        connection->Open(connectionText.c_str(), "", "", adConnectUnspecified);
        if (sqlite) {
            // IMMEDIATE: the write lock comes first, so no writer can read the same
            // last number.
            Run(connection, "BEGIN IMMEDIATE");
            try {
                StoreEvent(connection, priority, source, eventCode, text, computer, target);
                // Inside the try, so that a failed commit is rolled back too.
                Run(connection, "COMMIT");
            } catch (...) {
                RollBack([&] { Run(connection, "ROLLBACK"); });
                throw;
            }
            return;
        }
        connection->BeginTrans();
        try {
            // The lock belongs to the transaction begun above and lasts until it ends. A second
            // writer waits here, before it reads the last number.
            Run(connection, "LOCK TABLE EventID IN EXCLUSIVE MODE");
            StoreEvent(connection, priority, source, eventCode, text, computer, target);
            connection->CommitTrans();
        } catch (...) {
            RollBack([&] { connection->RollbackTrans(); });
            throw;
        }
    }
};

} // namespace

ComPlatform::ClassFactory Journal2Factory()
{
    return ComPlatform::FactoryOf<Journal2>();
}

} // namespace Suite
