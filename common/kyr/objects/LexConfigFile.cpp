#include "kyr/objects/LexConfigFile.h"

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>
#include <vector>

#include "kyr/objects/base/ClassTables.h"

namespace {

bool IsDigit(int c)
{
    return c >= '0' && c <= '9';
}

bool IsHexDigit(int c)
{
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsLetter(int c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool IsWordStart(int c)
{
    return IsLetter(c) || c == '(' || c == ')';
}

bool IsBlank(int c)
{
    return (c >= 7 && c <= 13) || c == ' ';
}

bool IsQualifierChar(int c)
{
    return c >= 0 && c != '\n' && c != '"' && c != '*' && c != ':' && c != '<' && c != '>' && c != '|';
}

// Numbers never depend on the process locale.
double TextToDouble(const std::string& text)
{
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
    return strtod_l(text.c_str(), nullptr, cLocale);
}

// Unsigned 32 bits in the base; too large clamps to the maximum.
uint32_t ToUnsigned(std::string_view digits, unsigned base)
{
    uint64_t value = 0;
    for (char ch : digits) {
        unsigned d = IsDigit(ch) ? unsigned(ch - '0') : unsigned((ch | 0x20) - 'a' + 10);
        if (d >= base) {
            break;
        }
        value = value * base + d;
        if (value > std::numeric_limits<uint32_t>::max()) {
            return std::numeric_limits<uint32_t>::max();
        }
    }
    return static_cast<uint32_t>(value);
}

// Digits read with base detection: a leading 0 makes them octal, and reading stops at
// the first digit the base lacks. Sets overflow when the value passes the limit.
uint64_t DetectedBaseValue(std::string_view digits, uint64_t limit, bool& overflow)
{
    const unsigned base = (digits.size() > 1 && digits[0] == '0') ? 8 : 10;
    uint64_t value = 0;
    overflow = false;
    for (char ch : digits) {
        const unsigned d = unsigned(ch - '0');
        if (d >= base) {
            break;
        }
        value = value * base + d;
        if (value > limit) {
            overflow = true;
            return limit;
        }
    }
    return value;
}

} // namespace

const std::unordered_map<std::string_view, int>& BuildDatKeywordTable()
{
    static const std::unordered_map<std::string_view, int> table = [] {
        static const char* const words[] = {
            "REVISION", "tree_revision", "saved_as_KYR", "saved_as_Module", "saved_as_Manager",
            "saved_as_Register", "saved_as_CalendarRegister", "saved_as_ArrayRegister", "saved_as_LogRegister",
            "saved_as_EventLogRegister", "saved_as_NumericBoundedRegister", "saved_as_EnumeratedRegister",
            "saved_as_BooleanRegister", "saved_as_AddressRegister", "classid", "parent", "name", "label",
            "comment", "descriptors", "securitylevels", "value", "time", "inputs", "outputs", "setups",
            "setupcount", "updatecount", "update_period", "state", "inputnames", "managedclass", "inputclasses",
            "start_range", "end_range", "input_type", "pre_programmed", "local_only", "local_extended",
            "extended_only", "aggregate_setup_counter", "collective_state", "capacity", "depth", "rollover",
            "position", "alarm_rollover", "calendar_value", "profile_value", "profile_names", "profile_labels",
            "activity_depth", "boundsoptions", "enumoptions", "boolnames", "booloptions", "allowedclasses",
            "void", "true", "false", "(p)", "(u)", "(s)", "(f)", "(d)", "(l)", "Event", "ArrayLogRecord",
            "LogRecord", "EventLog", "AlarmTable", "Alarm", "Schedule", "StartDate", "Calendar", "Profiles",
            "Activities", "HandleArray"};
        std::unordered_map<std::string_view, int> t(255);
        int code = TokKeywordBase;
        for (const char* word : words) {
            t.emplace(word, code++);
        }
        t.emplace("ProfileLabels", Kwprofile_labels);
        return t;
    }();
    return table;
}

xlator_scan::xlator_scan()
{
    held_.reserve(BufferSize + 1);
}

xlator_scan::~xlator_scan() = default;

int xlator_scan::GetCharacter()
{
    const int c = std::getchar();
    return c == EOF ? -1 : c;
}

int xlator_scan::AtEndOfInput()
{
    return 1;
}

void xlator_scan::ReportError(const char* format, ...)
{
    if (line_ != 0) {
        std::fprintf(stderr, "%d: ", line_);
    }
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

void xlator_scan::OutputCharacter(int c)
{
    std::putchar(c);
}

LexConfigFile::LexConfigFile(std::istream& input, std::ostream& messages)
    : input_(input.rdbuf()), messages_(messages.rdbuf())
{
}

LexConfigFile::~LexConfigFile() = default;

int LexConfigFile::GetCharacter()
{
    if (atEnd_ || !input_.good()) {
        atEnd_ = true;
        return -1;
    }
    const int c = input_.get();
    if (c == std::char_traits<char>::eof()) {
        atEnd_ = true;
        return -1;
    }
    return static_cast<unsigned char>(c);
}

void LexConfigFile::ReportError(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    std::vector<char> buffer(10000);
    const int needed = std::vsnprintf(buffer.data(), buffer.size(), format, args);
    if (needed >= 0 && size_t(needed) >= buffer.size()) {
        buffer.resize(size_t(needed) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), format, again);
    }
    va_end(again);
    va_end(args);
    if (needed >= 0) {
        messages_.write(buffer.data(), needed);
    }
    messages_ << " on line " << line_ << '\n';
    messages_.flush();
}

void LexConfigFile::OutputCharacter(int)
{
}

char* LexConfigFile::AllocateText(size_t size)
{
    return static_cast<char*>(arena_.Allocate(size));
}

char* LexConfigFile::CopyText(const char* text, size_t length)
{
    char* copy = AllocateText(length + 1);
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    ++textsCopied_;
    return copy;
}

int LexConfigFile::Peek(size_t i)
{
    if (i >= BufferSize) {
        throw Overflow();
    }
    while (held_.size() <= i) {
        const int c = GetCharacter();
        if (c < 0) {
            return -1;
        }
        held_.push_back(static_cast<char>(c));
    }
    return static_cast<unsigned char>(held_[i]);
}

void LexConfigFile::Take(size_t n)
{
    token_.assign(held_, 0, n);
    held_.erase(0, n);
    previous_ = static_cast<unsigned char>(token_.back());
}

void LexConfigFile::SetText(const std::string& text)
{
    value_.text = CopyText(text.data(), text.size());
    value_.length = static_cast<uint32_t>(text.size());
}

int LexConfigFile::ReadChar()
{
    int c;
    if (!held_.empty()) {
        c = static_cast<unsigned char>(held_[0]);
        held_.erase(0, 1);
    } else {
        c = GetCharacter();
    }
    if (c >= 0) {
        previous_ = c;
        if (c == '\n') {
            ++line_;
        }
    }
    return c;
}

int LexConfigFile::NextToken()
{
    try {
        for (;;) {
            // The line feeds of the previous token count only now.
            for (char ch : token_) {
                if (ch == '\n') {
                    ++line_;
                }
            }
            token_.clear();
            const int c = Peek(0);
            if (c < 0) {
                if (AtEndOfInput()) {
                    return TokEnd;
                }
                continue;
            }
            if (IsBlank(c)) {
                Take(1);
                continue;
            }
            if (c == '#' && previous_ == '\n') {
                size_t i = 1;
                int d;
                while ((d = Peek(i)) >= 0 && d != '\n') {
                    ++i;
                }
                if (d == '\n') {
                    Take(i + 1);
                    continue;
                }
                Take(1);
                return TokError;
            }
            return ScanToken();
        }
    } catch (const Overflow&) {
        ReportError("Token buffer overflow");
        held_.clear();
        token_.clear();
        return TokOverflow;
    }
}

int LexConfigFile::ScanToken()
{
    const int c = Peek(0);
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
        return ScanNumber(c);
    }
    if (IsWordStart(c)) {
        return ScanWord();
    }
    switch (c) {
    case '}':
    case '{':
    case '=':
    case ',':
        Take(1);
        return c;
    case '"':
        Take(1);
        return ScanQuoted();
    case '@': {
        size_t i = 1;
        while (IsQualifierChar(Peek(i))) {
            ++i;
        }
        if (i == 1) {
            Take(1);
            return TokError;
        }
        Take(i);
        SetText(token_.substr(1));
        return TokQualifier;
    }
    case '<': {
        size_t i = 1;
        while (IsDigit(Peek(i))) {
            ++i;
        }
        if (i > 1 && Peek(i) == '>') {
            Take(i + 1);
            return ScanCounted(i - 1);
        }
        Take(1);
        return TokError;
    }
    case '$':
        Take(1);
        return TokEndMarker;
    default:
        Take(1);
        return TokError;
    }
}

int LexConfigFile::ScanNumber(int c)
{
    if (c == '+' || c == '-') {
        static const char* const specials[] = {"NAN", "INF"};
        for (const char* word : specials) {
            size_t k = 0;
            while (k < 3 && Peek(1 + k) == word[k]) {
                ++k;
            }
            if (k == 3) {
                Take(4);
                value_.floating = TextToDouble(token_);
                return TokFloating;
            }
        }
    }
    if (c == '0' && Peek(1) == 'x' && IsHexDigit(Peek(2))) {
        size_t i = 3;
        while (IsHexDigit(Peek(i))) {
            ++i;
        }
        Take(i);
        value_.integer = ToUnsigned(std::string_view(token_).substr(2), 16);
        value_.negative = false;
        return TokInteger;
    }
    size_t i = (c == '+' || c == '-') ? 1 : 0;
    const size_t signLength = i;
    while (IsDigit(Peek(i))) {
        ++i;
    }
    const size_t intDigits = i - signLength;
    size_t accepted = 0;
    bool floating = false;
    if (intDigits > 0) {
        accepted = i;
    }
    if (Peek(i) == '.') {
        size_t j = i + 1;
        while (IsDigit(Peek(j))) {
            ++j;
        }
        if (j > i + 1 || intDigits > 0) {
            accepted = j;
            floating = true;
            i = j;
        }
    }
    if (accepted > 0 && (Peek(i) == 'e' || Peek(i) == 'E')) {
        size_t j = i + 1;
        if (Peek(j) == '+' || Peek(j) == '-') {
            ++j;
        }
        if (IsDigit(Peek(j))) {
            while (IsDigit(Peek(j))) {
                ++j;
            }
            accepted = j;
            floating = true;
        }
    }
    if (accepted == 0) {
        Take(1);
        return TokError;
    }
    Take(accepted);
    if (floating) {
        value_.floating = TextToDouble(token_);
        return TokFloating;
    }
    const std::string_view digits = std::string_view(token_).substr(signLength);
    value_.negative = c == '-';
    if (c == '-') {
        bool overflow = false;
        const uint64_t magnitude = DetectedBaseValue(digits, uint64_t(1) << 31, overflow);
        const int32_t value = magnitude >= (uint64_t(1) << 31) ? std::numeric_limits<int32_t>::min()
                                                               : -static_cast<int32_t>(magnitude);
        value_.integer = static_cast<uint32_t>(value);
    } else {
        value_.integer = ToUnsigned(digits, 10);
    }
    return TokInteger;
}

int LexConfigFile::ScanWord()
{
    const bool takesDigits = IsLetter(Peek(0));
    size_t i = 1;
    for (int d = Peek(i); IsWordStart(d) || (takesDigits && IsDigit(d)); d = Peek(i)) {
        ++i;
    }
    if (i == 3 && held_.compare(0, 3, "not") == 0) {
        static const char mark[] = " available";
        size_t k = 0;
        while (k < sizeof mark - 1 && Peek(3 + k) == static_cast<unsigned char>(mark[k])) {
            ++k;
        }
        if (k == sizeof mark - 1) {
            Take(3 + k);
            return TokUnavailable;
        }
    }
    Take(i);
    const auto& keywords = BuildDatKeywordTable();
    if (auto it = keywords.find(token_); it != keywords.end()) {
        return it->second;
    }
    uint32_t number = 0;
    if (ClassIdOf(token_.c_str(), &number)) {
        value_.integer = number;
        return TokClassName;
    }
    if (MethodNumberOf(token_.c_str(), &number)) {
        value_.integer = number;
        return TokMethod;
    }
    return TokError;
}

int LexConfigFile::ScanQuoted()
{
    std::string text;
    bool escaped = false;
    for (;;) {
        const int d = ReadChar();
        if (d < 0) {
            return TokError;
        }
        if (d == '"' && !escaped) {
            break;
        }
        escaped = (d == '\\') && !escaped;
        text.push_back(static_cast<char>(d));
    }
    SetText(text);
    return TokText;
}

int LexConfigFile::ScanCounted(size_t digits)
{
    bool overflow = false;
    const uint64_t count = DetectedBaseValue(std::string_view(token_).substr(1, digits),
                                             std::numeric_limits<int32_t>::max(), overflow);
    if (overflow) {
        return TokError;
    }
    std::string text;
    for (uint64_t k = 0; k < count; ++k) {
        const int d = ReadChar();
        if (d < 0) {
            return TokError;
        }
        text.push_back(static_cast<char>(d));
    }
    SetText(text);
    return TokText;
}
