// probeview: a terminal client of a process's debug console. Each input line becomes
// one debug-log message sent over the console's pipe or TCP port; the answer's text is
// printed. "watch" also listens for the process's socket output and prints it.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>

#include "messaging/ChannelAddress.h"
#include "qodl/DbgBaseMsg.h"

class IPCConnection;
class QOXmsg;
class IPCServer;

namespace probeview
{

// Where the console listens: the endpoint's decimal value with its low 16 bits not 0
// is a TCP port on this computer, anything else names the pipe "qodebug\<endpoint>".
// The rule is the debug-log library's own (QODL::ConsoleChannelAddress).
struct Endpoint
{
    ChannelAddress address{};
    bool tcp = false;
    uint16_t port = 0;
    std::string pipeName;
};
// Over-long pipe names throw SRRExc.
Endpoint ParseEndpoint(const std::string& text);

// One input line.
struct Command
{
    enum Kind
    {
        Empty,
        Message, // send `message`
        Watch, // listen on `port`, then ask for socket output to it
        Quit,
        Invalid, // print `error`
    };

    Kind kind = Empty;
    std::unique_ptr<QODL::DbgBaseMsg> message;
    uint16_t port = 0;
    std::string error;
};
Command ParseCommand(const std::string& line);

// The key under which "echo" reports.
constexpr const char* kEchoKey = "probeview";

// What is printed for an answer: "ok" for a NullResp, the text of a CommandResp or an
// ErrorResp; one line or more, always ending with a line feed.
std::string AnswerText(const QODL::DbgBaseMsg& answer);

// The records of one debug buffer as received by the watch server (separated by the
// byte 2, ended by a zero byte or the buffer's end), each as "watch: " + record + "\n".
std::string WatchText(const char* buffer, size_t length);

class Console
{
public:
    Console(const Endpoint& endpoint, std::ostream& out, std::ostream& err);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // One exchange before any command is read, so that a console that is not there is
    // told at once; false after the message on err.
    bool Connect();
    // Reads commands until "quit" or the end of input (0); a connection that fails
    // gives a message on err and 1.
    int Run(std::istream& in);

    // One exchange with the console; transport failures throw.
    std::unique_ptr<QODL::DbgBaseMsg> Exchange(const QODL::DbgBaseMsg& request);

    // Serialises what the main thread and the watch couriers print.
    void Print(const std::string& text);

private:
    void StartWatch(uint16_t port);
    void ReportFailure(const QOXmsg& error);

    Endpoint endpoint_;
    std::ostream& out_;
    std::ostream& err_;
    std::mutex printLock_;
    std::unique_ptr<IPCConnection> connection_;
    std::unique_ptr<IPCServer> watch_;
};

} // namespace probeview
