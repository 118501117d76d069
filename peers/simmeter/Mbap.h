// Modbus TCP framing: the seven-byte MBAP header (transaction id, protocol id 0,
// length of unit id and PDU, unit id; big-endian) in front of a PDU. The PDUs
// themselves belong to whoever sends them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mbap
{

using Bytes = std::vector<uint8_t>;

constexpr size_t kHeaderSize = 7;
constexpr size_t kMaxPdu = 254;
// The length field counts the unit id and the PDU: at least a function code.
constexpr uint16_t kMinLength = 2;
constexpr uint16_t kMaxLength = kMaxPdu + 1;

struct Frame
{
    uint16_t transaction = 0;
    uint8_t unit = 0;
    Bytes pdu;
};

// Writes all the bytes to a connected socket (no SIGPIPE); false when it fails.
bool SendAll(int socket, const uint8_t* data, size_t size);

// The frame's bytes; std::invalid_argument for an empty PDU or one above kMaxPdu.
Bytes Encode(uint16_t transaction, uint8_t unit, const uint8_t* pdu, size_t size);
inline Bytes Encode(const Frame& frame)
{
    return Encode(frame.transaction, frame.unit, frame.pdu.data(), frame.pdu.size());
}

// Reads frames from a byte stream. It never asks for more than the frame in hand
// still needs, so a reader that reads Wanted() bytes at a time never reads into the
// next frame. A length below kMinLength or above kMaxLength, or a protocol id that is
// not 0, is malformed: the stream cannot be trusted after it and the connection closes.
class FrameReader
{
public:
    enum State
    {
        Partial,
        Complete,
        Malformed
    };

    // Bytes the current frame still needs (0 once complete or malformed).
    size_t Wanted() const;
    // Takes bytes up to the end of the current frame (or its malformed header);
    // returns how many it took.
    size_t Take(const uint8_t* data, size_t size);
    State state() const { return state_; }
    // The frame once Complete.
    const Frame& frame() const { return frame_; }
    // Starts the next frame (after Complete; a Malformed reader stays so).
    void Next();

private:
    void HeaderDone();

    State state_ = Partial;
    uint8_t header_[kHeaderSize] = {};
    size_t have_ = 0;
    size_t body_ = 0; // PDU bytes the length field gives
    Frame frame_;
};

} // namespace mbap
