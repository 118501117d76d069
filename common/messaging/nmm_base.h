// The node-message wire format's shared pieces: big-endian integers and lengths on
// byte streams, node addresses, the codec exceptions, and the addressed message
// (length, header with password and session, one payload).
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <vector>

#include "tools/utils/QOXmsg.h"

class NodeMessage;
class PIC_Message;

// ---------------------------------------------------------------------------------------
// Exceptions of every message codec.

class VSIN_Exception : public QOXmsg
{
public:
    VSIN_Exception();
    explicit VSIN_Exception(const QOString& text) : QOXmsg(text) {}
    VSIN_Exception(const VSIN_Exception&) = default;
    ~VSIN_Exception() override;

    // A heap copy of the same class sharing the text.
    virtual std::unique_ptr<VSIN_Exception> Clone() const;
};

#define QEL_VSIN_EXCEPTION(Name)                                                                                       \
    class Name : public VSIN_Exception                                                                                 \
    {                                                                                                                  \
    public:                                                                                                            \
        Name() : VSIN_Exception(#Name) {}                                                                              \
        Name(const Name&) = default;                                                                                   \
        ~Name() override;                                                                                              \
        std::unique_ptr<VSIN_Exception> Clone() const override;                                                        \
    };

QEL_VSIN_EXCEPTION(OverflowNodeHandle)
QEL_VSIN_EXCEPTION(UnderflowStream)
QEL_VSIN_EXCEPTION(VSIN_PasswordLenErr)
QEL_VSIN_EXCEPTION(VSIN_MessageUndefined)
QEL_VSIN_EXCEPTION(NoPIC_MessageIncluded)
QEL_VSIN_EXCEPTION(NoPollPIC_Message)

#undef QEL_VSIN_EXCEPTION

// Writes "\nThrow in <unit> at <line>" to standard error (no newline after it).
void WriteThrowDiagnostic(const char* unit, int line);

// The diagnostic, then the exception.
template <class E>
[[noreturn]] void ThrowWithDiagnostic(const char* unit, int line)
{
    WriteThrowDiagnostic(unit, line);
    throw E();
}

// ---------------------------------------------------------------------------------------
// Integers, lengths and byte runs. Writers fail only on a length they cannot represent
// (the stream keeps its own state); readers throw UnderflowStream and store only
// complete values.

void WriteBigEndian16(std::ostream& os, uint16_t value);
void WriteBigEndian32(std::ostream& os, uint32_t value);
void ReadBigEndian16(std::istream& is, uint16_t& value);
void ReadBigEndian32(std::istream& is, uint32_t& value);

// Below 0x8000 two bytes, else four with bit 31 set; above 0x7FFFFFFF throws
// VSIN_Exception and writes nothing.
void WriteLength(std::ostream& os, uint32_t n);
void ReadLength(std::istream& is, uint32_t& n);

// One byte; false when the stream had none.
bool ReadByte(std::istream& is, uint8_t& value);

// Exactly n bytes into out (replacing its contents), throwing UnderflowStream when
// fewer arrive. Memory grows with what arrives, never by a length the input does not
// back.
void ReadByteRun(std::istream& is, uint32_t n, std::vector<uint8_t>& out);

// Two lower-case hex digits and a blank per byte; the stream keeps fill "0" and hex.
void WriteHexBytes(std::ostream& os, const uint8_t* bytes, int32_t count);

// ---------------------------------------------------------------------------------------

// A node address: node number (bits 0-15), group (16-29), software-node flag (30).
class VSIN_Address
{
public:
    VSIN_Address() = default;
    // Out-of-range parts write "Illegal address" to standard error and throw
    // OverflowNodeHandle.
    VSIN_Address(uint32_t node, uint32_t group, uint32_t flag);
    VSIN_Address(const VSIN_Address&) = default;
    VSIN_Address& operator=(const VSIN_Address&) = default;
    virtual ~VSIN_Address();

    // The 4-byte form.
    virtual void Write(std::ostream& os) const;
    // " node.group.flag" in decimal.
    virtual void Print(std::ostream& os) const;
    // The 2- or 4-byte form.
    void Read(std::istream& is);

    uint32_t GetValue() const noexcept { return value_; }
    uint32_t GetNode() const noexcept { return value_ & 0xFFFF; }
    uint32_t GetGroup() const noexcept { return (value_ >> 16) & 0x3FFF; }
    uint32_t GetFlag() const noexcept { return (value_ >> 30) & 1; }

    bool operator==(const VSIN_Address& other) const noexcept { return value_ == other.value_; }
    bool operator!=(const VSIN_Address& other) const noexcept { return value_ != other.value_; }

private:
    uint32_t value_ = 0;
};

// The process's session: seconds since 1970 (UTC) when the process started.
extern const uint32_t SessionId;

// ---------------------------------------------------------------------------------------

// A node password in one of its wire forms: none, 2 bytes, or 8 bytes.
class VSIN_Password
{
public:
    VSIN_Password() = default;
    // Either text may be null. Throws QOXmsg for a user number outside 0..255 and for a
    // text password longer than six characters.
    VSIN_Password(const char* user, const char* password);
    VSIN_Password(const VSIN_Password& other);
    VSIN_Password& operator=(const VSIN_Password& other);
    virtual ~VSIN_Password();

    void Assign(const VSIN_Password& other);

    virtual void Write(std::ostream& os) const;
    // "password: " and "** " per byte: the bytes themselves are a secret.
    virtual void Print(std::ostream& os) const;
    virtual void Read(std::istream& is, uint32_t count);

    uint32_t GetLength() const noexcept { return length_; }
    const uint8_t* GetBytes() const noexcept { return bytes_; }

private:
    uint8_t bytes_[8] = {};
    uint32_t length_ = 0;
};

// ---------------------------------------------------------------------------------------

// Who sends to whom, request or reply, password and session of one node message.
class VSIN_Header
{
public:
    enum : uint8_t
    {
        Request = 0x01,
        TwoBytePassword = 0x02,
        EightBytePassword = 0x04,
        Broadcast = 0x08,
        NoReply = 0x10,
        Nakable = 0x20,
        Naked = 0x40,
        FatalNak = 0x80
    };

    VSIN_Header() = default;
    // Password bits of the flags follow the password's length (0, 2 or 8, else
    // VSIN_PasswordLenErr); the session id starts at 0.
    VSIN_Header(uint16_t messageId, uint8_t flags, const VSIN_Address& source, const VSIN_Address& destination,
                const VSIN_Password& password);
    // The password is copied only when the flags announce one.
    VSIN_Header(const VSIN_Header& other);
    VSIN_Header& operator=(const VSIN_Header& other);
    virtual ~VSIN_Header();

    void Assign(const VSIN_Header& other);

    virtual void Write(std::ostream& os) const;
    virtual void Print(std::ostream& os) const;
    virtual void Read(std::istream& is);

    VSIN_Address GetSource() const { return source; }
    VSIN_Address GetDestination() const { return destination; }
    void ComputeLength();
    void SyncPasswordFlags();

    uint32_t length = 15;
    uint16_t messageId = 0;
    uint8_t flags = 0;
    VSIN_Address source;
    VSIN_Address destination;
    VSIN_Password password;
    uint32_t sessionId = 0;
};

// ---------------------------------------------------------------------------------------

// One node message: the length field, the header and one payload.
class VSIN_Message
{
public:
    // Option bits of Print.
    enum : uint32_t
    {
        PrintEnable = 0x001,
        PrintNoRequests = 0x002,
        PrintNoReplies = 0x004,
        PrintCreateExecuteDestroy = 0x008,
        PrintCreate = 0x010,
        PrintReplace = 0x020,
        PrintDestroy = 0x040,
        PrintExecuteOnly = 0x080,
        PrintDump = 0x100,
        PrintAllPrograms = 0x200
    };

    // Neither part, as a message about to be read.
    VSIN_Message();
    VSIN_Message(const VSIN_Header& header, const NodeMessage& payload);
    VSIN_Message(const VSIN_Message& other);
    VSIN_Message& operator=(const VSIN_Message& other);
    virtual ~VSIN_Message();

    void Assign(const VSIN_Message& other);

    // VSIN_MessageUndefined (after the length field) when a part is missing.
    virtual void Write(std::ostream& os) const;
    virtual void Print(std::ostream& os, uint32_t options) const;
    virtual void Read(std::istream& is);

    // Whether Print with these options shows the message.
    bool PrintOptions(uint32_t options) const;

    // 4 + header length + payload length.
    void ComputeLength();
    uint32_t GetLength() const noexcept { return length_; }

    // A copy; VSIN_MessageUndefined without a header.
    VSIN_Header GetHeader() const;
    VSIN_Header* Header() noexcept { return header_.get(); }
    const VSIN_Header* Header() const noexcept { return header_.get(); }
    NodeMessage* Payload() noexcept { return payload_.get(); }
    const NodeMessage* Payload() const noexcept { return payload_.get(); }

    // The PIC message of a PIC or poll payload, else null.
    PIC_Message* GetPIC_Message() const;
    // Of the carried PIC message when the included type is 0, else 0.
    uint16_t GetPID() const;
    uint16_t GetActions() const;

private:
    uint32_t length_ = 0;
    std::unique_ptr<VSIN_Header> header_;
    std::unique_ptr<NodeMessage> payload_;
};
