/*
 * Carries requests through engines and gathers their responses. A Transaction holds two parallel
 * lists, a response place being added with each request, and passes questions about the device up
 * to its origin. Translator::Process runs its stages in a fixed order: it turns the requests into
 * sub-transactions, has the engine from CreateEngine process them, takes in their answers and
 * repeats until a cycle yields no request. Then it stores the responses in the original
 * transaction. The handled set, cleared at the start, carries progress from one cycle to the next.
 */
#include "meterbridge/xl/XLTransaction.h"

#include <algorithm>

#include "meterbridge/xl/TranslatorTable.h"
#include "tools/utils/QOXmsg.h"

namespace XL
{

namespace
{

template <typename T>
void Reserve(std::vector<T>& list, size_t wanted)
{
    // Capacity 4 with 5 wanted reserves max(5, 8) = 8; capacity 0 with 1 wanted reserves 1.
    if (list.capacity() < wanted) {
        list.reserve(std::max<size_t>(wanted, 2 * list.capacity()));
    }
}

} // namespace

Request::~Request() = default;
Response::~Response() = default;

Transaction::Transaction(Transaction* origin) : origin_(origin)
{
}

Transaction::~Transaction()
{
    // The lists hold raw pointers that own a reference, so the releases are made by hand.
    // AddRequest refuses null, while a response place stays null until SetResponse fills it.
    for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
        (*it)->Release();
    }
    for (auto it = responses_.rbegin(); it != responses_.rend(); ++it) {
        if (*it != nullptr) {
            (*it)->Release();
        }
    }
}

uint16_t Transaction::DeviceID()
{
    if (!origin_) {
        throw QOXmsg("Device ID unavailable");
    }
    return origin_->DeviceID();
}

QOString Transaction::DeviceType()
{
    if (!origin_) {
        throw QOXmsg("Device Type unavailable");
    }
    return origin_->DeviceType();
}

uint16_t Transaction::ProtocolID()
{
    // TranslatorID is virtual, so a subclass that answers it itself also decides which protocol is
    // looked up.
    return GetTranslatorProtocolID(TranslatorID());
}

uint16_t Transaction::TranslatorID()
{
    if (!origin_) {
        throw QOXmsg("TranslatorID unavailable");
    }
    return origin_->TranslatorID();
}

QOString Transaction::TranslatorName()
{
    if (!origin_) {
        throw QOXmsg("TranslatorName unavailable");
    }
    return origin_->TranslatorName();
}

void Transaction::AddRequest(const IRefPtr<Request>& request)
{
    if (!request) {
        return;
    }
    // Room in both lists before either changes, so that a failed allocation leaves them
    // in step; grown by doubling, as room for one more would copy both every time.
    Reserve(requests_, requests_.size() + 1);
    Reserve(responses_, responses_.size() + 1);
    request->AddRef();
    requests_.push_back(request.Get());
    responses_.push_back(nullptr);
}

void Transaction::SetResponse(uint32_t index, const IRefPtr<Response>& response)
{
    if (index >= responses_.size()) {
        throw QOXmsg("Response index out of range");
    }
    // The new reference is taken before the old one is dropped: storing the same response again
    // could otherwise destroy it. A null response empties the place.
    if (response) {
        response->AddRef();
    }
    if (responses_[index] != nullptr) {
        responses_[index]->Release();
    }
    responses_[index] = response.Get();
}

void Transaction::MarkClosed()
{
    if (!requests_.empty()) {
        closed_ = 1;
    }
}

IRefPtr<Transaction> Transaction::Origin()
{
    Transaction* at = this;
    while (at->origin_) {
        at = at->origin_.Get();
    }
    return IRefPtr<Transaction>(at);
}

Request* Transaction::GetRequest(uint32_t index) const noexcept
{
    return index < requests_.size() ? requests_[index] : nullptr;
}

Response* Transaction::GetResponse(uint32_t index) const noexcept
{
    return index < responses_.size() ? responses_[index] : nullptr;
}

SerialTransaction::~SerialTransaction() = default;

uint32_t SerialTransaction::PacketParameter(uint32_t)
{
    return 0;
}

Engine::~Engine() = default;
Translator::~Translator() = default;

bool Translator::Process(const IRefPtr<Transaction>& transaction)
{
    // A stage that throws skips those after it, EndTransaction included.
    BeginTransaction(transaction);
    TranslateRequests(transaction);
    AfterRequests(transaction);
    TranslateResponses(transaction);
    EndTransaction(transaction);
    return true;
}

void Translator::BeginTransaction(const IRefPtr<Transaction>&)
{
    // The set compares addresses, so an entry left from an earlier transaction could match a new
    // request at the same address.
    handled_.clear();
}

void Translator::TranslateRequests(const IRefPtr<Transaction>& transaction)
{
    for (uint32_t cycle = 0; cycle < kMaxCycles; ++cycle) {
        IRefPtr<Transaction> sub;
        CreateSubTransaction(sub, transaction);
        for (uint32_t i = 0;; ++i) {
            // One step past the last request gives null, which also goes to TranslateRequest
            // unless it is marked handled, and then ends the cycle.
            Request* request = transaction->GetRequest(i);
            if (!IsRequestHandled(request)) {
                TranslateRequest(request, transaction, sub);
                if (sub->IsClosed()) {
                    break;
                }
            }
            if (request == nullptr) {
                break;
            }
        }
        // MarkClosed has no effect on an empty transaction, so a closed one does not end the
        // translation here.
        if (sub->RequestCount() == 0) {
            return;
        }
        IRefPtr<Engine> engine = CreateEngine(sub);
        engine->Process(sub);
        HandleSubResponses(sub, transaction);
    }
    throw QOXmsg(QOString("Too many translated requests for device with ID: ") +
                 QOString(std::to_string(transaction->DeviceID())));
}

void Translator::AfterRequests(const IRefPtr<Transaction>&)
{
}

void Translator::TranslateResponses(const IRefPtr<Transaction>& transaction)
{
    const uint32_t count = transaction->RequestCount();
    for (uint32_t i = 0; i < count; ++i) {
        IRefPtr<Response> response;
        GetResponse(response, transaction->GetRequest(i));
        if (response) {
            transaction->SetResponse(i, response);
        }
    }
}

void Translator::EndTransaction(const IRefPtr<Transaction>&)
{
}

void Translator::HandleSubResponses(const IRefPtr<Transaction>& sub, const IRefPtr<Transaction>&)
{
    const uint32_t count = sub->RequestCount();
    for (uint32_t i = 0; i < count; ++i) {
        if (Request* request = sub->GetRequest(i)) {
            // The response is null where the engine left none.
            AcceptSubResponse(request, sub->GetResponse(i));
        }
    }
}

bool Translator::IsRequestHandled(Request* request)
{
    return handled_.count(request) != 0;
}

void Translator::MarkRequestHandled(Request* request)
{
    handled_.insert(request);
}

} // namespace XL

namespace XLKYR
{

VSINTransaction::~VSINTransaction() = default;

} // namespace XLKYR
