// QOString: the system's one text type, a byte string whose copies share one
// reference-counted representation (copy on write), plus the small text helpers
// that every layer uses to build strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string_view>

class _com_error;

class QOString
{
public:
    // Result of Index when the pattern does not occur.
    static constexpr uint32_t NPOS = 0xFFFFFFFFu;

    enum CaseCompare
    {
        Exact = 0,
        IgnoreCase = 1
    };

    QOString() noexcept;
    // A null pointer gives the empty string.
    QOString(const char* text);
    // Bytes and a length; embedded zero bytes are kept. A null pointer gives the
    // empty string whatever the length.
    QOString(const char* bytes, size_t length);
    explicit QOString(std::string_view text);
    QOString(const QOString& other) noexcept;
    QOString(QOString&& other) noexcept;
    ~QOString();

    QOString& operator=(const QOString& other) noexcept;
    QOString& operator=(QOString&& other) noexcept;
    QOString& operator=(const char* text);

    // Characters, always followed by a NUL byte.
    const char* Data() const noexcept { return m_data; }
    uint32_t Length() const noexcept;
    bool IsEmpty() const noexcept { return Length() == 0; }
    std::string_view View() const noexcept { return {m_data, Length()}; }
    // Byte at an index; an index at or past the length is a fatal container error.
    char operator[](size_t index) const;

    QOString& Append(const QOString& other);
    QOString& Append(const char* text);
    QOString& Append(const char* bytes, size_t length);
    QOString& operator+=(const QOString& other) { return Append(other); }
    QOString& operator+=(const char* text) { return Append(text); }
    QOString& operator+=(char c) { return Append(&c, 1); }
    QOString& Prepend(QOString other);
    // Replaces the range [start, start + length) (clamped to the text) by the text.
    QOString& Replace(uint32_t start, uint32_t length, const QOString& text);

    // Text from min(start, Length()) for at most length bytes.
    QOString SubString(uint32_t start, uint32_t length) const;
    bool BeginsWith(const QOString& prefix) const noexcept;
    bool Contains(const char* text) const noexcept;
    bool Contains(const QOString& text) const noexcept;

    // Position of the first occurrence of the pattern at or after start; NPOS when
    // absent or when it does not fit. An empty pattern gives start (when start lies
    // within the text or at its end). caseFlag 0 compares exactly, else ignoring
    // ASCII letter case.
    uint32_t Index(const char* pattern, uint32_t patternLength, uint32_t start, int caseFlag) const noexcept;
    uint32_t Index(const QOString& pattern, uint32_t start = 0, int caseFlag = Exact) const noexcept;
    uint32_t Index(const char* pattern, uint32_t start = 0, int caseFlag = Exact) const noexcept;

    // Byte-wise order (bytes unsigned, a prefix before its extensions).
    int CompareTo(QOString other) const noexcept;
    // With IgnoreCase both sides are lower-cased by C-locale rules; 0 when equal.
    int CompareTo(const char* text, CaseCompare cmp = Exact) const noexcept;

    bool operator==(const QOString& other) const noexcept;
    bool operator!=(const QOString& other) const noexcept { return !(*this == other); }
    bool operator==(const char* text) const noexcept;
    bool operator!=(const char* text) const noexcept { return !(*this == text); }
    bool operator<(const QOString& other) const noexcept { return CompareTo(other) < 0; }

    // In place, by C-locale rules: only ASCII letters change.
    QOString& ToLower();
    QOString& ToUpper();
    // Removes every blank (0x20).
    QOString& RemoveBlanks();

    uint32_t Hash() const noexcept;

    // Replaces every match of the expression in text by the replacement; the search
    // resumes after the inserted text. A null expression changes nothing. For a
    // compiled expression see QOStringRegex.h.
    static void ReplaceAll(QOString& text, const char* expression, const char* replacement);

    // True when both share one representation (for tests of the sharing rules).
    bool SharesWith(const QOString& other) const noexcept { return m_data == other.m_data; }
    // True when this is the process-wide empty representation.
    bool UsesEmptyRep() const noexcept;

    // The shared representation (count, capacity, length ahead of the characters).
    struct Rep;

private:
    explicit QOString(Rep* rep) noexcept;
    Rep* GetRep() const noexcept;
    static Rep* Allocate(uint32_t capacity);
    static void AddRef(Rep* rep) noexcept;
    static void Release(Rep* rep) noexcept;
    // Makes the representation private with room for at least capacity bytes.
    void MakeUnique(uint32_t capacity);
    void SetLength(uint32_t length) noexcept;
    // Replaces the clamped range [start, start + length) by n bytes, which may lie
    // inside this string's own text.
    QOString& Splice(uint32_t start, uint32_t length, const char* bytes, uint32_t n);

    char* m_data;
};

bool operator==(const char* text, const QOString& s) noexcept;
bool operator!=(const char* text, const QOString& s) noexcept;

QOString operator+(const QOString& a, const QOString& b);
QOString operator+(const QOString& a, const char* b);
QOString operator+(const char* a, const QOString& b);

// Writes every byte, embedded zeros included.
std::ostream& operator<<(std::ostream& os, const QOString& s);

template <>
struct std::hash<QOString>
{
    size_t operator()(const QOString& s) const noexcept { return s.Hash(); }
};

// Takes the text written so far and empties the stream's buffer.
QOString StreamToString(std::ostringstream& stream);

QOString NumberToText(int32_t value);
// Decimal, padded on the left with '0' to width characters when width is not 0.
QOString IntegerToText(int32_t value, uint32_t width);
// Decimal, or "0x" and lower-case hexadecimal digits.
QOString UnsignedToText(uint32_t value, bool hex);
// Fixed notation with precision fractional digits; a negative precision takes the
// process-wide default (DefaultFractionDigits).
QOString DoubleToText(double value, int precision);
// The user's default number of fractional digits: the locale's, read on first use (2
// when it cannot be read), unless set.
int DefaultFractionDigits() noexcept;
void SetDefaultFractionDigits(int digits) noexcept;
// The locale's digits again, read on next use.
void ForgetDefaultFractionDigits() noexcept;

// The description of the error's error information when it has some (empty when
// that description is empty), else the system's message for its HRESULT.
QOString ComErrorText(const _com_error& error);

// Initial bucket count of a hash container for an expected element count.
uint32_t HashBucketCount(uint32_t expected) noexcept;

// Ends the process after an unrecoverable container error: writes
// "QEL RogueWave Fatal Error: " and the text to standard error, exits with 1.
[[noreturn]] void ContainerFatalError(const char* text) noexcept;

// A stream buffer that accepts every character and keeps none.
class NullStreambuf : public std::streambuf
{
protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char_type* s, std::streamsize n) override;
};

namespace qo_detail
{
struct NullStreambufHolder
{
    NullStreambuf m_buf;
};
} // namespace qo_detail

// An output stream where output is required but not wanted.
class NullStream : private qo_detail::NullStreambufHolder, public std::ostream
{
public:
    NullStream();
};
