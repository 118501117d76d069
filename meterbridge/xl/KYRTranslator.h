// Translation of node messages: requests sorted by the kind of message they carry,
// programs decoded into statements that the device translators turn into device
// reads cycle by cycle, then executed into the reply; statements on the device's
// tree go through the method invoker.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kyr/typescpp/PICType.h"
#include "kyr/typescpp/picstmt.h"
#include "meterbridge/maps/TranslationTree.h"
#include "meterbridge/xl/KYRMethodInvoker.h"
#include "meterbridge/xl/XLTransaction.h"
#include "meterbridge/xl/dli.h"
#include "tools/utils/MemoryBlob.h"
#include "tools/utils/QOXmsg.h"

namespace Diagnostic
{
class Trace;
}

namespace XLKYR
{

// A failure of one statement, with its exception code.
class MappedKYRException : public QOXmsg
{
public:
    MappedKYRException(uint32_t code, const QOString& text) : QOXmsg(text), code_(code) {}
    ~MappedKYRException() override;
    uint32_t Code() const noexcept { return code_; }

private:
    uint32_t code_;
};

class KYRRequest : public XL::Request
{
public:
    explicit KYRRequest(const IRefPtr<KYRMessage>& message_) : message(message_) {}
    ~KYRRequest() override;

    IRefPtr<KYRMessage> message;
};

class KYRResponse : public XL::Response
{
public:
    explicit KYRResponse(const IRefPtr<KYRMessage>& message_) : message(message_) {}
    ~KYRResponse() override;

    IRefPtr<KYRMessage> message;
};

// Sets the PIC reply status of the body from a response status.
void SetReplyStatus(NodeMessage& body, XL::ResponseStatus status);

class Translator : public XL::Translator
{
public:
    ~Translator() override;

    void TranslateRequest(XL::Request* request, const IRefPtr<XL::Transaction>& origin,
                          IRefPtr<XL::Transaction>& sub) override;
    void GetResponse(IRefPtr<XL::Response>& response, XL::Request* request) override;
    virtual void TranslateMessageRequest(KYRRequest* request, const IRefPtr<XL::Transaction>& origin,
                                         IRefPtr<XL::Transaction>& sub);
    virtual void TranslatePasswordRequest(KYRRequest* request, const IRefPtr<XL::Transaction>& origin,
                                          IRefPtr<XL::Transaction>& sub);
    virtual void TranslateTimeRequest(KYRRequest* request, const IRefPtr<XL::Transaction>& origin,
                                      IRefPtr<XL::Transaction>& sub);
    virtual void TranslateNullRequest(const IRefPtr<XL::Transaction>& origin, IRefPtr<XL::Transaction>& sub);
    virtual IRefPtr<XL::Response> MakeResponse(const VSIN_Header& header, const NodeMessage& body,
                                               XL::ResponseStatus status);
    virtual IRefPtr<XL::Response> ExecuteProgram(KYRRequest* request);
    virtual IRefPtr<XL::Response> MakePasswordReply(KYRRequest* request);
    virtual Diagnostic::Trace& GetTrace();
};

// One request's program in an arena of its own.
struct StatementList
{
    StatementList();
    ~StatementList();
    StatementList(const StatementList&) = delete;
    StatementList& operator=(const StatementList&) = delete;

    std::unique_ptr<RegisteredMemoryBlob> arena;
    Program* program = nullptr;
    std::vector<Statement*> statements;
};

class KYRProgramTranslator : public Translator
{
public:
    // The result buffer of one program.
    static constexpr uint32_t kResultBufferSize = 65536;

    ~KYRProgramTranslator() override;

    void BeginTransaction(const IRefPtr<XL::Transaction>& transaction) override;
    void TranslateRequest(XL::Request* request, const IRefPtr<XL::Transaction>& origin,
                          IRefPtr<XL::Transaction>& sub) override;
    void TranslateMessageRequest(KYRRequest* request, const IRefPtr<XL::Transaction>& origin,
                                 IRefPtr<XL::Transaction>& sub) override;
    IRefPtr<XL::Response> ExecuteProgram(KYRRequest* request) override;
    // True when the statement needs nothing more.
    virtual bool TranslateRead(uint32_t handle, uint32_t method, PICType* argument,
                               const IRefPtr<XL::Transaction>& origin, IRefPtr<XL::Transaction>& sub) = 0;
    virtual PICType* ExecuteInvocation(uint32_t handle, uint32_t method, PICType* argument) = 0;
    // Statements are translated in a cycle only when it returns true.
    virtual bool RefreshCache(const IRefPtr<XL::Transaction>& origin, IRefPtr<XL::Transaction>& sub);

    // Never null.
    PICType* RunStatement(uint32_t handle, uint32_t method, PICType* argument);
    Program* ParseProgram(NodeMessage& body, StatementList& list);

protected:
    XL::ResponseStatus ErrorStatus() const noexcept { return static_cast<XL::ResponseStatus>(errorStatus_); }
    void SetErrorStatus(XL::ResponseStatus status) noexcept { errorStatus_ = status; }

private:
    std::unordered_map<XL::Request*, std::unique_ptr<StatementList>> programs_;
    std::unordered_set<Statement*> completed_;
    uint32_t errorStatus_ = 0;
};

class TreeTranslator : public KYRProgramTranslator, public KYRMethodInvoker
{
public:
    ~TreeTranslator() override;

    PICType* ExecuteInvocation(uint32_t handle, uint32_t method, PICType* argument) override;
    virtual IRefPtr<TranslationTree> GetTree() = 0;
    virtual PICType* TranslateInvocation(uint32_t handle, uint32_t method, PICType* argument) = 0;
    virtual PICType* InvokeMethod(uint32_t handle, uint32_t method, PICType* argument);
};

} // namespace XLKYR
