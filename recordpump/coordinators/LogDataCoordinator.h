// The stream of a data recorder's log: ranges of log records become rows (one per
// record, one cell per selected value) of one InsertRecords call per batch. A
// recorder that stops when full is re-armed once the stream has caught up.
#pragma once

#include <cstdint>
#include <optional>

#include "DataCoordinator.h"

// What the stream reads of its recorder through the log coordinator.
class LogDataCoordinatorOwner : public DataCoordinatorOwner
{
public:
    ~LogDataCoordinatorOwner() override;
    virtual bool IsStopWhenFull() = 0;
    // 0: none.
    virtual uint32_t GetStatusOutputHandle() = 0;
    virtual CompleteObjectHandle GetReArmInput() = 0;
};

class LogDataCoordinator : public DataCoordinator
{
public:
    LogDataCoordinator(const QOString& stream, LogDataCoordinatorOwner& owner);
    ~LogDataCoordinator() override;

    // The indices of a record's values that become columns; then attaches the log's
    // register input.
    void Start(const Uint32Set& indices, std::optional<uint32_t> position, std::optional<double> time) override;
    KYRRequest* RequestNext(KYRRequest* previous, bool retry) override;
    void InsertUploaded(PICStrucArray<LogRecordType>* records, std::optional<RequestedRange> range) override;

    bool IsFirstUpload();
    uint32_t GetColumnCount();

private:
    LogDataCoordinatorOwner& recorder_;
    // Under the node lock.
    Uint32Set indices_;
    bool firstUpload_ = false;
};
