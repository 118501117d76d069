/*
 * Implements the arrays of numbers whose elements lie side by side in memory taken from a
 * RegisteredMemoryBlob. SimpleArray checks indexes and compares arrays of differing element types
 * by way of doubles; the ArrayType template adds storage, copying, printing and the binary form
 * for one element type. Element access goes through CheckIndex, while copying and writing take the
 * storage as a whole. The template bodies are defined here, so other files can use just the
 * combinations instantiated below.
 */
#include "kyr/typescpp/picarry.h"

#include <cstring>
#include <ostream>
#include <string>

// ---------------------------------------------------------------------------------------
// SimpleArray and its layers

void SimpleArray::CheckIndex(uint32_t index) const
{
    // With a count of 0 every index is refused, so the null storage of an empty array is never
    // indexed.
    if (index >= count_) {
        throw PICType::BadIndex();
    }
}

uint32_t SimpleArray::ElementAsUnsigned(uint32_t index) const
{
    // Every 32-bit whole number is exact as a double, so this keeps the bits of whole
    // elements and applies the one floating conversion to floating elements.
    return PICFloatToU32(ElementAsDouble(index));
}

bool SimpleArray::Equals(const PICType& other) const
{
    // Element types may differ: a one-byte array of 1 and 2 equals a double array of 1.0 and 2.0.
    // A value that is not a SimpleArray gives a null pointer here and compares unequal.
    const SimpleArray* array = dynamic_cast<const SimpleArray*>(&other);
    if (array == nullptr || array->Count() != Count()) {
        return false;
    }
    const uint32_t count = Count();
    for (uint32_t i = 0; i < count; ++i) {
        // NaN equals nothing, so an array holding one is not even equal to itself.
        if (!(ElementAsDouble(i) == array->ElementAsDouble(i))) {
            return false;
        }
    }
    return true;
}

template class SimpleArrayTBase<PICULong>;
template class SimpleArrayTBase<PICLong>;
template class SimpleArrayTBase<PICLongDouble>;

CharArrayBase::CharArrayBase(RegisteredMemoryBlob* blob, uint32_t count, void* storage)
    : SimpleArrayTBase<PICULong>(blob, count, storage)
{
    // Null storage passes unchecked: the copy constructor of ArrayType passes null here and
    // allocates from the target blob afterwards.
    if (storage != nullptr && MixinRegisteredBlob::CheckOwnership() &&
        RegisteredMemoryBlob::FindOwner(storage) != blob) {
        ThrowFromWrongBlob();
    }
}

QOString& CharArrayBase::ToString(QOString& result, uint32_t, int32_t, bool) const
{
    std::string text;
    const uint32_t count = Count();
    for (uint32_t i = 0; i < count; ++i) {
        // Only the low byte of wider characters is kept, so 0x141 gives 'A', and 0x100 ends the
        // text just as a zero element does.
        const char c = static_cast<char>(Element(i) & 0xFF);
        if (c == 0) {
            break;
        }
        text += c;
    }
    result = QOString(std::string_view(text));
    return result;
}

// ---------------------------------------------------------------------------------------
// ArrayType

template <class Elem, class ElemType, class Base, class Tag>
Elem* ArrayType<Elem, ElemType, Base, Tag>::ZeroedStorage(uint32_t count, RegisteredMemoryBlob* blob)
{
    // An empty array has null storage, so code that uses the storage must look at the count first.
    if (count == 0) {
        return nullptr;
    }
    // Widened before the multiplication, so that a large count does not overflow 32 bits.
    const size_t bytes = static_cast<size_t>(count) * kWidth;
    void* storage = blob->Allocate(bytes);
    std::memset(storage, 0, bytes);
    return static_cast<Elem*>(storage);
}

// The elements are copied into the target blob, so the new array does not share the storage of its
// source. The base receives null first, and storage_ is set only for a non-empty source.
template <class Elem, class ElemType, class Base, class Tag>
ArrayType<Elem, ElemType, Base, Tag>::ArrayType(const ArrayType& source, RegisteredMemoryBlob* target)
    : Base(target, source.count_, nullptr)
{
    if (source.count_ != 0) {
        const size_t bytes = static_cast<size_t>(source.count_) * kWidth;
        this->storage_ = target->Allocate(bytes);
        std::memcpy(this->storage_, source.storage_, bytes);
    }
}

template <class Elem, class ElemType, class Base, class Tag>
void ArrayType<Elem, ElemType, Base, Tag>::WriteBinary(ValueWriteBuffer& buffer) const
{
    // The order is fixed: the count leaves a nibble pending, and the length written by
    // PutArrayElements needs it. Two 16-bit elements 1 and 2 under UNSIGNED_ARRAY_KEY become FE 24
    // 00 01 00 02, where 24 is the count 2 and the length 4.
    WriteKey(buffer, ArrayKey());
    WriteCount(buffer, this->count_);
    PutArrayElements(buffer, this->storage_, this->count_, kWidth);
}

template <class Elem, class ElemType, class Base, class Tag>
void ArrayType<Elem, ElemType, Base, Tag>::PrintIndented(std::ostream& os, const char* indent) const
{
    const QOString structure = this->StructureName();
    const bool isUnsigned = structure == "UnsignedArrayType";
    const bool isString = structure == "string";
    const uint32_t count = this->count_;

    os << indent << '\t';
    // Decided at compile time, because the bit mask below does not compile for floating elements.
    if constexpr (!std::is_floating_point_v<Tag>) {
        if (isString) {
            os << '"';
            for (uint32_t i = 0; i < count; ++i) {
                const Tag element = Element(i);
                // Zero elements are left out and printing goes on after them: the elements a, b,
                // 0, c print as "abc", whereas CharArrayBase::ToString stops at "ab".
                if (element != 0) {
                    os << static_cast<char>(element & 0xFF);
                }
            }
            os << '"';
            return;
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        if constexpr (std::is_floating_point_v<Tag>) {
            os << ElementAsDouble(i);
        } else {
            // std::to_string always gives decimal digits, whatever number base the stream is set
            // to.
            os << std::to_string(Element(i));
        }
        os << (isUnsigned ? "u " : " ");
        // After the tenth, twentieth and so on element, even if it is the last. No line break is
        // written here, so one appears only if indent contains it.
        if ((i + 1) % 10 == 0) {
            os << indent << '\t';
        }
    }
}

template <class Elem, class ElemType, class Base, class Tag>
PICType* ArrayType<Elem, ElemType, Base, Tag>::CopyToBlob(RegisteredMemoryBlob* target) const
{
    // Both the new object and its elements are placed in target.
    return new (target) ArrayType(*this, target);
}

template <class Elem, class ElemType, class Base, class Tag>
PICType* ArrayType<Elem, ElemType, Base, Tag>::ElementValue(uint32_t index, RegisteredMemoryBlob* target) const
{
    // The branches differ because the constructors do: Float32Type and the whole-number types take
    // the value first, the other floating types take the blob first. Narrowing to float loses
    // nothing, since the element was stored as a float.
    if constexpr (std::is_same_v<ElemType, Float32Type>) {
        return new (target) Float32Type(static_cast<float>(ElementAsDouble(index)), target);
    } else if constexpr (std::is_floating_point_v<Tag>) {
        return new (target) ElemType(target, ElementAsDouble(index));
    } else {
        return new (target) ElemType(Element(index), target);
    }
}

template <class Elem, class ElemType, class Base, class Tag>
double ArrayType<Elem, ElemType, Base, Tag>::ElementAsDouble(uint32_t index) const
{
    return static_cast<double>(Element(index));
}

template <class Elem, class ElemType, class Base, class Tag>
Tag ArrayType<Elem, ElemType, Base, Tag>::Element(uint32_t index) const
{
    this->CheckIndex(index);
    // The cast widens by value: an int8_t of -1 stays -1 and a uint8_t of 255 stays 255.
    return static_cast<Tag>(Elements()[index]);
}

// Gives the address inside the array's own storage, so writing through it changes the array. The
// caller must access it as Elem, the stored type, not as the wider Tag.
template <class Elem, class ElemType, class Base, class Tag>
void* ArrayType<Elem, ElemType, Base, Tag>::ElementRef(uint32_t index)
{
    this->CheckIndex(index);
    return static_cast<Elem*>(this->storage_) + index;
}

// Every combination in use needs a line here; one without it compiles in other files but fails to
// link.
template class ArrayType<uint8_t, CharType, CharArrayBase, PICULong>;
template class ArrayType<uint16_t, CharType, CharArrayBase, PICULong>;
template class ArrayType<uint32_t, CharType, CharArrayBase, PICULong>;
template class ArrayType<uint8_t, BooleanType, BooleanArrayBase, PICULong>;
template class ArrayType<uint16_t, BooleanType, BooleanArrayBase, PICULong>;
template class ArrayType<uint32_t, BooleanType, BooleanArrayBase, PICULong>;
template class ArrayType<uint8_t, UnsignedType, SimpleArrayTBase<PICULong>, PICULong>;
template class ArrayType<uint16_t, UnsignedType, SimpleArrayTBase<PICULong>, PICULong>;
template class ArrayType<uint32_t, UnsignedType, SimpleArrayTBase<PICULong>, PICULong>;
template class ArrayType<int8_t, SignedType, SimpleArrayTBase<PICLong>, PICLong>;
template class ArrayType<int16_t, SignedType, SimpleArrayTBase<PICLong>, PICLong>;
template class ArrayType<int32_t, SignedType, SimpleArrayTBase<PICLong>, PICLong>;
template class ArrayType<float, Float32Type, SimpleArrayTBase<PICLongDouble>, PICLongDouble>;
template class ArrayType<double, Float64Type, SimpleArrayTBase<PICLongDouble>, PICLongDouble>;
// Float80Type arrays store their elements as 8-byte doubles, just like Float64Type arrays; only
// the type of a single element's value differs.
template class ArrayType<double, Float80Type, SimpleArrayTBase<PICLongDouble>, PICLongDouble>;

Uint32Array* MakeUnsignedArray(const std::vector<uint32_t>& numbers, RegisteredMemoryBlob* blob)
{
    Uint32Array* array = new (blob) Uint32Array(static_cast<uint32_t>(numbers.size()), blob);
    // Each number is copied through the checked ElementRef, so the array does not depend on the
    // vector afterwards. An empty vector gives an array of count 0.
    for (uint32_t i = 0; i < numbers.size(); ++i) {
        *static_cast<uint32_t*>(array->ElementRef(i)) = numbers[i];
    }
    return array;
}
