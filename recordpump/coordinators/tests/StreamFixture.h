// Download streams over the client's register inputs (held requests, answered by the
// test) with a log-schema component that records every insert, and owners that
// stand in for the log and event coordinators.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "InputFixture.h"
#include "LAMInteropStub.h"
#include "kyr/typescpp/PICStrucArray.h"
#include "kyr/typescpp/PICText.h"
#include "kyr/typescpp/picarry.h"
#include "recordpump/coordinators/EventLogDataCoordinator.h"
#include "recordpump/coordinators/LogDataCoordinator.h"
#include "recordpump/coordinators/LogSchema.h"
#include "recordpump/coordinators/SuspendedCoordinatorThread.h"
#include "recordpump/node/KyrSubsystem.h"
#include "testing/StdoutCapture.h"
#include "testing/Wait.h"

namespace streams
{

// A cell or an event field as text: "R8 1.5", "UI1 78 61 ...", "BSTR text", "EMPTY".
inline std::string CellText(const VARIANT& v)
{
    std::ostringstream text;
    if (v.vt == VT_EMPTY) {
        text << "EMPTY";
    } else if (v.vt == VT_R8) {
        text << "R8 " << v.dblVal;
    } else if (v.vt == VT_BSTR) {
        text << "BSTR " << (v.bstrVal != nullptr ? v.bstrVal : "");
    } else if (v.vt == (VT_ARRAY | VT_UI1)) {
        text << "UI1";
        void* data = nullptr;
        SafeArrayAccessData(v.parray, &data);
        // Starts at -1 so that the loop body does not run for an empty array, or if the bound is
        // not filled in.
        LONG upper = -1;
        SafeArrayGetUBound(v.parray, 1, &upper);
        text << std::hex << std::uppercase;
        for (LONG i = 0; i <= upper; ++i) {
            // Widened to unsigned because a uint8_t would be streamed as a character. Bytes below
            // 16 get their leading zero by hand: 5 gives " 05" and 0x78 gives " 78".
            const unsigned byte = static_cast<const uint8_t*>(data)[i];
            text << " " << (byte < 16 ? "0" : "") << byte;
        }
        SafeArrayUnaccessData(v.parray);
    } else {
        // Other types give their number instead of failing, so an unexpected cell type shows up in
        // the compared text.
        text << "vt " << v.vt;
    }
    return text.str();
}

// Owned copy of one InsertRecords call. The arguments arrive as raw pointers, so everything is
// copied and can be checked after the call has returned.
struct RecordsCall
{
    std::string node;
    uint32_t handle = 0;
    std::string stream;
    bool firstUpload = false;
    std::vector<uint32_t> positions;
    std::vector<double> times;
    uint32_t columns = 0;
    uint32_t cells = 0;
    std::vector<std::string> values;
    uint32_t next = 0;
    double lastTime = 0.0;
    bool failed = false;
};

// Owned copy of one InsertEvents call. Index i in each vector belongs to the same event, since all
// of them are filled from the same count.
struct EventsCall
{
    std::string node;
    uint32_t handle = 0;
    std::string stream;
    std::vector<int32_t> positions;
    std::vector<double> times;
    std::vector<int32_t> priorities;
    std::vector<int32_t> states;
    std::vector<std::string> causeNames, causeValues, effectNames, effectValues, effectDetails, causeDetails;
    uint32_t next = 0;
    bool failed = false;
};

// What the recording component saw; a failure set here answers every insert.
struct Recorded
{
    // Guards the lists and the answer to give, as inserts and the test's checks may come from
    // different threads. It is not recursive, so code that holds it must not call the methods
    // below.
    std::mutex lock;
    std::vector<RecordsCall> records;
    std::vector<EventsCall> events;
    HRESULT failure = S_OK;
    std::string description;
    // Runs inside each insert (a slow data source), outside the lock.
    std::function<void()> during;

    void Clear()
    {
        std::lock_guard<std::mutex> guard(lock);
        records.clear();
        events.clear();
        failure = S_OK;
        description.clear();
        during = nullptr;
    }
    // Stays in force for every later insert until Clear() or another Fail(); it is not used up by
    // the first one.
    void Fail(HRESULT hr, const std::string& text)
    {
        std::lock_guard<std::mutex> guard(lock);
        failure = hr;
        description = text;
    }
    std::vector<RecordsCall> Records()
    {
        // Returned by value under the lock, so the caller can walk its copy while further inserts
        // are being added.
        std::lock_guard<std::mutex> guard(lock);
        return records;
    }
    std::vector<EventsCall> Events()
    {
        std::lock_guard<std::mutex> guard(lock);
        return events;
    }
};

inline Recorded& Recording()
{
    // One instance for the whole process: the component is created through its registered factory,
    // so a test has no pointer to it and meets it here. Because it outlives each test, SetUp
    // clears it.
    static Recorded recorded;
    return recorded;
}

class RecordingSchema : public LAMInteropStub
{
public:
    HRESULT InsertRecords(const char* node, uint32_t handle, const char* stream, VARIANT_BOOL firstUpload,
                          uint32_t rows, const uint32_t* positions, const double* times, uint32_t columns,
                          uint32_t cells, const VARIANT* values, uint32_t next, double lastTime) override
    {
        RecordsCall call;
        call.node = node;
        call.handle = handle;
        call.stream = stream;
        call.firstUpload = firstUpload == VARIANT_TRUE;
        call.positions.assign(positions, positions + rows);
        call.times.assign(times, times + rows);
        call.columns = columns;
        call.cells = cells;
        // The cells are one flat run, kept in the order passed; their number comes from the cells
        // argument and is not worked out from rows and columns.
        for (uint32_t i = 0; i < cells; ++i) {
            call.values.push_back(CellText(values[i]));
        }
        call.next = next;
        call.lastTime = lastTime;
        return Answer(call, Recording().records);
    }
    HRESULT InsertEvents(const char* node, uint32_t handle, const char* stream, uint32_t count,
                         const int32_t* positions, const double* times, const int32_t* priorities,
                         const int32_t* states, const VARIANT* causeNames, const VARIANT* causeValues,
                         const VARIANT* effectNames, const VARIANT* effectValues, const VARIANT* effectDetails,
                         const VARIANT* causeDetails, uint32_t next) override
    {
        EventsCall call;
        call.node = node;
        call.handle = handle;
        call.stream = stream;
        call.positions.assign(positions, positions + count);
        call.times.assign(times, times + count);
        call.priorities.assign(priorities, priorities + count);
        call.states.assign(states, states + count);
        // Shared by the six text columns, each of which must hold count values; every value goes
        // through CellText, so a string reads "BSTR text" and not just its text.
        const auto texts = [count](const VARIANT* v, std::vector<std::string>& out) {
            for (uint32_t i = 0; i < count; ++i) {
                out.push_back(CellText(v[i]));
            }
        };
        texts(causeNames, call.causeNames);
        texts(causeValues, call.causeValues);
        texts(effectNames, call.effectNames);
        texts(effectValues, call.effectValues);
        texts(effectDetails, call.effectDetails);
        texts(causeDetails, call.causeDetails);
        call.next = next;
        return Answer(call, Recording().events);
    }

private:
    template <class Call>
    HRESULT Answer(Call& call, std::vector<Call>& calls)
    {
        Recorded& r = Recording();
        // Runs before the lock is taken, so the hook may itself call Records() or Fail(). A
        // failure set from inside it already applies to this insert.
        if (r.during) {
            r.during();
        }
        std::lock_guard<std::mutex> guard(r.lock);
        call.failed = FAILED(r.failure);
        error_ = call.failed ? r.description : std::string();
        // Refused inserts are listed too, marked as failed, so a test can tell an attempt from no
        // attempt and can count repeats.
        calls.push_back(call);
        return r.failure;
    }
};

constexpr CLSID kRecordingClsid = {0x7A11C0DE, 0x0002, 0x4C0E, {0xA1, 0x7D, 0x51, 0x45, 0x4C, 0x54, 0x53, 0x02}};
// Registered in SetUp and given to LogSchemaReference in place of kLAMInteropProgId, which
// TearDown puts back.
constexpr const char* kRecordingProgId = "QELTest.RecordingStreams";

// Stands in for a log register coordinator: counts, its lock is the node's, a
// suspension withdraws it into the retry set and the retry restores and polls.
template <class Interface>
class Owner : public RefBase, public Interface, public RetryTarget
{
public:
    Owner(const NodeManager::Reference& manager, uint32_t handle, const IRefPtr<LogSchemaReference>& schema)
        : manager_(manager), handle_(handle), schema_(schema)
    {
    }
    // Owner references go to the same count as IRefPtr's, so a RefCount() check on the double
    // includes those the stream takes.
    void AddOwnerReference() override { AddRef(); }
    void ReleaseOwnerReference() override { Release(); }
    bool IsOwnerActive() override { return active; }
    const CriticalSectionDR& GetOwnerLock() override { return manager_->FieldLock(); }
    uint32_t GetOwnerPositionModulus() override { return modulus; }
    uint32_t GetOwnerDepth() override { return depth; }
    CompleteObjectHandle GetOwnerCompleteHandle() override { return CompleteObjectHandle(handle_, "N1"); }
    QOString GetOwnerNodeName() override { return "N1"; }
    IRefPtr<LogSchemaReference> GetOwnerLogSchema() override { return schema_; }
    NodeManager::Reference GetOwnerNodeManager() override { return manager_; }
    double GetOwnerAverageUpdateInterval() override { return averageUpdateInterval; }
    void SuspendOwnerFor(const QOString& text) override
    {
        // The node lock is taken first and CoordinatorLock() inside it. Withdraw() uses the same
        // order; reversing it in one place could deadlock the two.
        const CriticalSectionDR::Acquire hold(GetOwnerLock());
        // Noted before the check for active, so a suspension of an owner that is already suspended
        // still leaves its text, although nothing else happens.
        suspensions.push_back(std::string(text.View()));
        if (!active) {
            return;
        }
        {
            const CriticalSectionDR::Acquire retry(CoordinatorLock());
            // Taking the owner out of the retry set and marking it inactive form one step under
            // CoordinatorLock(). The inner scope then ends, so the stream's Reset() and Schedule()
            // run with only the node lock held by this method.
            SuspendedCoordinatorThread::Cancel(*this);
            active = false;
        }
        if (stream != nullptr) {
            stream->Reset();
        }
        // Last, once the stream has been reset, so that the retry is not queued ahead of the reset
        // it is meant to follow.
        SuspendedCoordinatorThread::Schedule(*this, text);
    }
    RefBase* RetryHolder() override { return this; }
    const CriticalSectionDR& RetryNodeLock() override { return GetOwnerLock(); }
    void Retry() override
    {
        // Set before the poll, so that a stream asking IsOwnerActive() from within Poll() gets
        // true.
        active = true;
        ++retries;
        if (stream != nullptr) {
            stream->Poll();
        }
    }
    // Out of the retry set, so the thread ends.
    void Withdraw()
    {
        // Only the place in the retry set is given up: active and stream stay as they are, so a
        // suspended owner remains suspended and is simply not retried.
        const CriticalSectionDR::Acquire hold(GetOwnerLock());
        const CriticalSectionDR::Acquire retry(CoordinatorLock());
        SuspendedCoordinatorThread::Cancel(*this);
    }

    std::atomic<bool> active{true};
    std::atomic<int> retries{0};
    uint32_t modulus = 0;
    // The largest 32-bit value, so by default the depth sets no practical limit; a test lowers it
    // to bring the limit into play.
    uint32_t depth = 4294967295u;
    double averageUpdateInterval = 30.0;
    std::vector<std::string> suspensions; // under the node lock
    // Set by OwnedStreamTest::Make(), whose stream_ keeps the object alive. Null until then, which
    // is why suspension and retry both check it.
    DataCoordinator* stream = nullptr; // not counted

private:
    NodeManager::Reference manager_;
    uint32_t handle_;
    IRefPtr<LogSchemaReference> schema_;
};

// The values behind the overrides are public fields read afresh at each call, so a test can change
// them while the stream is running.
class RecorderOwner : public Owner<LogDataCoordinatorOwner>
{
public:
    using Owner::Owner;
    bool IsStopWhenFull() override { return stopWhenFull; }
    uint32_t GetStatusOutputHandle() override { return statusOutput; }
    CompleteObjectHandle GetReArmInput() override { return reArm; }

    bool stopWhenFull = false;
    uint32_t statusOutput = 0;
    CompleteObjectHandle reArm{0, ""};
};

class ControllerOwner : public Owner<EventLogDataCoordinatorOwner>
{
public:
    using Owner::Owner;
    void RequestMissing(const CompleteHandleDictionary& missing) override
    {
        missing.Nodes().ForEach([&](const QOString& node, const CompleteHandleDictionary::NodeLevels& levels) {
            if (levels.IsNull()) {
                // Leaves only this node's callback; ForEach goes on with the next node.
                return;
            }
            levels->ForEach([&](uint32_t handle, unsigned long level) {
                std::ostringstream text;
                // Hex applies to the handle only and is switched back for the level: handle 26 on
                // N1 at level 2 gives "0x1a@N1 level 2". Entries from later calls are added to the
                // earlier ones.
                text << std::hex << "0x" << handle << "@" << node.View() << std::dec << " level " << level;
                requested.push_back(text.str());
            });
        });
    }
    std::vector<std::string> requested;
};

class StreamTest : public inputs::InputTest
{
protected:
    void SetUp() override
    {
        InputTest::SetUp();
        Recording().Clear();
        // The class has to be registered, and its program ID set, before the lookup below, so that
        // the schema reference leads to the recording component.
        cookie_ = ComPlatform::RegisterClass(kRecordingClsid, kRecordingProgId,
                                             ComPlatform::FactoryOf<RecordingSchema>());
        LogSchemaReference::SetProgIdForTesting(kRecordingProgId);
        schema_ = LogSchemaReference::Lookup("streams");
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse: the schema reference goes first, then the program ID is
        // restored, then the registration is revoked.
        schema_.Reset();
        LogSchemaReference::SetProgIdForTesting(kLAMInteropProgId);
        ComPlatform::RevokeClass(cookie_);
        // A withdrawn coordinator's thread ends at its next pass.
        for (int i = 0; i < 3 && SuspendedCoordinatorThread::IsRunning(); ++i) {
            // Time is manual here, so the retry thread gets no further pass unless the clock is
            // moved. Three passes at most are given; the check below then reports a thread that is
            // still running.
            AdvanceSeconds(1);
        }
        EXPECT_TRUE(testing::WaitUntil([] { return !SuspendedCoordinatorThread::IsRunning(); }));
        // Comes last because the passes above still move clock_, which the base fixture provides.
        InputTest::TearDown();
    }

    // The log's position as the node's poll reads it.
    void Position(uint32_t handle, uint32_t value) { Poll()->Answer(handle, 40, Unsigned(value)); }

    // Created in blob_ through placement new, as are the other values built below, so tests pass
    // them on as raw pointers and do not delete them.
    Float64Type* Real(double value) { return new (&blob_) Float64Type(&blob_, value); }
    PICType* Text(const char* text) { return MakeStringValue(&blob_, text); }
    // Four numbers (1, 2, -3, 4) and one sample (5).
    PICType* Waveform()
    {
        // The sample byte comes from blob_ and not from the stack, so the pointer given to
        // Uint08Array is still good after this method returns.
        auto* sample = static_cast<uint8_t*>(blob_.Allocate(1));
        *sample = 5;
        return new (&blob_) WaveformType(Unsigned(1), Unsigned(2), new (&blob_) SignedType(-3, &blob_), Unsigned(4),
                                         new (&blob_) Uint08Array(1, sample, &blob_), &blob_);
    }

    LogRecordType* Record(uint32_t number, double time, const std::vector<PICType*>& values)
    {
        auto* record = new (&blob_) LogRecordType(&blob_);
        record->SetRecordNumber(number);
        record->SetTimeValue(*Real(time));
        // Values are added in the order given, so their place in the vector decides their place in
        // the record.
        for (PICType* value : values) {
            record->AddValues(value);
        }
        return record;
    }
    // Elements appended as they are, records or not.
    PICStrucArray<LogRecordType>* Array(const std::vector<PICType*>& elements)
    {
        auto* array = new (&blob_) PICStrucArray<LogRecordType>(&blob_);
        for (PICType* element : elements) {
            // Named through the base class, whose Append accepts any PICType. This lets a test put
            // something other than a LogRecordType into an array of records.
            array->PICStrucArrayBase::Append(element);
        }
        return array;
    }

    // One pass of the retry thread a second, as in the retry's own tests.
    void AdvanceSeconds(int seconds)
    {
        for (int i = 0; i < seconds; ++i) {
            // Without this wait several steps could fall into a single pass. Once the thread has
            // ended the condition holds at once and the clock simply moves on.
            ASSERT_TRUE(testing::WaitUntil([] {
                return testing::BlockedThreads(KyrShutdownEvent().Handle()) >= 1 ||
                       !SuspendedCoordinatorThread::IsRunning();
            }));
            clock_.Advance(1000);
        }
    }

    IRefPtr<LogSchemaReference> schema_;
    DWORD cookie_ = 0;
};

// A stream of the class under test owned by a double of the given kind.
template <class OwnerT, class StreamT, uint32_t Log>
class OwnedStreamTest : public StreamTest
{
protected:
    static constexpr uint32_t kLog = Log;

    void SetUp() override
    {
        StreamTest::SetUp();
        // Made after the base SetUp, which supplies the schema_ passed here. A new owner for each
        // test also means fresh counters and default settings.
        owner_ = new OwnerT(node_, kLog, schema_);
    }
    void TearDown() override
    {
        // Must come first: the owner reaches the stream through an uncounted pointer, and a retry
        // falling due after stream_ is released would poll through it. It also lets the retry
        // thread run out in the base TearDown.
        owner_->Withdraw();
        // A test that never called Make() has no stream. Otherwise the stream is given an empty
        // input before the fixture drops its reference.
        if (stream_) {
            stream_->SetLogRegisterInput({});
        }
        stream_.Reset();
        owner_.Reset();
        StreamTest::TearDown();
    }
    void Make(const char* name, const Uint32Set& indices, std::optional<uint32_t> position,
              std::optional<double> time = std::nullopt)
    {
        stream_ = new StreamT(name, *owner_);
        // Linked before Start(), so that a suspension raised during the start can already reset
        // the stream through its owner.
        owner_->stream = stream_.Get();
        stream_->Start(indices, position, time);
    }
    KYRRequest* Pending() { return stream_->GetPendingRequest(); }
    // The pending request's record read answered with the value, then the request ends.
    void Answer(PICType* answer)
    {
        // Fetched once and kept, so that start, answer and end all go to the same request even if
        // the stream's pending request changes in between.
        KYRRequest* request = Pending();
        // On failure this returns from the helper only; the calling test carries on unless it
        // checks for fatal failures itself.
        ASSERT_NE(request, nullptr);
        request->SignalStart();
        // The result must be 1, so a request that does not hold the expected read of kLog fails
        // here and not in a later check. The answer is given between start and end, so the value
        // is in place when the request ends.
        ASSERT_EQ(Held(request)->Answer(kLog, 21, answer), 1);
        request->SignalEnd();
    }

    IRefPtr<OwnerT> owner_;
    IRefPtr<StreamT> stream_;
};

} // namespace streams
