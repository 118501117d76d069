/*
 * Splits a character stream into the tokens and values that the parser consumes. NextToken
 * measures every pattern at the current position, takes the longest match, consumes its text and
 * turns it into a token number plus a value, looping over text that yields no token. Characters
 * are pulled one at a time through ReadChar into a sliding buffer that At indexes relative to the
 * current position. Texts and lists handed to the parser live in two process-wide pools, so their
 * pointers hold until ParserStringList::Clear. Once an error has been raised, the scanner returns
 * -2 for every further token.
 */
#include "kyr/typescpp/ValueTextScanner.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ValueTextParser.hpp"
#include "tools/utils/ReportScanError.h"

namespace
{

// Guarded by ValueTextParseLock like every other piece of parse state.
std::vector<std::unique_ptr<char[]>> g_texts;
// Each list has its own heap allocation, so pointers given out by NewList stay valid when this
// outer vector grows.
std::vector<std::unique_ptr<std::vector<uint32_t>>> g_lists;

// A word matched with exact case. The token must be positive, because LongestMatch negates it to
// tell a keyword from a pattern number.
struct Keyword
{
    const char* text;
    int token;
};

// MatchWord walks the whole table and keeps the longest hit, so the order of entries carries no
// meaning. An entry must begin with a letter or underscore, or it is never tried.
const Keyword kKeywords[] = {
    {"ActivityListType", TOK_KW_ActivityListType},
    {"AlarmArray", TOK_KW_AlarmArray},
    {"AlarmType", TOK_KW_AlarmType},
    {"BooleanType", TOK_KW_BooleanType},
    {"CalendarDaysType", TOK_KW_CalendarDaysType},
    {"CalendarType", TOK_KW_CalendarType},
    {"Char08Array", TOK_KW_Char08Array},
    {"CharArrayType", TOK_KW_CharArrayType},
    {"ClassType", TOK_KW_ClassType},
    {"CounterType", TOK_KW_CounterType},
    {"DateType", TOK_KW_DateType},
    {"EventType", TOK_KW_EventType},
    {"ExceptionType", TOK_KW_ExceptionType},
    {"ExtendedHandleArrayType", TOK_KW_ExtendedHandleArrayType},
    {"ExtendedHandleType", TOK_KW_ExtendedHandleType},
    {"FixedPointType", TOK_KW_FixedPointType},
    {"Float32Array", TOK_KW_Float32Array},
    {"HandleArrayType", TOK_KW_HandleArrayType},
    {"HandleType", TOK_KW_HandleType},
    {"IndexType", TOK_KW_IndexType},
    {"LogArrayType", TOK_KW_LogArrayType},
    {"LogHeaderType", TOK_KW_LogHeaderType},
    {"LogRecordType", TOK_KW_LogRecordType},
    {"MethodSecurityType", TOK_KW_MethodSecurityType},
    {"MethodType", TOK_KW_MethodType},
    {"NODE", TOK_KW_NODE},
    {"NodeHandleType", TOK_KW_NodeHandleType},
    {"PICTypeContainer", TOK_KW_PICTypeContainer},
    {"PriorityType", TOK_KW_PriorityType},
    {"ProfileNamesType", TOK_KW_ProfileNamesType},
    {"ProfileTableType", TOK_KW_ProfileTableType},
    {"ProfileType", TOK_KW_ProfileType},
    {"RangeType", TOK_KW_RangeType},
    {"RealType", TOK_KW_RealType},
    {"SecurityType", TOK_KW_SecurityType},
    {"SignedArrayType", TOK_KW_SignedArrayType},
    {"SignedType", TOK_KW_SignedType},
    {"SizeType", TOK_KW_SizeType},
    {"StringArrayType", TOK_KW_StringArrayType},
    {"StringType", TOK_KW_StringType},
    {"TimeType", TOK_KW_TimeType},
    {"UnsignedArrayArrayType", TOK_KW_UnsignedArrayArrayType},
    {"UnsignedArrayType", TOK_KW_UnsignedArrayType},
    {"UnsignedType", TOK_KW_UnsignedType},
    {"WaveformType", TOK_KW_WaveformType},
    {"char16", TOK_KW_char16},
    {"char32", TOK_KW_char32},
    {"char8", TOK_KW_char8},
    {"false", TOK_KW_false},
    {"float32", TOK_KW_float32},
    {"float64", TOK_KW_float64},
    {"float80", TOK_KW_float80},
    {"int16", TOK_KW_int16},
    {"int32", TOK_KW_int32},
    {"int8", TOK_KW_int8},
    {"true", TOK_KW_true},
    {"uint16", TOK_KW_uint16},
    {"uint32", TOK_KW_uint32},
    {"uint8", TOK_KW_uint8},
    {"void", TOK_KW_void},
};

// Patterns in order of precedence; of equally long matches the lower number wins.
enum Pattern
{
    // The values index Candidates::length, and their order settles ties. A lone "0" is octal and
    // decimal at length 1, and octal wins; "1.5" before a comma is a float and a dotted word at
    // length 3, and the float wins. "1.5.2" is a dotted word, since 5 characters beat 3.
    P_HEX_LONG,
    P_HEX,
    P_OCTAL_LONG,
    P_OCTAL,
    P_LONG_DECIMAL_SUFFIXES,
    P_DECIMAL_U,
    P_LONG_DECIMAL,
    P_NEGATIVE_LONG,
    P_DECIMAL,
    P_NEGATIVE,
    P_FLOAT_LONG_EXP,
    P_FLOAT_LONG_POINT,
    P_FLOAT_EXP,
    P_FLOAT_POINT,
    P_FLOAT_SHORT_EXP,
    P_FLOAT_SHORT_POINT,
    P_DOTTED_WORD,
    P_HANDLE_AT_NODE,
    P_KEYWORD,
    P_EQUALS,
    P_PUNCTUATION,
    P_CHAR_LITERAL,
    P_WIDE_CHAR_LITERAL,
    P_STRING_LITERAL,
    P_IDENTIFIER,
    P_WHITE_SPACE,
    P_COMMENT,
    P_OTHER,
    // Sizes the length array and bounds the search loop, so it has to stay last.
    P_COUNT
};

bool IsDigit(int c)
{
    return c >= '0' && c <= '9';
}

bool IsOctal(int c)
{
    return c >= '0' && c <= '7';
}

bool IsHex(int c)
{
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsLetter(int c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Compares without case. The second argument must be a lowercase letter: for 'x' the other value
// accepted is 120 - 97 + 65 = 88, which is 'X'.
bool Is(int c, char lower)
{
    return c == lower || c == lower - 'a' + 'A';
}

// The characters of a dotted word: anything but newline and the list punctuation.
bool IsWordChar(int c)
{
    // The end marker -1 would otherwise reach the default case and count as a word character, and
    // the loop in DottedRun would never stop.
    if (c < 0) {
        return false;
    }
    switch (c) {
    case '\n':
    case '"':
    case '*':
    case ',':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '{':
    case '|':
    case '}':
        return false;
    default:
        return true;
    }
}

// Carriage return is not in this set; outside a longer match it is consumed on its own as P_OTHER,
// which also yields no token.
bool IsSkippedBlank(int c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\n';
}

// Used to find where the node text of a handle ends; unlike IsSkippedBlank it includes carriage
// return.
bool IsWhiteSpace(int c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n';
}

int DigitValue(char c)
{
    if (IsDigit(c)) {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    // Larger than any base in use, so the digit loop stops at suffixes, at '@' and at the
    // terminating zero.
    return 99;
}

// A number read as a stream reads it with the base taken from its prefix: "0x"
// hexadecimal, a leading "0" octal, else decimal; reading stops at the first character
// that is no digit of the base. The magnitude saturates above 32 bits.
uint64_t ReadMagnitude(const char* text, bool& negative)
{
    negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        ++text;
    }
    int base = 10;
    // A hexadecimal digit must follow the "0x"; without one the text is read as an octal 0 that
    // stops at the x.
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X') && IsHex(static_cast<unsigned char>(text[2]))) {
        base = 16;
        text += 2;
    } else if (text[0] == '0') {
        base = 8;
    }
    uint64_t value = 0;
    // "0x1Fu" gives 1 * 16 + 15 = 31 and stops at the u; "017" gives 1 * 8 + 7 = 15.
    for (; DigitValue(*text) < base; ++text) {
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(DigitValue(*text));
        // Clamping at 2^32 on each step keeps the next multiplication by at most 16 far inside 64
        // bits, however many digits follow, while still marking the value as too large for 32
        // bits.
        if (value > 0xFFFFFFFFull + 1) {
            value = 0xFFFFFFFFull + 1;
        }
    }
    return value;
}

// Too large a number becomes the largest 32-bit value: "4294967296" yields 4294967295.
uint32_t ReadUnsigned(const char* text)
{
    bool negative;
    const uint64_t value = ReadMagnitude(text, negative);
    return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

int32_t ReadNegative(const char* text)
{
    bool negative;
    const uint64_t value = ReadMagnitude(text, negative);
    // A magnitude of 2^31 does not fit in int32_t, so it is answered before the cast and negation.
    // Larger magnitudes end at INT32_MIN too.
    if (value >= 0x80000000ull) {
        return INT32_MIN;
    }
    return -static_cast<int32_t>(value);
}

} // namespace

// ---------------------------------------------------------------------------------------

const char* ParserStringList::Add(const char* text, size_t length)
{
    // Copies exactly length bytes and adds the terminator, so the source may be a slice from the
    // middle of a longer text. The pool owns the copy.
    std::unique_ptr<char[]> copy(new char[length + 1]);
    std::memcpy(copy.get(), text, length);
    copy[length] = 0;
    g_texts.push_back(std::move(copy));
    return g_texts.back().get();
}

// Invalidates every pointer returned by Add and NewList, so it may run only when no semantic value
// that refers to them is still needed.
void ParserStringList::Clear()
{
    g_texts.clear();
    g_lists.clear();
}

// Counts the stored texts only; lists are not included.
size_t ParserStringList::Count()
{
    return g_texts.size();
}

// The list starts empty and belongs to the pool; callers fill it but must not delete it.
std::vector<uint32_t>* ParserStringList::NewList()
{
    g_lists.push_back(std::make_unique<std::vector<uint32_t>>());
    return g_lists.back().get();
}

// ---------------------------------------------------------------------------------------

SO_scan::SO_scan() = default;
SO_scan::~SO_scan() = default;

// Any negative result, such as EOF here, is taken by At as the end of the input.
int SO_scan::ReadChar()
{
    return std::getchar();
}

bool SO_scan::IsFinished()
{
    return true;
}

void SO_scan::WriteChar(int c)
{
    std::putchar(c);
}

void SO_scan::PrintMessage(const char* format, std::va_list args)
{
    ReportScanErrorV(line_, format, args);
}

// Setting failed_ is what separates an error from a plain message: NextToken checks it first and
// from then on returns -2.
void SO_scan::ReportError(const char* format, std::va_list args)
{
    PrintMessage(format, args);
    failed_ = true;
}

void SO_scan::EchoToken()
{
    std::fwrite(token_.data(), 1, token_.size(), stdout);
}

// Prints with the current line number but leaves failed_ alone, so scanning goes on.
void SO_scan::Report(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    PrintMessage(format, args);
    va_end(args);
}

void SO_scan::Error(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    ReportError(format, args);
    va_end(args);
}

// Returns the character at an offset from the current position, or -1 at the end of input or
// beyond the token limit. It reads only as far as the offset asks, so matchers can look ahead
// freely without consuming anything.
int SO_scan::At(size_t offset)
{
    // One character past the limit is looked at, to tell a token that would go on.
    if (offset > kTokenLimit) {
        return -1;
    }
    // position_ counts from the start of the input, while buffer_ begins at base_; the difference
    // is the index of the current character.
    const size_t index = position_ - base_ + offset;
    while (buffer_.size() <= index && !atEnd_) {
        const int c = ReadChar();
        if (c < 0) {
            // Remembering the end keeps ReadChar from being called again after it has reported
            // one.
            atEnd_ = true;
        } else {
            buffer_.push_back(static_cast<char>(c));
        }
    }
    // Going through unsigned char keeps bytes above 127 positive, so none of them is mistaken for
    // -1.
    return index < buffer_.size() ? static_cast<unsigned char>(buffer_[index]) : -1;
}

// Length of the run of word characters at the offset, and whether it holds a point.
// Lines of words are long and a run is measured again at every token inside it, so
// the last run measured is kept.
size_t SO_scan::DottedRun(size_t offset, bool& hasDot)
{
    // Positions are kept absolute so that the remembered run survives the trimming of buffer_ in
    // NextToken.
    const size_t start = position_ + offset;
    // A start inside the known run has the same end, so only the length changes. A run cut short
    // by the token limit cannot mislead later calls: both callers report it through Reach, and
    // NextToken then fails.
    if (!(runValid_ && start >= runStart_ && start <= runEnd_)) {
        runStart_ = start;
        runEnd_ = start;
        runHasDot_ = false;
        for (size_t i = offset; IsWordChar(At(i)); ++i) {
            if (At(i) == '.') {
                runHasDot_ = true;
                runLastDot_ = position_ + i;
            }
            ++runEnd_;
        }
        runValid_ = true;
    }
    // Only a point at or after the start counts. For "a.b" at position 10 the last point is at 11,
    // so a start at 12 gets length 1 and no point.
    hasDot = runHasDot_ && runLastDot_ >= start;
    return runEnd_ - start;
}

// The candidate length of every pattern at the current position; 0 where it does not
// match. progress is how far the matchers looked ahead.
struct SO_scan::Candidates
{
    size_t length[P_COUNT] = {};
    // Meaningful only when length[P_KEYWORD] is not zero.
    int keywordToken = 0;
    size_t progress = 0;

    void Reach(size_t end)
    {
        if (end > progress) {
            progress = end;
        }
    }
};

// Returns the index of the first character that is not a member, or i itself when there is none.
// The member test must reject -1, or the loop would not end.
size_t SO_scan::Run(Candidates& found, size_t i, bool (*member)(int))
{
    while (member(At(i))) {
        ++i;
    }
    found.Reach(i);
    return i;
}

// Hexadecimal numbers and handles with a node.
void SO_scan::MatchHex(Candidates& found)
{
    if (At(0) != '0' || !Is(At(1), 'x')) {
        return;
    }
    const size_t end = Run(found, 2, IsHex);
    if (end == 2) {
        return;
    }
    // Each length includes the optional suffix. "0x1Flu" gives 4 for P_HEX and 6 for P_HEX_LONG,
    // so the long form wins; here the u is accepted after the l, not before it.
    found.length[P_HEX] = end + (Is(At(end), 'u') ? 1 : 0);
    if (Is(At(end), 'l')) {
        found.length[P_HEX_LONG] = end + 1 + (Is(At(end + 1), 'u') ? 1 : 0);
    }
    if (At(end) == '@') {
        bool hasDot = false;
        const size_t run = DottedRun(end + 1, hasDot);
        found.Reach(end + 1 + run);
        if (hasDot) {
            found.length[P_HANDLE_AT_NODE] = end + 1 + run;
        }
    }
}

// Octal, decimal and negative integers with their suffixes.
void SO_scan::MatchInteger(Candidates& found)
{
    const int c0 = At(0);
    if (c0 == '0') {
        // Stops at the first digit that is not octal, so "08" scores 1 here and 2 as a decimal,
        // and the decimal is chosen.
        const size_t end = Run(found, 1, IsOctal);
        found.length[P_OCTAL] = end + (Is(At(end), 'u') ? 1 : 0);
        if (Is(At(end), 'l')) {
            found.length[P_OCTAL_LONG] = end + 1 + (Is(At(end + 1), 'u') ? 1 : 0);
        }
    }
    if (IsDigit(c0)) {
        const size_t end = Run(found, 0, IsDigit);
        // Both suffix orders are accepted. For "12ul" this scores 4 against 3 for P_DECIMAL_U and
        // 2 for P_DECIMAL.
        if ((Is(At(end), 'u') && Is(At(end + 1), 'l')) || (Is(At(end), 'l') && Is(At(end + 1), 'u'))) {
            found.length[P_LONG_DECIMAL_SUFFIXES] = end + 2;
        }
        if (Is(At(end), 'u')) {
            found.length[P_DECIMAL_U] = end + 1;
        }
    }
    // A leading plus is allowed for these two patterns only; the forms with a u suffix need a
    // digit first.
    if (IsDigit(c0) || (c0 == '+' && IsDigit(At(1)))) {
        const size_t end = Run(found, c0 == '+' ? 1 : 0, IsDigit);
        found.length[P_DECIMAL] = end;
        if (Is(At(end), 'l')) {
            found.length[P_LONG_DECIMAL] = end + 1;
        }
    }
    if (c0 == '-' && IsDigit(At(1))) {
        const size_t end = Run(found, 1, IsDigit);
        found.length[P_NEGATIVE] = end;
        if (Is(At(end), 'l')) {
            found.length[P_NEGATIVE_LONG] = end + 1;
        }
    }
}

// The end of an exponent at i, or 0 when there is none.
size_t SO_scan::Exponent(Candidates& found, size_t i)
{
    if (!Is(At(i), 'e')) {
        return 0;
    }
    size_t j = i + 1;
    if (At(j) == '+' || At(j) == '-') {
        ++j;
    }
    const size_t end = Run(found, j, IsDigit);
    // At least one digit is required, so "1e+" has no exponent. Zero can stand for "none" because
    // a real exponent always ends beyond index 0.
    return end > j ? end : 0;
}

// Floating numbers: digits with an exponent, or a point with digits after it.
void SO_scan::MatchFloat(Candidates& found)
{
    // A suffixed form is one character longer than the plain one, so recording both lets the
    // longest match pick the suffix when it is present.
    auto suffixes = [&](size_t end, Pattern plain, Pattern longForm, Pattern shortForm) {
        found.length[plain] = end;
        if (Is(At(end), 'l')) {
            found.length[longForm] = end + 1;
        }
        if (Is(At(end), 'f')) {
            found.length[shortForm] = end + 1;
        }
    };
    const size_t sign = (At(0) == '+' || At(0) == '-') ? 1 : 0;
    const size_t whole = Run(found, sign, IsDigit);
    if (whole > sign) {
        if (const size_t end = Exponent(found, whole)) {
            suffixes(end, P_FLOAT_EXP, P_FLOAT_LONG_EXP, P_FLOAT_SHORT_EXP);
        }
    }
    // Digits before the point are optional but digits after it are not: ".5" matches and "5." does
    // not. In "1.5e3" the fraction ends at 3 and the exponent moves the end to 5.
    if (At(whole) == '.') {
        const size_t fraction = Run(found, whole + 1, IsDigit);
        if (fraction > whole + 1) {
            const size_t withExponent = Exponent(found, fraction);
            suffixes(withExponent != 0 ? withExponent : fraction, P_FLOAT_POINT, P_FLOAT_LONG_POINT,
                     P_FLOAT_SHORT_POINT);
        }
    }
}

// Dotted words, keywords (the longest that the text begins with) and identifiers.
void SO_scan::MatchWord(Candidates& found)
{
    bool hasDot = false;
    const size_t run = DottedRun(0, hasDot);
    found.Reach(run);
    // Blanks and parentheses are word characters too, so a run containing a point may span several
    // words up to a newline or one of the excluded marks.
    if (hasDot) {
        found.length[P_DOTTED_WORD] = run;
    }
    if (!IsLetter(At(0))) {
        return;
    }
    for (const Keyword& keyword : kKeywords) {
        const size_t n = std::strlen(keyword.text);
        if (n <= found.length[P_KEYWORD]) {
            continue;
        }
        size_t i = 0;
        while (i < n && At(i) == static_cast<unsigned char>(keyword.text[i])) {
            ++i;
        }
        // A keyword matches as a prefix, whatever follows it. In "uint32x" the keyword scores 6
        // and the identifier "uint" 4, so the keyword is taken and "x" is left; in "trueish" the
        // identifier's 7 beats the keyword's 4.
        if (i == n) {
            found.length[P_KEYWORD] = n;
            found.keywordToken = keyword.token;
        }
    }
    // Identifiers hold letters and underscores only; a digit ends them.
    found.length[P_IDENTIFIER] = Run(found, 0, IsLetter);
}

// The length of a character literal at i, or 0.
size_t SO_scan::CharLiteral(size_t i)
{
    if (At(i) != '\'') {
        return 0;
    }
    const int c1 = At(i + 1);
    // Any character may follow the backslash, including a quote, so this form is tested before the
    // plain one, which refuses a backslash.
    if (c1 == '\\' && At(i + 2) >= 0 && At(i + 3) == '\'') {
        return 4;
    }
    if (c1 >= 0 && c1 != '\\' && c1 != '\'' && At(i + 2) == '\'') {
        return 3;
    }
    return 0;
}

// Character literals, plain and wide, and string literals.
void SO_scan::MatchLiteral(Candidates& found)
{
    found.length[P_CHAR_LITERAL] = CharLiteral(0);
    if (At(0) == 'L') {
        // The literal's own length is measured from the quote, so the L adds one: L'a' scores 4.
        if (const size_t n = CharLiteral(1)) {
            found.length[P_WIDE_CHAR_LITERAL] = n + 1;
        }
    }
    if (At(0) != '"') {
        return;
    }
    size_t i = 1;
    for (;;) {
        const int c = At(i);
        if (c < 0) {
            break;
        }
        if (c == '"') {
            found.length[P_STRING_LITERAL] = i + 1;
            break;
        }
        if (c == '\\') {
            // Counting the backslash matters at the token limit: it pushes progress past the limit
            // so that NextToken reports the overflow.
            if (At(i + 1) < 0) {
                ++i;
                break;
            }
            // Stepping over the escaped character keeps an escaped quote from closing the string.
            // Escapes are skipped here, not decoded.
            i += 2;
        } else {
            ++i;
        }
    }
    // Recorded even when no closing quote was found, so an overlong string raises the overflow
    // error. A shorter unclosed one scores nothing, and its opening quote is consumed alone.
    found.Reach(i);
}

// Punctuation, white space and comments.
void SO_scan::MatchSeparator(Candidates& found)
{
    const int c0 = At(0);
    if (c0 == '=') {
        found.length[P_EQUALS] = 1;
    }
    if (c0 == '{' || c0 == '}' || c0 == '(' || c0 == ')') {
        found.length[P_PUNCTUATION] = 1;
    }
    if (IsSkippedBlank(c0)) {
        found.length[P_WHITE_SPACE] = Run(found, 0, IsSkippedBlank);
    }
    if (c0 == '#') {
        size_t i = 1;
        while (At(i) >= 0 && At(i) != '\n') {
            ++i;
        }
        found.Reach(i);
        // A comment needs its newline. At the end of input without one, just the '#' is dropped
        // and the words after it are scanned as tokens.
        if (At(i) == '\n') {
            found.length[P_COMMENT] = i + 1;
        }
    }
}

SO_scan::Match SO_scan::LongestMatch(size_t& progress)
{
    Candidates found;
    MatchHex(found);
    MatchInteger(found);
    MatchFloat(found);
    MatchWord(found);
    MatchLiteral(found);
    MatchSeparator(found);
    // Guarantees a match of at least one character, so NextToken advances on any input.
    found.length[P_OTHER] = 1;
    progress = found.progress;

    Match best{P_OTHER, 1};
    size_t bestLength = 0;
    for (int p = 0; p < P_COUNT; ++p) {
        // The strict comparison keeps the first of equally long matches, which gives the enum
        // order its meaning.
        if (found.length[p] > bestLength) {
            bestLength = found.length[p];
            best = {p, found.length[p]};
        }
    }
    if (best.pattern == P_KEYWORD) {
        // Pattern numbers are zero or more, so a negative value can carry the keyword's token
        // through the same field.
        best.pattern = -found.keywordToken;
    }
    return best;
}

// Returns the next token with its value in record, 0 at the end of input, or -2 after an error.
// The record is reset for each match, so a token without a value never shows one from an earlier
// token.
int SO_scan::NextToken(ValueTextSemantic& record)
{
    for (;;) {
        record = ValueTextSemantic{};
        if (failed_) {
            return -2;
        }
        if (At(0) < 0) {
            return 0;
        }
        size_t progress = 0;
        const Match match = LongestMatch(progress);
        // Tested before anything is consumed, and on the lookahead rather than the chosen length:
        // a pattern that ran past the limit fails the scan even if a shorter match exists.
        if (progress > kTokenLimit) {
            Error("Token buffer overflow");
            return -2;
        }
        const size_t offset = position_ - base_;
        token_.assign(buffer_, offset, match.length);
        for (char c : token_) {
            if (c == '\n') {
                ++line_;
            }
        }
        position_ += match.length;
        // Consumed text is dropped only after more than 65536 characters, so the remainder is not
        // moved for every token. base_ has to change together with the erase, or At would index
        // the wrong characters; token_ is a copy and is unaffected.
        if (position_ - base_ > 65536) {
            buffer_.erase(0, position_ - base_);
            base_ = position_;
        }
        if (match.pattern < 0) {
            const int token = -match.pattern;
            // TOK_KW_false needs no case, since the reset has already left its value at zero.
            if (token == TOK_KW_true) {
                record.u = 1;
            }
            return token;
        }
        const int token = MakeToken(match.pattern, record);
        // Zero from MakeToken means skipped text and restarts the loop; the end of input is
        // recognised by At alone.
        if (token != 0) {
            return token;
        }
    }
}

// The token of a pattern with its value, or 0 for skipped text.
int SO_scan::MakeToken(int pattern, ValueTextSemantic& record)
{
    const char* text = token_.c_str();
    const size_t n = token_.size();
    switch (pattern) {
    case P_HEX_LONG:
        record.u = ReadUnsigned(text);
        return TOK_HEX_LONG;
    case P_HEX:
        record.u = ReadUnsigned(text);
        return TOK_HEX;
    case P_OCTAL_LONG:
        record.u = ReadUnsigned(text);
        return TOK_OCTAL_LONG;
    case P_OCTAL:
        record.u = ReadUnsigned(text);
        return TOK_OCTAL;
    case P_LONG_DECIMAL_SUFFIXES:
    case P_LONG_DECIMAL:
        record.u = ReadUnsigned(text);
        return TOK_LONG_DECIMAL;
    case P_DECIMAL_U:
    case P_DECIMAL:
        record.u = ReadUnsigned(text);
        return TOK_DECIMAL;
    case P_NEGATIVE_LONG:
        record.l = ReadNegative(text);
        return TOK_NEGATIVE_LONG;
    case P_NEGATIVE:
        record.l = ReadNegative(text);
        return TOK_NEGATIVE;
    case P_FLOAT_LONG_EXP:
    case P_FLOAT_LONG_POINT:
        // strtod stops by itself at the l or f suffix, so the token text needs no trimming.
        record.d = std::strtod(text, nullptr);
        return TOK_FLOAT_LONG;
    case P_FLOAT_EXP:
    case P_FLOAT_POINT:
        record.d = std::strtod(text, nullptr);
        return TOK_FLOAT;
    case P_FLOAT_SHORT_EXP:
    case P_FLOAT_SHORT_POINT:
        record.d = std::strtod(text, nullptr);
        return TOK_FLOAT_SHORT;
    case P_DOTTED_WORD:
        record.s = ParserStringList::Add(text, n);
        return TOK_DOTTED_WORD;
    case P_HANDLE_AT_NODE: {
        record.u = ReadUnsigned(text);
        // The pattern guarantees an '@', so the search cannot fail. ReadUnsigned has stopped at
        // that same character.
        const char* node = std::strchr(text, '@') + 1;
        size_t length = 0;
        // The matched run may contain blanks; the node ends at the first one, and the rest of the
        // match is consumed along with it.
        while (node[length] != 0 && !IsWhiteSpace(static_cast<unsigned char>(node[length]))) {
            ++length;
        }
        record.s = ParserStringList::Add(node, length);
        return TOK_HANDLE_AT_NODE;
    }
    case P_EQUALS:
        return TOK_EQUALS;
    case P_PUNCTUATION:
        // Punctuation uses its own character code as the token number.
        return static_cast<unsigned char>(text[0]);
    case P_CHAR_LITERAL:
        // Drops the two quotes. An escaped literal keeps its backslash, so '\n' is stored as two
        // characters.
        record.s = ParserStringList::Add(text + 1, n - 2);
        return TOK_CHAR_LITERAL;
    case P_WIDE_CHAR_LITERAL:
        record.s = ParserStringList::Add(text + 2, n - 3);
        return TOK_WIDE_CHAR_LITERAL;
    case P_STRING_LITERAL:
        // An empty literal stores nothing in the pool and leaves record.s as the reset left it.
        if (n > 2) {
            record.s = ParserStringList::Add(text + 1, n - 2);
        }
        return TOK_STRING_LITERAL;
    case P_IDENTIFIER:
        record.s = ParserStringList::Add(text, n);
        return TOK_IDENTIFIER;
    default:
        return 0;
    }
}

// ---------------------------------------------------------------------------------------

int stringobj_scanner::ReadChar()
{
    // The pointer stays on the terminator, so repeated calls keep reporting the end instead of
    // running past the text.
    if (*text_ == 0) {
        return -1;
    }
    return static_cast<unsigned char>(*text_++);
}
