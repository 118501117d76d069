/*
 * Builds and parses debug-log messages that share one byte layout. A kind's constructor has the
 * base class allocate a zeroed buffer and write the header, then fills its own fields through the
 * Put methods. In the other direction Parse checks length and kind and wraps the received buffer
 * in the matching class. Numbers are stored low byte first. Field offsets overlap between kinds,
 * so a reader has to look at Kind before choosing an accessor.
 */
#include "qodl/DbgBaseMsg.h"

#include <cstring>

namespace QODL
{

namespace
{

// Assembling single bytes avoids alignment trouble and dependence on the host's byte order. The
// bytes 51 02 00 00 (hexadecimal) give 0x251, or 593.
uint32_t ReadLE32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Length of a text that must leave room for its zero byte in [offset, end).
uint32_t FitText(const QOString& text, uint32_t room)
{
    return text.Length() < room ? text.Length() : room;
}

} // namespace

// The empty parentheses zero the buffer. PutText relies on that for its terminators, and unused
// fields read as 0 or empty text.
DbgBaseMsg::DbgBaseMsg(uint8_t sender, uint8_t kind, uint32_t varLength)
    : buffer_(new uint8_t[kFixedLength + varLength]()), length_(kFixedLength + varLength)
{
    buffer_[0] = sender;
    buffer_[kKindOffset] = kind;
    PutWord(kLengthOffset, length_);
}

// Checks nothing itself: Parse has already compared the length with the bytes received.
DbgBaseMsg::DbgBaseMsg(std::unique_ptr<uint8_t[]> buffer, uint32_t length) : buffer_(std::move(buffer)), length_(length)
{
}

// Parse returns pointers to the base class, so deletion goes through this virtual destructor.
DbgBaseMsg::~DbgBaseMsg() = default;

std::unique_ptr<DbgBaseMsg> DbgBaseMsg::Parse(std::unique_ptr<uint8_t[]> buffer, uint32_t received)
{
    // The length field and the kind can be read only after this check. On a refusal the buffer is
    // freed, as this function owns it by then.
    if (!buffer || received < kMinLength) {
        return nullptr;
    }
    const uint32_t length = ReadLE32(buffer.get() + kLengthOffset);
    if (length < kMinLength || length > received) {
        return nullptr;
    }
    switch (buffer[kKindOffset]) {
    case ReportRqst:
        // The Adopt tag selects the adopting constructor. It is a protected type, so code outside
        // the class family cannot name it. The length passed is the one from the header, which
        // puts surplus received bytes outside all reads.
        return std::make_unique<ReportRqstMsg>(Adopt{}, std::move(buffer), length);
    case RegisterRqst:
        return std::make_unique<RegisterRqstMsg>(Adopt{}, std::move(buffer), length);
    case DeregisterRqst:
        return std::make_unique<DeregisterRqstMsg>(Adopt{}, std::move(buffer), length);
    case WorkRqst:
        return std::make_unique<WorkRqstMsg>(Adopt{}, std::move(buffer), length);
    case WhoRqst:
        return std::make_unique<WhoRqstMsg>(Adopt{}, std::move(buffer), length);
    case CommandRqst:
        return std::make_unique<CommandRqstMsg>(Adopt{}, std::move(buffer), length);
    case CBRqst:
        return std::make_unique<CBRqstMsg>(Adopt{}, std::move(buffer), length);
    case NewFileRqst:
        return std::make_unique<NewFileRqstMsg>(Adopt{}, std::move(buffer), length);
    case NewSocketRqst:
        return std::make_unique<NewSocketRqstMsg>(Adopt{}, std::move(buffer), length);
    case NullResp:
        return std::make_unique<NullRespMsg>(Adopt{}, std::move(buffer), length);
    case ErrorResp:
        return std::make_unique<ErrorRespMsg>(Adopt{}, std::move(buffer), length);
    case RegStatResp:
        return std::make_unique<RegStatRespMsg>(Adopt{}, std::move(buffer), length);
    case BufferPtrResp:
        return std::make_unique<BufferPtrRespMsg>(Adopt{}, std::move(buffer), length);
    case CommandResp:
        return std::make_unique<CommandRespMsg>(Adopt{}, std::move(buffer), length);
    case CBResp:
        return std::make_unique<CBRespMsg>(Adopt{}, std::move(buffer), length);
    default:
        return nullptr;
    }
}

std::unique_ptr<DbgBaseMsg> DbgBaseMsg::Parse(const void* bytes, size_t received)
{
    if (bytes == nullptr || received < kMinLength) {
        return nullptr;
    }
    // A length field above 32 bits' worth is refused by the check on the copy.
    const uint32_t size = received > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(received);
    // Not zeroed, because the copy fills it completely.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
    std::memcpy(copy.get(), bytes, size);
    return Parse(std::move(copy), size);
}

std::unique_ptr<uint8_t[]> DbgBaseMsg::ReleaseBuffer()
{
    // With length 0 and no buffer, the field reads return 0 or empty text from here on. The Put
    // methods have no such check and must not be used afterwards.
    length_ = 0;
    return std::move(buffer_);
}

QOString DbgBaseMsg::Key() const
{
    return TextAt(kKeyOffset, kKeyOffset + kKeySize);
}

QOString DbgBaseMsg::Text() const
{
    return TextAt(kTextOffset, length_);
}

uint32_t DbgBaseMsg::Word(uint32_t offset) const
{
    // Comparing the offset first keeps the subtraction from wrapping, and offset + 4 could
    // overflow. With length 593, offset 589 can be read, while 590 leaves 3 bytes and gives 0.
    if (!buffer_ || offset > length_ || length_ - offset < 4) {
        return 0;
    }
    return ReadLE32(buffer_.get() + offset);
}

uint16_t DbgBaseMsg::Half(uint32_t offset) const
{
    if (!buffer_ || offset > length_ || length_ - offset < 2) {
        return 0;
    }
    return uint16_t(buffer_[offset] | buffer_[offset + 1] << 8);
}

uint8_t DbgBaseMsg::Byte(uint32_t offset) const
{
    if (!buffer_ || offset >= length_) {
        return 0;
    }
    return buffer_[offset];
}

QOString DbgBaseMsg::TextAt(uint32_t offset, uint32_t end) const
{
    // The end is clamped before the offset is tested, so a field beyond a short buffer gives empty
    // text.
    if (end > length_) {
        end = length_;
    }
    if (!buffer_ || offset >= end) {
        return QOString();
    }
    const auto* start = reinterpret_cast<const char*>(buffer_.get() + offset);
    // The search is limited to the field, so a text without a zero byte ends at the field's end
    // instead of running into the next one.
    const void* zero = std::memchr(start, 0, end - offset);
    const size_t n = zero ? size_t(static_cast<const char*>(zero) - start) : size_t(end - offset);
    return QOString(start, n);
}

void DbgBaseMsg::PutKey(const QOString& key)
{
    PutText(kKeyOffset, kKeyOffset + kKeySize, key);
}

// Counterpart of ReadLE32. There is no bounds check: offsets must come from the layout, whose
// number fields lie within the fixed part.
void DbgBaseMsg::PutWord(uint32_t offset, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        buffer_[offset + i] = uint8_t(value >> (8 * i));
    }
}

void DbgBaseMsg::PutHalf(uint32_t offset, uint16_t value)
{
    buffer_[offset] = uint8_t(value);
    buffer_[offset + 1] = uint8_t(value >> 8);
}

void DbgBaseMsg::PutText(uint32_t offset, uint32_t end, const QOString& text)
{
    // Room excludes the last byte, which stays zero from the allocation. A 40-character key in the
    // field from 8 to 40 is cut to 31 characters and byte 39 ends it. The field must be at least
    // one byte long.
    const uint32_t n = FitText(text, end - offset - 1);
    std::memcpy(buffer_.get() + offset, text.Data(), n);
}

// ---- the kinds ----

ReportRqstMsg::ReportRqstMsg(const QOString& key, const QOString& text)
    : DbgBaseMsg(FromLibrary, ReportRqst, text.Length() + 1)
{
    PutKey(key);
    // The text starts at 588, four bytes before the fixed part ends. For n characters the length
    // is n + 593 and the room n + 4, so the text is not cut.
    PutText(kTextOffset, Length(), text);
}
ReportRqstMsg::~ReportRqstMsg() = default;

RegisterRqstMsg::RegisterRqstMsg(const QOString& key, uint32_t commandFunction)
    : DbgBaseMsg(FromLibrary, RegisterRqst, 1)
{
    PutKey(key);
    // The address field begins at 40, directly after the 32 bytes of the key, so both fit in one
    // message.
    PutWord(kAddressOffset, commandFunction);
}
RegisterRqstMsg::~RegisterRqstMsg() = default;

DeregisterRqstMsg::DeregisterRqstMsg(const QOString& key) : DbgBaseMsg(FromConsole, DeregisterRqst, 1)
{
    PutKey(key);
}
DeregisterRqstMsg::~DeregisterRqstMsg() = default;

// The single variable byte brings the length to 593, the least that Parse accepts, though this
// kind has no fields of its own.
WorkRqstMsg::WorkRqstMsg(uint8_t senderClass) : DbgBaseMsg(senderClass, WorkRqst, 1)
{
}
WorkRqstMsg::~WorkRqstMsg() = default;

WhoRqstMsg::WhoRqstMsg() : DbgBaseMsg(FromConsole, WhoRqst, 1)
{
}
WhoRqstMsg::~WhoRqstMsg() = default;

CommandRqstMsg::CommandRqstMsg(const QOString& key, uint8_t code, const QOString& option, const QOString& argument)
    : DbgBaseMsg(FromConsole, CommandRqst, 1)
{
    PutKey(key);
    // Code, option and argument lie back to back at 40, 41 and 73, so a wrong end offset would
    // overwrite the neighbouring field.
    Mutable()[kCodeOffset] = code;
    PutText(kOptionOffset, kOptionOffset + kOptionSize, option);
    PutText(kArgumentOffset, kArgumentEnd, argument);
}
CommandRqstMsg::~CommandRqstMsg() = default;

CBRqstMsg::CBRqstMsg(const QOString& key) : DbgBaseMsg(FromConsole, CBRqst, 1)
{
    PutKey(key);
}
CBRqstMsg::~CBRqstMsg() = default;

NewFileRqstMsg::NewFileRqstMsg(uint8_t action, const QOString& fileName) : DbgBaseMsg(FromConsole, NewFileRqst, 1)
{
    // The action takes byte 8, where other kinds have their key; the name follows at 9.
    Mutable()[kActionOffset] = action;
    PutText(kNameOffset, kFileNameEnd, fileName);
}
NewFileRqstMsg::~NewFileRqstMsg() = default;

NewSocketRqstMsg::NewSocketRqstMsg(uint8_t action, const QOString& host, uint16_t port)
    : DbgBaseMsg(FromConsole, NewSocketRqst, 1)
{
    Mutable()[kActionOffset] = action;
    PutText(kNameOffset, kHostNameEnd, host);
    // The host field ends at 270, exactly where the port begins. Port 8080 (0x1F90) is stored as
    // 90 1F.
    PutHalf(kPortOffset, port);
}
NewSocketRqstMsg::~NewSocketRqstMsg() = default;

NullRespMsg::NullRespMsg() : DbgBaseMsg(FromServer, NullResp, 1)
{
}
NullRespMsg::~NullRespMsg() = default;

ErrorRespMsg::ErrorRespMsg(const QOString& text) : DbgBaseMsg(FromServer, ErrorResp, text.Length() + 1)
{
    // Same sizing as in ReportRqstMsg, so Length() leaves room for the whole text and its zero.
    PutText(kTextOffset, Length(), text);
}
ErrorRespMsg::~ErrorRespMsg() = default;

RegStatRespMsg::RegStatRespMsg(uint32_t status) : DbgBaseMsg(FromLibrary, RegStatResp, 1)
{
    // Shares offset 8 with the key, so Key() on this kind would return status bytes as text.
    PutWord(kStatusOffset, status);
}
RegStatRespMsg::~RegStatRespMsg() = default;

BufferPtrRespMsg::BufferPtrRespMsg(uint32_t bufferToken) : DbgBaseMsg(FromServer, BufferPtrResp, 1)
{
    // Also at offset 8: BufferToken() and Status() read the same four bytes, and the kind alone
    // tells them apart.
    PutWord(kBufferOffset, bufferToken);
}
BufferPtrRespMsg::~BufferPtrRespMsg() = default;

CommandRespMsg::CommandRespMsg(const QOString& text) : DbgBaseMsg(FromServer, CommandResp, text.Length() + 1)
{
    PutText(kTextOffset, Length(), text);
}
CommandRespMsg::~CommandRespMsg() = default;

CBRespMsg::CBRespMsg(uint32_t commandFunction) : DbgBaseMsg(FromConsole, CBResp, 1)
{
    // Uses the same offset as RegisterRqstMsg, so CommandFunction() reads the token from either
    // kind. The key field stays empty.
    PutWord(kAddressOffset, commandFunction);
}
CBRespMsg::~CBRespMsg() = default;

} // namespace QODL
