// The communications server's side of a Modbus TCP meter: one connection per
// endpoint ("host:port"), opened on first use and again after a failure, and one
// exchange at a time on it. Only the MBAP header is ours; the PDUs are the plug-in's.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace commserver
{

// The host statuses the plug-in reads from a reply header.
enum HostStatus : uint32_t
{
    kHostGood = 0,
    kHostBadPacket = 1, // a packet that cannot be sent, a reply too large for the buffer, or another unit's
    kHostTimeout = 2,
    kHostNotConnected = 3,
};

struct Endpoint
{
    std::string host;
    uint16_t port = 0;
};

// "host:port" with a name or dotted address and a port 1 to 65535; nothing otherwise.
std::optional<Endpoint> ParseEndpoint(const std::string& text);

class ModbusLink
{
public:
    // allowRemote: addresses other than 127.0.0.0/8 may be reached.
    explicit ModbusLink(bool allowRemote) : allowRemote_(allowRemote) {}
    ~ModbusLink();
    ModbusLink(const ModbusLink&) = delete;
    ModbusLink& operator=(const ModbusLink&) = delete;

    struct Result
    {
        uint32_t status = kHostGood;
        std::vector<uint8_t> pdu;
    };

    // Sends the PDU to the endpoint's unit and, when an answer is wanted, waits up to
    // timeoutMs for the answer of the same transaction id and unit id; answers of
    // other ids are dropped. A closed, refused or unreachable connection or a
    // malformed frame is kHostNotConnected (and the connection closes); no answer in
    // time is kHostTimeout, or kHostBadPacket when an answer of the transaction came
    // from another unit id (and the connection closes too, so a late answer cannot be
    // taken for the next one).
    Result Exchange(const std::string& endpoint, uint8_t unit, const std::vector<uint8_t>& pdu, bool wantAnswer,
                    uint32_t timeoutMs);

private:
    struct Connection
    {
        std::mutex lock;
        int socket = -1;
        uint16_t transaction = 0;
    };

    Connection& For(const std::string& endpoint);
    bool Open(Connection& connection, const Endpoint& endpoint, uint32_t timeoutMs);
    static void Close(Connection& connection);

    const bool allowRemote_;
    std::mutex lock_;
    std::map<std::string, std::unique_ptr<Connection>> connections_;
};

} // namespace commserver
