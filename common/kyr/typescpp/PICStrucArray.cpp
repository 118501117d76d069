/*
 * Wraps structures and arrays of structures in the keys of the binary form, with WriteMembers
 * supplying what goes between them. An array writes its kind once and then closes each element
 * with END_STRUCT. Its elements sit in one container in the blob, which appending, printing and
 * comparing all go through.
 */
#include "kyr/typescpp/PICStrucArray.h"

void PICTypeStructure::WriteBinary(ValueWriteBuffer& buffer) const
{
    WriteKey(buffer, STRUCTURE_KEY);
    WriteStructureKind(buffer, StructureKey());
    WriteMembers(buffer);
    WriteKey(buffer, END_STRUCT);
}

PICStrucArrayBase::PICStrucArrayBase(RegisteredMemoryBlob* blob)
    : PICType(blob), list_(new (blob) PICTypeContainer(blob))
{
}

void PICStrucArrayBase::Append(PICType* structure)
{
    list_->Append(structure);
}

void PICStrucArrayBase::WriteBinary(ValueWriteBuffer& buffer) const
{
    WriteKey(buffer, STRUCTURE_ARRAY_KEY);
    WriteStructureKind(buffer, StructureKey());
    ForEach([&buffer](const PICType* element) {
        // WriteMembers rather than WriteBinary, which would repeat STRUCTURE_KEY and the kind for
        // each element.
        PICDowncast<PICTypeStructure>(element)->WriteMembers(buffer);
        WriteKey(buffer, END_STRUCT);
    });
    WriteKey(buffer, END_STRUCTURE_ARRAY);
}

void PICStrucArrayBase::PrintIndented(std::ostream& os, const char* indent) const
{
    ForEach([&os](const PICType* element) { PrintValue(os, element, "\n\t\t"); });
    os << indent;
    os.flush();
}

bool PICStrucArrayBase::Equals(const PICType& other) const
{
    const PICStrucArrayBase* array = dynamic_cast<const PICStrucArrayBase*>(&other);
    if (array == nullptr || array->Count() != Count()) {
        return false;
    }
    return list_->Equals(*array->list_);
}
