/* The grammar of value texts. Default reductions and the fixed 150-entry stacks are
   part of the observable behaviour: the result is recorded when `text` is reduced,
   before the end of the input is tested. */

%require "3.2"
%define api.prefix {valtext_}
%define api.token.prefix {TOK_}
%define api.value.type {ValueTextSemantic}
%define lr.type lalr
%expect 0

%code requires {
#include "kyr/typescpp/ValueTextScanner.h"
}

%code {
#include <string_view>

#include "kyr/typescpp/ValueTextParse.h"

#define YYINITDEPTH 150
#define YYMAXDEPTH 150

int valtext_lex(void);
void valtext_error(const char* message);

using namespace valuetext;
}

%token HEX_LONG HEX OCTAL_LONG OCTAL LONG_DECIMAL DECIMAL NEGATIVE_LONG NEGATIVE
%token FLOAT_LONG FLOAT FLOAT_SHORT DOTTED_WORD HANDLE_AT_NODE EQUALS
%token CHAR_LITERAL WIDE_CHAR_LITERAL STRING_LITERAL IDENTIFIER
%token KW_ActivityListType "ActivityListType"
%token KW_AlarmArray "AlarmArray"
%token KW_AlarmType "AlarmType"
%token KW_BooleanType "BooleanType"
%token KW_CalendarDaysType "CalendarDaysType"
%token KW_CalendarType "CalendarType"
%token KW_Char08Array "Char08Array"
%token KW_CharArrayType "CharArrayType"
%token KW_ClassType "ClassType"
%token KW_CounterType "CounterType"
%token KW_DateType "DateType"
%token KW_EventType "EventType"
%token KW_ExceptionType "ExceptionType"
%token KW_ExtendedHandleArrayType "ExtendedHandleArrayType"
%token KW_ExtendedHandleType "ExtendedHandleType"
%token KW_FixedPointType "FixedPointType"
%token KW_Float32Array "Float32Array"
%token KW_HandleArrayType "HandleArrayType"
%token KW_HandleType "HandleType"
%token KW_IndexType "IndexType"
%token KW_LogArrayType "LogArrayType"
%token KW_LogHeaderType "LogHeaderType"
%token KW_LogRecordType "LogRecordType"
%token KW_MethodSecurityType "MethodSecurityType"
%token KW_MethodType "MethodType"
%token KW_NODE "NODE"
%token KW_NodeHandleType "NodeHandleType"
%token KW_PICTypeContainer "PICTypeContainer"
%token KW_PriorityType "PriorityType"
%token KW_ProfileNamesType "ProfileNamesType"
%token KW_ProfileTableType "ProfileTableType"
%token KW_ProfileType "ProfileType"
%token KW_RangeType "RangeType"
%token KW_RealType "RealType"
%token KW_SecurityType "SecurityType"
%token KW_SignedArrayType "SignedArrayType"
%token KW_SignedType "SignedType"
%token KW_SizeType "SizeType"
%token KW_StringArrayType "StringArrayType"
%token KW_StringType "StringType"
%token KW_TimeType "TimeType"
%token KW_UnsignedArrayArrayType "UnsignedArrayArrayType"
%token KW_UnsignedArrayType "UnsignedArrayType"
%token KW_UnsignedType "UnsignedType"
%token KW_WaveformType "WaveformType"
%token KW_char16 "char16"
%token KW_char32 "char32"
%token KW_char8 "char8"
%token KW_false "false"
%token KW_float32 "float32"
%token KW_float64 "float64"
%token KW_float80 "float80"
%token KW_int16 "int16"
%token KW_int32 "int32"
%token KW_int8 "int8"
%token KW_true "true"
%token KW_uint16 "uint16"
%token KW_uint32 "uint32"
%token KW_uint8 "uint8"
%token KW_void "void"

%start text

%%

text
    : statement { SetResult($1.value); }
    | value { SetResult($1.value); }
    ;

statement
    : statement_handle method value { $$.value = MakeStatement($1.u, $2.u, $3.value); }
    | statement_handle method '{' value_list '}' { $$.value = MakeStatement($1.u, $2.u, $4.container); }
    ;

statement_handle
    : unsigned_value
    ;

method
    : unsigned_value
    | signed_value
        {
            if ($1.l <= 0) {
                InvalidMethod();
                YYABORT;
            }
            $$.u = static_cast<uint32_t>($1.l);
        }
    | IDENTIFIER
        {
            if (!LookUpMethod($1.s, $$.u)) {
                InvalidMethod();
                YYABORT;
            }
        }
    ;

value_list
    : value { $$.container = NewContainer(); $$.container->Append($1.value); }
    | value_list value { $1.container->Append($2.value); $$.container = $1.container; }
    ;

value
    : unsigned_value
    | signed_value
    | float32_value
    | float64_value
    | float80_value
    | fixed_point_value
    | char_value
    | boolean_value
    | void_value
    | string_value
    | string_array
    | profile_names
    | unsigned_array
    | unsigned_array_array
    | signed_array
    | float32_array
    | profile_table
    | calendar_days
    | activity_list
    | handle_array
    | extended_handle_value
    | extended_handle_array
    | time_form
    | size_value
    | class_value
    | counter_form
    | index_form
    | method_number_form
    | priority_form
    | security_form
    | node_handle_form
    | handle_form
    | range_value
    | date_value
    | calendar_value
    | profile_value
    | container_value
    | method_security_value
    | log_record_value
    | log_array
    | alarm_value
    | alarm_array
    | exception_value
    | event_value
    | waveform_value
    ;

unsigned_literal
    : OCTAL_LONG
    | OCTAL
    | DECIMAL
    | LONG_DECIMAL
    | HEX
    | HEX_LONG
    ;

negative_literal
    : NEGATIVE
    | NEGATIVE_LONG
    ;

number
    : FLOAT_LONG
    | FLOAT
    | FLOAT_SHORT
    | CHAR_LITERAL { $$.d = CharacterOf($1.s); }
    | negative_literal { $$.d = $1.l; }
    | unsigned_literal { $$.d = $1.u; }
    | "true" { $$.d = 1.0; }
    | "false" { $$.d = 0.0; }
    ;

unsigned_value
    : unsigned_literal { $$.value = Unsigned($1.u); }
    | '(' "uint32" ')' number { $$.u = PICFloatToU32($4.d); $$.value = Unsigned($$.u); }
    | '(' "uint16" ')' number { $$.u = PICFloatToU32($4.d); $$.value = Unsigned($$.u); }
    | '(' "uint8" ')' number { $$.u = PICFloatToU32($4.d); $$.value = Unsigned($$.u); }
    | "UnsignedType" '{' unsigned_literal '}' { $$.u = $3.u; $$.value = Unsigned($3.u); }
    ;

signed_value
    : negative_literal { $$.value = Signed($1.l); }
    | '(' "int32" ')' number { $$.l = PICFloatToS32($4.d); $$.value = Signed($$.l); }
    | '(' "int16" ')' number { $$.l = PICFloatToS32($4.d); $$.value = Signed($$.l); }
    | '(' "int8" ')' number { $$.l = PICFloatToS32($4.d); $$.value = Signed($$.l); }
    | "SignedType" '{' negative_literal '}' { $$.l = $3.l; $$.value = Signed($3.l); }
    ;

float32_value
    : FLOAT_SHORT { $$.value = Float32($1.d); }
    | '(' "float32" ')' number { $$.value = Float32($4.d); }
    ;

float64_value
    : FLOAT { $$.value = Float64($1.d); }
    | '(' "float64" ')' number { $$.value = Float64($4.d); }
    ;

float80_value
    : FLOAT_LONG { $$.value = Float64($1.d); }
    | '(' "float80" ')' number { $$.value = Float64($4.d); }
    ;

fixed_point_value
    : '(' "FixedPointType" ')' number { $$.value = FixedPointValue($4.d); }
    ;

char_value
    : CHAR_LITERAL { $$.value = Character(static_cast<uint32_t>(static_cast<int32_t>(CharacterOf($1.s)))); }
    | '(' "char8" ')' number { $$.value = Character(LowByteOf($4.d)); }
    | '(' "char16" ')' number { $$.value = Character(LowByteOf($4.d)); }
    | '(' "char32" ')' number { $$.value = Character(LowByteOf($4.d)); }
    ;

boolean_value
    : "true" { $$.value = Boolean(1); }
    | "false" { $$.value = Boolean(0); }
    | "BooleanType" '{' unsigned_literal '}' { $$.value = Boolean($3.u); }
    | "BooleanType" '{' negative_literal '}' { $$.value = Boolean(static_cast<uint32_t>($3.l)); }
    ;

void_value
    : "void" { $$.value = Void(); }
    ;

string_value
    : STRING_LITERAL { $$.value = String($1.s); }
    | "StringType" '{' STRING_LITERAL '}' { $$.s = $3.s; $$.value = String($3.s); }
    | "CharArrayType" '{' STRING_LITERAL '}' { $$.s = $3.s; $$.value = String($3.s); }
    | "Char08Array" '{' STRING_LITERAL '}' { $$.s = $3.s; $$.value = String($3.s); }
    ;

string_list
    : string_value { $$.value = NewStringArray(); AppendString($$.value, $1.value); }
    | string_list string_value { AppendString($1.value, $2.value); $$.value = $1.value; }
    ;

string_array
    : "StringArrayType" '{' string_list '}' { $$.value = $3.value; }
    | "StringArrayType" '{' '}' { $$.value = NewStringArray(); }
    ;

profile_names
    : "ProfileNamesType" '{' string_list '}' { $$.value = $3.value; }
    ;

unsigned_list
    : unsigned_value { $$.list = ParserStringList::NewList(); $$.list->push_back($1.u); }
    | unsigned_list unsigned_value { $1.list->push_back($2.u); $$.list = $1.list; }
    ;

unsigned_array
    : "UnsignedArrayType" '{' unsigned_list '}' { $$.value = UnsignedArray($3.list); }
    | "UnsignedArrayType" '{' '}' { $$.value = UnsignedArray(nullptr); }
    ;

profile_table
    : "ProfileTableType" '{' unsigned_list '}' { $$.value = UnsignedArray($3.list); }
    ;

calendar_days
    : "CalendarDaysType" '{' unsigned_list '}' { $$.value = UnsignedArray($3.list); }
    ;

activity_list
    : "ActivityListType" '{' unsigned_list '}' { $$.value = UnsignedArray($3.list); }
    | "ActivityListType" '{' '}' { $$.value = UnsignedArray(nullptr); }
    ;

unsigned_array_array
    : "UnsignedArrayArrayType" '{' unsigned_array_list '}' { $$.value = $3.value; }
    | "UnsignedArrayArrayType" '{' '}' { $$.value = NewUnsignedArrayArray(); }
    ;

unsigned_array_list
    : unsigned_array { $$.value = NewUnsignedArrayArray(); AppendUnsignedArray($$.value, $1.value); }
    | unsigned_array_list unsigned_array { AppendUnsignedArray($1.value, $2.value); $$.value = $1.value; }
    ;

signed_element
    : unsigned_literal { $$.l = static_cast<int32_t>($1.u); }
    | negative_literal
    ;

signed_list
    : signed_element { $$.list = ParserStringList::NewList(); $$.list->push_back(static_cast<uint32_t>($1.l)); }
    | signed_list signed_element { $1.list->push_back(static_cast<uint32_t>($2.l)); $$.list = $1.list; }
    ;

signed_array
    : "SignedArrayType" '{' signed_list '}' { $$.value = SignedArray($3.list); }
    | "SignedArrayType" '{' '}' { $$.value = SignedArray(nullptr); }
    ;

plain_number
    : number
    ;

float_list
    : plain_number { $$.list = ParserStringList::NewList(); $$.list->push_back(FloatBits($1.d)); }
    | float_list plain_number { $1.list->push_back(FloatBits($2.d)); $$.list = $1.list; }
    ;

float32_array
    : "Float32Array" '{' float_list '}' { $$.value = FloatArray($3.list); }
    | "Float32Array" '{' '}' { $$.value = FloatArray(nullptr); }
    ;

time_form
    : "TimeType" '{' plain_number '}' { $$.value = Float64($3.d); }
    ;

time_value
    : plain_number { $$.value = Float64($1.d); }
    | time_form
    ;

size_value
    : "SizeType" '{' unsigned_value '}' { $$ = $3; }
    ;

class_value
    : "ClassType" '{' unsigned_value '}' { $$ = $3; }
    ;

counter_form
    : "CounterType" '{' unsigned_value '}' { $$ = $3; }
    ;

index_form
    : "IndexType" '{' unsigned_value '}' { $$ = $3; }
    ;

method_number_form
    : "MethodType" '{' unsigned_value '}' { $$ = $3; }
    ;

priority_form
    : "PriorityType" '{' unsigned_value '}' { $$ = $3; }
    ;

security_form
    : "SecurityType" '{' unsigned_value '}' { $$ = $3; }
    ;

counter_ref
    : unsigned_value
    | counter_form
    ;

index_ref
    : unsigned_value
    | index_form
    ;

method_ref
    : unsigned_value
    | method_number_form
    ;

priority_ref
    : unsigned_value
    | priority_form
    ;

security_ref
    : security_form
    /* A bare number builds its UnsignedType as the SecurityType form does: an absent
       member would be dereferenced by the structure's writer and comparison. */
    | unsigned_literal { $$.value = Unsigned($1.u); }
    ;

node_handle_form
    : "NodeHandleType" '{' unsigned_value '}' { $$ = $3; $$.s = nullptr; }
    | "NodeHandleType" '{' string_value '}' { $$ = $3; }
    ;

node_ref
    : unsigned_value { $$.s = nullptr; }
    | string_value
    | node_handle_form
    ;

extended_handle_value
    : "ExtendedHandleType" '{' unsigned_value '}' { $$.value = ExtendedHandle($3.u, nullptr); }
    | "ExtendedHandleType" '{' unsigned_value STRING_LITERAL '}' { $$.value = ExtendedHandle($3.u, $4.s); }
    | "ExtendedHandleType" '{' node_ref unsigned_value '}' { $$.value = ExtendedHandle($4.u, $3.s); }
    | HANDLE_AT_NODE { $$.value = ExtendedHandle($1.u, $1.s); }
    ;

handle_ref
    : extended_handle_value
    | unsigned_value
    | handle_form
    ;

handle_form
    : "HandleType" '{' extended_handle_value '}' { $$ = $3; }
    | "HandleType" '{' unsigned_value '}' { $$ = $3; }
    ;

extended_handle_element
    : unsigned_literal { $$.value = ExtendedHandle($1.u, nullptr); }
    | extended_handle_value
    ;

extended_handle_list
    : extended_handle_element { $$.value = NewHandleArray(); AppendStructure($$.value, $1.value); }
    | extended_handle_list extended_handle_element { AppendStructure($1.value, $2.value); $$.value = $1.value; }
    ;

extended_handle_array
    : "ExtendedHandleArrayType" '{' extended_handle_list '}' { $$.value = $3.value; }
    | "ExtendedHandleArrayType" '{' '}' { $$.value = NewHandleArray(); }
    ;

handle_array
    : "HandleArrayType" '{' '}' { $$.value = UnsignedArray(nullptr); }
    | "HandleArrayType" '{' unsigned_array '}' { $$ = $3; }
    | "HandleArrayType" '{' extended_handle_array '}' { $$ = $3; }
    ;

range_value
    : "RangeType" '{' unsigned_value unsigned_value '}' { $$.value = Range($3.u, $4.u); }
    ;

date_value
    : "DateType" '{' unsigned_value unsigned_value unsigned_value '}' { $$.value = Date($3.value, $4.value, $5.value); }
    ;

calendar_days_ref
    : unsigned_array
    | calendar_days
    ;

calendar_value
    : "CalendarType" '{' date_value calendar_days_ref '}' { $$.value = Calendar($3.value, $4.value); }
    ;

profile_table_ref
    : profile_table
    | unsigned_array
    ;

activity_ref
    : activity_list
    | unsigned_array
    ;

profile_value
    : "ProfileType" '{' profile_table_ref activity_ref '}' { $$.value = Profile($3.value, $4.value); }
    ;

container_value
    : "PICTypeContainer" '{' value_list '}' { $$.value = $3.container; }
    | "PICTypeContainer" '{' '}' { $$.value = NewContainer(); }
    ;

method_security_value
    : "MethodSecurityType" '{' method_ref security_ref '}' { $$.value = MethodSecurity($3.value, $4.value); }
    ;

log_record_value
    : "LogRecordType" '{' index_ref time_value value_list '}' { $$.value = LogRecord($3.value, $4.value, $5.container); }
    ;

log_record_list
    : log_record_value { $$.value = NewLogArray(); AppendStructure($$.value, $1.value); }
    | log_record_list log_record_value { AppendStructure($1.value, $2.value); $$.value = $1.value; }
    ;

log_array
    : "LogArrayType" '{' log_record_list '}' { $$.value = $3.value; }
    | "LogArrayType" '{' '}' { $$.value = NewLogArray(); }
    ;

alarm_value
    : "AlarmType" '{' handle_ref counter_ref priority_ref unsigned_value '}' { $$.value = Alarm($3.value, $4.value, $5.value, $6.value); }
    | "AlarmType" '{' handle_ref counter_ref priority_ref '}' { $$.value = Alarm($3.value, $4.value, $5.value, nullptr); }
    ;

alarm_list
    : alarm_value { $$.value = NewAlarmArray(); AppendStructure($$.value, $1.value); }
    | alarm_list alarm_value { AppendStructure($1.value, $2.value); $$.value = $1.value; }
    ;

alarm_array
    : "AlarmArray" '{' alarm_list '}' { $$.value = $3.value; }
    | "AlarmArray" '{' '}' { $$.value = NewAlarmArray(); }
    ;

exception_text
    : %empty { $$.value = nullptr; }
    | string_value
    ;

exception_value
    : "ExceptionType" '{' unsigned_value value exception_text '}' { $$.value = Exception($3.value, $4.value, $5.value); }
    ;

event_value
    : "EventType" '{' priority_ref unsigned_value handle_ref value handle_ref value '}'
        { $$.value = Event($3.value, $4.value, $5.value, $6.value, $7.value, $8.value); }
    ;

waveform_value
    : "WaveformType" '{' number number number number signed_array '}'
        { $$.value = Waveform($3.d, $4.d, $5.d, $6.d, $7.value); }
    ;

%%

int valtext_lex(void)
{
    const int token = CurrentScanner()->NextToken(valtext_lval);
    // A failed scanner ends the parse without a syntax error report.
    return token == -2 ? TOK_VALTEXT_error : token;
}

void valtext_error(const char* message)
{
    // Bison's own text for a full stack.
    if (std::string_view(message) == "memory exhausted") {
        CurrentScanner()->Report("Parser stack overflow");
    } else {
        CurrentScanner()->Report("Syntax error");
    }
}
