/*
 * Serves named tables to a diagnostic console as tab-separated text. A command for the "srr" table
 * enters through SrrStatusCommand, which finds the live table by a shared pointer and passes the
 * command to HandleCommand; that stores the argument and calls the virtual operations that build
 * the answer. The global lock keeps the table in place during a command and the table's own lock
 * serializes its requests; they are taken in that order.
 */
#include "qodl/DiagServerTable.h"

#include <cstring>
#include <mutex>
#include <sstream>

namespace QODL
{

QOString FormatMailboxAddress(const TaskAddress& address)
{
    std::ostringstream text;
    // strnlen stops at the field's size, so a name that fills the array without a terminating zero
    // is still read within bounds.
    text << "(" << QOString(address.computerName, strnlen(address.computerName, sizeof address.computerName)) << ","
         << address.processId << "," << address.mailboxId << ")";
    return StreamToString(text);
}

QOString FormatTaskStatusLine(const SRRTaskStatus& task)
{
    std::ostringstream text;
    text << FormatMailboxAddress(task.address) << "\t"
         << QOString(task.taskName, strnlen(task.taskName, sizeof task.taskName)) << "\t"
         << MailboxStateName(task.state) << "\t" << task.totalSent << "\t" << task.totalReceived << "\t"
         << task.queueLength << "\t" << FormatMailboxAddress(task.blockedOn) << "\n";
    return StreamToString(text);
}

DiagServerTable::DiagServerTable(const QOString& name, DiagCommandFunction commandFunction, const QOString& description)
    : QODebug(name, commandFunction), description_(description), name_(name)
{
}

DiagServerTable::~DiagServerTable() = default;

QOString DiagServerTable::Name() const
{
    return name_;
}

QOString DiagServerTable::LastArgument() const
{
    CriticalSectionDR::Acquire guard(lock_);
    return lastArgument_;
}

QOString DiagServerTable::InterfaceText()
{
    std::ostringstream text;
    text << ColumnCount() << "\t" << RowCount() << "\n" << Header();
    return StreamToString(text);
}

QOString DiagServerTable::HelpLine(const char* field, const char* verb) const
{
    return Name() + "\t" + field + "\t" + verb + "\n";
}

bool DiagServerTable::HandleCommand(DiagCommand& command)
{
    CriticalSectionDR::Acquire guard(lock_);
    // Stored before the dispatch so that Reset and Body can read it through LastArgument.
    lastArgument_ = command.argument;
    const QOString& field = command.optionName;
    bool known = true;
    switch (command.code) {
    case DiagCommand::Set:
        if (field == "reset") {
            command.result = Reset();
        } else {
            command.result = "error";
            known = false;
        }
        break;
    case DiagCommand::Get:
        if (field == "update") {
            command.result = Body();
        } else if (field == "interface") {
            command.result = InterfaceText();
        } else if (field == "description") {
            command.result = Description();
        } else {
            command.result = "error";
            known = false;
        }
        break;
    default:
        // Codes other than Set and Get get the help lines and count as known.
        command.result = HelpLine("reset", "set") + HelpLine("update", "get") + HelpLine("interface", "get") +
                         HelpLine("description", "get");
        break;
    }
    return known;
}

namespace
{

// The live "srr" table; commands may arrive while it is made or destroyed.
std::mutex& StatusTableLock()
{
    // Allocated once and not freed, so a table destroyed during process exit can still take it.
    static std::mutex* lock = new std::mutex;
    return *lock;
}
SRRStatusCallbackTable* statusTable = nullptr;

} // namespace

SRRStatusCallbackTable::SRRStatusCallbackTable()
    : DiagServerTable("srr", SrrStatusCommand, "returns status of all threads using SRR")
{
    std::lock_guard<std::mutex> guard(StatusTableLock());
    // The base constructor has already run and may have registered the key, so a command arriving
    // before this line is answered with "No such library registered".
    statusTable = this;
}

SRRStatusCallbackTable::~SRRStatusCallbackTable()
{
    std::lock_guard<std::mutex> guard(StatusTableLock());
    // When a newer table has taken over the pointer, destroying this one must leave it alone.
    if (statusTable == this) {
        statusTable = nullptr;
    }
}

QOString SRRStatusCallbackTable::Body()
{
    SRRTaskStatus* records = nullptr;
    uint32_t count = 0;
    SRR::GetTaskStatus(records, count);
    // Takes over the record array, so it is freed even if formatting a row throws.
    std::unique_ptr<SRRTaskStatus[]> owned(records);
    QOString text;
    for (uint32_t i = 0; i < count; ++i) {
        text += FormatTaskStatusLine(records[i]);
    }
    return text;
}

QOString SRRStatusCallbackTable::Reset()
{
    return Body();
}

uint32_t SRRStatusCallbackTable::ColumnCount()
{
    // Must match Header and FormatTaskStatusLine, which both write seven fields separated by six
    // tabs.
    return 7;
}

uint32_t SRRStatusCallbackTable::RowCount()
{
    return 0;
}

QOString SRRStatusCallbackTable::Header()
{
    return "Mailbox Address\tTask Name\tState\tTotal Sent\tTotal Rec'd\tRecv Q Size\tBlock On Address\n";
}

bool SrrStatusCommand(DiagCommand& command)
{
    // Held until HandleCommand returns, so the destructor waits and the table cannot vanish in the
    // middle of a command.
    std::lock_guard<std::mutex> guard(StatusTableLock());
    if (statusTable == nullptr) {
        command.result = "No such library registered";
        return false;
    }
    return statusTable->HandleCommand(command);
}

} // namespace QODL
