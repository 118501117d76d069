// The symbols and rules of the value stream's grammar: what the reader pushes on its
// state stack and what its step trace names.
#pragma once

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "kyr/typescpp/ValueWriteBuffer.h"

namespace valuereader
{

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

const char* TokenName(int32_t token);
const char* NonterminalName(int nonterminal);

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

inline constexpr KindInfo kKinds[] = {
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

const KindInfo* FindKind(int32_t kind);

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

constexpr int KindRuleOf(const KindInfo& info, KindRule which)
{
    return R_kind_rules_ + static_cast<int>(&info - kKinds) * KR_count_ + which;
}

// The rules by number; rules with no left side (lhs -1) are unused numbers.
const std::vector<RuleDef>& Rules();
// The symbols on each rule's right side by rule number; -1 for unused numbers.
const std::vector<int>& RuleLengths();
// The rule texts: "%NNN" names a nonterminal, "&NN" a token.
const std::vector<std::string>& RuleTexts();
// A rule text with its codes replaced by names, cut when it grows too long.
std::string ExpandRuleText(const std::string& text);

} // namespace valuereader
