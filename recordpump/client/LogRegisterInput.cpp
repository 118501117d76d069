/*
 * Follows a node's log register: reads its position, fetches ranges of records, keeps the full
 * flag and re-arms the log. The request methods put statements into a given request or send one of
 * their own, and the statement names the handler that gets its result. UpdatePosition keeps the
 * position and feeds the rate estimate, while ProcessRecords passes records on to the views.
 * Position, flags and rate are guarded by the field lock, together with the value state. The
 * handlers do nothing once the client is stopping, and an exception in them is reported rather
 * than passed to the delivery.
 */
#include "LogRegisterInput.h"

#include <cmath>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "ClientDiagnostics.h"
#include "ClientLog.h"
#include "ClientSettings.h"
#include "kyr/typescpp/PICNumeric.h"
#include "tools/utils/SystemLog.h"
#include "tools/utils/TimeConversion.h"

const char LogRegisterInput::kNewRecords[] = "LogRegisterInput::NewRecords";

namespace
{

constexpr const char* kFile = "loginput";

void WriteIdentity(std::ostream& os, const KYRRequest* request)
{
    os << static_cast<const void*>(request) << std::dec;
}

void WriteEntry(int priority, int32_t eventCode, const SLMessage& message)
{
    WriteSystemLog(priority, ClientNodeName(), eventCode, message, QOString("RECORDPUMP"), QOString());
}

const UnsignedType* AsUnsigned(const PICType* value)
{
    // A null value gives null too, so the handlers treat a missing result like one of the wrong
    // type.
    return dynamic_cast<const UnsignedType*>(value);
}

const BooleanType* AsBoolean(const PICType* value)
{
    return dynamic_cast<const BooleanType*>(value);
}

// The code of an exception answer, 4294967295 for any other value.
uint32_t ExceptionCode(const PICType* value)
{
    const auto* failure = dynamic_cast<const ExceptionType*>(value);
    return failure != nullptr && failure->Code() != nullptr ? failure->Code()->AsUnsigned() : 4294967295u;
}

} // namespace

uint32_t WrapToModulus(uint32_t value, uint32_t modulus)
{
    // Without a modulus the value passes unchanged, which also avoids a division by zero.
    if (modulus == 0) {
        return value;
    }
    // The value is read as signed and the floor rounds down, so the result lies from 0 to modulus
    // - 1 for a negative value too. With modulus 10000, going from 9998 to 3 gives the difference
    // 4294957301, read as -9995; the floor of -0.9995 is -1, and -9995 + 10000 = 5 records.
    const double v = double(int32_t(value));
    const double m = double(modulus);
    return uint32_t(v - std::floor(v / m) * m);
}

const char* LogRegisterInput::NewRecords::Name() const
{
    return kNewRecords;
}

RegisterInput* LogRegisterInput::Create(const NodeManager::Reference& manager, uint32_t handle, void*)
{
    return new LogRegisterInput(manager, handle);
}

LogRegisterInput::Reference LogRegisterInput::Find(const CompleteObjectHandle& handle)
{
    return Reference::Narrow(RegisterInput::Lookup(handle, &Create));
}

LogRegisterInput::LogRegisterInput(const NodeManager::Reference& manager, uint32_t handle)
    : RegisterInput(manager, handle)
{
}

LogRegisterInput::~LogRegisterInput() = default;

// Position and flags.

bool LogRegisterInput::HasCurrentPosition()
{
    // State 0 means no position at all and 1 a confirmed one. With any other value there is a
    // position to show, but UpdatePosition measures no distance from it.
    return GetValueState() != 0;
}

uint32_t LogRegisterInput::GetCurrentPosition()
{
    CriticalSectionDR::Acquire guard(FieldLock());
    // Checked in the same hold as the read, so state and position belong together. A caller that
    // asked HasCurrentPosition first can still get the exception, as the state may change between
    // the two calls.
    if (ValueStateLocked() == 0) {
        throw QOXmsg("Current position is unavailable");
    }
    return position_;
}

// Leaves the value state alone: with state 0, GetCurrentPosition still throws after this.
void LogRegisterInput::SetCurrentPosition(uint32_t position)
{
    CriticalSectionDR::Acquire guard(FieldLock());
    position_ = position;
}

bool LogRegisterInput::IsPositionConfirmed()
{
    return GetValueState() == 1;
}

uint32_t LogRegisterInput::IsLogFull()
{
    CriticalSectionDR::Acquire guard(FieldLock());
    return logFull_;
}

void LogRegisterInput::SetLogFull(uint32_t full)
{
    CriticalSectionDR::Acquire guard(FieldLock());
    logFull_ = full;
}

uint32_t LogRegisterInput::GetRecordModulus()
{
    CriticalSectionDR::Acquire guard(FieldLock());
    return modulus_;
}

void LogRegisterInput::SetRecordModulus(uint32_t modulus)
{
    CriticalSectionDR::Acquire guard(FieldLock());
    modulus_ = modulus;
}

// Statements.

void LogRegisterInput::AddPositionStatement(KYRRequest* request)
{
    request->AddStatement(std::make_unique<TClientStatement<LogRegisterInput>>(
                              this, &LogRegisterInput::OnPositionResponse, GetHandle(), 40),
                          this);
}

// The same read as AddPositionStatement, but its handler only compares and does not move the
// position.
void LogRegisterInput::AddPositionCheckStatement(KYRRequest* request)
{
    request->AddStatement(std::make_unique<TClientStatement<LogRegisterInput>>(
                              this, &LogRegisterInput::OnPositionCheckResponse, GetHandle(), 40),
                          this);
}

void LogRegisterInput::AddRecordStatement(uint32_t first, uint32_t last, KYRRequest* request)
{
    RegisteredMemoryBlob* blob = request->GetBlob();
    // Made in the request's blob rather than on the stack, as the argument is still needed when
    // the request is sent, after this function has returned. first may be above last for a range
    // that runs over the modulus.
    const RangeType* range = new (blob) RangeType(first, last, blob);
    request->AddStatement(std::make_unique<TClientStatement<LogRegisterInput>>(
                              this, &LogRegisterInput::OnRecordResponse, GetHandle(), 21, range),
                          this);
}

// The statement goes to the trigger's handle, not this input's, though the answer comes to this
// input.
void LogRegisterInput::AddReArmStatement(uint32_t triggerHandle, KYRRequest* request)
{
    RegisteredMemoryBlob* blob = request->GetBlob();
    const BooleanType* on = new (blob) BooleanType(1, blob);
    request->AddStatement(std::make_unique<TClientStatement<LogRegisterInput>>(this, &LogRegisterInput::OnReArmResponse,
                                                                               triggerHandle, 22, on),
                          this);
}

// Requests.

KYRRequest* LogRegisterInput::ReadValue(KYRRequest* request)
{
    // Without a request this makes and sends its own; with one it only adds its statement, and the
    // caller sends the batch when it is complete. RequestPositionCheck, QueueRecordRequest and
    // RequestLogStatus do the same.
    const bool own = request == nullptr;
    if (own) {
        request = NewRequest();
    }
    if (Watching(1)) {
        RHCSTimeStampedDiagStream line;
        line << HandleText() << ": read_position request (" << request->StatementCount() << " statements) ";
        WriteIdentity(line, request);
    }
    AddPositionStatement(request);
    if (own) {
        SendRequest(request);
    }
    return request;
}

KYRRequest* LogRegisterInput::RequestPositionCheck(KYRRequest* request)
{
    const bool own = request == nullptr;
    if (own) {
        request = NewRequest();
    }
    AddPositionCheckStatement(request);
    if (own) {
        SendRequest(request);
    }
    return request;
}

KYRRequest* LogRegisterInput::QueueRecordRequest(uint32_t first, uint32_t last, KYRRequest* request)
{
    // Without a position nothing is asked, even in a request passed in, and null comes back; the
    // caller must not take the result for its own request unchecked.
    if (GetValueState() == 0) {
        return nullptr;
    }
    const bool own = request == nullptr;
    if (own) {
        request = NewRequest();
    }
    AddRecordStatement(first, last, request);
    if (own) {
        SendRequest(request);
    }
    return request;
}

KYRRequest* LogRegisterInput::RequestReArm(uint32_t triggerHandle, KYRRequest*)
{
    // The request passed in is not used: a re-arm goes out at once in a request of its own.
    KYRRequest* request = NewRequest();
    if (Watching(1)) {
        RHCSTimeStampedDiagStream line;
        line << HandleText() << " ";
        WriteIdentity(line, request);
        line << ": re-arm request: triggering " << std::hex << triggerHandle << std::dec;
    }
    AddReArmStatement(triggerHandle, request);
    SendRequest(request);
    return request;
}

KYRRequest* LogRegisterInput::RequestLogStatus(uint32_t statusHandle, KYRRequest* request)
{
    const bool own = request == nullptr;
    if (own) {
        request = NewRequest();
    }
    if (Watching(1)) {
        RHCSTimeStampedDiagStream line;
        line << HandleText() << " ";
        WriteIdentity(line, request);
        line << ": log status request: reading " << std::hex << statusHandle << std::dec;
    }
    AddReadStatement(statusHandle, request);
    if (own) {
        SendRequest(request);
    }
    return request;
}

RangeType* LogRegisterInput::FindRequestedRange(KYRRequest* request)
{
    if (request == nullptr) {
        return nullptr;
    }
    CriticalSectionDR::Acquire guard(request->GetLock());
    // The first range wins, so a request with several record statements gives the range of the
    // earliest one still listed. The pointer is not a copy: use it only while the request is
    // alive.
    for (KYRRequest::IRStatement* statement : request->CopyStatements()) {
        if (auto* range = dynamic_cast<RangeType*>(statement->Argument())) {
            return range;
        }
    }
    return nullptr;
}

void LogRegisterInput::DiagCurrentPosition(std::ostream& os)
{
    CriticalSectionDR::Acquire guard(FieldLock());
    os << HandleText() << ": current position ";
    if (ValueStateLocked() != 0) {
        os << "= " << position_;
    } else {
        os << "unavailable";
    }
}

// The rate estimate.

void LogRegisterInput::UpdateRateEstimate(uint32_t records)
{
    RecordRateEstimate::Observation observation;
    bool observed = false;
    {
        CriticalSectionDR::Acquire guard(FieldLock());
        // The observation is filled in under the lock and formatted after it, so writing the
        // diagnostics does not prolong this hold.
        observed = rate_.Update(records, TickSeconds(), GetNodeManager()->GetAverageUpdateInterval(), &observation);
    }
    if (observed && Watching(4)) {
        RHCSTimeStampedDiagStream line;
        line << FormatRateObservation(HandleText(), observation);
    }
}

double LogRegisterInput::SecondsSinceNewRecords()
{
    CriticalSectionDR::Acquire guard(FieldLock());
    return rate_.SecondsSinceNewRecords(TickSeconds());
}

double LogRegisterInput::GetRateEstimate()
{
    CriticalSectionDR::Acquire guard(FieldLock());
    return rate_.Get(TickSeconds(), GetNodeManager()->GetTimeSincePollSent());
}

double LogRegisterInput::GetUpperEstimate()
{
    CriticalSectionDR::Acquire guard(FieldLock());
    return rate_.GetUpper(TickSeconds(), GetNodeManager()->GetTimeSincePollSent());
}

uint32_t LogRegisterInput::GetLowerEstimate()
{
    CriticalSectionDR::Acquire guard(FieldLock());
    return rate_.GetLower(TickSeconds(), GetNodeManager()->GetTimeSincePollSent());
}

// Results.

void LogRegisterInput::OnPositionResponse(uint32_t, uint32_t, PICType*, PICType* result)
{
    if (IsClientShutdownRequested()) {
        return;
    }
    RunReportingCaught(kFile, __LINE__, __LINE__, [&] {
        // A busy connection: the next poll reads the position again.
        if (NodeManager::IsReceiveQueueFull()) {
            return;
        }
        if (const UnsignedType* position = AsUnsigned(result)) {
            UpdatePosition(position->AsUnsigned());
        }
    });
}

void LogRegisterInput::UpdatePosition(uint32_t position)
{
    bool changed = false;
    uint32_t records = 0;
    {
        CriticalSectionDR::Acquire guard(FieldLock());
        // No confirmed position to measure from: the new one is taken as it is, with no jump check
        // and 0 records. It counts as changed even if the number is the same, so 500 read again
        // after it went unconfirmed is still posted.
        if (ValueStateLocked() != 1) {
            position_ = position;
            changed = true;
        } else {
            const uint32_t previous = position_;
            if (position != previous) {
                position_ = position;
                changed = true;
            }
            // Unsigned, so passing the 32-bit end stays a small step: from 4294967290 to 5 is 11.
            // Going forward, 1000 to 1600 is accepted silently and 1000 to 1601 is reported. The
            // warnings only report; the new position has been taken already.
            const uint32_t distance = position - previous;
            if (distance > 100 && position < previous) {
                WriteEntry(LogPriority::Warning, LogEventCode::Device,
                           SLMessage("%s - Log position unexpectedly jumped backward from %lu to %lu",
                                     HandleText().c_str(), (unsigned long)previous, (unsigned long)position));
            } else if (distance > 600 && position > previous) {
                WriteEntry(LogPriority::Warning, LogEventCode::Device,
                           SLMessage("%s - Log position unexpectedly jumped forward from %lu to %lu",
                                     HandleText().c_str(), (unsigned long)previous, (unsigned long)position));
            }
            records = WrapToModulus(distance, modulus_);
        }
        // Set in the same hold as position_, so no other thread sees a confirmed state with the
        // old position.
        SetValueStateLocked(1);
    }
    const uint32_t watch = WatchFlags();
    // Called for each reading, also with 0 records, so the estimate takes in quiet polls too. It
    // takes the field lock itself.
    UpdateRateEstimate(records);
    if (changed) {
        if ((watch & 2) != 0) {
            RHCSTimeStampedDiagStream line;
            DiagCurrentPosition(line);
            line << " changed";
        }
        // After the guard has ended, so the views are not called under this hold of the lock.
        PostValueChanged();
    }
}

void LogRegisterInput::OnPositionCheckResponse(uint32_t, uint32_t, PICType*, PICType* result)
{
    if (IsClientShutdownRequested()) {
        return;
    }
    RunReportingCaught(kFile, __LINE__, __LINE__, [&] {
        const UnsignedType* checked = AsUnsigned(result);
        if (checked == nullptr && Watching(1)) {
            RHCSTimeStampedDiagStream line;
            line << HandleText() << " ";
            WriteIdentity(line, GetCurrentRequest());
            line << ": validate position response = unexpected return type " << ResultText(result);
        }
        // One hold over compare and mark, so a new position cannot come in between. With 500
        // confirmed, an answer of 500 changes nothing, while 501 or a value of another type marks
        // the input stale; an unconfirmed position is left as it is.
        CriticalSectionDR::Acquire guard(FieldLock());
        if (ValueStateLocked() == 1 && (checked == nullptr || checked->AsUnsigned() != position_)) {
            MarkStale();
        }
    });
}

void LogRegisterInput::OnRecordResponse(uint32_t, uint32_t, PICType* argument, PICType* result)
{
    if (IsClientShutdownRequested()) {
        return;
    }
    RunReportingCaught(kFile, __LINE__, __LINE__, [&] {
        auto* range = dynamic_cast<RangeType*>(argument);
        if (auto* records = dynamic_cast<PICStrucArray<LogRecordType>*>(result)) {
            ProcessRecords(records, range);
            return;
        }
        const uint32_t code = ExceptionCode(result);
        // A refused password ends in PostRequestFailed with status Alive, and no NewRecords is
        // posted for it.
        if (code == 11) {
            std::cout << "\n" << HandleText() << " records not uploaded - invalid password" << std::flush;
            MarkStale();
            PostRequestFailed(GetCurrentRequest(), RequestStatus::Alive, 0.0);
            return;
        }
        const bool watching = Watching(3);
        // Having no records is a normal answer and goes only to the diagnostics, while any other
        // unexpected value is also written to the system log as a warning.
        if (code == 5) {
            if (watching) {
                RHCSTimeStampedDiagStream line;
                line << HandleText() << " ";
                WriteIdentity(line, GetCurrentRequest());
                line << ": record response: \tno records available";
            }
        } else {
            const std::string text = ResultText(result);
            if (watching) {
                RHCSTimeStampedDiagStream line;
                line << HandleText() << " ";
                WriteIdentity(line, GetCurrentRequest());
                line << ": record response: \tunexpected return type " << text;
            }
            WriteEntry(LogPriority::Warning, LogEventCode::Device,
                       SLMessage("%s::Register_read_value returned %s", HandleText().c_str(), text.c_str()));
        }
        // Posted without records, so that a view waiting for this range learns that the answer has
        // come.
        ProcessRecords(nullptr, range);
    });
}

void LogRegisterInput::ProcessRecords(PICStrucArray<LogRecordType>* records, RangeType* range)
{
    if (range != nullptr && records != nullptr) {
        const uint32_t first = range->First()->AsUnsigned();
        const uint32_t last = range->Second()->AsUnsigned();
        // With modulus 0 this wraps to 4294967295, so no number can be too high.
        const uint32_t highest = GetRecordModulus() - 1;
        bool unexpected = false;
        std::ostringstream received;
        int32_t i = -1;
        for (const PICType* element : *records->List()) {
            ++i;
            // Elements that are no records are the coordinators' to discard.
            const auto* record = dynamic_cast<const LogRecordType*>(element);
            if (record == nullptr) {
                continue;
            }
            const uint32_t number = record->RecordNumber();
            // An upward range takes the numbers between its ends: 5 to 9 takes 7. With first above
            // last the range runs over the modulus and only the gap is wrong: for 9998 to 2, the
            // numbers 9999 and 1 fit and 500 does not.
            if (first <= last) {
                unexpected = unexpected || number > highest || number > last || number < first;
            } else {
                unexpected = unexpected || (last < number && number < first);
            }
            received << (i == 0 ? "" : ",") << number;
        }
        // Only reported: the records are posted below all the same, with the range beside them for
        // the receivers to compare.
        if (unexpected) {
            WriteEntry(LogPriority::Error, LogEventCode::Common,
                       SLMessage("%s - Requested records %lu through %lu but received records %s", HandleText().c_str(),
                                 (unsigned long)first, (unsigned long)last, received.str().c_str()));
        }
    }
    // The message is a local holding plain pointers, so a view must not keep it beyond its own
    // call.
    NewRecords message(this, records, range, GetCurrentRequest());
    Notify(&message);
}

void LogRegisterInput::ReceiveStateResponse(uint32_t handle, uint32_t, PICType*, PICType* result)
{
    if (IsClientShutdownRequested()) {
        return;
    }
    RunReportingCaught(kFile, __LINE__, __LINE__, [&] {
        const BooleanType* full = AsBoolean(result);
        if (Watching(1)) {
            RHCSTimeStampedDiagStream line;
            line << HandleText() << " ";
            WriteIdentity(line, GetCurrentRequest());
            line << ": log state response: " << std::hex << handle << std::dec << " ";
            if (full != nullptr) {
                line << (full->AsUnsigned() != 0 ? "full" : "not full");
            } else {
                line << "unexpected return type " << ResultText(result);
            }
        }
        // Only a boolean moves the flag; after any other answer it keeps its last value.
        if (full != nullptr) {
            SetLogFull(full->AsUnsigned() != 0 ? 1 : 0);
        }
    });
}

void LogRegisterInput::OnReArmResponse(uint32_t handle, uint32_t, PICType*, PICType* result)
{
    if (IsClientShutdownRequested()) {
        return;
    }
    RunReportingCaught(kFile, __LINE__, __LINE__, [&] {
        const BooleanType* answer = AsBoolean(result);
        if (Watching(1)) {
            RHCSTimeStampedDiagStream line;
            line << HandleText() << " ";
            WriteIdentity(line, GetCurrentRequest());
            line << ": re-arm response: " << std::hex << handle << std::dec << " ";
            if (answer != nullptr) {
                line << (answer->AsUnsigned() != 0 ? "success" : "failure");
            } else {
                line << "unexpected return type " << ResultText(result);
            }
        }
        // A boolean false counts as a failure too. Success forgets the logged failure, so the next
        // one is written again, and clears the full flag without reading the status.
        if (answer != nullptr && answer->AsUnsigned() != 0) {
            {
                CriticalSectionDR::Acquire guard(FieldLock());
                reArmFailureLogged_ = false;
            }
            SetLogFull(0);
            return;
        }
        const uint32_t code = ExceptionCode(result);
        std::ostringstream text;
        text << "Failed to re-arm ";
        // A zero handle falls back to this input's own, so the text still names a register.
        CompleteObjectHandle(handle != 0 ? handle : GetHandle(), GetNodeName()).Write(text);
        if (code == 11) {
            text << " invalid password";
        } else if (answer == nullptr) {
            text << " " << ResultText(result);
        }
        std::cout << "\n" << text.str() << std::flush;
        bool first = false;
        {
            CriticalSectionDR::Acquire guard(FieldLock());
            // The console shows each failure, the system log only the first since a success: three
            // failures, a success and another failure make two entries. The flag is tested and set
            // in one hold, so two answers at once cannot both be first.
            first = !reArmFailureLogged_;
            reArmFailureLogged_ = true;
        }
        if (first) {
            WriteEntry(LogPriority::Error, LogEventCode::Device, SLMessage("%s", text.str().c_str()));
        }
        MarkStale();
    });
}
