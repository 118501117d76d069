// Structures and arrays of structures. PICTypeStructure is the abstract base of every
// structure (written as a STRUCTURE_KEY frame of its kind); PICStrucArray<T> holds
// structures of one class T in a PICTypeContainer and writes them in the compact
// structure-array form. The structure classes instantiate the template.
#pragma once

#include <cstdint>
#include <ostream>

#include "kyr/typescpp/PICText.h"
#include "kyr/typescpp/PICTypeContainer.h"

class PICTypeStructure : public PICType
{
public:
    PIC_CLASS_NAMES(PICTypeStructure)

    // STRUCTURE_KEY, the kind, the members, END_STRUCT.
    void WriteBinary(ValueWriteBuffer& buffer) const override;
    // Each present member with its WriteBinaryNested, in member order.
    virtual void WriteMembers(ValueWriteBuffer& buffer) const = 0;
    virtual int32_t StructureKey() const = 0;

protected:
    using PICType::PICType;
};

class PICStrucArrayBase : public PICType
{
public:
    PIC_CLASS_NAMES(PICStrucArrayBase)

    virtual uint32_t Count() const { return list_->Count(); }
    virtual int32_t StructureKey() const = 0;

    // Appends without copy or class check; the value must live in the list's blob.
    void Append(PICType* structure);

    template <class F>
    void ForEach(F&& f) const
    {
        list_->ForEach(static_cast<F&&>(f));
    }

    PICTypeContainer* List() const noexcept { return list_; }

    // STRUCTURE_ARRAY_KEY, the kind, each element's members and END_STRUCT,
    // END_STRUCTURE_ARRAY.
    void WriteBinary(ValueWriteBuffer& buffer) const override;
    void PrintIndented(std::ostream& os, const char* indent) const override;
    // Any structure array: same count and equal lists.
    bool Equals(const PICType& other) const override;

protected:
    explicit PICStrucArrayBase(RegisteredMemoryBlob* blob);

    PICTypeContainer* list_;
};

// The names and kind of PICStrucArray<T>: arrayClass and elementClass rows of the name
// table, kind the structure kind written for the array.
template <class T>
struct PICStrucArrayInfo;

#define PIC_STRUC_ARRAY_INFO(T, array, kindNumber)                                                                     \
    class T;                                                                                                           \
    template <>                                                                                                        \
    struct PICStrucArrayInfo<T>                                                                                        \
    {                                                                                                                  \
        static constexpr PICClass arrayClass = PICClass::array;                                                        \
        static constexpr PICClass elementClass = PICClass::T;                                                          \
        static constexpr int32_t kind = kindNumber;                                                                    \
    };

PIC_STRUC_ARRAY_INFO(AlarmType, AlarmArray, ALARM_KEY)
PIC_STRUC_ARRAY_INFO(EventType, EventArray, EVENT_KEY)
PIC_STRUC_ARRAY_INFO(ExtendedHandleType, ExtendedHandleArray, EXTENDED_HANDLE_KEY)
PIC_STRUC_ARRAY_INFO(PICTypeList, PICTypeListArray, LIST_KEY)
PIC_STRUC_ARRAY_INFO(LogRecordType, LogArray, LOG_RECORD_KEY)
PIC_STRUC_ARRAY_INFO(MethodSecurityType, MethodSecurityArray, METHOD_SECURITY_KEY)
PIC_STRUC_ARRAY_INFO(RangeType, RangeArray, RANGE_KEY)
PIC_STRUC_ARRAY_INFO(StringArrayType, StringArrayArray, STRING_ARRAY_KEY)
PIC_STRUC_ARRAY_INFO(UnsignedArrayArrayType, UnsignedArrayArrayArray, UNSIGNED_ARRAY_ARRAY_KEY)
PIC_STRUC_ARRAY_INFO(WaveformType, WaveformArray, WAVEFORM_KEY)
PIC_STRUC_ARRAY_INFO(DateType, DateArray, DATE_KEY)
PIC_STRUC_ARRAY_INFO(CalendarType, CalendarArray, CALENDAR_KEY)
PIC_STRUC_ARRAY_INFO(ProfileType, ProfileArray, PROFILE_KEY)
PIC_STRUC_ARRAY_INFO(UnknownStructure, UnknownStructureArray, UNKNOWN_STRUCTURE_KEY)
// A program is the array of statements; it is no structure array on the wire.
PIC_STRUC_ARRAY_INFO(Statement, Program, -1)

#undef PIC_STRUC_ARRAY_INFO

template <class T>
class PICStrucArray : public PICStrucArrayBase
{
public:
    using Info = PICStrucArrayInfo<T>;

    explicit PICStrucArray(RegisteredMemoryBlob* blob) : PICStrucArrayBase(blob) {}

    QOString TypeName() const override { return PICTypeNameOf(Info::arrayClass); }
    QOString StructureName() const override { return PICStructureNameOf(Info::arrayClass); }
    int32_t StructureKey() const override { return Info::kind; }

    // Only values whose type name is T's: else InvalidType ("Invalid Type").
    void Append(PICType* value)
    {
        CheckElementClass(value);
        PICStrucArrayBase::Append(value);
    }

    // The class check, then a copy appended to the list.
    PICType* AppendCopy(const PICType& value)
    {
        CheckElementClass(&value);
        return list_->AppendCopy(value);
    }

    // The list's element narrowed to T.
    T* At(int32_t index) const { return PICDowncast<T>(list_->At(index)); }

    // A new array of T in the target blob over a deep copy of the list.
    PICType* CopyToBlob(RegisteredMemoryBlob* target) const override
    {
        PICStrucArray<T>* copy = new (target) PICStrucArray<T>(target);
        copy->list_ = PICDowncast<PICTypeContainer>(list_->CopyToBlob(target));
        return copy;
    }

private:
    static void CheckElementClass(const PICType* value)
    {
        if (value == nullptr || value->TypeName() != PICTypeNameOf(Info::elementClass)) {
            throw PICType::InvalidType();
        }
    }
};
