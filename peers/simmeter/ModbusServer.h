// A Modbus TCP server in front of a simulated meter: loopback only, a thread per
// connection, one request at a time per connection and in order. Requests for
// another unit id get no answer; unit 0 (broadcast) is carried out unanswered. A
// malformed frame closes its connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "CorvexMeter.h"

namespace simmeter
{

// Faults a test may switch on at any time; 0 (or false) is off.
struct ServerFaults
{
    std::atomic<uint32_t> delayMs{0}; // every answer this much later
    std::atomic<uint32_t> dropEvery{0}; // every n-th answer (over all connections) unsent
    std::atomic<int32_t> closeAfter{-1}; // a connection closes on its request k + 1 (-1: never)
    std::atomic<bool> wrongTransaction{false}; // answers carry the request's id + 1
    std::atomic<bool> wrongUnit{false}; // answers carry the request's unit id + 1
    std::atomic<bool> otherUnitFirst{false}; // a copy from unit id + 1 goes before each answer
};

class ModbusServer
{
public:
    // `afterRequest` runs under the meter's lock after every request carried out.
    ModbusServer(CorvexMeter& meter, uint8_t unit, std::function<void()> afterRequest = {});
    ~ModbusServer();
    ModbusServer(const ModbusServer&) = delete;
    ModbusServer& operator=(const ModbusServer&) = delete;

    // Listens on 127.0.0.1 at the port (0: any) and returns the port bound; throws
    // std::runtime_error when it cannot.
    uint16_t Start(uint16_t port);
    // Closes the listener and every connection and joins their threads.
    void Stop();

    ServerFaults faults;
    // Requests answered or dropped so far (any connection).
    std::atomic<uint32_t> served{0};

    // Guards the meter; the server holds it while a request is carried out.
    std::mutex meterLock;

private:
    struct Connection
    {
        int socket = -1;
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void AcceptLoop();
    void Serve(Connection& connection);
    // Waits the delay unless the server stops; false when it stops.
    bool Delay(uint32_t milliseconds);
    void Reap();

    CorvexMeter& meter_;
    const uint8_t unit_;
    std::function<void()> changed_;
    int listener_ = -1;
    std::thread acceptor_;
    std::mutex lock_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    std::list<Connection> connections_;
    std::atomic<uint32_t> answers_{0};
};

} // namespace simmeter
