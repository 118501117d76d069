#include "kyr/typescpp/ValueReader.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <windows.h>

#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICTypeContainer.h"
#include "kyr/typescpp/picarry.h"
#include "kyr/typescpp/picstmt.h"

// Elements are copied into the arena with their bytes reversed into machine order.
static_assert(std::endian::native == std::endian::little);

namespace
{

// ---------------------------------------------------------------------------------------
// Scanner

[[noreturn]] void Fail(PICErrors error)
{
    throw error;
}

// The input record in the reading sense: `pending` holds the byte whose low nibble is
// unread while `half` is set.
uint32_t ReadNibble(ValueWriteBuffer& in)
{
    if (in.half) {
        in.half = false;
        return in.pending & 15u;
    }
    if (in.cursor >= in.end) {
        Fail(PIC_ERR_BAD_LENGTH);
    }
    in.pending = *in.cursor++;
    in.half = true;
    return in.pending >> 4;
}

uint32_t ReadByte(ValueWriteBuffer& in)
{
    if (in.cursor >= in.end) {
        Fail(PIC_ERR_BAD_LENGTH);
    }
    const uint8_t next = *in.cursor++;
    if (!in.half) {
        return next;
    }
    const uint32_t byte = static_cast<uint32_t>(((in.pending & 15u) << 4) | (next >> 4));
    in.pending = next;
    return byte;
}

uint32_t ReadWord16(ValueWriteBuffer& in)
{
    const uint32_t high = ReadByte(in);
    return (high << 8) | ReadByte(in);
}

uint32_t ReadWord32(ValueWriteBuffer& in)
{
    const uint32_t high = ReadWord16(in);
    return (high << 16) | ReadWord16(in);
}

int32_t ScanKey(ValueWriteBuffer& in)
{
    static constexpr int32_t kNibbleKeys[16] = {-1,
                                                CHAR_KEY,
                                                COMPLEX_KEY,
                                                FLOAT_KEY,
                                                SIGNED_KEY,
                                                FIXED_POINT_KEY,
                                                UNSIGNED_KEY,
                                                STRUCTURE_KEY,
                                                STRUCTURE_ARRAY_KEY,
                                                -1,
                                                -1,
                                                -1,
                                                -1,
                                                -1,
                                                -1,
                                                -1};
    // The second nibble after the escape 15; 15 again escapes to a byte.
    static constexpr int32_t kByteKeys[16] = {-1,
                                              BOOLEAN_FALSE_KEY,
                                              BOOLEAN_TRUE_KEY,
                                              END_STRUCT,
                                              SIGNED_KEY,
                                              FIXED_POINT_KEY,
                                              PROGRAM_KEY,
                                              -1,
                                              VOID_KEY,
                                              END_STRUCTURE_ARRAY,
                                              CHAR_ARRAY_KEY,
                                              BOOLEAN_ARRAY_KEY,
                                              FLOAT_ARRAY_KEY,
                                              SIGNED_ARRAY_KEY,
                                              UNSIGNED_ARRAY_KEY,
                                              -1};
    const uint32_t first = ReadNibble(in);
    if (first != 15) {
        if (kNibbleKeys[first] < 0) {
            Fail(PIC_ERR_NOT_A_KEY);
        }
        return kNibbleKeys[first];
    }
    const uint32_t second = ReadNibble(in);
    if (second != 15) {
        if (kByteKeys[second] < 0) {
            Fail(PIC_ERR_NOT_A_KEY);
        }
        return kByteKeys[second];
    }
    switch (ReadByte(in)) {
    case 0:
        return COMPLEX_ARRAY_KEY;
    case 1:
        return FIXED_POINT_ARRAY_KEY;
    case 2:
        return DELTA_KEY;
    default:
        Fail(PIC_ERR_NOT_A_KEY);
    }
}

int32_t ScanLength(ValueWriteBuffer& in, ValueToken& token)
{
    const uint32_t nibble = ReadNibble(in);
    // A length always completes a byte, so it is a low half.
    if (nibble == 15 || in.half) {
        Fail(PIC_ERR_BAD_LENGTH);
    }
    uint32_t length = nibble;
    if (nibble == 13) {
        length = ReadByte(in);
    } else if (nibble == 14) {
        length = ReadWord32(in);
    }
    // Compared with what is left, so that no pointer past the input is ever formed.
    if (length > static_cast<size_t>(in.end - in.cursor)) {
        Fail(PIC_ERR_BAD_LENGTH);
    }
    token.value = length;
    token.address = in.cursor;
    in.cursor += length;
    return UNQUALIFIED_VALUE;
}

int32_t ScanMethod(ValueWriteBuffer& in, ValueToken& token)
{
    const uint32_t byte = ReadByte(in);
    if (byte == 0) {
        return END_STRUCT; // no rule takes it here: a syntax error
    }
    if (byte != 0xFF) {
        // 0x7F and 0x80 would be the "with argument" numbers -1 and 0.
        if (byte == 0x7F) {
            Fail(PIC_ERR_BAD_LENGTH);
        }
        if (byte == 0x80) {
            Fail(PIC_ERR_BAD_METHOD);
        }
        token.value = byte < 0x80 ? byte : byte - 0x80;
        return byte < 0x80 ? METHOD_WITHOUT_VALUE : METHOD_WITH_VALUE;
    }
    const uint32_t word = ReadWord16(in);
    if (word == 0 || word == 0x8000) {
        Fail(PIC_ERR_BAD_METHOD);
    }
    if (word == 0x7FFF || word == 0xFFFF) {
        Fail(PIC_ERR_BAD_LENGTH);
    }
    token.value = word < 0x8000 ? word : word - 0x8000;
    return word < 0x8000 ? METHOD_WITHOUT_VALUE : METHOD_WITH_VALUE;
}

int32_t ScanHandle(ValueWriteBuffer& in, ValueToken& token)
{
    uint32_t handle = ReadWord16(in);
    if (handle == 0xFFFF) {
        handle = ReadWord32(in);
        if (handle == 0xFFFFFFFFu) {
            Fail(PIC_ERR_BAD_HANDLE);
        }
    }
    token.value = handle;
    return OBJECT_HANDLE;
}

int32_t ScanCount(ValueWriteBuffer& in, ValueToken& token)
{
    const uint32_t nibble = ReadNibble(in);
    uint32_t count = nibble;
    if (nibble == 14) {
        count = ReadByte(in);
    } else if (nibble == 15) {
        count = ReadWord32(in);
    }
    token.value = count;
    return ARRAY_SIZE;
}

int32_t ScanKind(ValueWriteBuffer& in)
{
    static constexpr int32_t kKinds[13] = {
        LOG_RECORD_KEY, ALARM_KEY,    EVENT_KEY,     EXTENDED_HANDLE_KEY, RANGE_KEY,
        LIST_KEY,       RESERVED1,    EXCEPTION_KEY, WAVEFORM_KEY,        METHOD_SECURITY_KEY,
        DATE_KEY,       CALENDAR_KEY, PROFILE_KEY};
    const uint32_t nibble = ReadNibble(in);
    if (nibble <= 12) {
        return kKinds[nibble];
    }
    if (nibble != 15) {
        return END_OF_STREAM; // 13 and 14: taken as a premature end
    }
    switch (ReadByte(in)) {
    case 5:
        return STRING_ARRAY_KEY;
    case 6:
        return UNSIGNED_ARRAY_ARRAY_KEY;
    default:
        return UNKNOWN_STRUCTURE_KEY;
    }
}

// ---------------------------------------------------------------------------------------
// Grammar symbols and rules, for the step trace and the state stack

constexpr int kStackDepth = 150;
constexpr int kNonterminal = 100; // symbol codes: tokens 0..44, nonterminals 100 + n

enum Nonterminal : int
{
    NT_translation_unit,
    NT_translation_unit_factor_2,
    NT_program,
    NT_program_start,
    NT_statements,
    NT_statement,
    NT_method_invocation,
    NT_results,
    NT_list_sub,
    NT_list_sub2,
    NT_qualified_value,
    NT_simple_qualified_value,
    NT_numeric_val,
    NT_real_val,
    NT_char_val,
    NT_unsigned_val,
    NT_signed_val,
    NT_float_val,
    NT_fixed_point_val,
    NT_boolean_val,
    NT_complex_val,
    NT_unqualified_value_sub,
    NT_aggregate_qualified_value,
    NT_numeric_array,
    NT_char_array,
    NT_boolean_array,
    NT_float_array,
    NT_signed_array,
    NT_unsigned_array,
    NT_complex_array,
    NT_fixed_point_array,
    NT_simple_array_value,
    NT_structure_start,
    NT_structure_array_start,
    NT_structure,
    NT_structure_array,
    NT_handle,
    NT_date,
    NT_extended_handle,
    NT_alarm_body,
    NT_event_body,
    NT_exception_body,
    NT_extended_handle_body,
    NT_list_body,
    NT_list_body_x,
    NT_log_record_body,
    NT_method_security_body,
    NT_range_body,
    NT_waveform_body,
    NT_date_body,
    NT_calendar_body,
    NT_profile_body,
    NT_string_array_body,
    NT_string_array_body_sub,
    NT_unsigned_array_array_body,
    NT_unsigned_array_array_body_sub,
    NT_unknown_structure_body,
    NT_alarm_bodies,
    NT_event_bodies,
    NT_extended_handle_bodies,
    NT_list_bodies,
    NT_log_record_bodies,
    NT_method_security_bodies,
    NT_range_bodies,
    NT_waveform_bodies,
    NT_date_bodies,
    NT_calendar_bodies,
    NT_profile_bodies,
    NT_string_array_bodies,
    NT_unsigned_array_array_bodies,
    NT_unknown_structure_bodies,
    NT_lex_state_a,
    NT_lex_state_b,
    NT_lex_state_c,
    NT_lex_state_d,
    NT_lex_state_e,
    NT_lex_state_f,
    NT_count_
};

const char* const kNonterminalNames[] = {"translation_unit",
                                         "translation_unit_factor_2",
                                         "program",
                                         "program_start",
                                         "statements",
                                         "statement",
                                         "method_invocation",
                                         "results",
                                         "list_sub",
                                         "list_sub2",
                                         "qualified_value",
                                         "simple_qualified_value",
                                         "numeric_val",
                                         "real_val",
                                         "char_val",
                                         "unsigned_val",
                                         "signed_val",
                                         "float_val",
                                         "fixed_point_val",
                                         "boolean_val",
                                         "complex_val",
                                         "unqualified_value_sub",
                                         "aggregate_qualified_value",
                                         "numeric_array",
                                         "char_array",
                                         "boolean_array",
                                         "float_array",
                                         "signed_array",
                                         "unsigned_array",
                                         "complex_array",
                                         "fixed_point_array",
                                         "simple_array_value",
                                         "structure_start",
                                         "structure_array_start",
                                         "structure",
                                         "structure_array",
                                         "handle",
                                         "date",
                                         "extended_handle",
                                         "alarm_body",
                                         "event_body",
                                         "exception_body",
                                         "extended_handle_body",
                                         "list_body",
                                         "list_body_x",
                                         "log_record_body",
                                         "method_security_body",
                                         "range_body",
                                         "waveform_body",
                                         "date_body",
                                         "calendar_body",
                                         "profile_body",
                                         "string_array_body",
                                         "string_array_body_sub",
                                         "unsigned_array_array_body",
                                         "unsigned_array_array_body_sub",
                                         "unknown_structure_body",
                                         "alarm_bodies",
                                         "event_bodies",
                                         "extended_handle_bodies",
                                         "list_bodies",
                                         "log_record_bodies",
                                         "method_security_bodies",
                                         "range_bodies",
                                         "waveform_bodies",
                                         "date_bodies",
                                         "calendar_bodies",
                                         "profile_bodies",
                                         "string_array_bodies",
                                         "unsigned_array_array_bodies",
                                         "unknown_structure_bodies",
                                         "lex_state_a",
                                         "lex_state_b",
                                         "lex_state_c",
                                         "lex_state_d",
                                         "lex_state_e",
                                         "lex_state_f"};
static_assert(std::size(kNonterminalNames) == NT_count_);

const char* const kTokenNames[] = {"END_OF_STREAM",
                                   "UNKNOWN_STRUCTURE_KEY",
                                   "CHAR_KEY",
                                   "COMPLEX_KEY",
                                   "FLOAT_KEY",
                                   "SIGNED_KEY",
                                   "UNSIGNED_KEY",
                                   "BOOLEAN_FALSE_KEY",
                                   "BOOLEAN_TRUE_KEY",
                                   "END_STRUCT",
                                   "END_STRUCTURE_ARRAY",
                                   "PROGRAM_KEY",
                                   "VOID_KEY",
                                   "FIXED_POINT_ARRAY_KEY",
                                   "CHAR_ARRAY_KEY",
                                   "FLOAT_ARRAY_KEY",
                                   "SIGNED_ARRAY_KEY",
                                   "UNSIGNED_ARRAY_KEY",
                                   "COMPLEX_ARRAY_KEY",
                                   "OBJECT_HANDLE",
                                   "OBJECT_HANDLE_AND_LIST_DELIMITER",
                                   "METHOD_WITH_VALUE",
                                   "METHOD_WITHOUT_VALUE",
                                   "UNQUALIFIED_VALUE",
                                   "ARRAY_SIZE",
                                   "DELTA_KEY",
                                   "FIXED_POINT_KEY",
                                   "BOOLEAN_ARRAY_KEY",
                                   "STRUCTURE_KEY",
                                   "STRUCTURE_ARRAY_KEY",
                                   "RESERVED1",
                                   "ALARM_KEY",
                                   "EVENT_KEY",
                                   "EXCEPTION_KEY",
                                   "EXTENDED_HANDLE_KEY",
                                   "LIST_KEY",
                                   "LOG_RECORD_KEY",
                                   "METHOD_SECURITY_KEY",
                                   "RANGE_KEY",
                                   "STRING_ARRAY_KEY",
                                   "UNSIGNED_ARRAY_ARRAY_KEY",
                                   "WAVEFORM_KEY",
                                   "DATE_KEY",
                                   "CALENDAR_KEY",
                                   "PROFILE_KEY"};
static_assert(std::size(kTokenNames) == PROFILE_KEY + 1);

const char* TokenName(int32_t token)
{
    return token >= 0 && token <= PROFILE_KEY ? kTokenNames[token] : "<range err>";
}

const char* NonterminalName(int nonterminal)
{
    return nonterminal >= 0 && nonterminal < NT_count_ ? kNonterminalNames[nonterminal] : "<range err>";
}

constexpr int N(int nonterminal)
{
    return kNonterminal + nonterminal;
}

enum Rule : int
{
    R_translation_unit,
    R_factor_program,
    R_factor_results,
    R_program_statements,
    R_program_empty,
    R_program_start,
    R_statements_first,
    R_statements_more,
    R_statement,
    R_method_with_value,
    R_method_without_value,
    R_results,
    R_list_sub_empty,
    R_list_sub_values,
    R_list_sub2_first,
    R_list_sub2_more,
    R_qualified_simple,
    R_qualified_aggregate,
    R_simple_numeric,
    R_simple_void,
    R_simple_delta,
    R_numeric_complex,
    R_numeric_real,
    R_real_char,
    R_real_float,
    R_real_signed,
    R_real_unsigned,
    R_real_fixed_point,
    R_real_boolean,
    R_char_val,
    R_unsigned_val,
    R_signed_val,
    R_float_val,
    R_fixed_point_val,
    R_boolean_true,
    R_boolean_false,
    R_complex_val,
    R_unqualified_value_sub,
    R_aggregate_array,
    R_aggregate_structure,
    R_aggregate_structure_array,
    R_numeric_array_char,
    R_numeric_array_boolean,
    R_numeric_array_float,
    R_numeric_array_signed,
    R_numeric_array_unsigned,
    R_numeric_array_complex,
    R_numeric_array_fixed_point,
    R_char_array,
    R_boolean_array,
    R_float_array,
    R_signed_array,
    R_unsigned_array,
    R_complex_array,
    R_fixed_point_array,
    R_simple_array_value,
    R_structure_start,
    R_structure_array_start,
    R_handle_number,
    R_handle_extended,
    R_alarm_three,
    R_alarm_four,
    R_event,
    R_exception,
    R_exception_message,
    R_extended_handle,
    R_extended_handle_node,
    R_list_body,
    R_list_body_x,
    R_log_record,
    R_method_security,
    R_range,
    R_waveform,
    R_date_body,
    R_calendar,
    R_profile,
    R_string_array_empty,
    R_string_array,
    R_string_array_sub_first,
    R_string_array_sub_more,
    R_unsigned_array_array_empty,
    R_unsigned_array_array,
    R_unsigned_array_array_sub_first,
    R_unsigned_array_array_sub_more,
    R_unknown_structure,
    R_lex_state_a,
    R_lex_state_b,
    R_lex_state_c,
    R_lex_state_d,
    R_lex_state_e,
    R_lex_state_f,
    R_kind_rules_ // then six rules per structure kind, see KindRules
};

struct RuleDef
{
    int lhs;
    std::vector<int> rhs;
};

// What a structure kind brings to the grammar.
struct KindInfo
{
    int32_t kind;
    int body; // nonterminal of its members
    int bodies; // nonterminal of an array's elements; -1: no array class
    int wrapper; // the structure alternative it is reduced through (date, extended_handle)
};

const KindInfo kKinds[] = {
    {ALARM_KEY, NT_alarm_body, NT_alarm_bodies, -1},
    {EVENT_KEY, NT_event_body, NT_event_bodies, -1},
    {EXCEPTION_KEY, NT_exception_body, -1, -1},
    {EXTENDED_HANDLE_KEY, NT_extended_handle_body, NT_extended_handle_bodies, NT_extended_handle},
    {LIST_KEY, NT_list_body, NT_list_bodies, -1},
    {LOG_RECORD_KEY, NT_log_record_body, NT_log_record_bodies, -1},
    {METHOD_SECURITY_KEY, NT_method_security_body, NT_method_security_bodies, -1},
    {RANGE_KEY, NT_range_body, NT_range_bodies, -1},
    {WAVEFORM_KEY, NT_waveform_body, NT_waveform_bodies, -1},
    {DATE_KEY, NT_date_body, NT_date_bodies, NT_date},
    {CALENDAR_KEY, NT_calendar_body, NT_calendar_bodies, -1},
    {PROFILE_KEY, NT_profile_body, NT_profile_bodies, -1},
    {STRING_ARRAY_KEY, NT_string_array_body, NT_string_array_bodies, -1},
    {UNSIGNED_ARRAY_ARRAY_KEY, NT_unsigned_array_array_body, NT_unsigned_array_array_bodies, -1},
    {UNKNOWN_STRUCTURE_KEY, NT_unknown_structure_body, NT_unknown_structure_bodies, -1},
};
constexpr int kKindCount = static_cast<int>(std::size(kKinds));

const KindInfo* FindKind(int32_t kind)
{
    for (const KindInfo& info : kKinds) {
        if (info.kind == kind) {
            return &info;
        }
    }
    return nullptr;
}

// The rules of kind index k: the structure (or its wrapper) over the members, the
// structure reduced from the wrapper, the empty array, the array, an array's first
// element and each further element.
enum KindRule : int
{
    KR_structure,
    KR_unwrap,
    KR_array_empty,
    KR_array,
    KR_bodies_first,
    KR_bodies_more,
    KR_count_
};

int KindRuleOf(const KindInfo& info, KindRule which)
{
    return R_kind_rules_ + static_cast<int>(&info - kKinds) * KR_count_ + which;
}

std::vector<RuleDef> MakeRules()
{
    const int a = N(NT_lex_state_a);
    const int nv = N(NT_numeric_val);
    const int qv = N(NT_qualified_value);
    std::vector<RuleDef> rules(R_kind_rules_ + kKindCount * KR_count_, RuleDef{-1, {}});
    auto set = [&rules](int rule, int lhs, std::vector<int> rhs) { rules[rule] = RuleDef{lhs, std::move(rhs)}; };

    set(R_translation_unit, NT_translation_unit, {a, N(NT_translation_unit_factor_2)});
    set(R_factor_program, NT_translation_unit_factor_2, {N(NT_program)});
    set(R_factor_results, NT_translation_unit_factor_2, {N(NT_results)});
    set(R_program_statements, NT_program, {N(NT_program_start), N(NT_statements)});
    set(R_program_empty, NT_program, {N(NT_program_start)});
    set(R_program_start, NT_program_start, {PROGRAM_KEY, N(NT_lex_state_d)});
    set(R_statements_first, NT_statements, {N(NT_statement), N(NT_lex_state_d)});
    set(R_statements_more, NT_statements, {N(NT_statements), N(NT_statement), N(NT_lex_state_d)});
    set(R_statement, NT_statement, {OBJECT_HANDLE, N(NT_lex_state_c), N(NT_method_invocation)});
    set(R_method_with_value, NT_method_invocation, {METHOD_WITH_VALUE, a, qv});
    set(R_method_without_value, NT_method_invocation, {METHOD_WITHOUT_VALUE});
    set(R_results, NT_results, {N(NT_list_sub)});
    set(R_list_sub_empty, NT_list_sub, {});
    set(R_list_sub_values, NT_list_sub, {N(NT_list_sub2)});
    set(R_list_sub2_first, NT_list_sub2, {qv, a});
    set(R_list_sub2_more, NT_list_sub2, {N(NT_list_sub2), qv, a});
    set(R_qualified_simple, NT_qualified_value, {N(NT_simple_qualified_value)});
    set(R_qualified_aggregate, NT_qualified_value, {N(NT_aggregate_qualified_value)});
    set(R_simple_numeric, NT_simple_qualified_value, {nv});
    set(R_simple_void, NT_simple_qualified_value, {VOID_KEY});
    set(R_simple_delta, NT_simple_qualified_value, {DELTA_KEY});
    set(R_numeric_complex, NT_numeric_val, {N(NT_complex_val)});
    set(R_numeric_real, NT_numeric_val, {N(NT_real_val)});
    set(R_real_char, NT_real_val, {N(NT_char_val)});
    set(R_real_float, NT_real_val, {N(NT_float_val)});
    set(R_real_signed, NT_real_val, {N(NT_signed_val)});
    set(R_real_unsigned, NT_real_val, {N(NT_unsigned_val)});
    set(R_real_fixed_point, NT_real_val, {N(NT_fixed_point_val)});
    set(R_real_boolean, NT_real_val, {N(NT_boolean_val)});
    const int uvs = N(NT_unqualified_value_sub);
    set(R_char_val, NT_char_val, {CHAR_KEY, uvs});
    set(R_unsigned_val, NT_unsigned_val, {UNSIGNED_KEY, uvs});
    set(R_signed_val, NT_signed_val, {SIGNED_KEY, uvs});
    set(R_float_val, NT_float_val, {FLOAT_KEY, uvs});
    set(R_fixed_point_val, NT_fixed_point_val, {FIXED_POINT_KEY, uvs});
    set(R_boolean_true, NT_boolean_val, {BOOLEAN_TRUE_KEY});
    set(R_boolean_false, NT_boolean_val, {BOOLEAN_FALSE_KEY});
    set(R_complex_val, NT_complex_val, {COMPLEX_KEY, uvs});
    set(R_unqualified_value_sub, NT_unqualified_value_sub, {N(NT_lex_state_b), UNQUALIFIED_VALUE});
    set(R_aggregate_array, NT_aggregate_qualified_value, {N(NT_numeric_array)});
    set(R_aggregate_structure, NT_aggregate_qualified_value, {N(NT_structure)});
    set(R_aggregate_structure_array, NT_aggregate_qualified_value, {N(NT_structure_array)});
    set(R_numeric_array_char, NT_numeric_array, {N(NT_char_array)});
    set(R_numeric_array_boolean, NT_numeric_array, {N(NT_boolean_array)});
    set(R_numeric_array_float, NT_numeric_array, {N(NT_float_array)});
    set(R_numeric_array_signed, NT_numeric_array, {N(NT_signed_array)});
    set(R_numeric_array_unsigned, NT_numeric_array, {N(NT_unsigned_array)});
    set(R_numeric_array_complex, NT_numeric_array, {N(NT_complex_array)});
    set(R_numeric_array_fixed_point, NT_numeric_array, {N(NT_fixed_point_array)});
    const int sav = N(NT_simple_array_value);
    set(R_char_array, NT_char_array, {CHAR_ARRAY_KEY, sav});
    set(R_boolean_array, NT_boolean_array, {BOOLEAN_ARRAY_KEY, sav});
    set(R_float_array, NT_float_array, {FLOAT_ARRAY_KEY, sav});
    set(R_signed_array, NT_signed_array, {SIGNED_ARRAY_KEY, sav});
    set(R_unsigned_array, NT_unsigned_array, {UNSIGNED_ARRAY_KEY, sav});
    set(R_complex_array, NT_complex_array, {COMPLEX_ARRAY_KEY, sav});
    set(R_fixed_point_array, NT_fixed_point_array, {FIXED_POINT_ARRAY_KEY, sav});
    set(R_simple_array_value, NT_simple_array_value,
        {N(NT_lex_state_e), ARRAY_SIZE, N(NT_lex_state_b), UNQUALIFIED_VALUE});
    set(R_structure_start, NT_structure_start, {STRUCTURE_KEY, N(NT_lex_state_f)});
    set(R_structure_array_start, NT_structure_array_start, {STRUCTURE_ARRAY_KEY, N(NT_lex_state_f)});
    set(R_handle_number, NT_handle, {nv});
    set(R_handle_extended, NT_handle, {N(NT_extended_handle)});
    set(R_alarm_three, NT_alarm_body, {nv, a, nv, a, nv, a, END_STRUCT});
    set(R_alarm_four, NT_alarm_body, {nv, a, nv, a, nv, a, nv, a, END_STRUCT});
    const int handle = N(NT_handle);
    set(R_event, NT_event_body, {nv, a, nv, a, handle, a, qv, a, handle, a, qv, a, END_STRUCT});
    set(R_exception, NT_exception_body, {nv, a, qv, a, END_STRUCT});
    set(R_exception_message, NT_exception_body, {nv, a, qv, a, N(NT_char_array), a, END_STRUCT});
    set(R_extended_handle, NT_extended_handle_body, {nv, a, END_STRUCT});
    set(R_extended_handle_node, NT_extended_handle_body, {nv, a, N(NT_char_array), a, END_STRUCT});
    set(R_list_body, NT_list_body, {N(NT_list_body_x), END_STRUCT});
    set(R_list_body_x, NT_list_body_x, {N(NT_list_sub)});
    set(R_log_record, NT_log_record_body, {nv, a, nv, a, N(NT_list_sub), a, END_STRUCT});
    set(R_method_security, NT_method_security_body, {a, nv, a, nv, a, END_STRUCT});
    set(R_range, NT_range_body, {a, nv, a, nv, a, END_STRUCT});
    set(R_waveform, NT_waveform_body, {nv, a, nv, a, nv, a, nv, a, N(NT_numeric_array), a, END_STRUCT});
    set(R_date_body, NT_date_body, {nv, a, nv, a, nv, a, END_STRUCT});
    const int ua = N(NT_unsigned_array);
    set(R_calendar, NT_calendar_body, {N(NT_date), a, ua, a, END_STRUCT});
    set(R_profile, NT_profile_body, {ua, a, ua, a, END_STRUCT});
    set(R_string_array_empty, NT_string_array_body, {END_STRUCT});
    set(R_string_array, NT_string_array_body, {N(NT_string_array_body_sub), END_STRUCT});
    set(R_string_array_sub_first, NT_string_array_body_sub, {N(NT_char_array), a});
    set(R_string_array_sub_more, NT_string_array_body_sub, {N(NT_string_array_body_sub), N(NT_char_array), a});
    set(R_unsigned_array_array_empty, NT_unsigned_array_array_body, {END_STRUCT});
    set(R_unsigned_array_array, NT_unsigned_array_array_body, {N(NT_unsigned_array_array_body_sub), END_STRUCT});
    set(R_unsigned_array_array_sub_first, NT_unsigned_array_array_body_sub, {a, ua, a});
    set(R_unsigned_array_array_sub_more, NT_unsigned_array_array_body_sub,
        {N(NT_unsigned_array_array_body_sub), a, ua, a});
    set(R_unknown_structure, NT_unknown_structure_body, {N(NT_list_sub), a, END_STRUCT});
    for (int mode = 0; mode < 6; ++mode) {
        set(R_lex_state_a + mode, NT_lex_state_a + mode, {});
    }
    for (const KindInfo& info : kKinds) {
        const int start = N(NT_structure_start);
        const int structure = info.wrapper >= 0 ? info.wrapper : NT_structure;
        set(KindRuleOf(info, KR_structure), structure, {start, info.kind, a, N(info.body)});
        if (info.wrapper >= 0) {
            set(KindRuleOf(info, KR_unwrap), NT_structure, {N(info.wrapper)});
        }
        if (info.bodies >= 0) {
            const int arrayStart = N(NT_structure_array_start);
            set(KindRuleOf(info, KR_array_empty), NT_structure_array, {arrayStart, info.kind, a, END_STRUCTURE_ARRAY});
            set(KindRuleOf(info, KR_array), NT_structure_array,
                {arrayStart, info.kind, a, N(info.bodies), END_STRUCTURE_ARRAY});
            set(KindRuleOf(info, KR_bodies_first), info.bodies, {N(info.body), a});
            set(KindRuleOf(info, KR_bodies_more), info.bodies, {N(info.bodies), N(info.body), a});
        }
    }
    return rules;
}

const std::vector<RuleDef>& Rules()
{
    static const std::vector<RuleDef> rules = MakeRules();
    return rules;
}

// The rule texts: "%NNN" names a nonterminal, "&NN" a token.
std::vector<std::string> MakeRuleTexts()
{
    std::vector<std::string> texts;
    char code[16];
    for (const RuleDef& rule : Rules()) {
        std::string text;
        if (rule.lhs >= 0) {
            std::snprintf(code, sizeof code, "%%%03d", rule.lhs);
            text = std::string(code) + " :";
            for (int symbol : rule.rhs) {
                if (symbol >= kNonterminal) {
                    std::snprintf(code, sizeof code, " %%%03d", symbol - kNonterminal);
                } else {
                    std::snprintf(code, sizeof code, " &%02d", symbol);
                }
                text += code;
            }
        }
        texts.push_back(std::move(text));
    }
    return texts;
}

const std::vector<std::string>& RuleTexts()
{
    static const std::vector<std::string> texts = MakeRuleTexts();
    return texts;
}

// A rule text with its codes replaced by names, cut when it grows too long.
std::string ExpandRuleText(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 3 < text.size()) {
            out += NonterminalName(std::stoi(text.substr(i + 1, 3)));
            i += 3;
        } else if (c == '&' && i + 2 < text.size()) {
            out += TokenName(std::stoi(text.substr(i + 1, 2)));
            i += 2;
        } else {
            out += c;
        }
    }
    if (out.size() > 242) {
        out.resize(242);
        out += " ...\n";
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// Trace switch

std::atomic<bool> g_trace{false};
std::once_flag g_initialized;

void EnsureInitialized()
{
    std::call_once(g_initialized, [] { InitializeValueReader(); });
}

// ---------------------------------------------------------------------------------------
// The reader of one stream

// A fault of the reader itself: the parse gives up with status 1.
struct ReaderFault
{
    const char* format;
    int number;
};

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
        states_[0] = 0;
    }

    // 0 with the value of the whole stream, or 1 when the reader itself failed.
    int32_t ParseValueStream(PICType*& result)
    {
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

    void EmptyModeSymbol(int32_t mode)
    {
        // The look-ahead, when one is held, was scanned in the mode it needs.
        if (held_ && input_.scanState != mode) {
            throw ReaderFault{"state %d\n", mode};
        }
        Reduce(R_lex_state_a + mode, 0);
        input_.scanState = mode;
        PushGoto(NT_lex_state_a + mode);
    }

    void Reduce(int rule, int symbols)
    {
        if (rule < 0 || rule >= static_cast<int>(rules_.size()) || rules_[rule].lhs < 0 ||
            static_cast<int>(rules_[rule].rhs.size()) != symbols || symbols >= depth_) {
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
        p.LexState(0);
        Production factor(*this);
        PICType* value = nullptr;
        if (Look() == PROGRAM_KEY) {
            value = ParseProgram();
            factor.Goto(NT_program);
            factor.Reduce(R_factor_program);
        } else {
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
        const uint32_t handle = p.Shift(OBJECT_HANDLE).value;
        p.LexState(2);
        MethodInvocation* invocation = ParseMethodInvocation();
        p.Goto(NT_method_invocation);
        p.Reduce(R_statement);
        return new (arena_) Statement(handle, invocation, arena_);
    }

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
            element.LexState(0);
            element.Reduce(first ? R_list_sub2_first : R_list_sub2_more);
            values->Append(value);
            p.Goto(NT_list_sub2);
            first = false;
        } while (StartsValue(Look()));
        p.Reduce(R_list_sub_values);
        return values;
    }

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
            if (body.value == 4) {
                return new (arena_) Float32Type(static_cast<float>(number), arena_);
            }
            return new (arena_) Float64Type(arena_, number);
        }
        default:
            return new (arena_) FixedPointType(arena_, ReadFixedPointBytes(body.value, body.address));
        }
    }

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
        int nonterminal;
        int rule;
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

    PICType* ParseArrayOfKey(int32_t key) { return ParseArrayOfKey(*FindArrayKey(key)); }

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
            Fail(PIC_ERR_BAD_COUNT);
        }
        return ArrayContents{count, body.value, body.address};
    }

    template <class A>
    A* MakeArrayOf(const ArrayContents& contents)
    {
        using Elem = typename A::StoredElement;
        Elem* storage = nullptr;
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
        const uint32_t signExponent = (static_cast<uint32_t>(bytes[0]) << 8) | bytes[1];
        uint64_t significand = 0;
        for (int k = 2; k < 10; ++k) {
            significand = (significand << 8) | bytes[k];
        }
        const bool negative = (signExponent & 0x8000u) != 0;
        const int exponent = static_cast<int>(signExponent & 0x7FFFu);
        long double magnitude;
        if (exponent == 0x7FFF) {
            magnitude = (significand << 1) == 0 ? HUGE_VALL : std::nanl("");
        } else {
            // Denormals have the exponent of 1 and no implicit bit, as the format stores.
            const int scale = (exponent == 0 ? 1 : exponent) - 16383 - 63;
            magnitude = std::ldexp(static_cast<long double>(significand), scale);
        }
        return static_cast<double>(negative ? -magnitude : magnitude);
    }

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
        if (key == COMPLEX_ARRAY_KEY || key == FIXED_POINT_ARRAY_KEY) {
            Fail(PIC_ERR_ARRAY_KIND);
        }
        // No bytes: the 8-bit class, and for floating numbers the double class, empty.
        const uint32_t width = contents.count == 0 ? 1 : contents.length / contents.count;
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
        Production p(*this);
        ParseStructureStart(R_structure_start, STRUCTURE_KEY);
        p.Goto(NT_structure_start);
        const int32_t kind = Look();
        const KindInfo* info = FindKind(kind);
        if (info == nullptr || (only >= 0 && kind != only)) {
            ThrowSyntaxError();
        }
        p.Shift(kind);
        p.LexState(0);
        PICType* value = ParseBody(kind);
        p.Goto(info->body);
        p.Reduce(KindRuleOf(*info, KR_structure));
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
        PICStrucArrayBase* array = NewStructureArray(kind);
        if (Look() == END_STRUCTURE_ARRAY) {
            p.Shift(END_STRUCTURE_ARRAY);
            p.Reduce(KindRuleOf(*info, KR_array_empty));
            return array;
        }
        bool first = true;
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
            static_cast<PICStrucArray<T>*>(array)->Append(value);
        }
    };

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
        Production p(*this);
        switch (kind) {
        case ALARM_KEY: {
            PICType* m1 = NumericMember(p);
            PICType* m2 = NumericMember(p);
            PICType* m3 = NumericMember(p);
            PICType* m4 = StartsNumeric(Look()) ? NumericMember(p) : nullptr;
            p.Shift(END_STRUCT);
            p.Reduce(m4 != nullptr ? R_alarm_four : R_alarm_three);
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
            return new (arena_) EventType(first, second, third, m4, fifth, m6, arena_);
        }
        case EXCEPTION_KEY: {
            PICType* code = NumericMember(p);
            PICType* value = QualifiedMember(p);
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
            CharArrayBase* name = node != nullptr ? Narrow<CharArrayBase>(node) : nullptr;
            return new (arena_) ExtendedHandleType(number, name, arena_);
        }
        case LIST_KEY: {
            PICTypeContainer* values = nullptr;
            {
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
            return new (arena_) LogRecordType(Narrow<UnsignedType>(number), Narrow<NumericType>(time),
                                              Narrow<PICTypeContainer>(values), arena_);
        }
        case METHOD_SECURITY_KEY:
        case RANGE_KEY: {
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
            p.Reduce(strings->Count() == 0 ? R_string_array_empty : R_string_array);
            return strings;
        }
        case UNSIGNED_ARRAY_ARRAY_KEY: {
            UnsignedArrayArrayType* arrays = new (arena_) UnsignedArrayArrayType(arena_);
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
        while (Look() != END_STRUCT) {
            Production e(*this);
            if (!first) {
                e.Adopt(p);
            }
            if (leadingMode) {
                e.LexState(0);
            }
            element(e);
            e.Reduce(first ? firstRule : moreRule);
            p.Goto(list);
            first = false;
        }
        p.Shift(END_STRUCT);
    }

    const std::vector<RuleDef>& rules_ = Rules();
    ValueWriteBuffer input_;
    RegisteredMemoryBlob* arena_;
    bool trace_;
    bool held_ = false;
    ValueToken token_{};
    int depth_ = 1;
    // The states are the symbol codes pushed: tokens, or kNonterminal + nonterminal.
    int states_[kStackDepth];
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
    symbols_ = 0;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Interface

int32_t ScanToken(ValueWriteBuffer& input, ValueToken& token)
{
    token = ValueToken{END_OF_STREAM, 0, nullptr};
    if (!input.half && input.cursor >= input.end) {
        return END_OF_STREAM;
    }
    int32_t number = END_OF_STREAM;
    switch (input.scanState) {
    case 0:
        number = ScanKey(input);
        break;
    case 1:
        number = ScanLength(input, token);
        break;
    case 2:
        number = ScanMethod(input, token);
        break;
    case 3:
        number = ScanHandle(input, token);
        break;
    case 4:
        number = ScanCount(input, token);
        break;
    case 5:
        number = ScanKind(input);
        break;
    default:
        Fail(PIC_ERR_SCAN_STATE);
    }
    token.number = number;
    return number;
}

int32_t DecodeStream(const uint8_t* bytes, uint32_t count, PICType*& result, RegisteredMemoryBlob* arena)
{
    EnsureInitialized();
    result = nullptr;
    // Every value of the stream goes into the arena; its lock is taken once.
    MemoryBlob::Hold hold(*arena);
    StreamReader reader(bytes, count, arena, g_trace.load(std::memory_order_relaxed));
    PICType* value = nullptr;
    const int32_t status = reader.ParseValueStream(value);
    result = value;
    return status;
}

PICType* DecodeValue(const uint8_t* bytes, uint32_t count, RegisteredMemoryBlob*& arena)
{
    const bool own = arena == nullptr;
    if (own) {
        arena = new RegisteredMemoryBlob();
    }
    try {
        PICType* value = nullptr;
        const int32_t status = DecodeStream(bytes, count, value, arena);
        if (status != 0) {
            char* text = static_cast<char*>(arena->Allocate(512));
            std::snprintf(text, 512, "%d", status);
            throw PICType::ParseError(QOString(text));
        }
        return value;
    } catch (...) {
        if (own) {
            delete arena;
            arena = nullptr;
        }
        throw;
    }
}

uint32_t ReadUnsignedBytes(uint32_t length, const uint8_t* address)
{
    if (length > 4) {
        Fail(PIC_ERR_VALUE_TOO_LONG);
    }
    uint32_t value = 0;
    for (uint32_t i = 0; i < length; ++i) {
        value = (value << 8) | address[i];
    }
    return value;
}

int32_t ReadSignedBytes(uint32_t length, const uint8_t* address)
{
    if (length > 4) {
        Fail(PIC_ERR_VALUE_TOO_LONG);
    }
    if (length == 0) {
        return 0;
    }
    uint32_t value = (address[0] & 0x80u) != 0 ? 0xFFFFFFFFu : 0;
    for (uint32_t i = 0; i < length; ++i) {
        value = (value << 8) | address[i];
    }
    return static_cast<int32_t>(value);
}

FixedPoint ReadFixedPointBytes(uint32_t length, const uint8_t* address)
{
    if (length == 4) {
        const uint32_t low = ReadUnsignedBytes(4, address);
        return FixedPoint((low & 0x80000000u) != 0 ? -1 : 0, low);
    }
    if (length == 8) {
        const uint32_t high = ReadUnsignedBytes(4, address);
        return FixedPoint(static_cast<int32_t>(high), ReadUnsignedBytes(4, address + 4));
    }
    Fail(PIC_ERR_FIXED_LENGTH);
}

double ReadFloatBytes(uint32_t length, const uint8_t* address)
{
    if (length == 4) {
        return static_cast<double>(std::bit_cast<float>(ReadUnsignedBytes(4, address)));
    }
    if (length == 8) {
        const uint64_t high = ReadUnsignedBytes(4, address);
        return std::bit_cast<double>((high << 32) | ReadUnsignedBytes(4, address + 4));
    }
    Fail(PIC_ERR_FLOAT_LENGTH);
}

void ThrowSyntaxError()
{
    throw PIC_ERR_SYNTAX;
}

void InitializeValueReader()
{
    bool on = false;
    // The size asked for first, so that a long value is still read.
    const DWORD needed = GetEnvironmentVariableA("YYDEBUG", nullptr, 0);
    if (needed > 1) {
        std::vector<char> value(needed);
        if (GetEnvironmentVariableA("YYDEBUG", value.data(), needed) > 0) {
            on = value[0] == 'Y' || value[0] == 'y';
        }
    }
    g_trace.store(on, std::memory_order_relaxed);
}

bool ValueReaderTraceOn()
{
    EnsureInitialized();
    return g_trace.load(std::memory_order_relaxed);
}
