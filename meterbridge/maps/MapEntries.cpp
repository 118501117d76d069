/*
 * Keeps texts by ordinal and turns an ordinal into a typed value placed in the caller's blob.
 * EnumerationInfo holds the shared storage and lookup, and the two classes derived from it fill it
 * through the same Add under their own error message. They differ in what GetValue does with an
 * ordinal that has no text: the enumeration falls back to other texts or the number itself, the
 * label list throws, and the value list returns null.
 */
#include "meterbridge/maps/MapEntries.h"

#include <cstdio>
#include <string>

#include "kyr/objects/KYRObj.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICText.h"
#include "kyr/typescpp/picarry.h"
#include "tools/utils/MemoryBlob.h"
#include "tools/utils/QOXmsg.h"

namespace
{

constexpr uint32_t kBooleanClass = 21;
constexpr uint32_t kFirstNumericClass = 23;
constexpr uint32_t kLastNumericClass = 25;

} // namespace

EnumerationInfo::EnumerationInfo(const QOString& name) : name_(name)
{
    ordinals_.reserve(11);
}

EnumerationInfo::~EnumerationInfo() = default;

// The test comes before either container is touched, so a refused duplicate leaves the first text
// in place. Both containers always gain the ordinal together, which GetOptionTexts relies on when
// it uses OwnText without a null test.
void EnumerationInfo::Add(const char* duplicateMessage, uint32_t ordinal, const QOString& text)
{
    if (texts_.count(ordinal) != 0) {
        throw QOXmsg(QOString(duplicateMessage) + QOString(std::to_string(ordinal)) + " value: " + text);
    }
    ordinals_.push_back(ordinal);
    texts_.emplace(ordinal, text);
}

void EnumerationInfo::AddOption(uint32_t ordinal, const QOString& text)
{
    Add("Duplicate ordinal in enumeration list - ordinal: ", ordinal, text);
}

const QOString* EnumerationInfo::OwnText(uint32_t ordinal) const
{
    auto it = texts_.find(ordinal);
    return it == texts_.end() ? nullptr : &it->second;
}

// The ordinal's own text wins, then the caller's fallback, then the default. An own text that is
// empty still counts as found; GetValue then returns the ordinal as a number.
bool EnumerationInfo::GetText(uint32_t ordinal, QOString& text, const QOString& fallback) const
{
    if (const QOString* own = OwnText(ordinal)) {
        text = *own;
        return true;
    }
    if (!fallback.IsEmpty()) {
        text = fallback;
        return true;
    }
    if (!defaultText_.IsEmpty()) {
        text = defaultText_;
        return true;
    }
    return false;
}

bool EnumerationInfo::FindOrdinal(const QOString& text, uint32_t& ordinal) const
{
    for (const auto& [number, own] : texts_) {
        if (own == text) {
            ordinal = number;
            return true;
        }
    }
    return false;
}

// The register's class decides the type. For "0.5" a boolean register gives 1 and a numeric one
// 0.5; without a register, or when no number can be read, the result is a string.
PICType* EnumerationInfo::ValueFromText(const QOString& text, const KYRObj* reg, RegisteredMemoryBlob* blob)
{
    const uint32_t classId = reg != nullptr ? reg->classId : 1;
    double number = 0.0;
    if (std::sscanf(text.Data(), "%lf", &number) == 1) {
        if (classId == kBooleanClass) {
            return new (blob) BooleanType(number != 0.0 ? 1 : 0, blob);
        }
        if (classId >= kFirstNumericClass && classId <= kLastNumericClass) {
            return new (blob) Float64Type(blob, number);
        }
    }
    return MakeStringValue(blob, text);
}

PICType* EnumerationInfo::GetValue(uint32_t ordinal, RegisteredMemoryBlob* blob, const KYRObj* reg,
                                   const QOString& fallback)
{
    QOString text;
    if (!GetText(ordinal, text, fallback) || text.IsEmpty()) {
        return new (blob) UnsignedType(ordinal, blob);
    }
    return ValueFromText(text, reg, blob);
}

bool EnumerationInfo::HasValue(uint32_t ordinal)
{
    // The value lives in this local blob, so only the yes or no may leave the function.
    RegisteredMemoryBlob scratch(4096);
    const PICType* value = GetValue(ordinal, &scratch, nullptr, QOString());
    return value != nullptr && dynamic_cast<const ExceptionType*>(value) == nullptr;
}

// Keeps the order of adding and drops repeated texts: On, Off, On gives On, Off.
StringArrayType* EnumerationInfo::GetOptionTexts(RegisteredMemoryBlob* blob) const
{
    auto* result = new (blob) StringArrayType(blob);
    std::vector<const QOString*> seen;
    for (uint32_t ordinal : ordinals_) {
        const QOString* text = OwnText(ordinal);
        bool repeated = false;
        for (const QOString* earlier : seen) {
            repeated = repeated || *earlier == *text;
        }
        if (!repeated) {
            seen.push_back(text);
            result->Append(MakeStringValue(blob, *text));
        }
    }
    return result;
}

ConfigLabelInfo::ConfigLabelInfo(const QOString& name) : EnumerationInfo(name)
{
}

ConfigLabelInfo::~ConfigLabelInfo() = default;

void ConfigLabelInfo::AddLabel(uint32_t ordinal, const QOString& text)
{
    Add("Duplicate ordinal in ConfigLabel list - ordinal: ", ordinal, text);
}

PICType* ConfigLabelInfo::GetValue(uint32_t ordinal, RegisteredMemoryBlob* blob, const KYRObj* reg, const QOString&)
{
    const QOString* own = OwnText(ordinal);
    if (own == nullptr) {
        throw QOXmsg("Could not find a configurable label value for configLabel=" + QOString(std::to_string(ordinal)));
    }
    // A copy, so the stored text keeps its mark for the next register. With the label "Feeder",
    // "{LBL} max" becomes "Feeder max"; only the first mark is replaced, and without a register it
    // stays.
    QOString text = *own;
    if (reg != nullptr) {
        const uint32_t at = text.Index("{LBL}");
        if (at != QOString::NPOS) {
            text.Replace(at, 5, reg->LabelOrName());
        }
    }
    return MakeStringValue(blob, text);
}

ConfigValueInfo::ConfigValueInfo(const QOString& name) : EnumerationInfo(name)
{
}

ConfigValueInfo::~ConfigValueInfo() = default;

void ConfigValueInfo::AddValue(uint32_t ordinal, const QOString& text)
{
    Add("Duplicate ordinal in ConfigValue list - ordinal: ", ordinal, text);
}

// Callers have to tell two results apart: null for an ordinal that is not listed, and an
// ExceptionType for one listed as "-NA-".
PICType* ConfigValueInfo::GetValue(uint32_t ordinal, RegisteredMemoryBlob* blob, const KYRObj* reg, const QOString&)
{
    const QOString* own = OwnText(ordinal);
    if (own == nullptr) {
        return nullptr;
    }
    if (*own == "-NA-") {
        // The setting has no value.
        return new (blob) ExceptionType(new (blob) UnsignedType(5, blob), new (blob) VoidType(blob), blob);
    }
    return ValueFromText(*own, reg, blob);
}
