// The register input of one log: it follows the log's record counter on every poll,
// notices new records and jumps, fetches ranges of records for the coordinators,
// re-arms a log that stopped when full, reads its full state and checks a position
// on demand. Records reach the views as NewRecords, position changes as
// ValueChanged.
#pragma once

#include <cstdint>
#include <ostream>

#include "RateEstimate.h"
#include "RegisterInput.h"
#include "kyr/typescpp/PICStrucArray.h"
#include "kyr/typescpp/PICStructures.h"

class LogRegisterInput : public RegisterInput
{
public:
    class NewRecords : public PTModel::Message
    {
    public:
        NewRecords(LogRegisterInput* input, PICStrucArray<LogRecordType>* records, RangeType* range,
                   KYRRequest* request)
            : PTModel::Message(input), records_(records), range_(range), request_(request)
        {
        }
        const char* Name() const override;
        // Null when the answer held no records.
        PICStrucArray<LogRecordType>* Records() const { return records_; }
        // Null when none was asked for.
        RangeType* Range() const { return range_; }
        KYRRequest* Request() const { return request_; }

    private:
        PICStrucArray<LogRecordType>* records_;
        RangeType* range_;
        KYRRequest* request_;
    };
    static const char kNewRecords[]; // "LogRegisterInput::NewRecords", compared by identity

    using Reference = RegisterInputRef<LogRegisterInput>;

    static RegisterInput* Create(const NodeManager::Reference& manager, uint32_t handle, void* extra);
    // The log's input, made on first use; the hold has no input when the registry
    // holds another kind for the handle.
    static Reference Find(const CompleteObjectHandle& handle);

    LogRegisterInput(const NodeManager::Reference& manager, uint32_t handle);
    ~LogRegisterInput() override;

    bool HasCurrentPosition();
    // Also when stale; raises "Current position is unavailable" before the first.
    uint32_t GetCurrentPosition();
    void SetCurrentPosition(uint32_t position);
    bool IsPositionConfirmed();
    uint32_t IsLogFull();
    void SetLogFull(uint32_t full);
    // Record numbers run from 0 to modulus - 1; 0 when unknown.
    uint32_t GetRecordModulus();
    void SetRecordModulus(uint32_t modulus);

    // The position read; the polling request carries one for every log.
    KYRRequest* ReadValue(KYRRequest* request) override;
    KYRRequest* RequestPositionCheck(KYRRequest* request);
    // Null, with nothing added, before the first position.
    KYRRequest* QueueRecordRequest(uint32_t first, uint32_t last, KYRRequest* request);
    // Always a request of its own, sent at once.
    KYRRequest* RequestReArm(uint32_t triggerHandle, KYRRequest* request);
    KYRRequest* RequestLogStatus(uint32_t statusHandle, KYRRequest* request);

    // The range of the request's first record statement, or null.
    static RangeType* FindRequestedRange(KYRRequest* request);

    void DiagCurrentPosition(std::ostream& os);

    // The rate estimate, under the field lock.
    void UpdateRateEstimate(uint32_t records);
    double SecondsSinceNewRecords();
    double GetRateEstimate();
    double GetUpperEstimate();
    uint32_t GetLowerEstimate();

    // The result handlers.
    void OnPositionResponse(uint32_t handle, uint32_t method, PICType* argument, PICType* result);
    void OnPositionCheckResponse(uint32_t handle, uint32_t method, PICType* argument, PICType* result);
    void OnRecordResponse(uint32_t handle, uint32_t method, PICType* argument, PICType* result);
    void OnReArmResponse(uint32_t handle, uint32_t method, PICType* argument, PICType* result);
    // The log-state result.
    void ReceiveStateResponse(uint32_t handle, uint32_t method, PICType* argument, PICType* result) override;

    void UpdatePosition(uint32_t position);
    void ProcessRecords(PICStrucArray<LogRecordType>* records, RangeType* range);

protected:
    void AddPositionStatement(KYRRequest* request);
    void AddPositionCheckStatement(KYRRequest* request);
    void AddRecordStatement(uint32_t first, uint32_t last, KYRRequest* request);
    void AddReArmStatement(uint32_t triggerHandle, KYRRequest* request);

private:
    // Under the field lock.
    RecordRateEstimate rate_;
    uint32_t position_ = 0;
    uint32_t modulus_ = 0;
    uint32_t logFull_ = 0;
    bool reArmFailureLogged_ = false;
};

// The value reduced to 0 .. modulus - 1, the value taken as signed: a difference of
// positions that passed the modulus comes out as the forward distance.
uint32_t WrapToModulus(uint32_t value, uint32_t modulus);
