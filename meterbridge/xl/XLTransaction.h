// The plug-in's work frame: transactions of requests, each with a place for its
// response, handed to engines; translators turn theirs, cycle by cycle, into
// sub-transactions for other engines.
#pragma once

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "tools/utils/QOString.h"
#include "tools/utils/RefBase.h"

namespace XL
{

enum ResponseStatus : uint32_t
{
    ResponseOkay = 0,
    ResponseTimeout = 1,
    ResponseBadPacket = 2,
    ResponseSiteNotConnected = 3,
    ResponseSiteNotResponding = 4,
    ResponseNone = 5
};

class Request : public RefBase
{
public:
    ~Request() override;
};

class Response : public RefBase
{
public:
    ~Response() override;

    ResponseStatus status = ResponseBadPacket;
};

class Transaction : public RefBase
{
public:
    explicit Transaction(Transaction* origin = nullptr);
    ~Transaction() override;

    // Forward to the origin; without one they throw.
    virtual uint16_t DeviceID();
    virtual QOString DeviceType();
    // The translator table's protocol of TranslatorID, 0 when unknown.
    virtual uint16_t ProtocolID();
    virtual uint16_t TranslatorID();
    virtual QOString TranslatorName();
    // Null is ignored.
    virtual void AddRequest(const IRefPtr<Request>& request);
    virtual void SetResponse(uint32_t index, const IRefPtr<Response>& response);

    // Only a transaction holding a request closes.
    void MarkClosed();
    bool IsClosed() const noexcept { return closed_ != 0; }
    // The transaction without origin at the end of the chain.
    IRefPtr<Transaction> Origin();
    Transaction* DirectOrigin() const noexcept { return origin_.Get(); }

    uint32_t RequestCount() const noexcept { return static_cast<uint32_t>(requests_.size()); }
    uint32_t ResponseCount() const noexcept { return static_cast<uint32_t>(responses_.size()); }
    // Null at or past the count.
    Request* GetRequest(uint32_t index) const noexcept;
    Response* GetResponse(uint32_t index) const noexcept;

private:
    uint8_t closed_ = 0;
    std::vector<Request*> requests_;
    std::vector<Response*> responses_;
    IRefPtr<Transaction> origin_;
};

// Requests that travel as numbered byte packets.
class SerialTransaction : public Transaction
{
public:
    using Transaction::Transaction;
    ~SerialTransaction() override;

    // A new buffer (new[]) that the caller frees; false: no packet.
    virtual bool BuildPacket(uint32_t index, uint8_t*& bytes, uint32_t& length) = 0;
    virtual void DecodeResponse(uint32_t index, ResponseStatus status, const uint8_t* reply, uint32_t length) = 0;
    virtual uint32_t PacketCount() = 0;
    virtual bool IsSerializable() = 0;
    virtual bool IsBroadcast() = 0;
    virtual bool IsReplyless(uint32_t index) = 0;
    virtual uint32_t PacketParameter(uint32_t index);
    virtual uint16_t BroadcastDeviceID() = 0;
};

class Engine : public RefBase
{
public:
    ~Engine() override;
    virtual bool Process(const IRefPtr<Transaction>& transaction) = 0;
};

class Translator : public Engine
{
public:
    // A translation that does not settle within this many cycles fails.
    static constexpr uint32_t kMaxCycles = 10000;

    ~Translator() override;

    bool Process(const IRefPtr<Transaction>& transaction) override;
    virtual void BeginTransaction(const IRefPtr<Transaction>& transaction);
    virtual void TranslateRequests(const IRefPtr<Transaction>& transaction);
    virtual void AfterRequests(const IRefPtr<Transaction>& transaction);
    virtual void TranslateResponses(const IRefPtr<Transaction>& transaction);
    virtual void EndTransaction(const IRefPtr<Transaction>& transaction);
    virtual void CreateSubTransaction(IRefPtr<Transaction>& sub, const IRefPtr<Transaction>& origin) = 0;
    virtual void TranslateRequest(Request* request, const IRefPtr<Transaction>& origin, IRefPtr<Transaction>& sub) = 0;
    virtual void HandleSubResponses(const IRefPtr<Transaction>& sub, const IRefPtr<Transaction>& origin);
    virtual void AcceptSubResponse(Request* request, Response* response) = 0;
    virtual void GetResponse(IRefPtr<Response>& response, Request* request) = 0;
    virtual bool IsRequestHandled(Request* request);
    virtual void MarkRequestHandled(Request* request);

protected:
    void ClearHandled() { handled_.clear(); }

private:
    std::unordered_set<Request*> handled_;
};

} // namespace XL

namespace XLKYR
{

// A transaction whose requests are node messages.
class VSINTransaction : public XL::Transaction
{
public:
    using XL::Transaction::Transaction;
    ~VSINTransaction() override;
};

} // namespace XLKYR
