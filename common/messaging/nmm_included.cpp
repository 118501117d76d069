#include "messaging/nmm_included.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iomanip>

#include <windows.h>

#include "tools/utils/TimeConversion.h"

namespace
{

constexpr const char* kMesg = "nmm_mesg";

void ReadTypeByte(std::istream& is, uint8_t& type, int line)
{
    if (!ReadByte(is, type)) {
        ThrowWithDiagnostic<UnderflowStream>(kMesg, line);
    }
}

void PrintType(std::ostream& os, uint8_t type)
{
    os << " type: " << std::hex << std::setw(2) << static_cast<unsigned>(type);
}

// A byte the format reads without a test for short input: missing means 0.
uint8_t ByteOrZero(std::istream& is)
{
    uint8_t value = 0;
    return ReadByte(is, value) ? value : 0;
}

// Seconds since 1970 of a UTC calendar time; the field is 32 bits, so all ones for
// what does not fit (before 1970, from 2106-02-07 06:28:15 on).
uint32_t SecondsSince1970(const SYSTEMTIME& t)
{
    std::tm fields{};
    fields.tm_year = t.wYear - 1900;
    fields.tm_mon = t.wMonth - 1;
    fields.tm_mday = t.wDay;
    fields.tm_hour = t.wHour;
    fields.tm_min = t.wMinute;
    fields.tm_sec = t.wSecond;
    const int64_t seconds = TimeFromUtcFields(&fields);
    return seconds < 0 || seconds > int64_t(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(seconds);
}

} // namespace

// ---------------------------------------------------------------------------------------

TimeMessageIncluded::TimeMessageIncluded() : NodeMessage(1)
{
}
TimeMessageIncluded::~TimeMessageIncluded() = default;

std::unique_ptr<NodeMessage> TimeMessageIncluded::Clone() const
{
    return std::make_unique<TimeMessageIncluded>(*this);
}

void TimeMessageIncluded::Write(std::ostream& os) const
{
    NodeMessage::Write(os);
    os.put(static_cast<char>(type_));
}

void TimeMessageIncluded::Print(std::ostream& os, bool) const
{
    PrintType(os, type_);
}

void TimeMessageIncluded::Read(std::istream& is)
{
    NodeMessage::Read(is);
    ReadTypeByte(is, type_, __LINE__);
}

// ---------------------------------------------------------------------------------------

TimeMessageIncludedFull::TimeMessageIncludedFull() : NodeMessage(1)
{
    SetCurrentTime();
}

TimeMessageIncludedFull::TimeMessageIncludedFull(uint32_t seconds, uint32_t microseconds)
    : NodeMessage(1), seconds_(seconds), microseconds_(microseconds)
{
}

TimeMessageIncludedFull::~TimeMessageIncludedFull() = default;

std::unique_ptr<NodeMessage> TimeMessageIncludedFull::Clone() const
{
    return std::make_unique<TimeMessageIncludedFull>(*this);
}

void TimeMessageIncludedFull::SetCurrentTime()
{
    SYSTEMTIME now{};
    GetSystemTime(&now);
    seconds_ = SecondsSince1970(now);
    microseconds_ = static_cast<uint32_t>(now.wMilliseconds) * 1000;
}

void TimeMessageIncludedFull::Write(std::ostream& os) const
{
    NodeMessage::Write(os);
    os.put(static_cast<char>(type_));
    WriteBigEndian32(os, seconds_);
    WriteBigEndian32(os, microseconds_);
}

void TimeMessageIncludedFull::Print(std::ostream& os, bool) const
{
    PrintType(os, type_);
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t when = static_cast<std::time_t>(seconds_);
    std::tm local{};
    char text[64] = "??? ??? ?? ??:??:?? ????\n";
    if (localtime_r(&when, &local) != nullptr) {
        // The asctime form, its newline kept.
        std::snprintf(text, sizeof text, "%.3s %.3s%3d %.2d:%.2d:%.2d %d\n", days[(local.tm_wday % 7 + 7) % 7],
                      months[(local.tm_mon % 12 + 12) % 12], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                      1900 + local.tm_year);
    }
    os << text << std::dec << std::setw(6) << std::setfill('0') << microseconds_ << std::endl;
}

void TimeMessageIncludedFull::Read(std::istream& is)
{
    NodeMessage::Read(is);
    ReadTypeByte(is, type_, __LINE__);
    ReadBigEndian32(is, seconds_);
    ReadBigEndian32(is, microseconds_);
}

// ---------------------------------------------------------------------------------------

ClearPIC_Messages::ClearPIC_Messages() : NodeMessage(1)
{
}
ClearPIC_Messages::~ClearPIC_Messages() = default;

std::unique_ptr<NodeMessage> ClearPIC_Messages::Clone() const
{
    return std::make_unique<ClearPIC_Messages>(*this);
}

void ClearPIC_Messages::Write(std::ostream& os) const
{
    NodeMessage::Write(os);
    os.put(static_cast<char>(type_));
    address_.Write(os);
}

void ClearPIC_Messages::Print(std::ostream& os, bool) const
{
    PrintType(os, type_);
    address_.Print(os);
}

void ClearPIC_Messages::Read(std::istream& is)
{
    NodeMessage::Read(is);
    ReadTypeByte(is, type_, __LINE__);
    address_.Read(is);
}

// ---------------------------------------------------------------------------------------

XLUseChannelMessage::XLUseChannelMessage() : NodeMessage(1)
{
}
XLUseChannelMessage::~XLUseChannelMessage() = default;

std::unique_ptr<NodeMessage> XLUseChannelMessage::Clone() const
{
    return std::make_unique<XLUseChannelMessage>(*this);
}

void XLUseChannelMessage::Write(std::ostream& os) const
{
    NodeMessage::Write(os);
    os.put(static_cast<char>(type_));
}

void XLUseChannelMessage::Print(std::ostream& os, bool) const
{
    PrintType(os, type_);
}

void XLUseChannelMessage::Read(std::istream& is)
{
    NodeMessage::Read(is);
    ReadTypeByte(is, type_, __LINE__);
}

// ---------------------------------------------------------------------------------------

BufferPacketIncluded::BufferPacketIncluded(uint8_t type, const char* title) : NodeMessage(1), title_(title), type_(type)
{
}

BufferPacketIncluded::~BufferPacketIncluded() = default;

void BufferPacketIncluded::Write(std::ostream& os) const
{
    NodeMessage::Write(os);
    os.put(static_cast<char>(type_));
    WriteBigEndian32(os, bufferLength_);
    os.write(reinterpret_cast<const char*>(buffer_.data()), bufferLength_);
}

void BufferPacketIncluded::Print(std::ostream& os, bool dump) const
{
    os << title_ << bufferLength_ << "\n";
    if (dump) {
        os.write(reinterpret_cast<const char*>(buffer_.data()), bufferLength_);
        os << "\n";
    }
}

void BufferPacketIncluded::Read(std::istream& is)
{
    NodeMessage::Read(is);
    ReadTypeByte(is, type_, __LINE__);
    bufferLength_ = 0;
    buffer_.clear();
    length_ = 6;
    uint32_t n = 0;
    ReadBigEndian32(is, n);
    ReadByteRun(is, n, buffer_);
    bufferLength_ = n;
    length_ = 6 + n;
}

VerbatimIncluded::VerbatimIncluded() : BufferPacketIncluded(NMm_Verbatim, "\nVERBATIM PACKET\tBUFFERLEN: ")
{
}
VerbatimIncluded::~VerbatimIncluded() = default;

std::unique_ptr<NodeMessage> VerbatimIncluded::Clone() const
{
    return std::make_unique<VerbatimIncluded>(*this);
}

BufferIncluded::BufferIncluded() : BufferPacketIncluded(NMm_UpgradeBuffer, "\nUPGRADE PACKET\tBUFFERLEN: ")
{
}
BufferIncluded::~BufferIncluded() = default;

std::unique_ptr<NodeMessage> BufferIncluded::Clone() const
{
    return std::make_unique<BufferIncluded>(*this);
}

// ---------------------------------------------------------------------------------------

CTTPIncluded::CTTPIncluded() : NodeMessage(1)
{
}
CTTPIncluded::~CTTPIncluded() = default;

std::unique_ptr<NodeMessage> CTTPIncluded::Clone() const
{
    return std::make_unique<CTTPIncluded>(*this);
}

void CTTPIncluded::Write(std::ostream& os) const
{
    NodeMessage::Write(os);
    os.put(static_cast<char>(type_));
    os.write(reinterpret_cast<const char*>(packet_.data()), static_cast<std::streamsize>(packet_.size()));
}

void CTTPIncluded::Print(std::ostream& os, bool dump) const
{
    os << "\nCTTP PACKET\tBUFFERLEN: " << packetLength_ << "\n";
    if (dump) {
        os.write(reinterpret_cast<const char*>(packet_.data()), static_cast<std::streamsize>(packet_.size()));
        os << "\n";
    }
}

void CTTPIncluded::Read(std::istream& is)
{
    NodeMessage::Read(is);
    ReadTypeByte(is, type_, __LINE__);
    packetLength_ = 0;
    packet_.clear();
    length_ = 2;
    uint16_t n = 0;
    ReadBigEndian16(is, n);
    // The packet would end inside its own length field.
    if (n < 2) {
        throw UnderflowStream();
    }
    std::vector<uint8_t> rest;
    ReadByteRun(is, n - 2u, rest);
    packet_.reserve(n);
    packet_.push_back(static_cast<uint8_t>(n >> 8));
    packet_.push_back(static_cast<uint8_t>(n));
    packet_.insert(packet_.end(), rest.begin(), rest.end());
    packetLength_ = n;
    length_ = 2u + n;
}

// ---------------------------------------------------------------------------------------

ChangePasswordMessage::ChangePasswordMessage() : NodeMessage(1)
{
}
ChangePasswordMessage::~ChangePasswordMessage() = default;

std::unique_ptr<NodeMessage> ChangePasswordMessage::Clone() const
{
    return std::make_unique<ChangePasswordMessage>(*this);
}

void ChangePasswordMessage::Write(std::ostream& os) const
{
    NodeMessage::Write(os);
    os.put(static_cast<char>(NMm_ChangePassword));
    os.put(static_cast<char>(flags_));
    password_.Write(os);
}

void ChangePasswordMessage::Print(std::ostream& os, bool) const
{
    if ((flags_ & GoodPassword) == 0) {
        os << " bad";
    }
    os << " " << password_.GetLength() << "BytePasswd"
       << "\n";
}

void ChangePasswordMessage::Read(std::istream& is)
{
    NodeMessage::Read(is);
    uint8_t type = 0;
    if (!ReadByte(is, type) || type != NMm_ChangePassword) {
        throw VSIN_Exception("Unexpected message type");
    }
    flags_ = ByteOrZero(is);
    password_ = VSIN_Password();
    if ((flags_ & 0x02) != 0) {
        password_.Read(is, 2);
    } else if ((flags_ & 0x04) != 0) {
        password_.Read(is, 8);
    }
}

// ---------------------------------------------------------------------------------------

namespace
{

// How many system responses are being read on this thread, one inside the other.
thread_local int systemResponseDepth = 0;

class NestingGuard
{
public:
    NestingGuard() { ++systemResponseDepth; }
    ~NestingGuard() { --systemResponseDepth; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;
};

} // namespace

SystemResponse::SystemResponse() : NodeMessage(1)
{
}

SystemResponse::SystemResponse(const SystemResponse& other)
    : NodeMessage(other), status_(other.status_), nested_(other.nested_ ? other.nested_->Clone() : nullptr)
{
}

SystemResponse::~SystemResponse() = default;

std::unique_ptr<NodeMessage> SystemResponse::Clone() const
{
    return std::make_unique<SystemResponse>(*this);
}

uint32_t SystemResponse::GetLength() const
{
    return 4 + (nested_ ? nested_->GetLength() : 0);
}

void SystemResponse::Write(std::ostream& os) const
{
    NodeMessage::Write(os);
    os.put(static_cast<char>(NMm_SystemResponse));
    os.put(static_cast<char>(status_));
    os.put(static_cast<char>(nested_ ? 0xFF : 0));
    if (nested_) {
        nested_->Write(os);
    }
}

void SystemResponse::Print(std::ostream& os, bool) const
{
    PrintPicStatus(os, status_);
    os << " Original(";
    if (nested_) {
        nested_->Print(os, false);
    } else {
        os << "<null>";
    }
    os << "\n";
}

void SystemResponse::Read(std::istream& is)
{
    NodeMessage::Read(is);
    uint8_t type = 0;
    if (!ReadByte(is, type) || type != NMm_SystemResponse) {
        throw VSIN_Exception("Unexpected message type");
    }
    nested_.reset();
    status_ = ByteOrZero(is);
    const uint8_t marker = ByteOrZero(is);
    if (marker == 0) {
        return;
    }
    // Each level costs stack; input may not choose how deep.
    if (systemResponseDepth >= MaxNesting) {
        throw VSIN_MessageUndefined();
    }
    NestingGuard guard;
    nested_ = CreateNodeMessage(is);
}
