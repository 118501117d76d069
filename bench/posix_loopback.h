// A loopback TCP connection of plain POSIX sockets, TCP_NODELAY on both ends, whose far
// end echoes every frame of a fixed size: the reference for the socket layer's frames.
#pragma once

#include <cstddef>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

class PosixLoopback
{
public:
    explicit PosixLoopback(size_t frameSize);
    ~PosixLoopback();
    PosixLoopback(const PosixLoopback&) = delete;
    PosixLoopback& operator=(const PosixLoopback&) = delete;

    bool Ok() const { return client_ >= 0 && server_ >= 0; }
    // Writes the frame's bytes and reads the echo into back; false when the echo failed.
    bool RoundTrip(const char* frame, char* back);

private:
    size_t size_;
    int client_ = -1;
    int server_ = -1;
    std::thread echo_;
};

// Times round trips of frame over a PosixLoopback; false (with the error set on state)
// when no connection could be made or an echo failed.
bool PosixRoundTrips(benchmark::State& state, const std::string& frame);
