// Socket and pipe connections: the client exchanges with their retries, the server
// side's receive and reply, and the mapping of transport failures to SRR exceptions.
#include "messaging/IPCConnection.h"

#include <algorithm>
#include <functional>

#include "tools/utils/Win32IO.h"

namespace
{

// Moves whole SRR messages between processes over TCP or named pipes, and keeps a state value that
// other threads can read. A client exchange sends one frame and, when an answer is wanted, waits
// for one frame back; the server side receives a request and sends its reply. Transfers run inside
// wrappers that turn transport failures into SRR exceptions, leaving the state Broken on a mapped
// failure and Idle on success. Blocking receives get the caller's stop objects plus the
// connection's abort event. A socket client replaces its Socket object to retry, while a pipe
// client opens its end on first use and reopens it once if the server dropped it.
constexpr DWORD kNoLimit = 0x7FFFFFFF;
// Pause between two failed attempts to open a pipe that is not there yet.
constexpr DWORD kPipeRetryMs = 100;

// Works on a copy, so the caller's list stays as it was. The abort event goes last: with two stop
// objects it has index 2, and IPCPipe::ReadUntil then puts its own read event at index 3.
Win32::SyncVector WithAbort(const Win32::SyncVector& waits, Win32::Sync* abortEvent)
{
    Win32::SyncVector list = waits;
    list.Append(abortEvent);
    return list;
}

// These codes can pass by themselves: no server has created the pipe yet, another client took the
// free instance, or the wait for one ran out. ConnectWithRetry treats every other code as final.
bool RetryablePipeOpen(DWORD code)
{
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PIPE_BUSY || code == ERROR_SEM_TIMEOUT;
}

} // namespace

// ---------------------------------------------------------------------------------------

IPCConnection::IPCConnection(const ChannelAddress& peer) : peer_(peer)
{
}

IPCConnection::~IPCConnection() = default;

// Returns a copy, and the lock is held only while it is made. Exchanges run without the lock, so
// another thread can read the address or state while a transfer blocks.
ChannelAddress IPCConnection::GetAddress() const
{
    CriticalSectionDR::Acquire guard(lock_);
    return peer_;
}

uint32_t IPCConnection::GetState() const
{
    CriticalSectionDR::Acquire guard(lock_);
    return state_;
}

void IPCConnection::SetState(uint32_t state)
{
    CriticalSectionDR::Acquire guard(lock_);
    state_ = state;
}

// ---------------------------------------------------------------------------------------

SocketConnection::SocketConnection(const ChannelAddress& peer) : IPCConnection(peer)
{
    NewSocket();
}

// The base class is initialised before socket_, so the address is read while the parameter still
// owns the accepted socket. Moving it away any earlier would leave a null pointer to read from.
SocketConnection::SocketConnection(std::unique_ptr<Socket> accepted)
    : IPCConnection(MakeSocketChannelAddress(accepted->GetAddress().HostAddress(), accepted->GetAddress().Port())),
      socket_(std::move(accepted))
{
}

SocketConnection::~SocketConnection() = default;

void SocketConnection::NewSocket()
{
    const ChannelAddress peer = GetAddress();
    socket_ = std::make_unique<Socket>(TCP_SocketAddress(peer.socket.ipv4, peer.socket.port));
}

// A null answer marks a one-way message: the function returns after the send and never touches
// answerLength, which may then be null as well. The stop objects go only to the receive.
void SocketConnection::Exchange(const char* message, uint32_t length, std::unique_ptr<char[]>* answer,
                                uint32_t* answerLength, const Win32::SyncVector& waits)
{
    SetState(Sending);
    socket_->Send(message, length);
    if (answer == nullptr) {
        return;
    }
    SetState(WaitingForAnswer);
    if (!socket_->Receive(*answer, *answerLength, waits, kNoLimit)) {
        throw SocketExc_Timeout();
    }
}

// Makes at most six exchanges. The first uses the socket at hand, and a connection error there
// does not count against kRetries. After that, left falls from 5 to 0 over five fresh sockets, and
// the abort of the fifth is rethrown. In that loop only SocketExc_ConnectAborted leads to another
// try; any other exception goes straight to the caller.
void SocketConnection::Attempts(const char* message, uint32_t length, std::unique_ptr<char[]>* answer,
                                uint32_t* answerLength, const Win32::SyncVector& waits)
{
    try {
        Exchange(message, length, answer, answerLength, waits);
        return;
    } catch (const SocketExc_ConnectionError&) {
        // A pooled connection the server has since closed ends up here: start afresh.
    }
    int left = kRetries;
    for (;;) {
        NewSocket();
        try {
            Exchange(message, length, answer, answerLength, waits);
            return;
        } catch (const SocketExc_ConnectAborted&) {
            if (--left == 0) {
                throw;
            }
        }
    }
}

namespace
{

// Runs a client exchange and turns what leaves it into the SRR exceptions.
// Server side: a transport failure ends this connection only.
template <typename Failure, typename Body>
void ServerMapped(Body body, int codeOffset, const std::function<void()>& broken)
{
    // Only the given Failure type is converted; any other exception leaves unchanged, without a
    // call to broken. The offset keeps socket and pipe codes apart: a pipe code of -6 becomes
    // -206.
    try {
        body();
    } catch (const Failure& e) {
        broken();
        throw IPCSRRConnectionBrokenExc(e.Text(), e.Code() - codeOffset);
    }
}

// The order of the catches matters. SRR exceptions raised inside the body pass on without a second
// wrapping, transport failures get the prefix and a shifted code, and QOXmsg stands last to take
// what remains, as code -1. Each handler calls broken before it throws, so callers may set Idle as
// soon as this returns normally.
template <typename Body>
void ClientMapped(Body body, const char* prefix, int codeOffset, const std::function<void()>& broken)
{
    try {
        body();
    } catch (const SRRExc&) {
        broken();
        throw;
    } catch (const SRRShutdownExc&) {
        broken();
        throw;
    } catch (const QOShutdown& e) {
        // A stop order stays one, so the sender's thread ends instead of retrying.
        broken();
        throw SRRShutdownExc(e.Text());
    } catch (const SocketExc& e) {
        broken();
        throw SRRDestNotAvailExc(QOString(prefix) + e.Text(), e.Code() - codeOffset);
    } catch (const IPCPipeExc& e) {
        broken();
        throw SRRDestNotAvailExc(QOString(prefix) + e.Text(), e.Code() - codeOffset);
    } catch (const QOXmsg& e) {
        broken();
        throw SRRExc(e.Text(), -1);
    }
}

} // namespace

void SocketConnection::Transact(const char* message, uint32_t length, std::unique_ptr<char[]>& answer,
                                uint32_t& answerLength, const Win32::SyncVector& waits, DWORD timeout)
{
    (void)timeout; // a socket answer is awaited for as long as the stop objects allow
    // Cleared before anything can fail, so that an exception never leaves the caller with the
    // answer of an earlier exchange.
    answer.reset();
    answerLength = 0;
    const Win32::SyncVector list = WithAbort(waits, &abort_);
    ClientMapped([&] { Attempts(message, length, &answer, &answerLength, list); },
                 "Unable to send to socket server: ", 100, [this] { SetState(Broken); });
    SetState(Idle);
}

void SocketConnection::SendOnly(const char* message, uint32_t length, const Win32::SyncVector& waits)
{
    const Win32::SyncVector list = WithAbort(waits, &abort_);
    ClientMapped([&] { Attempts(message, length, nullptr, nullptr, list); }, "Unable to send to socket server: ", 100,
                 [this] { SetState(Broken); });
    SetState(Idle);
}

bool SocketConnection::Receive(std::unique_ptr<char[]>& message, uint32_t& length, const Win32::SyncVector& waits,
                               DWORD timeout)
{
    SetState(WaitingForRequest);
    const Win32::SyncVector list = WithAbort(waits, &abort_);
    bool arrived = false;
    // Whatever a client sends that is no frame ends its connection, not the courier.
    FrameLimits limits;
    limits.longest = kMaxRequestLength;
    limits.wholeWithinTimeout = true;
    ServerMapped<SocketExc>([&] { arrived = socket_->Receive(message, length, list, timeout, limits); }, 100,
                            [this] { SetState(Broken); });
    SetState(Idle);
    return arrived;
}

void SocketConnection::SendReply(const char* message, uint32_t length, const Win32::SyncVector& waits)
{
    (void)waits; // a socket send is not cut short
    ServerMapped<SocketExc>([&] { socket_->Send(message, length); }, 100, [this] { SetState(Broken); });
    SetState(Idle);
}

void SocketConnection::Abort()
{
    // The event is manual-reset and nothing in this class resets it, so it stays set for every
    // later wait on this connection too.
    abort_.Set();
}

// ---------------------------------------------------------------------------------------

PipeConnection::PipeConnection(const ChannelAddress& peer) : IPCConnection(peer)
{
}

PipeConnection::PipeConnection(const ChannelAddress& peer, std::unique_ptr<IPCPipe> connected)
    : IPCConnection(peer), pipe_(std::move(connected))
{
}

PipeConnection::~PipeConnection() = default;

bool PipeConnection::IsConnected() const
{
    return pipe_ != nullptr && pipe_->IsConnected();
}

// Returns true with pipe_ open, false when the time ran out, and throws on a stop or a lasting
// error. For a pipe that does not exist and a time-out of 250 ms, tries come at about 0, 100 and
// 200 ms, followed by a last pause of about 50 ms.
bool PipeConnection::ConnectWithRetry(const Win32::SyncVector& waits, DWORD timeout)
{
    const ChannelAddress peer = GetAddress();
    const QOString pipeName(peer.pipe.pipe);
    const QOString fullName = PipeName(QOString(peer.pipe.machine), pipeName);
    // The old end goes first, so IsConnected reports false if this attempt to connect fails.
    pipe_.reset();
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        const ULONGLONG elapsed = GetTickCount64() - start;
        DWORD left = INFINITE;
        if (timeout != INFINITE) {
            if (elapsed >= timeout) {
                return false;
            }
            // At least 1 here, because a spent time-out has already returned. That matters to
            // WaitNamedPipeA, which takes 0 as a request for the server's default wait.
            left = DWORD(timeout - elapsed);
        }
        DWORD code = 0;
        // Success only means an instance was free at that moment. Another client may take it
        // before the open below, which then fails with ERROR_PIPE_BUSY and is tried again.
        if (WaitNamedPipeA(fullName.Data(), left)) {
            try {
                pipe_ = std::make_unique<IPCClientPipe>(fullName, pipeName);
                return true;
            } catch (const Win32::Exception& e) {
                code = e.Code();
            }
        } else {
            code = GetLastError();
        }
        if (!RetryablePipeOpen(code)) {
            ThrowPipeError(Win32::Exception(code));
        }
        // Not there yet: try again shortly, unless told to stop.
        DWORD index = 0;
        if (waits.Wait(&index, false, std::min(left, kPipeRetryMs))) {
            throw IPCPipeShutdownExc();
        }
    }
}

void PipeConnection::Exchange(const char* message, uint32_t length, std::unique_ptr<char[]>* answer,
                              uint32_t* answerLength, const Win32::SyncVector& waits)
{
    SetState(Sending);
    pipe_->Send(message, length);
    if (answer == nullptr) {
        return;
    }
    SetState(WaitingForAnswer);
    if (!pipe_->Receive(*answer, *answerLength, &waits, INFINITE)) {
        throw IPCPipeBrokenExc();
    }
}

void PipeConnection::Transact(const char* message, uint32_t length, std::unique_ptr<char[]>& answer,
                              uint32_t& answerLength, const Win32::SyncVector& waits, DWORD timeout)
{
    answer.reset();
    answerLength = 0;
    ClientExchange(message, length, &answer, &answerLength, waits, timeout, "Unable to send to pipe server: ");
}

void PipeConnection::SendOnly(const char* message, uint32_t length, const Win32::SyncVector& waits)
{
    ClientExchange(message, length, nullptr, nullptr, waits, INFINITE, "Unable to async_send to pipe server: ");
}

void PipeConnection::ClientExchange(const char* message, uint32_t length, std::unique_ptr<char[]>* answer,
                                    uint32_t* answerLength, const Win32::SyncVector& waits, DWORD connectTimeout,
                                    const char* failurePrefix)
{
    const Win32::SyncVector list = WithAbort(waits, &abort_);
    auto connect = [&] {
        if (!ConnectWithRetry(list, connectTimeout)) {
            throw SRRDestNotAvailExc("Unable to connect to pipe server, server may be in trouble", -1);
        }
    };
    ClientMapped(
        [&] {
            // The connect time-out covers opening the pipe only; once the pipe is open, the answer
            // is awaited without a limit. The second Exchange stands in the handler, outside the
            // try, so its failure goes straight to ClientMapped.
            if (!IsConnected()) {
                connect();
            }
            try {
                Exchange(message, length, answer, answerLength, list);
            } catch (const IPCPipeNotConnectedExc&) {
                // The server dropped an idle connection: open it again, once.
                connect();
                Exchange(message, length, answer, answerLength, list);
            }
        },
        failurePrefix, 200, [this] { SetState(Broken); });
    SetState(Idle);
}

bool PipeConnection::Receive(std::unique_ptr<char[]>& message, uint32_t& length, const Win32::SyncVector& waits,
                             DWORD timeout)
{
    SetState(WaitingForRequest);
    const Win32::SyncVector list = WithAbort(waits, &abort_);
    bool arrived = false;
    // Whatever a client sends that is no frame ends its connection, not the courier.
    ServerMapped<IPCPipeExc>(
        [&] {
            // A client form that has not connected yet has no pipe. Throwing inside the wrapper
            // gives this case the same mapping and Broken state as a transport failure.
            if (pipe_ == nullptr) {
                throw IPCPipeBrokenExc("Attempting to recv on invalid Pipe");
            }
            arrived = pipe_->Receive(message, length, &list, timeout, kMaxRequestLength);
        },
        200, [this] { SetState(Broken); });
    SetState(Idle);
    return arrived;
}

void PipeConnection::SendReply(const char* message, uint32_t length, const Win32::SyncVector& waits)
{
    (void)waits; // a pipe write is not cut short
    ServerMapped<IPCPipeExc>(
        [&] {
            if (pipe_ == nullptr) {
                throw IPCPipeBrokenExc("Attempting to send on invalid Pipe");
            }
            pipe_->Send(message, length);
        },
        200, [this] { SetState(Broken); });
    SetState(Idle);
}

void PipeConnection::Abort()
{
    // The event is auto-reset: the wait it ends consumes it, and later waits are not affected. Set
    // while nothing waits, it stays set and ends the next wait instead.
    abort_.Set();
}
