/*
 * Keeps the statements of one request and tells its views how the request goes. A caller's
 * statement is wrapped, given to the derived class's program and then listed; a result passes
 * through the wrapper to the caller only while the wrapper is still listed. The view lock guards
 * the statement lists, the request lock the time and the attributes, and a derived class may make
 * both the same lock. The signals measure durations from one shared time stamp, which a start
 * moves and an end does not.
 */
#include "KYRRequest.h"

#include <algorithm>

#include "ClientLog.h"
#include "ClientSettings.h"
#include "tools/utils/TimeConversion.h"

const char KYRRequest::kStartOfRequest[] = "KYRRequest::StartOfRequest";
const char KYRRequest::kEndOfRequest[] = "KYRRequest::EndOfRequest";
const char KYRRequest::kFailure[] = "KYRRequest::Failure";
const char KYRRequest::kCannotSend[] = "KYRRequest::CannotSend";

namespace
{

// The label and the line numbers are the ones this file's entries have always shown.
constexpr const char* kFile = "kyrrqt";

} // namespace

// Takes the caller's handle, method, argument and preset, so the program sees the same call while
// the result comes to Deliver first. The caller is not owned.
KYRRequest::IRStatement::IRStatement(KYRRequest* request, ClientStatement* caller, PTView* view)
    : ClientStatement(caller->Handle(), caller->Method(), caller->Argument(), caller->Preset()), request_(request),
      caller_(caller), view_(view)
{
}

KYRRequest::IRStatement::~IRStatement() = default;

void KYRRequest::IRStatement::Deliver(uint32_t handle, uint32_t method, PICType* argument, PICType* result)
{
    if (IsClientShutdownRequested()) {
        return;
    }
    RunReportingCaught(kFile, 301, 306, [&] {
        // The lock stays held while the caller runs, so a RemoveView on another thread waits for
        // the delivery to end, and once it has returned none of that view's statements is served.
        CriticalSectionDR::Acquire guard(*request_->GetLock());
        // A statement taken out meanwhile gets nothing.
        if (request_->Contains(this)) {
            caller_->Deliver(handle, method, argument, result);
        }
    });
}

KYRRequest::Message::~Message() = default;

const char* KYRRequest::StartOfRequest::Name() const
{
    return kStartOfRequest;
}

const char* KYRRequest::EndOfRequest::Name() const
{
    return kEndOfRequest;
}

const char* KYRRequest::Failure::Name() const
{
    return kFailure;
}

const char* KYRRequest::CannotSend::Name() const
{
    return kCannotSend;
}

KYRRequest::KYRRequest() : time_(TickSeconds())
{
}

KYRRequest::~KYRRequest() = default;

void KYRRequest::AddView(PTView* view)
{
    if (view != nullptr) {
        PTModel::AddView(view);
    }
}

void KYRRequest::RemoveView(PTView* view)
{
    std::vector<IRStatement*> taken;
    {
        CriticalSectionDR::Acquire guard(*GetLock());
        if (view != nullptr) {
            PTModel::RemoveView(view);
        }
        // Stable, so the statements that stay keep their order, in which LocalKYRRequest::Send
        // runs and answers them. With statements for views A, B, A, removing A leaves the one of
        // B. A null view takes out the statements added without a view.
        auto keep = std::stable_partition(statements_.begin(), statements_.end(),
                                          [view](const std::unique_ptr<IRStatement>& s) { return s->View() != view; });
        for (auto it = keep; it != statements_.end(); ++it) {
            taken.push_back(it->get());
            removed_.push_back(std::move(*it));
        }
        statements_.erase(keep, statements_.end());
    }
    // After the guard has ended; the raw pointers are still good because removed_ now owns the
    // statements.
    for (IRStatement* statement : taken) {
        RemoveFromProgram(statement);
    }
}

KYRRequest::IRStatement* KYRRequest::AddStatement(ClientStatement* caller, PTView* view)
{
    // Raises ClientStatement::NotValidKYRHandle for the invalid handle.
    auto statement = std::make_unique<IRStatement>(this, caller, view);
    IRStatement* added = statement.get();
    // The program comes first: if it throws, the statement is freed and the list is unchanged.
    // Until the statement is listed, Deliver would not find it and would drop its result.
    AddToProgram(added);
    CriticalSectionDR::Acquire guard(*GetLock());
    statements_.push_back(std::move(statement));
    MarkChanged();
    return added;
}

KYRRequest::IRStatement* KYRRequest::AddStatement(std::unique_ptr<ClientStatement> owned, PTView* view)
{
    IRStatement* added = AddStatement(owned.get(), view);
    CriticalSectionDR::Acquire guard(*GetLock());
    // Kept only once the add has succeeded. RemoveView leaves this list alone, so the wrapper's
    // pointer to its caller holds as long as the request.
    owned_.push_back(std::move(owned));
    return added;
}

// Takes no lock itself. The copied pointers outlive the caller's lock, since a statement taken out
// later only moves to removed_.
std::vector<KYRRequest::IRStatement*> KYRRequest::CopyStatements() const
{
    std::vector<IRStatement*> copy;
    copy.reserve(statements_.size());
    for (const auto& statement : statements_) {
        copy.push_back(statement.get());
    }
    return copy;
}

size_t KYRRequest::StatementCount()
{
    CriticalSectionDR::Acquire guard(*GetLock());
    return statements_.size();
}

bool KYRRequest::Contains(const IRStatement* statement) const
{
    return std::any_of(statements_.begin(), statements_.end(),
                       [statement](const std::unique_ptr<IRStatement>& s) { return s.get() == statement; });
}

ProgramAttributes KYRRequest::GetAttributes()
{
    CriticalSectionDR::Acquire guard(RequestLock());
    return attributes_;
}

void KYRRequest::SetAttributes(const ProgramAttributes& attributes)
{
    CriticalSectionDR::Acquire guard(RequestLock());
    attributes_ = attributes;
}

double KYRRequest::GetTime()
{
    CriticalSectionDR::Acquire guard(RequestLock());
    return time_;
}

void KYRRequest::SetTime(double seconds)
{
    CriticalSectionDR::Acquire guard(RequestLock());
    time_ = seconds;
}

void KYRRequest::SignalStart()
{
    if (IsClientShutdownRequested()) {
        return;
    }
    // A view may retire the request: it stays alive until the posting is done.
    const IRefPtr<KYRRequest> self(this);
    RunReportingCaught(kFile, 136, 141, [&] {
        // Example with no other SetTime: made at 100.0, started at 102.5 and ended at 103.0 gives
        // a start duration of 2.5 and an end duration of 0.5.
        const double now = TickSeconds();
        const double then = GetTime();
        SetTime(now);
        StartOfRequest message(this, now - then);
        Notify(&message);
    });
}

void KYRRequest::SignalEnd()
{
    if (IsClientShutdownRequested()) {
        return;
    }
    // A view may retire the request: it stays alive until the posting is done.
    const IRefPtr<KYRRequest> self(this);
    RunReportingCaught(kFile, 158, 163, [&] {
        EndOfRequest message(this, TickSeconds() - GetTime());
        Notify(&message);
    });
}

void KYRRequest::SignalFailure(uint32_t code, uint32_t detail)
{
    if (IsClientShutdownRequested()) {
        return;
    }
    // A view may retire the request: it stays alive until the posting is done.
    const IRefPtr<KYRRequest> self(this);
    RunReportingCaught(kFile, 182, 187, [&] {
        const double now = TickSeconds();
        const double then = GetTime();
        SetTime(now);
        Failure message(this, now - then, code, detail);
        Notify(&message);
    });
}

void KYRRequest::SignalCannotSend(const QOString& text)
{
    if (IsClientShutdownRequested()) {
        return;
    }
    // A view may retire the request: it stays alive until the posting is done.
    const IRefPtr<KYRRequest> self(this);
    RunReportingCaught(kFile, 204, 209, [&] {
        SetTime(TickSeconds());
        CannotSend message(this, text);
        Notify(&message);
    });
}

QOString KYRRequest::StatusName(uint32_t code)
{
    struct Row
    {
        uint32_t code;
        const char* text;
    };
#define QEL_REQUEST_STATUS_ROW(code, name, text) {code, text},
    static constexpr Row kRows[] = {QEL_REQUEST_STATUSES(QEL_REQUEST_STATUS_ROW)};
#undef QEL_REQUEST_STATUS_ROW
    for (const Row& row : kRows) {
        if (row.code == code) {
            return row.text;
        }
    }
    return "???";
}

uint16_t KYRRequest::StatusOfProgramError(uint32_t code)
{
    // The program error code is the index, so the order of the rows is the mapping: 0 gives Alive,
    // 3 gives InvalidPid, 7 gives Nacked, and from 8 on the answer is Fault.
    static const uint16_t kStatuses[] = {RequestStatus::Alive,
                                         RequestStatus::BadProgram,
                                         RequestStatus::Timeout,
                                         RequestStatus::InvalidPid,
                                         RequestStatus::SiteNotResponding,
                                         RequestStatus::SiteNotConnected,
                                         RequestStatus::DeviceDisabled,
                                         RequestStatus::Nacked};
    return code < sizeof kStatuses / sizeof kStatuses[0] ? kStatuses[code] : RequestStatus::Fault;
}
