/*
 * Splits a character stream into tokens: numbers, words, quoted and counted texts, qualifiers and
 * single signs. NextToken skips blanks and comment lines, then ScanToken picks a scanner by the
 * first character; that scanner moves cursor_ through buffer_, leaves any value in value_ and
 * returns the token's code. Words are looked up in one shared table of keywords, class names and
 * method names. Seekable input is read whole by the constructor, other input piecemeal through
 * More, and the destructor sets a seekable stream back to just behind the last character consumed.
 * line_ and previous_ carry over from token to token, so each path that moves cursor_ has to keep
 * them right.
 */
#include "kyr/objects/LexConfigFile.h"

#include <algorithm>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>
#include <vector>

#include "kyr/base/ClassTables.h"

namespace
{

// Takes an int so that the -1 for the end of input can be passed in and fails the test.
bool IsDigit(int c)
{
    return c >= '0' && c <= '9';
}

bool IsHexDigit(int c)
{
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Plain ASCII ranges rather than isalpha, whose answer would change with the locale.
bool IsLetter(int c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// Parentheses count as word characters so that entries such as "(p)" are found in the word table
// whole.
bool IsWordStart(int c)
{
    return IsLetter(c) || c == '(' || c == ')';
}

// Codes 7 to 13 take in bell and backspace, which isspace would not, besides tab, line feed and
// carriage return.
bool IsBlank(int c)
{
    return (c >= 7 && c <= 13) || c == ' ';
}

// The test for c >= 0 is needed: the others would let the -1 of the end of input through, and a
// span would not stop there. Blanks, commas, braces and equals signs all belong to a qualifier.
bool IsQualifierChar(int c)
{
    return c >= 0 && c != '\n' && c != '"' && c != '*' && c != ':' && c != '<' && c != '>' && c != '|';
}

// Numbers never depend on the process locale.
double TextToDouble(std::string_view text)
{
    // Made once and kept for the life of the process. Under a locale with a decimal comma, plain
    // strtod would read "1.5" as 1.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
    // The view points into a larger buffer and has no terminator, which strtod_l needs, so the
    // digits are copied and closed here.
    char digits[xlator_scan::BufferSize + 1];
    const size_t n = std::min(text.size(), xlator_scan::BufferSize);
    std::memcpy(digits, text.data(), n);
    digits[n] = '\0';
    return strtod_l(digits, nullptr, cLocale);
}

// Unsigned 32 bits in the base; too large clamps to the maximum.
uint32_t ToUnsigned(std::string_view digits, unsigned base)
{
    uint64_t value = 0;
    for (char ch : digits) {
        // Setting bit 0x20 turns an upper-case letter into its lower-case one, so both 'A' and 'a'
        // give 10.
        unsigned d = IsDigit(ch) ? unsigned(ch - '0') : unsigned((ch | 0x20) - 'a' + 10);
        if (d >= base) {
            break;
        }
        value = value * base + d;
        // Checked after each digit, so the value going into the next multiplication fits 32 bits
        // and the 64-bit sum cannot wrap. "4294967296" gives 4294967295.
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
    // "017" is read in base 8 and gives 15; "08" stops at the 8 and gives 0. A lone "0" stays
    // decimal, with the same result.
    const unsigned base = (digits.size() > 1 && digits[0] == '0') ? 8 : 10;
    uint64_t value = 0;
    overflow = false;
    for (char ch : digits) {
        const unsigned d = unsigned(ch - '0');
        if (d >= base) {
            break;
        }
        value = value * base + d;
        // Stopping at the first excess keeps the product within 64 bits for the limits used here,
        // 2^31 and 2^31 - 1. The limit itself is still accepted.
        if (value > limit) {
            overflow = true;
            return limit;
        }
    }
    return value;
}

// Every word the scanner knows: keywords first, then class names, then method names,
// each word with the code of its first entry. Open addressing over a cheap hash, as
// every word of a tree passes through it.
class WordTable
{
public:
    // A slot with token 0 is free, so no word may be added with code 0. The word is a view and not
    // a copy: the text behind it must live as long as the table. number holds the class id or
    // method number, and 0 for a keyword.
    struct Entry
    {
        std::string_view word;
        int token = 0;
        uint32_t number = 0;
    };

    WordTable()
    {
        // The map's own order does not matter, as its words are distinct. What matters is that
        // this loop runs before the next two, since Add passes over a word that is already there.
        for (const auto& [word, code] : BuildDatKeywordTable()) {
            Add(word, code, 0);
        }
        for (const ClassNameRow& row : ClassNameTable) {
            if (row.name != nullptr) {
                Add(row.name, TokClassName, row.classId);
            }
        }
        for (const MethodNameRow& row : MethodNameTable) {
            if (row.name != nullptr) {
                Add(row.name, TokMethod, row.methodNumber);
            }
        }
    }

    const Entry* Find(std::string_view word) const noexcept
    {
        // Probes slot after slot, wrapping from 1023 to 0, until the word or a free slot turns up.
        // A full table would make the search for an unknown word endless, so the words must stay
        // below kSlots in number.
        for (size_t i = Hash(word) & kMask;; i = (i + 1) & kMask) {
            const Entry& e = entries_[i];
            if (e.token == 0) {
                return nullptr;
            }
            if (e.word.size() == word.size() && std::memcmp(e.word.data(), word.data(), word.size()) == 0) {
                return &e;
            }
        }
    }

private:
    // Must be a power of two for kMask to work as a wrap, and must match the shift in Hash.
    static constexpr size_t kSlots = 1024;
    static constexpr size_t kMask = kSlots - 1;

    // The length and three characters tell the table's words well enough apart.
    static size_t Hash(std::string_view word) noexcept
    {
        if (word.empty()) {
            return 0;
        }
        const auto at = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(word[i])); };
        const uint32_t h = static_cast<uint32_t>(word.size()) ^ (at(0) << 7) ^ (at(word.size() / 2) << 14) ^
                           (at(word.size() - 1) << 21);
        // The multiplication carries the differences into the high bits; shifting a 32-bit product
        // by 22 leaves the top ten, a slot from 0 to 1023. Changing kSlots means changing this
        // shift.
        return (h * 0x9E3779B1u) >> 22;
    }

    void Add(std::string_view word, int token, uint32_t number)
    {
        // The first entry of a word wins: a class or method named like a keyword is still scanned
        // as the keyword.
        if (Find(word) == nullptr) {
            size_t i = Hash(word) & kMask;
            while (entries_[i].token != 0) {
                i = (i + 1) & kMask;
            }
            entries_[i] = Entry{word, token, number};
        }
    }

    Entry entries_[kSlots];
};

const WordTable& Words()
{
    // Built at the first call and never deleted, so it stays usable while other static objects are
    // destroyed at exit.
    static const WordTable* const table = new WordTable();
    return *table;
}

} // namespace

// A word's code is TokKeywordBase plus its position in the list: "REVISION" gets the base itself,
// "tree_revision" the base plus 1. Putting a word in or moving one shifts the codes of those
// behind it, so the list must stay in step with the Kw constants.
const std::unordered_map<std::string_view, int>& BuildDatKeywordTable()
{
    static const std::unordered_map<std::string_view, int> table = [] {
        static const char* const words[] = {"REVISION",
                                            "tree_revision",
                                            "saved_as_KYR",
                                            "saved_as_Module",
                                            "saved_as_Manager",
                                            "saved_as_Register",
                                            "saved_as_CalendarRegister",
                                            "saved_as_ArrayRegister",
                                            "saved_as_LogRegister",
                                            "saved_as_EventLogRegister",
                                            "saved_as_NumericBoundedRegister",
                                            "saved_as_EnumeratedRegister",
                                            "saved_as_BooleanRegister",
                                            "saved_as_AddressRegister",
                                            "classid",
                                            "parent",
                                            "name",
                                            "label",
                                            "comment",
                                            "descriptors",
                                            "securitylevels",
                                            "value",
                                            "time",
                                            "inputs",
                                            "outputs",
                                            "setups",
                                            "setupcount",
                                            "updatecount",
                                            "update_period",
                                            "state",
                                            "inputnames",
                                            "managedclass",
                                            "inputclasses",
                                            "start_range",
                                            "end_range",
                                            "input_type",
                                            "pre_programmed",
                                            "local_only",
                                            "local_extended",
                                            "extended_only",
                                            "aggregate_setup_counter",
                                            "collective_state",
                                            "capacity",
                                            "depth",
                                            "rollover",
                                            "position",
                                            "alarm_rollover",
                                            "calendar_value",
                                            "profile_value",
                                            "profile_names",
                                            "profile_labels",
                                            "activity_depth",
                                            "boundsoptions",
                                            "enumoptions",
                                            "boolnames",
                                            "booloptions",
                                            "allowedclasses",
                                            "void",
                                            "true",
                                            "false",
                                            "(p)",
                                            "(u)",
                                            "(s)",
                                            "(f)",
                                            "(d)",
                                            "(l)",
                                            "Event",
                                            "ArrayLogRecord",
                                            "LogRecord",
                                            "EventLog",
                                            "AlarmTable",
                                            "Alarm",
                                            "Schedule",
                                            "StartDate",
                                            "Calendar",
                                            "Profiles",
                                            "Activities",
                                            "HandleArray"};
        std::unordered_map<std::string_view, int> t(255);
        int code = TokKeywordBase;
        for (const char* word : words) {
            t.emplace(word, code++);
        }
        // A second spelling with the same code as "profile_labels". It is added after the loop so
        // that it takes no position of its own.
        t.emplace("ProfileLabels", Kwprofile_labels);
        return t;
    }();
    return table;
}

xlator_scan::xlator_scan() = default;

xlator_scan::~xlator_scan() = default;

int xlator_scan::GetCharacter()
{
    const int c = std::getchar();
    return c == EOF ? -1 : c;
}

int xlator_scan::AtEndOfInput()
{
    // Nonzero tells NextToken that no further input follows, and it then returns TokEnd.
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

// Works on the stream buffers directly, so the caller's input stream keeps its state flags, and
// the messages go through a stream with its own formatting. An input without a buffer counts as
// empty.
LexConfigFile::LexConfigFile(std::istream& input, std::ostream& messages)
    : input_(input.rdbuf()), messages_(messages.rdbuf()), start_(std::streampos(std::streamoff(-1)))
{
    if (input_ == nullptr) {
        atEnd_ = true;
        return;
    }
    try {
        start_ = input_->pubseekoff(0, std::ios::cur, std::ios::in);
        // Input that cannot tell its position could not be set back afterwards, so nothing is read
        // ahead; atEnd_ stays unset and More fetches the characters as they are needed.
        if (start_ == std::streampos(std::streamoff(-1))) {
            return;
        }
        const std::streamsize size = input_->in_avail();
        constexpr size_t kPiece = 65536;
        size_t have = 0;
        // The available size is only a first guess; zero or a negative answer starts with one
        // piece of 65536 bytes.
        buffer_.resize(size > 0 ? static_cast<size_t>(size) : kPiece);
        for (;;) {
            if (have == buffer_.size()) {
                // Grows by half, but by at least one piece: 65536 bytes become 131072, and 200000
                // become 300000. A full buffer is enlarged even at the end of the input, as only a
                // read that yields nothing shows the end.
                buffer_.resize(have + std::max(kPiece, have / 2));
            }
            const std::streamsize got = input_->sgetn(buffer_.data() + have,
                                                      static_cast<std::streamsize>(buffer_.size() - have));
            if (got <= 0) {
                break;
            }
            have += static_cast<size_t>(got);
        }
        buffer_.resize(have);
    } catch (...) {
        // A failing input ends where its reading failed.
    }
    // The whole input is in buffer_ now, so More never goes back to the stream.
    atEnd_ = true;
}

LexConfigFile::~LexConfigFile()
{
    if (input_ != nullptr && start_ != std::streampos(std::streamoff(-1))) {
        try {
            // Characters read ahead but not consumed are given back: the caller can go on reading
            // right behind the last token.
            input_->pubseekpos(start_ + std::streamoff(cursor_), std::ios::in);
        } catch (...) {
            // A destructor must not throw: the stream stays where the reading left it.
        }
    }
}

// Makes the character at the given offset of buffer_ available and tells whether it exists. It
// reads one character at a time and no further than asked, since what is taken from such a stream
// cannot be returned. buffer_ may move while it grows, so callers hold offsets and not pointers
// across this call.
bool LexConfigFile::More(size_t at)
{
    while (!atEnd_ && buffer_.size() <= at) {
        int c = std::char_traits<char>::eof();
        try {
            c = input_->sbumpc();
        } catch (...) {
            // A stream that fails to read has ended.
        }
        if (c == std::char_traits<char>::eof()) {
            atEnd_ = true;
            break;
        }
        buffer_.push_back(static_cast<char>(c));
    }
    return buffer_.size() > at;
}

int LexConfigFile::GetCharacter()
{
    if (cursor_ < buffer_.size() || More(cursor_)) {
        // Without the cast a byte of 0xFF could come out as -1 and be taken for the end of input.
        return static_cast<unsigned char>(buffer_[cursor_++]);
    }
    return -1;
}

void LexConfigFile::ReportError(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf uses up args, so a second pass over a long message needs its own copy.
    va_copy(again, args);
    std::vector<char> buffer(10000);
    const int needed = std::vsnprintf(buffer.data(), buffer.size(), format, args);
    // vsnprintf returns the full length even when it cuts the text off. A message of 10000
    // characters or more is therefore formatted again, with one byte more for the terminator.
    if (needed >= 0 && size_t(needed) >= buffer.size()) {
        buffer.resize(size_t(needed) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), format, again);
    }
    va_end(again);
    va_end(args);
    // A negative length means that formatting failed; the line number is still reported.
    if (needed >= 0) {
        messages_.write(buffer.data(), needed);
    }
    messages_ << " on line " << line_ << '\n';
    messages_.flush();
}

// Drops the character, where the base class would write it to standard output.
void LexConfigFile::OutputCharacter(int)
{
}

char* LexConfigFile::AllocateText(size_t size)
{
    return static_cast<char*>(arena_.Allocate(size));
}

// The copy lies in arena_, apart from buffer_, so a text stays valid while buffer_ grows. The
// terminator is added for callers that want a C string.
char* LexConfigFile::CopyText(const char* text, size_t length)
{
    char* copy = AllocateText(length + 1);
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    ++textsCopied_;
    return copy;
}

// Makes the next n characters the current token. n must be at least 1 and the characters already
// loaded, as the last of them is read for previous_. Line feeds in the token are left for
// NextToken to count.
void LexConfigFile::Take(size_t n)
{
    tokenStart_ = cursor_;
    tokenLength_ = n;
    cursor_ += n;
    previous_ = static_cast<unsigned char>(buffer_[cursor_ - 1]);
}

// The length is kept beside the text because a counted text may hold zero bytes, where a C string
// would seem to end.
void LexConfigFile::SetText(std::string_view text)
{
    value_.text = CopyText(text.data(), text.size());
    value_.length = static_cast<uint32_t>(text.size());
}

// Reads one character outside any token. The line feed is counted here, since NextToken looks only
// at the characters of the last token.
int LexConfigFile::ReadChar()
{
    const int c = GetCharacter();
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
            const std::string_view last = Token();
            // Until this point line_ is the line on which the token began, so an error reported
            // while the token is handled names that line. Quoted and counted texts are counted by
            // their own scanners, and their opening mark is all that is seen here.
            line_ += static_cast<int>(std::count(last.begin(), last.end(), '\n'));
            // Cleared at once, or another pass of the loop would count the same line feeds again.
            tokenLength_ = 0;
            const int c = Peek(0);
            if (c < 0) {
                if (AtEndOfInput()) {
                    return TokEnd;
                }
                // Zero from AtEndOfInput makes the loop look again, so it may be returned only
                // when there is more to read; otherwise this never ends.
                continue;
            }
            if (IsBlank(c)) {
                // A run of blanks at once, as one blank token after another would go.
                int d = c;
                do {
                    line_ += d == '\n' ? 1 : 0;
                    // Remembering the last blank lets a # straight after a line feed be seen as a
                    // comment, while one after an indent is not.
                    previous_ = d;
                    ++cursor_;
                    d = Peek(0);
                } while (d >= 0 && IsBlank(d));
                continue;
            }
            if (c == '#' && previous_ == '\n') {
                const size_t i = Span(1, [](int d) { return d >= 0 && d != '\n'; });
                // The comment is taken with its line feed, which leaves previous_ ready for a
                // comment on the next line. A last line without a line feed is no comment: the #
                // alone becomes an error and the rest is scanned as tokens.
                if (Peek(i) == '\n') {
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
        // What was looked at goes, as a held token would.
        cursor_ = std::min(buffer_.size(), cursor_ + BufferSize);
        tokenLength_ = 0;
        return TokOverflow;
    }
}

int LexConfigFile::ScanToken()
{
    const int c = Peek(0);
    // Signs and the point are tested here too, so a number such as "-.5" reaches ScanNumber whole.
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
        // These signs are their own token codes.
        Take(1);
        return c;
    case '"':
        Take(1);
        return ScanQuoted();
    case '@': {
        const size_t i = Span(1, IsQualifierChar);
        // A lone @ is an error and takes only itself, so scanning goes on with the character after
        // it.
        if (i == 1) {
            Take(1);
            return TokError;
        }
        Take(i);
        // The text of the qualifier leaves out the @.
        SetText(Token().substr(1));
        return TokQualifier;
    }
    case '<': {
        const size_t i = Span(1, IsDigit);
        // Needs at least one digit and the closing sign. For "<5>hello" i is 2, three characters
        // are taken and ScanCounted gets one digit; "<5" gives an error for the < and then the
        // integer 5.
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

// Finds the longest number by looking ahead with Peek and Span, and takes characters only once the
// form is settled.
int LexConfigFile::ScanNumber(int c)
{
    if (c == '+' || c == '-') {
        static const char* const specials[] = {"NAN", "INF"};
        // These two need a sign in front; without one they reach ScanWord as ordinary words.
        for (const char* word : specials) {
            size_t k = 0;
            while (k < 3 && Peek(1 + k) == word[k]) {
                ++k;
            }
            if (k == 3) {
                Take(4);
                value_.floating = TextToDouble(Token());
                return TokFloating;
            }
        }
    }
    // A digit must follow the x. Otherwise "0x" gives the integer 0, and the x starts the next
    // word.
    if (c == '0' && Peek(1) == 'x' && IsHexDigit(Peek(2))) {
        Take(Span(3, IsHexDigit));
        value_.integer = ToUnsigned(Token().substr(2), 16);
        value_.negative = false;
        return TokInteger;
    }
    const size_t signLength = (c == '+' || c == '-') ? 1 : 0;
    size_t i = Span(signLength, IsDigit);
    const size_t intDigits = i - signLength;
    // Length of the longest valid number so far. For "12.5e+3" it goes from 2 to 4 to 7.
    size_t accepted = 0;
    bool floating = false;
    if (intDigits > 0) {
        accepted = i;
    }
    if (Peek(i) == '.') {
        const size_t j = Span(i + 1, IsDigit);
        // Digits on one side of the point are enough: "5." and ".5" are numbers, a lone "." is
        // not.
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
        // An exponent without digits is left unread: "1e" gives the integer 1 and then the word
        // "e".
        if (IsDigit(Peek(j))) {
            accepted = Span(j, IsDigit);
            floating = true;
        }
    }
    if (accepted == 0) {
        Take(1);
        return TokError;
    }
    Take(accepted);
    if (floating) {
        value_.floating = TextToDouble(Token());
        return TokFloating;
    }
    // The sign is cut off, as both conversions expect bare digits.
    const std::string_view digits = Token().substr(signLength);
    value_.negative = c == '-';
    if (c == '-') {
        bool overflow = false;
        const uint64_t magnitude = DetectedBaseValue(digits, uint64_t(1) << 31, overflow);
        // 2^31 does not fit a positive int32_t, so the smallest value is set directly and not by
        // negation; larger magnitudes end there as well. For "-5" value_.integer holds 4294967291,
        // with negative set.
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
    // Digits join only a word that starts with a letter or underscore. "(p)12" therefore gives the
    // word "(p)" and then the integer 12.
    const size_t i = takesDigits ? Span(1, [](int d) { return IsWordStart(d) || IsDigit(d); }) : Span(1, IsWordStart);
    // The one token with a blank inside. The rest is only looked at, so if it does not match,
    // "not" is looked up like another word.
    if (i == 3 && buffer_.compare(cursor_, 3, "not") == 0) {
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
    // Taken before the lookup, so an unknown word is consumed whole and the next call starts
    // behind it.
    Take(i);
    const WordTable::Entry* known = Words().Find(Token());
    if (known == nullptr) {
        return TokError;
    }
    // Only these two kinds carry a number; for a keyword the code says it all and value_ is left
    // alone.
    if (known->token == TokClassName || known->token == TokMethod) {
        value_.integer = known->number;
    }
    return known->token;
}

// Called with cursor_ behind the opening quote. The text is kept as written, escapes included, and
// may span lines. It is read through More rather than Span, so it may be longer than BufferSize.
int LexConfigFile::ScanQuoted()
{
    // Read as ReadChar would, each line feed counting at once.
    const size_t begin = cursor_;
    bool escaped = false;
    for (size_t at = begin;; ++at) {
        if (at >= buffer_.size() && !More(at)) {
            if (at > begin) {
                previous_ = static_cast<unsigned char>(buffer_[at - 1]);
            }
            cursor_ = buffer_.size();
            // Without a closing quote the rest of the input is used up, and no text is set.
            return TokError;
        }
        const char d = buffer_[at];
        if (d == '\n') {
            ++line_;
        } else if (d == '"' && !escaped) {
            previous_ = '"';
            cursor_ = at + 1;
            SetText(std::string_view(buffer_).substr(begin, at - begin));
            return TokText;
        }
        // True only behind a backslash that is not itself escaped. In a\"b the quote belongs to
        // the text; in a\\" the second backslash clears the flag and the quote ends the text.
        escaped = (d == '\\') && !escaped;
    }
}

// Called with the "<n>" as the current token and cursor_ behind it. The next n bytes are taken as
// they are, so quotes, backslashes and line feeds need no escaping.
int LexConfigFile::ScanCounted(size_t digits)
{
    bool overflow = false;
    // A leading 0 makes the count octal as well: "<010>" takes 8 bytes.
    const uint64_t count = DetectedBaseValue(Token().substr(1, digits), std::numeric_limits<int32_t>::max(), overflow);
    if (overflow) {
        return TokError;
    }
    const size_t begin = cursor_;
    // A count of 0 must not ask More for begin - 1; it gives an empty text. For "<5>hello" at the
    // start of the input, begin is 3, offset 7 is asked for and end becomes 8.
    const bool whole = count == 0 || More(begin + count - 1);
    const size_t end = whole ? begin + count : buffer_.size();
    line_ += static_cast<int>(std::count(buffer_.begin() + static_cast<std::ptrdiff_t>(begin),
                                         buffer_.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
    if (end > begin) {
        previous_ = static_cast<unsigned char>(buffer_[end - 1]);
    }
    cursor_ = end;
    // Input shorter than the count is consumed and its lines counted before the error is returned,
    // so the next call finds the end.
    if (!whole) {
        return TokError;
    }
    SetText(std::string_view(buffer_).substr(begin, count));
    return TokText;
}
