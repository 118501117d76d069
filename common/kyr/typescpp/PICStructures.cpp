/*
 * Implements the concrete structures, which hold pointers to member values in a registered memory
 * blob and write, print, copy and compare them in a fixed order. Writing yields only the members,
 * since the PICTypeStructure base adds the surrounding keys. A copy is a new structure in the
 * target blob, built over members that were themselves copied there. Structures with separate
 * members share the null-aware helpers at the top, while the list structures keep one
 * PICTypeContainer and mostly narrow its elements to a single class. The end of the code ties
 * these classes to the array template.
 */
#include "kyr/typescpp/PICStructures.h"

#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "kyr/typescpp/PICText.h"

namespace
{

// The present members in member order.
void WriteEach(ValueWriteBuffer& buffer, std::initializer_list<const PICType*> members)
{
    // An absent member leaves no placeholder: for {first, nullptr, third} the output holds first
    // and third back to back.
    for (const PICType* member : members) {
        if (member != nullptr) {
            member->WriteBinaryNested(buffer);
        }
    }
}

// Members that are taken over must be in the structure's blob; each is checked before
// any is stored.
void CheckInBlob(const PICType& structure, std::initializer_list<const PICType*> members)
{
    for (const PICType* member : members) {
        structure.CheckSameBlob(member);
    }
}

// A list structure's copy: an empty one in the target, each element copied and appended
// through the structure's typed append.
template <class S>
S* CopyListStructure(const PICTypeContainer& list, RegisteredMemoryBlob* target)
{
    // S needs a constructor taking just the blob and an Append that accepts a PICType pointer.
    // Each element is copied into the target before the append, because Append stores the pointer
    // it is given.
    S* copy = new (target) S(target);
    list.ForEach([&](const PICType* element) { copy->Append(element->CopyToBlob(target)); });
    return copy;
}

// Two members are the same when both are absent or neither differs from the other.
bool SameMember(const PICType* a, const PICType* b)
{
    // With a null on either side, a == b is true only if both are null, so the dereference below
    // never meets one.
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    return !a->NotEquals(*b);
}

// Numbers compared as unsigned 32-bit numbers, on the bits of the mask.
bool SameUnsigned(const NumericType* a, const NumericType* b, uint32_t mask = 0xFFFFFFFFu)
{
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    // XOR leaves a 1 in each bit where the numbers differ, and the mask drops the bits that do not
    // count. With mask 0xFF, 0x101 and 0x001 differ by 0x100, which masks to 0, so they are the
    // same; with the default mask they are not.
    return ((a->AsUnsigned() ^ b->AsUnsigned()) & mask) == 0;
}

// A member's copy in the target blob, narrowed to its class; absent stays absent.
template <class T>
T* CopyMember(const PICType* member, RegisteredMemoryBlob* target)
{
    if (member == nullptr) {
        return nullptr;
    }
    // Where a member may be of several classes, callers pass PICType as T and the copy is not
    // narrowed any further.
    return PICDowncast<T>(member->CopyToBlob(target));
}

// The elements of a container in order, for pairwise walks.
std::vector<const PICType*> ElementsOf(const PICTypeContainer& list)
{
    // Borrowed pointers, not copies: they are good only as long as the container's elements live.
    std::vector<const PICType*> elements;
    elements.reserve(list.Count());
    list.ForEach([&elements](const PICType* element) { elements.push_back(element); });
    return elements;
}

// Both lists hold the same number of elements of class T, pairwise equal; an element
// of another class throws through ThrowNotANewType.
template <class T>
bool SameNarrowedElements(const PICTypeContainer& a, const PICTypeContainer& b)
{
    // Equal counts let one index run over both vectors below without a second bounds check.
    if (a.Count() != b.Count()) {
        return false;
    }
    // ForEach walks a single container, so both are flattened first to be visited in step.
    const std::vector<const PICType*> mine = ElementsOf(a);
    const std::vector<const PICType*> theirs = ElementsOf(b);
    for (size_t i = 0; i < mine.size(); ++i) {
        // Narrowing happens pair by pair. An element of another class therefore throws only if the
        // walk reaches it; an unequal pair before it, or differing counts, gives false first.
        const T* left = PICDowncast<T>(mine[i]);
        const T* right = PICDowncast<T>(theirs[i]);
        if (left->NotEquals(*right)) {
            return false;
        }
    }
    return true;
}

} // namespace

void PrintStructureMembers(std::ostream& os, const char* indent, std::initializer_list<const PICType*> members)
{
    const PICIndent inner(indent);
    // Unlike WriteEach, this hands absent members on as well, so PrintValue receives a null for
    // them.
    for (const PICType* member : members) {
        PrintValue(os, member, inner);
    }
    os << indent;
    os.flush();
}

bool IsHandleValue(const PICType* value)
{
    if (value == nullptr) {
        return false;
    }
    // The test is an exact match on the type name, not a cast, so a class that reports any other
    // name is refused even if it derives from one of these two.
    const QOString name = value->TypeName();
    return name == "UnsignedType" || name == "ExtendedHandleType";
}

// ---------------------------------------------------------------------------------------
// ExceptionType

ExceptionType::ExceptionType(RegisteredMemoryBlob* blob)
    : PICTypeStructure(blob), code_(new (blob) UnsignedType(blob)), value_(new (blob) UnsignedType(blob)),
      message_(new (blob) Char08Array(0, nullptr, blob))
{
}

// The value is copied into the blob and the text becomes a new string value there, so the caller's
// objects stay its own.
ExceptionType::ExceptionType(uint32_t code, const PICType& value, const QOString& text, RegisteredMemoryBlob* blob)
    : PICTypeStructure(blob), code_(new (blob) UnsignedType(code, blob)), value_(value.CopyToBlob(blob)),
      message_(MakeStringValue(blob, text))
{
}

// The message is an empty array rather than null, so WriteMembers still writes a third member.
ExceptionType::ExceptionType(uint32_t code, const PICType& value, RegisteredMemoryBlob* blob)
    : PICTypeStructure(blob), code_(new (blob) UnsignedType(code, blob)), value_(value.CopyToBlob(blob)),
      message_(new (blob) Char08Array(0, nullptr, blob))
{
}

// Takes code and value over as they are, with neither a copy nor a blob check, so the caller must
// pass values that already live in this blob.
ExceptionType::ExceptionType(UnsignedType* code, PICType* value, RegisteredMemoryBlob* blob)
    : PICTypeStructure(blob), code_(code), value_(value), message_(new (blob) Char08Array(0, nullptr, blob))
{
}

// Also takes the message over, and null is allowed for it. CopyToBlob depends on this to carry an
// absent message into the copy.
ExceptionType::ExceptionType(UnsignedType* code, PICType* value, CharArrayBase* message, RegisteredMemoryBlob* blob)
    : PICTypeStructure(blob), code_(code), value_(value), message_(message)
{
}

void ExceptionType::WriteMembers(ValueWriteBuffer& buffer) const
{
    WriteEach(buffer, {code_, value_, message_});
}

void ExceptionType::PrintIndented(std::ostream& os, const char* indent) const
{
    PrintStructureMembers(os, indent, {code_, value_, message_});
}

PICType* ExceptionType::CopyToBlob(RegisteredMemoryBlob* target) const
{
    // The members are copied first because the constructor below stores the pointers it gets.
    // Passing the originals would leave the copy pointing into the source's blob.
    UnsignedType* code = CopyMember<UnsignedType>(code_, target);
    PICType* value = CopyMember<PICType>(value_, target);
    CharArrayBase* message = CopyMember<CharArrayBase>(message_, target);
    return new (target) ExceptionType(code, value, message, target);
}

bool ExceptionType::Equals(const PICType& other) const
{
    const ExceptionType* that = dynamic_cast<const ExceptionType*>(&other);
    if (that == nullptr || !SameUnsigned(code_, that->code_) || !SameMember(value_, that->value_)) {
        return false;
    }
    // Only the adopting constructors leave a message absent; it then counts as empty.
    if (message_ == nullptr || that->message_ == nullptr) {
        // At most one message is present here, and it must have no characters for the two to
        // match. Absent against an empty message is equal, absent against "x" is not, and absent
        // on both sides is equal.
        const CharArrayBase* present = message_ != nullptr ? message_ : that->message_;
        return present == nullptr || present->Count() == 0;
    }
    return !message_->NotEquals(*that->message_);
}

// ---------------------------------------------------------------------------------------
// RangeType

RangeType::RangeType(uint32_t first, uint32_t second, RegisteredMemoryBlob* blob)
    : PICTypeStructure(blob), first_(new (blob) UnsignedType(first, blob)),
      second_(new (blob) UnsignedType(second, blob))
{
}

void RangeType::WriteMembers(ValueWriteBuffer& buffer) const
{
    WriteEach(buffer, {first_, second_});
}

// Prints on the current line and ignores the indent: 5 and 9 give "5u 9u ", trailing space
// included.
void RangeType::PrintIndented(std::ostream& os, const char*) const
{
    // Decimal whatever base the stream is in.
    os << std::to_string(first_->AsUnsigned()) << "u " << std::to_string(second_->AsUnsigned()) << "u ";
    os.flush();
}

PICType* RangeType::CopyToBlob(RegisteredMemoryBlob* target) const
{
    // The constructor makes both members anew from their numbers, so CopyMember is not needed
    // here.
    return new (target) RangeType(first_->AsUnsigned(), second_->AsUnsigned(), target);
}

bool RangeType::Equals(const PICType& other) const
{
    const RangeType* that = dynamic_cast<const RangeType*>(&other);
    return that != nullptr && SameUnsigned(first_, that->first_) && SameUnsigned(second_, that->second_);
}

// ---------------------------------------------------------------------------------------
// DateType

DateType::DateType(UnsignedType* first, UnsignedType* second, UnsignedType* third, RegisteredMemoryBlob* blob)
    : PICTypeStructure(blob), first_(nullptr), second_(nullptr), third_(nullptr)
{
    CheckInBlob(*this, {first, second, third});
    first_ = first;
    second_ = second;
    third_ = third;
}

void DateType::WriteMembers(ValueWriteBuffer& buffer) const
{
    WriteEach(buffer, {first_, second_, third_});
}

void DateType::PrintIndented(std::ostream& os, const char* indent) const
{
    PrintStructureMembers(os, indent, {first_, second_, third_});
}

PICType* DateType::CopyToBlob(RegisteredMemoryBlob* target) const
{
    // The copies must be in the target before the constructor runs, because it checks its members
    // against the new structure's blob.
    UnsignedType* first = CopyMember<UnsignedType>(first_, target);
    UnsignedType* second = CopyMember<UnsignedType>(second_, target);
    UnsignedType* third = CopyMember<UnsignedType>(third_, target);
    return new (target) DateType(first, second, third, target);
}

bool DateType::Equals(const PICType& other) const
{
    const DateType* that = dynamic_cast<const DateType*>(&other);
    // Members are compared by position, and one that is absent on just one side makes the dates
    // differ.
    return that != nullptr && SameMember(first_, that->first_) && SameMember(second_, that->second_) &&
           SameMember(third_, that->third_);
}

// ---------------------------------------------------------------------------------------
// CalendarType

CalendarType::CalendarType(DateType* date, Uint32Array* days, RegisteredMemoryBlob* blob)
    : PICTypeStructure(blob), date_(nullptr), days_(nullptr)
{
    // Both values are adopted, not duplicated. One DateType given to two calendars in the same
    // blob is the same object in both.
    CheckInBlob(*this, {date, days});
    date_ = date;
    days_ = days;
}

void CalendarType::WriteMembers(ValueWriteBuffer& buffer) const
{
    WriteEach(buffer, {date_, days_});
}

void CalendarType::PrintIndented(std::ostream& os, const char* indent) const
{
    PrintStructureMembers(os, indent, {date_, days_});
}

PICType* CalendarType::CopyToBlob(RegisteredMemoryBlob* target) const
{
    // This runs DateType::CopyToBlob, which copies the date's three members in turn, so the new
    // calendar does not point back into the source date.
    DateType* date = CopyMember<DateType>(date_, target);
    Uint32Array* days = CopyMember<Uint32Array>(days_, target);
    return new (target) CalendarType(date, days, target);
}

bool CalendarType::Equals(const PICType& other) const
{
    const CalendarType* that = dynamic_cast<const CalendarType*>(&other);
    return that != nullptr && SameMember(date_, that->date_) && SameMember(days_, that->days_);
}

// ---------------------------------------------------------------------------------------
// ProfileType

ProfileType::ProfileType(Uint32Array* first, Uint32Array* second, RegisteredMemoryBlob* blob)
    : PICTypeStructure(blob), first_(nullptr), second_(nullptr)
{
    CheckInBlob(*this, {first, second});
    first_ = first;
    second_ = second;
}

void ProfileType::WriteMembers(ValueWriteBuffer& buffer) const
{
    // Both members have the same type, so the compiler will not notice them being swapped. This
    // order must agree with the constructor's parameters and with CopyToBlob.
    WriteEach(buffer, {first_, second_});
}

void ProfileType::PrintIndented(std::ostream& os, const char* indent) const
{
    PrintStructureMembers(os, indent, {first_, second_});
}

PICType* ProfileType::CopyToBlob(RegisteredMemoryBlob* target) const
{
    Uint32Array* first = CopyMember<Uint32Array>(first_, target);
    Uint32Array* second = CopyMember<Uint32Array>(second_, target);
    return new (target) ProfileType(first, second, target);
}

bool ProfileType::Equals(const PICType& other) const
{
    const ProfileType* that = dynamic_cast<const ProfileType*>(&other);
    return that != nullptr && SameMember(first_, that->first_) && SameMember(second_, that->second_);
}

// ---------------------------------------------------------------------------------------
// AlarmType

AlarmType::AlarmType(PICType* handle, UnsignedType* second, UnsignedType* third, RegisteredMemoryBlob* blob)
    : AlarmType(handle, second, third, nullptr, blob)
{
}

// The fourth member is optional: the shorter constructor passes null for it, and the written form
// then has three members.
AlarmType::AlarmType(PICType* handle, UnsignedType* second, UnsignedType* third, UnsignedType* fourth,
                     RegisteredMemoryBlob* blob)
    : PICTypeStructure(blob), handle_(nullptr), second_(nullptr), third_(nullptr), fourth_(nullptr)
{
    // IsHandleValue is false for null, so a missing handle ends in InvalidType here, before any
    // blob check.
    if (!IsHandleValue(handle)) {
        throw PICType::InvalidType();
    }
    CheckInBlob(*this, {handle, second, third});
    // Kept out of the list above because null is a valid value for this member.
    if (fourth != nullptr) {
        CheckSameBlob(fourth);
    }
    handle_ = handle;
    second_ = second;
    third_ = third;
    fourth_ = fourth;
}

void AlarmType::WriteMembers(ValueWriteBuffer& buffer) const
{
    WriteEach(buffer, {handle_, second_, third_, fourth_});
}

void AlarmType::PrintIndented(std::ostream& os, const char* indent) const
{
    PrintStructureMembers(os, indent, {handle_, second_, third_, fourth_});
}

PICType* AlarmType::CopyToBlob(RegisteredMemoryBlob* target) const
{
    PICType* handle = CopyMember<PICType>(handle_, target);
    UnsignedType* second = CopyMember<UnsignedType>(second_, target);
    UnsignedType* third = CopyMember<UnsignedType>(third_, target);
    // For an absent fourth member this gives null, which the constructor accepts, so an alarm of
    // three members is copied as one of three.
    UnsignedType* fourth = CopyMember<UnsignedType>(fourth_, target);
    return new (target) AlarmType(handle, second, third, fourth, target);
}

bool AlarmType::Equals(const PICType& other) const
{
    const AlarmType* that = dynamic_cast<const AlarmType*>(&other);
    // Only the low 8 bits of third_ count: 0x1FF and 0x0FF are the same, so equal alarms can still
    // hold different third values. second_ is compared on all 32 bits, and fourth_ must match in
    // presence as well as in value.
    return that != nullptr && SameMember(handle_, that->handle_) && SameUnsigned(second_, that->second_) &&
           SameUnsigned(third_, that->third_, 0xFFu) && SameMember(fourth_, that->fourth_);
}

// ---------------------------------------------------------------------------------------
// EventType

EventType::NotAHandle::NotAHandle() : QOXmsg("Not a handle")
{
}
EventType::NotAHandle::~NotAHandle() = default;

EventType::EventType(UnsignedType* first, UnsignedType* second, PICType* third, PICType* fourth, PICType* fifth,
                     PICType* sixth, RegisteredMemoryBlob* blob)
    : PICTypeStructure(blob), first_(nullptr), second_(nullptr), third_(nullptr), fourth_(nullptr), fifth_(nullptr),
      sixth_(nullptr)
{
    // The blob check precedes the handle check, the reverse of AlarmType. The list gives the order
    // of checking, not the member order, so it settles which member is tested first.
    CheckInBlob(*this, {sixth, fourth, fifth, third, first, second});
    // Only the third and fifth members must be handles; the fourth and sixth may be of any class.
    // A wrong one is reported with EventType's own NotAHandle instead of InvalidType.
    if (!IsHandleValue(third) || !IsHandleValue(fifth)) {
        throw NotAHandle();
    }
    first_ = first;
    second_ = second;
    third_ = third;
    fourth_ = fourth;
    fifth_ = fifth;
    sixth_ = sixth;
}

void EventType::WriteMembers(ValueWriteBuffer& buffer) const
{
    WriteEach(buffer, {first_, second_, third_, fourth_, fifth_, sixth_});
}

void EventType::PrintIndented(std::ostream& os, const char* indent) const
{
    PrintStructureMembers(os, indent, {first_, second_, third_, fourth_, fifth_, sixth_});
}

PICType* EventType::CopyToBlob(RegisteredMemoryBlob* target) const
{
    UnsignedType* first = CopyMember<UnsignedType>(first_, target);
    UnsignedType* second = CopyMember<UnsignedType>(second_, target);
    // These four members are held as plain PICType, so no narrowing is wanted. The constructor
    // tests the third and fifth copies for being handles once more.
    PICType* third = CopyMember<PICType>(third_, target);
    PICType* fourth = CopyMember<PICType>(fourth_, target);
    PICType* fifth = CopyMember<PICType>(fifth_, target);
    PICType* sixth = CopyMember<PICType>(sixth_, target);
    return new (target) EventType(first, second, third, fourth, fifth, sixth, target);
}

bool EventType::Equals(const PICType& other) const
{
    const EventType* that = dynamic_cast<const EventType*>(&other);
    // first_ is compared on its low 8 bits only, so 0x102 and 0x002 count as the same; the other
    // five members are compared in full.
    return that != nullptr && SameUnsigned(first_, that->first_, 0xFFu) && SameMember(second_, that->second_) &&
           SameMember(third_, that->third_) && SameMember(fourth_, that->fourth_) && SameMember(fifth_, that->fifth_) &&
           SameMember(sixth_, that->sixth_);
}

// ---------------------------------------------------------------------------------------
// LogRecordType

LogRecordType::LogRecordType(UnsignedType* recordNumber, NumericType* time, PICTypeContainer* values,
                             RegisteredMemoryBlob* blob)
    : PICTypeStructure(blob), recordNumber_(nullptr), time_(nullptr), values_(nullptr)
{
    CheckInBlob(*this, {recordNumber, time, values});
    recordNumber_ = recordNumber;
    time_ = time;
    values_ = values;
}

// Gives a record that is ready for use: number 0, time 0 and an empty container, so AddValues can
// append at once.
LogRecordType::LogRecordType(RegisteredMemoryBlob* blob)
    : PICTypeStructure(blob), recordNumber_(new (blob) UnsignedType(0, blob)), time_(new (blob) UnsignedType(0, blob)),
      values_(new (blob) PICTypeContainer(blob))
{
}

LogRecordType::LogRecordType(uint32_t recordNumber, const PICType& time, const PICType& values,
                             RegisteredMemoryBlob* blob)
    : PICTypeStructure(blob), recordNumber_(new (blob) UnsignedType(recordNumber, blob)), time_(nullptr),
      values_(nullptr)
{
    // Both setters copy into this record's blob, so the caller keeps its own values. The time must
    // be a NumericType and the values a PICTypeContainer, or the narrowing inside the setters
    // fails.
    SetTimeValue(time);
    SetValuesCopy(values);
}

// Unpacks a container so that the record's list stays flat: adding {a, b} to a record that holds x
// gives {x, a, b}, not {x, {a, b}}. Unpacked elements are appended as copies, whereas a single
// value is appended as the very object passed in.
void LogRecordType::AddValues(PICType* value)
{
    if (auto* list = dynamic_cast<PICTypeContainer*>(value)) {
        // The pointers are gathered first because the value may be the record's own container.
        // Appending inside its ForEach would lengthen the list being walked; with this snapshot,
        // {a, b} added to itself ends as {a, b, a, b}.
        std::vector<const PICType*> elements;
        list->ForEach([&](const PICType* element) { elements.push_back(element); });
        for (const PICType* element : elements) {
            values_->AppendCopy(*element);
        }
        return;
    }
    // No copy is made here, so the value must already live in the record's blob.
    values_->Append(value);
}

void LogRecordType::WriteMembers(ValueWriteBuffer& buffer) const
{
    WriteEach(buffer, {recordNumber_, time_, values_});
}

void LogRecordType::PrintIndented(std::ostream& os, const char* indent) const
{
    const PICIndent inner(indent);
    PrintValue(os, recordNumber_, inner);
    PrintValue(os, time_, inner);
    // The elements are printed at the same level as the number and the time, with no line for the
    // container itself. An absent container prints nothing.
    if (values_ != nullptr) {
        values_->ForEach([&](const PICType* element) { PrintValue(os, element, inner); });
    }
    os << indent;
    os.flush();
}

PICType* LogRecordType::CopyToBlob(RegisteredMemoryBlob* target) const
{
    UnsignedType* recordNumber = CopyMember<UnsignedType>(recordNumber_, target);
    // Narrowed only as far as NumericType, since SetTimeValue accepts any numeric class and the
    // copy must keep it.
    NumericType* time = CopyMember<NumericType>(time_, target);
    PICTypeContainer* values = CopyMember<PICTypeContainer>(values_, target);
    return new (target) LogRecordType(recordNumber, time, values, target);
}

bool LogRecordType::Equals(const PICType& other) const
{
    const LogRecordType* that = dynamic_cast<const LogRecordType*>(&other);
    // The number is compared as an unsigned value, while the time and the values go through their
    // own comparison.
    return that != nullptr && SameUnsigned(recordNumber_, that->recordNumber_) && SameMember(time_, that->time_) &&
           SameMember(values_, that->values_);
}

uint32_t LogRecordType::RecordNumber() const
{
    // Needs a record number to be present. RecordNumberValue returns the pointer instead and so
    // also suits a record where it may be absent.
    return recordNumber_->AsUnsigned();
}

UnsignedType* LogRecordType::RecordNumberValue() const
{
    return recordNumber_;
}

NumericType* LogRecordType::TimeValue() const
{
    return time_;
}

PICTypeContainer* LogRecordType::Values() const
{
    return values_;
}

UnsignedType* LogRecordType::SetRecordNumberValue(const PICType& value)
{
    // Swaps the pointer and leaves the old value object as it was, so a pointer obtained earlier
    // still refers to the old number. The assignment comes last: if the narrowing throws, the
    // record keeps its previous number.
    recordNumber_ = PICDowncast<UnsignedType>(value.CopyToBlob(Blob()));
    return recordNumber_;
}

uint32_t LogRecordType::SetRecordNumber(uint32_t number)
{
    // Makes a new value instead of changing the present one, which other holders of the pointer
    // may still be using.
    recordNumber_ = new (Blob()) UnsignedType(number, Blob());
    return number;
}

NumericType* LogRecordType::SetTimeValue(const PICType& value)
{
    time_ = PICDowncast<NumericType>(value.CopyToBlob(Blob()));
    return time_;
}

// Takes the container over without a copy, so later AddValues calls also change the list the
// caller holds. SetValuesCopy keeps the two apart.
PICTypeContainer* LogRecordType::SetValues(PICTypeContainer* values)
{
    CheckSameBlob(values);
    values_ = values;
    return values_;
}

PICTypeContainer* LogRecordType::SetValuesCopy(const PICType& values)
{
    // The parameter is a plain PICType, but it has to be a container: a single value is not
    // wrapped in one and fails the narrowing.
    values_ = PICDowncast<PICTypeContainer>(values.CopyToBlob(Blob()));
    return values_;
}

// ---------------------------------------------------------------------------------------
// WaveformType

WaveformType::WaveformType(NumericType* first, NumericType* second, NumericType* third, NumericType* fourth,
                           SimpleArray* samples, RegisteredMemoryBlob* blob)
    : PICTypeStructure(blob), first_(nullptr), second_(nullptr), third_(nullptr), fourth_(nullptr), samples_(nullptr)
{
    // All five pointers are adopted as they are; none is stored until the whole list has been
    // checked.
    CheckInBlob(*this, {samples, first, second, third, fourth});
    first_ = first;
    second_ = second;
    third_ = third;
    fourth_ = fourth;
    samples_ = samples;
}

void WaveformType::WriteMembers(ValueWriteBuffer& buffer) const
{
    WriteEach(buffer, {first_, second_, third_, fourth_, samples_});
}

void WaveformType::PrintIndented(std::ostream& os, const char* indent) const
{
    PrintStructureMembers(os, indent, {first_, second_, third_, fourth_, samples_});
}

PICType* WaveformType::CopyToBlob(RegisteredMemoryBlob* target) const
{
    // The numbers are narrowed to NumericType and the samples to SimpleArray, the bases they are
    // stored as, so each copy may keep its more specific class.
    NumericType* first = CopyMember<NumericType>(first_, target);
    NumericType* second = CopyMember<NumericType>(second_, target);
    NumericType* third = CopyMember<NumericType>(third_, target);
    NumericType* fourth = CopyMember<NumericType>(fourth_, target);
    SimpleArray* samples = CopyMember<SimpleArray>(samples_, target);
    return new (target) WaveformType(first, second, third, fourth, samples, target);
}

bool WaveformType::Equals(const PICType& other) const
{
    const WaveformType* that = dynamic_cast<const WaveformType*>(&other);
    // The && chain stops at the first difference, so the samples, the potentially long part, are
    // compared only after all four numbers match.
    return that != nullptr && SameMember(first_, that->first_) && SameMember(second_, that->second_) &&
           SameMember(third_, that->third_) && SameMember(fourth_, that->fourth_) &&
           SameMember(samples_, that->samples_);
}

// ---------------------------------------------------------------------------------------
// StringArrayType

StringArrayType::StringArrayType(RegisteredMemoryBlob* blob)
    : PICTypeStructure(blob), list_(new (blob) PICTypeContainer(blob))
{
}

CharArrayBase* StringArrayType::At(int32_t index) const
{
    return PICDowncast<CharArrayBase>(list_->At(index));
}

void StringArrayType::Append(PICType* element)
{
    // The cast runs before the list sees the pointer, so an element of another class throws and
    // leaves the list unchanged. At, PrintIndented and Equals narrow to CharArrayBase in turn and
    // count on this.
    list_->Append(PICDowncast<CharArrayBase>(element));
}

void StringArrayType::WriteMembers(ValueWriteBuffer& buffer) const
{
    // The container is this structure's single member, and its writer is called even when it holds
    // no strings.
    list_->WriteBinaryNested(buffer);
}

void StringArrayType::PrintIndented(std::ostream& os, const char* indent) const
{
    // Strings are printed here instead of through PrintValue so that each stands in quotes on its
    // own indented line. With "\n" as the indent, ab and cd give "\n\t\"ab\"\n\t\"cd\"\n".
    list_->ForEach([&](const PICType* element) {
        QOString text;
        PICDowncast<CharArrayBase>(element)->ToString(text, PIC_FIXED, 3, false);
        os << indent << "\t\"" << text << '"';
        os.flush();
    });
    os << indent;
    os.flush();
}

PICType* StringArrayType::CopyToBlob(RegisteredMemoryBlob* target) const
{
    // The copies pass through the typed Append above, so the class of each element is checked
    // again on the way.
    return CopyListStructure<StringArrayType>(*list_, target);
}

bool StringArrayType::Equals(const PICType& other) const
{
    const StringArrayType* that = dynamic_cast<const StringArrayType*>(&other);
    // An element that is no string makes the comparison throw instead of returning false, if the
    // walk gets that far.
    return that != nullptr && SameNarrowedElements<CharArrayBase>(*list_, *that->list_);
}

// ---------------------------------------------------------------------------------------
// UnsignedArrayArrayType

UnsignedArrayArrayType::UnsignedArrayArrayType(RegisteredMemoryBlob* blob)
    : PICTypeStructure(blob), list_(new (blob) PICTypeContainer(blob))
{
}

SimpleArrayTBase<PICULong>* UnsignedArrayArrayType::At(int32_t index) const
{
    return PICDowncast<SimpleArrayTBase<PICULong>>(list_->At(index));
}

void UnsignedArrayArrayType::Append(PICType* element)
{
    // The same guard as in StringArrayType::Append, here admitting only arrays of PICULong.
    list_->Append(PICDowncast<SimpleArrayTBase<PICULong>>(element));
}

void UnsignedArrayArrayType::WriteMembers(ValueWriteBuffer& buffer) const
{
    list_->WriteBinaryNested(buffer);
}

void UnsignedArrayArrayType::PrintIndented(std::ostream& os, const char* indent) const
{
    const PICIndent inner(indent);
    // Narrowing takes place as each element is reached, so a wrong class throws after the earlier
    // elements have already gone to the stream.
    list_->ForEach(
        [&](const PICType* element) { PrintValue(os, PICDowncast<SimpleArrayTBase<PICULong>>(element), inner); });
    os << indent;
    os.flush();
}

PICType* UnsignedArrayArrayType::CopyToBlob(RegisteredMemoryBlob* target) const
{
    return CopyListStructure<UnsignedArrayArrayType>(*list_, target);
}

bool UnsignedArrayArrayType::Equals(const PICType& other) const
{
    const UnsignedArrayArrayType* that = dynamic_cast<const UnsignedArrayArrayType*>(&other);
    // The order of the arrays matters: {{1}, {2}} and {{2}, {1}} have equal counts but differ at
    // index 0.
    return that != nullptr && SameNarrowedElements<SimpleArrayTBase<PICULong>>(*list_, *that->list_);
}

// ---------------------------------------------------------------------------------------
// PICTypeList

PICTypeList::PICTypeList(RegisteredMemoryBlob* blob) : PICTypeStructure(blob), list_(new (blob) PICTypeContainer(blob))
{
}

PICTypeList::PICTypeList(PICTypeContainer* list, RegisteredMemoryBlob* blob) : PICTypeStructure(blob), list_(nullptr)
{
    // The container is adopted, so changes made later through the caller's pointer show up in this
    // structure too.
    CheckSameBlob(list);
    list_ = list;
}

void PICTypeList::WriteMembers(ValueWriteBuffer& buffer) const
{
    list_->WriteBinaryNested(buffer);
}

void PICTypeList::PrintIndented(std::ostream& os, const char* indent) const
{
    const PICIndent inner(indent);
    // Elements may be of any class here, so they are printed without the narrowing that the two
    // list structures above do.
    list_->ForEach([&](const PICType* element) { PrintValue(os, element, inner); });
    os << indent;
    os.flush();
}

PICType* PICTypeList::CopyToBlob(RegisteredMemoryBlob* target) const
{
    PICTypeList* copy = new (target) PICTypeList(target);
    // AppendCopy makes the copy itself, and the new list was created in the target blob, so no
    // separate CopyToBlob call is needed as in CopyListStructure.
    list_->ForEach([&](const PICType* element) { copy->list_->AppendCopy(*element); });
    return copy;
}

bool PICTypeList::Equals(const PICType& other) const
{
    const PICTypeList* that = dynamic_cast<const PICTypeList*>(&other);
    // The comparison is left to the container, because the elements share no single class to
    // narrow to.
    return that != nullptr && list_->Equals(*that->list_);
}

// ---------------------------------------------------------------------------------------

LogRecordType* CastToLogRecordType(const PICType* arrayValue, uint32_t index)
{
    // Any structure array passes this first cast, whatever its element class. The second cast
    // tests the element itself, so an array of events fails there and not here.
    const PICStrucArrayBase* array = PICDowncast<PICStrucArrayBase>(arrayValue);
    // At takes a signed index, so the value must not exceed 2147483647.
    return PICDowncast<LogRecordType>(array->List()->At(static_cast<int32_t>(index)));
}

// Explicit instantiation compiles all members of each array class here, where the element classes
// are complete. PICStrucArray.h only forward-declares them, and At needs the full class to narrow
// an element to T.
template class PICStrucArray<AlarmType>;
template class PICStrucArray<EventType>;
template class PICStrucArray<PICTypeList>;
template class PICStrucArray<LogRecordType>;
template class PICStrucArray<RangeType>;
template class PICStrucArray<StringArrayType>;
template class PICStrucArray<UnsignedArrayArrayType>;
template class PICStrucArray<WaveformType>;
template class PICStrucArray<DateType>;
template class PICStrucArray<CalendarType>;
template class PICStrucArray<ProfileType>;
template class PICStrucArray<UnknownStructure>;
