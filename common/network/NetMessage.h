// One node message on its way through a connection's queue, with the frame it
// travels in: "VanA", the u32 total length, the message, and 2 zero bytes when its
// length field took the short form.
#pragma once

#include <windows.h>

#include <cstdint>

#include "kyr/typescpp/ValueWriter.h"
#include "messaging/nmm_base.h"
#include "tools/utils/QOString.h"
#include "tools/utils/RefBase.h"

class NetMessage : public RefBase
{
public:
    static constexpr uint32_t kHeaderLength = 8;
    // The frame of the largest node message. Its payload carries at most a program and
    // its results (a reply with echo), each one value that the encoder keeps within
    // kMaxScratchEncoding (1 MB); the addressed and PIC headers take a few dozen bytes.
    // A longer length field is refused at the header.
    static constexpr uint32_t kMaxFrameLength = 2 * kMaxScratchEncoding + 4096;
    // A frame buffer grows at most this far beyond what has arrived.
    static constexpr uint32_t kGrowthLimit = 64 * 1024;

    // Where a receive stands after the bytes of a completed read were added.
    enum class Step
    {
        More, // read ReceiveBuffer's bytes next
        Whole, // the message decoded
        BadLength, // the length field is below 9 or above the cap
        Undecodable, // the frame is whole but its message does not decode
    };

    NetMessage() = default;
    explicit NetMessage(const VSIN_Message& message) : message_(message) {}
    ~NetMessage() override;

    VSIN_Message& Message() { return message_; }
    const VSIN_Message& Message() const { return message_; }

    // The receive queue's key: the PIC priority when the payload's included type is
    // 0, else 0.
    uint8_t Priority() const;

    // Send side: the whole frame, then the bytes still to go after each write. False
    // (EncodeError tells why) when the message does not encode to its length value.
    bool Encode();
    const char* Unsent() const { return frame_.Get() + transferred_; }
    DWORD UnsentLength() const { return frameLength_ - transferred_; }
    // True when the frame is out.
    bool Sent(DWORD count);
    // From the first byte again, for a connection that has seen none of the frame.
    void Resend() { transferred_ = 0; }

    // Receive side: the header first, then the body in a buffer that grows with what
    // arrives. ReceiveBuffer gives where the next read goes and how much is missing.
    void BeginReceive();
    char* ReceiveBuffer(DWORD& missing);
    Step ContinueReceive(DWORD count);

    // After BadLength: the length field read.
    uint32_t FrameLength() const { return frameLength_; }
    uint32_t Transferred() const { return transferred_; }
    const char* Frame() const { return frame_.Get(); }
    const QOString& EncodeError() const { return encodeError_; }
    // The text of the decode failure of an Undecodable frame.
    const QOString& DecodeError() const { return decodeError_; }

private:
    // Makes room for the next read of the body within the growth limit.
    void Grow();
    Step Decode();

    VSIN_Message message_;
    RefAry<char> frame_;
    uint32_t frameLength_ = kHeaderLength;
    uint32_t transferred_ = 0;
    uint32_t allocated_ = 0;
    QOString encodeError_;
    QOString decodeError_;
};
