/*
 * Connects the host's byte-buffer calls to the transaction engines. ProcessHostRequest parses the
 * request into a LegacyDLITransaction, runs the engine that CreateEngine picks and writes the
 * reply into the host's buffer. On the way down, LegacyDLIComm takes the packets of a serial
 * sub-transaction, finds the host transaction at the root of its chain and sends them through
 * Exchange, which calls the host back. DL_Info is the packet header in both directions.
 * AttachPlugin points the process's output streams at a log stream, and DetachPlugin moves them
 * off it before that stream is deleted.
 */
#include "meterbridge/xl/dli.h"

#include <com.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <string>

#include "meterbridge/maps/FileManager.h"
#include "meterbridge/maps/PluginOutput.h"
#include "meterbridge/xl/DeviceHooks.h"
#include "meterbridge/xl/KYRTranslator.h"
#include "meterbridge/xl/ScratchBuffer.h"
#include "meterbridge/xl/ScratchStream.h"
#include "meterbridge/xl/TranslatorTable.h"
#include "network/NOM.h"
#include "tools/utils/MemoryBlob.h"
#include "tools/utils/ReportCaught.h"
#include "tools/utils/StructuredException.h"
#include "tools/utils/SystemLog.h"

namespace
{

// Little-endian fields read in one run of N bytes: a field the stream could not fill
// whole keeps its value, as does every field after it.
template <size_t N>
class FieldRun
{
public:
    explicit FieldRun(std::istream& is)
    {
        is.read(reinterpret_cast<char*>(bytes_), N);
        got_ = static_cast<size_t>(is.gcount());
    }

    template <class T>
    bool Take(T& field)
    {
        // The position moves on even when the field is missing, so later fields fail too. With 3
        // bytes read, a two-byte field succeeds, the next two-byte one ends at 4 and fails, and a
        // one-byte field after it ends at 5 and fails although byte 2 was there.
        const size_t from = at_;
        at_ += sizeof(T);
        if (at_ > got_) {
            return false;
        }
        T value = 0;
        // From the highest byte down: bytes 34 12 give 0x12, then 0x1234.
        for (size_t i = sizeof(T); i-- > 0;) {
            value = static_cast<T>((value << 8) | bytes_[from + i]);
        }
        field = value;
        return true;
    }

private:
    uint8_t bytes_[N] = {};
    size_t got_ = 0;
    size_t at_ = 0;
};

// Writes as many bytes as T has and returns the position after them, so the field's type fixes its
// width in the packet: a 16-bit 0x1234 becomes 34 12.
template <class T>
uint8_t* PutLittle(uint8_t* at, T value)
{
    for (size_t i = 0; i < sizeof(T); ++i) {
        *at++ = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
    }
    return at;
}

// The header as written, with the payload length given.
void PutHeader(uint8_t (&bytes)[DL_Info::kHeaderSize], const DL_Info& info, uint16_t payloadLength)
{
    // The top bit marks the four-byte form of the address, which Read recognises. Address 0x12
    // goes out as 80 00 00 12, high byte first, unlike the fields after it.
    const uint32_t address = info.Address | 0x80000000u;
    uint8_t* at = bytes;
    for (int shift = 24; shift >= 0; shift -= 8) {
        *at++ = static_cast<uint8_t>(address >> shift);
    }
    // The order must stay that of the Take calls in DL_Info::Read.
    at = PutLittle(at, info.ProtocolID);
    at = PutLittle(at, info.TranslatorID);
    at = PutLittle(at, info.Status);
    at = PutLittle(at, info.Flags);
    at = PutLittle(at, info.Spare);
    at = PutLittle(at, info.HostFlags);
    at = PutLittle(at, info.PacketParameter);
    at = PutLittle(at, info.HostWord);
    at = PutLittle(at, info.HostShort);
    at = PutLittle(at, info.DeviceID);
    PutLittle(at, payloadLength);
}

// The host's numbers differ from the enum: a timeout is 2 there and 1 here. Values without a case,
// 1 among them, count as a bad packet.
XL::ResponseStatus StatusFromHost(uint32_t status)
{
    switch (status) {
    case 0:
        return XL::ResponseOkay;
    case 2:
        return XL::ResponseTimeout;
    case 3:
        return XL::ResponseSiteNotConnected;
    case 4:
        return XL::ResponseSiteNotResponding;
    default:
        return XL::ResponseBadPacket;
    }
}

uint32_t StatusToHost(XL::ResponseStatus status)
{
    switch (status) {
    case XL::ResponseOkay:
        return 0;
    case XL::ResponseTimeout:
        return 2;
    case XL::ResponseSiteNotConnected:
        return 3;
    case XL::ResponseSiteNotResponding:
        return 4;
    // ResponseNone lands here with ResponseBadPacket, so it would come back through StatusFromHost
    // as a bad packet.
    default:
        return 1;
    }
}

// Owned here from AttachPlugin to DetachPlugin. While std::cout and std::cerr use its buffer it
// must not be deleted.
COMStream* eventLogStream = nullptr;

void LogFailure(int priority, const QOString& text)
{
    WriteSystemLog(priority, GetDllName(), LogEventCode::Common, SLMessage("%s", text.Data()), "Unknown", "");
}

// The lines the host call's entries have always shown, one per kind of failure.
constexpr int kComErrorLine = 387;
constexpr int kStructuredLine = 398;
constexpr int kOtherLine = 403;
// A COM error is critical; a structured exception or any other is a warning.
constexpr CaughtStyle kCritical{};
constexpr CaughtStyle kWarning{.priority = LogPriority::Warning};

} // namespace

// ---------------------------------------------------------------------------------------

DL_Info::DL_InfoExec::DL_InfoExec() : QOXmsg("Bad Packet")
{
}
DL_Info::DL_InfoExec::~DL_InfoExec() = default;

DL_Info::DL_InfoExec* DL_Info::DL_InfoExec::Copy() const
{
    return new DL_InfoExec(*this);
}

// Exchange and WriteResponse start from such a copy, so header fields they do not set go out as
// the host sent them.
DL_Info::DL_Info(const DL_Info& other)
    : HostFlags(other.HostFlags), PacketParameter(other.PacketParameter), HostWord(other.HostWord),
      HostShort(other.HostShort), DeviceID(other.DeviceID), PayloadLength(other.PayloadLength), Address(other.Address),
      ProtocolID(other.ProtocolID), TranslatorID(other.TranslatorID), Status(other.Status), Flags(other.Flags),
      Spare(other.Spare), payload_(other.payload_)
{
}

DL_Info::~DL_Info() = default;

void DL_Info::SetPayload(const uint8_t* bytes, uint32_t length)
{
    PayloadLength = static_cast<uint16_t>(length);
    payload_.assign(bytes, bytes + PayloadLength);
}

void DL_Info::ClearPayload()
{
    payload_.clear();
    payload_.shrink_to_fit();
    PayloadLength = 0;
}

void DL_Info::Write(std::ostream& os) const
{
    uint8_t bytes[kHeaderSize];
    PutHeader(bytes, *this, PayloadLength);
    os.write(reinterpret_cast<const char*>(bytes), kHeaderSize);
    if (PayloadLength != 0 && !payload_.empty()) {
        os.write(reinterpret_cast<const char*>(payload_.data()), PayloadLength);
    }
}

// Strict reading, used for the host's request, throws on missing bytes or a non-zero status.
// Without it, as for the host's answers, what arrived is kept and the status is left for the
// caller to judge.
void DL_Info::Read(std::istream& is, bool strict)
{
    uint16_t first = 0;
    ReadBigEndian16(is, first);
    // A clear top bit means that these two bytes are the whole address. 00 12 gives 0x12; 80 01 00
    // 05 gives 1 << 16 | 5 = 0x10005.
    if ((first & 0x8000) != 0) {
        uint16_t second = 0;
        ReadBigEndian16(is, second);
        Address = (uint32_t{first & 0x7FFFu} << 16) | second;
    } else {
        Address = first;
    }
    FieldRun<10> head(is);
    bool whole = head.Take(ProtocolID);
    whole = head.Take(TranslatorID) && whole;
    whole = head.Take(Status) && whole;
    whole = head.Take(Flags) && whole;
    whole = head.Take(Spare) && whole;

    // Reset before the first throw and the second run, so that a short header leaves zeros here
    // and no values of an earlier read.
    ClearPayload();
    HostFlags = 0;
    PacketParameter = 0;
    HostWord = 0;
    HostShort = 0;
    DeviceID = 0;
    if (strict && (!whole || Status != 0)) {
        throw DL_InfoExec();
    }

    FieldRun<18> host(is);
    whole = host.Take(HostFlags) && whole;
    whole = host.Take(PacketParameter) && whole;
    whole = host.Take(HostWord) && whole;
    whole = host.Take(HostShort) && whole;
    whole = host.Take(DeviceID) && whole;
    uint16_t declared = 0;
    whole = host.Take(declared) && whole;
    if (strict && !whole) {
        throw DL_InfoExec();
    }
    PayloadLength = declared;
    if (declared != 0) {
        payload_.assign(declared, 0);
        // When not strict, a payload cut short keeps its declared length and ends in zeros: 6
        // bytes of a declared 10 leave the last 4 at zero.
        is.read(reinterpret_cast<char*>(payload_.data()), declared);
        if (strict && is.gcount() != declared) {
            ClearPayload();
            throw DL_InfoExec();
        }
    }
}

// ---------------------------------------------------------------------------------------

KYRMessage::KYRMessage(const VSIN_Header& header_, const NodeMessage& body) : header(header_), body_(body.Clone())
{
}

KYRMessage::~KYRMessage() = default;

void KYRMessage::ReadFrom(std::istream& is)
{
    uint32_t announced = 0;
    ReadLength(is, announced);
    ReadHeader(is);
    // The body is replaced once the new one is complete; a failure here leaves the old body beside
    // a header already overwritten.
    std::unique_ptr<NodeMessage> body = CreateNodeMessage(is);
    if (!body) {
        throw VSIN_MessageUndefined();
    }
    body_ = std::move(body);
}

void KYRMessage::WriteTo(std::ostream& os) const
{
    if (!body_) {
        throw VSIN_MessageUndefined();
    }
    // The length goes in front and is known only after writing, so the message is built aside; a
    // body that fails to write leaves os untouched.
    ScratchOutput part;
    WriteHeader(part.Stream());
    body_->Write(part.Stream());
    const uint64_t n = part.Size();
    // The length counts its own bytes. 100 bytes are announced as 102 in two bytes; 0x7FFE bytes
    // would give 0x8000, which collides with the marker bit, so four bytes are used: 0x8002 with
    // the top bit set, 80 00 80 02.
    if (n + 2 <= 0x7FFF) {
        WriteBigEndian16(os, static_cast<uint16_t>(n + 2));
    } else {
        if (n + 4 > 0x7FFFFFFF) {
            throw VSIN_Exception("Length too large");
        }
        WriteBigEndian32(os, static_cast<uint32_t>(n + 4) | 0x80000000u);
    }
    os.write(reinterpret_cast<const char*>(part.Data()), static_cast<std::streamsize>(n));
}

void KYRMessage::ReadHeader(std::istream& is)
{
    ReadBigEndian16(is, header.messageId);
    if (!ReadByte(is, header.flags)) {
        throw UnderflowStream();
    }
    header.source.Read(is);
    header.destination.Read(is);
    // With both flags set the two-byte form wins, as in WriteHeader. With neither, the password is
    // reset so that none remains from an earlier read.
    if ((header.flags & VSIN_Header::TwoBytePassword) != 0) {
        header.password.Read(is, 2);
    } else if ((header.flags & VSIN_Header::EightBytePassword) != 0) {
        header.password.Read(is, 8);
    } else {
        header.password = VSIN_Password();
    }
}

void KYRMessage::WriteHeader(std::ostream& os) const
{
    WriteBigEndian16(os, header.messageId);
    os.put(static_cast<char>(header.flags));
    header.source.Write(os);
    header.destination.Write(os);
    uint32_t count = 0;
    if ((header.flags & VSIN_Header::TwoBytePassword) != 0) {
        count = 2;
    } else if ((header.flags & VSIN_Header::EightBytePassword) != 0) {
        count = 8;
    }
    // The flags, not the password, decide how many bytes go out. A password of 3 bytes under the
    // eight-byte flag is followed by 5 zeros; a longer one is cut.
    uint8_t bytes[8] = {};
    std::memcpy(bytes, header.password.GetBytes(), std::min<uint32_t>(header.password.GetLength(), 8));
    os.write(reinterpret_cast<const char*>(bytes), count);
}

VSINMessage::~VSINMessage() = default;

void VSINMessage::ReadHeader(std::istream& is)
{
    header.Read(is);
}

void VSINMessage::WriteHeader(std::ostream& os) const
{
    header.Write(os);
}

// ---------------------------------------------------------------------------------------

LegacyDLITransaction::LegacyDLITransaction(std::istream& request, void* context, HostCallback callback,
                                           uint32_t replyCapacity)
    : context_(context), capacity_(replyCapacity), header_(std::make_unique<DL_Info>()), callback_(callback)
{
    header_->Read(request, true);
    {
        // The block ends the stream over the payload before ClearPayload frees those bytes. The
        // message becomes request 0, the one whose response WriteResponse sends.
        ScratchInput body(header_->Payload(), header_->PayloadLength);
        IRefPtr<VSINMessage> message(new VSINMessage());
        message->ReadFrom(body.Stream());
        AddRequest(IRefPtr<XL::Request>(new XLKYR::KYRRequest(message)));
    }
    header_->ClearPayload();
}

LegacyDLITransaction::~LegacyDLITransaction() = default;

uint16_t LegacyDLITransaction::DeviceID()
{
    return header_->DeviceID;
}

QOString LegacyDLITransaction::DeviceType()
{
    NOM* model = NOM::Instance();
    model->Refresh(false);
    NOMDevice device;
    // A device not found gets a second look after Refresh(true). If that fails too, nothing is
    // thrown and the type left in device is returned.
    if (!model->FindDevice(header_->DeviceID, device)) {
        model->Refresh(true);
        model->FindDevice(header_->DeviceID, device);
    }
    return device.Type;
}

uint16_t LegacyDLITransaction::ProtocolID()
{
    return header_->ProtocolID;
}

uint16_t LegacyDLITransaction::TranslatorID()
{
    return header_->TranslatorID;
}

QOString LegacyDLITransaction::TranslatorName()
{
    return GetTranslatorName(header_->TranslatorID);
}

// Wraps a packet in a header, passes it to the host's callback and unwraps the answer. A reply is
// wanted when both reply pointers are given; its buffer comes from new[] and belongs to the
// caller. When no answer came or its length exceeds the room given, both stay as the caller set
// them.
XL::ResponseStatus LegacyDLITransaction::Exchange(uint16_t deviceId, uint32_t packetParameter, uint16_t protocolId,
                                                  const uint8_t* packet, uint32_t length, uint8_t** reply,
                                                  uint32_t* replyLength, bool broadcast)
{
    DL_Info out(*header_);
    out.DeviceID = deviceId;
    const auto payloadLength = static_cast<uint16_t>(length);
    out.ProtocolID = protocolId;
    out.PacketParameter = packetParameter;
    if (broadcast) {
        out.Flags |= 0x04;
    }
    const bool wantsReply = reply != nullptr && replyLength != nullptr;
    if (wantsReply) {
        // The copied flags may carry this bit from the host's own request, so it is cleared here
        // as well as set below.
        out.Flags &= static_cast<uint8_t>(~0x01);
    } else {
        out.Flags |= 0x01;
    }
    // The payload is the packet's first 16-bit length of bytes, as the header says.
    const ScratchBuffer bytes(DL_Info::kHeaderSize + payloadLength);
    uint8_t header[DL_Info::kHeaderSize];
    PutHeader(header, out, payloadLength);
    std::memcpy(bytes.Data(), header, DL_Info::kHeaderSize);
    if (payloadLength != 0) {
        std::memcpy(bytes.Data() + DL_Info::kHeaderSize, packet, payloadLength);
    }

    const ScratchBuffer answer(capacity_);
    uint32_t answered = capacity_;
    if (callback_ != nullptr) {
        callback_(context_, bytes.Data(), DL_Info::kHeaderSize + payloadLength,
                  capacity_ == 0 ? nullptr : answer.Data(), &answered);
    } else {
        answered = 0;
    }
    if (!wantsReply) {
        return XL::ResponseNone;
    }
    if (answered == 0) {
        return XL::ResponseTimeout;
    }
    // The host may not claim more than it was given room for.
    if (answered > capacity_) {
        return XL::ResponseBadPacket;
    }
    ScratchInput in(answer.Data(), answered);
    DL_Info answerHeader;
    // Not strict: a non-zero status is the outcome to return, not a reason to throw.
    answerHeader.Read(in.Stream(), false);
    *replyLength = answerHeader.PayloadLength;
    *reply = new uint8_t[answerHeader.PayloadLength == 0 ? 1 : answerHeader.PayloadLength];
    // For an empty payload the caller gets a non-null one-byte buffer and length 0.
    if (answerHeader.PayloadLength != 0) {
        std::memcpy(*reply, answerHeader.Payload(), answerHeader.PayloadLength);
    }
    return StatusFromHost(answerHeader.Status);
}

void LegacyDLITransaction::WriteResponse(std::ostream& os)
{
    if ((header_->Flags & 0x01) != 0) {
        return;
    }
    auto* response = dynamic_cast<XLKYR::KYRResponse*>(GetResponse(0));
    if (response == nullptr || !response->message) {
        throw QOXmsg("Bogus response");
    }
    // Written aside first, as the header in front must state its length in 16 bits: 65535 bytes
    // pass, 65536 throw.
    ScratchOutput message;
    response->message->WriteTo(message.Stream());
    if (message.Size() > 0xFFFF) {
        throw QOXmsg("Reply too long for a host packet");
    }
    DL_Info reply(*header_);
    reply.HostFlags &= ~uint32_t{0x02};
    reply.PayloadLength = static_cast<uint16_t>(message.Size());
    reply.Status = StatusToHost(response->status);
    uint8_t header[DL_Info::kHeaderSize];
    PutHeader(header, reply, reply.PayloadLength);
    os.write(reinterpret_cast<const char*>(header), DL_Info::kHeaderSize);
    if (reply.PayloadLength != 0) {
        os.write(reinterpret_cast<const char*>(message.Data()), reply.PayloadLength);
    }
}

// ---------------------------------------------------------------------------------------

LegacyDLIComm::~LegacyDLIComm() = default;

bool LegacyDLIComm::Process(const IRefPtr<XL::Transaction>& transaction)
{
    auto* serial = dynamic_cast<XL::SerialTransaction*>(transaction.Get());
    if (serial == nullptr) {
        throw QOXmsg("Request not serializable");
    }
    IRefPtr<XL::Transaction> root = serial->Origin();
    auto* host = dynamic_cast<LegacyDLITransaction*>(root.Get());
    if (host == nullptr) {
        throw QOXmsg("Do not support transaction of unknown origin");
    }
    const uint32_t count = serial->PacketCount();
    // After a timeout or an unreachable site, later packets that want a reply are not sent but
    // decoded with the same status. If the first of three such packets times out, the other two
    // get ResponseTimeout without a host call. Broadcasts and replyless packets still go out, and
    // a bad packet does not stop the rest.
    XL::ResponseStatus failure = XL::ResponseOkay;
    bool failed = false;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* packet = nullptr;
        uint32_t length = 0;
        if (!serial->BuildPacket(i, packet, length)) {
            break;
        }
        // BuildPacket hands over the buffer; the holder frees it even when Exchange throws.
        std::unique_ptr<uint8_t[]> packetHolder(packet);
        if (serial->IsBroadcast()) {
            host->Exchange(serial->BroadcastDeviceID(), 0, serial->ProtocolID(), packet, length, nullptr, nullptr,
                           true);
            continue;
        }
        const bool wantsReply = !serial->IsReplyless(i);
        if (wantsReply && failed) {
            serial->DecodeResponse(i, failure, nullptr, 0);
            continue;
        }
        uint8_t* reply = nullptr;
        uint32_t replyLength = 0;
        const XL::ResponseStatus status = host->Exchange(
            serial->DeviceID(), serial->PacketParameter(i), serial->ProtocolID(), packet, length,
            wantsReply ? &reply : nullptr, wantsReply ? &replyLength : nullptr, false);
        // The reply is freed at the end of this pass, so DecodeResponse must copy what it wants to
        // keep.
        std::unique_ptr<uint8_t[]> replyHolder(reply);
        if (status == XL::ResponseTimeout || status == XL::ResponseSiteNotConnected ||
            status == XL::ResponseSiteNotResponding) {
            failure = status;
            failed = true;
        }
        if (wantsReply) {
            serial->DecodeResponse(i, status, reply, replyLength);
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------

void AttachPlugin(const void* addressInModule)
{
    std::streambuf* const out = std::cout.rdbuf();
    std::streambuf* const err = std::cerr.rdbuf();
    std::ostream* const echo = SystemLogEchoStream;
    const SystemLogFailureHandler hook = SystemLogFailureHook;
    try {
        eventLogStream = new COMStream("QELWirekeep.WirekeepWriteLogMsg");
        std::cout.rdbuf(eventLogStream->rdbuf());
        std::cerr.rdbuf(std::cout.rdbuf());
        SystemLogEchoStream = &std::cerr;
        SystemLogFailureHook = SystemLogWriteFailed;

        HMODULE module = nullptr;
        char path[256] = {};
        DWORD length = 0;
        // The flags find the module from an address inside it and leave its reference count alone,
        // so nothing has to be freed.
        if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               static_cast<LPCSTR>(addressInModule), &module)) {
            length = GetModuleFileNameA(module, path, sizeof(path));
        }
        // Length 0 means that one of the two calls failed. A path that does not fit is cut and its
        // length returned as 256, so a full buffer counts as failure too.
        if (length == 0 || length >= sizeof(path)) {
            throw QOXmsg("Cannot find DLL name");
        }
        const char* slash = std::strrchr(path, '/');
        SetDllName(slash != nullptr ? slash + 1 : path);
        MixinRegisteredBlob::SetCheckOwnership(false);
    } catch (...) {
        // A library that failed to attach leaves the host's streams as they were.
        std::cout.rdbuf(out);
        std::cerr.rdbuf(err);
        SystemLogEchoStream = echo;
        SystemLogFailureHook = hook;
        delete eventLogStream;
        eventLogStream = nullptr;
        throw;
    }
}

void DetachPlugin() noexcept
{
    try {
        // The save threads end before the library's code goes away; what they hold
        // queued is saved first.
        if (XLKYR::GetDeviceHooks().stopBackgroundSaves != nullptr) {
            XLKYR::GetDeviceHooks().stopBackgroundSaves();
        }
        // Lives as long as the process: the host's streams may still point here.
        static NullStream* discard = new NullStream();
        // The streams leave the log stream's buffer before it is deleted below.
        std::cout.rdbuf(discard->rdbuf());
        std::cerr.rdbuf(std::cout.rdbuf());
        if (eventLogStream != nullptr) {
            eventLogStream->flush();
            delete eventLogStream;
            eventLogStream = nullptr;
        }
    } catch (...) {
        // The host's unload must go on; output not yet flushed is lost with the library.
    }
}

// True means that the engine succeeded and that the reply, if the host gave a place for it,
// fitted. Exceptions end here as false and do not cross into the host. *responseLength is the
// buffer's size on entry and the reply's length after success.
bool ProcessHostRequest(void* context, const uint8_t* request, int32_t requestLength, uint8_t* response,
                        uint32_t* responseLength, HostCallback callback)
{
    try {
        if (request == nullptr || requestLength < 0) {
            throw DL_Info::DL_InfoExec();
        }
        ScratchInput in(request, static_cast<size_t>(requestLength));
        IRefPtr<LegacyDLITransaction> transaction(
            new LegacyDLITransaction(in.Stream(), context, callback, responseLength != nullptr ? *responseLength : 0));
        IRefPtr<XL::Engine> engine = CreateEngine(transaction);
        if (!engine->Process(transaction)) {
            return false;
        }
        if (response != nullptr && responseLength != nullptr) {
            ScratchOutput out;
            transaction->WriteResponse(out.Stream());
            // What fits is in the host's buffer even when the rest does not.
            const size_t written = std::min<size_t>(out.Size(), *responseLength);
            if (written != 0) {
                std::memcpy(response, out.Data(), written);
            }
            // A reply of 300 bytes for a buffer of 256 leaves 256 bytes copied, *responseLength
            // unchanged and the result false.
            if (written < out.Size()) {
                throw QOXmsg("Reply larger than the host's response buffer");
            }
            *responseLength = static_cast<uint32_t>(written);
        }
        return true;
    } catch (const _com_error& error) {
        ReportCaught(GetDllName(), ComErrorText(error).Data(), "dli", kComErrorLine, kCritical);
    } catch (const QOXmsg& error) {
        // A device's file that keeps failing is said once a minute, not per call.
        const auto* repeated = dynamic_cast<const RepeatedFailure*>(&error);
        if (repeated == nullptr || !repeated->Quiet()) {
            LogFailure(LogPriority::Warning, error.Text());
        }
    } catch (const se_error& error) {
        const char* description = error.Description();
        ReportCaught(GetDllName(), description != nullptr ? description : "", "dli", kStructuredLine, kWarning);
    } catch (...) {
        ReportCaught(GetDllName(), "Unknown exception", "dli", kOtherLine, kWarning);
    }
    return false;
}
