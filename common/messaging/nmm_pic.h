// A PIC message: one program request to a node or one reply from it, with the encoded
// program and results carried as opaque bytes.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <vector>

// The status name ("Good" .. "Nack"), else "Unknown(", the byte itself, ")".
void PrintPicStatus(std::ostream& os, uint8_t status);

// Holds the fields and does the encoding; PIC_Message wraps it.
class PIC_MessageImpl
{
public:
    // Action flags.
    enum : uint16_t
    {
        Request = 0x01,
        Create = 0x02,
        Execute = 0x04,
        Destroy = 0x08,
        Echo = 0x10,
        Replace = 0x20,
        DestroyAllMine = 0x40
    };

    // Status values.
    enum : uint8_t
    {
        Good = 0,
        BadProgram = 1,
        Timeout = 2,
        InvalidPId = 3,
        SiteNotResponding = 4,
        SiteNotConnected = 5,
        DeviceDisabled = 6,
        Nack = 7
    };

    PIC_MessageImpl() = default;
    PIC_MessageImpl(const PIC_MessageImpl&) = default;
    PIC_MessageImpl& operator=(const PIC_MessageImpl&) = default;
    virtual ~PIC_MessageImpl();

    // Reads into an empty message.
    virtual void Read(std::istream& is);
    virtual void Write(std::ostream& os) const;
    virtual void Print(std::ostream& os, bool dump) const;

    void ComputeLength();
    bool IsReply() const noexcept { return (actions & Request) == 0; }
    bool HasFrequency() const noexcept { return (actions & (Create | Replace)) != 0; }
    bool HasProgram() const noexcept { return (actions & (Request | Echo)) != 0; }
    bool HasResult() const noexcept { return IsReply() && (actions & Execute) != 0; }

    uint32_t length = 5;
    uint16_t actions = 0;
    uint8_t status = 0;
    uint16_t pid = 0;
    uint8_t frequency = 0;
    uint8_t priority = 0;
    uint32_t programLength = 0;
    uint32_t resultLength = 0;
    std::vector<uint8_t> program;
    std::vector<uint8_t> result;
};

class PIC_Message
{
public:
    // A reply with flags 0: five bytes.
    PIC_Message();
    PIC_Message(const PIC_Message& other);
    PIC_Message& operator=(const PIC_Message& other);
    virtual ~PIC_Message();

    virtual void Read(std::istream& is);
    virtual void Write(std::ostream& os) const;
    virtual void Print(std::ostream& os, bool dump) const;

    // A count of 0 leaves no bytes.
    void SetProgram(const uint8_t* bytes, uint32_t count);
    void SetResult(const uint8_t* bytes, uint32_t count);
    void ClearBuffers();
    // Execute-only <-> create + execute + destroy; 1 when changed, -1 otherwise.
    int32_t ChangeActions(uint16_t actions);

    uint16_t GetActions() const noexcept { return impl_.actions; }
    void SetActions(uint16_t actions);
    uint8_t GetStatus() const noexcept { return impl_.status; }
    void SetStatus(uint8_t status) noexcept { impl_.status = status; }
    uint16_t GetPID() const noexcept { return impl_.pid; }
    void SetPID(uint16_t pid) noexcept { impl_.pid = pid; }
    uint8_t GetFrequency() const noexcept { return impl_.frequency; }
    void SetFrequency(uint8_t frequency) noexcept { impl_.frequency = frequency; }
    uint8_t GetPriority() const noexcept { return impl_.priority; }
    void SetPriority(uint8_t priority) noexcept { impl_.priority = priority; }

    const uint8_t* GetProgram() const noexcept { return impl_.program.data(); }
    uint32_t GetProgramLength() const noexcept { return impl_.programLength; }
    const uint8_t* GetResult() const noexcept { return impl_.result.data(); }
    uint32_t GetResultLength() const noexcept { return impl_.resultLength; }

    // Bytes that Write produces.
    uint32_t GetLength() const noexcept { return length_; }

private:
    void Refresh();

    PIC_MessageImpl impl_;
    uint32_t length_ = 5;
};
