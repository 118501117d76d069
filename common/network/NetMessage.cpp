/*
 * Turns a node message into a length-prefixed frame for sending, and rebuilds one from bytes that
 * arrive in pieces of any size. Both directions share the frame buffer and a transferred count, so
 * one object serves one direction at a time. A receive starts with BeginReceive, then alternates
 * ReceiveBuffer and ContinueReceive until the step is no longer More; the last bytes trigger the
 * decode.
 */
#include "network/NetMessage.h"

#include <algorithm>
#include <cstring>
#include <istream>
#include <sstream>
#include <streambuf>
#include <string>

#include "messaging/nmm_mesg.h"

namespace
{

constexpr char kMagic[4] = {'V', 'a', 'n', 'A'};

// Lowest byte first whatever the host's order: 300 is stored as 2C 01 00 00.
void PutU32(char* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        at[i] = char((value >> (8 * i)) & 0xFF);
    }
}

uint32_t GetU32(const char* at)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        // The cast to uint8_t keeps a byte of 0x80 or more from sign-extending over the bytes
        // already gathered.
        value = (value << 8) | uint8_t(at[i]);
    }
    return value;
}

// Reads a byte range in place.
class SpanBuffer : public std::streambuf
{
public:
    SpanBuffer(const char* begin, size_t length)
    {
        char* first = const_cast<char*>(begin);
        // Only a get area is set, so reading past the range meets end of file.
        setg(first, first, first + length);
    }
};

} // namespace

NetMessage::~NetMessage() = default;

uint8_t NetMessage::Priority() const
{
    const NodeMessage* payload = message_.Payload();
    if (payload == nullptr || payload->GetIncludedType() != 0) {
        return 0;
    }
    return payload->GetPriority();
}

bool NetMessage::Encode()
{
    std::ostringstream os;
    try {
        message_.Write(os);
    } catch (const QOXmsg& e) {
        encodeError_ = e.Text();
        return false;
    }
    const std::string bytes = os.str();
    const uint32_t length = message_.GetLength();
    // The short length field leaves 2 bytes of the length value unwritten.
    const uint64_t expected = length < 0x8000 ? uint64_t(length) - 2 : length;
    // A length of 0 or 1 wraps in the subtraction above and so fails here too. The upper bound
    // keeps the header's 8 bytes from overflowing the sum below.
    if (!os || length > 0x7FFFFFFFu || bytes.size() != expected) {
        encodeError_ = "the message's length value does not match its encoding";
        return false;
    }
    frameLength_ = length + kHeaderLength;
    frame_ = RefAry<char>::Create(new char[frameLength_]);
    allocated_ = frameLength_;
    std::memcpy(frame_.Get(), kMagic, 4);
    PutU32(frame_.Get() + 4, frameLength_);
    std::memcpy(frame_.Get() + kHeaderLength, bytes.data(), bytes.size());
    // With a length value of 100, 98 bytes were encoded and the last 2 of the 108-byte frame are
    // zeroed here.
    std::memset(frame_.Get() + kHeaderLength + bytes.size(), 0, frameLength_ - kHeaderLength - bytes.size());
    transferred_ = 0;
    return true;
}

bool NetMessage::Sent(DWORD count)
{
    // Clamped, so UnsentLength cannot wrap below zero.
    transferred_ += std::min<uint32_t>(count, frameLength_ - transferred_);
    return transferred_ == frameLength_;
}

void NetMessage::BeginReceive()
{
    frameLength_ = kHeaderLength;
    transferred_ = 0;
    allocated_ = kHeaderLength;
    frame_ = RefAry<char>::Create(new char[kHeaderLength]);
    decodeError_ = QOString();
}

char* NetMessage::ReceiveBuffer(DWORD& missing)
{
    if (transferred_ == allocated_) {
        Grow();
    }
    missing = allocated_ - transferred_;
    return frame_.Get() + transferred_;
}

void NetMessage::Grow()
{
    // For a frame of 200000 bytes the buffer goes from 8 to 65544, 131080, 196616 and 200000, each
    // step taken only once the last is full.
    const uint32_t target = uint32_t(std::min<uint64_t>(frameLength_, uint64_t(transferred_) + kGrowthLimit));
    if (target <= allocated_) {
        return;
    }
    RefAry<char> larger = RefAry<char>::Create(new char[target]);
    std::memcpy(larger.Get(), frame_.Get(), transferred_);
    frame_ = larger;
    allocated_ = target;
}

NetMessage::Step NetMessage::ContinueReceive(DWORD count)
{
    transferred_ += std::min<uint32_t>(count, allocated_ - transferred_);
    // An accepted length is above 8, so this equality means the length field is still to be read.
    if (frameLength_ == kHeaderLength) {
        if (transferred_ < kHeaderLength) {
            return Step::More;
        }
        // The magic is not checked: the length alone delimits the frame.
        const uint32_t length = GetU32(frame_.Get() + 4);
        if (length <= kHeaderLength || length > kMaxFrameLength) {
            frameLength_ = length;
            return Step::BadLength;
        }
        frameLength_ = length;
        return Step::More;
    }
    if (transferred_ < frameLength_) {
        return Step::More;
    }
    return Decode();
}

NetMessage::Step NetMessage::Decode()
{
    SpanBuffer buffer(frame_.Get() + kHeaderLength, frameLength_ - kHeaderLength);
    std::istream is(&buffer);
    try {
        message_.Read(is);
    } catch (const QOXmsg& e) {
        decodeError_ = e.Text();
        // Drops whatever a failed read had filled in.
        message_ = VSIN_Message();
        return Step::Undecodable;
    }
    return Step::Whole;
}
