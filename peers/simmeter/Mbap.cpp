/*
 * Packs PDUs into Modbus TCP frames and takes frames apart again from a byte stream. FrameReader
 * works in two phases: Take fills header_ until HeaderDone can check it and set body_, then
 * appends to the PDU until it holds body_ bytes. The caller repeats Wanted, a read and Take, uses
 * the frame once Complete, and calls Next before the following one.
 */
#include "Mbap.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace mbap
{

// send may accept only part of the data, so the loop goes on from the first unsent byte, and tries
// again when a signal interrupts it.
bool SendAll(int socket, const uint8_t* data, size_t size)
{
    while (size > 0) {
        const ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        data += sent;
        size -= size_t(sent);
    }
    return true;
}

Bytes Encode(uint16_t transaction, uint8_t unit, const uint8_t* pdu, size_t size)
{
    if (size == 0 || size > kMaxPdu) {
        throw std::invalid_argument("a Modbus PDU holds 1 to 254 bytes");
    }
    // The unit id counts too: a 5-byte PDU gives length 6 and a frame of 12 bytes. Bytes 2 and 3,
    // the protocol id, keep the zeros the vector starts with.
    const size_t length = size + 1;
    // Sized once: gcc 12 at -O3 misreads an insert after the header as out of bounds.
    Bytes out(7 + size);
    out[0] = static_cast<uint8_t>(transaction >> 8);
    out[1] = static_cast<uint8_t>(transaction);
    out[4] = static_cast<uint8_t>(length >> 8);
    out[5] = static_cast<uint8_t>(length);
    out[6] = unit;
    std::copy(pdu, pdu + size, out.begin() + 7);
    return out;
}

size_t FrameReader::Wanted() const
{
    if (state_ != Partial) {
        return 0;
    }
    if (have_ < kHeaderSize) {
        return kHeaderSize - have_;
    }
    return body_ - frame_.pdu.size();
}

size_t FrameReader::Take(const uint8_t* data, size_t size)
{
    size_t taken = 0;
    while (state_ == Partial && taken < size) {
        // Never past the current phase: given 20 bytes that begin with a 12-byte frame, the loop
        // takes 7, then 5, and leaves 8 to the caller.
        const size_t step = std::min(Wanted(), size - taken);
        if (have_ < kHeaderSize) {
            std::copy(data + taken, data + taken + step, header_ + have_);
            have_ += step;
            taken += step;
            if (have_ == kHeaderSize) {
                HeaderDone();
            }
        } else {
            frame_.pdu.insert(frame_.pdu.end(), data + taken, data + taken + step);
            taken += step;
            if (frame_.pdu.size() == body_) {
                state_ = Complete;
            }
        }
    }
    return taken;
}

void FrameReader::HeaderDone()
{
    const uint16_t protocol = static_cast<uint16_t>((header_[2] << 8) | header_[3]);
    const uint16_t length = static_cast<uint16_t>((header_[4] << 8) | header_[5]);
    if (protocol != 0 || length < kMinLength || length > kMaxLength) {
        state_ = Malformed;
        return;
    }
    frame_.transaction = static_cast<uint16_t>((header_[0] << 8) | header_[1]);
    frame_.unit = header_[6];
    frame_.pdu.clear();
    frame_.pdu.reserve(length - 1u);
    body_ = length - 1u;
}

void FrameReader::Next()
{
    if (state_ == Malformed) {
        return;
    }
    state_ = Partial;
    have_ = 0;
    body_ = 0;
    frame_ = Frame();
}

} // namespace mbap
