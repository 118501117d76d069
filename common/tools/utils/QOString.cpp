/*
 * Implements a reference-counted, copy-on-write byte string and the number, stream and error-text
 * helpers built on it. A string points at its characters, and the header with count, capacity and
 * length sits just before them. Copies share that block; an edit writes in place only when the
 * count is 1 and the room suffices, and otherwise builds a fresh block and then releases the old
 * one. Length-changing edits go through Splice, while case changes and blank removal first call
 * MakeUnique.
 */
#include "tools/utils/QOString.h"

#include <com.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <locale>
#include <new>
#include <stdexcept>
#include <string>

#include "tools/utils/InternationalSettings.h"
#include "tools/utils/QOStringRegex.h"

// Header ahead of the characters of a shared text. The characters follow directly,
// capacity bytes plus a NUL.
struct QOString::Rep
{
    // A new block starts at 1 and is freed when the last holder lets go.
    std::atomic<uint32_t> refs;
    uint32_t capacity;
    uint32_t length;
    uint32_t reserved;
};

namespace
{

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

constexpr uint32_t kMaxLength = 0xFFFFFF00u;

// The one empty representation: never counted, never freed, usable during static
// initialisation of other files.
struct EmptyRep
{
    QOString::Rep hdr;
    char text[16];
};
// GetRep steps back by the header's size, so the static block needs the same layout as an
// allocated one.
static_assert(offsetof(EmptyRep, text) == sizeof(QOString::Rep));
constinit EmptyRep g_empty = {{{0}, 0, 0, 0}, {}};

char* EmptyText() noexcept
{
    return g_empty.text;
}

// Negative until taken from the locale, on first use.
constinit std::atomic<int> g_defaultFractionDigits{-1};

// Bytes outside A to Z pass unchanged whatever the locale, so multi-byte characters stay intact.
inline char AsciiLower(char c) noexcept
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline char AsciiUpper(char c) noexcept
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Throws std::length_error above kMaxLength instead of letting the narrowing wrap.
uint32_t CheckedLength(size_t length)
{
    if (length > kMaxLength) {
        throw std::length_error("QOString: text too long");
    }
    return static_cast<uint32_t>(length);
}

inline char* TextOf(QOString::Rep* rep) noexcept
{
    return reinterpret_cast<char*>(rep + 1);
}

} // namespace

// Valid only while m_data points at the first character of a block, never into its middle.
QOString::Rep* QOString::GetRep() const noexcept
{
    return reinterpret_cast<Rep*>(m_data - sizeof(Rep));
}

// The caller owns the one reference. Length is 0 and only the first byte is set, so the caller
// fills in the text and then calls SetLength.
QOString::Rep* QOString::Allocate(uint32_t capacity)
{
    void* block = ::operator new (sizeof(Rep) + size_t{capacity} + 1);
    Rep* rep = new (block) Rep{{1}, capacity, 0, 0};
    TextOf(rep)[0] = '\0';
    return rep;
}

bool QOString::UsesEmptyRep() const noexcept
{
    return m_data == EmptyText();
}

void QOString::AddRef(Rep* rep) noexcept
{
    if (TextOf(rep) != EmptyText()) {
        // Relaxed order is enough, since the string being copied already keeps the block alive.
        rep->refs.fetch_add(1, std::memory_order_relaxed);
    }
}

void QOString::Release(Rep* rep) noexcept
{
    if (TextOf(rep) == EmptyText()) {
        return;
    }
    // The holder that takes the count from 1 to 0 frees the block; acquire-release order makes the
    // other holders' use of it finish first.
    if (rep->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        rep->~Rep();
        ::operator delete(rep);
    }
}

// Adopts the caller's reference without counting it again.
QOString::QOString(Rep* rep) noexcept : m_data(TextOf(rep))
{
}

QOString::QOString() noexcept : m_data(EmptyText())
{
}

QOString::QOString(const char* text) : QOString(text, text ? std::strlen(text) : 0)
{
}

// Null or zero length gives the shared empty block; other input is copied whole, embedded NULs
// included.
QOString::QOString(const char* bytes, size_t length) : m_data(EmptyText())
{
    if (bytes == nullptr || length == 0) {
        return;
    }
    uint32_t n = CheckedLength(length);
    Rep* rep = Allocate(n);
    std::memcpy(TextOf(rep), bytes, n);
    m_data = TextOf(rep);
    SetLength(n);
}

QOString::QOString(std::string_view text) : QOString(text.data(), text.size())
{
}

QOString::QOString(const QOString& other) noexcept : m_data(other.m_data)
{
    AddRef(GetRep());
}

// Takes over the reference, so the count does not change, and leaves the source empty but usable.
QOString::QOString(QOString&& other) noexcept : m_data(other.m_data)
{
    other.m_data = EmptyText();
}

QOString::~QOString()
{
    Release(GetRep());
}

QOString& QOString::operator=(const QOString& other) noexcept
{
    // Count the new reference first: self-assignment must not free the text.
    Rep* old = GetRep();
    AddRef(other.GetRep());
    m_data = other.m_data;
    Release(old);
    return *this;
}

QOString& QOString::operator=(QOString&& other) noexcept
{
    // Without this test a self-move would switch to the empty text and release its own block.
    if (this != &other) {
        Rep* old = GetRep();
        m_data = other.m_data;
        other.m_data = EmptyText();
        Release(old);
    }
    return *this;
}

QOString& QOString::operator=(const char* text)
{
    // Copying before the old block is released lets text point into this very string.
    QOString copy(text);
    return *this = std::move(copy);
}

uint32_t QOString::Length() const noexcept
{
    return GetRep()->length;
}

char QOString::operator[](size_t index) const
{
    // The terminating NUL is out of range too: index 3 of a 3-byte text ends the process.
    if (index >= Length()) {
        ContainerFatalError("QOString: index out of range");
    }
    return m_data[index];
}

// Writes into the block, so the caller must be its only holder, have room for length bytes and not
// be on the shared empty block.
void QOString::SetLength(uint32_t length) noexcept
{
    GetRep()->length = length;
    m_data[length] = '\0';
}

void QOString::MakeUnique(uint32_t capacity)
{
    Rep* rep = GetRep();
    uint32_t length = rep->length;
    // A count of 1 read with acquire order means former holders are done with the text, so it can
    // be changed in place.
    if (!UsesEmptyRep() && rep->refs.load(std::memory_order_acquire) == 1 && rep->capacity >= capacity) {
        return;
    }
    Rep* fresh = Allocate(std::max(capacity, length));
    std::memcpy(TextOf(fresh), m_data, length);
    m_data = TextOf(fresh);
    SetLength(length);
    // Comes last because the copy above still reads the old block.
    Release(rep);
}

// New text = text[0, pos) + bytes[0, n) + text[pos + removed, length).
// Callers clamp pos and removed to the text.
static void SpliceInto(char* dst, const char* src, uint32_t length, uint32_t pos, uint32_t removed, const char* bytes,
                       uint32_t n)
{
    std::memcpy(dst, src, pos);
    if (n) {
        std::memcpy(dst + pos, bytes, n);
    }
    // Replacing 2 bytes at 1 of "abcde" by "XYZ" writes "a", then "XYZ", then "de" from source
    // offset 3 to offset 4.
    std::memcpy(dst + pos + n, src + pos + removed, length - pos - removed);
}

QOString& QOString::Replace(uint32_t start, uint32_t length, const QOString& text)
{
    return Splice(start, length, text.m_data, text.Length());
}

// Removes up to length bytes at start and puts n bytes there. A start past the end means the end,
// and an overlong length stops at the end. An oversized result throws before anything changes.
QOString& QOString::Splice(uint32_t start, uint32_t length, const char* bytes, uint32_t n)
{
    uint32_t len = Length();
    uint32_t pos = std::min(start, len);
    uint32_t removed = std::min(len - pos, length);
    // Summed in 64 bits so that the limit is tested against the true size.
    uint64_t total = uint64_t{len} - removed + n;
    uint32_t newLength = CheckedLength(total);
    if (newLength == 0) {
        *this = QOString();
        return *this;
    }
    Rep* rep = GetRep();
    auto at = reinterpret_cast<uintptr_t>(bytes);
    auto own = reinterpret_cast<uintptr_t>(m_data);
    // Bytes from this string's own block could be overwritten by the memmove before they are read,
    // so they take the copying path, where the old text stays whole.
    bool aliased = at >= own && at <= own + rep->capacity;
    if (!UsesEmptyRep() && !aliased && rep->refs.load(std::memory_order_acquire) == 1 && rep->capacity >= newLength) {
        // The tail moves to its final place before the new bytes land; its old and new ranges may
        // overlap.
        std::memmove(m_data + pos + n, m_data + pos + removed, len - pos - removed);
        if (n) {
            std::memcpy(m_data + pos, bytes, n);
        }
        SetLength(newLength);
        return *this;
    }
    // A first or shrinking text gets its exact size. One byte appended to 100 gives capacity 200,
    // so 99 more fit in place while the block is unshared.
    uint32_t capacity = newLength;
    if (newLength > len && len > 0) {
        // Growing: leave room so that repeated appends stay linear.
        capacity = static_cast<uint32_t>(
            std::min<uint64_t>(kMaxLength, std::max<uint64_t>(newLength, uint64_t{len} * 2)));
    }
    Rep* fresh = Allocate(capacity);
    char* dst = TextOf(fresh);
    SpliceInto(dst, m_data, len, pos, removed, bytes, n);
    m_data = dst;
    SetLength(newLength);
    // Both the old text and an aliased bytes pointer are read from this block until here.
    Release(rep);
    return *this;
}

QOString& QOString::Append(const QOString& other)
{
    if (IsEmpty()) {
        // Shares the other string's block instead of copying it.
        return *this = other;
    }
    return Replace(Length(), 0, other);
}

QOString& QOString::Append(const char* text)
{
    return Append(text, text ? std::strlen(text) : 0);
}

QOString& QOString::Append(const char* bytes, size_t length)
{
    if (bytes == nullptr || length == 0) {
        return *this;
    }
    return Splice(Length(), 0, bytes, CheckedLength(length));
}

// The by-value argument holds its own reference, so prepending a string to itself works: the count
// is then above 1 and Splice copies.
QOString& QOString::Prepend(QOString other)
{
    if (IsEmpty()) {
        return *this = std::move(other);
    }
    return Replace(0, 0, other);
}

QOString QOString::SubString(uint32_t start, uint32_t length) const
{
    uint32_t len = Length();
    uint32_t s = std::min(start, len);
    uint32_t n = std::min(len - s, length);
    // Beyond the empty text, this holds only when start is 0 and the whole text is wanted, so the
    // block is shared. SubString(3, 10) of 5 bytes copies the last 2.
    if (n == len) {
        return *this;
    }
    return QOString(m_data + s, n);
}

bool QOString::BeginsWith(const QOString& prefix) const noexcept
{
    uint32_t n = prefix.Length();
    return n <= Length() && std::memcmp(m_data, prefix.m_data, n) == 0;
}

bool QOString::Contains(const char* text) const noexcept
{
    // Null counts as an empty pattern, which is found in any text.
    if (text == nullptr) {
        return true;
    }
    // Capping the length keeps a huge pattern from wrapping to a short one that might match.
    return Index(text, static_cast<uint32_t>(std::min<size_t>(std::strlen(text), NPOS - 1)), 0, Exact) != NPOS;
}

bool QOString::Contains(const QOString& text) const noexcept
{
    return Index(text.m_data, text.Length(), 0, Exact) != NPOS;
}

// Returns the offset of the first match at or after start, or NPOS. An empty pattern matches at
// start itself, even at the end of the text.
uint32_t QOString::Index(const char* pattern, uint32_t patternLength, uint32_t start, int caseFlag) const noexcept
{
    uint32_t len = Length();
    if (start > len) {
        return NPOS;
    }
    if (patternLength == 0) {
        return start;
    }
    // The subtraction cannot wrap after the test on start, whereas start + patternLength could.
    if (pattern == nullptr || patternLength > len - start) {
        return NPOS;
    }
    uint32_t last = len - patternLength;
    if (caseFlag == Exact) {
        std::string_view hay(m_data, len);
        size_t at = hay.find(std::string_view(pattern, patternLength), start);
        return at == std::string_view::npos ? NPOS : static_cast<uint32_t>(at);
    }
    // Folds ASCII letters on both sides. Stopping at last, 3 for a 2-byte pattern in 5 bytes,
    // keeps i + k inside the text.
    for (uint32_t i = start; i <= last; ++i) {
        uint32_t k = 0;
        while (k < patternLength && AsciiLower(m_data[i + k]) == AsciiLower(pattern[k])) {
            ++k;
        }
        if (k == patternLength) {
            return i;
        }
    }
    return NPOS;
}

uint32_t QOString::Index(const QOString& pattern, uint32_t start, int caseFlag) const noexcept
{
    return Index(pattern.m_data, pattern.Length(), start, caseFlag);
}

uint32_t QOString::Index(const char* pattern, uint32_t start, int caseFlag) const noexcept
{
    size_t n = pattern ? std::strlen(pattern) : 0;
    if (n >= NPOS) {
        return NPOS;
    }
    return Index(pattern, static_cast<uint32_t>(n), start, caseFlag);
}

// Orders by unsigned bytes, embedded NULs included; when one text begins the other, the shorter
// comes first, so "ab" is below "abc".
int QOString::CompareTo(QOString other) const noexcept
{
    uint32_t a = Length();
    uint32_t b = other.Length();
    int r = std::memcmp(m_data, other.m_data, std::min(a, b));
    if (r != 0) {
        return r < 0 ? -1 : 1;
    }
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Walks both texts without measuring the argument; null counts as empty. A string that goes on
// after an embedded NUL ranks above the text that ends there, so the two never compare equal.
int QOString::CompareTo(const char* text, CaseCompare cmp) const noexcept
{
    const unsigned char* t = reinterpret_cast<const unsigned char*>(text ? text : "");
    const unsigned char* s = reinterpret_cast<const unsigned char*>(m_data);
    uint32_t len = Length();
    uint32_t i = 0;
    for (;; ++i) {
        if (i == len) {
            return t[i] == 0 ? 0 : -1;
        }
        if (t[i] == 0) {
            return 1;
        }
        unsigned char a = s[i];
        unsigned char b = t[i];
        if (cmp == IgnoreCase) {
            a = static_cast<unsigned char>(AsciiLower(static_cast<char>(a)));
            b = static_cast<unsigned char>(AsciiLower(static_cast<char>(b)));
        }
        if (a != b) {
            return a < b ? -1 : 1;
        }
    }
}

bool QOString::operator==(const QOString& other) const noexcept
{
    uint32_t n = Length();
    // Strings sharing one block are equal without reading the bytes.
    return n == other.Length() && (m_data == other.m_data || std::memcmp(m_data, other.m_data, n) == 0);
}

bool QOString::operator==(const char* text) const noexcept
{
    return CompareTo(text, Exact) == 0;
}

bool operator==(const char* text, const QOString& s) noexcept
{
    return s == text;
}

bool operator!=(const char* text, const QOString& s) noexcept
{
    return !(s == text);
}

QOString& QOString::ToLower()
{
    uint32_t len = Length();
    if (len == 0) {
        return *this;
    }
    // Other holders of the block must not see the change, so a shared text is copied even when no
    // letter differs.
    MakeUnique(len);
    std::transform(m_data, m_data + len, m_data, AsciiLower);
    return *this;
}

QOString& QOString::ToUpper()
{
    uint32_t len = Length();
    if (len == 0) {
        return *this;
    }
    MakeUnique(len);
    std::transform(m_data, m_data + len, m_data, AsciiUpper);
    return *this;
}

QOString& QOString::RemoveBlanks()
{
    uint32_t len = Length();
    // Only the space character counts, not tabs or line breaks. With none present the block stays
    // shared.
    if (std::memchr(m_data, ' ', len) == nullptr) {
        return *this;
    }
    MakeUnique(len);
    // Packs the kept bytes to the front and leaves leftovers behind them, which SetLength cuts
    // off: "a b c" goes from 5 bytes to 3.
    char* end = std::remove(m_data, m_data + len, ' ');
    uint32_t n = static_cast<uint32_t>(end - m_data);
    if (n == 0) {
        *this = QOString();
    } else {
        SetLength(n);
    }
    return *this;
}

// Starts from the length, then rotates left by 5 and xors in each word. Words are assembled low
// byte first, so the result does not depend on the machine's byte order.
uint32_t QOString::Hash() const noexcept
{
    uint32_t len = Length();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(m_data);
    uint32_t h = len;
    uint32_t whole = len / 4;
    for (uint32_t i = 0; i < whole; ++i, p += 4) {
        uint32_t word = uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
        h = std::rotl(h, 5) ^ word;
    }
    uint32_t rest = len % 4;
    if (rest) {
        // Unlike the words, the tail is packed with its first byte highest: for "ab" w is 0x6162,
        // and the length 2 rotated to 0x40 gives 0x6122.
        uint32_t w = 0;
        for (uint32_t i = 0; i < rest; ++i) {
            // Each tail byte is sign-extended: a byte of 0x80 or above sets every bit above it.
            w = (w << 8) | static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(p[i])));
        }
        h = std::rotl(h, 5) ^ w;
    }
    return h;
}

// Works left to right and resumes behind each replacement, so inserted text is not matched again.
// The replacement is literal: "$1" is not expanded.
void ReplaceAllMatches(QOString& text, const std::regex& expression, const char* replacement)
{
    QOString with(replacement);
    uint32_t withLength = with.Length();
    uint32_t pos = 0;
    while (pos <= text.Length()) {
        // Fetched anew each round, since Replace may move the text to another block.
        const char* begin = text.Data();
        const char* end = begin + text.Length();
        // Past the start, the flag lets anchors and word boundaries look at the byte before pos
        // instead of taking pos for the start of the text.
        auto flags = pos > 0 ? std::regex_constants::match_prev_avail : std::regex_constants::match_default;
        std::cmatch m;
        if (!std::regex_search(begin + pos, end, m, expression, flags)) {
            break;
        }
        uint32_t at = pos + static_cast<uint32_t>(m.position(0));
        uint32_t matched = static_cast<uint32_t>(m.length(0));
        // Only an empty match can lie at the end; it is not replaced, so an empty text stays
        // empty.
        if (at >= text.Length()) {
            break;
        }
        text.Replace(at, matched, with);
        pos = at + withLength;
        // With "x*" and "-", "ab" becomes "-a-b": pos runs 0, 2, 4, and the empty match at the end
        // stops the loop.
        if (matched == 0) {
            // An empty match would be found again at the same byte: step over it.
            pos += 1;
        }
    }
}

void QOString::ReplaceAll(QOString& text, const char* expression, const char* replacement)
{
    if (expression == nullptr) {
        return;
    }
    // The expression is compiled on each call, before the text is touched; a malformed one throws
    // std::regex_error. A null replacement deletes the matches.
    ReplaceAllMatches(text, std::regex(expression), replacement);
}

QOString operator+(const QOString& a, const QOString& b)
{
    // Shares a's block, so Append has to build the sum in a new one and a is unchanged. When a is
    // empty the result shares b's block.
    QOString r(a);
    r.Append(b);
    return r;
}

QOString operator+(const QOString& a, const char* b)
{
    QOString r(a);
    r.Append(b);
    return r;
}

QOString operator+(const char* a, const QOString& b)
{
    QOString r(a);
    r.Append(b);
    return r;
}

std::ostream& operator<<(std::ostream& os, const QOString& s)
{
    // Unformatted output: the stream's width and fill have no effect, and embedded NULs are
    // written too.
    return os.write(s.Data(), s.Length());
}

QOString StreamToString(std::ostringstream& stream)
{
    std::string text = std::move(stream).str();
    // Empties the buffer and resets the error flags for reuse; format settings such as precision
    // stay.
    stream.str(std::string());
    stream.clear();
    return QOString(text.data(), text.size());
}

QOString NumberToText(int32_t value)
{
    return QOString(std::to_string(value));
}

QOString IntegerToText(int32_t value, uint32_t width)
{
    std::string digits = std::to_string(value);
    // 42 at width 5 gives 00042; a text already as long as the width is not cut.
    if (width > digits.size()) {
        digits.insert(0, width - digits.size(), '0');
    }
    return QOString(digits);
}

QOString UnsignedToText(uint32_t value, bool hex)
{
    if (!hex) {
        return QOString(std::to_string(value));
    }
    char buf[16];
    // 255 gives 0xff without padding; the longest result, 10 characters, fits the buffer.
    int n = std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(value));
    return QOString(buf, static_cast<size_t>(n));
}

QOString DoubleToText(double value, int precision)
{
    if (precision < 0) {
        precision = DefaultFractionDigits();
    }
    std::ostringstream os;
    // The classic locale gives a decimal point and no digit grouping whatever the global locale:
    // 1234.5 at precision 2 is 1234.50.
    os.imbue(std::locale::classic());
    os << std::fixed << std::setprecision(precision) << value;
    return StreamToString(os);
}

int DefaultFractionDigits() noexcept
{
    int digits = g_defaultFractionDigits.load(std::memory_order_relaxed);
    if (digits < 0) {
        // Reading the international settings sets the digits.
        try {
            CurrentInternationalSettings();
        } catch (...) {
            // Settings that cannot be read leave the digits unset: 2 below.
        }
        // Read again because the settings deliver the digits through this variable, not as a
        // result.
        digits = g_defaultFractionDigits.load(std::memory_order_relaxed);
    }
    // The fallback is not stored, so a later call tries the settings again.
    return digits < 0 ? 2 : digits;
}

void SetDefaultFractionDigits(int digits) noexcept
{
    // Negative values become 0, because a stored negative would mean unset.
    g_defaultFractionDigits.store(digits < 0 ? 0 : digits, std::memory_order_relaxed);
}

// Makes the next DefaultFractionDigits call read the settings again.
void ForgetDefaultFractionDigits() noexcept
{
    g_defaultFractionDigits.store(-1, std::memory_order_relaxed);
}

// Prefers the description attached to the error and falls back to its general message when no
// error object came with it.
QOString ComErrorText(const _com_error& error)
{
    if (const ComErrorInfo* info = error.ErrorInfo()) {
        BSTR text = info->Description();
        return QOString(text, SysStringLen(text));
    }
    return QOString(error.ErrorMessage());
}

uint32_t HashBucketCount(uint32_t expected) noexcept
{
    struct Step
    {
        uint32_t upTo;
        uint32_t buckets;
    };
    static constexpr Step kSteps[] = {
        {19, 11},     {50, 53},     {100, 103},   {200, 313},   {500, 503},
        {1000, 1013}, {2000, 2113}, {3000, 3013}, {4000, 4013}, {5000, 5113},
    };
    // The first step that covers the count wins, so kSteps must stay in rising order: 60 gives
    // 103, and anything above 5000 gives 6113.
    for (const Step& s : kSteps) {
        if (expected <= s.upTo) {
            return s.buckets;
        }
    }
    return 6113;
}

void ContainerFatalError(const char* text) noexcept
{
    std::fputs("QEL RogueWave Fatal Error: ", stderr);
    std::fputs(text ? text : "", stderr);
    std::fputc('\n', stderr);
    // _Exit runs no destructors or exit handlers and need not flush streams, so the message is
    // pushed out first.
    std::fflush(stderr);
    std::_Exit(1);
}

NullStreambuf::int_type NullStreambuf::overflow(int_type c)
{
    // Turns an end-of-file argument into another value, so the result never reads as a failure and
    // the stream stays good.
    return traits_type::not_eof(c);
}

std::streamsize NullStreambuf::xsputn(const char_type*, std::streamsize n)
{
    // Reports every character as written, though all are dropped.
    return n;
}

// The std::ostream constructor only keeps the buffer's address, so m_buf need not be constructed
// yet.
NullStream::NullStream() : std::ostream(&m_buf)
{
}
