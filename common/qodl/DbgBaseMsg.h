// The flat byte-buffer messages of the debug-log library, between groups, the
// library's own threads and the debug console: one layout for every kind, built and
// parsed here, with field reads that stay inside the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "tools/utils/QOString.h"

namespace QODL
{

enum MsgKind : uint8_t
{
    ReportRqst = 0,
    RegisterRqst = 1,
    DeregisterRqst = 2,
    WorkRqst = 3,
    WhoRqst = 4,
    CommandRqst = 5,
    CBRqst = 6,
    NewFileRqst = 7,
    NewSocketRqst = 8,
    NullResp = 9,
    ErrorResp = 10,
    RegStatResp = 11,
    BufferPtrResp = 12,
    CommandResp = 13,
    CBResp = 14,
};
constexpr uint8_t kLastKind = CBResp;

// Sender classes (header byte 0).
enum SenderClass : uint8_t
{
    FromServer = 0,
    FromLibrary = 1,
    FromFileWorker = 2,
    FromSocketWorker = 3,
    FromConsole = 4,
};

// Layout.
constexpr uint32_t kFixedLength = 592;
constexpr uint32_t kMinLength = kFixedLength + 1;
constexpr uint32_t kKindOffset = 1;
constexpr uint32_t kLengthOffset = 4;
constexpr uint32_t kKeyOffset = 8;
constexpr uint32_t kKeySize = 32; // 31 characters and a zero
constexpr uint32_t kAddressOffset = 40; // kinds 1 and 14
constexpr uint32_t kStatusOffset = 8; // kind 11
constexpr uint32_t kBufferOffset = 8; // kind 12
constexpr uint32_t kCodeOffset = 40; // kind 5
constexpr uint32_t kOptionOffset = 41;
constexpr uint32_t kOptionSize = 32;
constexpr uint32_t kArgumentOffset = 73;
constexpr uint32_t kArgumentEnd = 588; // the argument's last byte is at 587 at most
constexpr uint32_t kActionOffset = 8; // kinds 7 and 8
constexpr uint32_t kNameOffset = 9;
constexpr uint32_t kFileNameEnd = 588;
constexpr uint32_t kHostNameEnd = 270;
constexpr uint32_t kPortOffset = 270;
constexpr uint32_t kTextOffset = 588;

// Command codes of a CommandRqst.
enum CommandCode : uint8_t
{
    CmdPing = 0,
    CmdHelp = 1,
    CmdSet = 2,
    CmdGet = 3,
};

// NewFileRqst and NewSocketRqst actions.
enum Action : uint8_t
{
    ActionStart = 0,
    ActionStop = 1,
};

// One message around its buffer, which it owns. The constructors of the kinds build
// a zero-filled buffer; Parse adopts a received one. Every accessor reads inside the
// buffer only: a text without its zero byte is cut where its field (or the buffer)
// ends.
class DbgBaseMsg
{
public:
    virtual ~DbgBaseMsg();
    DbgBaseMsg(const DbgBaseMsg&) = delete;
    DbgBaseMsg& operator=(const DbgBaseMsg&) = delete;

    // The message of the buffer's kind, owning the buffer; null when the buffer is no
    // message: shorter than 593 bytes, a length field below 593 or above the bytes
    // received, or a kind above 14. Bytes beyond the length field are ignored.
    static std::unique_ptr<DbgBaseMsg> Parse(std::unique_ptr<uint8_t[]> buffer, uint32_t received);
    // The same on a copy of the bytes.
    static std::unique_ptr<DbgBaseMsg> Parse(const void* bytes, size_t received);

    const uint8_t* Header() const { return buffer_.get(); }
    const uint8_t* Bytes() const { return buffer_.get(); }
    uint32_t Length() const { return length_; }
    // Total minus the fixed part: the text with its zero, or 1.
    uint32_t VarLength() const { return length_ - kFixedLength; }
    uint8_t Sender() const { return Byte(0); }
    uint8_t Kind() const { return Byte(kKindOffset); }
    // Hands the buffer (Length () bytes) to the caller; the object is empty after it.
    std::unique_ptr<uint8_t[]> ReleaseBuffer();

    // Field reads by the layout, whatever the kind.
    QOString Key() const;
    QOString Text() const;
    uint32_t Word(uint32_t offset) const;
    uint16_t Half(uint32_t offset) const;
    uint8_t Byte(uint32_t offset) const;
    // From offset up to the first zero byte, end (exclusive) or the buffer's end.
    QOString TextAt(uint32_t offset, uint32_t end) const;

    // Kind-specific names for the same reads.
    uint32_t CommandFunction() const { return Word(kAddressOffset); } // kinds 1, 14
    uint32_t Status() const { return Word(kStatusOffset); } // kind 11
    uint32_t BufferToken() const { return Word(kBufferOffset); } // kind 12
    uint8_t Code() const { return Byte(kCodeOffset); } // kind 5
    QOString OptionName() const { return TextAt(kOptionOffset, kOptionOffset + kOptionSize); }
    QOString Argument() const { return TextAt(kArgumentOffset, kArgumentEnd); }
    uint8_t ActionCode() const { return Byte(kActionOffset); } // kinds 7, 8
    QOString FileName() const { return TextAt(kNameOffset, kFileNameEnd); }
    QOString HostName() const { return TextAt(kNameOffset, kHostNameEnd); }
    uint16_t Port() const { return Half(kPortOffset); }

protected:
    // A zero-filled buffer of 592 + varLength bytes with the header written.
    DbgBaseMsg(uint8_t sender, uint8_t kind, uint32_t varLength);
    // Adopts a checked buffer of at least `length` bytes.
    DbgBaseMsg(std::unique_ptr<uint8_t[]> buffer, uint32_t length);

    uint8_t* Mutable() { return buffer_.get(); }
    void PutKey(const QOString& key);
    void PutWord(uint32_t offset, uint32_t value);
    void PutHalf(uint32_t offset, uint16_t value);
    // Copies at most end - offset - 1 bytes of the text; the zero stays in the field.
    void PutText(uint32_t offset, uint32_t end, const QOString& text);

    struct Adopt
    {
    };

private:
    std::unique_ptr<uint8_t[]> buffer_;
    uint32_t length_;
};

#define QODL_ADOPTING_CTOR(Class)                                                                                      \
    Class(Adopt, std::unique_ptr<uint8_t[]> buffer, uint32_t length) : DbgBaseMsg(std::move(buffer), length)           \
    {                                                                                                                  \
    }

class ReportRqstMsg : public DbgBaseMsg
{
public:
    ReportRqstMsg(const QOString& key, const QOString& text);
    QODL_ADOPTING_CTOR(ReportRqstMsg)
    ~ReportRqstMsg() override;
};

class RegisterRqstMsg : public DbgBaseMsg
{
public:
    // The command function as its token (CommandFunctionToken), never a pointer.
    RegisterRqstMsg(const QOString& key, uint32_t commandFunction);
    QODL_ADOPTING_CTOR(RegisterRqstMsg)
    ~RegisterRqstMsg() override;
};

class DeregisterRqstMsg : public DbgBaseMsg
{
public:
    explicit DeregisterRqstMsg(const QOString& key);
    QODL_ADOPTING_CTOR(DeregisterRqstMsg)
    ~DeregisterRqstMsg() override;
};

class WorkRqstMsg : public DbgBaseMsg
{
public:
    // FromFileWorker or FromSocketWorker.
    explicit WorkRqstMsg(uint8_t senderClass);
    QODL_ADOPTING_CTOR(WorkRqstMsg)
    ~WorkRqstMsg() override;
};

class WhoRqstMsg : public DbgBaseMsg
{
public:
    WhoRqstMsg();
    QODL_ADOPTING_CTOR(WhoRqstMsg)
    ~WhoRqstMsg() override;
};

class CommandRqstMsg : public DbgBaseMsg
{
public:
    // The option name is cut to 31 characters, the argument to 514.
    CommandRqstMsg(const QOString& key, uint8_t code, const QOString& option, const QOString& argument);
    QODL_ADOPTING_CTOR(CommandRqstMsg)
    ~CommandRqstMsg() override;
};

class CBRqstMsg : public DbgBaseMsg
{
public:
    explicit CBRqstMsg(const QOString& key);
    QODL_ADOPTING_CTOR(CBRqstMsg)
    ~CBRqstMsg() override;
};

class NewFileRqstMsg : public DbgBaseMsg
{
public:
    // The name is cut to 578 characters.
    NewFileRqstMsg(uint8_t action, const QOString& fileName);
    QODL_ADOPTING_CTOR(NewFileRqstMsg)
    ~NewFileRqstMsg() override;
};

class NewSocketRqstMsg : public DbgBaseMsg
{
public:
    // The host is cut to 260 characters; port 0 keeps the current one.
    NewSocketRqstMsg(uint8_t action, const QOString& host, uint16_t port);
    QODL_ADOPTING_CTOR(NewSocketRqstMsg)
    ~NewSocketRqstMsg() override;
};

class NullRespMsg : public DbgBaseMsg
{
public:
    NullRespMsg();
    QODL_ADOPTING_CTOR(NullRespMsg)
    ~NullRespMsg() override;
};

class ErrorRespMsg : public DbgBaseMsg
{
public:
    explicit ErrorRespMsg(const QOString& text);
    QODL_ADOPTING_CTOR(ErrorRespMsg)
    ~ErrorRespMsg() override;
};

class RegStatRespMsg : public DbgBaseMsg
{
public:
    // 1 done, 0 refused.
    explicit RegStatRespMsg(uint32_t status);
    QODL_ADOPTING_CTOR(RegStatRespMsg)
    ~RegStatRespMsg() override;
};

class BufferPtrRespMsg : public DbgBaseMsg
{
public:
    // The token of a handed-out report buffer, never a pointer.
    explicit BufferPtrRespMsg(uint32_t bufferToken);
    QODL_ADOPTING_CTOR(BufferPtrRespMsg)
    ~BufferPtrRespMsg() override;
};

class CommandRespMsg : public DbgBaseMsg
{
public:
    explicit CommandRespMsg(const QOString& text);
    QODL_ADOPTING_CTOR(CommandRespMsg)
    ~CommandRespMsg() override;
};

class CBRespMsg : public DbgBaseMsg
{
public:
    // The command function's token, 0 when the key is not registered.
    explicit CBRespMsg(uint32_t commandFunction);
    QODL_ADOPTING_CTOR(CBRespMsg)
    ~CBRespMsg() override;
};

#undef QODL_ADOPTING_CTOR

} // namespace QODL
