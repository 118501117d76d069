/*
 * Turns a byte stream into typed values in the caller's arena with a recursive-descent parser that
 * also keeps the state stack of a shift-reduce parser. The methods of StreamReader choose their
 * path from a single look-ahead token, while Production objects push symbols and pop them at
 * reductions, each checked against the length of its rule. The meaning of the next bytes depends
 * on the scanner mode, so a mode must be set before its token is looked at. Syntax and type errors
 * leave as exceptions; a bookkeeping fault of the parser itself becomes status 1.
 */
#include "kyr/typescpp/StreamReader.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <vector>

#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICTypeContainer.h"
#include "kyr/typescpp/ValueGrammar.h"
#include "kyr/typescpp/ValueNibbleScanner.h"
#include "kyr/typescpp/ValueReader.h"
#include "kyr/typescpp/picarry.h"
#include "kyr/typescpp/picstmt.h"

// Elements are copied into the arena with their bytes reversed into machine order.
static_assert(std::endian::native == std::endian::little);

namespace
{

using namespace valuereader;

// Counts the base entry too, so at most 149 symbols fit. A structure keeps three of them (start,
// kind and mode) on the stack while its body is parsed, so deep nesting ends in a syntax error
// before the recursion can grow without limit.
constexpr int kStackDepth = 150;

// A fault of the reader itself: the parse gives up with status 1.
struct ReaderFault
{
    // A printf format that must take exactly one int, because ParseValueStream passes number and
    // nothing else.
    const char* format;
    int number;
};

// A scalar array as scanned, before a class is chosen: count elements in length bytes, most
// significant byte first within an element. ParseSimpleArrayValue returns it only when length is a
// whole multiple of count or both are zero, which the division in MakeArray relies on.
struct ArrayContents
{
    uint32_t count;
    uint32_t length;
    const uint8_t* bytes;
};

class StreamReader;

// One production being recognised: counts the symbols it has put on the state stack,
// which its reduction pops again.
class Production
{
public:
    explicit Production(StreamReader& reader) noexcept : reader_(reader) {}
    Production(const Production&) = delete;
    Production& operator=(const Production&) = delete;

    // The look-ahead must be the token; it is consumed and shifted.
    ValueToken Shift(int32_t token);
    // A nonterminal recognised at this point.
    void Goto(int nonterminal);
    // The empty symbol that puts the scanner into a mode.
    void LexState(int32_t mode);
    // A left-recursive rule takes over the symbol its left side leaves on the stack.
    void Adopt(Production& from) noexcept
    {
        // Moves the count, not the stack: the list symbol must be on top at this moment, because
        // the new production puts its symbols above it and pops them together. Otherwise the
        // length check in Reduce would fail.
        --from.symbols_;
        ++symbols_;
    }
    void Reduce(int rule);

private:
    StreamReader& reader_;
    int symbols_ = 0;
};

class StreamReader
{
public:
    StreamReader(const uint8_t* bytes, uint32_t count, RegisteredMemoryBlob* arena, bool trace)
        : arena_(arena), trace_(trace)
    {
        // The record is the writer's; the reader never writes through it.
        InitValueWriteBuffer(input_, const_cast<uint8_t*>(bytes), count);
        // The base entry under the first symbol. Reduce refuses to pop it, so states_[depth_ - 1]
        // can be read at any time.
        states_[0] = 0;
    }

    // 0 with the value of the whole stream, or 1 when the reader itself failed.
    int32_t ParseValueStream(PICType*& result)
    {
        // Exceptions other than ReaderFault pass through to the caller. In either case result
        // keeps its old value, because it is assigned after the whole stream has been accepted.
        try {
            result = ParseTranslationUnit();
            return 0;
        } catch (const ReaderFault& fault) {
            std::printf("\nyacc bug: ");
            std::printf(fault.format, fault.number);
            return 1;
        }
    }

    // --- parser steps, used by Production

    int32_t Look()
    {
        // The token is scanned at the first look, not when the previous one is consumed, so a mode
        // set in between still applies to it. Further looks return the held token without reading
        // on.
        if (!held_) {
            ScanToken(input_, token_);
            held_ = true;
            if (trace_) {
                std::printf("read %s (%d)\n", TokenName(token_.number), token_.number);
            }
        }
        // One line per state the look-ahead is examined in.
        if (trace_ && (tracedDepth_ != depth_ || tracedState_ != states_[depth_ - 1])) {
            tracedDepth_ = depth_;
            tracedState_ = states_[depth_ - 1];
            std::printf("state %d (%d), char %s (%d)\n", tracedState_, depth_, TokenName(token_.number), token_.number);
        }
        return token_.number;
    }

    ValueToken Consume(int32_t token)
    {
        if (Look() != token) {
            ThrowSyntaxError();
        }
        // Releases the look-ahead but leaves token_ intact until the next scan, so a copy can
        // still be returned below.
        held_ = false;
        Push(token);
        if (trace_) {
            std::printf("shift %s %d (%d)\n", TokenName(token), states_[depth_ - 1], depth_);
        }
        return token_;
    }

    void PushGoto(int nonterminal)
    {
        Push(N(nonterminal));
        if (trace_) {
            std::printf("goto %s\n %d (%d)\n", NonterminalName(nonterminal), states_[depth_ - 1], depth_);
        }
    }

    // Modes are set just before the token they are for: 0 for value keys and end marks, 1 for the
    // bytes of a value, 2 for a method, 3 for a statement's handle, 4 for an array's count and 5
    // for a structure kind.
    void EmptyModeSymbol(int32_t mode)
    {
        // The look-ahead, when one is held, was scanned in the mode it needs.
        if (held_ && input_.scanState != mode) {
            throw ReaderFault{"state %d\n", mode};
        }
        // The mode number is added to the first rule and the first nonterminal, so both groups
        // must stay consecutive and in mode order. The rule is empty, hence zero symbols are
        // popped before its nonterminal is pushed.
        Reduce(R_lex_state_a + mode, 0);
        input_.scanState = mode;
        PushGoto(NT_lex_state_a + mode);
    }

    // Guards the agreement between the parse methods and the grammar tables: the symbols a
    // production has counted must equal the rule's length. A method that pushes one symbol too
    // many or too few ends here as a ReaderFault.
    void Reduce(int rule, int symbols)
    {
        if (rule < 0 || rule >= ruleCount_ || ruleLengths_[rule] != symbols || symbols >= depth_) {
            throw ReaderFault{"reduce %d\n", rule};
        }
        depth_ -= symbols;
        if (trace_) {
            std::printf("reduce %s\n %d (%d), pops %d (%d)\n", ExpandRuleText(RuleTexts()[rule]).c_str(),
                        states_[depth_ - 1], depth_, symbols, rule);
        }
    }

private:
    void Push(int state)
    {
        // Long lists do not fill the stack: they are left-recursive and keep one symbol however
        // many elements they have.
        if (depth_ >= kStackDepth) {
            ThrowSyntaxError();
        }
        states_[depth_++] = state;
    }

    template <class T>
    T* Narrow(PICType* value)
    {
        return PICDowncast<T>(value);
    }

    // --- the grammar

    PICType* ParseTranslationUnit()
    {
        Production p(*this);
        // The mode comes first because the look-ahead below picks the branch and must be scanned
        // as a key. The final rule pops two symbols, this mode and the factor.
        p.LexState(0);
        Production factor(*this);
        PICType* value = nullptr;
        if (Look() == PROGRAM_KEY) {
            value = ParseProgram();
            factor.Goto(NT_program);
            factor.Reduce(R_factor_program);
        } else {
            // Anything but a program key is read as a list of results, so a stream with no value
            // gives an empty container, and a single value comes back in a container too.
            value = ParseResults();
            factor.Goto(NT_results);
            factor.Reduce(R_factor_results);
        }
        p.Goto(NT_translation_unit_factor_2);
        p.Reduce(R_translation_unit);
        // Accepted only when the end of the input follows.
        if (Look() != END_OF_STREAM) {
            ThrowSyntaxError();
        }
        return value;
    }

    // With two statements, p first holds the start symbol. The first statement pops itself and its
    // mode, two symbols, and p pushes the statements symbol; the second adopts that symbol and
    // pops three. p ends with two symbols however many statements there are.
    Program* ParseProgram()
    {
        Production p(*this);
        Program* program = nullptr;
        {
            Production start(*this);
            start.Shift(PROGRAM_KEY);
            start.LexState(3);
            start.Reduce(R_program_start);
            program = new (arena_) Program(arena_);
        }
        p.Goto(NT_program_start);
        if (Look() != OBJECT_HANDLE) {
            p.Reduce(R_program_empty);
            return program;
        }
        bool first = true;
        do {
            Production s(*this);
            if (!first) {
                s.Adopt(p);
            }
            Statement* statement = ParseStatement();
            s.Goto(NT_statement);
            // The method and its argument left the scanner in another mode, and the loop condition
            // looks for a handle next.
            s.LexState(3);
            s.Reduce(first ? R_statements_first : R_statements_more);
            program->Append(statement);
            p.Goto(NT_statements);
            first = false;
        } while (Look() == OBJECT_HANDLE);
        p.Reduce(R_program_statements);
        return program;
    }

    Statement* ParseStatement()
    {
        Production p(*this);
        // Copied out of the token at once, because later scans overwrite token_.
        const uint32_t handle = p.Shift(OBJECT_HANDLE).value;
        p.LexState(2);
        MethodInvocation* invocation = ParseMethodInvocation();
        p.Goto(NT_method_invocation);
        p.Reduce(R_statement);
        return new (arena_) Statement(handle, invocation, arena_);
    }

    // A method without a value still gets an argument object, a VoidType, so an invocation made
    // here has no null argument. A token that is neither kind of method fails in the second Shift.
    MethodInvocation* ParseMethodInvocation()
    {
        Production p(*this);
        const int32_t token = Look();
        if (token == METHOD_WITHOUT_VALUE) {
            const uint32_t method = p.Shift(token).value;
            p.Reduce(R_method_without_value);
            return new (arena_) MethodInvocation(method, new (arena_) VoidType(arena_), arena_);
        }
        const uint32_t method = p.Shift(METHOD_WITH_VALUE).value;
        p.LexState(0);
        PICType* argument = ParseQualifiedValue();
        p.Goto(NT_qualified_value);
        p.Reduce(R_method_with_value);
        return new (arena_) MethodInvocation(method, argument, arena_);
    }

    PICTypeContainer* ParseResults()
    {
        Production p(*this);
        PICTypeContainer* values = ParseListSub();
        p.Goto(NT_list_sub);
        p.Reduce(R_results);
        return values;
    }

    // These are the keys ParseNumericVal accepts. ParseBody also uses the test to see whether an
    // alarm has a fourth member, so a new key has to be added here and in the parse methods
    // together.
    static bool StartsNumeric(int32_t token)
    {
        switch (token) {
        case CHAR_KEY:
        case COMPLEX_KEY:
        case FLOAT_KEY:
        case SIGNED_KEY:
        case UNSIGNED_KEY:
        case FIXED_POINT_KEY:
        case BOOLEAN_TRUE_KEY:
        case BOOLEAN_FALSE_KEY:
            return true;
        default:
            return false;
        }
    }

    // Must list the same keys as the table in FindArrayKey; a key missing here would end a list
    // early.
    static bool StartsArray(int32_t token)
    {
        switch (token) {
        case CHAR_ARRAY_KEY:
        case BOOLEAN_ARRAY_KEY:
        case FLOAT_ARRAY_KEY:
        case SIGNED_ARRAY_KEY:
        case UNSIGNED_ARRAY_KEY:
        case COMPLEX_ARRAY_KEY:
        case FIXED_POINT_ARRAY_KEY:
            return true;
        default:
            return false;
        }
    }

    // Decides where a list stops: the first token that is not one of these stays held for the
    // caller, which checks whether it is the proper end mark.
    static bool StartsValue(int32_t token)
    {
        return StartsNumeric(token) || StartsArray(token) || token == VOID_KEY || token == DELTA_KEY ||
               token == STRUCTURE_KEY || token == STRUCTURE_ARRAY_KEY;
    }

    // Zero or more values, each followed by the key mode: a new container.
    PICTypeContainer* ParseListSub()
    {
        Production p(*this);
        PICTypeContainer* values = new (arena_) PICTypeContainer(arena_);
        if (!StartsValue(Look())) {
            p.Reduce(R_list_sub_empty);
            return values;
        }
        bool first = true;
        do {
            Production element(*this);
            if (!first) {
                element.Adopt(p);
            }
            PICType* value = ParseQualifiedValue();
            element.Goto(NT_qualified_value);
            // A scalar leaves the scanner in mode 1, so the key mode is restored before the loop
            // looks for the next value. The element pops two symbols the first time and three
            // afterwards, with the adopted list symbol.
            element.LexState(0);
            element.Reduce(first ? R_list_sub2_first : R_list_sub2_more);
            values->Append(value);
            p.Goto(NT_list_sub2);
            first = false;
        } while (StartsValue(Look()));
        p.Reduce(R_list_sub_values);
        return values;
    }

    // An unknown token needs no test here: whatever is not simple goes to the aggregate branch,
    // where ParseNumericArray turns a token that is no array key into a syntax error.
    PICType* ParseQualifiedValue()
    {
        Production p(*this);
        const int32_t token = Look();
        PICType* value = nullptr;
        if (StartsNumeric(token) || token == VOID_KEY || token == DELTA_KEY) {
            value = ParseSimpleQualifiedValue();
            p.Goto(NT_simple_qualified_value);
            p.Reduce(R_qualified_simple);
        } else {
            value = ParseAggregateValue();
            p.Goto(NT_aggregate_qualified_value);
            p.Reduce(R_qualified_aggregate);
        }
        return value;
    }

    PICType* ParseSimpleQualifiedValue()
    {
        Production p(*this);
        const int32_t token = Look();
        if (token == VOID_KEY) {
            p.Shift(token);
            p.Reduce(R_simple_void);
            return new (arena_) VoidType(arena_);
        }
        if (token == DELTA_KEY) {
            p.Shift(token);
            p.Reduce(R_simple_delta);
            return new (arena_) DeltaType(arena_);
        }
        PICType* value = ParseNumericVal();
        p.Goto(NT_numeric_val);
        p.Reduce(R_simple_numeric);
        return value;
    }

    PICType* ParseNumericVal()
    {
        Production p(*this);
        const int32_t token = Look();
        if (token == COMPLEX_KEY) {
            Production complex(*this);
            complex.Shift(COMPLEX_KEY);
            // The body must still be consumed, or the next token would be taken from the middle of
            // the number.
            ParseUnqualifiedValueSub();
            complex.Goto(NT_unqualified_value_sub);
            complex.Reduce(R_complex_val);
            // A complex number is taken as an empty list; its bytes are skipped.
            PICType* value = new (arena_) PICTypeList(new (arena_) PICTypeContainer(arena_), arena_);
            p.Goto(NT_complex_val);
            p.Reduce(R_numeric_complex);
            return value;
        }
        PICType* value = ParseRealVal();
        p.Goto(NT_real_val);
        p.Reduce(R_numeric_real);
        return value;
    }

    PICType* ParseRealVal()
    {
        Production p(*this);
        const int32_t token = Look();
        int nonterminal = 0;
        int unit = 0;
        PICType* value = nullptr;
        // A boolean has its value in the key and no body to scan. The other scalars share one
        // shape, a key and a body, and differ here only in the rules and the nonterminal the
        // switch picks.
        if (token == BOOLEAN_TRUE_KEY || token == BOOLEAN_FALSE_KEY) {
            Production boolean(*this);
            boolean.Shift(token);
            boolean.Reduce(token == BOOLEAN_TRUE_KEY ? R_boolean_true : R_boolean_false);
            value = new (arena_) BooleanType(token == BOOLEAN_TRUE_KEY ? 1 : 0, arena_);
            nonterminal = NT_boolean_val;
            unit = R_real_boolean;
        } else {
            int rule = 0;
            switch (token) {
            case CHAR_KEY:
                nonterminal = NT_char_val, rule = R_char_val, unit = R_real_char;
                break;
            case FLOAT_KEY:
                nonterminal = NT_float_val, rule = R_float_val, unit = R_real_float;
                break;
            case SIGNED_KEY:
                nonterminal = NT_signed_val, rule = R_signed_val, unit = R_real_signed;
                break;
            case UNSIGNED_KEY:
                nonterminal = NT_unsigned_val, rule = R_unsigned_val, unit = R_real_unsigned;
                break;
            case FIXED_POINT_KEY:
                nonterminal = NT_fixed_point_val, rule = R_fixed_point_val, unit = R_real_fixed_point;
                break;
            default:
                ThrowSyntaxError();
            }
            Production scalar(*this);
            scalar.Shift(token);
            const ValueToken body = ParseUnqualifiedValueSub();
            scalar.Goto(NT_unqualified_value_sub);
            scalar.Reduce(rule);
            value = MakeScalar(token, body);
        }
        p.Goto(nonterminal);
        p.Reduce(unit);
        return value;
    }

    // For a body token, value is the number of bytes and address points at them. ParseRealVal
    // passes only its five keys, so default stands for FIXED_POINT_KEY.
    PICType* MakeScalar(int32_t key, const ValueToken& body)
    {
        switch (key) {
        case CHAR_KEY:
            return new (arena_) CharType(ReadUnsignedBytes(body.value, body.address), arena_);
        case UNSIGNED_KEY:
            return new (arena_) UnsignedType(ReadUnsignedBytes(body.value, body.address), arena_);
        case SIGNED_KEY:
            return new (arena_) SignedType(ReadSignedBytes(body.value, body.address), arena_);
        case FLOAT_KEY: {
            const double number = ReadFloatBytes(body.value, body.address);
            // The width picks the class: four bytes give a Float32Type, any other length that
            // ReadFloatBytes lets through a Float64Type.
            if (body.value == 4) {
                return new (arena_) Float32Type(static_cast<float>(number), arena_);
            }
            return new (arena_) Float64Type(arena_, number);
        }
        default:
            return new (arena_) FixedPointType(arena_, ReadFixedPointBytes(body.value, body.address));
        }
    }

    // The caller has just shifted the key and holds no look-ahead, which lets the mode change
    // before the body is scanned. Looking ahead between the two would raise the ReaderFault in
    // EmptyModeSymbol.
    ValueToken ParseUnqualifiedValueSub()
    {
        Production p(*this);
        p.LexState(1);
        const ValueToken body = p.Shift(UNQUALIFIED_VALUE);
        p.Reduce(R_unqualified_value_sub);
        return body;
    }

    PICType* ParseAggregateValue()
    {
        Production p(*this);
        const int32_t token = Look();
        PICType* value = nullptr;
        if (token == STRUCTURE_KEY) {
            value = ParseStructure();
            p.Goto(NT_structure);
            p.Reduce(R_aggregate_structure);
        } else if (token == STRUCTURE_ARRAY_KEY) {
            value = ParseStructureArray();
            p.Goto(NT_structure_array);
            p.Reduce(R_aggregate_structure_array);
        } else {
            value = ParseNumericArray();
            p.Goto(NT_numeric_array);
            p.Reduce(R_aggregate_array);
        }
        return value;
    }

    // --- scalar arrays

    struct ArrayKeyInfo
    {
        int32_t key;
        // Pushed by the caller once the array is reduced.
        int nonterminal;
        int rule;
        // Reduces the nonterminal to a numeric array; not used where a structure asks for an array
        // of one key.
        int unit;
    };

    static const ArrayKeyInfo* FindArrayKey(int32_t key)
    {
        static constexpr ArrayKeyInfo kArrays[] = {
            {CHAR_ARRAY_KEY, NT_char_array, R_char_array, R_numeric_array_char},
            {BOOLEAN_ARRAY_KEY, NT_boolean_array, R_boolean_array, R_numeric_array_boolean},
            {FLOAT_ARRAY_KEY, NT_float_array, R_float_array, R_numeric_array_float},
            {SIGNED_ARRAY_KEY, NT_signed_array, R_signed_array, R_numeric_array_signed},
            {UNSIGNED_ARRAY_KEY, NT_unsigned_array, R_unsigned_array, R_numeric_array_unsigned},
            {COMPLEX_ARRAY_KEY, NT_complex_array, R_complex_array, R_numeric_array_complex},
            {FIXED_POINT_ARRAY_KEY, NT_fixed_point_array, R_fixed_point_array, R_numeric_array_fixed_point},
        };
        for (const ArrayKeyInfo& info : kArrays) {
            if (info.key == key) {
                return &info;
            }
        }
        return nullptr;
    }

    PICType* ParseNumericArray()
    {
        Production p(*this);
        const ArrayKeyInfo* info = FindArrayKey(Look());
        if (info == nullptr) {
            ThrowSyntaxError();
        }
        PICType* value = ParseArrayOfKey(*info);
        p.Goto(info->nonterminal);
        p.Reduce(info->unit);
        return value;
    }

    // One array of the key's kind; the caller pushes the key's nonterminal.
    PICType* ParseArrayOfKey(const ArrayKeyInfo& info)
    {
        Production p(*this);
        p.Shift(info.key);
        const ArrayContents contents = ParseSimpleArrayValue();
        p.Goto(NT_simple_array_value);
        p.Reduce(info.rule);
        return MakeArray(info.key, contents);
    }

    // The key must be in the table of FindArrayKey, since the result is dereferenced without a
    // test.
    PICType* ParseArrayOfKey(int32_t key) { return ParseArrayOfKey(*FindArrayKey(key)); }

    // Four symbols make up the rule: mode 4, the count, mode 1 and the bytes.
    ArrayContents ParseSimpleArrayValue()
    {
        Production p(*this);
        p.LexState(4);
        const uint32_t count = p.Shift(ARRAY_SIZE).value;
        p.LexState(1);
        const ValueToken body = p.Shift(UNQUALIFIED_VALUE);
        p.Reduce(R_simple_array_value);
        // The bytes must be whole elements: a count with no bytes, bytes with no count,
        // or a remainder would lose or invent data.
        if (count == 0 ? body.value != 0 : (body.value == 0 || body.value % count != 0)) {
            // Count 3 with 12 bytes passes and means 4 bytes an element; count 3 with 10 bytes
            // leaves a remainder of 1 and fails, and so does count 3 with 2 bytes.
            Fail(PIC_ERR_BAD_COUNT);
        }
        return ArrayContents{count, body.value, body.address};
    }

    // The copy takes count * sizeof(Elem) bytes from contents, so A must be chosen by the width of
    // an element in the stream, as the switch in MakeArray does.
    template <class A>
    A* MakeArrayOf(const ArrayContents& contents)
    {
        using Elem = typename A::StoredElement;
        Elem* storage = nullptr;
        // The bytes 00 00 01 02 of a 32-bit element are stored as 02 01 00 00, the little-endian
        // form of 258. An empty array skips the allocation and gets a null storage pointer.
        if (contents.count != 0) {
            storage = static_cast<Elem*>(arena_->Allocate(static_cast<size_t>(contents.count) * sizeof(Elem)));
            CopyReversedElements(reinterpret_cast<uint8_t*>(storage), contents.bytes, contents.count, sizeof(Elem));
        }
        return new (arena_) A(contents.count, storage, arena_);
    }

    // IEEE 754 extended precision, big-endian: sign and 15-bit exponent, then a 64-bit
    // significand with an explicit integer bit; rounded once to the nearest double.
    static double ExtendedToDouble(const uint8_t* bytes)
    {
        // 3F FF 80 and seven zero bytes give exponent 16383 and significand 2^63, so the scale is
        // -63 and the result 1.0.
        const uint32_t signExponent = (static_cast<uint32_t>(bytes[0]) << 8) | bytes[1];
        uint64_t significand = 0;
        for (int k = 2; k < 10; ++k) {
            significand = (significand << 8) | bytes[k];
        }
        const bool negative = (signExponent & 0x8000u) != 0;
        const int exponent = static_cast<int>(signExponent & 0x7FFFu);
        long double magnitude;
        if (exponent == 0x7FFF) {
            // The largest exponent marks infinity or NaN. The shift drops the integer bit, so the
            // fraction below it decides: zero means infinity.
            magnitude = (significand << 1) == 0 ? HUGE_VALL : std::nanl("");
        } else {
            // Denormals have the exponent of 1 and no implicit bit, as the format stores.
            const int scale = (exponent == 0 ? 1 : exponent) - 16383 - 63;
            // Subtracting 16383 removes the exponent bias, and subtracting 63 makes up for reading
            // the significand as a whole number. A stored exponent of 0 gives a scale of -16445.
            magnitude = std::ldexp(static_cast<long double>(significand), scale);
        }
        // The sign is applied last, so a negative zero keeps its sign.
        return static_cast<double>(negative ? -magnitude : magnitude);
    }

    // A 10-byte element is converted and kept as a double, so the reversed copy of MakeArrayOf
    // does not fit. MakeArray calls this for a width of 10, which keeps i * 10 inside length.
    PICType* MakeFloat80Array(const ArrayContents& contents)
    {
        double* storage = static_cast<double*>(arena_->Allocate(static_cast<size_t>(contents.count) * sizeof(double)));
        for (uint32_t i = 0; i < contents.count; ++i) {
            storage[i] = ExtendedToDouble(contents.bytes + static_cast<size_t>(i) * 10);
        }
        return new (arena_) Float80Array(contents.count, storage, arena_);
    }

    PICType* MakeArray(int32_t key, const ArrayContents& contents)
    {
        // Both kinds have grammar rules, so such an array is parsed to its end and then refused
        // with an error of its own.
        if (key == COMPLEX_ARRAY_KEY || key == FIXED_POINT_ARRAY_KEY) {
            Fail(PIC_ERR_ARRAY_KIND);
        }
        // No bytes: the 8-bit class, and for floating numbers the double class, empty.
        const uint32_t width = contents.count == 0 ? 1 : contents.length / contents.count;
        // A width without a class, for example 3, breaks out of both switches and ends in the
        // count error at the bottom.
        switch (key) {
        case CHAR_ARRAY_KEY:
            switch (width) {
            case 1:
                return MakeArrayOf<Char08Array>(contents);
            case 2:
                return MakeArrayOf<Char16Array>(contents);
            case 4:
                return MakeArrayOf<Char32Array>(contents);
            }
            break;
        case BOOLEAN_ARRAY_KEY:
            switch (width) {
            case 1:
                return MakeArrayOf<Boolean08Array>(contents);
            case 2:
                return MakeArrayOf<Boolean16Array>(contents);
            case 4:
                return MakeArrayOf<Boolean32Array>(contents);
            }
            break;
        case UNSIGNED_ARRAY_KEY:
            switch (width) {
            case 1:
                return MakeArrayOf<Uint08Array>(contents);
            case 2:
                return MakeArrayOf<Uint16Array>(contents);
            case 4:
                return MakeArrayOf<Uint32Array>(contents);
            }
            break;
        case SIGNED_ARRAY_KEY:
            switch (width) {
            case 1:
                return MakeArrayOf<Sint08Array>(contents);
            case 2:
                return MakeArrayOf<Sint16Array>(contents);
            case 4:
                return MakeArrayOf<Sint32Array>(contents);
            }
            break;
        default: // FLOAT_ARRAY_KEY
            // Must precede the width switch: an empty array has width 1 there, which has no
            // floating class.
            if (contents.count == 0) {
                return MakeArrayOf<Float64Array>(contents);
            }
            switch (width) {
            case 4:
                return MakeArrayOf<Float32Array>(contents);
            case 8:
                return MakeArrayOf<Float64Array>(contents);
            case 10:
                return MakeFloat80Array(contents);
            }
            break;
        }
        Fail(PIC_ERR_BAD_COUNT);
    }

    // --- structures

    void ParseStructureStart(int rule, int32_t key)
    {
        Production p(*this);
        p.Shift(key);
        p.LexState(5);
        p.Reduce(rule);
    }

    // Any structure; with `only`, just that kind (a date in a calendar, a handle in an
    // event), which the caller then takes as that kind's wrapper symbol.
    PICType* ParseStructure(int32_t only = -1)
    {
        // The start symbol, the kind and the mode stay on the stack while the body is parsed; the
        // rule pops these three and the body's nonterminal.
        Production p(*this);
        ParseStructureStart(R_structure_start, STRUCTURE_KEY);
        p.Goto(NT_structure_start);
        const int32_t kind = Look();
        const KindInfo* info = FindKind(kind);
        // -1 allows any kind. A restriction is tested before the body is read, so a range in the
        // place of a calendar's date is a syntax error and not a failed narrowing later.
        if (info == nullptr || (only >= 0 && kind != only)) {
            ThrowSyntaxError();
        }
        p.Shift(kind);
        p.LexState(0);
        PICType* value = ParseBody(kind);
        p.Goto(info->body);
        p.Reduce(KindRuleOf(*info, KR_structure));
        // A kind with a wrapper passes through one more symbol, pushed and popped at once. Under a
        // restriction the caller pushes that symbol itself: NT_date for a calendar,
        // NT_extended_handle for a handle.
        if (info->wrapper >= 0 && only < 0) {
            Production unwrap(*this);
            unwrap.Goto(info->wrapper);
            unwrap.Reduce(KindRuleOf(*info, KR_unwrap));
        }
        return value;
    }

    PICType* ParseStructureArray()
    {
        Production p(*this);
        ParseStructureStart(R_structure_array_start, STRUCTURE_ARRAY_KEY);
        p.Goto(NT_structure_array_start);
        const int32_t kind = Look();
        const KindInfo* info = FindKind(kind);
        if (info == nullptr || info->bodies < 0) {
            ThrowSyntaxError();
        }
        p.Shift(kind);
        p.LexState(0);
        // Created before the first element is seen, so an empty array still has the class of its
        // kind.
        PICStrucArrayBase* array = NewStructureArray(kind);
        if (Look() == END_STRUCTURE_ARRAY) {
            p.Shift(END_STRUCTURE_ARRAY);
            p.Reduce(KindRuleOf(*info, KR_array_empty));
            return array;
        }
        bool first = true;
        // Cannot spin on a broken stream: a body has to shift its own END_STRUCT, so a pass either
        // consumes input or throws.
        do {
            Production element(*this);
            if (!first) {
                element.Adopt(p);
            }
            PICType* body = ParseBody(kind);
            element.Goto(info->body);
            element.LexState(0);
            element.Reduce(KindRuleOf(*info, first ? KR_bodies_first : KR_bodies_more));
            AppendStructure(array, kind, body);
            p.Goto(info->bodies);
            first = false;
        } while (Look() != END_STRUCTURE_ARRAY);
        p.Shift(END_STRUCTURE_ARRAY);
        p.Reduce(KindRuleOf(*info, KR_array));
        return array;
    }

    template <class T>
    struct ArrayOps
    {
        static PICStrucArrayBase* Make(RegisteredMemoryBlob* arena) { return new (arena) PICStrucArray<T>(arena); }
        // The typed append: elements of another class are refused with InvalidType.
        static void Append(PICStrucArrayBase* array, PICType* value)
        {
            // The downcast is unchecked. It holds because NewStructureArray and AppendStructure
            // pass the same kind to WithArrayClass, so the array was made by Make of this same
            // ArrayOps.
            static_cast<PICStrucArray<T>*>(array)->Append(value);
        }
    };

    // Turns a kind known at run time into a type: f is called with an ArrayOps object of the
    // matching element class. Making and appending share this switch, so they cannot disagree
    // about the class of an array.
    template <class F>
    static void WithArrayClass(int32_t kind, F&& f)
    {
        switch (kind) {
        case ALARM_KEY:
            return f(ArrayOps<AlarmType>{});
        case EVENT_KEY:
            return f(ArrayOps<EventType>{});
        case EXTENDED_HANDLE_KEY:
            return f(ArrayOps<ExtendedHandleType>{});
        case LIST_KEY:
            return f(ArrayOps<PICTypeList>{});
        case LOG_RECORD_KEY:
            return f(ArrayOps<LogRecordType>{});
        case METHOD_SECURITY_KEY:
            return f(ArrayOps<MethodSecurityType>{});
        case RANGE_KEY:
            return f(ArrayOps<RangeType>{});
        case WAVEFORM_KEY:
            return f(ArrayOps<WaveformType>{});
        case DATE_KEY:
            return f(ArrayOps<DateType>{});
        case CALENDAR_KEY:
            return f(ArrayOps<CalendarType>{});
        case PROFILE_KEY:
            return f(ArrayOps<ProfileType>{});
        case STRING_ARRAY_KEY:
            return f(ArrayOps<StringArrayType>{});
        case UNSIGNED_ARRAY_ARRAY_KEY:
            return f(ArrayOps<UnsignedArrayArrayType>{});
        default:
            return f(ArrayOps<UnknownStructure>{});
        }
    }

    PICStrucArrayBase* NewStructureArray(int32_t kind)
    {
        PICStrucArrayBase* array = nullptr;
        WithArrayClass(kind, [&](auto ops) { array = ops.Make(arena_); });
        return array;
    }

    void AppendStructure(PICStrucArrayBase* array, int32_t kind, PICType* value)
    {
        WithArrayClass(kind, [&](auto ops) { ops.Append(array, value); });
    }

    // A member followed by the key mode.
    template <class F>
    PICType* Member(Production& p, int nonterminal, F&& parse)
    {
        // Two symbols are added to p, the member's nonterminal and the mode, so a body of n such
        // members and an end mark has a rule of 2n + 1 symbols; a date, with three members, has 7.
        // The mode is needed because the member may have left the scanner in mode 1, while a key
        // or an end mark comes next.
        PICType* value = parse();
        p.Goto(nonterminal);
        p.LexState(0);
        return value;
    }

    PICType* NumericMember(Production& p)
    {
        return Member(p, NT_numeric_val, [this] { return ParseNumericVal(); });
    }

    PICType* CharArrayMember(Production& p)
    {
        return Member(p, NT_char_array, [this] { return ParseArrayOfKey(CHAR_ARRAY_KEY); });
    }

    PICType* UnsignedArrayMember(Production& p)
    {
        return Member(p, NT_unsigned_array, [this] { return ParseArrayOfKey(UNSIGNED_ARRAY_KEY); });
    }

    PICType* QualifiedMember(Production& p)
    {
        return Member(p, NT_qualified_value, [this] { return ParseQualifiedValue(); });
    }

    PICType* HandleMember(Production& p)
    {
        // Either form is reduced to the one handle symbol. A structure must be an extended handle,
        // or ParseStructure refuses it; the number form takes any numeric key here, and
        // NarrowHandle checks the class later.
        return Member(p, NT_handle, [this] {
            Production handle(*this);
            if (Look() == STRUCTURE_KEY) {
                PICType* value = ParseStructure(EXTENDED_HANDLE_KEY);
                handle.Goto(NT_extended_handle);
                handle.Reduce(R_handle_extended);
                return value;
            }
            PICType* value = ParseNumericVal();
            handle.Goto(NT_numeric_val);
            handle.Reduce(R_handle_number);
            return value;
        });
    }

    // The 32-bit unsigned array of a calendar or profile. An empty array reads as the
    // 8-bit class, so the empty array the writer sends for an empty Uint32Array is
    // taken as one.
    Uint32Array* NarrowDays(PICType* value)
    {
        auto* array = dynamic_cast<SimpleArrayTBase<PICULong>*>(value);
        // A count of zero is read with width 1 and so arrives as a Uint08Array, which the
        // narrowing below would refuse. A filled array of 8-bit or 16-bit elements still fails
        // there with InvalidType.
        if (array != nullptr && array->Count() == 0 && array->ArrayKey() == UNSIGNED_ARRAY_KEY) {
            return new (arena_) Uint32Array(0, nullptr, arena_);
        }
        return Narrow<Uint32Array>(value);
    }

    // An event's handle: an extended handle as it is, anything else as UnsignedType.
    PICType* NarrowHandle(PICType* value)
    {
        if (dynamic_cast<ExtendedHandleType*>(value) != nullptr) {
            return value;
        }
        return Narrow<UnsignedType>(value);
    }

    // The members of one structure of the kind up to its END_STRUCT, and the value they
    // make; the caller pushes the body's nonterminal.
    PICType* ParseBody(int32_t kind)
    {
        // Cases with fixed members share one order: parse them, shift END_STRUCT, reduce, and only
        // then narrow them to their classes. Broken syntax is thus reported as such even when a
        // member also has the wrong class. The scanner must be in mode 0 on entry, since a key is
        // expected first.
        Production p(*this);
        switch (kind) {
        case ALARM_KEY: {
            PICType* m1 = NumericMember(p);
            PICType* m2 = NumericMember(p);
            PICType* m3 = NumericMember(p);
            // The fourth member is optional and recognised by its key; in a three-member alarm
            // END_STRUCT comes here and leaves m4 null. The two rules pop 9 and 7 symbols.
            PICType* m4 = StartsNumeric(Look()) ? NumericMember(p) : nullptr;
            p.Shift(END_STRUCT);
            p.Reduce(m4 != nullptr ? R_alarm_four : R_alarm_three);
            // Narrowed in statements of their own: as constructor arguments they would be
            // evaluated in an unspecified order, and which wrong member throws first could vary.
            UnsignedType* handle = Narrow<UnsignedType>(m1);
            UnsignedType* second = Narrow<UnsignedType>(m2);
            UnsignedType* third = Narrow<UnsignedType>(m3);
            if (m4 == nullptr) {
                return new (arena_) AlarmType(handle, second, third, arena_);
            }
            return new (arena_) AlarmType(handle, second, third, Narrow<UnsignedType>(m4), arena_);
        }
        case EVENT_KEY: {
            PICType* m1 = NumericMember(p);
            PICType* m2 = NumericMember(p);
            PICType* m3 = HandleMember(p);
            PICType* m4 = QualifiedMember(p);
            PICType* m5 = HandleMember(p);
            PICType* m6 = QualifiedMember(p);
            p.Shift(END_STRUCT);
            p.Reduce(R_event);
            UnsignedType* first = Narrow<UnsignedType>(m1);
            UnsignedType* second = Narrow<UnsignedType>(m2);
            PICType* third = NarrowHandle(m3);
            PICType* fifth = NarrowHandle(m5);
            // The fourth and sixth members may be values of any class and are passed on without
            // narrowing.
            return new (arena_) EventType(first, second, third, m4, fifth, m6, arena_);
        }
        case EXCEPTION_KEY: {
            PICType* code = NumericMember(p);
            PICType* value = QualifiedMember(p);
            // The value itself has been taken by now, so a char array key here can only open the
            // message.
            PICType* message = Look() == CHAR_ARRAY_KEY ? CharArrayMember(p) : nullptr;
            p.Shift(END_STRUCT);
            p.Reduce(message != nullptr ? R_exception_message : R_exception);
            UnsignedType* number = Narrow<UnsignedType>(code);
            CharArrayBase* text = message != nullptr ? Narrow<CharArrayBase>(message) : nullptr;
            // No message on the wire: the member stays absent.
            return new (arena_) ExceptionType(number, value, text, arena_);
        }
        case EXTENDED_HANDLE_KEY: {
            PICType* handle = NumericMember(p);
            PICType* node = Look() == CHAR_ARRAY_KEY ? CharArrayMember(p) : nullptr;
            p.Shift(END_STRUCT);
            p.Reduce(node != nullptr ? R_extended_handle_node : R_extended_handle);
            UnsignedType* number = Narrow<UnsignedType>(handle);
            // Null is tested first because PICDowncast throws for a null value just as for a wrong
            // class.
            CharArrayBase* name = node != nullptr ? Narrow<CharArrayBase>(node) : nullptr;
            return new (arena_) ExtendedHandleType(number, name, arena_);
        }
        case LIST_KEY: {
            PICTypeContainer* values = nullptr;
            {
                // No mode symbol follows the list, unlike after a Member. ParseListSub stops with
                // its look-ahead held in mode 0, so END_STRUCT can be shifted at once.
                Production x(*this);
                values = ParseListSub();
                x.Goto(NT_list_sub);
                x.Reduce(R_list_body_x);
            }
            p.Goto(NT_list_body_x);
            p.Shift(END_STRUCT);
            p.Reduce(R_list_body);
            return new (arena_) PICTypeList(values, arena_);
        }
        case LOG_RECORD_KEY: {
            PICType* number = NumericMember(p);
            PICType* time = NumericMember(p);
            PICType* values = Member(p, NT_list_sub, [this] { return ParseListSub(); });
            p.Shift(END_STRUCT);
            p.Reduce(R_log_record);
            // The time may be of any numeric class, while the number must be an UnsignedType.
            return new (arena_) LogRecordType(Narrow<UnsignedType>(number), Narrow<NumericType>(time),
                                              Narrow<PICTypeContainer>(values), arena_);
        }
        case METHOD_SECURITY_KEY:
        case RANGE_KEY: {
            // An extra mode symbol stands before the first member of these two kinds, so their
            // rules have six symbols, not five. Inside an array the look-ahead may already be
            // held, but in this same mode.
            p.LexState(0);
            PICType* first = NumericMember(p);
            PICType* second = NumericMember(p);
            p.Shift(END_STRUCT);
            p.Reduce(kind == RANGE_KEY ? R_range : R_method_security);
            UnsignedType* a = Narrow<UnsignedType>(first);
            UnsignedType* b = Narrow<UnsignedType>(second);
            if (kind == RANGE_KEY) {
                return new (arena_) RangeType(a->Raw(), b->Raw(), arena_);
            }
            return new (arena_) MethodSecurityType(a, b, arena_);
        }
        case WAVEFORM_KEY: {
            PICType* m[4];
            for (PICType*& member : m) {
                member = NumericMember(p);
            }
            // The samples may be a scalar array of any kind that MakeArray accepts. With five
            // members the rule pops 11 symbols.
            PICType* samples = Member(p, NT_numeric_array, [this] { return ParseNumericArray(); });
            p.Shift(END_STRUCT);
            p.Reduce(R_waveform);
            NumericType* n[4];
            for (int i = 0; i < 4; ++i) {
                n[i] = Narrow<NumericType>(m[i]);
            }
            return new (arena_) WaveformType(n[0], n[1], n[2], n[3], Narrow<SimpleArray>(samples), arena_);
        }
        case DATE_KEY: {
            PICType* m1 = NumericMember(p);
            PICType* m2 = NumericMember(p);
            PICType* m3 = NumericMember(p);
            p.Shift(END_STRUCT);
            p.Reduce(R_date_body);
            UnsignedType* first = Narrow<UnsignedType>(m1);
            UnsignedType* second = Narrow<UnsignedType>(m2);
            return new (arena_) DateType(first, second, Narrow<UnsignedType>(m3), arena_);
        }
        case CALENDAR_KEY: {
            PICType* date = Member(p, NT_date, [this] { return ParseStructure(DATE_KEY); });
            PICType* days = UnsignedArrayMember(p);
            p.Shift(END_STRUCT);
            p.Reduce(R_calendar);
            DateType* day = Narrow<DateType>(date);
            return new (arena_) CalendarType(day, NarrowDays(days), arena_);
        }
        case PROFILE_KEY: {
            PICType* first = UnsignedArrayMember(p);
            PICType* second = UnsignedArrayMember(p);
            p.Shift(END_STRUCT);
            p.Reduce(R_profile);
            Uint32Array* a = NarrowDays(first);
            return new (arena_) ProfileType(a, NarrowDays(second), arena_);
        }
        case STRING_ARRAY_KEY: {
            StringArrayType* strings = new (arena_) StringArrayType(arena_);
            ParseRepeated(p, NT_string_array_body_sub, R_string_array_sub_first, R_string_array_sub_more, false,
                          [&](Production& e) { strings->Append(Narrow<CharArrayBase>(CharArrayMember(e))); });
            // Each pass of the loop appends one string, so the count tells which symbols p holds:
            // the end mark alone, or the list symbol and the end mark.
            p.Reduce(strings->Count() == 0 ? R_string_array_empty : R_string_array);
            return strings;
        }
        case UNSIGNED_ARRAY_ARRAY_KEY: {
            UnsignedArrayArrayType* arrays = new (arena_) UnsignedArrayArrayType(arena_);
            // These elements have a mode symbol in front, so they pop three symbols the first time
            // and four later, against two and three for strings.
            ParseRepeated(p, NT_unsigned_array_array_body_sub, R_unsigned_array_array_sub_first,
                          R_unsigned_array_array_sub_more, true,
                          [&](Production& e) { arrays->Append(UnsignedArrayMember(e)); });
            p.Reduce(arrays->Count() == 0 ? R_unsigned_array_array_empty : R_unsigned_array_array);
            return arrays;
        }
        default: { // UNKNOWN_STRUCTURE_KEY: the members without a structure
            PICType* values = Member(p, NT_list_sub, [this] { return ParseListSub(); });
            p.Shift(END_STRUCT);
            p.Reduce(R_unknown_structure);
            return values;
        }
        }
    }

    // Elements up to END_STRUCT through a left-recursive list symbol, each parsed by
    // element(its production); `leadingMode` when each is preceded by the key mode
    // symbol. Leaves END_STRUCT shifted on p.
    template <class F>
    void ParseRepeated(Production& p, int list, int firstRule, int moreRule, bool leadingMode, F&& element)
    {
        bool first = true;
        // Any token but END_STRUCT is taken as the start of an element; if it is not one, element
        // throws, so the end of the stream cannot keep the loop running.
        while (Look() != END_STRUCT) {
            Production e(*this);
            if (!first) {
                e.Adopt(p);
            }
            // The look-ahead is already held here, so this passes the check in EmptyModeSymbol
            // only because the scanner is in mode 0.
            if (leadingMode) {
                e.LexState(0);
            }
            // The element must put its symbols on e and not on p, or the reductions would not
            // match their rules.
            element(e);
            e.Reduce(first ? firstRule : moreRule);
            p.Goto(list);
            first = false;
        }
        p.Shift(END_STRUCT);
    }

    const int* const ruleLengths_ = RuleLengths().data();
    const int ruleCount_ = static_cast<int>(RuleLengths().size());
    ValueWriteBuffer input_;
    RegisteredMemoryBlob* arena_;
    bool trace_;
    // True while token_ has been scanned but not yet shifted.
    bool held_ = false;
    ValueToken token_{};
    // Entries of states_ in use, the base entry included; what lies above them is not to be read.
    int depth_ = 1;
    // The states are the symbol codes pushed: tokens, or kNonterminal + nonterminal.
    int states_[kStackDepth];
    // Depth and state of the last trace line, so repeated looks in one state print once. The
    // starting 0 matches no real depth, which is at least 1.
    int tracedDepth_ = 0;
    int tracedState_ = -1;
};

ValueToken Production::Shift(int32_t token)
{
    const ValueToken consumed = reader_.Consume(token);
    ++symbols_;
    return consumed;
}

void Production::Goto(int nonterminal)
{
    reader_.PushGoto(nonterminal);
    ++symbols_;
}

void Production::LexState(int32_t mode)
{
    reader_.EmptyModeSymbol(mode);
    ++symbols_;
}

void Production::Reduce(int rule)
{
    reader_.Reduce(rule, symbols_);
    // The nonterminal that replaces the popped symbols is counted by the enclosing production,
    // through its Goto.
    symbols_ = 0;
}

} // namespace

namespace valuereader
{

// Uses a fresh reader for each call, so no parser state carries over. The values are allocated in
// arena and must not be used after it is gone; array elements are copied there and do not point
// into bytes. On status 1 or an exception, what was built so far stays in the arena.
int32_t ReadValueStream(const uint8_t* bytes, uint32_t count, RegisteredMemoryBlob* arena, bool trace, PICType*& result)
{
    StreamReader reader(bytes, count, arena, trace);
    return reader.ParseValueStream(result);
}

} // namespace valuereader
