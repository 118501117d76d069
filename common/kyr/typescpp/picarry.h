// Scalar arrays: counted runs of numbers of one element type (characters, which carry
// all text inside values, booleans, whole numbers of 8, 16 and 32 bits, floating
// numbers), one class template over three abstract layers.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include "kyr/typescpp/PICNumeric.h"

// Any array: its count and storage, elements as doubles, its key.
class SimpleArray : public PICType
{
public:
    PIC_CLASS_NAMES(SimpleArray)

    virtual uint32_t Count() const { return count_; }
    // Element i as a new value of the element class, placed in the target blob.
    virtual PICType* ElementValue(uint32_t index, RegisteredMemoryBlob* target) const = 0;
    // Signed elements as signed numbers, every other whole number as unsigned.
    virtual double ElementAsDouble(uint32_t index) const = 0;
    virtual int32_t ArrayKey() const = 0;

    // Element i as 32 bits: whole numbers by their bits, floating elements through
    // PICFloatToU32; the same index check as the other element reads.
    uint32_t ElementAsUnsigned(uint32_t index) const;

    // Arrays of any element type are equal when their counts and elements as doubles are.
    bool Equals(const PICType& other) const override;

    const void* Storage() const noexcept { return storage_; }

protected:
    SimpleArray(RegisteredMemoryBlob* blob, uint32_t count, void* storage)
        : PICType(blob), count_(count), storage_(storage)
    {
    }

    // Throws BadIndex ("Bad Index") unless index < count.
    void CheckIndex(uint32_t index) const;

    uint32_t count_;
    void* storage_;
};

template <class Tag>
struct ArrayBaseClass;
template <>
struct ArrayBaseClass<PICULong>
{
    static constexpr PICClass value = PICClass::UnsignedArrayBase;
};
template <>
struct ArrayBaseClass<PICLong>
{
    static constexpr PICClass value = PICClass::SignedArrayBase;
};
template <>
struct ArrayBaseClass<PICLongDouble>
{
    static constexpr PICClass value = PICClass::FloatArrayBase;
};

// Arrays whose elements widen to Tag: unsigned long for characters, booleans and
// unsigned numbers, long for signed numbers, long double for floating numbers.
template <class Tag>
class SimpleArrayTBase : public SimpleArray
{
public:
    QOString TypeName() const override { return PICTypeNameOf(ArrayBaseClass<Tag>::value); }
    QOString StructureName() const override { return PICStructureNameOf(ArrayBaseClass<Tag>::value); }

    virtual Tag Element(uint32_t index) const = 0;
    // The address of element i, through which the caller writes it.
    virtual void* ElementRef(uint32_t index) = 0;

protected:
    using SimpleArray::SimpleArray;
};

extern template class SimpleArrayTBase<PICULong>;
extern template class SimpleArrayTBase<PICLong>;
extern template class SimpleArrayTBase<PICLongDouble>;

// Character arrays: the system's strings. Built from a text they hold its bytes and one
// counted terminating zero.
class CharArrayBase : public SimpleArrayTBase<PICULong>
{
public:
    PIC_CLASS_NAMES(CharArrayBase)

    // The characters (low 8 bits of each element) up to the first zero.
    QOString& ToString(QOString& result, uint32_t flags, int32_t precision, bool oneLine) const override;

protected:
    // While the ownership check is on, the storage must lie in the blob.
    CharArrayBase(RegisteredMemoryBlob* blob, uint32_t count, void* storage);
};

class BooleanArrayBase : public SimpleArrayTBase<PICULong>
{
public:
    PIC_CLASS_NAMES(BooleanArrayBase)

protected:
    using SimpleArrayTBase<PICULong>::SimpleArrayTBase;
};

// The class row and key of each array instance.
template <class Elem, class ElemType>
constexpr PICClass ArrayClassOf()
{
    constexpr size_t w = sizeof(Elem);
    if constexpr (std::is_same_v<ElemType, CharType>) {
        return w == 1 ? PICClass::Char08Array : w == 2 ? PICClass::Char16Array : PICClass::Char32Array;
    } else if constexpr (std::is_same_v<ElemType, BooleanType>) {
        return w == 1 ? PICClass::Boolean08Array : w == 2 ? PICClass::Boolean16Array : PICClass::Boolean32Array;
    } else if constexpr (std::is_same_v<ElemType, UnsignedType>) {
        return w == 1 ? PICClass::Uint08Array : w == 2 ? PICClass::Uint16Array : PICClass::Uint32Array;
    } else if constexpr (std::is_same_v<ElemType, SignedType>) {
        return w == 1 ? PICClass::Sint08Array : w == 2 ? PICClass::Sint16Array : PICClass::Sint32Array;
    } else if constexpr (std::is_same_v<ElemType, Float32Type>) {
        return PICClass::Float32Array;
    } else if constexpr (std::is_same_v<ElemType, Float64Type>) {
        return PICClass::Float64Array;
    } else {
        static_assert(std::is_same_v<ElemType, Float80Type>);
        return PICClass::Float80Array;
    }
}

template <class ElemType>
constexpr int32_t ArrayKeyOf()
{
    if constexpr (std::is_same_v<ElemType, CharType>) {
        return CHAR_ARRAY_KEY;
    } else if constexpr (std::is_same_v<ElemType, BooleanType>) {
        return BOOLEAN_ARRAY_KEY;
    } else if constexpr (std::is_same_v<ElemType, UnsignedType>) {
        return UNSIGNED_ARRAY_KEY;
    } else if constexpr (std::is_same_v<ElemType, SignedType>) {
        return SIGNED_ARRAY_KEY;
    } else {
        return FLOAT_ARRAY_KEY;
    }
}

// One array class: Elem stored, ElemType the scalar class of one element, Base the
// abstract layer, Tag the type Element widens to.
template <class Elem, class ElemType, class Base, class Tag>
class ArrayType : public Base
{
public:
    using StoredElement = Elem;
    static constexpr PICClass kClass = ArrayClassOf<Elem, ElemType>();
    static constexpr uint32_t kWidth = sizeof(Elem);

    // Adopts the storage, which the caller allocated in the blob; nothing is copied.
    ArrayType(uint32_t count, Elem* storage, RegisteredMemoryBlob* blob) : Base(blob, count, storage) {}

    // count zeroed elements allocated in the blob.
    ArrayType(uint32_t count, RegisteredMemoryBlob* blob) requires(
        std::is_same_v<Elem, uint32_t>&& std::is_same_v<ElemType, UnsignedType>)
        : Base(blob, count, ZeroedStorage(count, blob))
    {
    }

    // A copy with its own storage in the target blob.
    ArrayType(const ArrayType& source, RegisteredMemoryBlob* target);

    QOString TypeName() const override { return PICTypeNameOf(kClass); }
    QOString StructureName() const override { return PICStructureNameOf(kClass); }
    void WriteBinary(ValueWriteBuffer& buffer) const override;
    void PrintIndented(std::ostream& os, const char* indent) const override;
    PICType* CopyToBlob(RegisteredMemoryBlob* target) const override;

    PICType* ElementValue(uint32_t index, RegisteredMemoryBlob* target) const override;
    double ElementAsDouble(uint32_t index) const override;
    int32_t ArrayKey() const override { return ArrayKeyOf<ElemType>(); }
    Tag Element(uint32_t index) const override;
    void* ElementRef(uint32_t index) override;

private:
    static Elem* ZeroedStorage(uint32_t count, RegisteredMemoryBlob* blob);

    const Elem* Elements() const noexcept { return static_cast<const Elem*>(this->storage_); }
};

using Char08Array = ArrayType<uint8_t, CharType, CharArrayBase, PICULong>;
using Char16Array = ArrayType<uint16_t, CharType, CharArrayBase, PICULong>;
using Char32Array = ArrayType<uint32_t, CharType, CharArrayBase, PICULong>;
using Boolean08Array = ArrayType<uint8_t, BooleanType, BooleanArrayBase, PICULong>;
using Boolean16Array = ArrayType<uint16_t, BooleanType, BooleanArrayBase, PICULong>;
using Boolean32Array = ArrayType<uint32_t, BooleanType, BooleanArrayBase, PICULong>;
using Uint08Array = ArrayType<uint8_t, UnsignedType, SimpleArrayTBase<PICULong>, PICULong>;
using Uint16Array = ArrayType<uint16_t, UnsignedType, SimpleArrayTBase<PICULong>, PICULong>;
using Uint32Array = ArrayType<uint32_t, UnsignedType, SimpleArrayTBase<PICULong>, PICULong>;
using Sint08Array = ArrayType<int8_t, SignedType, SimpleArrayTBase<PICLong>, PICLong>;
using Sint16Array = ArrayType<int16_t, SignedType, SimpleArrayTBase<PICLong>, PICLong>;
using Sint32Array = ArrayType<int32_t, SignedType, SimpleArrayTBase<PICLong>, PICLong>;
using Float32Array = ArrayType<float, Float32Type, SimpleArrayTBase<PICLongDouble>, PICLongDouble>;
using Float64Array = ArrayType<double, Float64Type, SimpleArrayTBase<PICLongDouble>, PICLongDouble>;
// Elements are 8-byte doubles, on the wire as in memory.
using Float80Array = ArrayType<double, Float80Type, SimpleArrayTBase<PICLongDouble>, PICLongDouble>;

extern template class ArrayType<uint8_t, CharType, CharArrayBase, PICULong>;
extern template class ArrayType<uint16_t, CharType, CharArrayBase, PICULong>;
extern template class ArrayType<uint32_t, CharType, CharArrayBase, PICULong>;
extern template class ArrayType<uint8_t, BooleanType, BooleanArrayBase, PICULong>;
extern template class ArrayType<uint16_t, BooleanType, BooleanArrayBase, PICULong>;
extern template class ArrayType<uint32_t, BooleanType, BooleanArrayBase, PICULong>;
extern template class ArrayType<uint8_t, UnsignedType, SimpleArrayTBase<PICULong>, PICULong>;
extern template class ArrayType<uint16_t, UnsignedType, SimpleArrayTBase<PICULong>, PICULong>;
extern template class ArrayType<uint32_t, UnsignedType, SimpleArrayTBase<PICULong>, PICULong>;
extern template class ArrayType<int8_t, SignedType, SimpleArrayTBase<PICLong>, PICLong>;
extern template class ArrayType<int16_t, SignedType, SimpleArrayTBase<PICLong>, PICLong>;
extern template class ArrayType<int32_t, SignedType, SimpleArrayTBase<PICLong>, PICLong>;
extern template class ArrayType<float, Float32Type, SimpleArrayTBase<PICLongDouble>, PICLongDouble>;
extern template class ArrayType<double, Float64Type, SimpleArrayTBase<PICLongDouble>, PICLongDouble>;
extern template class ArrayType<double, Float80Type, SimpleArrayTBase<PICLongDouble>, PICLongDouble>;

// A Uint32Array of the numbers in order.
Uint32Array* MakeUnsignedArray(const std::vector<uint32_t>& numbers, RegisteredMemoryBlob* blob);
