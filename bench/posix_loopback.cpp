// Kept apart from the benchmarks: the platform's socket names would clash with these.
#include "posix_loopback.h"

#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// Runs both ends of a loopback TCP connection in one process and times fixed-size frames sent out
// and echoed back. The constructor connects the two sockets and starts a thread that returns each
// complete frame, while RoundTrip writes and reads on the client end. Both directions loop until
// the full count has moved, since a stream socket may take or give fewer bytes than asked.
bool WriteAll(int fd, const char* bytes, size_t count)
{
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::send(fd, bytes + done, count - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += size_t(n);
    }
    return true;
}

// A result of 0 means the peer has closed its end, which is how the echo thread learns to stop.
bool ReadAll(int fd, char* bytes, size_t count)
{
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::recv(fd, bytes + done, count - done, 0);
        if (n <= 0) {
            return false;
        }
        done += size_t(n);
    }
    return true;
}

void NoDelay(int fd)
{
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

} // namespace

PosixLoopback::PosixLoopback(size_t frameSize) : size_(frameSize)
{
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port was left at 0, so the system picks a free one; getsockname writes it back into
    // address, which the connect below uses.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
        ::listen(listener, 1) < 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) < 0) {
        if (listener >= 0) {
            ::close(listener);
        }
        return;
    }
    client_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (client_ >= 0 && ::connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // One thread can connect and then accept, because the kernel completes the handshake
        // through the listen queue.
        server_ = ::accept(listener, nullptr, nullptr);
    }
    ::close(listener);
    if (!Ok()) {
        return;
    }
    NoDelay(client_);
    NoDelay(server_);
    // Started last, when both sockets and the size are set. After a failed setup no thread exists,
    // hence the joinable test in the destructor.
    echo_ = std::thread([this] {
        std::unique_ptr<char[]> buffer(new char[size_]);
        while (ReadAll(server_, buffer.get(), size_) && WriteAll(server_, buffer.get(), size_)) {
        }
    });
}

PosixLoopback::~PosixLoopback()
{
    if (client_ >= 0) {
        ::shutdown(client_, SHUT_WR); // the echo sees the end at once
    }
    if (echo_.joinable()) {
        // The descriptors are closed after the join, so the echo never works on a closed one.
        echo_.join();
    }
    if (server_ >= 0) {
        ::close(server_);
    }
    if (client_ >= 0) {
        ::close(client_);
    }
}

bool PosixLoopback::RoundTrip(const char* frame, char* back)
{
    return WriteAll(client_, frame, size_) && ReadAll(client_, back, size_);
}

bool PosixRoundTrips(benchmark::State& state, const std::string& frame)
{
    PosixLoopback loopback(frame.size());
    if (!loopback.Ok()) {
        state.SkipWithError("no loopback connection");
        return false;
    }
    std::unique_ptr<char[]> back(new char[frame.size()]);
    for (auto _ : state) {
        if (!loopback.RoundTrip(frame.data(), back.get())) {
            state.SkipWithError("echo failed");
            return false;
        }
        benchmark::DoNotOptimize(back.get());
    }
    return true;
}
