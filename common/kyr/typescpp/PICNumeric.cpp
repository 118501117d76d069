/*
 * Implements the scalar values: conversion between number kinds, text output, comparison, binary
 * encoding and copying. Conversions, printing and encoding read the number through the virtual
 * Raw(), so DemoFloat64Type changes them all by overriding that one method, while Compare looks at
 * the stored field. The template members are defined here and instantiated explicitly, by storage
 * type and by concrete class. FixedPoint does the 64-bit arithmetic behind FixedPointType, and the
 * demo values share one process-wide random state that is advanced atomically.
 */
#include "kyr/typescpp/PICNumeric.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <sstream>
#include <string>
#include <type_traits>

// ---------------------------------------------------------------------------------------
// FixedPoint

FixedPoint::Exceptions::Exceptions(const QOString& text) : QOXmsg(text)
{
}
FixedPoint::Exceptions::~Exceptions() = default;

FixedPoint::FloatOutOfRange::FloatOutOfRange() : Exceptions("FixedPoint::FloatOutOfRange")
{
}
FixedPoint::FloatOutOfRange::~FloatOutOfRange() = default;

FixedPoint::FixedPoint(double value)
{
    // NaN fails this comparison and is caught by the next test, which leaves both words at zero.
    // Exactly 2^31 is accepted with either sign.
    if (std::fabs(value) > 2147483648.0) {
        throw FloatOutOfRange();
    }
    if (std::isnan(value)) {
        return;
    }
    // Working on the magnitude and negating the count at the end truncates toward zero. For -1.5,
    // n = 1 and fraction = 1073741824, so count is 0xC0000000; negated, it gives high_ = -1 and
    // low_ = 0x40000000.
    const bool negative = !(0.0 <= value);
    const double a = negative ? -value : value;
    // a is at most 2^31, so the integer part fits 64 bits and the fraction 31 bits.
    const int64_t n = static_cast<int64_t>(a);
    const uint64_t fraction = static_cast<uint64_t>((a - static_cast<double>(n)) * 2147483648.0);
    uint64_t count = (static_cast<uint64_t>(n) << 31) | fraction;
    if (negative) {
        count = 0 - count;
    }
    high_ = static_cast<int32_t>(static_cast<uint32_t>(count >> 32));
    low_ = static_cast<uint32_t>(count);
}

int64_t FixedPoint::Count() const noexcept
{
    // high_ goes through uint32_t first so that the shift moves plain bits; the outer cast brings
    // the sign back.
    return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(high_)) << 32) | low_);
}

double FixedPoint::ToDouble() const noexcept
{
    // 10^9 / 2^31: the low word becomes billionths first.
    constexpr double kLowScale = 0.46566128730773926;
    // A negative count is scaled as a magnitude and the sign is put on last. One unit of the high
    // word is worth 2^32 / 2^31 = 2, hence the factor.
    if (high_ < 0) {
        const uint64_t magnitude = 0 - static_cast<uint64_t>(Count());
        const double high = static_cast<double>(static_cast<uint32_t>(magnitude >> 32));
        const double low = static_cast<double>(static_cast<uint32_t>(magnitude));
        return -(2.0 * high + (low * kLowScale) / 1000000000.0);
    }
    return 2.0 * high_ + (static_cast<double>(low_) * kLowScale) / 1000000000.0;
}

// ---------------------------------------------------------------------------------------
// NumericType

namespace
{

// Trailing characters c removed.
void StripTrailing(std::string& text, char c)
{
    while (!text.empty() && text.back() == c) {
        text.pop_back();
    }
}

} // namespace

// A negative precision is first turned into a digit count, then the method calls itself with it,
// so the number is always formatted by the first branch.
QOString& NumericType::ToString(QOString& result, uint32_t flags, int32_t precision, bool oneLine) const
{
    if (precision >= 0) {
        std::ostringstream os;
        os.setf(PICStreamFlags(flags));
        os.precision(precision);
        PrintWithFlags(os, flags);
        std::string text = os.str();
        // The text buffer of this form holds at most 1023 characters.
        if (text.size() > 1023) {
            text.resize(1023);
        }
        result = QOString(std::string_view(text));
        return result;
    }

    const double d = AsDouble();
    if (d == 0.0) {
        return ToString(result, flags, 0, oneLine);
    }
    // Digits left over after those before the decimal point: 123.456 with DisplayDigits() of 15
    // has 3 whole digits, which leaves 12. A number with more whole digits than that goes negative
    // and is printed with precision 0.
    const double digits = static_cast<double>(DisplayDigits()) - (std::floor(std::log10(std::fabs(d))) + 1.0);
    // Not finite (a NaN or infinite value) counts as no fraction digits.
    if (!(digits > 0.0) || !std::isfinite(digits)) {
        return ToString(result, flags, 0, oneLine);
    }
    ToString(result, flags, static_cast<int32_t>(digits), oneLine);
    std::string text(result.View());
    // Zeros go only from behind a decimal point, so 250 stays 250. With an exponent they could
    // belong to it, as in 1.5e+10.
    if (text.find('.') != std::string::npos && text.find_first_of("eE") == std::string::npos) {
        StripTrailing(text, '0');
    }
    StripTrailing(text, '.');
    result = QOString(std::string_view(text));
    return result;
}

// Unlike in Compare, the classes may differ: an UnsignedType 1 equals a Float64Type 1.0. A NaN
// equals nothing, itself included.
bool NumericType::Equals(const PICType& other) const
{
    const NumericType* number = dynamic_cast<const NumericType*>(&other);
    if (number == nullptr) {
        return false;
    }
    return AsExtended() == number->AsExtended();
}

// ---------------------------------------------------------------------------------------
// SimpleNumericType<T>

namespace
{

// FixedPoint has no conversion operator or stream insertion, so this helper and the next two
// choose their branch at compile time.
template <class S>
double AsDoubleOf(S value)
{
    if constexpr (std::is_same_v<S, FixedPoint>) {
        return value.ToDouble();
    } else {
        return static_cast<double>(value);
    }
}

template <class S>
bool IsNonZero(S value)
{
    if constexpr (std::is_same_v<S, FixedPoint>) {
        return value.Count() != 0;
    } else {
        return value != 0;
    }
}

template <class S>
void Insert(std::ostream& os, S value)
{
    if constexpr (std::is_same_v<S, FixedPoint>) {
        os << value.ToDouble();
    } else {
        os << value;
    }
}

} // namespace

template <class T>
void SimpleNumericType<T>::PrintIndented(std::ostream& os, const char*) const
{
    const QOString name = TypeName();
    // BooleanType shares its storage type with UnsignedType and CharType, so only the virtual name
    // can tell them apart here.
    if (name == "BooleanType") {
        os << (IsNonZero(Raw()) ? "true" : "false");
        return;
    }
    if (name == "FixedPointType" || name == "Float32Type" || name == "Float64Type") {
        // The stream is the caller's, so its precision is put back afterwards. Classes not named
        // here print with the precision the stream already has.
        const std::streamsize saved = os.precision(16);
        Insert(os, Raw());
        os.precision(saved);
        return;
    }
    Insert(os, Raw());
}

template <class T>
float SimpleNumericType<T>::AsFloat() const
{
    // Both branches go through double, which holds every 32-bit integer exactly, so an integer is
    // rounded just once.
    if constexpr (std::is_same_v<Stored, PICULong>) {
        return static_cast<float>(static_cast<double>(Raw()));
    } else {
        return static_cast<float>(AsDoubleOf(Raw()));
    }
}

template <class T>
double SimpleNumericType<T>::AsDouble() const
{
    return AsDoubleOf(Raw());
}

template <class T>
uint32_t SimpleNumericType<T>::AsUnsigned() const
{
    // Integers wrap modulo 2^32, so a stored -1 reads as 4294967295. The other kinds are truncated
    // first, so -1.5 gives that number too.
    if constexpr (std::is_integral_v<Stored>) {
        return static_cast<uint32_t>(Raw());
    } else {
        return PICFloatToU32(AsDoubleOf(Raw()));
    }
}

template <class T>
int32_t SimpleNumericType<T>::AsSigned() const
{
    // Values above the signed range wrap: 3000000000 reads as -1294967296, whether stored as an
    // integer or as a double.
    if constexpr (std::is_integral_v<Stored>) {
        return static_cast<int32_t>(Raw());
    } else {
        return PICFloatToS32(AsDoubleOf(Raw()));
    }
}

template <class T>
bool SimpleNumericType<T>::AsBoolean() const
{
    if constexpr (std::is_integral_v<Stored>) {
        return Raw() != 0;
    } else {
        // Truncation comes before the test, so 0.5 is false, and so is 4294967296.0, whose low 32
        // bits are zero.
        return PICFloatToU32(AsDoubleOf(Raw())) != 0;
    }
}

template <class T>
std::ostream& SimpleNumericType<T>::PrintWithFlags(std::ostream& os, uint32_t flags) const
{
    // setf only adds flags, and they stay set on the stream after the call.
    os.setf(PICStreamFlags(flags & 0xFFFF));
    Insert(os, Raw());
    return os;
}

template <class T>
int32_t SimpleNumericType<T>::Compare(const PICType& other) const
{
    // The cast alone would not do: UnsignedType, CharType and BooleanType share one
    // SimpleNumericType and would all pass it.
    if (TypeName() != other.TypeName()) {
        return 0;
    }
    const SimpleNumericType<T>* same = dynamic_cast<const SimpleNumericType<T>*>(&other);
    if (same == nullptr) {
        return 0;
    }
    // Reading the stored field means that comparing an unfrozen DemoFloat64Type draws no sample.
    // Integers are compared rather than subtracted, which could overflow.
    if constexpr (std::is_integral_v<Stored>) {
        const Stored a = StoredValue();
        const Stored b = same->StoredValue();
        return a < b ? -1 : (a > b ? 1 : 0);
    } else {
        // A NaN on either side gives 0.
        const double a = AsDoubleOf(StoredValue());
        const double b = AsDoubleOf(same->StoredValue());
        return a < b ? -1 : (a > b ? 1 : 0);
    }
}

// The header declares these extern, so a new storage type needs its line here too, or its members
// stay undefined at link time.
template class SimpleNumericType<PICULong>;
template class SimpleNumericType<PICLong>;
template class SimpleNumericType<float>;
template class SimpleNumericType<double>;
template class SimpleNumericType<LongDoubleTag>;
template class SimpleNumericType<FixedPoint>;

// ---------------------------------------------------------------------------------------
// Concrete numbers

namespace
{

void WriteSignedValue(ValueWriteBuffer& buffer, int32_t value)
{
    // The fewest bytes whose two's complement range holds the value: 127 takes one, 200 takes two,
    // -32769 takes three.
    uint32_t n = 4;
    if (value >= -128 && value <= 127) {
        n = 1;
    } else if (value >= -32768 && value <= 32767) {
        n = 2;
    } else if (value >= -8388608 && value <= 8388607) {
        n = 3;
    }
    WriteKey(buffer, SIGNED_KEY);
    WriteLength(buffer, n);
    PutBigEndian(buffer, n, static_cast<uint32_t>(value));
}

} // namespace

template <class Derived, class T, PICClass C, uint32_t Digits>
void NumberType<Derived, T, C, Digits>::WriteBinary(ValueWriteBuffer& buffer) const
{
    // Raw() is called once, so an unfrozen demo value encodes a single sample.
    const Stored value = this->Raw();
    if constexpr (C == PICClass::UnsignedType) {
        WriteUnsignedValue(buffer, value);
    } else if constexpr (C == PICClass::CharType) {
        WriteCharValue(buffer, value);
    } else if constexpr (C == PICClass::BooleanType) {
        // The key alone carries the truth value; a stored 7 is written just as 1 is.
        WriteKey(buffer, value != 0 ? BOOLEAN_TRUE_KEY : BOOLEAN_FALSE_KEY);
    } else if constexpr (C == PICClass::SignedType) {
        WriteSignedValue(buffer, value);
    } else if constexpr (C == PICClass::FixedPointType) {
        WriteFixedPointValue(buffer, static_cast<uint32_t>(value.High()), value.Low());
    } else {
        // A float goes as 4 bytes; a double and the long double held as one as 8.
        using Body = std::conditional_t<std::is_same_v<Stored, float>, float, double>;
        const Body body = value;
        WriteKey(buffer, FLOAT_KEY);
        WriteFloatBody(buffer, &body, sizeof body);
    }
}

// Derived must have a public constructor taking the blob and the stored value, in either order, or
// this does not compile.
template <class Derived, class T, PICClass C, uint32_t Digits>
PICType* NumberType<Derived, T, C, Digits>::CopyToBlob(RegisteredMemoryBlob* target) const
{
    // The classes differ in the order of their constructor's arguments.
    if constexpr (std::is_constructible_v<Derived, RegisteredMemoryBlob*, Stored>) {
        return new (target) Derived(target, this->Raw());
    } else {
        return new (target) Derived(this->Raw(), target);
    }
}

// The arguments must match each class's base clause in the header, digits included; otherwise a
// different class is instantiated and the needed members stay undefined.
template class NumberType<UnsignedType, PICULong, PICClass::UnsignedType, 5>;
template class NumberType<CharType, PICULong, PICClass::CharType, 3>;
template class NumberType<BooleanType, PICULong, PICClass::BooleanType, 1>;
template class NumberType<SignedType, PICLong, PICClass::SignedType, 5>;
template class NumberType<Float32Type, float, PICClass::Float32Type, 7>;
template class NumberType<Float64Type, double, PICClass::Float64Type, 15>;
template class NumberType<Float80Type, LongDoubleTag, PICClass::Float80Type, 19>;
template class NumberType<FixedPointType, FixedPoint, PICClass::FixedPointType, 15>;

// ---------------------------------------------------------------------------------------
// DemoFloat64Type and its generator

namespace
{

std::atomic<uint32_t> g_demoRandomState{1};

} // namespace

uint32_t DemoRandomDraw()
{
    uint32_t state = g_demoRandomState.load(std::memory_order_relaxed);
    uint32_t next = 0;
    // A failed exchange reloads state, so next is worked out again and each draw advances the
    // sequence by its own step. From state 1, next is 1103527590 and the draw is 16838.
    do {
        next = state * 1103515245u + 12345u;
    } while (!g_demoRandomState.compare_exchange_weak(state, next, std::memory_order_relaxed));
    return (next / 65536u) % 32768u;
}

// The same seed repeats the same sequence, as long as no other draws come between.
void DemoRandomSeed(uint32_t seed)
{
    g_demoRandomState.store(seed, std::memory_order_relaxed);
}

double DemoStandardNormal()
{
    const double twoPi = 8.0 * std::atan(1.0);
    // Never below the smallest normal double, so that the logarithm stays finite.
    const double u1 = std::max(static_cast<double>(DemoRandomDraw()) / 32767.0, DBL_MIN);
    const double u2 = static_cast<double>(DemoRandomDraw()) * twoPi / 32767.0;
    // u1 is at most 1, so its logarithm is never positive and the square root gets no negative
    // argument.
    return std::cos(u2) * std::sqrt(-2.0 * std::log(u1));
}

// Raw() does not return the base's 0.0 while frozen_ is 0, but Compare still sees it.
DemoFloat64Type::DemoFloat64Type(RegisteredMemoryBlob* blob, double mean, double variance)
    : Float64Type(blob, 0.0), mean_(mean), variance_(variance), frozen_(0)
{
}

// Used by CopyToBlob; frozen_ does not change after construction.
DemoFloat64Type::DemoFloat64Type(RegisteredMemoryBlob* blob, double mean, double variance, double sample)
    : Float64Type(blob, sample), mean_(mean), variance_(variance), frozen_(1)
{
}

// The square root turns the variance into a scale: a variance of 4 doubles the normal sample. A
// negative variance gives NaN.
double DemoFloat64Type::Sample() const
{
    return mean_ + std::sqrt(variance_) * DemoStandardNormal();
}

double DemoFloat64Type::Raw() const
{
    // Printing, conversion and encoding arrive here through the virtual call, so two of them on
    // one unfrozen value see different samples.
    if (frozen_ == 0) {
        return Sample();
    }
    return StoredValue();
}

// Without this override the inherited copy would build a plain Float64Type and lose the mean and
// variance.
PICType* DemoFloat64Type::CopyToBlob(RegisteredMemoryBlob* target) const
{
    return new (target) DemoFloat64Type(target, mean_, variance_, Sample());
}

// ---------------------------------------------------------------------------------------
// VoidType, DeltaType

void VoidType::WriteBinary(ValueWriteBuffer& buffer) const
{
    // The key is the whole encoding; no length or body follows.
    WriteKey(buffer, VOID_KEY);
}

void VoidType::PrintIndented(std::ostream& os, const char* indent) const
{
    os << indent << "void" << indent;
    os.flush();
}

PICType* VoidType::CopyToBlob(RegisteredMemoryBlob* target) const
{
    return new (target) VoidType(target);
}

bool VoidType::Equals(const PICType& other) const
{
    // There is no value to compare, so the class name decides.
    return other.TypeName() == TypeName();
}

void DeltaType::WriteBinary(ValueWriteBuffer& buffer) const
{
    WriteKey(buffer, DELTA_KEY);
}

void DeltaType::PrintIndented(std::ostream&, const char*) const
{
}

PICType* DeltaType::CopyToBlob(RegisteredMemoryBlob* target) const
{
    return new (target) DeltaType(target);
}

bool DeltaType::Equals(const PICType& other) const
{
    // As for VoidType, two objects of this class are equal whatever blob they belong to.
    return other.TypeName() == TypeName();
}
