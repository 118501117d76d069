// The host boundary: the packet header of every packet between host and plug-in, the
// node message in its payload, the host's request as a transaction, the host link
// that sends serial sub-transactions through the host callback, and the body of the
// exported Process with the library's attach and detach.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <vector>

#include "messaging/nmm_base.h"
#include "messaging/nmm_mesg.h"
#include "meterbridge/xl/XLTransaction.h"
#include "tools/utils/QOString.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/RefBase.h"

// (context, packet, packet length, reply buffer or null, in: capacity / out: reply length)
extern "C" typedef void (*HostCallback)(void* context, const uint8_t* packet, uint32_t length, uint8_t* reply,
                                        uint32_t* replyLength);

class DL_Info
{
public:
    class DL_InfoExec : public QOXmsg
    {
    public:
        DL_InfoExec();
        ~DL_InfoExec() override;
        virtual DL_InfoExec* Copy() const;
    };

    // Bytes before the payload as written (the 4-byte address form).
    static constexpr uint32_t kHeaderSize = 32;

    DL_Info() = default;
    DL_Info(const DL_Info& other);
    DL_Info& operator=(const DL_Info&) = delete;
    virtual ~DL_Info();

    void Write(std::ostream& os) const;
    // Strict (requests): a non-zero Status, or a header or payload shorter than it
    // declares, throws DL_InfoExec. Otherwise fields the stream no longer reaches keep
    // their values and a short payload keeps zeros. A cut address throws
    // UnderflowStream either way.
    void Read(std::istream& is, bool strict);

    const uint8_t* Payload() const noexcept { return payload_.empty() ? nullptr : payload_.data(); }
    // PayloadLength follows (its low 16 bits).
    void SetPayload(const uint8_t* bytes, uint32_t length);
    void ClearPayload();

    uint32_t HostFlags = 0;
    uint32_t PacketParameter = 0;
    uint32_t HostWord = 0;
    uint16_t HostShort = 0;
    uint16_t DeviceID = 0;
    uint16_t PayloadLength = 0;
    uint32_t Address = 0;
    uint16_t ProtocolID = 0;
    uint16_t TranslatorID = 0;
    uint32_t Status = 2;
    uint8_t Flags = 0;
    uint8_t Spare = 0;

private:
    std::vector<uint8_t> payload_;
};

// A node message in its framing: length prefix, header, body.
class KYRMessage : public RefBase
{
public:
    KYRMessage() = default;
    // Keeps a clone of the body.
    KYRMessage(const VSIN_Header& header, const NodeMessage& body);
    ~KYRMessage() override;

    // Replaces header and body. A body the factory does not know throws
    // VSIN_MessageUndefined.
    void ReadFrom(std::istream& is);
    // VSIN_MessageUndefined without a body.
    void WriteTo(std::ostream& os) const;
    virtual void ReadHeader(std::istream& is);
    virtual void WriteHeader(std::ostream& os) const;

    VSIN_Password GetPassword() const { return header.password; }
    NodeMessage* Body() const noexcept { return body_.get(); }
    void SetBody(std::unique_ptr<NodeMessage> body) { body_ = std::move(body); }

    VSIN_Header header;

private:
    std::unique_ptr<NodeMessage> body_;
};

class VSINMessage : public KYRMessage
{
public:
    using KYRMessage::KYRMessage;
    ~VSINMessage() override;

    void ReadHeader(std::istream& is) override;
    void WriteHeader(std::ostream& os) const override;
};

class LegacyDLITransaction : public XLKYR::VSINTransaction
{
public:
    // Reads the request strictly; the header keeps no payload afterwards.
    LegacyDLITransaction(std::istream& request, void* context, HostCallback callback, uint32_t replyCapacity);
    ~LegacyDLITransaction() override;

    uint16_t DeviceID() override;
    QOString DeviceType() override;
    uint16_t ProtocolID() override;
    uint16_t TranslatorID() override;
    QOString TranslatorName() override;

    // Null reply pointers: no reply wanted. A reply buffer (new[]) goes to the caller.
    XL::ResponseStatus Exchange(uint16_t deviceId, uint32_t packetParameter, uint16_t protocolId, const uint8_t* packet,
                                uint32_t length, uint8_t** reply, uint32_t* replyLength, bool broadcast);
    void WriteResponse(std::ostream& os);

    const DL_Info& RequestHeader() const noexcept { return *header_; }

private:
    void* context_;
    uint32_t capacity_;
    std::unique_ptr<DL_Info> header_;
    HostCallback callback_;
};

class LegacyDLIComm : public XL::Engine
{
public:
    ~LegacyDLIComm() override;
    bool Process(const IRefPtr<XL::Transaction>& transaction) override;
};

void SetDllName(const QOString& name);
QOString GetDllName();

// The library's load step: event-log stream, standard streams, system-log writer and
// the upper-cased file name of the module that holds addressInModule. Throws.
void AttachPlugin(const void* addressInModule);
// The unload step; never throws.
void DetachPlugin() noexcept;

// The body of the exported Process.
bool ProcessHostRequest(void* context, const uint8_t* request, int32_t requestLength, uint8_t* response,
                        uint32_t* responseLength, HostCallback callback);
