/*
 * Serves one meter over TCP, with an acceptor thread and a thread for each connection. AcceptLoop
 * adds connections and reaps finished ones; Serve reads a frame, has the meter answer it and sends
 * the reply, altered by whatever faults are on. lock_ guards connections_ and stopping_, while
 * meterLock covers the meter. Stop shuts the sockets down to wake blocked threads, joins them and
 * only then closes the descriptors.
 */
#include "ModbusServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>

#include "Mbap.h"

namespace simmeter
{

ModbusServer::ModbusServer(CorvexMeter& meter, uint8_t unit, std::function<void()> afterRequest)
    : meter_(meter), unit_(unit), changed_(std::move(afterRequest))
{
}

ModbusServer::~ModbusServer()
{
    Stop();
}

uint16_t ModbusServer::Start(uint16_t port)
{
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) {
        throw std::runtime_error("simmeter: no socket");
    }
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // getsockname writes the bound address back, so port 0 comes out as the port the system chose.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ::close(listener_);
        // Tells Stop that there is no acceptor thread to join.
        listener_ = -1;
        throw std::runtime_error("simmeter: cannot listen on 127.0.0.1:" + std::to_string(port));
    }
    acceptor_ = std::thread([this] { AcceptLoop(); });
    return ntohs(address.sin_port);
}

void ModbusServer::Stop()
{
    {
        std::lock_guard guard(lock_);
        if (stopping_ || listener_ < 0) {
            stopping_ = true;
            return;
        }
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        for (Connection& connection : connections_) {
            ::shutdown(connection.socket, SHUT_RDWR);
        }
    }
    // lock_ is free again here, because the acceptor and a connection in Delay need it to see
    // stopping_ and finish. Once the acceptor is joined nothing adds or erases connections, so the
    // list is walked without the lock.
    stopped_.notify_all();
    acceptor_.join();
    for (Connection& connection : connections_) {
        connection.thread.join();
        ::close(connection.socket);
    }
    connections_.clear();
    ::close(listener_);
    listener_ = -1;
}

void ModbusServer::AcceptLoop()
{
    for (;;) {
        const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // Taken only after accept4 returns, since Stop needs the lock meanwhile. A connection
        // accepted just as Stop sets stopping_ is closed here and never enters the list.
        std::lock_guard guard(lock_);
        if (stopping_) {
            if (socket >= 0) {
                ::close(socket);
            }
            return;
        }
        if (socket < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
                continue;
            }
            return;
        }
        const int on = 1;
        ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        Reap();
        // The thread keeps a reference to its list element, which a std::list leaves valid while
        // others are added or erased.
        Connection& connection = connections_.emplace_back();
        connection.socket = socket;
        connection.thread = std::thread([this, &connection] { Serve(connection); });
    }
}

// Finished connections go when the next one comes, under lock_.
void ModbusServer::Reap()
{
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (it->done) {
            it->thread.join();
            ::close(it->socket);
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

bool ModbusServer::Delay(uint32_t milliseconds)
{
    std::unique_lock guard(lock_);
    // wait_for returns the predicate's value, so the negation gives false when stopping and true
    // when the full time has passed.
    return !stopped_.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return stopping_; });
}

void ModbusServer::Serve(Connection& connection)
{
    mbap::FrameReader reader;
    uint8_t buffer[mbap::kHeaderSize + mbap::kMaxPdu];
    int32_t requests = 0;
    for (;;) {
        const ssize_t got = ::recv(connection.socket, buffer, reader.Wanted(), 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        reader.Take(buffer, size_t(got));
        if (reader.state() == mbap::FrameReader::Malformed) {
            break;
        }
        if (reader.state() != mbap::FrameReader::Complete) {
            continue;
        }
        // A copy, because Next clears the reader's frame.
        const mbap::Frame request = reader.frame();
        reader.Next();
        if (request.unit != unit_ && request.unit != 0) {
            continue;
        }
        // Requests for other units are not counted. With 2, the third request closes the
        // connection without reaching the meter.
        const int32_t closeAfter = faults.closeAfter;
        if (closeAfter >= 0 && requests >= closeAfter) {
            break;
        }
        ++requests;
        Bytes reply;
        {
            std::lock_guard guard(meterLock);
            reply = meter_.Answer(request.pdu);
            // Cleared after each request so that the log does not grow for as long as the server
            // runs.
            meter_.requests.clear();
            if (changed_) {
                changed_();
            }
        }
        if (request.unit == 0 || reply.empty()) {
            continue;
        }
        if (const uint32_t delay = faults.delayMs; delay > 0 && !Delay(delay)) {
            break;
        }
        ++served;
        const uint32_t every = faults.dropEvery;
        // With 3, answers 3, 6 and 9 go unsent. The count moves only while the fault is on.
        if (every > 0 && ++answers_ % every == 0) {
            continue;
        }
        const uint16_t transaction = faults.wrongTransaction ? static_cast<uint16_t>(request.transaction + 1)
                                                             : request.transaction;
        // Encode throws above kMaxPdu, and an exception leaving this thread would end the process.
        // Empty replies were already skipped above.
        if (reply.size() > mbap::kMaxPdu) {
            reply.resize(mbap::kMaxPdu);
        }
        const uint8_t otherUnit = static_cast<uint8_t>(request.unit + 1);
        if (faults.otherUnitFirst) {
            const Bytes copy = mbap::Encode(transaction, otherUnit, reply.data(), reply.size());
            if (!mbap::SendAll(connection.socket, copy.data(), copy.size())) {
                break;
            }
        }
        const Bytes frame = mbap::Encode(transaction, faults.wrongUnit ? otherUnit : request.unit, reply.data(),
                                         reply.size());
        if (!mbap::SendAll(connection.socket, frame.data(), frame.size())) {
            break;
        }
    }
    ::shutdown(connection.socket, SHUT_RDWR);
    // Set last, so that Reap, which joins under lock_, never waits for a thread that still needs
    // that lock. The descriptor stays open for Reap or Stop to close, so its number cannot be
    // reused while Stop may still shut it down.
    connection.done = true;
}

} // namespace simmeter
