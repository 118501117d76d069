// The scalar typed values: whole numbers, characters, truth values, floating and
// fixed-point numbers, the demo value that draws a new sample on every read, and the
// valueless markers VoidType and DeltaType.
#pragma once

#include <complex>
#include <cstdint>
#include <ostream>

#include "kyr/typescpp/PICType.h"

// A signed 64-bit count of units of 2^-31, held as a signed high and an unsigned low
// word: value = (high * 2^32 + low) / 2^31.
class FixedPoint
{
public:
    class Exceptions : public QOXmsg
    {
    public:
        explicit Exceptions(const QOString& text);
        ~Exceptions() override;
    };

    // Magnitudes above 2^31.
    class FloatOutOfRange : public Exceptions
    {
    public:
        FloatOutOfRange();
        ~FloatOutOfRange() override;
    };

    FixedPoint() noexcept = default;
    FixedPoint(int32_t high, uint32_t low) noexcept : high_(high), low_(low) {}
    // Truncated toward zero to the resolution; NaN gives 0; above 2^31 in magnitude
    // throws FloatOutOfRange.
    explicit FixedPoint(double value);

    double ToDouble() const noexcept;
    int32_t High() const noexcept { return high_; }
    uint32_t Low() const noexcept { return low_; }
    // The 64-bit count.
    int64_t Count() const noexcept;

    bool operator==(const FixedPoint& other) const noexcept = default;

private:
    int32_t high_ = 0;
    uint32_t low_ = 0;
};

// Every number: conversions to the other numeric kinds, comparison, printing, and the
// numeric text form with its significant-digits mode.
class NumericType : public PICType
{
public:
    PIC_CLASS_NAMES(NumericType)

    // Precision >= 0: the bare number with the flags and precision. Precision < 0: shown
    // with DisplayDigits significant digits, trailing zeros of a fraction stripped.
    QOString& ToString(QOString& result, uint32_t flags, int32_t precision, bool oneLine) const override;
    // Numbers of any kind are equal when their values agree as doubles.
    bool Equals(const PICType& other) const override;

    virtual float AsFloat() const = 0;
    virtual double AsDouble() const = 0;
    virtual PICLongDouble AsExtended() const = 0;
    virtual uint32_t AsUnsigned() const = 0;
    virtual int32_t AsSigned() const = 0;
    virtual std::complex<double> AsComplex() const = 0;
    virtual bool AsBoolean() const = 0;
    virtual FixedPoint AsFixedPoint() const = 0;
    // Adds the flag word's flags to the stream and inserts the stored number.
    virtual std::ostream& PrintWithFlags(std::ostream& os, uint32_t flags) const = 0;
    virtual uint32_t DisplayDigits() const = 0;
    // -1, 0 or +1; 0 also for values of different classes.
    virtual int32_t Compare(const PICType& other) const = 0;

protected:
    using PICType::PICType;
};

class RealType : public NumericType
{
public:
    PIC_CLASS_NAMES(RealType)

protected:
    using NumericType::NumericType;
};

// Stands for long double, which the values hold as a double.
struct LongDoubleTag;

template <class T>
struct NumericStorage
{
    using Type = T;
};

template <>
struct NumericStorage<LongDoubleTag>
{
    using Type = PICLongDouble;
};

template <class T>
struct SimpleNumericClass;
template <>
struct SimpleNumericClass<PICULong>
{
    static constexpr PICClass value = PICClass::SimpleNumericUnsigned;
};
template <>
struct SimpleNumericClass<PICLong>
{
    static constexpr PICClass value = PICClass::SimpleNumericSigned;
};
template <>
struct SimpleNumericClass<float>
{
    static constexpr PICClass value = PICClass::SimpleNumericFloat;
};
template <>
struct SimpleNumericClass<double>
{
    static constexpr PICClass value = PICClass::SimpleNumericDouble;
};
template <>
struct SimpleNumericClass<LongDoubleTag>
{
    static constexpr PICClass value = PICClass::SimpleNumericLongDouble;
};
template <>
struct SimpleNumericClass<FixedPoint>
{
    static constexpr PICClass value = PICClass::SimpleNumericFixedPoint;
};

// A number stored as T; the concrete classes add their names, encoding, copy and
// display digits.
template <class T>
class SimpleNumericType : public RealType
{
public:
    using Stored = typename NumericStorage<T>::Type;

    QOString TypeName() const override { return PICTypeNameOf(SimpleNumericClass<T>::value); }
    QOString StructureName() const override { return PICStructureNameOf(SimpleNumericClass<T>::value); }

    void PrintIndented(std::ostream& os, const char* indent) const override;

    float AsFloat() const override;
    double AsDouble() const override;
    PICLongDouble AsExtended() const override { return AsDouble(); }
    uint32_t AsUnsigned() const override;
    int32_t AsSigned() const override;
    std::complex<double> AsComplex() const override { return {AsDouble(), 0.0}; }
    bool AsBoolean() const override;
    FixedPoint AsFixedPoint() const override { return FixedPoint(AsDouble()); }
    std::ostream& PrintWithFlags(std::ostream& os, uint32_t flags) const override;
    int32_t Compare(const PICType& other) const override;
    virtual void SetRaw(Stored value) { value_ = value; }
    virtual Stored Raw() const { return value_; }

protected:
    SimpleNumericType(RegisteredMemoryBlob* blob, Stored value) : RealType(blob), value_(value) {}

    // The stored field itself, as Compare reads it.
    Stored StoredValue() const noexcept { return value_; }

private:
    Stored value_;
};

extern template class SimpleNumericType<PICULong>;
extern template class SimpleNumericType<PICLong>;
extern template class SimpleNumericType<float>;
extern template class SimpleNumericType<double>;
extern template class SimpleNumericType<LongDoubleTag>;
extern template class SimpleNumericType<FixedPoint>;

// A concrete number class: its names, encoding, copy and display digits. Derived is
// the class itself, for the copy; the derived classes only add their constructors.
template <class Derived, class T, PICClass C, uint32_t Digits>
class NumberType : public SimpleNumericType<T>
{
public:
    using Stored = typename SimpleNumericType<T>::Stored;

    QOString TypeName() const override { return PICTypeNameOf(C); }
    QOString StructureName() const override { return PICStructureNameOf(C); }

    void WriteBinary(ValueWriteBuffer& buffer) const override;
    PICType* CopyToBlob(RegisteredMemoryBlob* target) const override;
    uint32_t DisplayDigits() const override { return Digits; }

protected:
    NumberType(RegisteredMemoryBlob* blob, Stored value) : SimpleNumericType<T>(blob, value) {}
};

class UnsignedType : public NumberType<UnsignedType, PICULong, PICClass::UnsignedType, 5>
{
public:
    explicit UnsignedType(RegisteredMemoryBlob* blob) : NumberType(blob, 0) {}
    UnsignedType(PICULong value, RegisteredMemoryBlob* blob) : NumberType(blob, value) {}
};

// A character held as a 32-bit number.
class CharType : public NumberType<CharType, PICULong, PICClass::CharType, 3>
{
public:
    CharType(PICULong value, RegisteredMemoryBlob* blob) : NumberType(blob, value) {}
};

// Any 32-bit number; zero is false.
class BooleanType : public NumberType<BooleanType, PICULong, PICClass::BooleanType, 1>
{
public:
    BooleanType(PICULong value, RegisteredMemoryBlob* blob) : NumberType(blob, value) {}
};

class SignedType : public NumberType<SignedType, PICLong, PICClass::SignedType, 5>
{
public:
    SignedType(PICLong value, RegisteredMemoryBlob* blob) : NumberType(blob, value) {}
};

class Float32Type : public NumberType<Float32Type, float, PICClass::Float32Type, 7>
{
public:
    Float32Type(float value, RegisteredMemoryBlob* blob) : NumberType(blob, value) {}
};

class Float64Type : public NumberType<Float64Type, double, PICClass::Float64Type, 15>
{
public:
    Float64Type(RegisteredMemoryBlob* blob, double value) : NumberType(blob, value) {}
};

// Held and sent as a double; reads back as a Float64Type.
class Float80Type : public NumberType<Float80Type, LongDoubleTag, PICClass::Float80Type, 19>
{
public:
    Float80Type(RegisteredMemoryBlob* blob, PICLongDouble value) : NumberType(blob, value) {}
};

class FixedPointType : public NumberType<FixedPointType, FixedPoint, PICClass::FixedPointType, 15>
{
public:
    FixedPointType(RegisteredMemoryBlob* blob, FixedPoint value) : NumberType(blob, value) {}
};

// A normally distributed value: every read draws mean + sqrt(variance) * z anew, until
// a copy freezes one sample.
class DemoFloat64Type : public Float64Type
{
public:
    PIC_CLASS_NAMES(DemoFloat64Type)
    DemoFloat64Type(RegisteredMemoryBlob* blob, double mean, double variance);

    double Raw() const override;
    // A frozen copy holding one new sample.
    PICType* CopyToBlob(RegisteredMemoryBlob* target) const override;

    double Mean() const noexcept { return mean_; }
    double Variance() const noexcept { return variance_; }
    bool IsFrozen() const noexcept { return frozen_ != 0; }

private:
    DemoFloat64Type(RegisteredMemoryBlob* blob, double mean, double variance, double sample);

    double Sample() const;

    double mean_;
    double variance_;
    uint32_t frozen_;
};

class VoidType : public PICType
{
public:
    PIC_CLASS_NAMES(VoidType)
    explicit VoidType(RegisteredMemoryBlob* blob) : PICType(blob) {}

    void WriteBinary(ValueWriteBuffer& buffer) const override;
    // The indentation, "void", the indentation again.
    void PrintIndented(std::ostream& os, const char* indent) const override;
    PICType* CopyToBlob(RegisteredMemoryBlob* target) const override;
    bool Equals(const PICType& other) const override;
};

class DeltaType : public PICType
{
public:
    PIC_CLASS_NAMES(DeltaType)
    explicit DeltaType(RegisteredMemoryBlob* blob) : PICType(blob) {}

    void WriteBinary(ValueWriteBuffer& buffer) const override;
    // Prints nothing.
    void PrintIndented(std::ostream& os, const char* indent) const override;
    PICType* CopyToBlob(RegisteredMemoryBlob* target) const override;
    bool Equals(const PICType& other) const override;
};

// The process's demo generator: whole numbers 0 to 32767 from the classic 15-bit linear
// congruential sequence, seeded 1 at start.
uint32_t DemoRandomDraw();
void DemoRandomSeed(uint32_t seed);
// One standard normal sample from two draws (Box-Muller).
double DemoStandardNormal();
