// The lexer of the diagnostics register's queries: longest match over a character
// buffer, keywords looked up without case, strings with doubled quotes, line, block
// and hint comments.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "tools/utils/QOString.h"

// Token codes; below 256 a code is the character itself, 0 the end of the input.
namespace QueryCode
{
enum : int32_t
{
    HintComment = 257,
    NULL_ = 258,
    AS = 259,
    UNION = 260,
    SELECT = 261,
    FROM = 262,
    WHERE = 263,
    ORDER = 264,
    BY = 265,
    NOT = 266,
    NotEqual = 267,
    ASC = 268,
    DESC = 269,
    StringLiteral = 270,
    IntegerLiteral = 271,
    RealLiteral = 272,
    BETWEEN = 274,
    LIKE = 275,
    IN = 276,
    IS = 277,
    TRUE_ = 278,
    FALSE_ = 279,
    UNKNOWN = 280,
    Equal = 281,
    Less = 282,
    Greater = 283,
    LessEqual = 284,
    GreaterEqual = 285,
    QuotedIdentifier = 286,
    Identifier = 287,
    OR = 288,
    AND = 289,
    // Not a token: the kind of an ORDER BY item's node.
    OrderItem = 291
};
} // namespace QueryCode

struct QueryToken
{
    uint32_t line = 0;
    int32_t code = 0;
    QOString text;
};

// The keyword's token code for an upper-case word of the main table, else 0.
int32_t LookupQueryKeyword(std::string_view upper);
// ASC or DESC for an upper-case word of the sort-order table, else 0.
int32_t LookupSortOrder(std::string_view upper);

class Query_scan
{
public:
    // Most characters one token may examine, and the read-ahead buffer's size.
    static constexpr int32_t kTokenLimit = 1000;

    Query_scan();
    virtual ~Query_scan();
    Query_scan(const Query_scan&) = delete;
    Query_scan& operator=(const Query_scan&) = delete;

    // True when no further input follows the exhausted one.
    virtual bool EndOfInput();
    virtual void WriteNumber(int value);
    // "<line>: " (when the line is not 0), the message and a line feed on standard error.
    virtual void ReportError(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // ReportError, then the scanner yields no more tokens.
    virtual void FatalError(const char* message);
    virtual void SetInput(std::istream* input);

    // The token code; 0 at the end of the input, -2 once a fatal error happened.
    int32_t NextToken(QueryToken& token);

    bool Failed() const noexcept { return failed_; }
    int32_t LineNumber() const noexcept { return line_; }

protected:
    // The message formatted, for overriding printers.
    void Format(std::string& out, const char* format, std::va_list args) __attribute__((format(printf, 3, 0)));

    std::istream* input_;
    std::ostream* output_;
    bool failed_ = false;

private:
    enum class Pattern
    {
        None,
        Blank,
        LineComment,
        BlockComment,
        Hint,
        Quote,
        Word,
        Integer,
        Real,
        Single,
        Operator,
        Overflow
    };

    // The character at an offset into the unread text, -1 past the end of all input.
    int Peek(size_t offset);
    // Takes the next character (counting line feeds), -1 at the end of all input.
    int Input();
    void PushBack(int c);
    void Consume(size_t count);
    Pattern Recognize(size_t& length);
    void SkipLine();
    void SkipBlock();
    void ReadString(int quote, QOString& text);

    std::string buffer_;
    int32_t previous_ = '\n';
    int32_t line_ = 1;
};

// Up to 16 stacked input streams; the one below resumes when the top one ends.
class Querystream_scanner : public Query_scan
{
public:
    static constexpr int kMaxStreams = 16;

    explicit Querystream_scanner(std::istream& input);

    bool EndOfInput() override;
    void SetInput(std::istream* input) override;

private:
    std::istream* streams_[kMaxStreams] = {};
    int top_ = -1;
};

// Messages go to the caller's stream alone: no line number and no line end.
class SqlLexer : public Querystream_scanner
{
public:
    static constexpr size_t kMessageLimit = 4096;

    SqlLexer(std::istream& input, std::ostream& errors);

    void ReportError(const char* format, ...) override __attribute__((format(printf, 2, 3)));

private:
    std::ostream& errors_;
};
