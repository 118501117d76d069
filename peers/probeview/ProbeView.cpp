/*
 * Turns typed lines into debug-log messages, exchanges each one with a console over a pipe or TCP,
 * and prints the answer. Run reads a line, ParseCommand makes a Command of it, Exchange frames and
 * sends its message, and AnswerText gives the text for Print. StartWatch adds a listening server
 * in this process whose couriers print through the same Console, so output is shared between
 * threads under one lock. A mistyped line is only reported and the session goes on, while a QOXmsg
 * from an exchange ends it.
 */
#include "ProbeView.h"

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <vector>

#include "messaging/IPCConnection.h"
#include "messaging/IPCSRRMessage.h"
#include "messaging/IPCServer.h"
#include "messaging/Mailbox.h"
#include "qodl/qodl.h"
#include "tools/utils/QOXmsg.h"

namespace probeview
{

namespace
{

// How long a console pipe that is not there (or busy) is waited for; a TCP exchange
// needs no limit of its own, a refused connect ends it.
constexpr DWORD kConnectTimeout = 5000;

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The first word of text from pos, and pos moved past it and the blanks after it.
std::string NextWord(const std::string& text, size_t& pos)
{
    while (pos < text.size() && IsBlank(text[pos])) {
        ++pos;
    }
    const size_t start = pos;
    while (pos < text.size() && !IsBlank(text[pos])) {
        ++pos;
    }
    std::string word = text.substr(start, pos - start);
    // Leaves pos on the next word or at the end of the text, so callers can test pos against the
    // size to see whether anything follows. For "get srr interface" the first call returns "get"
    // and leaves pos at 4.
    while (pos < text.size() && IsBlank(text[pos])) {
        ++pos;
    }
    return word;
}

// Blanks inside and at the end of the remainder are kept; with nothing left the result is empty.
std::string Rest(const std::string& text, size_t pos)
{
    return pos < text.size() ? text.substr(pos) : std::string();
}

// A decimal number 0 to 65535 made of digits only.
bool ParsePort(const std::string& word, uint16_t& port)
{
    // The digit check also refuses signs, which strtoul would accept. Five digits bound the value
    // to 99999, so the conversion cannot overflow and "70000" is left to the range check.
    if (word.empty() || word.size() > 5 || word.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const unsigned long value = std::strtoul(word.c_str(), nullptr, 10);
    if (value > 65535) {
        return false;
    }
    // Written only on success: "socket on" with just a host relies on its port staying 0.
    port = uint16_t(value);
    return true;
}

Command Invalid(const std::string& error)
{
    Command command;
    command.kind = Command::Invalid;
    command.error = error;
    return command;
}

Command Send(std::unique_ptr<QODL::DbgBaseMsg> message)
{
    Command command;
    command.kind = Command::Message;
    command.message = std::move(message);
    return command;
}

// Prints what one connection to the watch server delivers. It keeps a reference to the Console,
// which therefore has to outlive it.
class WatchCourier : public IPCCourier
{
public:
    WatchCourier(Console& console, const QOString& name, Win32::Sync* stop, Win32::Sync* second,
                 const TaskAddress& servingTask, IPCServer* server, DWORD receiveTimeout)
        : IPCCourier(name, stop, second, servingTask, server, receiveTimeout), console_(console)
    {
    }
    ~WatchCourier() override = default;

protected:
    // The sender waits for an answer and drops it: an empty one will do.
    void handle_request(SRRMessage& request, SRRMessage& reply, const TaskAddress&) override
    {
        console_.Print(WatchText(static_cast<const char*>(request.data), request.length));
        reply.length = 0;
        reply.capacity = 0;
        reply.data = nullptr;
    }

private:
    Console& console_;
};

// Listens on the loopback port for the debug-log library's socket output.
class WatchServer : public SocketServer
{
public:
    WatchServer(Console& console, uint16_t port)
        : SocketServer(SRR::MyAddress(), 0x7F000001u, port, "WatchCourier"), console_(console)
    {
    }
    ~WatchServer() override
    {
        try {
            // Stopped here and not left to the base destructor: once this destructor has finished,
            // virtual calls no longer reach the CreateCourier below.
            Stop();
        } catch (const QOXmsg&) {
            // A destructor must not throw: the program is ending.
        }
    }

    IPCCourier* CreateCourier(const QOString& name, Win32::Sync* stop, Win32::Sync* second,
                              const TaskAddress& servingTask, IPCServer* server, DWORD receiveTimeout) override
    {
        return new WatchCourier(console_, name, stop, second, servingTask, server, receiveTimeout);
    }

private:
    Console& console_;
};

} // namespace

Endpoint ParseEndpoint(const std::string& text)
{
    Endpoint endpoint;
    endpoint.address = QODL::ConsoleChannelAddress(QOString(text));
    // The address kind decides which field is filled; the other keeps its default.
    endpoint.tcp = endpoint.address.kind == ChannelAddress::Socket;
    if (endpoint.tcp) {
        endpoint.port = endpoint.address.socket.port;
    } else {
        endpoint.pipeName = endpoint.address.pipe.pipe;
    }
    return endpoint;
}

Command ParseCommand(const std::string& input)
{
    std::string line = input;
    // getline removes the line feed but not the carriage return of a CRLF line. NextWord does not
    // count that as a blank, so "quit\r" would otherwise be an unknown command.
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
        line.pop_back();
    }
    size_t pos = 0;
    const std::string verb = NextWord(line, pos);
    if (verb.empty()) {
        return {};
    }
    if (verb == "quit") {
        Command command;
        command.kind = Command::Quit;
        return command;
    }
    if (verb == "who") {
        return Send(std::make_unique<QODL::WhoRqstMsg>());
    }
    if (verb == "echo") {
        return Send(std::make_unique<QODL::ReportRqstMsg>(kEchoKey, QOString(Rest(line, pos))));
    }
    // These four verbs share one syntax and differ only in the code sent.
    static const struct
    {
        const char* verb;
        uint8_t code;
    } codes[] = {{"ping", QODL::CmdPing}, {"help", QODL::CmdHelp}, {"set", QODL::CmdSet}, {"get", QODL::CmdGet}};
    for (const auto& each : codes) {
        if (verb != each.verb) {
            continue;
        }
        const std::string key = NextWord(line, pos);
        if (key.empty()) {
            return Invalid("usage: " + verb + " <key> [option [argument]]");
        }
        // Taken in a statement of its own because function arguments have no fixed order of
        // evaluation, and Rest must see pos after the option. "set e2egrp verbose ON" gives key
        // "e2egrp", option "verbose" and argument "ON"; an absent option or argument is sent as an
        // empty string.
        const std::string option = NextWord(line, pos);
        return Send(std::make_unique<QODL::CommandRqstMsg>(QOString(key), each.code, QOString(option),
                                                           QOString(Rest(line, pos))));
    }
    if (verb == "file") {
        const std::string action = NextWord(line, pos);
        if (action == "on") {
            return Send(std::make_unique<QODL::NewFileRqstMsg>(QODL::ActionStart, QOString(Rest(line, pos))));
        }
        // NextWord has already skipped trailing blanks, so this refuses "file off x" but accepts
        // "file off" followed by spaces.
        if (action == "off" && pos >= line.size()) {
            return Send(std::make_unique<QODL::NewFileRqstMsg>(QODL::ActionStop, QOString()));
        }
        return Invalid("usage: file on [name] | file off");
    }
    if (verb == "socket") {
        const std::string action = NextWord(line, pos);
        std::vector<std::string> words;
        for (std::string word = NextWord(line, pos); !word.empty(); word = NextWord(line, pos)) {
            words.push_back(word);
        }
        if (action == "off" && words.empty()) {
            return Send(std::make_unique<QODL::NewSocketRqstMsg>(QODL::ActionStop, QOString(), 0));
        }
        if (action == "on" && words.size() <= 2) {
            std::string host;
            uint16_t port = 0;
            bool ok = true;
            // Two words are host and port, and the second must then be a valid port. One word such
            // as "5000" sets the port and leaves the host empty; "localhost" sets the host and
            // leaves the port 0. With no words both stay at these defaults.
            if (words.size() == 2) {
                host = words[0];
                ok = ParsePort(words[1], port);
            } else if (words.size() == 1 && !ParsePort(words[0], port)) {
                // A single word that is no number is the host.
                host = words[0];
            }
            if (ok) {
                return Send(std::make_unique<QODL::NewSocketRqstMsg>(QODL::ActionStart, QOString(host), port));
            }
        }
        return Invalid("usage: socket on [host] [port] | socket off");
    }
    if (verb == "watch") {
        Command command;
        const std::string port = NextWord(line, pos);
        // Port 0 is accepted here; StartWatch asks the server which port it really got.
        if (!ParsePort(port, command.port) || pos < line.size()) {
            return Invalid("usage: watch <port>");
        }
        command.kind = Command::Watch;
        return command;
    }
    return Invalid("unknown command: " + verb);
}

std::string AnswerText(const QODL::DbgBaseMsg& answer)
{
    std::string text;
    switch (answer.Kind()) {
    case QODL::NullResp:
        text = "ok";
        break;
    case QODL::CommandResp:
    case QODL::ErrorResp:
        text = std::string(answer.Text().View());
        break;
    default:
        text = "unexpected answer of kind " + std::to_string(answer.Kind());
        break;
    }
    // Adds the line feed only where it is missing, so an empty answer still prints a line.
    if (text.empty() || text.back() != '\n') {
        text += '\n';
    }
    return text;
}

std::string WatchText(const char* buffer, size_t length)
{
    std::string text;
    if (buffer == nullptr) {
        return text;
    }
    // Neither search goes beyond length, so the buffer needs no terminator. With the six bytes a,
    // 2, b, 0, z, z the end is 3: the first mark at 1 gives "watch: a", the next search finds none
    // and gives "watch: b", and the bytes after the zero are ignored.
    const void* zero = std::memchr(buffer, 0, length);
    const size_t end = zero ? size_t(static_cast<const char*>(zero) - buffer) : length;
    size_t start = 0;
    while (start < end) {
        const void* mark = std::memchr(buffer + start, 2, end - start);
        const size_t stop = mark ? size_t(static_cast<const char*>(mark) - buffer) : end;
        // A leading separator or two in a row enclose no record and print nothing.
        if (stop > start) {
            text += "watch: ";
            text.append(buffer + start, stop - start);
            text += '\n';
        }
        // After the last record this is end + 1, which is why the loop compares with less-than.
        start = stop + 1;
    }
    return text;
}

// Both streams are kept by reference and must outlive the Console. The transport is chosen once
// here; later code uses it only through the IPCConnection base.
Console::Console(const Endpoint& endpoint, std::ostream& out, std::ostream& err)
    : endpoint_(endpoint), out_(out), err_(err)
{
    if (endpoint_.tcp) {
        connection_ = std::make_unique<SocketConnection>(endpoint_.address);
    } else {
        connection_ = std::make_unique<PipeConnection>(endpoint_.address);
    }
}

Console::~Console()
{
    // The watch server goes first, because its couriers call Print and need the lock and the
    // stream.
    watch_.reset();
    connection_.reset();
}

void Console::Print(const std::string& text)
{
    // The flush is inside the lock too, so each text reaches a reader on a pipe whole and at once.
    std::lock_guard<std::mutex> hold(printLock_);
    out_ << text;
    out_.flush();
}

std::unique_ptr<QODL::DbgBaseMsg> Console::Exchange(const QODL::DbgBaseMsg& request)
{
    SRRMessage message;
    message.sendType = SRRMessage::Send;
    message.length = request.Length();
    message.capacity = request.Length();
    // The message's data pointer is not const; nothing in this function writes through it.
    message.data = const_cast<uint8_t*>(request.Bytes());
    uint32_t total = 0;
    const std::unique_ptr<char[]> frame = BuildSRRMessage(message, nullptr, total);

    std::unique_ptr<char[]> answer;
    uint32_t answerLength = 0;
    connection_->Transact(frame.get(), total, answer, answerLength, Win32::SyncVector(), kConnectTimeout);
    // Must come before the header is read: the length and the payload position below are taken
    // from the answer buffer.
    if (!IsCompleteSRRMessage(answer.get(), answerLength)) {
        throw QOXmsg("the console's answer is not an SRR message");
    }
    const uint32_t dataLength = SRRMessageDataLength(answer.get());
    std::unique_ptr<QODL::DbgBaseMsg> parsed = QODL::DbgBaseMsg::Parse(answer.get() + kSRRHeaderLength, dataLength);
    // Thrown instead of returned as null, so callers can dereference the result unchecked.
    if (!parsed) {
        throw QOXmsg("the console's answer is no debug-log message");
    }
    return parsed;
}

void Console::StartWatch(uint16_t port)
{
    // An earlier watch is ended first, so that the same port can be given again.
    watch_.reset();
    auto server = std::make_unique<WatchServer>(*this, port);
    const uint16_t bound = server->Port();
    // Listening begins before the console is asked to send, since it may connect as soon as it has
    // the request. The server is kept in watch_ only once Start has succeeded.
    server->Start();
    watch_ = std::move(server);
    Print("watching port " + std::to_string(bound) + "\n");
    const QODL::NewSocketRqstMsg request(QODL::ActionStart, "localhost", bound);
    Print(AnswerText(*Exchange(request)));
}

void Console::ReportFailure(const QOXmsg& error)
{
    // Writes to the streams directly: Print would lock the same non-recursive mutex again.
    // Flushing the output first keeps earlier answers ahead of the error.
    std::lock_guard<std::mutex> hold(printLock_);
    out_.flush();
    const std::string where = endpoint_.tcp ? "port " + std::to_string(endpoint_.port) : "pipe " + endpoint_.pipeName;
    err_ << "probeview: connection to " << where << " failed: " << error.Text() << std::endl;
}

bool Console::Connect()
{
    try {
        // The answer's content is dropped; any message that parses, even an ErrorResp, shows that
        // a console is there.
        Exchange(QODL::WhoRqstMsg());
        return true;
    } catch (const QOXmsg& error) {
        ReportFailure(error);
        return false;
    }
}

int Console::Run(std::istream& in)
{
    std::string line;
    while (std::getline(in, line)) {
        Command command = ParseCommand(line);
        try {
            switch (command.kind) {
            case Command::Empty:
                break;
            case Command::Quit:
                return 0;
            case Command::Invalid:
                Print(command.error + "\n");
                break;
            case Command::Message:
                Print(AnswerText(*Exchange(*command.message)));
                break;
            case Command::Watch:
                StartWatch(command.port);
                break;
            }
        } catch (const QOXmsg& error) {
            // The remaining input is not read after a failed exchange.
            ReportFailure(error);
            return 1;
        }
    }
    return 0;
}

} // namespace probeview
