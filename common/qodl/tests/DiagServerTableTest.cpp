/*
 * Checks how a table answers commands and how its rows are formatted. HandleCommand is driven
 * first through a table with fixed replies, then through SrrStatusCommand, a plain function that
 * finds the existing SRRStatusCallbackTable by itself. The formatting tests use address and task
 * records filled by hand. The last test needs a real waiting task, so it starts a thread, polls
 * until that thread is blocked, and looks for its row in the answer.
 */
#include "qodl/DiagServerTable.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "messaging/Channel.h"
#include "messaging/SRRThread.h"
#include "testing/Concat.h"
#include "testing/Wait.h"

namespace
{

using QODL::DiagServerTable;

// Seven titles separated by tabs; they must agree with the column count of 7 and with the field
// order of FormatTaskStatusLine.
const char* const kSrrHeader =
    "Mailbox Address\tTask Name\tState\tTotal Sent\tTotal Rec'd\tRecv Q Size\tBlock On Address\n";

// A table whose operations show what they were asked.
class FixedTable : public DiagServerTable
{
public:
    explicit FixedTable(const QOString& description = "(no description)")
        : DiagServerTable("fixed", nullptr, description)
    {
    }

    // Echoes the kept argument, which shows that HandleCommand stores it before it asks for the
    // rows.
    QOString Body() override { return "rows for [" + LastArgument() + "]\n"; }
    QOString Reset() override { return "was reset\n"; }
    uint32_t ColumnCount() override { return 3; }
    uint32_t RowCount() override { return 2; }
    QOString Header() override { return "a\tb\tc\n"; }
};

struct CommandCase
{
    uint32_t code;
    const char* option;
    const char* argument;
    const char* result;
    // Expected return value of HandleCommand: help counts as carried out, "error" does not.
    bool carriedOut;
};

const char* const kFixedHelp =
    "fixed\treset\tset\nfixed\tupdate\tget\nfixed\tinterface\tget\nfixed\tdescription\tget\n";

// reset is taken only with Set, and update, interface and description only with Get; another
// pairing or an unknown option answers "error". The remaining codes, even 7, give the help lines
// whatever the option. The interface answer joins column count, row count and header, here
// "3\t2\n" and then the titles.
TEST(DiagServerTable, AnswersEachCommandAndKeepsItsArgument)
{
    const CommandCase cases[] = {
        {DiagCommand::Set, "reset", "", "was reset\n", true},
        {DiagCommand::Set, "update", "x", "error", false},
        {DiagCommand::Set, "interface", "", "error", false},
        {DiagCommand::Get, "update", "n1 n2", "rows for [n1 n2]\n", true},
        {DiagCommand::Get, "interface", "", "3\t2\na\tb\tc\n", true},
        {DiagCommand::Get, "description", "", "(no description)", true},
        {DiagCommand::Get, "reset", "", "error", false},
        {DiagCommand::Get, "", "", "error", false},
        {DiagCommand::Ping, "", "p", kFixedHelp, true},
        {DiagCommand::Help, "update", "", kFixedHelp, true},
        {7, "update", "", kFixedHelp, true},
    };
    // One table serves all the rows, so LastArgument must change with each command, also with a
    // refused one.
    FixedTable table;
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + c.option);
        DiagCommand command;
        command.code = c.code;
        command.optionName = c.option;
        command.argument = c.argument;
        // Must be overwritten in every row, so that no old answer survives a refusal.
        command.result = "stale";
        EXPECT_EQ(table.HandleCommand(command), c.carriedOut);
        EXPECT_EQ(std::string(command.result.Data()), c.result);
        EXPECT_EQ(std::string(table.LastArgument().Data()), c.argument);
    }
}

TEST(DiagServerTable, NameAndDescription)
{
    FixedTable table("my own rows");
    EXPECT_EQ(table.Name(), "fixed");
    EXPECT_STREQ(table.Key(), "fixed");
    EXPECT_EQ(table.HelpLine("update", "get"), "fixed\tupdate\tget\n");
    DiagCommand command;
    command.code = DiagCommand::Get;
    command.optionName = "description";
    table.HandleCommand(command);
    EXPECT_EQ(command.result, "my own rows");
}

TEST(DiagServerTable, FormatsMailboxAddresses)
{
    // Zeroed first, so the four bytes copied without a terminator are still followed by a zero.
    TaskAddress address{};
    std::memcpy(address.computerName, "HOST", 4);
    address.processId = 1234;
    address.mailboxId = 7;
    EXPECT_EQ(QODL::FormatMailboxAddress(address), "(HOST,1234,7)");

    TaskAddress none{};
    EXPECT_EQ(QODL::FormatMailboxAddress(none), "(,0,0)");

    // A name filling its whole field has no zero: it is cut where the field ends.
    TaskAddress full{};
    std::memset(full.computerName, 'N', sizeof full.computerName);
    // The largest 32-bit value must print unsigned, not as -1.
    full.processId = 4294967295u;
    full.mailboxId = 1;
    EXPECT_EQ(QODL::FormatMailboxAddress(full), "(NNNNNNNNNNNNNNNN,4294967295,1)");
}

// The position in names is the numeric state, so the order of the list fixes the numbering. The
// counters print as sent, received, queue length, which is not the order in which they are set
// below.
TEST(DiagServerTable, FormatsTaskRowsWithEveryStateName)
{
    const char* const names[] = {"NOT_BLOCKED", "SEND_BLOCKED",  "REPLY_BLOCKED", "NB_REPLY_PENDING", "RECV_BLOCKED",
                                 "TIMED_OUT",   "SERVER_EXITED", "ERROR_WAIT",    "SHUTDOWN"};
    for (uint32_t state = 0; state < 9; ++state) {
        SRRTaskStatus task{};
        std::memcpy(task.address.computerName, "PC", 2);
        task.address.processId = 10;
        task.address.mailboxId = 3;
        std::strcpy(task.taskName, "Worker");
        task.state = state;
        task.queueLength = 2;
        std::memcpy(task.blockedOn.computerName, "PC", 2);
        task.blockedOn.processId = 10;
        task.blockedOn.mailboxId = 9;
        task.totalSent = 5;
        task.totalReceived = 6;
        EXPECT_EQ(std::string(QODL::FormatTaskStatusLine(task).Data()),
                  std::string("(PC,10,3)\tWorker\t") + names[state] + "\t5\t6\t2\t(PC,10,9)\n");
    }
    // A task name without a zero stops at the 64 bytes of its field.
    SRRTaskStatus unterminated{};
    std::memset(unterminated.taskName, 'T', sizeof unterminated.taskName);
    unterminated.state = 0;
    EXPECT_EQ(std::string(QODL::FormatTaskStatusLine(unterminated).Data()),
              "(,0,0)\t" + std::string(64, 'T') + "\tNOT_BLOCKED\t0\t0\t0\t(,0,0)\n");
}

DiagCommand Command(uint32_t code, const char* option)
{
    DiagCommand command;
    command.code = code;
    command.optionName = option;
    return command;
}

// The table is never passed to SrrStatusCommand; having been constructed is enough for the
// function to reach it.
TEST(SrrStatusTable, InterfaceHeaderAndRefusals)
{
    QODL::SRRStatusCallbackTable table;
    EXPECT_STREQ(table.Key(), "srr");
    EXPECT_EQ(table.Name(), "srr");
    EXPECT_EQ(table.CommandFunction(), &QODL::SrrStatusCommand);

    DiagCommand interface = Command(DiagCommand::Get, "interface");
    EXPECT_TRUE(QODL::SrrStatusCommand(interface));
    EXPECT_EQ(std::string(interface.result.Data()), testing::Concat({"7\t0\n", kSrrHeader}));

    DiagCommand update = Command(DiagCommand::Set, "update");
    EXPECT_FALSE(QODL::SrrStatusCommand(update));
    EXPECT_EQ(update.result, "error");

    DiagCommand description = Command(DiagCommand::Get, "description");
    QODL::SrrStatusCommand(description);
    EXPECT_EQ(description.result, "returns status of all threads using SRR");

    DiagCommand help = Command(DiagCommand::Help, "");
    QODL::SrrStatusCommand(help);
    EXPECT_EQ(help.result, "srr\treset\tset\nsrr\tupdate\tget\nsrr\tinterface\tget\nsrr\tdescription\tget\n");
}

// The inner scope destroys the table, after which the command function must refuse and no longer
// reach for it.
TEST(SrrStatusTable, CommandWithoutTableAnswersNotRegistered)
{
    {
        QODL::SRRStatusCallbackTable table;
    }
    DiagCommand interface = Command(DiagCommand::Get, "interface");
    EXPECT_FALSE(QODL::SrrStatusCommand(interface));
    EXPECT_EQ(interface.result, "No such library registered");
}

// An SRR task that waits in its mailbox until it is told to stop.
class ProbeThread : public SRRThread
{
public:
    ProbeThread() : SRRThread("SrrTableProbe") {}

protected:
    DWORD Body() override
    {
        Channel mailbox;
        for (;;) {
            TaskAddress sender{};
            char* data = nullptr;
            uint32_t length = 0;
            try {
                // Waiting without limit is what puts the task into RECV_BLOCKED. A stop ends the
                // wait with QOShutdown, and that leads to the only return of the loop.
                mailbox.ReceiveData(sender, data, length, SRR::Infinite);
            } catch (const QOShutdown&) {
                return 0;
            }
            // The received array belongs to the receiver, so each round frees its own.
            delete[] data;
        }
    }
};

// GetTaskStatus hands over an array that this function must free. The matching record is copied to
// found before that happens; with no match, found stays as it was.
bool FindTask(const TaskAddress& address, SRRTaskStatus& found)
{
    SRRTaskStatus* records = nullptr;
    uint32_t count = 0;
    SRR::GetTaskStatus(records, count);
    std::unique_ptr<SRRTaskStatus[]> owned(records);
    for (uint32_t i = 0; i < count; ++i) {
        if (records[i].address == address) {
            found = records[i];
            return true;
        }
    }
    return false;
}

TEST(SrrStatusTable, UpdateListsAWaitingTask)
{
    IRefPtr<ProbeThread> probe(new ProbeThread);
    probe->Start();
    const TaskAddress address = SRR::LookupTask(QOString("SrrTableProbe"));
    SRRTaskStatus status{};
    // Starting the thread does not mean it has reached its wait yet, so its record is polled. The
    // last poll also leaves in status the record from which the full row is built below.
    ASSERT_TRUE(testing::WaitUntil([&] { return FindTask(address, status) && status.state == RECV_BLOCKED; }));

    QODL::SRRStatusCallbackTable table;
    DiagCommand update = Command(DiagCommand::Get, "update");
    QODL::SrrStatusCommand(update);
    // Only the start of the row, up to the state; the counters are covered by the comparison with
    // status.
    const std::string row = QODL::FormatMailboxAddress(address).Data() + std::string("\tSrrTableProbe\tRECV_BLOCKED\t");
    const std::string body = update.result.Data();
    const size_t at = body.find(row);
    ASSERT_NE(at, std::string::npos) << body;
    // The row has to begin a line, not sit inside another one.
    EXPECT_TRUE(at == 0 || body[at - 1] == '\n');
    EXPECT_NE(body.find(QODL::FormatTaskStatusLine(status).Data()), std::string::npos) << body;
    EXPECT_EQ(body.back(), '\n');

    // Reset answers the rows as well.
    DiagCommand reset = Command(DiagCommand::Set, "reset");
    QODL::SrrStatusCommand(reset);
    EXPECT_NE(std::string(reset.result.Data()).find(row), std::string::npos);

    // Without this signal the probe would stay in its mailbox for ever; the limit on Wait keeps a
    // stuck thread from hanging the test.
    probe->SignalStop();
    EXPECT_TRUE(probe->Wait(10000));
}

} // namespace
