#include "RemoteKYRRequest.h"

#include "ClientLog.h"
#include "tools/utils/TimeConversion.h"

namespace
{

// The label and the line numbers are the ones this file's entries have always shown.
constexpr const char* kFile = "rkyrrqt";

} // namespace

RemoteKYRRequest::RemoteKYRRequest(const QOString& nodeName, bool polling)
    : program_(new ObjectKYRProgram<RemoteKYRRequest>(nodeName, this))
{
    if (polling) {
        ShareRequestLock(program_->Lock());
    }
}

RemoteKYRRequest::~RemoteKYRRequest()
{
    {
        CriticalSectionDR::Acquire guard(program_->Lock());
        gone_ = true;
        // The statements belong to this request: no reply may reach them later.
        for (IRStatement* statement : CopyStatements()) {
            try {
                program_->RemoveStatement(statement);
            } catch (const KYRProgram::NoSuchStatement&) {
                // Already gone from the program: nothing to remove.
            }
        }
    }
    if (!registered_) {
        delete program_;
        return;
    }
    try {
        KYRProgram::Unregister(program_);
    } catch (...) {
        // Already retired: the layer deletes it.
    }
}

CriticalSectionDR* RemoteKYRRequest::GetLock()
{
    return &program_->Lock();
}

RegisteredMemoryBlob* RemoteKYRRequest::GetBlob()
{
    return program_->Arena();
}

QOString RemoteKYRRequest::GetNodeName()
{
    return program_->NodeName();
}

void RemoteKYRRequest::Send()
{
    bool wasChanged = false;
    {
        CriticalSectionDR::Acquire guard(RequestLock());
        wasChanged = IsChanged();
        ClearChanged();
    }
    try {
        SetTime(TickSeconds());
        program_->Register();
        {
            CriticalSectionDR::Acquire guard(RequestLock());
            registered_ = true;
        }
        program_->Deactivate();
        program_->Send(GetAttributes());
    } catch (const QOXmsg& failure) {
        if (wasChanged) {
            ReportCaught(ClientNodeName(), failure.Text().Data(), kFile, 135);
        }
        SignalCannotSend(failure.Text());
    } catch (...) {
        if (wasChanged) {
            ReportCaught(ClientNodeName(), "unknown exception", kFile, 145);
        }
        SignalCannotSend("unknown exception");
    }
}

bool RemoteKYRRequest::IsChanged()
{
    CriticalSectionDR::Acquire guard(RequestLock());
    return changed_ != 0;
}

void RemoteKYRRequest::MarkChanged()
{
    CriticalSectionDR::Acquire guard(RequestLock());
    changed_ = 1;
}

void RemoteKYRRequest::ClearChanged()
{
    CriticalSectionDR::Acquire guard(RequestLock());
    changed_ = 0;
}

uint32_t RemoteKYRRequest::GetRequestId()
{
    return program_->CurrentPid();
}

void RemoteKYRRequest::Cancel()
{
    try {
        program_->Deactivate();
    } catch (const QOXmsg&) {
        // A node that cannot be reached runs nothing to cancel; the statements still
        // change, and the next send reports the node.
    }
}

void RemoteKYRRequest::AddToProgram(IRStatement* statement)
{
    Cancel();
    program_->AddStatement(statement);
}

void RemoteKYRRequest::RemoveFromProgram(IRStatement* statement)
{
    Cancel();
    try {
        program_->RemoveStatement(statement);
    } catch (const KYRProgram::NoSuchStatement&) {
        // Taken out when the request went.
    }
}

void RemoteKYRRequest::OnProgramStart(KYRProgram*)
{
    if (!gone_) {
        SignalStart();
    }
}

void RemoteKYRRequest::OnProgramEnd(KYRProgram*)
{
    if (!gone_) {
        const KYRRequestRef hold(this);
        SignalEnd();
    }
}

void RemoteKYRRequest::OnProgramError(KYRProgram*, uint8_t code, uint16_t detail)
{
    if (!gone_) {
        const KYRRequestRef hold(this);
        SignalFailure(code, detail);
    }
}
