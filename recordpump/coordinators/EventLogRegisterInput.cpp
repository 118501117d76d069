/*
 * Reads an event log's status and hands it to listeners as a message. RequestEventStatus adds a
 * statement that names ReceiveEventStatus as its handler; when the answer arrives, the handler
 * wraps it in a NewEventStatus and, at higher diagnostic levels, prints it. Find looks inputs up
 * in the shared registry and passes Create as the way to make one.
 */
#include "EventLogRegisterInput.h"

#include "kyr/typescpp/PICNumeric.h"
#include "recordpump/client/ClientDiagnostics.h"
#include "recordpump/client/ClientSettings.h"

const char EventLogRegisterInput::kNewEventStatus[] = "EventLogRegisterInput::NewEventStatus";

const char* EventLogRegisterInput::NewEventStatus::Name() const
{
    return kNewEventStatus;
}

RegisterInput* EventLogRegisterInput::Create(const NodeManager::Reference& manager, uint32_t handle, void*)
{
    return new EventLogRegisterInput(manager, handle);
}

EventLogRegisterInput::Reference EventLogRegisterInput::Find(const CompleteObjectHandle& handle)
{
    return Reference::Narrow(RegisterInput::Lookup(handle, &Create));
}

EventLogRegisterInput::EventLogRegisterInput(const NodeManager::Reference& manager, uint32_t handle)
    : LogRegisterInput(manager, handle)
{
}

KYRRequest* EventLogRegisterInput::RequestEventStatus(KYRRequest* request)
{
    if (GetHandle() == 0xFFFFFFFFu) {
        ClientStatement::ThrowInvalidHandle();
    }
    // Decided before request is replaced: after NewRequest the pointer no longer tells whose
    // request it is, and a caller's request must be left for the caller to send.
    const bool own = request == nullptr;
    if (own) {
        request = NewRequest();
    }
    // The empty argument is placed in the request's own memory, so it is not deleted separately.
    RegisteredMemoryBlob* blob = request->GetBlob();
    const VoidType* none = new (blob) VoidType(blob);
    request->AddStatement(std::make_unique<TClientStatement<EventLogRegisterInput>>(
                              this, &EventLogRegisterInput::ReceiveEventStatus, GetHandle(), 45, none),
                          this);
    if (Watching(3)) {
        RHCSTimeStampedDiagStream line;
        line << HandleText() << ": event status request " << static_cast<const void*>(request);
    }
    if (own) {
        SendRequest(request);
    }
    return request;
}

void EventLogRegisterInput::ReceiveEventStatus(uint32_t, uint32_t, PICType*, PICType* result)
{
    if (IsClientShutdownRequested()) {
        return;
    }
    // A null or differently typed result leaves status null: listeners then hear nothing, and only
    // the diagnostics mention it.
    auto* status = dynamic_cast<PICStrucArray<AlarmType>*>(result);
    if (status != nullptr) {
        NewEventStatus message(this, status, GetCurrentRequest());
        Notify(&message);
    }
    if (!Watching(3)) {
        return;
    }
    RHCSTimeStampedDiagStream line;
    line << HandleText() << ": event status response " << static_cast<const void*>(GetCurrentRequest()) << "\t";
    if (status == nullptr) {
        line << "unexpected return type " << ResultText(result);
        return;
    }
    line << status->Count() << " entries";
    if (Watching(2) && status->Count() > 0) {
        line << "\n\thandle\t\tpriority\tcount\tstate";
        // An entry without a fourth field ends in an empty column: priority 5 and count 2 print as
        // 5, 2 and nothing after the last tab.
        for (const PICType* element : *status->List()) {
            const AlarmType* entry = PICDowncast<AlarmType>(element);
            line << "\n"
                 << ResultText(entry->Handle()) << "\t" << entry->Second()->AsUnsigned() << "\t"
                 << entry->Third()->AsUnsigned() << "\t"
                 << (entry->Fourth() != nullptr ? std::to_string(entry->Fourth()->AsUnsigned()) : std::string());
        }
    }
}
