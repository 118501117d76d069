/*
 * Sends one PDU to a Modbus TCP unit and collects its answer within a time limit. Exchange checks
 * the endpoint and PDU, finds the endpoint's connection, holds that connection's lock to the end,
 * opens the socket if it is closed, sends, and reads frames until the matching one arrives.
 * Failures after sending begins close the socket, and the next exchange opens it anew. Exchanges
 * with different endpoints do not wait for each other, as lock_ covers just the look-up in the
 * map.
 */
#include "ModbusLink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "Mbap.h"

namespace commserver
{

namespace
{

using Clock = std::chrono::steady_clock;

// Stops at 0, because a negative time-out would make poll wait without limit.
int MillisecondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

} // namespace

std::optional<Endpoint> ParseEndpoint(const std::string& text)
{
    // The last colon splits the text: "meter:502" gives host "meter" and port 502, while ":502"
    // and "meter:" give nothing.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
        return std::nullopt;
    }
    const std::string port = text.substr(colon + 1);
    // Digits alone, five at most, keep signs and spaces away from strtoul and rule out overflow;
    // "70000" passes here and fails the range check below.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const unsigned long number = std::strtoul(port.c_str(), nullptr, 10);
    if (number == 0 || number > 65535) {
        return std::nullopt;
    }
    return Endpoint{text.substr(0, colon), static_cast<uint16_t>(number)};
}

ModbusLink::~ModbusLink()
{
    for (auto& [name, connection] : connections_) {
        Close(*connection);
    }
}

// The reference outlives lock_, since entries are held by pointer and stay until the destructor.
// The key is the text as given, so two spellings of one endpoint have separate connections.
ModbusLink::Connection& ModbusLink::For(const std::string& endpoint)
{
    std::lock_guard guard(lock_);
    std::unique_ptr<Connection>& connection = connections_[endpoint];
    if (!connection) {
        connection = std::make_unique<Connection>();
    }
    return *connection;
}

void ModbusLink::Close(Connection& connection)
{
    if (connection.socket >= 0) {
        ::close(connection.socket);
        connection.socket = -1;
    }
}

// The caller holds connection.lock. The socket is stored once it is connected, so a failure leaves
// it at -1.
bool ModbusLink::Open(Connection& connection, const Endpoint& endpoint, uint32_t timeoutMs)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(endpoint.host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return false;
    }
    // The first address found is the one used, copied before the list is freed; the check below
    // sees this resolved address, not the name.
    sockaddr_in address = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    ::freeaddrinfo(found);
    address.sin_port = htons(endpoint.port);
    // The meters' protocol carries no credential: this machine only, unless told.
    if (!allowRemote_ && (ntohl(address.sin_addr.s_addr) >> 24) != 127) {
        return false;
    }
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket < 0) {
        return false;
    }
    // A non-blocking connect normally reports EINPROGRESS. The socket turns writable on failure as
    // well as on success, so SO_ERROR has to tell which it was.
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        pollfd wait = {socket, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        if (errno != EINPROGRESS || ::poll(&wait, 1, int(timeoutMs)) != 1 ||
            ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
            ::close(socket);
            return false;
        }
    }
    const int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    connection.socket = socket;
    return true;
}

ModbusLink::Result ModbusLink::Exchange(const std::string& endpointText, uint8_t unit, const std::vector<uint8_t>& pdu,
                                        bool wantAnswer, uint32_t timeoutMs)
{
    const std::optional<Endpoint> endpoint = ParseEndpoint(endpointText);
    if (!endpoint) {
        return {kHostNotConnected, {}};
    }
    if (pdu.empty() || pdu.size() > mbap::kMaxPdu) {
        return {kHostBadPacket, {}};
    }
    Connection& connection = For(endpointText);
    std::lock_guard guard(connection.lock);
    // Counted from when the connection is ours, so waiting for another exchange costs nothing, but
    // opening does: of 1000 ms, a connect taking 300 leaves 700 for the answer.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (connection.socket < 0 && !Open(connection, *endpoint, timeoutMs)) {
        return {kHostNotConnected, {}};
    }
    // Goes on counting across reconnects and wraps from 65535 to 0.
    const uint16_t transaction = ++connection.transaction;
    const mbap::Bytes frame = mbap::Encode(transaction, unit, pdu.data(), pdu.size());
    if (!mbap::SendAll(connection.socket, frame.data(), frame.size())) {
        Close(connection);
        return {kHostNotConnected, {}};
    }
    // Good means no more than sent here. Should an answer come all the same, the next exchange
    // drops it by its transaction id.
    if (!wantAnswer) {
        return {kHostGood, {}};
    }
    mbap::FrameReader reader;
    uint8_t buffer[mbap::kHeaderSize + mbap::kMaxPdu];
    bool otherUnit = false;
    for (;;) {
        pollfd wait = {connection.socket, POLLIN, 0};
        // Waits for what is left of the deadline, so dropped answers do not lengthen the wait.
        const int ready = ::poll(&wait, 1, MillisecondsLeft(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0) {
            Close(connection);
            return {otherUnit ? kHostBadPacket : kHostTimeout, {}};
        }
        const ssize_t got = ::recv(connection.socket, buffer, reader.Wanted(), 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        // Zero bytes from recv means that the other end closed the connection.
        if (ready < 0 || got <= 0) {
            Close(connection);
            return {kHostNotConnected, {}};
        }
        reader.Take(buffer, size_t(got));
        if (reader.state() == mbap::FrameReader::Malformed) {
            Close(connection);
            return {kHostNotConnected, {}};
        }
        if (reader.state() == mbap::FrameReader::Complete) {
            if (reader.frame().transaction == transaction) {
                if (reader.frame().unit == unit) {
                    return {kHostGood, reader.frame().pdu};
                }
                // Another unit's answer is not this request's, as a Modbus client sees it.
                otherUnit = true;
            }
            reader.Next();
        }
    }
}

} // namespace commserver
