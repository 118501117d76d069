// Structure values: fixed sequences of member values carrying log records, events,
// alarms, waveforms, ranges, dates, calendars, profiles, method failures, and three
// list-like structures. Members live in the structure's own blob.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <ostream>

#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStrucArray.h"
#include "kyr/typescpp/picarry.h"

// True when the value may stand as an object handle: an UnsignedType or an
// ExtendedHandleType, told by type name.
bool IsHandleValue(const PICType* value);

// The common structure print: each present member through PrintValue one tab deeper,
// then the indentation and a flush.
void PrintStructureMembers(std::ostream& os, const char* indent, std::initializer_list<const PICType*> members);

// The failure a method returns: a code, a value that goes with it, an optional text.
class ExceptionType : public PICTypeStructure
{
public:
    PIC_CLASS_NAMES(ExceptionType)

    // Code 0, value UnsignedType 0, an empty message.
    explicit ExceptionType(RegisteredMemoryBlob* blob);
    // The value is copied into the blob; the message holds the text and a counted zero.
    ExceptionType(uint32_t code, const PICType& value, const QOString& text, RegisteredMemoryBlob* blob);
    // The same with an empty message.
    ExceptionType(uint32_t code, const PICType& value, RegisteredMemoryBlob* blob);
    // The members are taken over as they are; the caller passes members of this blob.
    ExceptionType(UnsignedType* code, PICType* value, RegisteredMemoryBlob* blob);
    ExceptionType(UnsignedType* code, PICType* value, CharArrayBase* message, RegisteredMemoryBlob* blob);
    // A literal 0 would otherwise pick the adopting form with a null code.
    ExceptionType(int, PICType*, RegisteredMemoryBlob*) = delete;

    UnsignedType* Code() const noexcept { return code_; }
    PICType* Value() const noexcept { return value_; }
    // Null when absent.
    CharArrayBase* Message() const noexcept { return message_; }

    void WriteMembers(ValueWriteBuffer& buffer) const override;
    int32_t StructureKey() const override { return EXCEPTION_KEY; }
    void PrintIndented(std::ostream& os, const char* indent) const override;
    PICType* CopyToBlob(RegisteredMemoryBlob* target) const override;
    // An absent message equals an absent one and one of count 0.
    bool Equals(const PICType& other) const override;

private:
    UnsignedType* code_;
    PICType* value_;
    CharArrayBase* message_;
};

// Two unsigned numbers, first and second.
class RangeType : public PICTypeStructure
{
public:
    PIC_CLASS_NAMES(RangeType)

    RangeType(uint32_t first, uint32_t second, RegisteredMemoryBlob* blob);

    UnsignedType* First() const noexcept { return first_; }
    UnsignedType* Second() const noexcept { return second_; }

    void WriteMembers(ValueWriteBuffer& buffer) const override;
    int32_t StructureKey() const override { return RANGE_KEY; }
    // "<first>u <second>u ", with no indentation.
    void PrintIndented(std::ostream& os, const char* indent) const override;
    PICType* CopyToBlob(RegisteredMemoryBlob* target) const override;
    bool Equals(const PICType& other) const override;

private:
    UnsignedType* first_;
    UnsignedType* second_;
};

// The three numbers of a date, in the order the value text gives them.
class DateType : public PICTypeStructure
{
public:
    PIC_CLASS_NAMES(DateType)

    DateType(UnsignedType* first, UnsignedType* second, UnsignedType* third, RegisteredMemoryBlob* blob);

    UnsignedType* First() const noexcept { return first_; }
    UnsignedType* Second() const noexcept { return second_; }
    UnsignedType* Third() const noexcept { return third_; }

    void WriteMembers(ValueWriteBuffer& buffer) const override;
    int32_t StructureKey() const override { return DATE_KEY; }
    void PrintIndented(std::ostream& os, const char* indent) const override;
    PICType* CopyToBlob(RegisteredMemoryBlob* target) const override;
    bool Equals(const PICType& other) const override;

private:
    UnsignedType* first_;
    UnsignedType* second_;
    UnsignedType* third_;
};

// A date and the days of a calendar schedule.
class CalendarType : public PICTypeStructure
{
public:
    PIC_CLASS_NAMES(CalendarType)

    CalendarType(DateType* date, Uint32Array* days, RegisteredMemoryBlob* blob);

    DateType* Date() const noexcept { return date_; }
    Uint32Array* Days() const noexcept { return days_; }

    void WriteMembers(ValueWriteBuffer& buffer) const override;
    int32_t StructureKey() const override { return CALENDAR_KEY; }
    void PrintIndented(std::ostream& os, const char* indent) const override;
    PICType* CopyToBlob(RegisteredMemoryBlob* target) const override;
    bool Equals(const PICType& other) const override;

private:
    DateType* date_;
    Uint32Array* days_;
};

// Two unsigned arrays.
class ProfileType : public PICTypeStructure
{
public:
    PIC_CLASS_NAMES(ProfileType)

    ProfileType(Uint32Array* first, Uint32Array* second, RegisteredMemoryBlob* blob);

    Uint32Array* First() const noexcept { return first_; }
    Uint32Array* Second() const noexcept { return second_; }

    void WriteMembers(ValueWriteBuffer& buffer) const override;
    int32_t StructureKey() const override { return PROFILE_KEY; }
    void PrintIndented(std::ostream& os, const char* indent) const override;
    PICType* CopyToBlob(RegisteredMemoryBlob* target) const override;
    bool Equals(const PICType& other) const override;

private:
    Uint32Array* first_;
    Uint32Array* second_;
};

// An alarm: a handle value, two numbers and an optional fourth; the third compares on
// its low 8 bits.
class AlarmType : public PICTypeStructure
{
public:
    PIC_CLASS_NAMES(AlarmType)

    // The handle must be an UnsignedType or ExtendedHandleType (InvalidType "Invalid
    // Type"), checked before the members' blobs.
    AlarmType(PICType* handle, UnsignedType* second, UnsignedType* third, RegisteredMemoryBlob* blob);
    AlarmType(PICType* handle, UnsignedType* second, UnsignedType* third, UnsignedType* fourth,
              RegisteredMemoryBlob* blob);

    PICType* Handle() const noexcept { return handle_; }
    UnsignedType* Second() const noexcept { return second_; }
    UnsignedType* Third() const noexcept { return third_; }
    // Null when absent.
    UnsignedType* Fourth() const noexcept { return fourth_; }

    void WriteMembers(ValueWriteBuffer& buffer) const override;
    int32_t StructureKey() const override { return ALARM_KEY; }
    void PrintIndented(std::ostream& os, const char* indent) const override;
    PICType* CopyToBlob(RegisteredMemoryBlob* target) const override;
    bool Equals(const PICType& other) const override;

private:
    PICType* handle_;
    UnsignedType* second_;
    UnsignedType* third_;
    UnsignedType* fourth_;
};

// An event: priority, state, a handle and a value, a handle and a value. The first
// compares on its low 8 bits.
class EventType : public PICTypeStructure
{
public:
    PIC_CLASS_NAMES(EventType)

    class NotAHandle : public QOXmsg
    {
    public:
        NotAHandle();
        ~NotAHandle() override;
    };

    // Every member's blob is checked first (FromWrongBlob); then the third and the fifth
    // must be handle values (NotAHandle).
    EventType(UnsignedType* first, UnsignedType* second, PICType* third, PICType* fourth, PICType* fifth,
              PICType* sixth, RegisteredMemoryBlob* blob);

    UnsignedType* First() const noexcept { return first_; }
    UnsignedType* Second() const noexcept { return second_; }
    PICType* Third() const noexcept { return third_; }
    PICType* Fourth() const noexcept { return fourth_; }
    PICType* Fifth() const noexcept { return fifth_; }
    PICType* Sixth() const noexcept { return sixth_; }

    void WriteMembers(ValueWriteBuffer& buffer) const override;
    int32_t StructureKey() const override { return EVENT_KEY; }
    void PrintIndented(std::ostream& os, const char* indent) const override;
    PICType* CopyToBlob(RegisteredMemoryBlob* target) const override;
    bool Equals(const PICType& other) const override;

private:
    UnsignedType* first_;
    UnsignedType* second_;
    PICType* third_;
    PICType* fourth_;
    PICType* fifth_;
    PICType* sixth_;
};

// One log record: its position in the device's log, its time and the logged values.
class LogRecordType : public PICTypeStructure
{
public:
    PIC_CLASS_NAMES(LogRecordType)

    LogRecordType(UnsignedType* recordNumber, NumericType* time, PICTypeContainer* values, RegisteredMemoryBlob* blob);
    // Record number 0, time 0 and no values.
    explicit LogRecordType(RegisteredMemoryBlob* blob);
    // Copies of the time (numeric) and the values (a container) made in the blob; a
    // copy of another type throws InvalidType.
    LogRecordType(uint32_t recordNumber, const PICType& time, const PICType& values, RegisteredMemoryBlob* blob);

    // A container's elements as copies in the record's blob, in order; any other value
    // itself, which must live in the record's blob (else FromWrongBlob).
    void AddValues(PICType* value);

    void WriteMembers(ValueWriteBuffer& buffer) const override;
    int32_t StructureKey() const override { return LOG_RECORD_KEY; }
    // Record number, time, then each logged value at the same depth.
    void PrintIndented(std::ostream& os, const char* indent) const override;
    PICType* CopyToBlob(RegisteredMemoryBlob* target) const override;
    bool Equals(const PICType& other) const override;

    virtual uint32_t RecordNumber() const;
    virtual UnsignedType* RecordNumberValue() const;
    virtual NumericType* TimeValue() const;
    virtual PICTypeContainer* Values() const;
    // A copy of the value made in the record's blob, narrowed to UnsignedType.
    virtual UnsignedType* SetRecordNumberValue(const PICType& value);
    virtual uint32_t SetRecordNumber(uint32_t number);
    // A copy of the value made in the record's blob, narrowed to NumericType.
    virtual NumericType* SetTimeValue(const PICType& value);
    // The container must live in the record's blob (else FromWrongBlob, nothing kept).
    virtual PICTypeContainer* SetValues(PICTypeContainer* values);
    // A copy made in the record's blob, narrowed to PICTypeContainer.
    virtual PICTypeContainer* SetValuesCopy(const PICType& values);

private:
    UnsignedType* recordNumber_;
    NumericType* time_;
    PICTypeContainer* values_;
};

// Four numbers and the samples of a waveform.
class WaveformType : public PICTypeStructure
{
public:
    PIC_CLASS_NAMES(WaveformType)

    // The samples' blob is checked first, then the four numbers' in order.
    WaveformType(NumericType* first, NumericType* second, NumericType* third, NumericType* fourth, SimpleArray* samples,
                 RegisteredMemoryBlob* blob);

    NumericType* First() const noexcept { return first_; }
    NumericType* Second() const noexcept { return second_; }
    NumericType* Third() const noexcept { return third_; }
    NumericType* Fourth() const noexcept { return fourth_; }
    SimpleArray* Samples() const noexcept { return samples_; }

    void WriteMembers(ValueWriteBuffer& buffer) const override;
    int32_t StructureKey() const override { return WAVEFORM_KEY; }
    void PrintIndented(std::ostream& os, const char* indent) const override;
    PICType* CopyToBlob(RegisteredMemoryBlob* target) const override;
    bool Equals(const PICType& other) const override;

private:
    NumericType* first_;
    NumericType* second_;
    NumericType* third_;
    NumericType* fourth_;
    SimpleArray* samples_;
};

// A list of character arrays.
class StringArrayType : public PICTypeStructure
{
public:
    PIC_CLASS_NAMES(StringArrayType)

    explicit StringArrayType(RegisteredMemoryBlob* blob);

    PICTypeContainer* Container() const noexcept { return list_; }
    uint32_t Count() const noexcept { return list_->Count(); }
    // The element narrowed to CharArrayBase.
    CharArrayBase* At(int32_t index) const;
    // The element must be a character array of this blob.
    void Append(PICType* element);

    void WriteMembers(ValueWriteBuffer& buffer) const override;
    int32_t StructureKey() const override { return STRING_ARRAY_KEY; }
    // One line per text: the indentation, a tab and the quoted text.
    void PrintIndented(std::ostream& os, const char* indent) const override;
    PICType* CopyToBlob(RegisteredMemoryBlob* target) const override;
    bool Equals(const PICType& other) const override;

private:
    PICTypeContainer* list_;
};

// A list of unsigned arrays.
class UnsignedArrayArrayType : public PICTypeStructure
{
public:
    PIC_CLASS_NAMES(UnsignedArrayArrayType)

    explicit UnsignedArrayArrayType(RegisteredMemoryBlob* blob);

    PICTypeContainer* Container() const noexcept { return list_; }
    uint32_t Count() const noexcept { return list_->Count(); }
    // The element narrowed to an unsigned array.
    SimpleArrayTBase<PICULong>* At(int32_t index) const;
    // The element must be an unsigned array of this blob.
    void Append(PICType* element);

    void WriteMembers(ValueWriteBuffer& buffer) const override;
    int32_t StructureKey() const override { return UNSIGNED_ARRAY_ARRAY_KEY; }
    void PrintIndented(std::ostream& os, const char* indent) const override;
    PICType* CopyToBlob(RegisteredMemoryBlob* target) const override;
    bool Equals(const PICType& other) const override;

private:
    PICTypeContainer* list_;
};

// A list of values of any class.
class PICTypeList : public PICTypeStructure
{
public:
    PIC_CLASS_NAMES(PICTypeList)

    explicit PICTypeList(RegisteredMemoryBlob* blob);
    // Adopts a container of this blob.
    PICTypeList(PICTypeContainer* list, RegisteredMemoryBlob* blob);

    PICTypeContainer* Container() const noexcept { return list_; }
    uint32_t Count() const noexcept { return list_->Count(); }
    PICType* At(int32_t index) const { return list_->At(index); }
    void Append(PICType* element) { list_->Append(element); }

    void WriteMembers(ValueWriteBuffer& buffer) const override;
    int32_t StructureKey() const override { return LIST_KEY; }
    void PrintIndented(std::ostream& os, const char* indent) const override;
    PICType* CopyToBlob(RegisteredMemoryBlob* target) const override;
    bool Equals(const PICType& other) const override;

private:
    PICTypeContainer* list_;
};

// The structure class of kind 1: named, never built. Its array can only be empty.
class UnknownStructure : public PICTypeStructure
{
public:
    PIC_CLASS_NAMES(UnknownStructure)
    UnknownStructure() = delete;

    int32_t StructureKey() const override { return UNKNOWN_STRUCTURE_KEY; }
};

// Element i of an array of structures as a log record; InvalidType ("Not a NewType")
// when the value is no structure array or the element no LogRecordType.
LogRecordType* CastToLogRecordType(const PICType* arrayValue, uint32_t index);

extern template class PICStrucArray<AlarmType>;
extern template class PICStrucArray<EventType>;
extern template class PICStrucArray<PICTypeList>;
extern template class PICStrucArray<LogRecordType>;
extern template class PICStrucArray<RangeType>;
extern template class PICStrucArray<StringArrayType>;
extern template class PICStrucArray<UnsignedArrayArrayType>;
extern template class PICStrucArray<WaveformType>;
extern template class PICStrucArray<DateType>;
extern template class PICStrucArray<CalendarType>;
extern template class PICStrucArray<ProfileType>;
extern template class PICStrucArray<UnknownStructure>;
