// The stream of an event log: each event record is split into its fields and cached
// until the names of the objects that caused it and that it affected are known from
// the nodes' trees; the leading run of named events goes out in one InsertEvents call.
#pragma once

#include <com.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "CompleteHandleDictionary.h"
#include "DataCoordinator.h"

// What the stream needs besides the base's: the log module coordinator asks the nodes
// for objects missing from their trees.
class EventLogDataCoordinatorOwner : public DataCoordinatorOwner
{
public:
    ~EventLogDataCoordinatorOwner() override;
    virtual void RequestMissing(const CompleteHandleDictionary& missing) = 0;
};

struct CachedEvent
{
    uint32_t position = 0;
    double time = 0.0;
    uint8_t priority = 0;
    uint8_t state = 0;
    CompleteObjectHandle cause;
    _variant_t causeName; // empty until resolved
    _variant_t causeValue;
    CompleteObjectHandle effect;
    _variant_t effectName;
    _variant_t effectValue;
    _variant_t effectDetail;
    _variant_t causeDetail;
    uint64_t cachedAt = 0; // milliseconds on the 64-bit tick
};

// The state the data source gets for a raw state and the two value texts.
uint8_t ClassifyEventState(uint32_t raw, const QOString& causeText, const QOString& effectText);
// Empty for a void value, "Not Available" for exception code 5, else the value's
// one-line text (at most 8192 characters).
_variant_t ValueToVariant(const PICType* value);
// The text after the first "@" without surrounding blanks; "" without "@".
_variant_t TextAfterAt(const QOString& text);

class EventLogDataCoordinator : public DataCoordinator
{
public:
    using Cache = std::deque<CachedEvent>;

    EventLogDataCoordinator(const QOString& stream, EventLogDataCoordinatorOwner& owner);
    ~EventLogDataCoordinator() override;

    // The set is not used; attaches the log's event input.
    void Start(const Uint32Set& indices, std::optional<uint32_t> position, std::optional<double> time) override;
    void Poll() override;
    void OnTreeUpdate(const QOString& node, bool noTree, const ObjList* tree, const RequestedObjects* requested,
                      uint32_t status, const RequestedObjects* passThrough) override;
    // The request's records plus the events still cached.
    uint32_t GetRequestedCount() override;
    KYRRequest* RequestNext(KYRRequest* previous, bool retry) override;
    void InsertUploaded(PICStrucArray<LogRecordType>* records, std::optional<RequestedRange> range) override;
    void ReceiveMessage(PTModel* sender, PTModel::Message* message) override;

    void FlushEvents(const QOString& node, bool noTree, const ObjList* tree, const RequestedObjects* requested,
                     uint32_t status);
    // Names what the trees give; the rest is recorded in missing.
    static void ResolveNames(Cache& cache, const QOString& node, bool noTree, const ObjList* tree,
                             const RequestedObjects* requested, uint32_t status, const QOString& ownNode,
                             CompleteHandleDictionary& missing);
    void ReportFailure(const std::vector<int32_t>& positions, const QOString& reason);

    uint32_t CachedCount();
    bool HasCache();

private:
    // The leading run of named events, field by field as InsertEvents takes them.
    struct Run
    {
        std::vector<int32_t> positions;
        std::vector<double> times;
        std::vector<int32_t> priorities;
        std::vector<int32_t> states;
        std::vector<_variant_t> causeNames;
        std::vector<_variant_t> causeValues;
        std::vector<_variant_t> effectNames;
        std::vector<_variant_t> effectValues;
        std::vector<_variant_t> effectDetails;
        std::vector<_variant_t> causeDetails;
        uint32_t next = 0;
    };

    // Under the node lock: the leading run of named events into run, and whether it is
    // this call's to write (false when there is nothing, or another flush or an upload is
    // under way and writes after it).
    bool TakeRun(Run& run);
    void WriteRun(const Run& run);
    void EndFailedWrite(bool writing);

    EventLogDataCoordinatorOwner& controller_;
    // Under the node lock; null until needed, dropped when emptied by an insertion.
    std::unique_ptr<Cache> cache_;
    // Under the node lock. One flush writes at a time. A tree's flush writes without the
    // node lock, which a reply holds while it caches and flushes: a flush asked for
    // meanwhile names what it can and leaves the write to the flush under way or, while
    // an upload caches, to the upload's own flush.
    bool flushing_ = false;
    bool filling_ = false;
    bool flushAgain_ = false;
};
