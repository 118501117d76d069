// Diagnostic tables: registered libraries that answer a console's get and set
// commands with tab-separated tables; and the table of the process's SRR tasks.
#pragma once

#include <cstdint>

#include "messaging/Mailbox.h"
#include "qodl/QODebug.h"
#include "qodl/QODiagnostic.h"
#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/QOString.h"

namespace QODL
{

// "(" computer name "," process id "," mailbox id ")".
QOString FormatMailboxAddress(const TaskAddress& address);
// One row of the "srr" table: address, task name, state name, sent, received,
// queue size, blocked-on address, separated by tabs, ended by a line feed.
QOString FormatTaskStatusLine(const SRRTaskStatus& task);

// A table served through the debug log under its name. Each table's command
// function passes the console's commands to HandleCommand.
class DiagServerTable : public QODebug
{
public:
    DiagServerTable(const QOString& name, DiagCommandFunction commandFunction,
                    const QOString& description = "(no description)");
    ~DiagServerTable() override;

    // The rows, one line each.
    virtual QOString Body() = 0;
    // The answer to a reset.
    virtual QOString Reset() = 0;
    virtual uint32_t ColumnCount() = 0;
    virtual uint32_t RowCount() = 0;
    // The header line.
    virtual QOString Header() = 0;
    virtual QOString Name() const;

    // Answers the command into its result. Requests to one table are served one at
    // a time, so the table's operations see their own command's argument. Exceptions
    // of the table's operations pass to the caller.
    bool HandleCommand(DiagCommand& command);

    // ColumnCount, a tab, RowCount, a line feed, the header.
    QOString InterfaceText();
    // Table name, tab, field, tab, verb, line feed.
    QOString HelpLine(const char* field, const char* verb) const;

    QOString Description() const { return description_; }
    // The argument of the last command.
    QOString LastArgument() const;

private:
    CriticalSectionDR lock_;
    const QOString description_;
    const QOString name_;
    QOString lastArgument_;
};

// "srr": every SRR task of the process.
class SRRStatusCallbackTable : public DiagServerTable
{
public:
    SRRStatusCallbackTable();
    ~SRRStatusCallbackTable() override;

    QOString Body() override;
    QOString Reset() override;
    uint32_t ColumnCount() override;
    uint32_t RowCount() override;
    QOString Header() override;
};

// The command function of "srr": hands the command to the live table.
bool SrrStatusCommand(DiagCommand& command);

} // namespace QODL
