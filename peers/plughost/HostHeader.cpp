/*
 * Turns a host packet into bytes and back. Write appends the big-endian address and then the
 * little-endian fields through Put; Read walks the same layout with a Cursor, which checks the
 * remaining bytes before each take, so a short packet ends in nullopt. The two must keep the same
 * field order, since nothing in the bytes marks where a field starts.
 */
#include "HostHeader.h"

namespace plughost
{

namespace
{

// Emits the low `size` bytes, lowest first: 0x1234 with size 2 gives 34 12.
void Put(Bytes& out, uint64_t value, int size)
{
    for (int i = 0; i < size; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// Points into the caller's buffer, which must outlive it. A take that fails moves nothing and
// leaves its output alone.
class Cursor
{
public:
    Cursor(const uint8_t* bytes, size_t length) : at_(bytes), end_(bytes + length) {}
    bool Take(int size, uint64_t& value)
    {
        if (end_ - at_ < size) {
            return false;
        }
        value = 0;
        for (int i = size - 1; i >= 0; --i) {
            // Works down from the last byte, so 34 12 becomes 0x1234 again.
            value = (value << 8) | at_[i];
        }
        at_ += size;
        return true;
    }
    bool TakeBigEndian16(uint16_t& value)
    {
        if (end_ - at_ < 2) {
            return false;
        }
        value = static_cast<uint16_t>((at_[0] << 8) | at_[1]);
        at_ += 2;
        return true;
    }
    bool TakeBytes(size_t n, Bytes& out)
    {
        if (static_cast<size_t>(end_ - at_) < n) {
            return false;
        }
        out.assign(at_, at_ + n);
        at_ += n;
        return true;
    }

private:
    const uint8_t* at_;
    const uint8_t* end_;
};

} // namespace

Bytes HostHeader::Write() const
{
    Bytes out;
    // The top bit tells Read that four bytes follow: 0x12 goes out as 80 00 00 12.
    const uint32_t wire = address | 0x80000000u;
    out.push_back(static_cast<uint8_t>(wire >> 24));
    out.push_back(static_cast<uint8_t>(wire >> 16));
    out.push_back(static_cast<uint8_t>(wire >> 8));
    out.push_back(static_cast<uint8_t>(wire));
    Put(out, protocolId, 2);
    Put(out, translatorId, 2);
    Put(out, status, 4);
    Put(out, flags, 1);
    Put(out, spare, 1);
    Put(out, hostFlags, 4);
    Put(out, packetParameter, 4);
    Put(out, hostWord, 4);
    Put(out, hostShort, 2);
    Put(out, deviceId, 2);
    const uint16_t length = static_cast<uint16_t>(payload.size());
    Put(out, length, 2);
    out.insert(out.end(), payload.begin(), payload.begin() + length);
    return out;
}

std::optional<HostHeader> HostHeader::Read(const uint8_t* bytes, size_t length)
{
    Cursor in(bytes, length);
    HostHeader header;
    uint16_t first = 0;
    if (!in.TakeBigEndian16(first)) {
        return std::nullopt;
    }
    // With the top bit clear, the two bytes are the whole address; otherwise they are its upper
    // half.
    if ((first & 0x8000) != 0) {
        uint16_t second = 0;
        if (!in.TakeBigEndian16(second)) {
            return std::nullopt;
        }
        header.address = (uint32_t{first & 0x7FFFu} << 16) | second;
    } else {
        header.address = first;
    }
    uint64_t v[11] = {};
    // Widths in Write's order, the payload length last. They add up to 28, so a header takes 32
    // bytes with the long address and 30 with the short one.
    const int sizes[11] = {2, 2, 4, 1, 1, 4, 4, 4, 2, 2, 2};
    for (int i = 0; i < 11; ++i) {
        if (!in.Take(sizes[i], v[i])) {
            return std::nullopt;
        }
    }
    header.protocolId = static_cast<uint16_t>(v[0]);
    header.translatorId = static_cast<uint16_t>(v[1]);
    header.status = static_cast<uint32_t>(v[2]);
    header.flags = static_cast<uint8_t>(v[3]);
    header.spare = static_cast<uint8_t>(v[4]);
    header.hostFlags = static_cast<uint32_t>(v[5]);
    header.packetParameter = static_cast<uint32_t>(v[6]);
    header.hostWord = static_cast<uint32_t>(v[7]);
    header.hostShort = static_cast<uint16_t>(v[8]);
    header.deviceId = static_cast<uint16_t>(v[9]);
    // Bytes after the stated payload are ignored.
    if (!in.TakeBytes(static_cast<size_t>(v[10]), header.payload)) {
        return std::nullopt;
    }
    return header;
}

} // namespace plughost
