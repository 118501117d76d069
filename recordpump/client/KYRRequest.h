// One batch of statements to one node, sent and answered as a unit. Its views hear
// when the answer starts, ends, fails or cannot be sent; each result goes to the
// statement that asked for it. Remote requests send a program, local ones answer
// from the server's own objects.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "nodes/kyrpgm.h"
#include "nodes/ptmodel.h"
#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/MemoryBlob.h"
#include "tools/utils/QOString.h"
#include "tools/utils/RefBase.h"

// Request status codes, also a node manager's comm status: STATUS(code, name, text),
// the text the one StatusName gives.
// clang-format off
#define QEL_REQUEST_STATUSES(STATUS) \
    STATUS(0, Pending, "pending") \
    STATUS(1, Sent, "sent") \
    STATUS(2, Expired, "expired") \
    STATUS(3, Late, "late") \
    STATUS(4, Alive, "alive") \
    STATUS(5, BadProgram, "bad program") \
    STATUS(6, Timeout, "timeout") \
    STATUS(7, InvalidPid, "invalid PID") \
    STATUS(8, SiteNotConnected, "site not connected") \
    STATUS(9, CannotSend, "cannot send") \
    STATUS(10, DeviceDisabled, "device disabled") \
    STATUS(11, InvalidPassword, "invalid password") \
    STATUS(12, PasswordChanged, "password changed") \
    STATUS(13, SiteNotResponding, "site not responding") \
    STATUS(14, DoesNotExist, "does not exist") \
    STATUS(15, Validating, "validating") \
    STATUS(16, Nacked, "nack'd") \
    STATUS(65535, Fault, "fault")
// clang-format on

namespace RequestStatus
{
#define QEL_REQUEST_STATUS_CONSTANT(code, name, text) constexpr uint16_t name = code;
QEL_REQUEST_STATUSES(QEL_REQUEST_STATUS_CONSTANT)
#undef QEL_REQUEST_STATUS_CONSTANT
} // namespace RequestStatus

class KYRRequest : public PTModel, public RefBase
{
public:
    // A caller's statement as the request holds it; it forwards the result while the
    // statement is still in the request.
    class IRStatement : public ClientStatement
    {
    public:
        IRStatement(KYRRequest* request, ClientStatement* caller, PTView* view);
        ~IRStatement() override;
        void Deliver(uint32_t handle, uint32_t method, PICType* argument, PICType* result) override;

        KYRRequest* Request() const { return request_; }
        ClientStatement* Caller() const { return caller_; }
        PTView* View() const { return view_; }

    private:
        KYRRequest* request_;
        ClientStatement* caller_;
        PTView* view_;
    };

    class Message : public PTModel::Message
    {
    public:
        Message(KYRRequest* request, double duration)
            : PTModel::Message(request), request_(request), duration_(duration)
        {
        }
        ~Message() override;
        KYRRequest* Request() const { return request_; }
        double Duration() const { return duration_; }

    private:
        KYRRequest* request_;
        double duration_;
    };
    class StartOfRequest : public Message
    {
    public:
        using Message::Message;
        const char* Name() const override;
    };
    class EndOfRequest : public Message
    {
    public:
        using Message::Message;
        const char* Name() const override;
    };
    class Failure : public Message
    {
    public:
        Failure(KYRRequest* request, double duration, uint32_t code, uint32_t detail)
            : Message(request, duration), code_(code), detail_(detail)
        {
        }
        const char* Name() const override;
        uint32_t Code() const { return code_; }
        uint32_t Detail() const { return detail_; }

    private:
        uint32_t code_;
        uint32_t detail_;
    };
    class CannotSend : public Message
    {
    public:
        CannotSend(KYRRequest* request, const QOString& text) : Message(request, 0.0), text_(text) {}
        const char* Name() const override;
        QOString GetText() const { return text_; }

    private:
        QOString text_;
    };

    static const char kStartOfRequest[]; // "KYRRequest::StartOfRequest", compared by identity
    static const char kEndOfRequest[]; // "KYRRequest::EndOfRequest", compared by identity
    static const char kFailure[]; // "KYRRequest::Failure", compared by identity
    static const char kCannotSend[]; // "KYRRequest::CannotSend", compared by identity

    KYRRequest();
    ~KYRRequest() override;

    // A null view is not attached.
    void AddView(PTView* view) override;
    // Also takes out every statement added for the view.
    void RemoveView(PTView* view) override;

    virtual RegisteredMemoryBlob* GetBlob() = 0;
    virtual QOString GetNodeName() = 0;
    virtual bool CanQueue() = 0;
    // On the request manager's thread.
    virtual void Send() = 0;
    virtual bool IsChanged() = 0;
    virtual void MarkChanged() = 0;
    virtual void ClearChanged() = 0;
    virtual uint32_t GetRequestId() = 0;
    virtual void Cancel() = 0;
    virtual void AddToProgram(IRStatement* statement) = 0;
    virtual void RemoveFromProgram(IRStatement* statement) = 0;

    // The caller's statement must stay alive while it is in the request.
    IRStatement* AddStatement(ClientStatement* caller, PTView* view);
    // The same for a statement the request keeps until it goes.
    IRStatement* AddStatement(std::unique_ptr<ClientStatement> owned, PTView* view);
    // Under the view lock (GetLock).
    std::vector<IRStatement*> CopyStatements() const;
    size_t StatementCount();

    ProgramAttributes GetAttributes();
    void SetAttributes(const ProgramAttributes& attributes);
    double GetTime();
    void SetTime(double seconds);

    // Nothing is posted once the client is stopping.
    void SignalStart();
    void SignalEnd();
    void SignalFailure(uint32_t code, uint32_t detail);
    void SignalCannotSend(const QOString& text);

    // The request lock; a node manager's field lock when this is its polling request.
    CriticalSectionDR& RequestLock() { return *requestLock_; }

    // The text of a RequestStatus code; "???" for an unknown code.
    static QOString StatusName(uint32_t code);
    static uint16_t StatusOfProgramError(uint32_t code);

protected:
    // A polling request whose results are delivered under another lock takes that one
    // as its request lock too: the node manager's field lock and the delivery then
    // cannot wait for each other.
    void ShareRequestLock(CriticalSectionDR& lock) { requestLock_ = &lock; }

private:
    bool Contains(const IRStatement* statement) const;

    double time_;
    ProgramAttributes attributes_;
    // Under the view lock. Statements taken out stay alive until the request goes, as
    // a delivery may still be running on them.
    std::vector<std::unique_ptr<IRStatement>> statements_;
    std::vector<std::unique_ptr<IRStatement>> removed_;
    std::vector<std::unique_ptr<ClientStatement>> owned_;
    CriticalSectionDR lock_;
    CriticalSectionDR* requestLock_ = &lock_;
};

using KYRRequestRef = IRefPtr<KYRRequest>;
