// The register input of a device's event log: besides the log's position and records
// it reads the event status (per event register: priority, count, state) for the
// event-log data coordinator, which hears of each answer as NewEventStatus.
#pragma once

#include "kyr/typescpp/PICStrucArray.h"
#include "kyr/typescpp/PICStructures.h"
#include "recordpump/client/LogRegisterInput.h"

class EventLogRegisterInput : public LogRegisterInput
{
public:
    class NewEventStatus : public PTModel::Message
    {
    public:
        NewEventStatus(EventLogRegisterInput* input, PICStrucArray<AlarmType>* status, KYRRequest* request)
            : PTModel::Message(input), status_(status), request_(request)
        {
        }
        const char* Name() const override;
        // Lives in the answer's arena, only during the notification.
        PICStrucArray<AlarmType>* Status() const { return status_; }
        KYRRequest* Request() const { return request_; }

    private:
        PICStrucArray<AlarmType>* status_;
        KYRRequest* request_;
    };
    static const char kNewEventStatus[]; // "EventLogRegisterInput::NewEventStatus"

    using Reference = RegisterInputRef<EventLogRegisterInput>;

    static RegisterInput* Create(const NodeManager::Reference& manager, uint32_t handle, void* extra);
    // The log's input, made on first use; without an input when the registry holds
    // another kind for the handle.
    static Reference Find(const CompleteObjectHandle& handle);

    EventLogRegisterInput(const NodeManager::Reference& manager, uint32_t handle);

    // Adds the status read (method 45) to the request; with none, to a request of the
    // input's own, sent at once. The request used.
    KYRRequest* RequestEventStatus(KYRRequest* request);
    void ReceiveEventStatus(uint32_t handle, uint32_t method, PICType* argument, PICType* result);

    // The event log's requests go with the program priority 2.
    uint32_t GetProgramPriority() override { return 2; }
};
