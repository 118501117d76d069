// The scanner of value texts: the longest text that matches a token pattern wins, and
// of equally long matches the pattern listed first. SO_scan reads its characters
// through ReadChar; stringobj_scanner reads them from a C string.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class PICType;
class PICTypeContainer;

// The record of one token or grammar symbol: numbers, text, a number list in the
// making, the value built and the container of a value list.
struct ValueTextSemantic
{
    uint32_t u;
    int32_t l;
    double d;
    const char* s;
    std::vector<uint32_t>* list;
    PICType* value;
    PICTypeContainer* container;
};

class SO_scan
{
public:
    // A token with its skipped white space must stay below this many characters.
    static constexpr size_t kTokenLimit = 10240;

    SO_scan();
    virtual ~SO_scan();
    SO_scan(const SO_scan&) = delete;
    SO_scan& operator=(const SO_scan&) = delete;

    // The next input character, -1 at the end; the standard input by default.
    virtual int ReadChar();
    // There is never further input after the end.
    virtual bool IsFinished();
    virtual void WriteChar(int c);
    // The message line on standard error (see ReportScanError).
    virtual void PrintMessage(const char* format, std::va_list args);
    // PrintMessage, then the scanner is failed: every later NextToken gives -2.
    virtual void ReportError(const char* format, std::va_list args);
    virtual void EchoToken();

    void Report(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Error(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // The next token with its record filled; 0 at the end of the input, -2 once the
    // scanner has failed. Texts of tokens live in ParserStringList.
    int NextToken(ValueTextSemantic& record);

    uint32_t LineNumber() const noexcept { return line_; }
    bool Failed() const noexcept { return failed_; }
    // The text of the last token.
    const std::string& TokenText() const noexcept { return token_; }

private:
    struct Match
    {
        int pattern;
        size_t length;
    };

    struct Candidates;

    int At(size_t offset);
    Match LongestMatch(size_t& progress);
    // One matcher per token family; each enters the lengths of its patterns.
    void MatchHex(Candidates& found);
    void MatchInteger(Candidates& found);
    void MatchFloat(Candidates& found);
    void MatchWord(Candidates& found);
    void MatchLiteral(Candidates& found);
    void MatchSeparator(Candidates& found);
    size_t Run(Candidates& found, size_t i, bool (*member)(int));
    size_t Exponent(Candidates& found, size_t i);
    size_t CharLiteral(size_t i);
    size_t DottedRun(size_t offset, bool& hasDot);
    int MakeToken(int pattern, ValueTextSemantic& record);

    std::string buffer_;
    size_t base_ = 0; // input position of buffer_[0]
    size_t position_ = 0; // input position of the next token
    bool atEnd_ = false;
    bool failed_ = false;
    uint32_t line_ = 1;
    std::string token_;
    // The run of W characters last measured, by input position.
    size_t runStart_ = 0;
    size_t runEnd_ = 0;
    size_t runLastDot_ = 0;
    bool runHasDot_ = false;
    bool runValid_ = false;
};

class stringobj_scanner : public SO_scan
{
public:
    explicit stringobj_scanner(const char* text) : text_(text) {}

    int ReadChar() override;

private:
    const char* text_;
};

// The texts the scanner allocates during one parse, freed together at its end.
class ParserStringList
{
public:
    // A zero-terminated copy that lives until Clear.
    static const char* Add(const char* text, size_t length);
    static void Clear();
    static size_t Count();
    // A number list that lives until Clear (or until its array empties it).
    static std::vector<uint32_t>* NewList();
};
