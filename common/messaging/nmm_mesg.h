// The payload family of node messages: the base with its accessor slots, the reader
// that picks the class from the first two bytes, and the two payloads that carry
// programs. The other payloads are in nmm_included.h.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>

#include "messaging/nmm_base.h"
#include "messaging/nmm_pic.h"

class XLUseChannelMessage;
class TimeMessageIncluded;
class TimeMessageIncludedFull;
class ClearPIC_Messages;
class PIC_MessageIncluded;
class BufferIncluded;
class CTTPIncluded;
class PollPIC_Message;
class VerbatimIncluded;

// Base of every payload; alone it is just the service byte. Accessors a class does not
// support write the throw diagnostic and throw NoPIC_MessageIncluded or
// NoPollPIC_Message.
class NodeMessage
{
public:
    explicit NodeMessage(uint8_t service = 0) : service_(service) {}
    NodeMessage(const NodeMessage&) = default;
    NodeMessage& operator=(const NodeMessage&) = default;
    virtual ~NodeMessage();

    virtual std::unique_ptr<NodeMessage> Clone() const;
    virtual void Write(std::ostream& os) const;
    virtual void Print(std::ostream& os, bool dump) const;
    // The service byte; every class reads its own fields after it.
    virtual void Read(std::istream& is);

    virtual XLUseChannelMessage* AsXLUseChannelMessage();
    virtual TimeMessageIncluded* AsTimeMessageIncluded();
    virtual TimeMessageIncludedFull* AsTimeMessageIncludedFull();
    virtual ClearPIC_Messages* AsClearPIC_Messages();
    virtual PIC_MessageIncluded* AsPIC_MessageIncluded();
    virtual BufferIncluded* AsBufferIncluded();
    virtual CTTPIncluded* AsCTTPIncluded();
    virtual PollPIC_Message* AsPollPIC_Message();
    virtual VerbatimIncluded* AsVerbatimIncluded();

    virtual void ChangeActions(uint16_t actions);
    virtual void SetActions(uint16_t actions);
    virtual void SetStatus(uint8_t status);
    virtual void SetPID(uint16_t pid);
    virtual void SetPriority(uint8_t priority);
    virtual void SetFrequency(uint8_t frequency);
    virtual void SetPollService(uint8_t service);
    virtual void SetPollPriority(uint8_t priority);
    virtual void SetSleep();
    virtual void SetAwaken();
    virtual void ClearBuffers();
    virtual void SetCurrentTime();
    virtual uint8_t GetIncludedType() const;
    virtual PIC_Message* GetPIC_Message() const;
    virtual bool IsSleep() const;
    virtual bool IsAwaken() const;
    virtual uint16_t GetPID() const;
    virtual uint8_t GetStatus() const;
    virtual uint16_t GetActions() const;
    virtual uint8_t GetPriority() const;
    virtual uint8_t GetFrequency() const;
    virtual uint8_t GetPollPriority() const;
    virtual uint8_t GetPollService() const;
    // Encoded size in bytes, the service byte included.
    virtual uint32_t GetLength() const;

    uint8_t GetService() const noexcept { return service_; }

protected:
    uint8_t service_;
};

// The payload the stream starts with, or null for a service other than 1 or 2 and for
// an unknown included type; throws the payload's own failure for short input.
std::unique_ptr<NodeMessage> CreateNodeMessage(std::istream& is);

// ---------------------------------------------------------------------------------------

// The two payloads that carry a PIC message after a head of their own, the type byte
// last: the PIC accessors reach the carried message, and fail without one.
class PIC_Carrier : public NodeMessage
{
public:
    PIC_Carrier(const PIC_Carrier& other);
    PIC_Carrier& operator=(const PIC_Carrier&) = delete;
    ~PIC_Carrier() override;

    void ChangeActions(uint16_t actions) override;
    void SetActions(uint16_t actions) override;
    void SetStatus(uint8_t status) override;
    void SetPID(uint16_t pid) override;
    // The PIC message's priority, not the poll priority.
    void SetPriority(uint8_t priority) override;
    void ClearBuffers() override;
    uint8_t GetIncludedType() const override { return type_; }
    PIC_Message* GetPIC_Message() const override { return message_.get(); }
    uint16_t GetPID() const override;
    uint8_t GetStatus() const override;
    uint16_t GetActions() const override;
    uint8_t GetPriority() const override;
    uint32_t GetLength() const override { return length_; }

protected:
    // headLength counts the service byte, the head and the type byte.
    PIC_Carrier(uint8_t service, uint32_t headLength);
    PIC_Carrier(uint8_t service, uint32_t headLength, uint8_t type, const PIC_Message& message);

    // The type byte and the message, after the head.
    void WriteCarried(std::ostream& os) const;
    void PrintCarried(std::ostream& os, bool dump) const;
    void ReadCarried(std::istream& is);

private:
    PIC_Message& Required() const;
    void ComputeLength();

    uint32_t headLength_;
    uint32_t length_;
    uint8_t type_ = 0;
    std::unique_ptr<PIC_Message> message_;
};

// Service 1, type 0: a program request or reply.
class PIC_MessageIncluded : public PIC_Carrier
{
public:
    // No PIC message; length 2.
    PIC_MessageIncluded();
    explicit PIC_MessageIncluded(const PIC_Message& message);
    PIC_MessageIncluded(const PIC_MessageIncluded& other);
    PIC_MessageIncluded& operator=(const PIC_MessageIncluded&) = delete;
    ~PIC_MessageIncluded() override;

    std::unique_ptr<NodeMessage> Clone() const override;
    void Write(std::ostream& os) const override;
    void Print(std::ostream& os, bool dump) const override;
    void Read(std::istream& is) override;

    PIC_MessageIncluded* AsPIC_MessageIncluded() override { return this; }
};

// Service 2: a program for a device with the polling orders that go with it.
class PollPIC_Message : public PIC_Carrier
{
public:
    // Poll-service bits.
    enum : uint8_t
    {
        Sleep = 0x02,
        Awaken = 0x04,
        AlterFreq = 0x08
    };

    // Address 0, every byte 0, no PIC message; length 9.
    PollPIC_Message();
    // A frequency of 0 is stored as 3.
    PollPIC_Message(const VSIN_Address& node, uint8_t frequency, uint8_t pollPriority, uint8_t pollService,
                    uint8_t type, const PIC_Message& message);
    PollPIC_Message(const PollPIC_Message& other);
    PollPIC_Message& operator=(const PollPIC_Message&) = delete;
    ~PollPIC_Message() override;

    std::unique_ptr<NodeMessage> Clone() const override;
    void Write(std::ostream& os) const override;
    void Print(std::ostream& os, bool dump) const override;
    void Read(std::istream& is) override;

    PollPIC_Message* AsPollPIC_Message() override { return this; }

    // Sets AlterFreq; 0 is stored as 3.
    void SetFrequency(uint8_t frequency) override;
    void SetPollService(uint8_t service) override { pollService_ = service; }
    void SetPollPriority(uint8_t priority) override { pollPriority_ = priority; }
    void SetSleep() override;
    void SetAwaken() override;
    bool IsSleep() const override { return (pollService_ & (Sleep | Awaken)) == Sleep; }
    bool IsAwaken() const override { return (pollService_ & (Sleep | Awaken)) == Awaken; }
    uint8_t GetFrequency() const override { return frequency_; }
    uint8_t GetPollPriority() const override { return pollPriority_; }
    uint8_t GetPollService() const override { return pollService_; }

    VSIN_Address GetNode() const { return node_; }

private:
    VSIN_Address node_;
    uint8_t frequency_ = 0;
    uint8_t pollPriority_ = 0;
    uint8_t pollService_ = 0;
};
