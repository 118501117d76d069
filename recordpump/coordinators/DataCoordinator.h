// One download stream: the records of one device log for one data source, from the
// log's register input into the log-schema component. It holds the position to fetch
// next, keeps at most one request in flight and keeps the retrieval statistics that
// log acquisition reports.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "DataRanges.h"
#include "kyr/base/CompleteObjectHandle.h"
#include "recordpump/client/LogRegisterInput.h"
#include "recordpump/node/LamInterfaces.h"
#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/QOCollections.h"
#include "tools/utils/QOString.h"

class LogSchemaReference;
class ObjList;
struct RequestedObjects;

// What a stream needs of the log register coordinator that made it.
class DataCoordinatorOwner
{
public:
    virtual ~DataCoordinatorOwner();
    // Every reference on a stream also counts on its owner (and so on up its chain).
    virtual void AddOwnerReference() = 0;
    virtual void ReleaseOwnerReference() = 0;
    virtual bool IsOwnerActive() = 0;
    // The node lock.
    virtual const CriticalSectionDR& GetOwnerLock() = 0;
    // The log register's rollover plus one; 0: positions do not wrap.
    virtual uint32_t GetOwnerPositionModulus() = 0;
    // 4294967295 while the module's depth has not been read.
    virtual uint32_t GetOwnerDepth() = 0;
    virtual CompleteObjectHandle GetOwnerCompleteHandle() = 0;
    virtual QOString GetOwnerNodeName() = 0;
    virtual IRefPtr<LogSchemaReference> GetOwnerLogSchema() = 0;
    virtual NodeManager::Reference GetOwnerNodeManager() = 0;
    // Seconds between the node's completed updates.
    virtual double GetOwnerAverageUpdateInterval() = 0;
    // Suspends the owner (when active) and schedules its retry.
    virtual void SuspendOwnerFor(const QOString& text) = 0;
};

// The (first, last) of a record request.
struct RequestedRange
{
    uint32_t first = 0;
    uint32_t last = 0;
};

struct RetrievalStatistics
{
    uint32_t totalRetrieved = 0;
    float intervalEstimate = -1.0f; // seconds per record; negative: none yet
    float startTimeSum = 0.0f;
    float responseTimeSum = 0.0f;
    uint32_t requested = 0; // records the latest request asked for
    // Tenths of a second on the 64-bit tick; 0: none.
    uint64_t lastRetrieval = 0;
};

class DataCoordinator : public LAM::IDataCoordinator, public PTView
{
public:
    DataCoordinator(const QOString& stream, DataCoordinatorOwner& owner);
    ~DataCoordinator() override;
    DataCoordinator(const DataCoordinator&) = delete;
    DataCoordinator& operator=(const DataCoordinator&) = delete;

    void AddRef() noexcept override;
    void Release() noexcept override;

    // The seeds from the data source; a held position is never replaced.
    virtual void Start(const Uint32Set& indices, std::optional<uint32_t> position, std::optional<double> time);
    virtual void Poll();
    virtual void Reset();
    virtual void OnTreeUpdate(const QOString& node, bool noTree, const ObjList* tree, const RequestedObjects* requested,
                              uint32_t status, const RequestedObjects* passThrough);
    virtual uint32_t GetRequestedCount();
    // Leaves the statistics' requested count at the records asked for. Retry: after a
    // range the device could not answer, which the batch limit has narrowed already.
    virtual KYRRequest* RequestNext(KYRRequest* previous, bool retry) = 0;
    // Records null: none came (or no answer of records); the stream steps over the range.
    virtual void InsertUploaded(PICStrucArray<LogRecordType>* records, std::optional<RequestedRange> range) = 0;

    void Update(PTModel* sender, PTModel::Message* message) final { ReceiveMessage(sender, message); }
    virtual void ReceiveMessage(PTModel* sender, PTModel::Message* message);

    LogRegisterInput::Reference GetLogRegisterInput();
    void SetLogRegisterInput(LogRegisterInput::Reference input);

    void SetPosition(uint32_t position);
    // "No previous position" when none is held.
    uint32_t GetPosition();
    void SetPositionWrapped(int64_t position);
    void InitPositionIfNone();
    std::optional<uint32_t> HeldPosition();

    bool IsCaughtUp() override;
    bool IsInputPositionKnown();
    uint32_t GetPendingRecords() override;
    // 0, first and last untouched, when nothing is pending; at most as many records as
    // the device's answers have been seen to hold. Its progress line waits for the
    // answer while which positions the device holds is not known (see SayAnswered).
    uint32_t GetNextRange(uint32_t& first, uint32_t& last);
    // Records per request; 0: any.
    uint32_t GetBatchLimit();
    // Positions that the device no longer held when the stream came to ask for them.
    uint32_t GetMissedRecords();

    double GetRetrievalRate() override;
    double GetGenerationRate() override;
    uint32_t GetRetrievedTotal();
    double GetStartTimeSum();
    double GetResponseTimeSum();
    bool HasLogRegisterInput() override;
    uint32_t GetLowerEstimate() override;
    double GetUpperEstimate() override;
    bool GetStatistics(LAM::DataCoordinatorStatistics& statistics) override;

    void RecordRetrieval(uint32_t count);
    uint32_t GetLastRequestedCount();
    const QOString& GetLabel() const { return label_; }
    const QOString& GetName() const { return stream_; }
    const CriticalSectionDR& GetNodeLock();
    double GetLastTime();
    KYRRequest* GetPendingRequest();

protected:
    DataCoordinatorOwner& Owner() const { return *owner_; }
    // An upload's record count and the range it answers: the request's, else up to the
    // input's current position (first 0); "Not configured" without an input.
    struct UploadBounds
    {
        uint32_t count = 0;
        uint32_t first = 0;
        uint32_t last = 0;
    };
    UploadBounds BoundsOfUpload(PICStrucArray<LogRecordType>* records, std::optional<RequestedRange> range);
    void SetRequestedCount(uint32_t count);
    void SetLastTime(double time);
    // Catch-all report of a message handler: the text under the source name.
    void ReportCaught(const char* text, const char* source, int line);

private:
    void SetPendingRequest(KYRRequest* request);
    // The progress line of a range: " records to download: ".
    void SayToDownload(uint32_t count, uint32_t first, uint32_t last);
    // The line of a range whose count was only a bound, for what the device answered.
    void SayAnswered(PICStrucArray<LogRecordType>* records);
    // One system-log entry for positions that the next range leaves out.
    void ReportGap(const Gap& gap, uint32_t from, uint32_t current, uint32_t first, uint32_t depth, uint32_t modulus);
    // Adds an answer's records and their encoded bytes to answered_ while a limit applies.
    void MeasureAnswer(PICStrucArray<LogRecordType>* records);

    DataCoordinatorOwner* const owner_;
    const QOString stream_;
    QOString label_;
    // Under the node lock.
    KYRRequestRef pending_;
    std::optional<uint32_t> position_;
    double lastTime_ = -1.0;
    std::unique_ptr<RetrievalStatistics> statistics_;
    LogRegisterInput::Reference input_;
    BatchLimit limit_;
    uint32_t asked_ = 0; // records of the latest range handed out
    AnswerSize answered_; // of the answers to it so far
    uint32_t missed_ = 0;
    // No position was seeded and no answer has held records yet: a range of the depth
    // before the current position may cover positions the device never held (a log
    // that wraps, a depth in the tree's copy that is out of date), so it is only asked
    // for, and what comes is said.
    bool holdingUnknown_ = false;
    bool lineAwaitsAnswer_ = false; // of the latest range handed out
};
