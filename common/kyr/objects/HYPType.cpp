/*
 * Implements a value whose kind is chosen at run time. Small kinds live in inline_, larger ones in
 * a record that the value owns through the untyped pointer heap_, and kind_ alone tells which type
 * stands behind that pointer. Allocate, CopyPayload and Release therefore have to agree on the
 * type for each kind. A void value takes on the kind of what is assigned to it; after that, a
 * different kind is refused with BadAssignment. Print writes the value as tab-indented text and
 * recurses through log records, whose values are of the same class.
 */
#include "kyr/objects/HYPType.h"

#include <algorithm>
#include <bit>
#include <ios>

#include <windows.h>

#include "kyr/typescpp/CalendarDays.h"

namespace
{

// The log array setter reserves no more than this up front: the number comes from
// tree texts, and the vector grows as records are added anyway.
constexpr uint32_t kMaxReservedRecords = 4096;
// Lower bound for the reservation in SetFirst, so that small numbers still get a useful block.
constexpr uint32_t kInitialRecords = 11;
constexpr size_t kInitialHandles = 11;

// 100-nanosecond intervals from 1601 to 1970.
constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull;

void Tabs(std::ostream& os, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) {
        os << '\t';
    }
}

// The string form: "<length>" in decimal (the stream stays decimal) and the text.
void WriteStringForm(std::ostream& os, const QOString& text)
{
    os << '<' << std::dec << text.Length() << '>' << text;
}

void WriteHandle(std::ostream& os, const CompleteObjectHandle& handle)
{
    handle.Write(os);
}

// An all-ones exponent is written as its sign and a word.
bool WriteNonFinite(std::ostream& os, bool negative, bool allOnesExponent, bool anyFraction)
{
    // False tells the caller that nothing was written and that the finite value is still to be
    // printed.
    if (!allOnesExponent) {
        return false;
    }
    // The sign comes from the sign bit, so a NaN carries one too. An all-ones exponent with a zero
    // fraction is an infinity: "-INF", against "-NAN" with a fraction.
    os << (negative ? '-' : '+') << (anyFraction ? "NAN" : "INF");
    return true;
}

void WriteFloat(std::ostream& os, float value)
{
    // Looks at the bits instead of leaving special values to the stream, whose wording can differ
    // between libraries. A float has 1 sign, 8 exponent and 23 fraction bits: 0x7F800000 has
    // exponent 0xFF and fraction 0 and prints as "+INF".
    const auto bits = std::bit_cast<uint32_t>(value);
    if (!WriteNonFinite(os, (bits >> 31) != 0, ((bits >> 23) & 0xFFu) == 0xFFu, (bits & 0x7FFFFFu) != 0)) {
        os << value;
    }
}

void WriteDouble(std::ostream& os, double value)
{
    // The same split for 64 bits: 1 sign, 11 exponent and 52 fraction bits.
    const auto bits = std::bit_cast<uint64_t>(value);
    if (!WriteNonFinite(os, (bits >> 63) != 0, ((bits >> 52) & 0x7FFu) == 0x7FFu, (bits & 0xFFFFFFFFFFFFFull) != 0)) {
        os << value;
    }
}

void PrintLogRecord(std::ostream& os, const HYPLogRecord& record, uint32_t n)
{
    Tabs(os, n);
    os << "LogRecord\n";
    Tabs(os, n);
    os << "{\n";
    Tabs(os, n + 1);
    os << record.recordNumber << '\n';
    Tabs(os, n + 1);
    // Prints the low 32 bits of the seconds, so a time of -1 appears as 4294967295.
    os << static_cast<uint32_t>(static_cast<uint64_t>(record.time)) << '\n';
    for (const HYPType& value : record.values) {
        // A value may itself be a log array, in which case this comes back to PrintLogRecord at a
        // deeper indentation.
        value.Print(os, n + 1);
    }
    Tabs(os, n);
    os << "}\n";
}

void PrintLogArray(std::ostream& os, const HYPLogArrayRecord& array, uint32_t n)
{
    Tabs(os, n);
    os << "ArrayLogRecord\n";
    Tabs(os, n);
    os << "{\n";
    for (const uint32_t number : {array.first, array.second, array.third}) {
        Tabs(os, n + 1);
        os << number << '\n';
    }
    for (const HYPLogRecord& record : array.records) {
        PrintLogRecord(os, record, n + 1);
    }
    Tabs(os, n);
    os << "}\n";
}

void PrintAlarm(std::ostream& os, const HYPAlarmRecord& alarm, uint32_t n)
{
    Tabs(os, n);
    os << "Alarm\n";
    Tabs(os, n);
    os << "{\n";
    Tabs(os, n + 1);
    WriteHandle(os, alarm.handle);
    os << '\n';
    Tabs(os, n + 1);
    // Widened so that a byte-sized field is printed as a number and not as a character.
    os << static_cast<uint32_t>(alarm.firstByte) << '\n';
    Tabs(os, n + 1);
    os << alarm.number << '\n';
    Tabs(os, n + 1);
    os << static_cast<uint32_t>(alarm.secondByte) << '\n';
    Tabs(os, n);
    os << "}\n";
}

void PrintEvent(std::ostream& os, const HYPEventRecord& event, uint32_t n)
{
    Tabs(os, n);
    os << "Event\n";
    Tabs(os, n);
    os << "{\n";
    Tabs(os, n + 1);
    os << static_cast<uint32_t>(event.firstByte) << '\n';
    Tabs(os, n + 1);
    os << static_cast<uint32_t>(event.secondByte) << '\n';
    Tabs(os, n + 1);
    WriteHandle(os, event.firstHandle);
    os << '\n';
    Tabs(os, n + 1);
    WriteStringForm(os, event.firstText);
    os << '\n';
    Tabs(os, n + 1);
    WriteHandle(os, event.secondHandle);
    os << '\n';
    Tabs(os, n + 1);
    WriteStringForm(os, event.secondText);
    os << '\n';
    Tabs(os, n);
    os << "}\n";
}

// A block of hexadecimal entries, five to a line.
void PrintEntries(std::ostream& os, const char* title, const uint32_t* entries, size_t count, uint32_t n)
{
    Tabs(os, n + 1);
    os << title << '\n';
    Tabs(os, n + 1);
    os << '{';
    os << std::hex;
    for (size_t i = 0; i < count; ++i) {
        // The break comes before entries 0, 5, 10 and so on, so twelve entries give lines of 5, 5
        // and 2. With a count of 0 the closing brace simply follows on the next line.
        if (i % 5 == 0) {
            os << '\n';
            Tabs(os, n + 2);
        }
        os << entries[i] << "  ";
    }
    os << '\n';
    Tabs(os, n + 1);
    os << "}\n";
}

void PrintSchedule(std::ostream& os, const HYPScheduleRecord& schedule, uint32_t n)
{
    Tabs(os, n);
    os << "Schedule\n";
    Tabs(os, n);
    os << "{\n";
    Tabs(os, n + 1);
    os << "StartDate\n";
    Tabs(os, n + 1);
    os << "{\n";
    uint32_t month = 0;
    uint32_t day = 0;
    uint32_t year = 0;
    // The date is stored as a day number. The conversion fills month, day and year in that order,
    // whereas the text lists year, month and day.
    DateFromJulianDay(schedule.startDate, month, day, year);
    for (const uint32_t part : {year, month, day}) {
        Tabs(os, n + 2);
        os << std::dec << part << '\n';
    }
    Tabs(os, n + 1);
    os << "}\n";
    PrintEntries(os, "Calendar", schedule.calendar.data(), schedule.calendar.size(), n);
    PrintEntries(os, "Profiles", schedule.profiles.data(), schedule.profiles.size(), n);
    // The count is a field of its own, so it is capped at the array size to keep the loop from
    // reading past the end.
    PrintEntries(os, "Activities", schedule.activities.data(),
                 std::min<size_t>(schedule.activityCount, schedule.activities.size()), n);
    Tabs(os, n + 1);
    os << "ProfileLabels\n";
    Tabs(os, n + 1);
    os << "{\n";
    for (const QOString& label : schedule.labels) {
        Tabs(os, n + 2);
        WriteStringForm(os, label);
        os << '\n';
    }
    Tabs(os, n + 1);
    os << "}\n";
    Tabs(os, n);
    os << "}\n";
}

} // namespace

// A new record is stamped with the current UTC time in whole seconds since 1970.
HYPLogRecord::HYPLogRecord()
{
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    // Joins the two 32-bit halves into one count of 100-nanosecond steps. Ten million steps make a
    // second: 116444736010000000 less the epoch offset is 10000000, which gives 1.
    const uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    time = static_cast<int64_t>((ticks - kUnixEpochAsFileTime) / 10000000ull);
}

void HYPLogArrayRecord::SetFirst(uint32_t number)
{
    // Drops the old records and asks for their memory back first, because reserve does not reduce
    // an existing capacity.
    records.clear();
    records.shrink_to_fit();
    // A number of 5 reserves 11, 100 reserves 100 and 1000000 reserves 4096. This concerns memory
    // alone: first still takes the number as given, and no records are created.
    records.reserve(std::clamp(number, kInitialRecords, kMaxReservedRecords));
    first = number;
    third = second;
}

HYPAlarmTable::HYPAlarmTable() : index_(61)
{
}

// alarms_ holds the records and index_ maps a handle to a position in it. Positions stay right
// when the storage grows, which pointers might not. An alarm with a known handle overwrites the
// earlier one in its old place, so a handle occurs once in the table.
void HYPAlarmTable::Insert(const HYPAlarmRecord& alarm)
{
    const auto it = index_.find(alarm.handle);
    if (it != index_.end()) {
        alarms_[it->second] = alarm;
        return;
    }
    alarms_.push_back(alarm);
    index_.emplace(alarm.handle, alarms_.size() - 1);
}

// Returns null for an unknown handle. The pointer leads into the table's own storage, so it should
// not be kept across an Insert.
const HYPAlarmRecord* HYPAlarmTable::Find(const CompleteObjectHandle& handle) const
{
    const auto it = index_.find(handle);
    return it == index_.end() ? nullptr : &alarms_[it->second];
}

HYPScheduleRecord::HYPScheduleRecord()
{
    // All ones marks calendar and profile entries that have not been set, while activities start
    // at zero. The start date is today in local time.
    calendar.fill(0xFFFFFFFFu);
    profiles.fill(0xFFFFFFFFu);
    activities.fill(0);
    SYSTEMTIME today{};
    GetLocalTime(&today);
    startDate = JulianDayFromDate(today.wMonth, today.wDay, today.wYear);
}

HYPScheduleRecord::HYPScheduleRecord(uint32_t year, uint32_t month, uint32_t day,
                                     const std::vector<uint32_t>& calendarEntries,
                                     const std::vector<uint32_t>& profileEntries,
                                     const std::vector<QOString>& labelTexts,
                                     const std::vector<uint32_t>& activityEntries)
    : startDate(JulianDayFromDate(month, day, year))
{
    calendar.fill(0xFFFFFFFFu);
    profiles.fill(0xFFFFFFFFu);
    activities.fill(0);
    // Lists longer than their array are cut, and shorter ones leave the fill values from above in
    // the rest.
    std::copy_n(calendarEntries.begin(), std::min(calendarEntries.size(), calendar.size()), calendar.begin());
    std::copy_n(profileEntries.begin(), std::min(profileEntries.size(), profiles.size()), profiles.begin());
    std::copy_n(labelTexts.begin(), std::min(labelTexts.size(), labels.size()), labels.begin());
    const size_t count = std::min(activityEntries.size(), activities.size());
    std::copy_n(activityEntries.begin(), count, activities.begin());
    // Records how many entries were really copied, not how many were passed in, so it cannot
    // exceed the array size.
    activityCount = static_cast<uint32_t>(count);
}

HYPType::BadAssignment::BadAssignment() : QOXmsg("HYP value of wrong type")
{
}

HYPType::BadAssignment::~BadAssignment() = default;

HYPType::HYPType() noexcept : kind_(KindVoid), available_(0), inline_{0}, heap_(nullptr)
{
}

// heap_ has to be null before Allocate runs, since Allocate begins by releasing whatever it points
// to.
HYPType::HYPType(uint32_t kind) : kind_(kind), available_(0), inline_{0}, heap_(nullptr)
{
    Allocate();
}

// Starts as void so that the assignment accepts the other value's kind. As the delegated
// constructor has finished by then, the destructor still runs and frees the record if the
// assignment throws.
HYPType::HYPType(const HYPType& other) : HYPType()
{
    *this = other;
}

HYPType& HYPType::operator=(const HYPType& other)
{
    if (this == &other) {
        return *this;
    }
    // The check comes before anything is changed, so a refused assignment leaves this value as it
    // was. Assigning a void value to one that has a kind is refused as well.
    if (kind_ != KindVoid && kind_ != other.kind_) {
        throw BadAssignment();
    }
    // Allocate must see the new kind, so kind_ is set first. The empty record made here is then
    // overwritten by CopyPayload.
    if (kind_ == KindVoid) {
        kind_ = other.kind_;
        Allocate();
    }
    available_ = other.available_;
    CopyPayload(other);
    return *this;
}

HYPType::~HYPType()
{
    Release();
}

void HYPType::Allocate()
{
    // Release picks the type to delete by kind_. The change of kind in operator= is possible
    // because a void value has no record. heap_ is null afterwards and stays so if the allocation
    // below throws.
    Release();
    switch (kind_) {
    case KindDouble:
    case KindLongDouble:
        heap_ = new double(0.0);
        break;
    case KindEvent:
        heap_ = new HYPEventRecord();
        break;
    case KindString:
        heap_ = new QOString();
        break;
    case KindLogArray:
        heap_ = new HYPLogArrayRecord();
        break;
    case KindEventLog:
        heap_ = new HYPEventLogRecord();
        break;
    case KindSchedule:
        heap_ = new HYPScheduleRecord();
        break;
    case KindHandleArray: {
        auto* handles = new HYPHandleArray();
        handles->reserve(kInitialHandles);
        heap_ = handles;
        break;
    }
    // The remaining kinds need no record, as their value lies in inline_.
    default:
        break;
    }
}

namespace
{

// Makes the target match the source, including its absence: a missing source record removes the
// target's own. An existing target is assigned to, not replaced, so pointers to the record itself
// remain valid. T must be the type that kind_ stands for, as nothing here can check it.
template <class T>
void CopyRecord(void*& target, const void* source)
{
    if (source == nullptr) {
        delete static_cast<T*>(target);
        target = nullptr;
    } else if (target == nullptr) {
        target = new T(*static_cast<const T*>(source));
    } else {
        *static_cast<T*>(target) = *static_cast<const T*>(source);
    }
}

} // namespace

void HYPType::CopyPayload(const HYPType& other)
{
    if (this == &other) {
        return;
    }
    // Repeats the test of operator=, because casting a record to the type of another kind would be
    // undefined behaviour.
    if (kind_ != other.kind_) {
        throw BadAssignment();
    }
    switch (kind_) {
    case KindDouble:
    case KindLongDouble:
        CopyRecord<double>(heap_, other.heap_);
        break;
    case KindEvent:
        CopyRecord<HYPEventRecord>(heap_, other.heap_);
        break;
    case KindString:
        CopyRecord<QOString>(heap_, other.heap_);
        break;
    case KindLogArray:
        CopyRecord<HYPLogArrayRecord>(heap_, other.heap_);
        break;
    case KindEventLog:
        CopyRecord<HYPEventLogRecord>(heap_, other.heap_);
        break;
    case KindSchedule:
        CopyRecord<HYPScheduleRecord>(heap_, other.heap_);
        break;
    case KindHandleArray:
        CopyRecord<HYPHandleArray>(heap_, other.heap_);
        break;
    default:
        // Copies the whole inline storage, so it need not ask which member is in use.
        inline_ = other.inline_;
        break;
    }
}

void HYPType::Release() noexcept
{
    if (heap_ == nullptr) {
        return;
    }
    // Deleting through a void pointer would run no destructor, so the real type has to be restored
    // for each kind. A new heap kind needs a case here, in Allocate and in CopyPayload.
    switch (kind_) {
    case KindDouble:
    case KindLongDouble:
        delete static_cast<double*>(heap_);
        break;
    case KindEvent:
        delete static_cast<HYPEventRecord*>(heap_);
        break;
    case KindString:
        delete static_cast<QOString*>(heap_);
        break;
    case KindLogArray:
        delete static_cast<HYPLogArrayRecord*>(heap_);
        break;
    case KindEventLog:
        delete static_cast<HYPEventLogRecord*>(heap_);
        break;
    case KindSchedule:
        delete static_cast<HYPScheduleRecord*>(heap_);
        break;
    case KindHandleArray:
        delete static_cast<HYPHandleArray*>(heap_);
        break;
    default:
        break;
    }
    // Cleared so that a second Release, or the one at the start of Allocate, finds nothing to
    // delete.
    heap_ = nullptr;
}

void HYPType::RequireKind(uint32_t kind) const
{
    if (kind_ != kind) {
        throw BadAssignment();
    }
}

// Reading does not throw: another kind or a missing record gives 0.0, whereas SetDouble refuses a
// wrong kind.
double HYPType::Double() const noexcept
{
    if ((kind_ == KindDouble || kind_ == KindLongDouble) && heap_ != nullptr) {
        return *static_cast<const double*>(heap_);
    }
    return 0.0;
}

void HYPType::SetNumber(uint32_t value)
{
    // Pointer and unsigned kinds share the same inline field, so both are accepted.
    if (kind_ != KindPointer) {
        RequireKind(KindUnsigned);
    }
    inline_.u = value;
}

void HYPType::SetSignedNumber(int32_t value)
{
    RequireKind(KindSigned);
    inline_.s = value;
}

void HYPType::SetBoolean(bool value)
{
    RequireKind(KindBoolean);
    inline_.b = value ? 1 : 0;
}

void HYPType::SetFloat(float value)
{
    RequireKind(KindFloat);
    inline_.f = value;
}

void HYPType::SetDouble(double value)
{
    if (kind_ != KindLongDouble) {
        RequireKind(KindDouble);
    }
    // The record can be missing after copying from a value that had none, so it is made here on
    // demand. Both double kinds store a plain double.
    if (heap_ == nullptr) {
        heap_ = new double(value);
    } else {
        *static_cast<double*>(heap_) = value;
    }
}

// Returns null for another kind or a missing record. The value keeps ownership, so the caller must
// not delete the result or use it after the value is gone. The accessors below follow the same
// rule.
QOString* HYPType::String() const noexcept
{
    return kind_ == KindString ? static_cast<QOString*>(heap_) : nullptr;
}

HYPEventRecord* HYPType::Event() const noexcept
{
    return kind_ == KindEvent ? static_cast<HYPEventRecord*>(heap_) : nullptr;
}

HYPLogArrayRecord* HYPType::LogArray() const noexcept
{
    return kind_ == KindLogArray ? static_cast<HYPLogArrayRecord*>(heap_) : nullptr;
}

HYPEventLogRecord* HYPType::EventLog() const noexcept
{
    return kind_ == KindEventLog ? static_cast<HYPEventLogRecord*>(heap_) : nullptr;
}

HYPScheduleRecord* HYPType::Schedule() const noexcept
{
    return kind_ == KindSchedule ? static_cast<HYPScheduleRecord*>(heap_) : nullptr;
}

HYPHandleArray* HYPType::HandleArray() const noexcept
{
    return kind_ == KindHandleArray ? static_cast<HYPHandleArray*>(heap_) : nullptr;
}

// An event log holds a log array inside its own record, so callers can treat both kinds alike.
// Null means that the value is neither, or has no record.
HYPLogArrayRecord* HYPType::AnyLogArray() const noexcept
{
    if (HYPEventLogRecord* log = EventLog()) {
        return &log->logArray;
    }
    return LogArray();
}

void HYPType::SetEventFirstHandle(const CompleteObjectHandle& handle)
{
    HYPEventRecord* event = Event();
    // Null covers both a value of another kind and an event without a record, and either one
    // throws.
    if (event == nullptr) {
        throw BadAssignment();
    }
    event->firstHandle = handle;
}

void HYPType::SetEventSecondHandle(const CompleteObjectHandle& handle)
{
    HYPEventRecord* event = Event();
    if (event == nullptr) {
        throw BadAssignment();
    }
    event->secondHandle.handle = handle.handle;
    event->secondHandle.node = handle.node;
}

void HYPType::SetEventSecondText(const QOString& text)
{
    HYPEventRecord* event = Event();
    if (event == nullptr) {
        throw BadAssignment();
    }
    event->secondText = text;
}

void HYPType::SetLogArrayFirst(uint32_t number)
{
    HYPLogArrayRecord* array = AnyLogArray();
    if (array == nullptr) {
        throw BadAssignment();
    }
    // This also discards the records already held, so it has to come before they are added.
    array->SetFirst(number);
}

void HYPType::Print(std::ostream& os, uint32_t n) const
{
    // The remark is an extra line and does not end the output; the value itself is still printed
    // below it.
    if (available_ == 0) {
        Tabs(os, n);
        os << "not available\n";
    }
    // Void and the inline and double kinds are finished here and return. The kinds that break out
    // are handled by the second switch.
    switch (kind_) {
    case KindVoid:
        Tabs(os, n);
        os << "void\n";
        return;
    case KindPointer:
        Tabs(os, n);
        os << "(p)" << inline_.u << '\n';
        return;
    case KindUnsigned:
        Tabs(os, n);
        os << "(u)" << inline_.u << '\n';
        return;
    case KindSigned:
        Tabs(os, n);
        os << "(s)" << inline_.s << '\n';
        return;
    case KindBoolean:
        Tabs(os, n);
        os << (inline_.b != 0 ? "true" : "false") << '\n';
        return;
    case KindFloat:
        Tabs(os, n);
        os << "(f)";
        WriteFloat(os, inline_.f);
        os << '\n';
        return;
    case KindDouble:
    case KindLongDouble:
        Tabs(os, n);
        // Both kinds print the same stored number and differ in the tag alone.
        os << (kind_ == KindDouble ? "(d)" : "(l)");
        WriteDouble(os, Double());
        os << '\n';
        return;
    default:
        break;
    }
    // A heap kind whose record could not be made prints as its empty record would.
    switch (kind_) {
    case KindString:
        Tabs(os, n);
        WriteStringForm(os, heap_ != nullptr ? *String() : QOString());
        os << '\n';
        break;
    case KindHandleArray:
        Tabs(os, n);
        os << "HandleArray\n";
        Tabs(os, n);
        os << "{\n";
        if (heap_ != nullptr) {
            for (const CompleteObjectHandle& handle : *HandleArray()) {
                Tabs(os, n + 1);
                os << std::hex;
                WriteHandle(os, handle);
                os << '\n';
            }
        }
        Tabs(os, n);
        os << "}\n";
        break;
    case KindEvent:
        PrintEvent(os, heap_ != nullptr ? *Event() : HYPEventRecord(), n);
        break;
    case KindLogArray:
        PrintLogArray(os, heap_ != nullptr ? *LogArray() : HYPLogArrayRecord(), n);
        break;
    case KindEventLog: {
        // A named empty record lets the reference below bind to either one without copying the
        // whole log.
        const HYPEventLogRecord empty;
        const HYPEventLogRecord& log = heap_ != nullptr ? *EventLog() : empty;
        Tabs(os, n);
        os << "EventLog\n";
        Tabs(os, n);
        os << "{\n";
        PrintLogArray(os, log.logArray, n + 1);
        Tabs(os, n + 1);
        os << "AlarmTable\n";
        Tabs(os, n + 1);
        os << "{\n";
        for (const HYPAlarmRecord& alarm : log.alarms) {
            PrintAlarm(os, alarm, n + 2);
        }
        Tabs(os, n + 1);
        os << "}\n";
        Tabs(os, n);
        os << "}\n";
        break;
    }
    case KindSchedule:
        if (heap_ != nullptr) {
            PrintSchedule(os, *Schedule(), n);
        } else {
            PrintSchedule(os, HYPScheduleRecord(), n);
        }
        break;
    default:
        break;
    }
}
