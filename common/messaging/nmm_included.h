// The included messages of service 1 besides the PIC message: time messages, the
// clear order, the channel message, opaque packets, password change and system
// response.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <vector>

#include "messaging/nmm_mesg.h"

// Included types.
enum : uint8_t
{
    NMm_PIC_Message = 0,
    NMm_Verbatim = 1,
    NMm_UpgradeBuffer = 2,
    NMm_Time = 16,
    NMm_TimeFull = 17,
    NMm_ClearPIC_Messages = 18,
    NMm_XLUseChannel = 24,
    NMm_ChangePassword = 31,
    NMm_CTTP = 80,
    NMm_SystemResponse = 255
};

// A time request; carries no time.
class TimeMessageIncluded : public NodeMessage
{
public:
    TimeMessageIncluded();
    ~TimeMessageIncluded() override;

    std::unique_ptr<NodeMessage> Clone() const override;
    void Write(std::ostream& os) const override;
    void Print(std::ostream& os, bool dump) const override;
    void Read(std::istream& is) override;
    TimeMessageIncluded* AsTimeMessageIncluded() override { return this; }
    uint8_t GetIncludedType() const override { return type_; }
    uint32_t GetLength() const override { return length_; }

private:
    uint32_t length_ = 2;
    uint8_t type_ = NMm_Time;
};

// The time in seconds since 1970 (UTC) and microseconds of the second.
class TimeMessageIncludedFull : public NodeMessage
{
public:
    // Now.
    TimeMessageIncludedFull();
    TimeMessageIncludedFull(uint32_t seconds, uint32_t microseconds);
    ~TimeMessageIncludedFull() override;

    std::unique_ptr<NodeMessage> Clone() const override;
    void Write(std::ostream& os) const override;
    // The time in local time as asctime shows it, then the microseconds.
    void Print(std::ostream& os, bool dump) const override;
    void Read(std::istream& is) override;
    TimeMessageIncludedFull* AsTimeMessageIncludedFull() override { return this; }
    void SetCurrentTime() override;
    uint8_t GetIncludedType() const override { return type_; }
    uint32_t GetLength() const override { return length_; }

    uint32_t GetSeconds() const noexcept { return seconds_; }
    uint32_t GetMicroseconds() const noexcept { return microseconds_; }

private:
    uint32_t length_ = 10;
    uint8_t type_ = NMm_TimeFull;
    uint32_t seconds_ = 0;
    uint32_t microseconds_ = 0;
};

// Orders a node to clear its PIC messages.
class ClearPIC_Messages : public NodeMessage
{
public:
    ClearPIC_Messages();
    ~ClearPIC_Messages() override;

    std::unique_ptr<NodeMessage> Clone() const override;
    void Write(std::ostream& os) const override;
    void Print(std::ostream& os, bool dump) const override;
    void Read(std::istream& is) override;
    ClearPIC_Messages* AsClearPIC_Messages() override { return this; }
    uint8_t GetIncludedType() const override { return type_; }
    uint32_t GetLength() const override { return length_; }

    VSIN_Address GetAddress() const { return address_; }

private:
    uint32_t length_ = 6;
    uint8_t type_ = NMm_ClearPIC_Messages;
    VSIN_Address address_;
};

// A channel message of the translator framework.
class XLUseChannelMessage : public NodeMessage
{
public:
    XLUseChannelMessage();
    ~XLUseChannelMessage() override;

    std::unique_ptr<NodeMessage> Clone() const override;
    void Write(std::ostream& os) const override;
    void Print(std::ostream& os, bool dump) const override;
    void Read(std::istream& is) override;
    XLUseChannelMessage* AsXLUseChannelMessage() override { return this; }
    uint8_t GetIncludedType() const override { return type_; }
    uint32_t GetLength() const override { return length_; }

private:
    uint32_t length_ = 2;
    uint8_t type_ = NMm_XLUseChannel;
};

// Opaque bytes behind a 32-bit length: the verbatim and the upgrade packet.
class BufferPacketIncluded : public NodeMessage
{
public:
    ~BufferPacketIncluded() override;

    void Write(std::ostream& os) const override;
    void Print(std::ostream& os, bool dump) const override;
    void Read(std::istream& is) override;
    uint8_t GetIncludedType() const override { return type_; }
    uint32_t GetLength() const override { return length_; }

    const uint8_t* GetBuffer() const noexcept { return buffer_.data(); }
    uint32_t GetBufferLength() const noexcept { return bufferLength_; }

protected:
    BufferPacketIncluded(uint8_t type, const char* title);
    BufferPacketIncluded(const BufferPacketIncluded&) = default;

private:
    const char* title_;
    uint32_t length_ = 6;
    uint8_t type_;
    uint32_t bufferLength_ = 0;
    std::vector<uint8_t> buffer_;
};

class VerbatimIncluded : public BufferPacketIncluded
{
public:
    VerbatimIncluded();
    ~VerbatimIncluded() override;
    std::unique_ptr<NodeMessage> Clone() const override;
    VerbatimIncluded* AsVerbatimIncluded() override { return this; }
};

// An upgrade packet.
class BufferIncluded : public BufferPacketIncluded
{
public:
    BufferIncluded();
    ~BufferIncluded() override;
    std::unique_ptr<NodeMessage> Clone() const override;
    BufferIncluded* AsBufferIncluded() override { return this; }
};

// A CTTP packet: its first two bytes are its own total length.
class CTTPIncluded : public NodeMessage
{
public:
    CTTPIncluded();
    ~CTTPIncluded() override;

    std::unique_ptr<NodeMessage> Clone() const override;
    void Write(std::ostream& os) const override;
    void Print(std::ostream& os, bool dump) const override;
    // A packet length below 2 cannot hold its own length: UnderflowStream.
    void Read(std::istream& is) override;
    CTTPIncluded* AsCTTPIncluded() override { return this; }
    uint8_t GetIncludedType() const override { return type_; }
    uint32_t GetLength() const override { return length_; }

    // The whole packet, its length bytes included.
    const uint8_t* GetPacket() const noexcept { return packet_.data(); }
    uint16_t GetPacketLength() const noexcept { return packetLength_; }

private:
    uint32_t length_ = 2;
    uint8_t type_ = NMm_CTTP;
    uint16_t packetLength_ = 0;
    std::vector<uint8_t> packet_;
};

// A password change; recognised by its included type (no "As" slot).
class ChangePasswordMessage : public NodeMessage
{
public:
    // Flag bits.
    enum : uint8_t
    {
        GoodPassword = 0x01
    };

    ChangePasswordMessage();
    ~ChangePasswordMessage() override;

    std::unique_ptr<NodeMessage> Clone() const override;
    void Write(std::ostream& os) const override;
    void Print(std::ostream& os, bool dump) const override;
    // A type byte other than 31 throws VSIN_Exception "Unexpected message type"; a
    // missing flags byte reads as 0.
    void Read(std::istream& is) override;
    uint8_t GetIncludedType() const override { return NMm_ChangePassword; }
    uint32_t GetLength() const override { return 3 + password_.GetLength(); }

    uint8_t GetFlags() const noexcept { return flags_; }
    const VSIN_Password& GetPassword() const noexcept { return password_; }

private:
    uint8_t flags_ = 0;
    VSIN_Password password_;
};

// A node's status answer, possibly carrying the payload it answers.
class SystemResponse : public NodeMessage
{
public:
    // Nesting deeper than this is malformed input.
    static constexpr int MaxNesting = 8;

    SystemResponse();
    SystemResponse(const SystemResponse& other);
    ~SystemResponse() override;

    std::unique_ptr<NodeMessage> Clone() const override;
    void Write(std::ostream& os) const override;
    void Print(std::ostream& os, bool dump) const override;
    // A type byte other than 255 throws VSIN_Exception "Unexpected message type";
    // missing status and marker read as 0; more than MaxNesting levels throw
    // VSIN_MessageUndefined.
    void Read(std::istream& is) override;
    uint8_t GetIncludedType() const override { return NMm_SystemResponse; }
    uint32_t GetLength() const override;

    uint8_t GetResponseStatus() const noexcept { return status_; }
    const NodeMessage* GetNested() const noexcept { return nested_.get(); }

private:
    uint8_t status_ = 0;
    std::unique_ptr<NodeMessage> nested_;
};
