// Reading value texts back into typed values: the text that FormatText writes, and
// statements of an object handle, a method and an argument. A text that does not parse
// becomes a Char08Array of the whole text; the caller is never told of the failure.
#pragma once

#include <cstdint>
#include <vector>

#include "kyr/typescpp/PICType.h"
#include "kyr/typescpp/PICTypeContainer.h"
#include "kyr/typescpp/ValueTextScanner.h"
#include "tools/utils/CriticalSectionDR.h"

// Serialises every parse of the process: the parse state below is process-wide. Never
// destroyed, so a thread that is not joined may still parse while statics end.
CriticalSectionDR& ValueTextParseLock();

// The value of the text placed in the arena; null only for a null text or arena.
// FixedPoint::FloatOutOfRange and the structure constructors' exceptions pass out.
PICType* ParseValueText(const QOString* text, RegisteredMemoryBlob* arena);

// The parser: a table-driven LALR(1) parse of the scanner's tokens on fixed stacks of
// 150 entries.
class SO_parse
{
public:
    SO_parse() = default;
    // 0 when the input was accepted, 1 when the parse was abandoned.
    int Parse(SO_scan& scanner);
};

// What the grammar's actions use; only valid under ValueTextParseLock().
namespace valuetext
{

SO_scan* CurrentScanner();
void SetResult(PICType* value);
void InvalidMethod();
// The number of the method name in MethodNameTable, letters compared without case.
bool LookUpMethod(const char* name, uint32_t& number);

// The first character of a literal's text, sign-extended from 8 bits.
double CharacterOf(const char* text);
// The low 8 bits of x truncated to an integer, sign-extended.
uint32_t LowByteOf(double x);
uint32_t FloatBits(double x);

PICType* Unsigned(uint32_t n);
PICType* Signed(int32_t n);
PICType* Float32(double x);
PICType* Float64(double x);
PICType* FixedPointValue(double x);
PICType* Character(uint32_t n);
PICType* Boolean(uint32_t n);
PICType* Void();
PICType* String(const char* text);
PICTypeContainer* NewContainer();
PICType* NewStringArray();
void AppendString(PICType* array, PICType* string);
// The arrays empty the list they consume; a null list gives an empty array.
PICType* UnsignedArray(std::vector<uint32_t>* list);
PICType* SignedArray(std::vector<uint32_t>* list);
PICType* FloatArray(std::vector<uint32_t>* list);
PICType* NewUnsignedArrayArray();
void AppendUnsignedArray(PICType* list, PICType* array);
PICType* ExtendedHandle(uint32_t handle, const char* node);
PICType* NewHandleArray();
PICType* NewLogArray();
PICType* NewAlarmArray();
void AppendStructure(PICType* array, PICType* element);
PICType* Range(uint32_t first, uint32_t second);
PICType* Date(PICType* first, PICType* second, PICType* third);
PICType* Calendar(PICType* date, PICType* days);
PICType* Profile(PICType* table, PICType* activities);
PICType* MethodSecurity(PICType* method, PICType* security);
PICType* LogRecord(PICType* index, PICType* time, PICTypeContainer* values);
PICType* Alarm(PICType* handle, PICType* counter, PICType* priority, PICType* fourth);
PICType* Exception(PICType* code, PICType* value, PICType* text);
PICType* Event(PICType* priority, PICType* state, PICType* firstHandle, PICType* firstValue, PICType* secondHandle,
               PICType* secondValue);
PICType* Waveform(double first, double second, double third, double fourth, PICType* samples);
PICType* MakeStatement(uint32_t handle, uint32_t method, PICType* argument);

} // namespace valuetext
