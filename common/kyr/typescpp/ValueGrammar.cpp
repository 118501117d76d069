/*
 * Holds the value stream's grammar as data: numbered rules, each with one left-hand nonterminal
 * and a right-hand list of tokens and nonterminals, plus readable names for both symbol sets. The
 * fixed rules are written out by hand, while the rules for structure kinds are generated from the
 * kKinds table. Rule lengths and compact rule texts are derived from that one rule list and share
 * its indexes, so a rule number means the same thing in each of them. The three tables are built
 * on first request and then kept, so callers need no set-up call. Texts store symbol numbers and
 * become readable only when expanded through the name tables.
 */
#include "kyr/typescpp/ValueGrammar.h"

#include <cstdio>

namespace valuereader
{

namespace
{

// Indexed directly by nonterminal number, so the entries must stay in the order of the NT_
// constants. Inserting a nonterminal means inserting its name at the same position; otherwise
// later names shift and expanded rule texts name the wrong symbols.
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
// Checks the number of names only. Two swapped entries still compile, so the order has to be kept
// by hand.
static_assert(std::size(kNonterminalNames) == NT_count_);

// Indexed by token number, starting with END_OF_STREAM at 0 and ending with PROFILE_KEY. The same
// numbers appear unshifted in the right sides of the rules.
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
// PROFILE_KEY serves as the highest token here and in the bound of TokenName. A token added after
// it needs both places changed along with the table.
static_assert(std::size(kTokenNames) == PROFILE_KEY + 1);

} // namespace

// Accepts any integer: negative numbers and numbers above PROFILE_KEY give the "<range err>" text
// instead of reading outside the table. The result points to a string literal, so the caller must
// not free it.
const char* TokenName(int32_t token)
{
    return token >= 0 && token <= PROFILE_KEY ? kTokenNames[token] : "<range err>";
}

// Takes the plain nonterminal number, without the kNonterminal offset that right-hand symbols
// carry. A symbol copied from a rule's right side must have the offset subtracted first, or it is
// looked up under the wrong number.
const char* NonterminalName(int nonterminal)
{
    return nonterminal >= 0 && nonterminal < NT_count_ ? kNonterminalNames[nonterminal] : "<range err>";
}

// Scans the table from the start, so the first entry wins if a kind is listed twice. The returned
// pointer refers to the table entry itself, and null means the kind has no entry, which callers
// have to check for.
const KindInfo* FindKind(int32_t kind)
{
    for (const KindInfo& info : kKinds) {
        if (info.kind == kind) {
            return &info;
        }
    }
    return nullptr;
}

namespace
{

// Builds the list by rule number rather than by appending, so the order of the set calls has no
// effect on the result. Lists are left-recursive: the "first" rule takes one item and the "more"
// rule puts a further item after an already recognised list. Two values in a list_sub2 therefore
// use R_list_sub2_first once and R_list_sub2_more once.
std::vector<RuleDef> MakeRules()
{
    // The lex_state symbols match no input, as their own rules have empty right sides, but they
    // still count as symbols of the rule that holds them. R_alarm_three, for example, has three
    // numbers, three lex_state_a entries and END_STRUCT, so its length is 7 although only the
    // numbers and END_STRUCT come from the stream.
    const int a = N(NT_lex_state_a);
    const int nv = N(NT_numeric_val);
    const int qv = N(NT_qualified_value);
    // Each slot starts with a left side of -1, which marks a rule number that is not in use. The
    // fixed rules are followed by room for KR_count_ rules per kind, whether or not a kind needs
    // them all, and the slots left over keep the -1.
    std::vector<RuleDef> rules(R_kind_rules_ + kKindCount * KR_count_, RuleDef{-1, {}});
    // The left side is a plain nonterminal number, while nonterminals on the right go through N so
    // that they can't be confused with tokens. The index is not checked, and setting the same rule
    // twice silently keeps the later definition.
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
    // Scalars with a payload share this symbol, whose rule puts lex_state_b before
    // UNQUALIFIED_VALUE. Booleans do without it because the key token already carries the value.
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
    // Array keys share this tail, which switches state twice: lex_state_e comes before the size
    // and lex_state_b before the data. The element type is told by the key token alone.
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
    // A handle is either a bare number or an extended handle structure, so the two handle
    // positions in an event accept both forms.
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
    // Calendar and profile bodies take unsigned arrays specifically; another numeric array in
    // these positions does not match the rule.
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
    // Gives each of the six states its empty rule. This relies on both the R_lex_state_ and the
    // NT_lex_state_ numbers running consecutively from a to f, so neither group may be reordered
    // or split.
    for (int mode = 0; mode < 6; ++mode) {
        set(R_lex_state_a + mode, NT_lex_state_a + mode, {});
    }
    // A kind gets between one and six rules, depending on its table entry. With neither wrapper
    // nor bodies it has just KR_structure; a wrapper adds one rule and bodies add four.
    for (const KindInfo& info : kKinds) {
        // This symbol covers STRUCTURE_KEY and the change to lex_state_f, so the kind token that
        // follows it comes after that state change.
        const int start = N(NT_structure_start);
        // A wrapper is a nonterminal of its own for one kind of structure, which lets other rules
        // ask for exactly that kind. The calendar rule, for instance, names NT_date and not any
        // structure.
        const int structure = info.wrapper >= 0 ? info.wrapper : NT_structure;
        set(KindRuleOf(info, KR_structure), structure, {start, info.kind, a, N(info.body)});
        // Without this rule a wrapped kind could appear only where its wrapper is named. It turns
        // the wrapper back into a general structure, so the kind is also accepted as an ordinary
        // value.
        if (info.wrapper >= 0) {
            set(KindRuleOf(info, KR_unwrap), NT_structure, {N(info.wrapper)});
        }
        // A negative value means the kind has no array form, and its four array slots stay unused.
        if (info.bodies >= 0) {
            // The list of bodies holds at least one body, so an array with no elements needs its
            // own rule, in which END_STRUCTURE_ARRAY directly follows the kind and lex_state_a.
            // Each body is followed by lex_state_a, so two elements read as body, state, body,
            // state.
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

// Writes each rule in a fixed-width code: "%" and three digits for a nonterminal, "&" and two
// digits for a token. R_simple_void becomes "%011 : &12", which expands to "simple_qualified_value
// : VOID_KEY". ExpandRuleText depends on these exact widths, so the two must change together.
std::vector<std::string> MakeRuleTexts()
{
    std::vector<std::string> texts;
    char code[16];
    for (const RuleDef& rule : Rules()) {
        std::string text;
        if (rule.lhs >= 0) {
            // The doubled percent sign yields one literal "%", and the zero padding keeps small
            // numbers three digits wide.
            std::snprintf(code, sizeof code, "%%%03d", rule.lhs);
            text = std::string(code) + " :";
            // An empty right side adds nothing, so R_list_sub_empty is just "%008 :".
            for (int symbol : rule.rhs) {
                // Symbols from kNonterminal upwards are nonterminals and have the offset removed
                // before printing; lower ones are tokens and are printed as they are.
                if (symbol >= kNonterminal) {
                    std::snprintf(code, sizeof code, " %%%03d", symbol - kNonterminal);
                } else {
                    std::snprintf(code, sizeof code, " &%02d", symbol);
                }
                text += code;
            }
        }
        // Unused rules add an empty string, which keeps the position in this list equal to the
        // rule number.
        texts.push_back(std::move(text));
    }
    return texts;
}

} // namespace

// The list is built by the first call and lives until the program ends, so references to it stay
// valid. Initialisation of a local static is thread-safe in C++, and later calls return the same
// list.
const std::vector<RuleDef>& Rules()
{
    static const std::vector<RuleDef> rules = MakeRules();
    return rules;
}

// Gives the number of right-hand symbols per rule, with state symbols included. Unused slots give
// -1, which keeps them apart from genuine empty rules such as R_list_sub_empty, whose length is 0.
const std::vector<int>& RuleLengths()
{
    static const std::vector<int> lengths = [] {
        std::vector<int> made;
        for (const RuleDef& rule : Rules()) {
            made.push_back(rule.lhs >= 0 ? static_cast<int>(rule.rhs.size()) : -1);
        }
        return made;
    }();
    return lengths;
}

// The texts come back in coded form; pass one through ExpandRuleText to get names. The first call
// also builds the rule list if nothing has asked for it yet.
const std::vector<std::string>& RuleTexts()
{
    static const std::vector<std::string> texts = MakeRuleTexts();
    return texts;
}

// Replaces the coded symbols in a text by their names and copies other characters unchanged. A
// marker with enough characters after it must be followed by digits, since std::stoi throws when
// it finds no number.
std::string ExpandRuleText(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The length test makes sure three characters follow the marker; a "%" too close to the
        // end is copied as plain text. Skipping three here and one more in the loop header passes
        // over the whole four-character code.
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
    // The limit applies to the expanded text, so a cut can fall in the middle of a name. A
    // shortened result is 247 characters long, 242 plus the five of the ending, and only shortened
    // results gain a line break here.
    if (out.size() > 242) {
        out.resize(242);
        out += " ...\n";
    }
    return out;
}

} // namespace valuereader
