// Class ids of a node's objects and the constant tables over them: class names,
// the class hierarchy, module classes with their names and register labels, and
// method numbers with their names. Constant data only, so every call is thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "kyr/base/ObjectNumbers.h"
#include "tools/utils/QOString.h"

// Class ids with a fixed role in the hierarchy, beside the named ones of
// ObjectNumbers.h.
namespace ClassId
{
constexpr uint32_t Object = 1; // root of every object class
constexpr uint32_t Register = 20; // root of every register class
constexpr uint32_t Module = 500; // root of every module class
constexpr uint32_t FirstModule = 501; // module classes run from here ...
constexpr uint32_t LastModule = 627; // ... to here (not every id is in use)
constexpr uint32_t FeatureManager = 2000;
} // namespace ClassId

struct ClassNameRow
{
    uint32_t classId;
    const char* name;
};

struct ClassParentRow
{
    uint32_t classId;
    uint32_t parentId;
};

// One module class. labels has labelCount slots in register-index order (inputs,
// setup registers, outputs); a slot is null when its label is not held here, and
// labels itself is null when none is held.
struct ModuleClassRow
{
    const char* abbreviation;
    const char* longName;
    const char* const* labels;
    uint16_t labelCount;
};

struct ModuleLongNameRow
{
    const char* longName;
    uint32_t classId;
};

struct MethodNameRow
{
    uint32_t methodNumber;
    const char* name;
};

#define QEL_COUNT_ROW(number, name) +1
constexpr size_t ClassNameTableSize = 0 QEL_CLASS_ROWS(QEL_COUNT_ROW);
constexpr size_t ClassParentTableSize = 155;
constexpr size_t ModuleClassTableSize = ClassId::LastModule - ClassId::FirstModule + 1;
constexpr size_t ModuleLongNameIndexSize = 117;
constexpr size_t MethodNameTableSize = 0 QEL_METHOD_ROWS(QEL_COUNT_ROW, QEL_COUNT_ROW);
#undef QEL_COUNT_ROW

// Several ids have two rows; the first row of an id names it.
extern const std::array<ClassNameRow, ClassNameTableSize> ClassNameTable;
extern const std::array<ClassParentRow, ClassParentTableSize> ClassParentTable;
// Row i describes class FirstModule + i; an unused id has an empty row.
extern const std::array<ModuleClassRow, ModuleClassTableSize> ModuleClassTable;
// The non-empty rows of ModuleClassTable sorted by the bytes of the long name.
extern const std::array<ModuleLongNameRow, ModuleLongNameIndexSize> ModuleLongNameIndex;
extern const std::array<MethodNameRow, MethodNameTableSize> MethodNameTable;

// Names are formed in buffers of this size, so they hold at most 39 characters.
constexpr size_t ObjectNameBufferSize = 40;
using ObjectNameBuffer = char[ObjectNameBufferSize];

// True when classId is wanted or descends from it (any id descends from itself).
bool ClassIsA(uint32_t classId, uint32_t wantedClassId) noexcept;

// Name of the first row of the id; the id in decimal when no row has it.
QOString ClassNameOf(uint32_t classId);
// Id of the first row whose name equals the text exactly.
bool ClassIdOf(const char* name, uint32_t* classId) noexcept;

// Name of the first row of the number; empty when none.
QOString MethodNameOf(uint32_t methodNumber);
bool MethodNumberOf(const char* name, uint32_t* methodNumber) noexcept;

// Stores the row's name (the empty text when the row has none).
void TableRowName(const ClassNameRow& row, QOString& name);
void TableRowName(const MethodNameRow& row, QOString& name);

// The builders below throw QOXmsg through ThrowClassNameFailure when the name
// cannot be formed; their buffer forms return false instead.

// Long name of the module class followed by " Modules"; "Feature Manager" for 2000.
QOString ManagerClassName(uint32_t classId);
QOString FeatureManagerName();
// "<long name> <number>"; module number 0 fails.
QOString ModuleClassLongName(uint32_t classId, uint16_t moduleNumber);
// "<abbreviation><number> <label>", or the label alone for module number 0.
QOString ObjectNameFor(uint32_t classId, uint16_t moduleNumber, uint16_t registerIndex);
QOString SetupLabelFor(uint32_t classId, uint16_t registerIndex);

bool FormatManagerClassName(uint32_t classId, ObjectNameBuffer& result) noexcept;
// Gives the long name alone for module number 0.
bool FormatModuleLongName(uint32_t classId, uint16_t moduleNumber, ObjectNameBuffer& result) noexcept;
bool FormatObjectName(uint32_t classId, uint16_t moduleNumber, uint16_t registerIndex,
                      ObjectNameBuffer& result) noexcept;
bool FormatSetupLabel(uint32_t classId, uint16_t registerIndex, ObjectNameBuffer& result) noexcept;
// Copies the text when it is shorter than the buffer; otherwise false and an empty result.
bool CopyBoundedName(const char* text, ObjectNameBuffer& result) noexcept;

[[noreturn]] void ThrowClassNameFailure();

struct ObjectNameParts
{
    uint32_t classId;
    uint16_t moduleNumber;
};

// Reads "<long name> <number>" back into the class and the module number.
bool ParseObjectName(const char* text, ObjectNameParts* result) noexcept;
// Looks the first length bytes of name up in ModuleLongNameIndex (exact match).
bool ModuleClassByLongName(const char* name, size_t length, uint32_t* classId) noexcept;
