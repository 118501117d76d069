/*
 * GoogleTest cases for the probeview functions that turn typed text into endpoints and commands,
 * and turn answers and watched buffers into printed text. The larger cases run a table of inputs
 * through one function and compare the returned struct, or the message it holds, with the row's
 * expected values. SCOPED_TRACE adds the row's input to a failure, since the rows of a loop share
 * the same source lines. The cases share no state, so they can run in any order.
 */
#include "ProbeView.h"

#include <gtest/gtest.h>

#include <string>

using namespace QODL;

// The expected results fit a number cut to its low 16 bits: 65536 leaves 0 and counts as a pipe
// name, just as "0" does, while 70000 leaves port 4464. A pipe name gets the qodebug prefix, and
// its machine is the dot that stands for the local one.
TEST(ProbeViewTest, EndpointsFollowTheLibrarysRule)
{
    const probeview::Endpoint tcp = probeview::ParseEndpoint("5000");
    EXPECT_TRUE(tcp.tcp);
    EXPECT_EQ(tcp.port, 5000);
    EXPECT_EQ(tcp.address.kind, ChannelAddress::Socket);

    const struct
    {
        const char* text;
        const char* pipe;
    } pipes[] = {{"65536", "qodebug\\65536"}, {"console", "qodebug\\console"}, {"0", "qodebug\\0"}};
    for (const auto& each : pipes) {
        SCOPED_TRACE(each.text);
        const probeview::Endpoint pipe = probeview::ParseEndpoint(each.text);
        EXPECT_FALSE(pipe.tcp);
        EXPECT_EQ(pipe.pipeName, each.pipe);
        EXPECT_EQ(pipe.address.kind, ChannelAddress::Pipe);
        EXPECT_STREQ(pipe.address.pipe.machine, ".");
    }
    EXPECT_EQ(probeview::ParseEndpoint("70000").port, 70000 - 65536);
}

TEST(ProbeViewTest, LinesBecomeTheirMessages)
{
    struct Case
    {
        const char* line;
        uint8_t kind;
        const char* key;
        uint8_t code;
        const char* option;
        const char* argument;
    };
    // Spaces, tabs and a closing carriage return separate or surround the words, but the argument
    // is the rest of the line as typed. "ON  and more" therefore keeps its double space and its
    // final tab.
    const Case cases[] = {
        {"who", WhoRqst, "", 0, "", ""},
        {"  who  \r", WhoRqst, "", 0, "", ""},
        {"ping grp", CommandRqst, "grp", CmdPing, "", ""},
        {"help grp", CommandRqst, "grp", CmdHelp, "", ""},
        {"help grp verbose", CommandRqst, "grp", CmdHelp, "verbose", ""},
        {"get srr interface", CommandRqst, "srr", CmdGet, "interface", ""},
        {"set grp diag rem", CommandRqst, "grp", CmdSet, "diag", "rem"},
        {"set grp verbose ON  and more\t", CommandRqst, "grp", CmdSet, "verbose", "ON  and more\t"},
        {"get\tgrp\tinfo\tdump x", CommandRqst, "grp", CmdGet, "info", "dump x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const probeview::Command command = probeview::ParseCommand(c.line);
        // ASSERT rather than EXPECT, because the checks below go through message and need a
        // command of this kind. A mismatch ends the whole test, so later rows are not tried.
        ASSERT_EQ(command.kind, probeview::Command::Message);
        EXPECT_EQ(command.message->Kind(), c.kind);
        // The length is the same for who and for commands, however long their words are.
        EXPECT_EQ(command.message->Length(), 593u);
        // For who, the remaining columns are just fillers and are not compared.
        if (c.kind == CommandRqst) {
            EXPECT_EQ(command.message->Key(), c.key);
            EXPECT_EQ(command.message->Code(), c.code);
            EXPECT_EQ(command.message->OptionName(), c.option);
            EXPECT_EQ(command.message->Argument(), c.argument);
        }
    }
}

TEST(ProbeViewTest, FileSocketAndEchoLines)
{
    struct Case
    {
        const char* line;
        uint8_t kind;
        uint8_t action;
        const char* name; // file or host
        uint16_t port;
    };
    // After "socket on", a single word is taken as the port when it is a number and as the host
    // otherwise. Parts left out come back as an empty name or port 0.
    const Case cases[] = {
        {"file on", NewFileRqst, ActionStart, "", 0},
        {"file on trace.log", NewFileRqst, ActionStart, "trace.log", 0},
        {"file off", NewFileRqst, ActionStop, "", 0},
        {"socket on", NewSocketRqst, ActionStart, "", 0},
        {"socket on watcher", NewSocketRqst, ActionStart, "watcher", 0},
        {"socket on 9000", NewSocketRqst, ActionStart, "", 9000},
        {"socket on localhost 65535", NewSocketRqst, ActionStart, "localhost", 65535},
        {"socket off", NewSocketRqst, ActionStop, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const probeview::Command command = probeview::ParseCommand(c.line);
        ASSERT_EQ(command.kind, probeview::Command::Message);
        EXPECT_EQ(command.message->Kind(), c.kind);
        EXPECT_EQ(command.message->ActionCode(), c.action);
        if (c.kind == NewFileRqst) {
            EXPECT_EQ(command.message->FileName(), c.name);
        } else {
            EXPECT_EQ(command.message->HostName(), c.name);
            EXPECT_EQ(command.message->Port(), c.port);
        }
    }

    // The blanks before the text go, those inside and after it stay. "two  words " has 11
    // characters, which add to the 593 of the other messages with no closing zero counted.
    const probeview::Command echo = probeview::ParseCommand("echo  two  words ");
    ASSERT_EQ(echo.kind, probeview::Command::Message);
    EXPECT_EQ(echo.message->Kind(), ReportRqst);
    EXPECT_EQ(echo.message->Key(), probeview::kEchoKey);
    EXPECT_EQ(echo.message->Text(), "two  words ");
    EXPECT_EQ(echo.message->Length(), 593u + 11u);
}

TEST(ProbeViewTest, OtherLines)
{
    EXPECT_EQ(probeview::ParseCommand("").kind, probeview::Command::Empty);
    EXPECT_EQ(probeview::ParseCommand(" \t").kind, probeview::Command::Empty);
    EXPECT_EQ(probeview::ParseCommand("quit").kind, probeview::Command::Quit);

    const probeview::Command watch = probeview::ParseCommand("watch 7001");
    EXPECT_EQ(watch.kind, probeview::Command::Watch);
    EXPECT_EQ(watch.port, 7001);

    // Extra words are refused as well as absent ones. Port 70000 is an error here, whereas
    // ParseEndpoint cuts it to 16 bits.
    const struct
    {
        const char* line;
        const char* error;
    } invalid[] = {
        {"get", "usage: get <key> [option [argument]]"},
        {"file", "usage: file on [name] | file off"},
        {"file off now", "usage: file on [name] | file off"},
        {"socket on host 70000", "usage: socket on [host] [port] | socket off"},
        {"socket on host port", "usage: socket on [host] [port] | socket off"},
        {"socket on a 1 2", "usage: socket on [host] [port] | socket off"},
        {"watch", "usage: watch <port>"},
        {"watch -1", "usage: watch <port>"},
        {"watch 80 81", "usage: watch <port>"},
        {"status", "unknown command: status"},
    };
    for (const auto& each : invalid) {
        SCOPED_TRACE(each.line);
        const probeview::Command command = probeview::ParseCommand(each.line);
        EXPECT_EQ(command.kind, probeview::Command::Invalid);
        EXPECT_EQ(command.error, each.error);
    }
}

TEST(ProbeViewTest, AnswersAndWatchedBuffersAsPrinted)
{
    // An answer is closed with a newline unless it already ends in one, so the key list gains no
    // blank line and an empty text prints as a bare newline.
    EXPECT_EQ(probeview::AnswerText(NullRespMsg()), "ok\n");
    EXPECT_EQ(probeview::AnswerText(CommandRespMsg("srr\ngrp\n")), "srr\ngrp\n");
    EXPECT_EQ(probeview::AnswerText(CommandRespMsg("")), "\n");
    EXPECT_EQ(probeview::AnswerText(ErrorRespMsg("Illegally formatted QODL message")),
              "Illegally formatted QODL message\n");
    EXPECT_EQ(probeview::AnswerText(RegStatRespMsg(1)), "unexpected answer of kind 11\n");

    // The literal is split after each escape on purpose: joined up, \x02 would take the following
    // 3 as another hex digit, and \0 would take the 5 as an octal one.
    const char buffer[] = "1 2 app k one\x02"
                          "3 4 app k two\nlines\x02\0"
                          "5 6 after the zero\x02";
    // Byte 2 ends a record and the zero ends the reading, so the text after it is not printed
    // although sizeof counts it. The prefix is given once for a record, not for each line inside
    // it.
    EXPECT_EQ(probeview::WatchText(buffer, sizeof buffer), "watch: 1 2 app k one\nwatch: 3 4 app k two\nlines\n");
    // No closing zero: the buffer's end ends the last record.
    const char open[] = {'a', 2, 'b'};
    EXPECT_EQ(probeview::WatchText(open, sizeof open), "watch: a\nwatch: b\n");
    // A null buffer gives empty text even with a length other than zero.
    EXPECT_EQ(probeview::WatchText(nullptr, 10), "");
}
