// Look-ups and name builders over the class, module and method tables.
#include "kyr/base/ClassTables.h"

#include <cstdio>
#include <cstring>

#include "tools/utils/QOXmsg.h"

namespace
{

// Bound on the parent walk, so that a cycle in the table cannot hang a caller.
constexpr int MaxClassIsASteps = 620;

// Answers questions about class ids from constant tables and turns ids into display names and
// back. Names are built in 40-byte buffers by functions that return false and leave an empty text
// on failure; thin wrappers turn that false into an exception and the buffer into a QOString.
// Module data is reached by position in the module table, while the other tables are scanned or,
// for long names, searched by halves. Reading a name back first splits it at the first digit and
// then tries the long names that contain digits themselves.
const ModuleClassRow* ModuleRowOf(uint32_t classId) noexcept
{
    if (classId < ClassId::FirstModule || classId > ClassId::LastModule) {
        return nullptr;
    }
    return &ModuleClassTable[classId - ClassId::FirstModule];
}

// Null covers four cases: no module class, no labels held, an index past the end and an empty
// slot. For class 501, index 4 gives "I1", index 5 an empty slot, and index 85 is out of range.
const char* LabelOf(uint32_t classId, uint16_t registerIndex) noexcept
{
    const ModuleClassRow* row = ModuleRowOf(classId);
    if (row == nullptr || row->labels == nullptr || registerIndex >= row->labelCount) {
        return nullptr;
    }
    return row->labels[registerIndex];
}

// An unused id has a row with an empty long name, which is reported as null just like an id
// outside the table.
const char* LongNameOf(uint32_t classId) noexcept
{
    const ModuleClassRow* row = ModuleRowOf(classId);
    if (row == nullptr || row->longName[0] == '\0') {
        return nullptr;
    }
    return row->longName;
}

// Formats into a scratch larger than any table text, then applies the 40-byte bound.
template <typename... Args>
bool FormatBounded(ObjectNameBuffer& result, const char* format, Args... args) noexcept
{
    char scratch[128];
    int n = std::snprintf(scratch, sizeof scratch, format, args...);
    // A negative count is a formatting error, and a count of 128 or more means the text was cut.
    // Both fail rather than pass on a partial name.
    if (n < 0 || static_cast<size_t>(n) >= sizeof scratch) {
        result[0] = '\0';
        return false;
    }
    return CopyBoundedName(scratch, result);
}

// Orders by bytes and then by length, which must agree with the sort order of ModuleLongNameIndex.
// "Data Mapping EN" equals the first 15 bytes of "Data Mapping EN Prev" and so sorts before it.
// The name need not end in a null at length.
int CompareLongName(const char* name, size_t length, const char* rowName) noexcept
{
    size_t rowLength = std::strlen(rowName);
    int c = std::memcmp(name, rowName, length < rowLength ? length : rowLength);
    if (c != 0) {
        return c;
    }
    if (length == rowLength) {
        return 0;
    }
    return length < rowLength ? -1 : 1;
}

bool IsNameSeparator(char c) noexcept
{
    return c == '\t' || c == '\n' || c == ' ' || c == '#';
}

// Both members are offsets from the start of the text. For "Counter 12" the name length is 7 and
// the number starts at 8.
struct SplitName
{
    size_t nameLength;
    size_t numberStart;
};

// Separators (tab, line feed, blank, '#') belong to neither part; the first digit
// starts the number, and the name part ends with the last other character.
bool SplitModuleName(const char* text, SplitName* split) noexcept
{
    size_t nameLength = 0;
    for (size_t i = 0; text[i] != '\0'; ++i) {
        char c = text[i];
        if (c >= '0' && c <= '9') {
            split->nameLength = nameLength;
            split->numberStart = i;
            return true;
        }
        if (!IsNameSeparator(c)) {
            nameLength = i + 1;
        }
    }
    return false;
}

// A module number is 16 bits; a longer run of digits names no module rather than
// wrapping onto another one.
bool ReadModuleNumber(const char* digits, uint16_t* number) noexcept
{
    uint32_t value = 0;
    for (size_t i = 0; digits[i] >= '0' && digits[i] <= '9'; ++i) {
        value = value * 10 + static_cast<uint32_t>(digits[i] - '0');
        // Checked after each digit, so value stays below 655360 and the 32-bit arithmetic cannot
        // overflow.
        if (value > 0xFFFF) {
            return false;
        }
    }
    // Zero is not a module number; this also catches a call without digits. Leading zeros are
    // accepted, so "007" reads as 7.
    if (value == 0) {
        return false;
    }
    *number = static_cast<uint16_t>(value);
    return true;
}

// The first-digit split cuts a long name holding a digit ("IEC 61850 MMXU") short:
// such names are matched whole at the start of the text, the longest first, and
// only separators may stand between them and the number.
const ModuleLongNameRow* DigitBearingNameAt(const char* text, size_t* numberStart) noexcept
{
    const ModuleLongNameRow* best = nullptr;
    size_t bestLength = 0;
    for (const ModuleLongNameRow& row : ModuleLongNameIndex) {
        size_t length = std::strlen(row.longName);
        if (length > bestLength && std::strpbrk(row.longName, "0123456789") != nullptr &&
            std::strncmp(text, row.longName, length) == 0) {
            best = &row;
            bestLength = length;
        }
    }
    if (best == nullptr) {
        return nullptr;
    }
    size_t i = bestLength;
    while (IsNameSeparator(text[i])) {
        ++i;
    }
    // A name without a number after it is no match.
    if (text[i] < '0' || text[i] > '9') {
        return nullptr;
    }
    *numberStart = i;
    return best;
}

} // namespace

// Equality is tested before the root, so an id is itself even when the table does not know it.
// ClassIsA(535, 500) goes 535, 522, 500 and succeeds; an id without a row ends the walk with
// false.
bool ClassIsA(uint32_t classId, uint32_t wantedClassId) noexcept
{
    uint32_t current = classId;
    for (int step = 0; step < MaxClassIsASteps; ++step) {
        if (current == wantedClassId) {
            return true;
        }
        if (current == ClassId::Object) {
            return false;
        }
        const ClassParentRow* found = nullptr;
        for (const ClassParentRow& row : ClassParentTable) {
            if (row.classId == current) {
                found = &row;
                break;
            }
        }
        if (found == nullptr) {
            return false;
        }
        current = found->parentId;
    }
    return false;
}

// Several rows can share an id, so the scan must run from the front and stop at the first hit.
QOString ClassNameOf(uint32_t classId)
{
    for (const ClassNameRow& row : ClassNameTable) {
        if (row.classId == classId) {
            return QOString(row.name);
        }
    }
    return UnsignedToText(classId, false);
}

// Leaves the output untouched when it returns false.
bool ClassIdOf(const char* name, uint32_t* classId) noexcept
{
    if (name == nullptr || classId == nullptr) {
        return false;
    }
    for (const ClassNameRow& row : ClassNameTable) {
        if (std::strcmp(row.name, name) == 0) {
            *classId = row.classId;
            return true;
        }
    }
    return false;
}

// An unknown number gives an empty text, with no decimal fallback as in ClassNameOf.
QOString MethodNameOf(uint32_t methodNumber)
{
    for (const MethodNameRow& row : MethodNameTable) {
        if (row.methodNumber == methodNumber) {
            return QOString(row.name);
        }
    }
    return QOString();
}

bool MethodNumberOf(const char* name, uint32_t* methodNumber) noexcept
{
    if (name == nullptr || methodNumber == nullptr) {
        return false;
    }
    for (const MethodNameRow& row : MethodNameTable) {
        if (std::strcmp(row.name, name) == 0) {
            *methodNumber = row.methodNumber;
            return true;
        }
    }
    return false;
}

void TableRowName(const ClassNameRow& row, QOString& name)
{
    name = QOString(row.name);
}

void TableRowName(const MethodNameRow& row, QOString& name)
{
    name = QOString(row.name);
}

bool CopyBoundedName(const char* text, ObjectNameBuffer& result) noexcept
{
    // The terminator must lie within the first 40 bytes, so 39 characters pass and 40 fail. A null
    // text ends up in the same failure branch.
    const void* end = text == nullptr ? nullptr : std::memchr(text, '\0', ObjectNameBufferSize);
    if (end == nullptr) {
        result[0] = '\0';
        return false;
    }
    size_t length = static_cast<size_t>(static_cast<const char*>(end) - text);
    std::memcpy(result, text, length);
    result[length] = '\0';
    return true;
}

bool FormatManagerClassName(uint32_t classId, ObjectNameBuffer& result) noexcept
{
    // Id 2000 lies outside the module table, so it has to be handled before the table look-up.
    if (classId == ClassId::FeatureManager) {
        return CopyBoundedName("Feature Manager", result);
    }
    const char* longName = LongNameOf(classId);
    if (longName == nullptr) {
        result[0] = '\0';
        return false;
    }
    return FormatBounded(result, "%s Modules", longName);
}

bool FormatModuleLongName(uint32_t classId, uint16_t moduleNumber, ObjectNameBuffer& result) noexcept
{
    const char* longName = LongNameOf(classId);
    if (longName == nullptr) {
        result[0] = '\0';
        return false;
    }
    if (moduleNumber == 0) {
        return CopyBoundedName(longName, result);
    }
    // Class 526 with number 3 gives "Clock 3".
    return FormatBounded(result, "%s %u", longName, static_cast<unsigned>(moduleNumber));
}

bool FormatObjectName(uint32_t classId, uint16_t moduleNumber, uint16_t registerIndex,
                      ObjectNameBuffer& result) noexcept
{
    const char* label = LabelOf(classId, registerIndex);
    if (label == nullptr) {
        result[0] = '\0';
        return false;
    }
    if (moduleNumber == 0) {
        return CopyBoundedName(label, result);
    }
    // Class 511, module 4, register 1 gives "MN4 Enable". The row cannot be null here, because a
    // label was found through it.
    return FormatBounded(result, "%s%u %s", ModuleRowOf(classId)->abbreviation, static_cast<unsigned>(moduleNumber),
                         label);
}

bool FormatSetupLabel(uint32_t classId, uint16_t registerIndex, ObjectNameBuffer& result) noexcept
{
    const char* label = LabelOf(classId, registerIndex);
    if (label == nullptr) {
        result[0] = '\0';
        return false;
    }
    return CopyBoundedName(label, result);
}

// Does not return, so the wrappers below can use their buffer after the check without another
// branch.
void ThrowClassNameFailure()
{
    throw QOXmsg(QOString("Could not determine name of KYR object"));
}

QOString ManagerClassName(uint32_t classId)
{
    ObjectNameBuffer name;
    if (!FormatManagerClassName(classId, name)) {
        ThrowClassNameFailure();
    }
    return QOString(name);
}

QOString FeatureManagerName()
{
    return ManagerClassName(ClassId::FeatureManager);
}

QOString ModuleClassLongName(uint32_t classId, uint16_t moduleNumber)
{
    ObjectNameBuffer name;
    // Zero is refused here because the buffer form would accept it and give the long name alone.
    if (moduleNumber == 0 || !FormatModuleLongName(classId, moduleNumber, name)) {
        ThrowClassNameFailure();
    }
    return QOString(name);
}

QOString ObjectNameFor(uint32_t classId, uint16_t moduleNumber, uint16_t registerIndex)
{
    ObjectNameBuffer name;
    if (!FormatObjectName(classId, moduleNumber, registerIndex, name)) {
        ThrowClassNameFailure();
    }
    return QOString(name);
}

QOString SetupLabelFor(uint32_t classId, uint16_t registerIndex)
{
    ObjectNameBuffer name;
    if (!FormatSetupLabel(classId, registerIndex, name)) {
        ThrowClassNameFailure();
    }
    return QOString(name);
}

// Searches the half-open range from low to high; the name is absent once the two meet. With 117
// rows this takes at most seven comparisons.
bool ModuleClassByLongName(const char* name, size_t length, uint32_t* classId) noexcept
{
    if (name == nullptr || classId == nullptr) {
        return false;
    }
    size_t low = 0;
    size_t high = ModuleLongNameIndex.size();
    while (low < high) {
        size_t middle = low + (high - low) / 2;
        int c = CompareLongName(name, length, ModuleLongNameIndex[middle].longName);
        if (c == 0) {
            *classId = ModuleLongNameIndex[middle].classId;
            return true;
        }
        if (c < 0) {
            high = middle;
        } else {
            low = middle + 1;
        }
    }
    return false;
}

// Result is written only on success. Text after the digits is not examined, and a name without a
// number, such as "Clock", fails.
bool ParseObjectName(const char* text, ObjectNameParts* result) noexcept
{
    if (text == nullptr || result == nullptr) {
        return false;
    }
    uint32_t classId = 0;
    uint16_t number = 0;
    SplitName split;
    if (SplitModuleName(text, &split) && split.nameLength != 0 && ReadModuleNumber(text + split.numberStart, &number) &&
        ModuleClassByLongName(text, split.nameLength, &classId)) {
        result->classId = classId;
        result->moduleNumber = number;
        return true;
    }
    // "IEC 61850 MMXU 2" arrives here: the split gave the name "IEC" and the number 61850, and no
    // class is called "IEC". The whole-name match then finds class 601, and the number is read
    // again as 2.
    size_t numberStart = 0;
    const ModuleLongNameRow* row = DigitBearingNameAt(text, &numberStart);
    if (row == nullptr || !ReadModuleNumber(text + numberStart, &number)) {
        return false;
    }
    result->classId = row->classId;
    result->moduleNumber = number;
    return true;
}
