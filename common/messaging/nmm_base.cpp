/*
 * Converts node messages between memory and a byte stream, and prints them for diagnosis. A
 * VSIN_Message owns a header and a payload: writing emits a length, the header and the payload,
 * and reading takes them in the same order, with CreateNodeMessage building the payload from the
 * stream. The small helpers at the top carry integers most significant byte first. Lengths are
 * stored rather than computed on demand, so the code that sets header or payload recomputes or
 * copies them. The header's password flags must agree with the password's stored length, because
 * the flags decide whether a password is on the stream at all.
 */
#include "messaging/nmm_base.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "messaging/nmm_mesg.h"

VSIN_Exception::VSIN_Exception() : QOXmsg("VSIN_Exception")
{
}
VSIN_Exception::~VSIN_Exception() = default;

std::unique_ptr<VSIN_Exception> VSIN_Exception::Clone() const
{
    // Copies as VSIN_Exception exactly, so a derived exception without its own Clone would lose
    // its type here; the macro below supplies the override for each derived class.
    return std::make_unique<VSIN_Exception>(*this);
}

#define QEL_VSIN_EXCEPTION_BODY(Name)                                                                                  \
    Name::~Name() = default;                                                                                           \
    std::unique_ptr<VSIN_Exception> Name::Clone() const                                                                \
    {                                                                                                                  \
        return std::make_unique<Name>(*this);                                                                          \
    }

QEL_VSIN_EXCEPTION_BODY(OverflowNodeHandle)
QEL_VSIN_EXCEPTION_BODY(UnderflowStream)
QEL_VSIN_EXCEPTION_BODY(VSIN_PasswordLenErr)
QEL_VSIN_EXCEPTION_BODY(VSIN_MessageUndefined)
QEL_VSIN_EXCEPTION_BODY(NoPIC_MessageIncluded)
QEL_VSIN_EXCEPTION_BODY(NoPollPIC_Message)

#undef QEL_VSIN_EXCEPTION_BODY

void WriteThrowDiagnostic(const char* unit, int line)
{
    // Built aside so that the shared stream's format state stays as it was.
    std::ostringstream text;
    text << "\nThrow in " << unit << " at " << line;
    std::cerr << text.str();
}

// ---------------------------------------------------------------------------------------

namespace
{

void PutByte(std::ostream& os, uint8_t value)
{
    os.put(static_cast<char>(value));
}

// Fills scratch in stream order and leaves the assembling to the callers. A missing byte throws
// before they assign, so their output keeps its old value, although the bytes already read are
// gone from the stream.
void ReadBytesBigEndian(std::istream& is, uint8_t* scratch, int count)
{
    for (int i = 0; i < count; ++i) {
        if (!ReadByte(is, scratch[i])) {
            throw UnderflowStream();
        }
    }
}

} // namespace

// Returns false at the end of input and leaves value untouched, so the caller chooses whether that
// is an error.
bool ReadByte(std::istream& is, uint8_t& value)
{
    char c = 0;
    is.read(&c, 1);
    if (is.gcount() != 1) {
        return false;
    }
    value = static_cast<uint8_t>(c);
    return true;
}

void WriteBigEndian16(std::ostream& os, uint16_t value)
{
    const uint16_t v = value;
    PutByte(os, static_cast<uint8_t>(v >> 8));
    PutByte(os, static_cast<uint8_t>(v));
}

void WriteBigEndian32(std::ostream& os, uint32_t value)
{
    const uint32_t v = value;
    PutByte(os, static_cast<uint8_t>(v >> 24));
    PutByte(os, static_cast<uint8_t>(v >> 16));
    PutByte(os, static_cast<uint8_t>(v >> 8));
    PutByte(os, static_cast<uint8_t>(v));
}

void ReadBigEndian16(std::istream& is, uint16_t& value)
{
    uint8_t b[2];
    ReadBytesBigEndian(is, b, 2);
    value = static_cast<uint16_t>((b[0] << 8) | b[1]);
}

void ReadBigEndian32(std::istream& is, uint32_t& value)
{
    uint8_t b[4];
    ReadBytesBigEndian(is, b, 4);
    // Each byte is widened to unsigned before its shift: a plain uint8_t promotes to int, and 0x80
    // or more shifted by 24 would not fit a signed 32-bit value.
    value = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// Uses two bytes below 0x8000 and four bytes with bit 31 set from there on. For example 300
// becomes 01 2C, while 40000 (0x9C40) becomes 80 00 9C 40.
void WriteLength(std::ostream& os, uint32_t n)
{
    if (n > 0x7FFFFFFFu) {
        // Bit 31 is the form bit; such a length would read back as another.
        throw VSIN_Exception("Length too large");
    }
    if (n < 0x8000) {
        WriteBigEndian16(os, static_cast<uint16_t>(n));
    } else {
        WriteBigEndian32(os, n | 0x80000000u);
    }
}

void ReadLength(std::istream& is, uint32_t& n)
{
    uint16_t v = 0;
    ReadBigEndian16(is, v);
    // The top bit of the first two bytes tells the forms apart, so the second half is read only
    // when it exists. For 80 00 9C 40, v is 0x8000, its low 15 bits are 0 and w is 0x9C40, which
    // gives 40000.
    if (v < 0x8000) {
        n = v;
        return;
    }
    uint16_t w = 0;
    ReadBigEndian16(is, w);
    n = (uint32_t{v & 0x7FFFu} << 16) + w;
}

void ReadByteRun(std::istream& is, uint32_t n, std::vector<uint8_t>& out)
{
    // A length comes from the input; memory follows what actually arrives, so a
    // length that the input does not back fails as short input, not as a huge block.
    constexpr size_t kStep = 64 * 1024;
    out.clear();
    size_t have = 0;
    while (have < n) {
        // The first step is at most 64 KB, and each later one at most doubles what has arrived.
        // For n = 200000 the steps are 65536, 65536 and 68928 bytes.
        const size_t step = std::min<size_t>(n - have, std::max(kStep, have));
        out.resize(have + step);
        is.read(reinterpret_cast<char*>(out.data() + have), static_cast<std::streamsize>(step));
        if (static_cast<size_t>(is.gcount()) != step) {
            // The partial data is dropped and its memory released, so a caller that catches the
            // exception finds out empty.
            out.clear();
            out.shrink_to_fit();
            throw UnderflowStream();
        }
        have += step;
    }
}

void WriteHexBytes(std::ostream& os, const uint8_t* bytes, int32_t count)
{
    for (int32_t i = 0; i < count; ++i) {
        // The cast makes the stream print a number instead of a character. The width lasts for one
        // insertion, but hex and the fill character stay set on os, so decimal output afterwards
        // needs std::dec, as the Print methods here insert.
        os << std::setfill('0') << std::setw(2) << std::hex << static_cast<unsigned>(bytes[i]) << " ";
    }
}

// ---------------------------------------------------------------------------------------

VSIN_Address::VSIN_Address(uint32_t node, uint32_t group, uint32_t flag)
{
    // These limits keep the fields apart in one word: node in bits 0 to 15, group in bits 16 to 29
    // and flag in bit 30. A larger value would spill into its neighbour.
    if (node > 0xFFFF || group > 0x3FFF || flag > 1) {
        std::ostringstream text;
        text << "\nIllegal address: " << node << "." << group << "." << flag;
        std::cerr << text.str();
        throw OverflowNodeHandle();
    }
    // The fields cannot overlap after the check, so adding them is the same as combining their
    // bits. Node 5, group 2, flag 1 gives 0x40020005.
    value_ = node + (group << 16) + (flag << 30);
}

VSIN_Address::~VSIN_Address() = default;

void VSIN_Address::Write(std::ostream& os) const
{
    // Bit 31 is the long-form mark that ReadLength expects, so an address takes four bytes however
    // small it is; the header's length calculation relies on that. 0x40020005 goes out as C0 02 00
    // 05.
    WriteBigEndian32(os, value_ | 0x80000000u);
}

void VSIN_Address::Print(std::ostream& os) const
{
    os << std::dec << " " << GetNode() << "." << GetGroup() << "." << GetFlag();
}

// ReadLength strips the form bit, so value_ returns as the constructor built it. The two-byte form
// is accepted too and yields a node below 0x8000 with group and flag zero.
void VSIN_Address::Read(std::istream& is)
{
    uint32_t value = 0;
    ReadLength(is, value);
    value_ = value;
}

// ---------------------------------------------------------------------------------------

namespace
{

uint32_t StartSeconds()
{
    // 3000-01-01 00:00 UTC.
    constexpr int64_t kYear3000 = 32503680000LL;
    const int64_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (seconds >= kYear3000) {
        return 0xFFFFFFFFu;
    }
    // Keeps the low 32 bits of the seconds since 1970.
    return static_cast<uint32_t>(static_cast<uint64_t>(seconds));
}

} // namespace

// Set once during static initialisation and constant for the rest of the process. An initialiser
// in another source file that runs earlier would still see zero.
const uint32_t SessionId = StartSeconds();

// ---------------------------------------------------------------------------------------

namespace
{

// An empty text passes, so an empty password takes the numeric path and counts as 0.
bool OnlyDigits(const char* text)
{
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
    }
    return true;
}

// The leading decimal integer as atol reads it, saturated far outside 0..255.
int64_t LeadingInteger(const char* text)
{
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // Capping after each digit keeps the next multiplication far below the 64-bit limit, so a
        // digit string of whatever length cannot overflow, and a capped value stays outside the
        // caller's range.
        value = std::min<int64_t>(value * 10 + (*p - '0'), int64_t{1} << 40);
    }
    return negative ? -value : value;
}

// Expects text that OnlyDigits has accepted, since characters are not checked here. A number
// beyond 32 bits becomes 0xFFFFFFFF instead of wrapping round to a small one.
uint32_t UnsignedValue(const char* text)
{
    uint64_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        if (value > 0xFFFFFFFFu) {
            return 0xFFFFFFFFu;
        }
    }
    return static_cast<uint32_t>(value);
}

} // namespace

// Picks one of three encodings: text of up to six characters in eight bytes, a small number
// without a user in two, and other numbers in eight. The user is checked first, so a bad one
// throws even when the password is null.
VSIN_Password::VSIN_Password(const char* user, const char* password)
{
    uint32_t userNumber = 0;
    if (user != nullptr) {
        // Trailing characters are ignored and text without a leading number counts as 0: "12ab" is
        // user 12 and "abc" is user 0.
        const int64_t n = LeadingInteger(user);
        if (n < 0 || n > 255) {
            throw QOXmsg(QOString("Security USER") + user + " is not valid");
        }
        userNumber = static_cast<uint32_t>(n);
    }
    if (password == nullptr) {
        return;
    }
    if (!OnlyDigits(password)) {
        const size_t count = std::strlen(password);
        if (count > 6) {
            throw QOXmsg("Password exceeds maximum allowed length");
        }
        // The added 0x8000 sets the top bit of the first byte, which stays clear in the eight-byte
        // numeric form, so the two can be told apart.
        const uint16_t head = static_cast<uint16_t>(0x8000 + userNumber);
        bytes_[0] = static_cast<uint8_t>(head >> 8);
        bytes_[1] = static_cast<uint8_t>(head);
        // Right-aligns the text in the last six bytes. With user 5 and "abc" the first two bytes
        // are 80 05 and the text fills bytes 5 to 7; bytes 2 to 4 keep their initial value.
        std::memcpy(bytes_ + 2 + (6 - count), password, count);
        length_ = 8;
        return;
    }
    const uint32_t value = UnsignedValue(password);
    // The short form has no room for a user number, so it needs user 0 as well as a value of 16
    // bits. "1234" is then stored as 04 D2.
    if (userNumber == 0 && value <= 0xFFFF) {
        bytes_[0] = static_cast<uint8_t>(value >> 8);
        bytes_[1] = static_cast<uint8_t>(value);
        length_ = 2;
        return;
    }
    // The long numeric form holds the user in byte 1 and the value in bytes 4 to 7. User 5 with
    // "1234" gives 00 05 00 00 00 00 04 D2.
    bytes_[0] = 0;
    bytes_[1] = static_cast<uint8_t>(userNumber);
    bytes_[2] = 0;
    bytes_[3] = 0;
    bytes_[4] = static_cast<uint8_t>(value >> 24);
    bytes_[5] = static_cast<uint8_t>(value >> 16);
    bytes_[6] = static_cast<uint8_t>(value >> 8);
    bytes_[7] = static_cast<uint8_t>(value);
    length_ = 8;
}

VSIN_Password::VSIN_Password(const VSIN_Password& other)
{
    Assign(other);
}

VSIN_Password& VSIN_Password::operator=(const VSIN_Password& other)
{
    Assign(other);
    return *this;
}

VSIN_Password::~VSIN_Password() = default;

void VSIN_Password::Assign(const VSIN_Password& other)
{
    if (this == &other) {
        return;
    }
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    length_ = std::min<uint32_t>(other.length_, 8);
}

void VSIN_Password::Write(std::ostream& os) const
{
    os.write(reinterpret_cast<const char*>(bytes_), length_);
}

void VSIN_Password::Print(std::ostream& os) const
{
    os << "password: ";
    // Prints one mark for each stored byte, so the output shows the size of the encoded form and
    // not the password's characters.
    for (uint32_t i = 0; i < length_; ++i) {
        os << "** ";
    }
}

void VSIN_Password::Read(std::istream& is, uint32_t count)
{
    // Only the header's two forms exist; storage is eight bytes.
    const uint32_t n = std::min<uint32_t>(count, 8);
    length_ = n;
    is.read(reinterpret_cast<char*>(bytes_), n);
    if (static_cast<uint32_t>(is.gcount()) != n) {
        throw UnderflowStream();
    }
}

// ---------------------------------------------------------------------------------------

VSIN_Header::VSIN_Header(uint16_t messageId_, uint8_t flags_, const VSIN_Address& source_,
                         const VSIN_Address& destination_, const VSIN_Password& password_)
    : messageId(messageId_), flags(flags_), source(source_), destination(destination_), password(password_)
{
    // The password's length overrides whatever password bits the caller passed in flags; the other
    // bits are kept. A length other than 0, 2 or 8 has no flag to announce it and is refused.
    switch (password.GetLength()) {
    case 0:
        flags &= static_cast<uint8_t>(~(TwoBytePassword | EightBytePassword));
        break;
    case 2:
        flags = static_cast<uint8_t>((flags & ~EightBytePassword) | TwoBytePassword);
        break;
    case 8:
        flags = static_cast<uint8_t>((flags & ~TwoBytePassword) | EightBytePassword);
        break;
    default:
        throw VSIN_PasswordLenErr();
    }
    ComputeLength();
}

VSIN_Header::VSIN_Header(const VSIN_Header& other)
{
    Assign(other);
}

VSIN_Header& VSIN_Header::operator=(const VSIN_Header& other)
{
    Assign(other);
    return *this;
}

VSIN_Header::~VSIN_Header() = default;

void VSIN_Header::Assign(const VSIN_Header& other)
{
    if (this == &other) {
        return;
    }
    length = other.length;
    messageId = other.messageId;
    flags = other.flags;
    source = other.source;
    destination = other.destination;
    sessionId = other.sessionId;
    // Without a password flag the target keeps its previous password bytes. They stay unused,
    // because Write consults the flags before it emits a password.
    if ((flags & (TwoBytePassword | EightBytePassword)) != 0) {
        password = other.password;
        SyncPasswordFlags();
    }
}

void VSIN_Header::ComputeLength()
{
    // Eleven bytes are the message id (2), the flags (1) and two addresses (4 each); the session
    // id adds the last four. The total is 15 without a password, 17 with the short one and 23 with
    // the long one.
    uint32_t n = 11;
    switch (flags & (TwoBytePassword | EightBytePassword)) {
    case TwoBytePassword:
        n += 2;
        break;
    case EightBytePassword:
        n += 8;
        break;
    case TwoBytePassword | EightBytePassword:
        throw VSIN_PasswordLenErr();
    default:
        break;
    }
    length = n + 4;
}

// Derives the flag bits from the password actually held. Both are cleared first, so at most one is
// set and ComputeLength cannot throw from here.
void VSIN_Header::SyncPasswordFlags()
{
    flags &= static_cast<uint8_t>(~(TwoBytePassword | EightBytePassword));
    if (password.GetLength() == 2) {
        flags |= TwoBytePassword;
    } else if (password.GetLength() == 8) {
        flags |= EightBytePassword;
    }
    ComputeLength();
}

void VSIN_Header::Write(std::ostream& os) const
{
    WriteBigEndian16(os, messageId);
    os.put(static_cast<char>(flags));
    source.Write(os);
    destination.Write(os);
    if ((flags & (TwoBytePassword | EightBytePassword)) != 0) {
        password.Write(os);
    }
    // The one field in the sender's memory order, least significant byte first.
    const char session[4] = {static_cast<char>(sessionId), static_cast<char>(sessionId >> 8),
                             static_cast<char>(sessionId >> 16), static_cast<char>(sessionId >> 24)};
    os.write(session, 4);
}

void VSIN_Header::Read(std::istream& is)
{
    ReadBigEndian16(is, messageId);
    if (!ReadByte(is, flags)) {
        throw UnderflowStream();
    }
    // Called this early for its check: flags that claim both password sizes throw before the
    // addresses and password are read, as the size to read would be ambiguous.
    ComputeLength();
    source.Read(is);
    destination.Read(is);
    if ((flags & TwoBytePassword) != 0) {
        password.Read(is, 2);
        SyncPasswordFlags();
    } else if ((flags & EightBytePassword) != 0) {
        password.Read(is, 8);
        SyncPasswordFlags();
    }
    // Not tested for completeness here: a cut in these bytes fails at the payload.
    uint8_t session[4] = {static_cast<uint8_t>(sessionId), static_cast<uint8_t>(sessionId >> 8),
                          static_cast<uint8_t>(sessionId >> 16), static_cast<uint8_t>(sessionId >> 24)};
    // The array starts out with the present session id, so bytes that a short input does not
    // deliver keep their old value.
    is.read(reinterpret_cast<char*>(session), 4);
    sessionId = uint32_t{session[0]} | (uint32_t{session[1]} << 8) | (uint32_t{session[2]} << 16) |
                (uint32_t{session[3]} << 24);
    ComputeLength();
}

void VSIN_Header::Print(std::ostream& os) const
{
    os << "SOURCE: ";
    source.Print(os);
    os << "  DESTINATION: ";
    destination.Print(os);
    os << "\nMESSAGE ID: " << std::dec << messageId << " DESCRIPTION: ";
    os << (((flags & Request) != 0) ? "request " : "reply ");
    if ((flags & TwoBytePassword) != 0) {
        os << "2BytePasswd ";
    }
    if ((flags & EightBytePassword) != 0) {
        os << "8BytePasswd";
    }
    if ((flags & (TwoBytePassword | EightBytePassword)) == 0) {
        os << "NoPasswd ";
    }
    if ((flags & Broadcast) != 0) {
        os << "Broadcast ";
    }
    if ((flags & NoReply) != 0) {
        os << "NoReply ";
    }
    if ((flags & Nakable) != 0) {
        os << "Nakable ";
    }
    if ((flags & Naked) != 0) {
        os << "Nak'd ";
    }
    if ((flags & FatalNak) != 0) {
        os << "FatalNak ";
    }
    os << "Session ID: " << std::dec << sessionId << " ";
}

// ---------------------------------------------------------------------------------------

VSIN_Message::VSIN_Message() = default;

// Copies the header and clones the payload, so the message shares neither with the caller and
// later changes to the originals do not reach it.
VSIN_Message::VSIN_Message(const VSIN_Header& header, const NodeMessage& payload)
    : header_(std::make_unique<VSIN_Header>(header)), payload_(payload.Clone())
{
    ComputeLength();
}

VSIN_Message::VSIN_Message(const VSIN_Message& other)
{
    Assign(other);
}

VSIN_Message& VSIN_Message::operator=(const VSIN_Message& other)
{
    Assign(other);
    return *this;
}

VSIN_Message::~VSIN_Message() = default;

void VSIN_Message::Assign(const VSIN_Message& other)
{
    if (this == &other) {
        return;
    }
    // Both parts are dropped before copying, so a part that other lacks ends up absent here too.
    header_.reset();
    payload_.reset();
    length_ = other.length_;
    if (other.header_) {
        header_ = std::make_unique<VSIN_Header>(*other.header_);
    }
    if (other.payload_) {
        payload_ = other.payload_->Clone();
    }
}

void VSIN_Message::ComputeLength()
{
    // The four is added whichever form WriteLength later picks. A 15-byte header with a 20-byte
    // payload gives 39, which goes out as the two bytes 00 27.
    length_ = 4 + (header_ ? header_->length : 0) + (payload_ ? payload_->GetLength() : 0);
}

void VSIN_Message::Write(std::ostream& os) const
{
    WriteLength(os, length_);
    // Both parts are required. The length is already in the stream when this throws, so the caller
    // should discard that output.
    if (!header_ || !payload_) {
        throw VSIN_MessageUndefined();
    }
    header_->Write(os);
    payload_->Write(os);
}

void VSIN_Message::Read(std::istream& is)
{
    // Clearing first means that a failed read leaves the message without a payload, never with the
    // previous one.
    header_.reset();
    payload_.reset();
    uint32_t announced = 0;
    ReadLength(is, announced);
    header_ = std::make_unique<VSIN_Header>();
    header_->Read(is);
    payload_ = CreateNodeMessage(is);
    if (!payload_) {
        throw VSIN_MessageUndefined();
    }
    // The stored length comes from the parts just read, not from the announced value, which is
    // read only to move past it.
    ComputeLength();
}

bool VSIN_Message::PrintOptions(uint32_t options) const
{
    // Tested before the completeness check, so an incomplete message is silently skipped when none
    // of these options is set, and throws otherwise.
    if ((options & 0x2FF) == 0) {
        return false;
    }
    if (!header_ || !payload_) {
        throw VSIN_MessageUndefined();
    }
    const uint8_t type = payload_->GetIncludedType();
    // Payload types 1, 2 and 80 print whatever the remaining options say, and other non-zero types
    // do not print. Only type 0 goes on to the filters on its actions.
    if (type == 1 || type == 2 || type == 80) {
        return true;
    }
    if (type != 0) {
        return false;
    }
    if ((options & PrintAllPrograms) != 0) {
        return true;
    }
    const PIC_Message* pic = payload_->GetPIC_Message();
    // A missing PIC_Message counts as a reply without actions, which none of the selections below
    // match.
    const uint16_t actions = pic != nullptr ? pic->GetActions() : 0;
    const bool request = (actions & PIC_MessageImpl::Request) != 0;
    const uint16_t what = actions & static_cast<uint16_t>(~PIC_MessageImpl::Request);
    // The two exclusions come before the selections, so a request hidden by PrintNoRequests stays
    // hidden even if PrintCreate would have chosen it. PrintAllPrograms has already returned and
    // overrides both.
    if ((options & PrintNoRequests) != 0 && request) {
        return false;
    }
    if ((options & PrintNoReplies) != 0 && !request) {
        return false;
    }
    // This exact combination is settled by its own option alone; without the return, the
    // single-action tests below could still select it.
    if (what == 14) {
        return (options & PrintCreateExecuteDestroy) != 0;
    }
    // Compares the whole action set, unlike the create and destroy tests below, which accept their
    // bit alongside others.
    if ((options & PrintExecuteOnly) != 0 && what == 4) {
        return true;
    }
    if ((options & PrintCreate) != 0 && (actions & PIC_MessageImpl::Create) != 0) {
        return true;
    }
    if ((options & PrintDestroy) != 0 && (actions & PIC_MessageImpl::Destroy) != 0) {
        return true;
    }
    if ((options & PrintReplace) != 0) {
        return (actions & PIC_MessageImpl::Replace) != 0;
    }
    return false;
}

void VSIN_Message::Print(std::ostream& os, uint32_t options) const
{
    // A true result also guarantees that header_ and payload_ are set, which the two calls below
    // depend on.
    if (!PrintOptions(options)) {
        return;
    }
    header_->Print(os);
    payload_->Print(os, (options & PrintDump) != 0);
}

// Returns a copy, so changing the result does not alter the message.
VSIN_Header VSIN_Message::GetHeader() const
{
    if (!header_) {
        throw VSIN_MessageUndefined();
    }
    return *header_;
}

// Asks the payload for each of the two kinds that can carry a PIC_Message and returns null for the
// rest. The pointer allows changes even though the message is const, and this call does not
// recompute length_.
PIC_Message* VSIN_Message::GetPIC_Message() const
{
    if (!payload_) {
        return nullptr;
    }
    if (PIC_MessageIncluded* included = payload_->AsPIC_MessageIncluded()) {
        return included->GetPIC_Message();
    }
    if (PollPIC_Message* poll = payload_->AsPollPIC_Message()) {
        return poll->GetPIC_Message();
    }
    return nullptr;
}

// Zero stands for no payload, a payload type other than 0 or no PIC_Message, so callers cannot
// tell these cases from a PID that is itself zero.
uint16_t VSIN_Message::GetPID() const
{
    if (!payload_ || payload_->GetIncludedType() != 0) {
        return 0;
    }
    const PIC_Message* pic = GetPIC_Message();
    return pic != nullptr ? pic->GetPID() : 0;
}

// Follows the same rules as GetPID, with zero meaning that there are no actions to report.
uint16_t VSIN_Message::GetActions() const
{
    if (!payload_ || payload_->GetIncludedType() != 0) {
        return 0;
    }
    const PIC_Message* pic = GetPIC_Message();
    return pic != nullptr ? pic->GetActions() : 0;
}
