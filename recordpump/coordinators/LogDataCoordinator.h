// The stream of a data recorder's log: ranges of log records become rows (one per
// record, one cell per selected value) of one InsertRecords call per batch. A batch
// the data source cannot store is held, in memory and bounded, and stored ahead of
// every later batch once the data source takes records again; the device is not asked
// for it twice. A recorder that stops when full is re-armed once the stream has caught
// up.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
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

struct HeldBatch;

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
    // Read and not yet stored.
    uint32_t HeldRecords();

    // Of every stream's held batches, for the bound over all.
    static uint64_t AllHeldRecords();

private:
    // The oldest held batches dropped to keep within the bounds.
    struct Dropped
    {
        uint32_t batches = 0;
        uint32_t first = 0;
        uint32_t last = 0;
        QOString bound; // the setting reached
    };
    // Stores the held batches, oldest first, until one fails, which suspends the owner;
    // false then. One call stores at a time: a batch held meanwhile is left to it.
    bool StoreHeld();
    // Under the node lock.
    void Hold(std::unique_ptr<HeldBatch> batch, bool front);
    std::unique_ptr<HeldBatch> TakeOldest();
    Dropped DropOverBounds();
    void ReportDropped(const Dropped& dropped);

    LogDataCoordinatorOwner& recorder_;
    // Under the node lock.
    Uint32Set indices_;
    bool firstUpload_ = false;
    std::deque<std::unique_ptr<HeldBatch>> held_;
    uint64_t heldRecords_ = 0; // rows of held_
    uint64_t heldBytes_ = 0;
    bool storing_ = false;
};
