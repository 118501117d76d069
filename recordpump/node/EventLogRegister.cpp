/*
 * Serves the system log through the register interface. SetSource keeps the poll-position thread
 * informed of the source in use, and ReadPosition asks that thread for the source's position.
 * ReadRecords goes to the system log itself through a client made for the call, filtering by the
 * cutoff and limiting by the depth set earlier. The two rollover reads come from the register's
 * tree entry instead. Source, cutoff and depth are shared between callers under the object lock.
 */
#include "EventLogRegister.h"

#include "PollPositionThread.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICText.h"
#include "tools/utils/MSecTime.h"
#include "tools/utils/SystemLogClient.h"

RH_SystemLogSourceRegister::RH_SystemLogSourceRegister(const KYRPtr<RegisterObj*>& entry) : RH_EnumeratedRegister(entry)
{
}

RH_SystemLogSourceRegister::~RH_SystemLogSourceRegister() = default;

std::vector<QOString> RH_SystemLogSourceRegister::Enumerations()
{
    return {QOString(), QOString("<system>")};
}

RH_EventLogRegister::RH_EventLogRegister(const KYRPtr<RegisterObj*>& entry) : RH_KYRRegister(entry, kWriteLevel)
{
    // Obtains the poll-position thread at construction, before any source can be set or position
    // read.
    ThePollPositionThread();
    // Method 21 is not bound here because it arrives through the virtual Method21.
    Bind(37, this, &RH_EventLogRegister::ReadRollover);
    Bind(40, this, &RH_EventLogRegister::ReadPosition);
    Bind(560, this, &RH_EventLogRegister::ReadAlarmRollover);
}

RH_EventLogRegister::~RH_EventLogRegister()
{
    if (!source_.IsEmpty()) {
        // The thread may no longer be running when registers are destroyed; a null pointer means
        // there is nothing to withdraw from.
        if (PollPositionThread* thread = RunningPollPositionThread()) {
            thread->RemoveSource(source_);
        }
    }
}

QOString RH_EventLogRegister::GetSource()
{
    const CriticalSectionDR::Acquire hold(ObjectLock());
    return source_;
}

void RH_EventLogRegister::SetSource(const QOString& source)
{
    const CriticalSectionDR::Acquire hold(ObjectLock());
    // Setting the same source again must not withdraw and renew its registration.
    if (source == source_) {
        return;
    }
    // The old source is withdrawn while source_ still holds its name. This keeps a register to one
    // registration at a time, which the destructor then removes.
    if (!source_.IsEmpty()) {
        if (PollPositionThread* thread = RunningPollPositionThread()) {
            thread->RemoveSource(source_);
        }
    }
    source_ = source;
    if (!source_.IsEmpty()) {
        ThePollPositionThread().AddSource(source_);
    }
}

void RH_EventLogRegister::SetCutoff(uint32_t cutoff)
{
    const CriticalSectionDR::Acquire hold(ObjectLock());
    cutoff_ = cutoff;
}

void RH_EventLogRegister::SetDepth(uint32_t depth)
{
    const CriticalSectionDR::Acquire hold(ObjectLock());
    depth_ = depth;
}

uint32_t RH_EventLogRegister::Cutoff()
{
    const CriticalSectionDR::Acquire hold(ObjectLock());
    return cutoff_;
}

uint32_t RH_EventLogRegister::Depth()
{
    const CriticalSectionDR::Acquire hold(ObjectLock());
    return depth_;
}

const PICType& RH_EventLogRegister::Method21(const PICType& argument)
{
    return ReadRecords(argument);
}

// Answers a range of record numbers with the matching log records, at most 20 numbers per call.
// The access check comes before the argument's type is looked at.
const PICType& RH_EventLogRegister::ReadRecords(const PICType& argument)
{
    CheckMethodSecurity(21, kReadLevel, argument);
    const auto* range = dynamic_cast<const RangeType*>(&argument);
    if (range == nullptr) {
        HYP_KYR::ThrowInvalidArgument(argument, "RangeType");
    }
    QOString source;
    uint32_t cutoff = 0;
    uint32_t depth = 0;
    {
        // The settings are copied under the lock and the log is read without it, so a slow read
        // does not block the setters and all records of one answer use the same cutoff.
        const CriticalSectionDR::Acquire hold(ObjectLock());
        source = source_;
        cutoff = cutoff_;
        depth = depth_;
    }
    if (source.IsEmpty()) {
        throw HYP_KYR::Xmsg(5, QOString());
    }
    // The array and everything in it are allocated in the argument's blob, so nothing is deleted
    // here.
    RegisteredMemoryBlob* blob = argument.Blob();
    auto* records = new (blob) PICStrucArray<LogRecordType>(blob);
    const uint32_t first = uint32_t(range->First()->Raw());
    const uint32_t last = uint32_t(range->Second()->Raw());
    // The reach is how far before last the reading starts. For first 100, last 150 and depth 10 it
    // goes from 50 to 9, so reading starts at 141. Limiting it to last keeps the start from
    // falling below 0, also when first is greater than last and the subtraction wraps. A depth of
    // 0 makes depth - 1 the largest uint32_t, which limits nothing.
    uint32_t reach = last - first;
    reach = std::min(reach, last);
    reach = std::min(reach, depth - 1);
    uint32_t number = last - reach;
    SystemLogClient client;
    // The 20 counts numbers tried, not records returned: missing events and those below the cutoff
    // use it up too. For numbers 101 to 150 one call covers 101 to 120.
    for (uint32_t read = 0; read < 20; ++read, ++number) {
        MSecTime time;
        uint16_t priority = 0;
        QOString eventSource;
        QOString target;
        QOString computer;
        QOString description;
        QOString error;
        const int status = client.ReadEvent(int32_t(number), time, priority, eventSource, target, computer, description,
                                            error);
        // A number without an event is skipped, so gaps in the log do not end the read; any other
        // failure abandons the whole answer.
        if (status == SystemLogClient::NoSuchEvent) {
        } else if (status != SystemLogClient::Success) {
            throw HYP_KYR::ProgramFailure(2, error);
        } else if (priority >= cutoff) {
            if (!target.IsEmpty()) {
                QOString joined = target;
                joined += " - ";
                joined += description;
                description = joined;
            }
            // The search runs after the target has been put in front, so words in the target count
            // as well. A description "connection failed" for target "A" becomes "A - connection
            // failed" and gives 31.
            const uint32_t state = description.Contains("connection failed") || description.Contains("device offline")
                                       ? 31
                                       : 0;
            auto* event = new (blob)
                EventType(new (blob) UnsignedType(priority, blob), new (blob) UnsignedType(state, blob),
                          new (blob) UnsignedType(0, blob), MakeStringValue(blob, eventSource),
                          new (blob) UnsignedType(0, blob), MakeStringValue(blob, description), blob);
            auto* values = new (blob) PICTypeContainer(blob);
            values->Append(event);
            records->Append(new (blob) LogRecordType(new (blob) UnsignedType(number, blob),
                                                     new (blob) Float64Type(blob, time.Seconds()), values, blob));
        }
        // Tested after the read, so last itself is included.
        if (number == last) {
            break;
        }
    }
    client.Disconnect();
    return *records;
}

const PICType& RH_EventLogRegister::ReadPosition(const PICType& argument)
{
    CheckMethodSecurity(40, kReadLevel, argument);
    if (!IsVoid(argument)) {
        HYP_KYR::ThrowInvalidArgument(argument, "VoidType");
    }
    uint32_t position = 0;
    // Every failure in here, a missing source included, reaches the caller as the same error 5.
    // The access and argument checks stand outside and keep their own errors.
    try {
        const QOString source = GetSource();
        if (source.IsEmpty()) {
            throw QOXmsg("no source");
        }
        position = ThePollPositionThread().Position(source);
    } catch (...) {
        throw HYP_KYR::Xmsg(5, QOString());
    }
    RegisteredMemoryBlob* blob = argument.Blob();
    return *new (blob) UnsignedType(position, blob);
}

namespace
{

const PICType& RolloverOf(HYP_KYR& object, const PICType& argument, bool alarm)
{
    uint32_t value = 0;
    {
        // The guard ends with this block, before the answer is allocated.
        const auto entry = KYRPtr<EventLogRegisterObj*>(object.ObjectPointer()).Guard();
        if (entry.Get() == nullptr) {
            throw QOXmsg("Not an Event Log Register");
        }
        value = alarm ? entry->alarmRollover : entry->rollover;
    }
    RegisteredMemoryBlob* blob = argument.Blob();
    return *new (blob) UnsignedType(value, blob);
}

} // namespace

const PICType& RH_EventLogRegister::ReadRollover(const PICType& argument)
{
    CheckMethodSecurity(37, kReadLevel, argument);
    if (!IsVoid(argument)) {
        HYP_KYR::ThrowInvalidArgument(argument, "VoidType");
    }
    return RolloverOf(*this, argument, false);
}

const PICType& RH_EventLogRegister::ReadAlarmRollover(const PICType& argument)
{
    CheckMethodSecurity(560, kReadLevel, argument);
    if (!IsVoid(argument)) {
        HYP_KYR::ThrowInvalidArgument(argument, "VoidType");
    }
    return RolloverOf(*this, argument, true);
}
