/*
 * Splits SQL query text into tokens for the parser. NextToken asks Recognize for the pattern at
 * the front of buffer_, then skips blanks and comments, reads quoted text through ReadString, or
 * copies the matched text into the token and consumes it. Characters enter through Peek, which
 * fills buffer_ from the current stream, and leave through Consume, which counts lines.
 * Querystream_scanner puts a stack of streams beneath Peek, and SqlLexer writes error messages to
 * its caller's stream. After a fatal error NextToken returns -2 on each call.
 */
#include "recordpump/sqlparse/QueryLexer.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <istream>
#include <ostream>
#include <unordered_map>

#include "tools/utils/ReportScanError.h"

namespace
{
using Table = std::unordered_map<std::string_view, int32_t>;

// Filled by the static initialisers, read-only afterwards.
const Table kKeywords(
    {
        {"NULL", QueryCode::NULL_},
        {"AS", QueryCode::AS},
        {"UNION", QueryCode::UNION},
        {"SELECT", QueryCode::SELECT},
        {"FROM", QueryCode::FROM},
        {"WHERE", QueryCode::WHERE},
        {"ORDER", QueryCode::ORDER},
        {"BY", QueryCode::BY},
        {"AND", QueryCode::AND},
        {"OR", QueryCode::OR},
        {"NOT", QueryCode::NOT},
        {"BETWEEN", QueryCode::BETWEEN},
        {"LIKE", QueryCode::LIKE},
        {"IN", QueryCode::IN},
        {"IS", QueryCode::IS},
        {"TRUE", QueryCode::TRUE_},
        {"FALSE", QueryCode::FALSE_},
        {"UNKNOWN", QueryCode::UNKNOWN},
    },
    63);
const Table kSortOrders({{"ASC", QueryCode::ASC}, {"DESC", QueryCode::DESC}}, 3);

bool IsDigit(int c)
{
    return c >= '0' && c <= '9';
}
// Takes an int so that the -1 Peek returns at the end of input is no letter, which ends the
// scanning loops. The underscore counts as a letter.
bool IsLetter(int c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsWordChar(int c)
{
    return IsLetter(c) || IsDigit(c);
}
char Upper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
char Lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Puts one blank on each side, so "select" reaches the parser as " SELECT " and "<=" as " <= ".
QOString Padded(std::string_view text)
{
    QOString padded(" ");
    padded.Append(text.data(), text.size());
    padded += ' ';
    return padded;
}
} // namespace

// Matches exactly, so the caller must convert the word to upper case first. 0 means no keyword and
// is also the code for the end of input, so no table entry may use it.
int32_t LookupQueryKeyword(std::string_view upper)
{
    auto it = kKeywords.find(upper);
    return it == kKeywords.end() ? 0 : it->second;
}

int32_t LookupSortOrder(std::string_view upper)
{
    auto it = kSortOrders.find(upper);
    return it == kSortOrders.end() ? 0 : it->second;
}

Query_scan::Query_scan() : input_(&std::cin), output_(&std::cout)
{
    buffer_.reserve(kTokenLimit + 1);
}

Query_scan::~Query_scan() = default;

// A single stream has nothing to go back to. Querystream_scanner returns false when an outer
// stream takes over, and Peek then reads on.
bool Query_scan::EndOfInput()
{
    return true;
}

void Query_scan::WriteNumber(int value)
{
    *output_ << value;
}

void Query_scan::Format(std::string& out, const char* format, std::va_list args)
{
    char text[SqlLexer::kMessageLimit];
    int written = std::vsnprintf(text, sizeof text, format, args);
    // vsnprintf returns the length the whole text would need, which can exceed the buffer, so it
    // is cut to the characters really stored. A negative result gives an empty text.
    out.assign(text, written < 0 ? 0 : std::min<size_t>(static_cast<size_t>(written), sizeof text - 1));
}

void Query_scan::ReportError(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    ReportScanErrorV(static_cast<uint32_t>(line_), format, args);
    va_end(args);
}

void Query_scan::FatalError(const char* message)
{
    // Passed as an argument, so a percent sign in the message is not taken as a format.
    ReportError("%s", message);
    failed_ = true;
}

void Query_scan::SetInput(std::istream* input)
{
    input_ = input;
}

// Looks at an unread character without consuming it, reading just as much of the input as the
// offset needs. Returns -1 at the end of input; a null stream counts as ended.
int Query_scan::Peek(size_t offset)
{
    while (buffer_.size() <= offset) {
        int c = input_ ? input_->get() : std::char_traits<char>::eof();
        if (c == std::char_traits<char>::eof()) {
            if (input_) {
                // Reading at the end also sets the fail state; this keeps only the end state.
                input_->clear(std::ios::eofbit);
            }
            if (EndOfInput()) {
                return -1;
            }
            continue;
        }
        buffer_ += static_cast<char>(c);
    }
    // The cast keeps bytes above 127 positive, so that none of them is mistaken for the -1 of the
    // end.
    return static_cast<unsigned char>(buffer_[offset]);
}

int Query_scan::Input()
{
    int c = Peek(0);
    if (c >= 0) {
        Consume(1);
    }
    return c;
}

// The count must be at least 1 and cover only characters that Peek has already brought into
// buffer_.
void Query_scan::Consume(size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        if (buffer_[i] == '\n') {
            ++line_;
        }
    }
    previous_ = static_cast<unsigned char>(buffer_[count - 1]);
    buffer_.erase(0, count);
}

void Query_scan::PushBack(int c)
{
    if (buffer_.size() >= static_cast<size_t>(kTokenLimit)) {
        FatalError("Push-back buffer overflow");
        return;
    }
    buffer_.insert(buffer_.begin(), static_cast<char>(c));
    // Undoes the count that Consume made when the newline was read.
    if (c == '\n') {
        --line_;
    }
}

// The longest prefix of the unread text that one of the token patterns matches.
Query_scan::Pattern Query_scan::Recognize(size_t& length)
{
    const auto limit = static_cast<size_t>(kTokenLimit);
    length = 1;
    int c = Peek(0);
    switch (c) {
    case ' ':
    case '\t':
    case '\n':
        return Pattern::Blank;
    case '%':
        return Pattern::LineComment;
    case '\'':
    case '"':
        return Pattern::Quote;
    case '(':
    case ')':
    case '*':
    case ',':
    case '.':
    case '@':
        return Pattern::Single;
    case '=':
        return Pattern::Operator;
    case '<':
    case '>':
        if (Peek(1) == '=' || (c == '<' && Peek(1) == '>')) {
            length = 2;
        }
        return Pattern::Operator;
    case '!':
        length = 2;
        // A lone '!' or '/' matches nothing, and NextToken then drops one character whatever the
        // length says.
        return Peek(1) == '=' ? Pattern::Operator : Pattern::None;
    case '/':
        length = 2;
        return Peek(1) == '/' ? Pattern::LineComment : Peek(1) == '*' ? Pattern::BlockComment : Pattern::None;
    default:
        break;
    }
    // Past the limit the pattern is still open: the token is too long.
    bool over = false;
    // Caps the lookahead and records that the cap was reached. A word of kTokenLimit letters asks
    // for the character at that index and overflows, so the longest accepted word is one shorter.
    auto look = [&](size_t i) {
        if (i >= limit) {
            over = true;
            return -1;
        }
        return Peek(i);
    };
    if (c == '-' && Peek(1) == '-') {
        length = 2;
        if (Peek(2) != '(') {
            return Pattern::LineComment;
        }
        // A hint runs to the last ")--" of the line; without one it is a line comment.
        size_t hint = 0;
        for (size_t i = 3;; ++i) {
            int d = look(i);
            if (d < 0 || d == '\n') {
                break;
            }
            // Requiring index 5 or more places the ')' behind the opening "--(". In "--(a)--" the
            // test succeeds at index 6 and the hint is 7 characters long; a later ")--" on the
            // same line extends it.
            if (d == '-' && i >= 5 && Peek(i - 1) == '-' && Peek(i - 2) == ')') {
                hint = i + 1;
            }
        }
        // Tested before the hint, because a later ")--" could lie beyond the limit.
        if (over) {
            return Pattern::Overflow;
        }
        if (hint != 0) {
            length = hint;
            return Pattern::Hint;
        }
        return Pattern::LineComment;
    }
    if (IsLetter(c)) {
        size_t i = 1;
        while (IsWordChar(look(i))) {
            ++i;
        }
        length = i;
        return over ? Pattern::Overflow : Pattern::Word;
    }
    // A sign belongs to the number only when a digit follows directly; otherwise it matches
    // nothing.
    size_t start = (c == '+' || c == '-') ? 1 : 0;
    if (!IsDigit(Peek(start))) {
        return Pattern::None;
    }
    auto digits = [&](size_t i) {
        while (IsDigit(look(i))) {
            ++i;
        }
        return i;
    };
    size_t end = digits(start);
    length = end;
    Pattern found = Pattern::Integer;
    // Only unsigned numbers can take a fraction or an exponent. For "2.5e-3" the end moves from 1
    // to 3 with the fraction and to 6 with the exponent. Each part needs a digit, so "1." gives
    // the integer "1" and leaves the '.' as the next token.
    if (start == 0) {
        if (look(end) == '.' && IsDigit(look(end + 1))) {
            end = digits(end + 1);
            length = end;
            found = Pattern::Real;
        }
        int e = look(end);
        if (e == 'e' || e == 'E') {
            int s = look(end + 1);
            size_t sign = (s == '+' || s == '-') ? 1 : 0;
            if (IsDigit(look(end + 1 + sign))) {
                end = digits(end + 1 + sign);
                length = end;
                found = Pattern::Real;
            }
        }
    }
    return over ? Pattern::Overflow : found;
}

// Leaves the line end unread, so that a newline is later consumed as a blank and counted.
void Query_scan::SkipLine()
{
    for (int c = Peek(0); c >= 0 && c != '\n' && c != '\r'; c = Peek(0)) {
        Consume(1);
    }
}

void Query_scan::SkipBlock()
{
    for (int c = Input(); c >= 0; c = Input()) {
        if (c == '*' && Peek(0) == '/') {
            Consume(1);
            return;
        }
    }
}

void Query_scan::ReadString(int quote, QOString& text)
{
    std::string read;
    for (;;) {
        int c = Input();
        if (c < 0) {
            break;
        }
        if (c == quote) {
            // A doubled quote stands for one quote character: 'it''s' gives it's. Any other
            // character was read one too far and goes back.
            int next = Input();
            if (next == quote) {
                read += static_cast<char>(c);
                continue;
            }
            if (next >= 0) {
                PushBack(next);
            }
            break;
        }
        if (c == '\r' || c == '\n') {
            ReportError("Newline in string");
            // The line break is reported and left out of the text, and reading goes on; this does
            // not fail the scan.
            continue;
        }
        read += static_cast<char>(c);
    }
    text = QOString(read);
}

// Fills the token and returns its code, 0 at the end of input or -2 after a failure. Blanks,
// comments and characters without a pattern are passed over in the loop.
int32_t Query_scan::NextToken(QueryToken& token)
{
    for (;;) {
        if (failed_) {
            return -2;
        }
        if (Peek(0) < 0) {
            token.line = static_cast<uint32_t>(line_);
            token.code = 0;
            token.text = QOString();
            return 0;
        }
        size_t length = 0;
        Pattern pattern = Recognize(length);
        if (pattern == Pattern::Overflow) {
            FatalError("Token buffer overflow");
            return -2;
        }
        if (pattern == Pattern::None) {
            Consume(1);
            continue;
        }
        // A view into buffer_, valid only until the next Consume; the cases below copy what they
        // need before the text is consumed.
        std::string_view text(buffer_.data(), length);
        // Set before the text is read, so a string that spans lines gets the line of its opening
        // quote.
        token.line = static_cast<uint32_t>(line_);
        switch (pattern) {
        case Pattern::Blank:
            Consume(length);
            continue;
        case Pattern::LineComment:
            Consume(length);
            SkipLine();
            continue;
        case Pattern::BlockComment:
            Consume(length);
            SkipBlock();
            continue;
        case Pattern::Quote: {
            int quote = Peek(0);
            Consume(1);
            ReadString(quote, token.text);
            token.code = quote == '\'' ? QueryCode::StringLiteral : QueryCode::QuotedIdentifier;
            // ReadString may have failed while pushing a character back.
            return failed_ ? -2 : token.code;
        }
        case Pattern::Word: {
            std::string upper(text);
            for (char& ch : upper) {
                ch = Upper(ch);
            }
            // Keywords come out padded in upper case, sort orders in lower case without padding,
            // and other words as written: "Desc" gives "desc", while "Name" stays "Name".
            if (int32_t code = LookupQueryKeyword(upper)) {
                token.code = code;
                token.text = Padded(upper);
            } else if (int32_t order = LookupSortOrder(upper)) {
                for (char& ch : upper) {
                    ch = Lower(ch);
                }
                token.code = order;
                token.text = QOString(upper);
            } else {
                token.code = QueryCode::Identifier;
                token.text = QOString(text);
            }
            break;
        }
        case Pattern::Hint:
            token.code = QueryCode::HintComment;
            token.text = QOString(text);
            break;
        case Pattern::Integer:
        case Pattern::Real:
            token.code = pattern == Pattern::Real ? QueryCode::RealLiteral : QueryCode::IntegerLiteral;
            token.text = QOString(text);
            break;
        case Pattern::Single:
            // Punctuation uses its own character value as the code.
            token.code = static_cast<unsigned char>(text[0]);
            token.text = QOString(text);
            break;
        case Pattern::Operator: {
            static const std::unordered_map<std::string_view, int32_t> operators = {
                {"=", QueryCode::Equal},      {"<", QueryCode::Less},          {">", QueryCode::Greater},
                {"<=", QueryCode::LessEqual}, {">=", QueryCode::GreaterEqual}, {"<>", QueryCode::NotEqual},
                {"!=", QueryCode::NotEqual},
            };
            // Cannot miss, because the operator texts Recognize lets through are all in the table.
            token.code = operators.at(text);
            token.text = Padded(text);
            break;
        }
        default:
            break;
        }
        Consume(length);
        return token.code;
    }
}

Querystream_scanner::Querystream_scanner(std::istream& input)
{
    // Pushes a placeholder that must land in slot 0; the caller's stream then replaces it there,
    // so the stack starts with exactly one stream.
    SetInput(&std::cin);
    if (top_ != 0) {
        ReportError("Program coding error: set_initial_inut called incorrectly");
        failed_ = true;
        return;
    }
    streams_[0] = &input;
    Query_scan::SetInput(&input);
}

// Starts reading from a nested stream and returns to the outer one when it ends. Characters
// already in buffer_ are still read first, and the line count runs on. The pointer is kept, so the
// stream must live until it is used up.
void Querystream_scanner::SetInput(std::istream* input)
{
    if (top_ + 1 >= kMaxStreams) {
        ReportError("Too many nested include files. Limit is %d", kMaxStreams);
        failed_ = true;
        return;
    }
    streams_[++top_] = input;
    Query_scan::SetInput(input);
}

bool Querystream_scanner::EndOfInput()
{
    // Peek comes here again on each call after the last stream has ended, so an empty stack must
    // be accepted.
    if (top_ >= 0) {
        streams_[top_--] = nullptr;
    }
    if (top_ < 0) {
        return true;
    }
    if (!streams_[top_]) {
        ReportError("Include file stack corrupted");
        failed_ = true;
        return true;
    }
    Query_scan::SetInput(streams_[top_]);
    return false;
}

// The errors stream must outlive the lexer. Errors raised in the base constructor do not reach it,
// because this class's ReportError is not yet in effect then.
SqlLexer::SqlLexer(std::istream& input, std::ostream& errors) : Querystream_scanner(input), errors_(errors)
{
}

void SqlLexer::ReportError(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::string text;
    Format(text, format, args);
    va_end(args);
    // Written without a line number or separator, so several messages run together in the caller's
    // stream.
    errors_ << text;
}
