/*
 * Drives a download as a loop of messages from the register input. A changed value starts a
 * request through RequestNext, arriving records are measured and passed to InsertUploaded, and a
 * completed response adjusts the batch limit and asks for the next range. GetNextRange is where
 * position, depth and limit meet and where lost records are noticed. The shared state lies under
 * the owner's node lock, which methods take again while holding it, so it must be reentrant. Views
 * are added and removed, and RequestNext and InsertUploaded called, without these methods holding
 * that lock.
 */
#include "DataCoordinator.h"

#include <windows.h>

#include <cmath>
#include <cstring>
#include <sstream>

#include "DataRanges.h"
#include "kyr/typescpp/ValueWriter.h"
#include "qodl/DiagStream.h"
#include "qodl/QODiagnostic.h"
#include "recordpump/client/ClientDiagnostics.h"
#include "recordpump/client/KYRRequest.h"
#include "recordpump/node/DataSource.h"
#include "recordpump/node/KyrSubsystem.h"
#include "recordpump/node/LamFlags.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/ReportCaught.h"
#include "tools/utils/StructuredException.h"
#include "tools/utils/SystemLog.h"

namespace
{

// The lines the message handler's entries have always shown, one per kind of failure.
constexpr CaughtLines kReceiveLines{382, 391, 397, 402};

// Compares the text of the names, so equal names match even where the pointers differ.
bool Named(const PTModel::Message* message, const char* name)
{
    return std::strcmp(message->Name(), name) == 0;
}

} // namespace

DataCoordinatorOwner::~DataCoordinatorOwner() = default;

// The owner must already be able to give its handle and node name here. Handle 31, stream A and
// node N make the label 0x1f(A)@N; an unnamed stream leaves out the parentheses.
DataCoordinator::DataCoordinator(const QOString& stream, DataCoordinatorOwner& owner) : owner_(&owner), stream_(stream)
{
    std::ostringstream label;
    label << "0x" << std::hex << owner.GetOwnerCompleteHandle().handle << std::dec;
    if (!stream.IsEmpty()) {
        label << "(" << stream.View() << ")";
    }
    label << "@" << owner.GetOwnerNodeName().View();
    label_ = QOString(label.str().c_str(), label.str().size());
}

DataCoordinator::~DataCoordinator()
{
    // The input's view list must not keep this object.
    if (LogRegisterInput* input = input_.Get()) {
        input->RemoveView(this);
    }
}

// Counts on the owner as well, because owner_ is a plain pointer and the owner must last as long
// as the stream is referenced.
void DataCoordinator::AddRef() noexcept
{
    RefBase::AddRef();
    owner_->AddOwnerReference();
}

void DataCoordinator::Release() noexcept
{
    // The base release may delete this object, so the owner is copied first. Its own reference
    // goes last, so that the owner is still there while the destructor runs.
    DataCoordinatorOwner* owner = owner_;
    RefBase::Release();
    owner->ReleaseOwnerReference();
}

const CriticalSectionDR& DataCoordinator::GetNodeLock()
{
    return owner_->GetOwnerLock();
}

// A position is taken only while none is held, so a seed cannot throw a running stream back,
// whereas a given time replaces the held one. A seeded position also ends the doubt about what the
// device holds. The indices are not used here.
void DataCoordinator::Start(const Uint32Set&, std::optional<uint32_t> position, std::optional<double> time)
{
    const CriticalSectionDR::Acquire hold(GetNodeLock());
    if (position && !position_) {
        position_ = *position;
        holdingUnknown_ = false;
    }
    if (time) {
        lastTime_ = *time;
    }
}

// Asks at once, without looking for a request in flight. If another request takes the place of the
// pending one, the records and the completion of the old one are ignored when they arrive.
void DataCoordinator::Poll()
{
    if (!GetLogRegisterInput()) {
        return;
    }
    KYRRequest* request = RequestNext(nullptr, false);
    SetPendingRequest(request);
}

// Drops the request and the requested count but keeps the position, the totals and the missed
// count, so the stream can go on from where it was.
void DataCoordinator::Reset()
{
    SetPendingRequest(nullptr);
    const CriticalSectionDR::Acquire hold(GetNodeLock());
    if (statistics_) {
        statistics_->requested = 0;
    }
}

void DataCoordinator::OnTreeUpdate(const QOString&, bool, const ObjList*, const RequestedObjects*, uint32_t,
                                   const RequestedObjects*)
{
}

uint32_t DataCoordinator::GetRequestedCount()
{
    return GetLastRequestedCount();
}

uint32_t DataCoordinator::GetLastRequestedCount()
{
    const CriticalSectionDR::Acquire hold(GetNodeLock());
    return statistics_ ? statistics_->requested : 0;
}

// Without an input there are no statistics, and the count is dropped.
void DataCoordinator::SetRequestedCount(uint32_t count)
{
    const CriticalSectionDR::Acquire hold(GetNodeLock());
    if (statistics_) {
        statistics_->requested = count;
    }
}

void DataCoordinator::SetPendingRequest(KYRRequest* request)
{
    // Declared outside the block so that the replaced request is released after the lock, since
    // letting go of the last reference may run its destructor.
    KYRRequestRef old;
    {
        const CriticalSectionDR::Acquire hold(GetNodeLock());
        old = std::move(pending_);
        pending_ = request;
    }
}

// The result is a borrowed pointer whose reference stays with pending_. The message handler
// compares it and does not dereference it.
KYRRequest* DataCoordinator::GetPendingRequest()
{
    const CriticalSectionDR::Acquire hold(GetNodeLock());
    return pending_.Get();
}

double DataCoordinator::GetLastTime()
{
    const CriticalSectionDR::Acquire hold(GetNodeLock());
    return lastTime_;
}

void DataCoordinator::SetLastTime(double time)
{
    const CriticalSectionDR::Acquire hold(GetNodeLock());
    lastTime_ = time;
}

LogRegisterInput::Reference DataCoordinator::GetLogRegisterInput()
{
    const CriticalSectionDR::Acquire hold(GetNodeLock());
    return input_;
}

void DataCoordinator::SetLogRegisterInput(LogRegisterInput::Reference input)
{
    // The modulus is handed on even when the input stays the same, so setting the input again
    // passes on a changed modulus.
    if (input) {
        uint32_t modulus = 0;
        {
            const CriticalSectionDR::Acquire hold(GetNodeLock());
            modulus = owner_->GetOwnerPositionModulus();
        }
        input->SetRecordModulus(modulus);
    }
    // Takes over the old input under the lock, so that its view entry is removed and its reference
    // dropped after the lock is released.
    LogRegisterInput::Reference old;
    bool changed = false;
    {
        const CriticalSectionDR::Acquire hold(GetNodeLock());
        if (input.Get() != input_.Get()) {
            changed = true;
            old = std::move(input_);
            input_ = input;
            // Statistics exist exactly while an input does, and a new input starts them afresh.
            // Position, batch limit and missed count carry over.
            statistics_.reset();
            if (input_) {
                statistics_ = std::make_unique<RetrievalStatistics>();
            }
        }
    }
    if (!changed) {
        return;
    }
    if (old) {
        old->RemoveView(this);
    }
    // Comes after input_ is set, because ReceiveMessage ignores a sender that is not the current
    // input.
    if (input) {
        input->AddView(this);
    }
}

void DataCoordinator::SetPosition(uint32_t position)
{
    const CriticalSectionDR::Acquire hold(GetNodeLock());
    position_ = position;
}

// Throws rather than giving 0, which could be taken for a position; HeldPosition asks without an
// exception.
uint32_t DataCoordinator::GetPosition()
{
    const CriticalSectionDR::Acquire hold(GetNodeLock());
    if (!position_) {
        throw QOXmsg("No previous position");
    }
    return *position_;
}

std::optional<uint32_t> DataCoordinator::HeldPosition()
{
    const CriticalSectionDR::Acquire hold(GetNodeLock());
    return position_;
}

// Takes 64 bits so that a sum running past the rollover can be passed unreduced. With a modulus of
// 1000, 1003 is held as 3.
void DataCoordinator::SetPositionWrapped(int64_t position)
{
    const CriticalSectionDR::Acquire hold(GetNodeLock());
    SetPosition(Wrap(position, owner_->GetOwnerPositionModulus()));
}

// Passes over what the log already holds by starting at its current position. A held position is
// left alone, and without a known input position nothing happens, so the call can be repeated
// later.
void DataCoordinator::InitPositionIfNone()
{
    const CriticalSectionDR::Acquire hold(GetNodeLock());
    if (!position_ && input_ && input_->HasCurrentPosition()) {
        SetPositionWrapped(input_->GetCurrentPosition());
        holdingUnknown_ = false;
    }
}

// Needs a confirmed input position, where GetPendingRecords is content with a known one. With a
// modulus of 1000, a device position of 1003 matches a held 3.
bool DataCoordinator::IsCaughtUp()
{
    const CriticalSectionDR::Acquire hold(GetNodeLock());
    if (!input_ || !input_->IsPositionConfirmed()) {
        return false;
    }
    const uint32_t current = input_->GetCurrentPosition();
    const uint32_t modulus = owner_->GetOwnerPositionModulus();
    if (!position_) {
        // An empty log is read to its end before anything is read from it.
        return PendingRecords(current, position_, owner_->GetOwnerDepth(), modulus) == 0;
    }
    // The held position is wrapped; a device may give its own unwrapped.
    return Wrap(current, modulus) == *position_;
}

bool DataCoordinator::IsInputPositionKnown()
{
    const CriticalSectionDR::Acquire hold(GetNodeLock());
    return input_ && input_->HasCurrentPosition();
}

// Shutdown and an unknown position also read as 0, so 0 does not prove that the stream is caught
// up; IsCaughtUp tells that.
uint32_t DataCoordinator::GetPendingRecords()
{
    if (IsShutdownRequested()) {
        return 0;
    }
    const CriticalSectionDR::Acquire hold(GetNodeLock());
    if (!input_ || !input_->HasCurrentPosition()) {
        return 0;
    }
    return PendingRecords(input_->GetCurrentPosition(), position_, owner_->GetOwnerDepth(),
                          owner_->GetOwnerPositionModulus());
}

// Works out the range under the lock and reports afterwards from local copies. This is not a mere
// query: with a known input position a call resets the answer counters, and on a gap it moves the
// held position and raises the missed count.
uint32_t DataCoordinator::GetNextRange(uint32_t& first, uint32_t& last)
{
    if (IsShutdownRequested()) {
        return 0;
    }
    NextRange range;
    std::optional<Gap> gap;
    uint32_t current = 0;
    uint32_t from = 0;
    uint32_t depth = 0;
    uint32_t modulus = 0;
    bool lineAwaitsAnswer = false;
    {
        const CriticalSectionDR::Acquire hold(GetNodeLock());
        if (!input_ || !input_->HasCurrentPosition()) {
            return 0;
        }
        current = input_->GetCurrentPosition();
        depth = owner_->GetOwnerDepth();
        modulus = owner_->GetOwnerPositionModulus();
        range = NextRangeOf(current, position_, depth, modulus, limit_.Limit());
        // Once set, this outlasts the call: it stays until an answer brings records or a starting
        // position is taken.
        holdingUnknown_ = holdingUnknown_ || !position_;
        // An empty range gets no answer, so no line may wait for one.
        lineAwaitsAnswer_ = holdingUnknown_ && range.count != 0;
        lineAwaitsAnswer = lineAwaitsAnswer_;
        gap = GapBefore(current, position_, range, modulus);
        if (gap) {
            // Said once: the stream goes on from the range, whatever comes of its request.
            from = *position_;
            // Moving to the start of the range keeps the next call from finding the same gap
            // again. With 100 held and a gap of 400 before a range from 500, the position becomes
            // 500 and missed_ grows by 400.
            position_ = range.first;
            missed_ += gap->count;
        }
        // The size asked for and the size answered must belong to the same range, because the
        // batch limit is given the two together.
        asked_ = range.count;
        answered_ = {};
    }
    // Comes before the return for an empty range, so a gap is reported even when there is nothing
    // to ask for.
    if (gap) {
        ReportGap(*gap, from, current, range.first, depth, modulus);
    }
    if (range.count == 0) {
        return 0;
    }
    first = range.first;
    last = range.last;
    if (!lineAwaitsAnswer) {
        SayToDownload(range.count, first, last);
    }
    return range.count;
}

// Both bounds are inclusive: 400 records from 500 are told as 500 to 899.
void DataCoordinator::SayToDownload(uint32_t count, uint32_t first, uint32_t last)
{
    std::ostringstream line;
    line << "\n"
         << CurrentTimeText().View() << " " << label_.View() << ": " << count << " records to download: " << first
         << " to " << last;
    WriteOutput(line.str());
}

void DataCoordinator::SayAnswered(PICStrucArray<LogRecordType>* records)
{
    {
        const CriticalSectionDR::Acquire hold(GetNodeLock());
        // Either GetNextRange has written the line already or an earlier answer to this range has
        // been told.
        if (!lineAwaitsAnswer_) {
            return;
        }
        // A request carries one record read, so one answer tells all.
        lineAwaitsAnswer_ = false;
    }
    std::optional<uint32_t> first;
    uint32_t last = 0;
    if (records != nullptr) {
        // The bounds follow the order of the list, not the smallest and largest number, so records
        // 998, 999 and 0 of a log that wrapped are told as 998 to 0. Elements of other types are
        // passed over.
        for (const PICType* element : *records->List()) {
            if (const auto* record = dynamic_cast<const LogRecordType*>(element)) {
                if (!first) {
                    first = record->RecordNumber();
                }
                last = record->RecordNumber();
            }
        }
    }
    // An answer without records downloads nothing: no line, as for a range with
    // nothing pending, and the next range is still only a bound.
    if (!first) {
        return;
    }
    {
        const CriticalSectionDR::Acquire hold(GetNodeLock());
        // The line of the next range no longer waits for its answer, provided that a position is
        // held by then.
        holdingUnknown_ = false;
    }
    // Counted as the processed line counts them.
    SayToDownload(records->Count(), *first, last);
}

// The positions, depth and modulus were taken together under the lock, so the numbers within one
// entry agree with each other.
void DataCoordinator::ReportGap(const Gap& gap, uint32_t from, uint32_t current, uint32_t first, uint32_t depth,
                                uint32_t modulus)
{
    const QOString node = owner_->GetOwnerNodeName();
    const uint32_t log = owner_->GetOwnerCompleteHandle().handle;
    // After a reset the held position belongs to the log's earlier numbering, so the entry names
    // positions and gives no count.
    if (gap.reset) {
        WriteSystemLog(LogPriority::RecordsMissed, KyrSubsystemNodeName(), LogEventCode::Storage,
                       SLMessage("Log 0x%x of %s (stream '%s') went back from position %u to %u, so the device was "
                                 "reset: records it wrote since then before position %u were not read.",
                                 log, node.Data(), stream_.Data(), from, current, first),
                       "RECORDPUMP", "");
        return;
    }
    // The sum is made in 64 bits before it is wrapped, and the end is inclusive. With a modulus of
    // 1000, 20 records from 990 end at 1009, which is position 9.
    const uint32_t last = Wrap(int64_t(gap.first) + gap.count - 1, modulus);
    WriteSystemLog(LogPriority::RecordsMissed, KyrSubsystemNodeName(), LogEventCode::Storage,
                   SLMessage("Records %u to %u (%u records) of log 0x%x of %s (stream '%s') were never read: the "
                             "device keeps only its last %u records (its depth), and its position is %u.",
                             gap.first, last, gap.count, log, node.Data(), stream_.Data(), depth, current),
                   "RECORDPUMP", "");
}

// Sums the gaps that GetNextRange found and outlasts a change of input, unlike the retrieval
// statistics.
uint32_t DataCoordinator::GetMissedRecords()
{
    const CriticalSectionDR::Acquire hold(GetNodeLock());
    return missed_;
}

uint32_t DataCoordinator::GetBatchLimit()
{
    const CriticalSectionDR::Acquire hold(GetNodeLock());
    return limit_.Limit();
}

// Keeps a running estimate of the seconds per record. The first retrieval only sets the time,
// since an interval needs two ends.
void DataCoordinator::RecordRetrieval(uint32_t count)
{
    const CriticalSectionDR::Acquire hold(GetNodeLock());
    if (!statistics_) {
        return;
    }
    RetrievalStatistics& s = *statistics_;
    s.totalRetrieved += count;
    // Tenths of a second on the 64-bit tick: no wrap between two retrievals.
    const uint64_t now = (GetTickCount64() + 50) / 100;
    if (s.lastRetrieval != 0 && count > 0) {
        const double maxDeviation = owner_->GetOwnerAverageUpdateInterval();
        const double current = double(now - s.lastRetrieval) / 10.0;
        const double effective = current / count;
        const double old = s.intervalEstimate;
        double estimate = effective;
        // The plain seconds per record are taken when there is no estimate yet or when the two
        // differ by more than the node's update interval. Otherwise the old estimate weighs as
        // much as four records: 2.0 s before, then 6 records in 18 s, give (8 + 18) / 10 = 2.6 s.
        if (!(std::fabs(effective - old) > maxDeviation || old < 0)) {
            estimate = (old * 4.0 + current) / (count + 4);
        }
        s.intervalEstimate = float(estimate);
        if ((LAM::Flags::Find(owner_->GetOwnerCompleteHandle()) & LAM::Flags::kRetrievalRateCalc) != 0) {
            DiagStream line(LAM::Flags::Instance());
            line << label_.View() << " record retrieval rate:"
                 << "\n new records: " << count << "\n current interval: " << current
                 << "\n effective interval: " << effective << "\n max deviation: " << maxDeviation
                 << "\n old estimate: " << old << "\n new estimate: " << s.intervalEstimate;
        }
    }
    s.lastRetrieval = now;
}

double DataCoordinator::GetRetrievalRate()
{
    const CriticalSectionDR::Acquire hold(GetNodeLock());
    if (!statistics_ || !(statistics_->intervalEstimate > 0)) {
        return 0.0;
    }
    // Rounding can place the last retrieval up to 0.05 s ahead of the clock, so this may be
    // slightly negative.
    const double since = double(GetTickCount64()) / 1000.0 - double(statistics_->lastRetrieval) / 10.0;
    double estimate = statistics_->intervalEstimate;
    // A long silence overrides the estimate, so the rate falls once records stop coming. With 2 s
    // per record, an update interval of 10 s and 20 s of silence, 18 exceeds 10 and the rate is
    // 0.05 instead of 0.5.
    if (since - estimate > owner_->GetOwnerAverageUpdateInterval()) {
        estimate = since;
    }
    // The seconds since the last retrieval may not be positive (a retrieval of this tick).
    if (!(estimate > 0)) {
        return 0.0;
    }
    return 1.0 / estimate;
}

// Inverts the input's estimate. A missing input and an estimate of 0 or less both give 0, which
// also keeps the division from meeting a zero.
double DataCoordinator::GetGenerationRate()
{
    const LogRegisterInput::Reference input = GetLogRegisterInput();
    if (!input) {
        return 0.0;
    }
    const double estimate = input->GetRateEstimate();
    return estimate > 0 ? 1.0 / estimate : 0.0;
}

uint32_t DataCoordinator::GetRetrievedTotal()
{
    const CriticalSectionDR::Acquire hold(GetNodeLock());
    return statistics_ ? statistics_->totalRetrieved : 0;
}

double DataCoordinator::GetStartTimeSum()
{
    const CriticalSectionDR::Acquire hold(GetNodeLock());
    return statistics_ ? double(statistics_->startTimeSum) : 0.0;
}

double DataCoordinator::GetResponseTimeSum()
{
    const CriticalSectionDR::Acquire hold(GetNodeLock());
    return statistics_ ? double(statistics_->responseTimeSum) : 0.0;
}

bool DataCoordinator::HasLogRegisterInput()
{
    return bool(GetLogRegisterInput());
}

uint32_t DataCoordinator::GetLowerEstimate()
{
    const LogRegisterInput::Reference input = GetLogRegisterInput();
    return input ? input->GetLowerEstimate() : 0;
}

// Gives -1 without an input where GetLowerEstimate gives 0, so a caller must test the two
// differently.
double DataCoordinator::GetUpperEstimate()
{
    const LogRegisterInput::Reference input = GetLogRegisterInput();
    return input ? input->GetUpperEstimate() : -1.0;
}

// Returns false and leaves the output untouched while no input is set, because the statistics
// exist only together with one.
bool DataCoordinator::GetStatistics(LAM::DataCoordinatorStatistics& statistics)
{
    const CriticalSectionDR::Acquire hold(GetNodeLock());
    if (!statistics_) {
        return false;
    }
    // The call is virtual, so a derived stream may supply its own count; the version here takes
    // the lock a second time.
    const uint32_t requested = GetRequestedCount();
    statistics.processedRecords = statistics_->totalRetrieved;
    // A count of 0 gives times of 0 instead of a division by zero.
    statistics.retrievalTime = requested == 0 ? 0.0f : float(double(statistics_->startTimeSum) / requested);
    statistics.processingTime = requested == 0 ? 0.0f : float(double(statistics_->responseTimeSum) / requested);
    statistics.pendingRecords = requested;
    statistics.missedRecords = missed_;
    return true;
}

DataCoordinator::UploadBounds DataCoordinator::BoundsOfUpload(PICStrucArray<LogRecordType>* records,
                                                              std::optional<RequestedRange> range)
{
    // The input is required even when the range is given and its position is not read.
    const LogRegisterInput::Reference input = GetLogRegisterInput();
    if (!input) {
        throw QOXmsg("Not configured");
    }
    UploadBounds bounds;
    bounds.count = records != nullptr ? records->Count() : 0;
    if (range) {
        bounds.first = range->first;
        bounds.last = range->last;
    } else {
        bounds.last = input->GetCurrentPosition() - 1;
    }
    return bounds;
}

// Adds the records and the bytes of an answer together or not at all, so the two sums stay
// comparable. The encoding runs between two short locks, so the node is not held up by it.
void DataCoordinator::MeasureAnswer(PICStrucArray<LogRecordType>* records)
{
    if (records == nullptr || records->Count() == 0) {
        return;
    }
    {
        const CriticalSectionDR::Acquire hold(GetNodeLock());
        // Without a limit the size decides nothing, and encoding it again costs.
        if (limit_.Limit() == 0) {
            return;
        }
    }
    uint32_t bytes = 0;
    try {
        bytes = EncodedValueLength(*records, BatchLimit::kReplyBytes);
    } catch (...) {
        // Beyond what the writer measures: left unmeasured, the limit keeps to counts.
        return;
    }
    const CriticalSectionDR::Acquire hold(GetNodeLock());
    answered_.records += records->Count();
    answered_.bytes += bytes;
}

// The leading :: selects the free function; an unqualified call would find this member instead.
void DataCoordinator::ReportCaught(const char* text, const char* source, int line)
{
    ::ReportCaught(KyrSubsystemNodeName(), text, source, line);
}

// Picks the step by the message's name and casts to the type that goes with it. The cast is not
// checked, so a sender must keep names and types paired.
void DataCoordinator::ReceiveMessage(PTModel* sender, PTModel::Message* message)
{
    try {
        if (!owner_->IsOwnerActive() || IsShutdownRequested()) {
            return;
        }
        {
            const CriticalSectionDR::Acquire hold(GetNodeLock());
            // A message may still arrive from an input that has been replaced, and the stream's
            // state no longer fits it.
            if (sender == nullptr || static_cast<PTModel*>(input_.Get()) != sender) {
                return;
            }
        }
        if (Named(message, RegisterInput::kValueChanged)) {
            // "-q": a stream without a stored position starts at the log's current one.
            if (QuickStart()) {
                InitPositionIfNone();
            }
            // The completion of the pending request asks for whatever has been added since, so a
            // second one is not started.
            if (GetPendingRequest() != nullptr) {
                return;
            }
            SetPendingRequest(RequestNext(nullptr, false));
        } else if (Named(message, LogRegisterInput::kNewRecords)) {
            const auto* m = static_cast<LogRegisterInput::NewRecords*>(message);
            // An answer to a replaced request would upload a range that the stream is no longer
            // waiting for.
            if (m->Request() == nullptr || m->Request() != GetPendingRequest()) {
                return;
            }
            std::optional<RequestedRange> range;
            if (const RangeType* r = m->Range()) {
                range = RequestedRange{r->First()->AsUnsigned(), r->Second()->AsUnsigned()};
            }
            SayAnswered(m->Records());
            // The sizes must be added before the completion message, which feeds answered_ to the
            // batch limit.
            MeasureAnswer(m->Records());
            InsertUploaded(m->Records(), range);
        } else if (Named(message, RegisterInput::kResponseComplete)) {
            const auto* m = static_cast<RegisterInput::Message*>(message);
            if (m->Request() == nullptr || m->Request() != GetPendingRequest()) {
                return;
            }
            {
                const CriticalSectionDR::Acquire hold(GetNodeLock());
                // Must come before RequestNext, because GetNextRange clears answered_ for the new
                // range and applies the limit as it stands then.
                limit_.Answered(asked_, answered_);
            }
            // If RequestNext gives null, nothing is pending and the chain rests until the next
            // changed value or Poll.
            SetPendingRequest(RequestNext(m->Request(), false));
            const CriticalSectionDR::Acquire hold(GetNodeLock());
            if (statistics_) {
                statistics_->responseTimeSum += float(m->Seconds());
            }
        } else if (Named(message, RegisterInput::kResponseStart)) {
            const auto* m = static_cast<RegisterInput::Message*>(message);
            const CriticalSectionDR::Acquire hold(GetNodeLock());
            // The check and the addition share one lock, so the time cannot be booked for a
            // request replaced in between.
            if (m->Request() != nullptr && m->Request() == pending_.Get() && statistics_) {
                statistics_->startTimeSum += float(m->Seconds());
            }
        } else if (Named(message, RegisterInput::kRequestFailed)) {
            const auto* m = static_cast<RegisterInput::RequestFailed*>(message);
            if (m->Request() != nullptr && m->Request() == GetPendingRequest() &&
                m->Status() == RequestStatus::BadProgram) {
                // The device rejected the program, most often because the records of the
                // range do not fit into one answer: a single unreadable record is stepped
                // over, a wider range is asked for in smaller batches.
                KYRRequestRef failed(m->Request());
                if (const RangeType* r = LogRegisterInput::FindRequestedRange(failed.Get())) {
                    const uint32_t first = r->First()->AsUnsigned();
                    const uint32_t last = r->Second()->AsUnsigned();
                    {
                        const CriticalSectionDR::Acquire hold(GetNodeLock());
                        const uint32_t modulus = owner_->GetOwnerPositionModulus();
                        limit_.Refused(Wrap(int64_t(uint32_t(last - first)), modulus) + 1);
                    }
                    // A batch of one cannot get smaller. Uploading no records lets the stream step
                    // over it; otherwise the same record would be asked for again and again.
                    if (first == last) {
                        InsertUploaded(nullptr, RequestedRange{first, last});
                    }
                }
                SetPendingRequest(RequestNext(failed.Get(), true));
            } else {
                // With nothing pending, the next changed value starts a new request; a request
                // left here would make that message return early.
                SetPendingRequest(nullptr);
                std::ostringstream line;
                line << "\n"
                     << CurrentTimeText().View() << " " << label_.View() << " request failed."
                     << " Will retry on next update.";
                WriteOutput(line.str());
            }
        }
    } catch (const _com_error& e) {
        // A message never ends the notifying thread. While shutting down a COM error or a
        // QOXmsg is expected and goes unreported.
        if (!IsShutdownRequested()) {
            ReportCaught(ComErrorText(e).Data(), "DataCoordinator", kReceiveLines.comError);
        }
    } catch (const QOXmsg& e) {
        if (!IsShutdownRequested()) {
            ReportCaught(e.Text().Data(), "DataCoordinator", kReceiveLines.xmsg);
        }
    } catch (const se_error& e) {
        // Unlike the two cases above, this one and the next are reported during shutdown too. The
        // description may be null, hence the substitute text.
        ReportCaught(e.Description() != nullptr ? e.Description() : "unknown exception", "DataCoordinator",
                     kReceiveLines.structured);
    } catch (...) {
        ReportCaught("unknown exception", "DataCoordinator", kReceiveLines.other);
    }
}
