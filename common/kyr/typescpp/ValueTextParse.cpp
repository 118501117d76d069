/*
 * Turns a text into a typed value in the caller's arena. ParseValueText takes the process-wide
 * lock, installs scanner and arena through ParseState and runs valtext_parse by way of SO_parse.
 * The functions in valuetext build values in the installed arena, and SetResult records the one to
 * return. If none was recorded, the text itself becomes a string value. Since the state is global,
 * the valuetext functions that use it may run only during a parse that holds the lock.
 */
#include "kyr/typescpp/ValueTextParse.h"

#include <bit>
#include <cstring>

#include "kyr/base/ClassTables.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICText.h"
#include "kyr/typescpp/picarry.h"
#include "kyr/typescpp/picstmt.h"

// Takes no arguments, which is why scanner, arena and result travel through the globals below.
int valtext_parse(void);

CriticalSectionDR& ValueTextParseLock()
{
    // Allocated once and never deleted, so the lock remains usable while other static objects are
    // being destroyed at exit.
    static CriticalSectionDR* const lock = new CriticalSectionDR;
    return *lock;
}

namespace
{

// The process-wide parse state, touched only under ValueTextParseLock().
RegisteredMemoryBlob* g_arena = nullptr;
PICType* g_result = nullptr;
SO_scan* g_scanner = nullptr;

// Ends the parse's use of the state on every way out, exceptions included.
class ParseState
{
public:
    ParseState(SO_scan& scanner, RegisteredMemoryBlob* arena)
    {
        // Without this reset, a parse that records nothing would return the value of the parse
        // before it, which may lie in another arena.
        g_result = nullptr;
        g_arena = arena;
        g_scanner = &scanner;
    }
    ~ParseState()
    {
        // g_result is left alone here; it keeps its value until the next ParseState, so it must be
        // read while the lock is still held.
        ParserStringList::Clear();
        g_arena = nullptr;
        g_scanner = nullptr;
    }
    ParseState(const ParseState&) = delete;
    ParseState& operator=(const ParseState&) = delete;
};

template <class T>
T* As(PICType* value)
{
    return PICDowncast<T>(value);
}

char LowerCase(char c)
{
    // Changes only the ASCII letters A to Z, independent of the locale, so method names compare
    // alike on every system.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Builds an array value from a list of 32-bit words, converting each to the element type. The list
// is emptied and its memory released, but the vector object stays with its owner. A null or empty
// list gives an array of count 0 without storage.
template <class Array, class Elem>
Array* ArrayOf(std::vector<uint32_t>* list)
{
    if (list == nullptr || list->empty()) {
        return new (g_arena) Array(0, nullptr, g_arena);
    }
    const uint32_t count = static_cast<uint32_t>(list->size());
    Elem* storage = static_cast<Elem*>(g_arena->Allocate(sizeof(Elem) * count));
    for (uint32_t i = 0; i < count; ++i) {
        if constexpr (std::is_same_v<Elem, float>) {
            // Float elements travel through the list as bit patterns made by FloatBits: 1.0
            // arrives as 0x3F800000. A numeric cast would turn that into 1065353216.
            storage[i] = std::bit_cast<float>((*list)[i]);
        } else {
            storage[i] = static_cast<Elem>((*list)[i]);
        }
    }
    std::vector<uint32_t>().swap(*list);
    return new (g_arena) Array(count, storage, g_arena);
}

} // namespace

PICType* ParseValueText(const QOString* text, RegisteredMemoryBlob* arena)
{
    if (text == nullptr || arena == nullptr) {
        return nullptr;
    }
    // Taken before the scanner is built and held to the end, so the globals serve one text at a
    // time.
    CriticalSectionDR::Acquire hold(ValueTextParseLock());
    stringobj_scanner scanner(text->Data());
    SO_parse parser;
    PICType* result = nullptr;
    {
        ParseState state(scanner, arena);
        // The status is not looked at; only the recorded result decides. A value recorded before
        // the parse failed is therefore still returned.
        parser.Parse(scanner);
        result = g_result;
    }
    if (result == nullptr) {
        result = MakeStringValue(arena, *text);
    }
    return result;
}

// Installs the scanner for one run and puts the earlier one back when valtext_parse returns. The
// arena is not set here, so a ParseState must already be alive for values to be built. Every
// nonzero parser status becomes 1.
int SO_parse::Parse(SO_scan& scanner)
{
    SO_scan* kept = g_scanner;
    g_scanner = &scanner;
    const int status = valtext_parse();
    g_scanner = kept;
    return status == 0 ? 0 : 1;
}

namespace valuetext
{

// Null outside a parse.
SO_scan* CurrentScanner()
{
    return g_scanner;
}

void SetResult(PICType* value)
{
    // A later call replaces the earlier value, and recording null leads ParseValueText to its
    // string fallback.
    g_result = value;
}

void InvalidMethod()
{
    g_scanner->Report("Invalid method.\n");
}

// Walks the table from the start and ignores ASCII case; the first matching row wins. The name
// must not be null, and number is left untouched when nothing matches.
bool LookUpMethod(const char* name, uint32_t& number)
{
    for (const MethodNameRow& row : MethodNameTable) {
        const char* a = row.name;
        const char* b = name;
        while (*a != 0 && *b != 0 && LowerCase(*a) == LowerCase(*b)) {
            ++a;
            ++b;
        }
        // Both strings must end together, so a name that is only the beginning of a table entry,
        // or longer than it, does not match.
        if (*a == 0 && *b == 0) {
            number = row.methodNumber;
            return true;
        }
    }
    return false;
}

double CharacterOf(const char* text)
{
    // The character counts as signed: byte 0xE9 gives -23. Null and empty text both give 0.
    return static_cast<double>(static_cast<int8_t>(text != nullptr ? text[0] : 0));
}

uint32_t LowByteOf(double x)
{
    // The low byte is sign-extended to the full word, so 0xC8 comes back as 0xFFFFFFC8 while 0x7F
    // stays 0x7F.
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(PICFloatToU32(x) & 0xFF)));
}

// Rounds to single precision and returns the bits, the form in which FloatArray expects its list.
uint32_t FloatBits(double x)
{
    return std::bit_cast<uint32_t>(static_cast<float>(x));
}

// Like the other builders below, this places the object in g_arena, so it needs a live ParseState,
// and the value lasts only as long as that arena.
PICType* Unsigned(uint32_t n)
{
    return new (g_arena) UnsignedType(n, g_arena);
}

PICType* Signed(int32_t n)
{
    return new (g_arena) SignedType(n, g_arena);
}

PICType* Float32(double x)
{
    return new (g_arena) Float32Type(static_cast<float>(x), g_arena);
}

PICType* Float64(double x)
{
    return new (g_arena) Float64Type(g_arena, x);
}

PICType* FixedPointValue(double x)
{
    return new (g_arena) FixedPointType(g_arena, FixedPoint(x));
}

PICType* Character(uint32_t n)
{
    return new (g_arena) CharType(n, g_arena);
}

PICType* Boolean(uint32_t n)
{
    return new (g_arena) BooleanType(n, g_arena);
}

PICType* Void()
{
    return new (g_arena) VoidType(g_arena);
}

PICType* String(const char* text)
{
    char* copy = DuplicateStringInBlob(g_arena, text != nullptr ? text : "");
    // The count includes the terminating null: "abc" gives 4, and null or empty text gives 1.
    const uint32_t count = static_cast<uint32_t>(std::strlen(copy)) + 1;
    return new (g_arena) Char08Array(count, reinterpret_cast<uint8_t*>(copy), g_arena);
}

PICTypeContainer* NewContainer()
{
    return new (g_arena) PICTypeContainer(g_arena);
}

PICType* NewStringArray()
{
    return new (g_arena) StringArrayType(g_arena);
}

void AppendString(PICType* array, PICType* string)
{
    As<StringArrayType>(array)->Append(string);
}

PICType* UnsignedArray(std::vector<uint32_t>* list)
{
    return ArrayOf<Uint32Array, uint32_t>(list);
}

PICType* SignedArray(std::vector<uint32_t>* list)
{
    // The words are reinterpreted as signed, so 0xFFFFFFFF becomes -1.
    return ArrayOf<Sint32Array, int32_t>(list);
}

PICType* FloatArray(std::vector<uint32_t>* list)
{
    return ArrayOf<Float32Array, float>(list);
}

PICType* NewUnsignedArrayArray()
{
    return new (g_arena) UnsignedArrayArrayType(g_arena);
}

void AppendUnsignedArray(PICType* list, PICType* array)
{
    As<UnsignedArrayArrayType>(list)->Append(array);
}

PICType* ExtendedHandle(uint32_t handle, const char* node)
{
    return new (g_arena) ExtendedHandleType(handle, QOString(node != nullptr ? node : ""), g_arena);
}

PICType* NewHandleArray()
{
    return new (g_arena) PICStrucArray<ExtendedHandleType>(g_arena);
}

PICType* NewLogArray()
{
    return new (g_arena) PICStrucArray<LogRecordType>(g_arena);
}

PICType* NewAlarmArray()
{
    return new (g_arena) PICStrucArray<AlarmType>(g_arena);
}

// Finds the array's element type by trying each cast, as dynamic_cast yields null on a mismatch.
// Anything that is neither a handle nor a log record array is taken as an alarm array, so a
// further kind needs its own branch before the last.
void AppendStructure(PICType* array, PICType* element)
{
    if (auto* handles = dynamic_cast<PICStrucArray<ExtendedHandleType>*>(array)) {
        handles->Append(element);
    } else if (auto* records = dynamic_cast<PICStrucArray<LogRecordType>*>(array)) {
        records->Append(element);
    } else {
        As<PICStrucArray<AlarmType>>(array)->Append(element);
    }
}

PICType* Range(uint32_t first, uint32_t second)
{
    return new (g_arena) RangeType(first, second, g_arena);
}

PICType* Date(PICType* first, PICType* second, PICType* third)
{
    return new (g_arena) DateType(As<UnsignedType>(first), As<UnsignedType>(second), As<UnsignedType>(third), g_arena);
}

PICType* Calendar(PICType* date, PICType* days)
{
    return new (g_arena) CalendarType(As<DateType>(date), As<Uint32Array>(days), g_arena);
}

PICType* Profile(PICType* table, PICType* activities)
{
    return new (g_arena) ProfileType(As<Uint32Array>(table), As<Uint32Array>(activities), g_arena);
}

PICType* MethodSecurity(PICType* method, PICType* security)
{
    return new (g_arena) MethodSecurityType(As<UnsignedType>(method), As<UnsignedType>(security), g_arena);
}

PICType* LogRecord(PICType* index, PICType* time, PICTypeContainer* values)
{
    return new (g_arena) LogRecordType(As<UnsignedType>(index), As<NumericType>(time), values, g_arena);
}

// A null fourth value selects the constructor with three values. The handle is passed on without a
// downcast, unlike the other members, which must be UnsignedType.
PICType* Alarm(PICType* handle, PICType* counter, PICType* priority, PICType* fourth)
{
    if (fourth == nullptr) {
        return new (g_arena) AlarmType(handle, As<UnsignedType>(counter), As<UnsignedType>(priority), g_arena);
    }
    return new (g_arena)
        AlarmType(handle, As<UnsignedType>(counter), As<UnsignedType>(priority), As<UnsignedType>(fourth), g_arena);
}

PICType* Exception(PICType* code, PICType* value, PICType* text)
{
    // The text is optional: null goes on as a null message and is kept away from the downcast.
    CharArrayBase* message = text != nullptr ? As<CharArrayBase>(text) : nullptr;
    return new (g_arena) ExceptionType(As<UnsignedType>(code), value, message, g_arena);
}

// Only priority and state are narrowed to UnsignedType; both handles and both values are passed on
// as general PICType pointers.
PICType* Event(PICType* priority, PICType* state, PICType* firstHandle, PICType* firstValue, PICType* secondHandle,
               PICType* secondValue)
{
    return new (g_arena) EventType(As<UnsignedType>(priority), As<UnsignedType>(state), firstHandle, firstValue,
                                   secondHandle, secondValue, g_arena);
}

// The first three numbers are converted to unsigned values, while the fourth keeps its double
// precision. Each is wrapped in a value object of its own, because WaveformType is given its
// members as NumericType.
PICType* Waveform(double first, double second, double third, double fourth, PICType* samples)
{
    return new (g_arena)
        WaveformType(As<NumericType>(Unsigned(PICFloatToU32(first))), As<NumericType>(Unsigned(PICFloatToU32(second))),
                     As<NumericType>(Unsigned(PICFloatToU32(third))), As<NumericType>(Float64(fourth)),
                     As<SimpleArray>(samples), g_arena);
}

// Makes two arena objects: the invocation holding method and argument, then the statement that
// ties it to the handle.
PICType* MakeStatement(uint32_t handle, uint32_t method, PICType* argument)
{
    MethodInvocation* invocation = new (g_arena) MethodInvocation(method, argument, g_arena);
    return new (g_arena) Statement(handle, invocation, g_arena);
}

} // namespace valuetext
