/*
 * Downloads events, holds them in a cache until the objects they mention have names, and stores
 * them in order. RequestNext asks for a range, InsertUploaded appends the answer to cache_ and
 * moves the position, and FlushEvents then resolves names and writes the events at the front that
 * are complete. OnTreeUpdate enters the same flush when a node's objects arrive. The node lock
 * guards cache_ and the flags filling_, flushing_ and flushAgain_, which keep writes to one at a
 * time although the lock is released while storing.
 */
#include "EventLogDataCoordinator.h"

#include <windows.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>

#include "EventLogRegisterInput.h"
#include "LogSchema.h"
#include "StoreNotice.h"
#include "kyr/objects/KYRObj.h"
#include "kyr/objects/ObjList.h"
#include "kyr/typescpp/PICNumeric.h"
#include "recordpump/client/ClientDiagnostics.h"
#include "recordpump/client/KYRRequest.h"
#include "recordpump/client/NodeManager.h"
#include "recordpump/node/KyrSubsystem.h"
#include "recordpump/node/LamFlags.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/SystemLog.h"
#include "tools/utils/TimeConversion.h"

static_assert(sizeof(_variant_t) == sizeof(VARIANT), "the insert passes arrays of _variant_t as VARIANT arrays");

namespace
{

// Five minutes on the GetTickCount64 clock. After that an event whose node delivers no tree may be
// stored with its handle as the name.
constexpr uint64_t kUnresolvedAgeMs = 300000;
constexpr uint32_t kMaxValueText = 8192;

QOString TextOf(const _variant_t& value)
{
    if (value.vt == VT_BSTR && value.bstrVal != nullptr) {
        return QOString(value.bstrVal);
    }
    return QOString();
}

// Only VT_EMPTY means that a name is still wanted. Any text, even a substitute such as "Unknown
// (...)", counts as resolved and is not looked up again.
bool IsEmptyName(const _variant_t& name)
{
    return name.vt == VT_EMPTY;
}

QOString HandleText(const CompleteObjectHandle& handle)
{
    std::ostringstream text;
    handle.Write(text);
    return QOString(text.str().c_str(), text.str().size());
}

QOString Text(const std::string& text)
{
    return QOString(text.c_str(), text.size());
}

CompleteObjectHandle HandleOf(const PICType* value, const QOString& ownerNode)
{
    CompleteObjectHandle handle(*value);
    // A handle without a node belongs to the log's own node. Filling it in lets ResolveNames
    // compare nodes directly.
    if (handle.node.IsEmpty()) {
        handle.node = ownerNode;
    }
    return handle;
}

// One side of an event (cause or effect) whose name is still wanted.
struct Side
{
    // These refer into the cached event, so setting name or detail through a Side changes the
    // cache itself.
    const CompleteObjectHandle& handle;
    _variant_t& name;
    _variant_t& detail;
    bool effect;
};

} // namespace

// Refines the raw states 0, 1 and 2 by the texts of the values. A raw 1 or 2 that matches no
// prefix is kept, and ResolveNames refines it later, when the effect's name is known.
uint8_t ClassifyEventState(uint32_t raw, const QOString& causeText, const QOString& effectText)
{
    // Larger states pass through as their low byte, so 300 becomes 44.
    if (raw > 2) {
        return uint8_t(raw);
    }
    if (raw == 0) {
        if (effectText.BeginsWith("Extreme")) {
            return 5;
        }
        return causeText == "DDD Analysis Done" ? 4 : 0;
    }
    if (causeText.BeginsWith("Transient")) {
        return 9;
    }
    if (causeText.BeginsWith("Disturbance")) {
        // Both results need the shared prefix, so the longer one is tested inside: "Disturbance
        // Start" gives 24, any other "Disturbance" text 40.
        return causeText.BeginsWith("Disturbance Start") ? 24 : 40;
    }
    return uint8_t(raw);
}

_variant_t ValueToVariant(const PICType* value)
{
    if (value == nullptr || dynamic_cast<const VoidType*>(value) != nullptr) {
        return _variant_t();
    }
    // Only an exception with code 5 gets the fixed text. Other exceptions, and one without a code,
    // are printed like any other value below.
    if (const auto* exception = dynamic_cast<const ExceptionType*>(value)) {
        if (exception->Code() != nullptr && exception->Code()->AsUnsigned() == 5) {
            return _variant_t("Not Available");
        }
    }
    QOString text;
    value->ToString(text, 0, -1, true);
    std::string printed(text.View());
    if (printed.size() > kMaxValueText) {
        printed.resize(kMaxValueText);
    }
    return _variant_t(printed);
}

// Takes what follows the first '@' without the white space around it: "Relay@ North " gives
// "North". Without an '@', or with only white space after it, the result is an empty text rather
// than an empty variant.
_variant_t TextAfterAt(const QOString& text)
{
    const std::string_view all = text.View();
    const size_t at = all.find('@');
    if (at == std::string_view::npos) {
        return _variant_t("");
    }
    std::string_view rest = all.substr(at + 1);
    const size_t begin = rest.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos) {
        return _variant_t("");
    }
    rest = rest.substr(begin, rest.find_last_not_of(" \t\r\n") - begin + 1);
    return _variant_t(std::string(rest));
}

EventLogDataCoordinatorOwner::~EventLogDataCoordinatorOwner() = default;

EventLogDataCoordinator::EventLogDataCoordinator(const QOString& stream, EventLogDataCoordinatorOwner& owner)
    : DataCoordinator(stream, owner), controller_(owner)
{
}

EventLogDataCoordinator::~EventLogDataCoordinator()
{
    // Nobody else reaches the cache any more; the owner's chain may already be going,
    // so its node lock is not taken.
    cache_.reset();
}

uint32_t EventLogDataCoordinator::CachedCount()
{
    const CriticalSectionDR::Acquire hold(GetNodeLock());
    return cache_ ? uint32_t(cache_->size()) : 0;
}

bool EventLogDataCoordinator::HasCache()
{
    const CriticalSectionDR::Acquire hold(GetNodeLock());
    return cache_ != nullptr;
}

void EventLogDataCoordinator::Start(const Uint32Set& indices, std::optional<uint32_t> position,
                                    std::optional<double> time)
{
    DataCoordinator::Start(indices, position, time);
    // RequestNext asks for records only through an EventLogRegisterInput, so the stream is given
    // the one for its register here.
    SetLogRegisterInput(
        LogRegisterInput::Reference::Narrow(EventLogRegisterInput::Find(Owner().GetOwnerCompleteHandle())));
}

void EventLogDataCoordinator::Poll()
{
    DataCoordinator::Poll();
    const CriticalSectionDR::Acquire hold(GetNodeLock());
    // Events still cached wait for a name or for a write. Asking the node for its objects on each
    // poll gives them another chance, since a tree update leads back into FlushEvents.
    if (cache_ && !cache_->empty()) {
        if (const NodeManager::Reference manager = Owner().GetOwnerNodeManager(); manager.Get() != nullptr) {
            manager->RequestObjects(nullptr);
        }
    }
}

void EventLogDataCoordinator::OnTreeUpdate(const QOString& node, bool noTree, const ObjList* tree,
                                           const RequestedObjects* requested, uint32_t status, const RequestedObjects*)
{
    // The tree may be that of the log's own node or of another node that events refer to. It can
    // complete events cached by much earlier uploads.
    if (Owner().IsOwnerActive()) {
        FlushEvents(node, noTree, tree, requested, status);
    }
}

uint32_t EventLogDataCoordinator::GetRequestedCount()
{
    const uint32_t requested = GetLastRequestedCount();
    const CriticalSectionDR::Acquire hold(GetNodeLock());
    // Uploaded events count as outstanding until they are stored: 50 requested and 20 in the cache
    // give 70.
    return requested + (cache_ ? uint32_t(cache_->size()) : 0);
}

KYRRequest* EventLogDataCoordinator::RequestNext(KYRRequest*, bool /*retry*/)
{
    uint32_t count = 0;
    KYRRequest* request = nullptr;
    // Keeps the input referenced for as long as the plain pointer from the cast is in use.
    const LogRegisterInput::Reference held = GetLogRegisterInput();
    auto* input = dynamic_cast<EventLogRegisterInput*>(held.Get());
    if (Owner().IsOwnerActive() && input != nullptr && !IsCaughtUp()) {
        uint32_t first = 0;
        uint32_t last = 0;
        // A count of 0 sends nothing, and the requested count is then reset to 0 below, so an
        // earlier request's count does not linger.
        count = GetNextRange(first, last);
        if (count > 0) {
            request = input->NewRequest();
            // The setup count, the event status, the records and the position check travel in one
            // request, so a single answer covers them all.
            input->GetNodeManager()->AddSetupCountRead(request);
            input->RequestEventStatus(request);
            input->QueueRecordRequest(first, last, request);
            input->RequestPositionCheck(request);
            input->SendRequest(request);
        }
    }
    SetRequestedCount(count);
    return request;
}

void EventLogDataCoordinator::ReceiveMessage(PTModel* sender, PTModel::Message* message)
{
    if (std::strcmp(message->Name(), EventLogRegisterInput::kNewEventStatus) == 0) {
        // The status answer carries nothing this stream uses.
        return;
    }
    DataCoordinator::ReceiveMessage(sender, message);
}

// Turns an upload into cached events, moves the position past the batch and then flushes. A record
// that cannot be used is logged and skipped, while an unexpected exception undoes the whole call
// and leaves the position for another try.
void EventLogDataCoordinator::InsertUploaded(PICStrucArray<LogRecordType>* records, std::optional<RequestedRange> range)
{
    const double t0 = TickSeconds();
    const UploadBounds bounds = BoundsOfUpload(records, range);
    const uint32_t n = bounds.count;
    uint32_t first = bounds.first;
    uint32_t last = bounds.last;
    const QOString node = Owner().GetOwnerNodeName();

    // While this call caches, a flush from a tree leaves its write to this call's own
    // flush, so no event goes in before the position has moved past it.
    class Filling
    {
    public:
        // The destructor clears the flag on an exception too. If it stayed set, TakeRun would
        // refuse every later run and nothing more would be stored.
        explicit Filling(EventLogDataCoordinator& stream) : stream_(stream) { Set(true); }
        ~Filling() { Set(false); }
        void Set(bool filling)
        {
            const CriticalSectionDR::Acquire hold(stream_.GetNodeLock());
            stream_.filling_ = filling;
        }

    private:
        EventLogDataCoordinator& stream_;
    } filling(*this);
    uint32_t cached = 0;
    // With no records the list is not touched and the loop does not run, but the position still
    // moves to one past the upload's last bound.
    PICTypeContainer::Iterator element = n > 0 ? records->List()->begin() : PICTypeContainer::Iterator();
    for (uint32_t i = 0; i < n; ++i, ++element) {
        uint32_t pos = 0;
        try {
            const LogRecordType* record = PICDowncast<LogRecordType>(*element);
            pos = record->RecordNumber();
            if (i == 0) {
                first = pos;
            }
            // Set before the fields are checked, so a record that fails those checks is still
            // passed over by the position and not asked for again.
            last = pos;
            const PICTypeContainer* values = record->Values();
            if (values == nullptr || values->Count() == 0) {
                throw QOXmsg("Too few fields in uploaded record");
            }
            const auto* event = dynamic_cast<const EventType*>(values->At(0));
            if (event == nullptr) {
                throw QOXmsg("Uploaded record is not an event");
            }
            const NumericType* time = record->TimeValue();
            CachedEvent cachedEvent;
            cachedEvent.position = pos;
            cachedEvent.time = time != nullptr ? time->AsDouble() : 0.0;
            cachedEvent.priority = uint8_t(event->First()->AsUnsigned() & 0xFF);
            cachedEvent.cause = HandleOf(event->Third(), node);
            cachedEvent.causeValue = ValueToVariant(event->Fourth());
            cachedEvent.effect = HandleOf(event->Fifth(), node);
            cachedEvent.effectValue = ValueToVariant(event->Sixth());
            // Comes after both values are converted, because the state depends on their texts.
            cachedEvent.state = ClassifyEventState(event->Second()->AsUnsigned(), TextOf(cachedEvent.causeValue),
                                                   TextOf(cachedEvent.effectValue));
            cachedEvent.effectDetail = _variant_t("");
            cachedEvent.causeDetail = _variant_t("");
            // Starts the wait after which ResolveNames may settle for the handle text.
            cachedEvent.cachedAt = GetTickCount64();
            {
                const CriticalSectionDR::Acquire hold(GetNodeLock());
                if (!cache_) {
                    cache_ = std::make_unique<Cache>();
                }
                cache_->push_back(std::move(cachedEvent));
            }
            ++cached;
            // Checked after the event was cached and counted: a record with extra fields is
            // logged, but its first value is still stored.
            if (values->Count() > 1) {
                throw QOXmsg("Too many fields in uploaded record");
            }
        } catch (const QOXmsg& e) {
            // Its own entries, with the record and the log, rather than ReportCaught's.
            WriteSystemLog(
                LogPriority::Error, KyrSubsystemNodeName(), LogEventCode::Storage,
                SLMessage("Error when inserting record %u from %s - %s", pos, GetLabel().Data(), e.Text().Data()),
                "RECORDPUMP", "");
        } catch (...) {
            WriteSystemLog(LogPriority::Critical, KyrSubsystemNodeName(), LogEventCode::Storage,
                           SLMessage("Unknown error when inserting record %u from %s", pos, GetLabel().Data()),
                           "RECORDPUMP", "");
            // The position stays, so the range comes again: what this call cached goes.
            const CriticalSectionDR::Acquire hold(GetNodeLock());
            // This call's events are the newest, so they come off the back and those of earlier
            // uploads stay. A write begun before this call may meanwhile remove its own events
            // from the front.
            for (uint32_t k = 0; k < cached && cache_ && !cache_->empty(); ++k) {
                cache_->pop_back();
            }
            if (cache_ && cache_->empty()) {
                cache_.reset();
            }
            throw;
        }
    }
    if (n > 0) {
        std::ostringstream lines;
        lines << "\n"
              << CurrentTimeText().View() << " " << GetLabel().View() << " - " << n << " cached " << first << " to "
              << last;
        if (cached > 0) {
            const double elapsed = TickSeconds() - t0;
            lines << " (" << std::trunc(elapsed * 100000 / cached + 5.0) / 100 << "ms/record)";
        }
        if (n - cached > 0) {
            lines << "\n\t" << (n - cached) << " records where not inserted - see system log.";
        }
        WriteOutput(lines.str());
    }
    // The position runs ahead of the stored events: it moves past every batch.
    SetPositionWrapped(int64_t(last) + 1);
    {
        const CriticalSectionDR::Acquire hold(GetNodeLock());
        // TakeRun does nothing without a cache. An empty one lets the flush go through with no
        // events, so that the new position is stored even when no record could be used.
        if (!cache_) {
            cache_ = std::make_unique<Cache>();
        }
    }
    // Must come after the position has moved, since TakeRun reads it, and before the flush, which
    // would otherwise be refused.
    filling.Set(false);
    // No tree is at hand yet, so this writes events that need no names and requests the objects
    // for the others. With the status Alive no event is given up as too old.
    FlushEvents(node, true, nullptr, nullptr, RequestStatus::Alive);
}

// Goes through the whole cache, even past events that cannot be named yet, so that missing objects
// are collected in one pass. One call can settle only the sides that belong to the given node. The
// caller holds the node lock.
void EventLogDataCoordinator::ResolveNames(Cache& cache, const QOString& node, bool noTree, const ObjList* tree,
                                           const RequestedObjects* requested, uint32_t status, const QOString& ownNode,
                                           CompleteHandleDictionary& missing)
{
    const uint64_t now = GetTickCount64();
    for (CachedEvent& event : cache) {
        Side sides[2] = {{event.cause, event.causeName, event.causeDetail, false},
                         {event.effect, event.effectName, event.effectDetail, true}};
        for (Side& side : sides) {
            // Handle 0 refers to no object. TakeRun likewise does not wait for a name on such a
            // side.
            if (side.handle.handle == 0 || !IsEmptyName(side.name)) {
                continue;
            }
            if (side.handle.node != node) {
                // Asked of its own node, never looked up in this tree.
                missing.RecordHandle(side.handle.handle, side.handle.node, 1);
                continue;
            }
            if (noTree) {
                // TakeRun stops at the first unnamed event, so a node that stays away would hold
                // up all later ones. Once the event is old enough and the status is none of these
                // three, the handle text becomes the name. The state then keeps its 1 or 2.
                if (now - event.cachedAt >= kUnresolvedAgeMs && status != RequestStatus::Pending &&
                    status != RequestStatus::Late && status != RequestStatus::Alive) {
                    side.name = _variant_t(std::string(HandleText(side.handle).View()));
                } else {
                    missing.RecordHandle(side.handle.handle, side.handle.node, 1);
                }
                continue;
            }
            QOString name;
            bool found = false;
            if (const KYRObj* object = tree != nullptr ? tree->Find(side.handle.handle) : nullptr) {
                name = object->LabelOrName();
                side.detail = TextAfterAt(object->DisplayName());
                // Objects of another node get that node's name appended, as in "Relay@North", to
                // tell them from the log's own.
                if (side.handle.node != ownNode) {
                    name = name + "@" + side.handle.node;
                }
                found = true;
            } else if (requested != nullptr && requested->levels.count(side.handle.handle) != 0) {
                // Asked for and not delivered.
                std::ostringstream text;
                if (side.effect) {
                    text << "Unknown (0x" << std::hex << side.handle.handle << ")";
                } else {
                    text << "Unknown (" << HandleText(side.handle).View() << ")";
                }
                name = Text(text.str());
                found = true;
            } else {
                // Neither in this tree nor known to have been asked for: it is requested now, and
                // the name stays empty until a later update.
                missing.RecordRequest(side.handle, "");
            }
            if (!found) {
                continue;
            }
            // A state of 1 becomes 17, or 18 when the effect's name begins with "Under"; 2 becomes
            // 33 or 34. None of these is 1 or 2, so the step cannot be applied twice.
            if (side.effect && (event.state == 1 || event.state == 2)) {
                event.state = uint8_t(16 * event.state + (name.BeginsWith("Under") ? 2 : 1));
            }
            side.name = _variant_t(std::string(name.View()));
        }
    }
}

// Copies the named events at the front into the arrays of one write and claims the right to write.
// The events also stay in the cache until they are stored, so a failed write loses none. The
// caller holds the node lock and passes an empty run.
bool EventLogDataCoordinator::TakeRun(Run& run)
{
    if (flushing_ || filling_) {
        // Remembers the refused flush, so that the thread now writing takes another run when it
        // has finished.
        flushAgain_ = true;
        return false;
    }
    if (!cache_) {
        return false;
    }
    for (const CachedEvent& event : *cache_) {
        // Stops at the first event that lacks a name, even if later ones are complete, because
        // events are stored in the order of the log.
        if ((event.cause.handle != 0 && IsEmptyName(event.causeName)) ||
            (event.effect.handle != 0 && IsEmptyName(event.effectName))) {
            break;
        }
        run.positions.push_back(int32_t(event.position));
        run.times.push_back(event.time);
        run.priorities.push_back(event.priority);
        run.states.push_back(event.state);
        run.causeNames.push_back(event.causeName);
        run.causeValues.push_back(event.causeValue);
        run.effectNames.push_back(event.effectName);
        run.effectValues.push_back(event.effectValue);
        run.effectDetails.push_back(event.effectDetail);
        run.causeDetails.push_back(event.causeDetail);
    }
    const size_t k = cache_->size();
    const size_t cnt = run.positions.size();
    // Events are waiting but none is ready, so the position is not stored either: it already lies
    // beyond them.
    if (cnt == 0 && k != 0) {
        return false;
    }
    // The stored position must not pass an event that is still only cached. With 100 to 104 cached
    // and the first three named, next is 103; with all five named it is the stream's own position.
    run.next = cnt < k ? uint32_t(run.positions[cnt - 1]) + 1 : GetPosition();
    flushing_ = true;
    flushAgain_ = false;
    return true;
}

// Runs without the node lock, so uploads and tree updates can go on during a slow insert.
// flushing_ keeps a second write from starting meanwhile.
void EventLogDataCoordinator::WriteRun(const Run& run)
{
    const double t0 = TickSeconds();
    const uint32_t cnt = uint32_t(run.positions.size());
    const IRefPtr<LogSchemaReference> schema = Owner().GetOwnerLogSchema();
    ILAMInterop* itf = schema ? schema->Schema().Interface() : nullptr;
    if (itf == nullptr) {
        // Raised as a COM error so that a missing store takes the same path in FlushEvents as a
        // failed insert.
        throw _com_error(E_POINTER);
    }
    // The arrays run in parallel with cnt entries each, and events and position go in one call.
    // With cnt 0 only the position is stored.
    schema->Schema().Check(itf->InsertEvents(Owner().GetOwnerNodeName().Data(), Owner().GetOwnerCompleteHandle().handle,
                                             GetName().Data(), cnt, run.positions.data(), run.times.data(),
                                             run.priorities.data(), run.states.data(), run.causeNames.data(),
                                             run.causeValues.data(), run.effectNames.data(), run.effectValues.data(),
                                             run.effectDetails.data(), run.causeDetails.data(), run.next));
    NoteStored(schema->DataSourceText());
    const double elapsed = TickSeconds() - t0;
    if (cnt > 0 && elapsed / cnt > 30.0) {
        WriteSystemLog(LogPriority::SlowWork, KyrSubsystemNodeName(), LogEventCode::Storage,
                       SLMessage("Insertion of %d event records took %ds", int(cnt), int(elapsed + 0.5)), "RECORDPUMP",
                       "");
    }
}

// Resolves names and picks a run under the node lock, then writes with the lock released, and
// repeats while other calls have left work behind. Exceptions end here: they are reported, and the
// events stay in the cache.
void EventLogDataCoordinator::FlushEvents(const QOString& node, bool noTree, const ObjList* tree,
                                          const RequestedObjects* requested, uint32_t status)
{
    Run run;
    bool writing = false;
    try {
        CompleteHandleDictionary missing;
        if (Owner().IsOwnerActive()) {
            const CriticalSectionDR::Acquire hold(GetNodeLock());
            if (cache_) {
                ResolveNames(*cache_, node, noTree, tree, requested, status, Owner().GetOwnerNodeName(), missing);
            }
            writing = TakeRun(run);
        }
        // Never under the node lock: asking a foreign node takes that node's lock.
        if (!missing.IsEmpty()) {
            controller_.RequestMissing(missing);
        }
        while (writing) {
            WriteRun(run);
            const CriticalSectionDR::Acquire hold(GetNodeLock());
            RecordRetrieval(uint32_t(run.positions.size()));
            // Uploads add and take back events only at the back, so the first ones are still those
            // of the run just written.
            for (size_t i = 0; i < run.positions.size() && cache_ && !cache_->empty(); ++i) {
                cache_->pop_front();
            }
            if (cache_ && cache_->empty()) {
                cache_.reset();
            }
            flushing_ = false;
            writing = false;
            // A flush refused during the write may have named more events, which would otherwise
            // wait for the next update. The run is emptied first because TakeRun appends to it.
            if (flushAgain_ && Owner().IsOwnerActive()) {
                run = Run();
                writing = TakeRun(run);
            }
        }
    } catch (const _com_error& e) {
        // writing tells whether this call holds the claim. It is passed on because clearing
        // flushing_ for another thread's write would allow two at once.
        EndFailedWrite(writing);
        ReportFailure(run.positions, ComErrorText(e));
    } catch (const QOXmsg& e) {
        EndFailedWrite(writing);
        ReportFailure(run.positions, e.Text());
    } catch (...) {
        EndFailedWrite(writing);
        ReportFailure(run.positions, "unknown exception");
    }
}

void EventLogDataCoordinator::EndFailedWrite(bool writing)
{
    if (writing) {
        const CriticalSectionDR::Acquire hold(GetNodeLock());
        flushing_ = false;
    }
}

// Names the positions of the failed run, as in "failed to insert events 7,8,9", or speaks of the
// position alone when the run held no events. The same text is then given to the owner as the
// reason for its suspension.
void EventLogDataCoordinator::ReportFailure(const std::vector<int32_t>& positions, const QOString& reason)
{
    std::ostringstream text;
    text << GetLabel().View() << " - ";
    if (!positions.empty()) {
        text << "failed to insert event" << (positions.size() > 1 ? "s" : "");
        for (size_t i = 0; i < positions.size(); ++i) {
            text << (i == 0 ? " " : ",") << positions[i];
        }
    } else if (const std::optional<uint32_t> position = HeldPosition()) {
        text << "failed to update last event position to " << *position;
    } else {
        text << "failed to update last event position";
    }
    text << " because '" << reason.View() << "'.";
    // The failure is noted against the data source only if there is a schema to name it; the owner
    // is suspended in either case.
    if (const IRefPtr<LogSchemaReference> schema = Owner().GetOwnerLogSchema()) {
        NoteStoreFailed(schema->DataSourceText(), reason);
    }
    Owner().SuspendOwnerFor(Text(text.str()));
}
