/*
 * Serves a debug console inside the process it inspects. The SpyServerThread body owns the
 * registry, so look-ups and changes reach it as mailbox messages and it needs no lock. It also
 * starts the console listener, whose couriers each hold a SpyReportHandler. A console buffer
 * passes from DbgCourier to that handler, is decoded into a ConsoleRequest, and goes on to the
 * report server or the spy server; the answer's bytes travel back the same way. Failures that have
 * no one to answer go to standard error.
 */
#include "qodl/SpyServer.h"

#include <cstring>
#include <iostream>

#include "messaging/IPCSRRMessage.h"
#include "qodl/DbgBaseMsg.h"
#include "qodl/QODebug.h"
#include "qodl/QODiagnostic.h"

namespace QODL
{

namespace
{

const char* const kIllegalMessage = "Illegally formatted QODL message";
const char* const kUnknownType = "SRH::handleRequest: Unknown Message Type";

// Copies the bytes out, because callers pass temporary messages that are gone by the end of the
// statement.
std::vector<uint8_t> BytesOf(const DbgBaseMsg& message)
{
    return std::vector<uint8_t>(message.Bytes(), message.Bytes() + message.Length());
}

ConsoleDecode Refusal(const char* text)
{
    ConsoleDecode result;
    result.outcome = ConsoleDecode::Refused;
    result.refusal = text;
    return result;
}

} // namespace

// ---- decoding ----

ConsoleDecode DecodeConsoleMessage(const void* data, size_t length)
{
    std::unique_ptr<DbgBaseMsg> message = DbgBaseMsg::Parse(data, length);
    if (!message) {
        return Refusal(kIllegalMessage);
    }
    ConsoleDecode result;
    result.outcome = ConsoleDecode::Request;
    ConsoleRequest& request = result.request;
    request.kind = message->Kind();
    switch (request.kind) {
    case ReportRqst:
        request.key = message->Key();
        request.text = message->Text();
        break;
    case WhoRqst:
        break;
    case CommandRqst:
        request.key = message->Key();
        request.code = message->Code();
        request.optionName = message->OptionName();
        request.argument = message->Argument();
        break;
    case NewFileRqst:
        request.action = message->ActionCode();
        request.fileName = message->FileName();
        break;
    case NewSocketRqst:
        request.action = message->ActionCode();
        request.host = message->HostName();
        request.port = message->Port();
        break;
    // RegisterRqst and CBRqst end here too, so a console can neither add a command function nor
    // ask for its token. The partly filled result is dropped for a fresh refusal.
    default:
        // DeregisterRqst included: the registry is not the console's to shrink.
        return Refusal(kUnknownType);
    }
    return result;
}

ConsoleDecode DecodeConsoleFrame(const void* frame, size_t size)
{
    const char* bytes = static_cast<const char*>(frame);
    // The completeness check has to come first: the length read below comes from the header and
    // decides how much is allocated and parsed.
    if (bytes == nullptr || !IsCompleteSRRMessage(bytes, size)) {
        ConsoleDecode result;
        result.outcome = ConsoleDecode::NotSRR;
        return result;
    }
    uint32_t length = SRRMessageDataLength(bytes);
    std::unique_ptr<char[]> data(new char[length == 0 ? 1 : length]);
    SRRMessage message;
    // The capacity is the length from the header, not the allocated size: with no data the buffer
    // has one byte but the capacity is 0.
    message.capacity = length;
    message.data = data.get();
    TaskAddress client{};
    ParseSRRMessage(bytes, &client, message);
    return DecodeConsoleMessage(data.get(), message.length);
}

// ---- registry ----

bool SpyRegistry::Add(const QOString& key, uint32_t token)
{
    // A duplicate key leaves the first token in place; replacing it takes a Remove and then a new
    // Add.
    for (const auto& entry : entries_) {
        if (entry.first == key) {
            return false;
        }
    }
    entries_.emplace_back(key, token);
    return true;
}

bool SpyRegistry::Remove(const QOString& key)
{
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->first == key) {
            // Add keeps keys unique, so the first match is the only one. Returning at once also
            // matters because erase invalidates the iterator; the other entries keep their order.
            entries_.erase(it);
            return true;
        }
    }
    return false;
}

uint32_t SpyRegistry::Find(const QOString& key) const
{
    for (const auto& entry : entries_) {
        if (entry.first == key) {
            return entry.second;
        }
    }
    // A key registered with token 0 looks the same to the caller as a missing key.
    return 0;
}

QOString SpyRegistry::Who() const
{
    // Keys "A" and "B", added in that order, give "A\nB\n"; an empty registry gives an empty text.
    QOString text;
    for (const auto& entry : entries_) {
        text += entry.first;
        text += "\n";
    }
    return text;
}

// ---- spy server ----

SpyServerThread::SpyServerThread() : SRRThread("SpyServer"), ready_(new Win32::Event(Win32::Event::ManualReset))
{
}

// Delegating makes the ready event first; Start and Body both use it whether or not there is a
// console.
SpyServerThread::SpyServerThread(const ChannelAddress& console) : SpyServerThread()
{
    console_ = console;
    hasConsole_ = true;
}

SpyServerThread::SpyServerThread(const ChannelAddress* consoleOrNull) : SpyServerThread()
{
    if (consoleOrNull != nullptr) {
        console_ = *consoleOrNull;
        hasConsole_ = true;
    }
}

SpyServerThread::~SpyServerThread() = default;

void SpyServerThread::Start()
{
    SRRThread::Start();
    DWORD index = 0;
    // Waiting on the thread as well as the event keeps the caller from hanging if the thread ends
    // without setting it. The index is not looked at, so a return does not mean the listener came
    // up; Listener() tells that.
    Win32::SyncVector::WaitAny(&index, INFINITE, ready_.Get(), static_cast<Win32::Sync*>(this));
}

IPCServer* SpyServerThread::Listener() const
{
    // The pointer is only lent: StopListener takes it back and deletes the listener when the body
    // ends.
    return listener_.load();
}

void SpyServerThread::StartListener(const TaskAddress& me)
{
    if (!hasConsole_) {
        return;
    }
    const bool socket = console_.kind == ChannelAddress::Socket;
    std::unique_ptr<IPCServer> listener;
    try {
        if (socket) {
            listener = std::make_unique<DbgSocketServer>(me, console_.socket.ipv4, console_.socket.port);
        } else if (console_.kind == ChannelAddress::Pipe) {
            listener = std::make_unique<DbgPipeServer>(me, console_.pipe);
        } else {
            // Thrown inside the try, so a wrong address kind is reported like a failed start and
            // the thread still serves registrations.
            throw QOXmsg("not a socket or pipe address");
        }
        listener->Start();
    } catch (const QOXmsg& e) {
        // The debug log's own failures go to standard error, here and in this file's other
        // handlers: it cannot report itself.
        std::cerr << (socket ? "ERROR creating debug (Socket) Server: " : "ERROR creating debug (Pipe) Server: ")
                  << e.Text() << std::endl;
        return;
    }
    // Published only after Start succeeded, so Listener() never shows one that failed to start.
    // Ownership now rests in the atomic pointer until StopListener takes it.
    listener_.store(listener.release());
}

void SpyServerThread::StopListener()
{
    // The exchange takes ownership in one step, so a repeated call finds null and does nothing.
    // The listener's destructor calls Stop again at the end of this function, so Stop must bear a
    // second call.
    std::unique_ptr<IPCServer> listener(listener_.exchange(nullptr));
    if (listener) {
        try {
            listener->Stop();
        } catch (const QOXmsg& e) {
            std::cerr << "SpyServer ERROR1: " << e.Text() << std::endl;
        }
    }
}

DWORD SpyServerThread::Body()
{
    // Stops the listener on every way out of Body, by return or by exception.
    struct ListenerGuard
    {
        SpyServerThread* server;
        ~ListenerGuard() { server->StopListener(); }
    } guard{this};
    try {
        // Must run on this thread: MyAddress is then the spy server's own address, which the
        // listener needs so that couriers can send their look-ups here.
        StartListener(SRR::MyAddress());
    } catch (...) {
        // Releases the caller waiting in Start before the exception ends the body.
        ready_->Set();
        throw;
    }
    // Set also when there is no console or the listener failed with a QOXmsg, as registrations are
    // served either way.
    ready_->Set();

    Channel mailbox;
    for (;;) {
        try {
            TaskAddress sender{};
            char* data = nullptr;
            uint32_t length = 0;
            int result = mailbox.ReceiveData(sender, data, length, SRR::Infinite);
            // Takes over the received buffer before anything else can leave the block, so it is
            // freed after a timeout and when Serve throws.
            std::unique_ptr<char[]> owned(data);
            if (result == SRR::TimedOut) {
                continue;
            }
            // Result 2 marks a message whose sender expects no answer; Serve still carries it out.
            Serve(mailbox, sender, data, length, result != 2);
        } catch (const QOShutdown&) {
            // The mailbox stays shut from now on: receiving again would only throw again.
            break;
        } catch (const QOXmsg& e) {
            std::cerr << "SpyServer ERROR1: " << e.Text() << std::endl;
            // A mailbox whose wait failed stays failed: every receive would throw again.
            MailboxRef own = SRR::Registry().FindByThread(GetCurrentThreadId());
            // Any other failure costs only the current message, and the loop goes on receiving.
            if (own && own->State() == ERROR_WAIT) {
                break;
            }
        }
    }
    return 0;
}

void SpyServerThread::Serve(Channel& mailbox, const TaskAddress& sender, const char* data, uint32_t length, bool answer)
{
    auto reply = [&](const DbgBaseMsg& message) {
        if (answer) {
            mailbox.ReplyData(sender, message.Bytes(), message.Length());
        }
    };
    std::unique_ptr<DbgBaseMsg> message = DbgBaseMsg::Parse(data, length);
    // A buffer that does not parse gets a kind no case handles, so it shares the default branch
    // with unknown kinds and message is not dereferenced.
    const uint8_t kind = message ? message->Kind() : 0xFF;
    switch (kind) {
    case RegisterRqst: // handle_reg
        try {
            // The argument is evaluated before reply decides whether to send, so a posted
            // registration takes effect too. For the same reason the key stays registered if
            // sending the answer fails. The status is 1 for a new key, 0 for a duplicate.
            reply(RegStatRespMsg(registry_.Add(message->Key(), message->CommandFunction()) ? 1 : 0));
        } catch (const QOShutdown&) {
            // Without this rethrow the catch-all below would swallow the shutdown, and Body would
            // not leave its loop here.
            throw;
        } catch (const QOXmsg& e) {
            std::cerr << "SpyServer handle_reg ERROR1: " << e.Text() << std::endl;
        } catch (...) {
            std::cerr << "SpyServer handle_reg ERROR2: "
                      << "unknown" << std::endl;
        }
        break;
    case DeregisterRqst: // handle_dereg
        // Has no handler of its own: a QOXmsg goes up to Body, which prints it and carries on.
        reply(RegStatRespMsg(registry_.Remove(message->Key()) ? 1 : 0));
        break;
    case WhoRqst: // handle_who
        try {
            reply(CommandRespMsg(registry_.Who()));
        } catch (const QOShutdown&) {
            throw;
        } catch (const QOXmsg& e) {
            std::cerr << "SpyServer handle_who ERROR1: " << e.Text() << std::endl;
        }
        break;
    case CBRqst: // handle_user_command
        try {
            reply(CBRespMsg(registry_.Find(message->Key())));
        } catch (const QOShutdown&) {
            throw;
        } catch (const QOXmsg& e) {
            std::cerr << "SpyServer ERROR 1: handle_user_command: " << e.Text() << std::endl;
        } catch (...) {
            std::cerr << "SpyServer ERROR 2: handle_user_command: "
                      << "unknown" << std::endl;
        }
        break;
    default:
        std::cerr << "SpyServer ERROR2:  Unknown message received\n";
        // A sender inside the process would otherwise wait for good.
        reply(ErrorRespMsg("SpyServer ERROR2:  Unknown message received"));
        break;
    }
}

// ---- request handler ----

SpyReportHandler::SpyReportHandler(const TaskAddress& spyServer) : spy_(spyServer)
{
}

SpyReportHandler::~SpyReportHandler() = default;

namespace
{

// One exchange on a channel; the answer's bytes.
std::vector<uint8_t> Exchange(Channel& channel, const DbgBaseMsg& request)
{
    char* replyData = nullptr;
    uint32_t replyLength = 0;
    // Waits without a time limit, so the serving task must answer every send, refusals included.
    channel.SendData(request.Bytes(), request.Length(), replyData, replyLength, SRR::Infinite);
    std::unique_ptr<char[]> owned(replyData);
    const uint8_t* begin = reinterpret_cast<const uint8_t*>(replyData);
    // No reply data becomes an empty vector, which handle_command_req treats as no library found.
    return replyData == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(begin, begin + replyLength);
}

// Writes a forwarding failure with its prefix and throws it on; a shutdown goes on
// without a text.
template <typename Work>
std::vector<uint8_t> Forwarding(const char* prefix, Work work)
{
    try {
        return work();
    } catch (const QOShutdown&) {
        throw;
    } catch (const QOXmsg& e) {
        std::cerr << prefix << e.Text() << std::endl;
        // The text is written here because only this place knows the prefix; the caller still has
        // to deal with the exception.
        throw;
    }
}

} // namespace

Channel& SpyReportHandler::ReportServer()
{
    if (!report_) {
        // Looked up on first use, so requests for the spy server alone do not need the report
        // server. If the look-up throws, report_ stays null and the next request tries again.
        report_ = std::make_unique<Channel>(SRR::LookupTask(QOString("ReportServer")));
    }
    return *report_;
}

std::vector<uint8_t> SpyReportHandler::handleRequest(const void* data, size_t length)
{
    ConsoleDecode decoded = DecodeConsoleMessage(data, length);
    // A refusal is an ordinary answer to the console, not an exception. NotSRR cannot occur here,
    // as only DecodeConsoleFrame produces it.
    if (decoded.outcome != ConsoleDecode::Request) {
        return BytesOf(ErrorRespMsg(decoded.refusal));
    }
    const ConsoleRequest& request = decoded.request;
    // These cases mirror those in DecodeConsoleMessage. A new kind needs a case in both, or it is
    // answered as an unknown type.
    switch (request.kind) {
    case ReportRqst:
        return handle_echo_req(request);
    case WhoRqst:
        return handle_who_req();
    case CommandRqst:
        return handle_command_req(request);
    case NewFileRqst:
        return handle_file_req(request);
    case NewSocketRqst:
        return handle_socket_req(request);
    default:
        return BytesOf(ErrorRespMsg(kUnknownType));
    }
}

std::vector<uint8_t> SpyReportHandler::handle_echo_req(const ConsoleRequest& request)
{
    // The report server's answer is awaited but dropped: the console gets a NullRespMsg once the
    // exchange succeeds, and a failure leaves by exception instead.
    Forwarding("SpyReportHandler handle_echo_req ERROR 1:",
               [&] { return Exchange(ReportServer(), ReportRqstMsg(request.key, request.text)); });
    return BytesOf(NullRespMsg());
}

std::vector<uint8_t> SpyReportHandler::handle_who_req()
{
    return Forwarding("SpyWorker handle_who_req ERROR 1:", [&] { return Exchange(spy_, WhoRqstMsg()); });
}

std::vector<uint8_t> SpyReportHandler::handle_file_req(const ConsoleRequest& request)
{
    return Forwarding("SpyReportHandler handle_file_req ERROR 1:",
                      [&] { return Exchange(ReportServer(), NewFileRqstMsg(request.action, request.fileName)); });
}

std::vector<uint8_t> SpyReportHandler::handle_socket_req(const ConsoleRequest& request)
{
    return Forwarding("SpyReportHandler handle_socket_req ERROR 1:", [&] {
        return Exchange(ReportServer(), NewSocketRqstMsg(request.action, request.host, request.port));
    });
}

std::vector<uint8_t> SpyReportHandler::handle_command_req(const ConsoleRequest& request)
{
    return Forwarding("SpyReportHandler handle_command_req ERROR1:", [&] {
        // The spy server only supplies the token; the function itself runs below on the courier's
        // thread, so a slow command does not hold up registrations or other look-ups.
        std::vector<uint8_t> answer = Exchange(spy_, CBRqstMsg(request.key));
        std::unique_ptr<DbgBaseMsg> found = DbgBaseMsg::Parse(answer.data(), answer.size());
        DiagCommandFunction function = nullptr;
        // An answer of another kind, such as an ErrorResp, leaves the function null and is
        // reported as no library registered.
        if (found && found->Kind() == CBResp) {
            function = CommandFunctionFromToken(found->CommandFunction());
        }
        QOString result;
        if (function == nullptr) {
            result = "No such library registered";
        } else {
            DiagCommand command;
            command.code = request.code;
            command.optionName = request.optionName;
            command.argument = request.argument;
            try {
                // The function leaves its output in command.result. Its exceptions become the
                // answer's text, so a failing command does not count as a forwarding failure.
                function(command);
                result = command.result;
            } catch (const QOShutdown&) {
                // Keeps a shutdown from turning into "Unknown callback error"; Forwarding passes
                // it on as well.
                throw;
            } catch (const QOXmsg& e) {
                result = e.Text();
            } catch (...) {
                result = "Unknown callback error";
            }
        }
        return BytesOf(CommandRespMsg(result));
    });
}

// ---- courier and listeners ----

DbgCourier::~DbgCourier() = default;

void DbgCourier::handle_request(SRRMessage& request, SRRMessage& reply, const TaskAddress& client)
{
    (void)client;
    if (!handler_) {
        // Made with the first request and kept for later ones, so its channels are created on the
        // thread that uses them.
        handler_ = std::make_unique<SpyReportHandler>(ServingTask());
    }
    std::vector<uint8_t> answer = handler_->handleRequest(request.data, request.length);
    // The reply outlives the local vector, so it gets its own array, which is handed over through
    // reply.data and not freed here. An empty answer gets a one-byte array with capacity and
    // length 0.
    char* buffer = new char[answer.empty() ? 1 : answer.size()];
    if (!answer.empty()) {
        std::memcpy(buffer, answer.data(), answer.size());
    }
    reply.sendType = SRRMessage::Reply;
    reply.data = buffer;
    reply.capacity = uint32_t(answer.size());
    reply.length = uint32_t(answer.size());
}

DbgSocketServer::DbgSocketServer(const TaskAddress& spyServer, uint32_t ipv4, uint16_t port)
    : SocketServer(spyServer, ipv4, port, "DbgCourier")
{
}

DbgSocketServer::~DbgSocketServer()
{
    // Stops while this object is still a DbgSocketServer: once the base destructor runs, a virtual
    // call to CreateCourier would no longer reach the override below.
    Stop();
}

IPCCourier* DbgSocketServer::CreateCourier(const QOString& name, Win32::Sync* stop, Win32::Sync* second,
                                           const TaskAddress& servingTask, IPCServer* server, DWORD receiveTimeout)
{
    // The new courier goes to the caller as a plain pointer; this class keeps no hold on it.
    return new DbgCourier(name, stop, second, servingTask, server, receiveTimeout);
}

DbgPipeServer::DbgPipeServer(const TaskAddress& spyServer, const PipeTarget& pipe)
    : PipeServer(spyServer, pipe, "DbgCourier", kPipeBufferSize)
{
}

DbgPipeServer::~DbgPipeServer()
{
    // Stops here for the same reason as in DbgSocketServer: the CreateCourier override must last
    // as long as the listener may call it.
    Stop();
}

IPCCourier* DbgPipeServer::CreateCourier(const QOString& name, Win32::Sync* stop, Win32::Sync* second,
                                         const TaskAddress& servingTask, IPCServer* server, DWORD receiveTimeout)
{
    return new DbgCourier(name, stop, second, servingTask, server, receiveTimeout);
}

} // namespace QODL
