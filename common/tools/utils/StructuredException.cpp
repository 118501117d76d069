/*
 * Names structured exception codes and reports them on standard error from translators that
 * allocate nothing and take no lock. Installation does the preparation on the calling thread: it
 * stores the thread id, reads the environment to choose between the plain and the debugging
 * translator, and for the latter captures the command line first. The chosen translator then
 * builds its text in a fixed stack buffer and writes it out.
 */
#include "tools/utils/StructuredException.h"

#include <io.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace
{

struct SEName
{
    unsigned int code;
    const char* name;
};

constexpr SEName kNames[] = {
    {0xC0000005u, "EXCEPTION_ACCESS_VIOLATION"},      {0x80000003u, "EXCEPTION_BREAKPOINT"},
    {0x80000002u, "EXCEPTION_DATATYPE_MISALIGNMENT"}, {0x80000004u, "EXCEPTION_SINGLE_STEP"},
    {0xC000008Cu, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED"}, {0xC000008Du, "EXCEPTION_FLT_DENORMAL_OPERAND"},
    {0xC000008Eu, "EXCEPTION_FLT_DIVIDE_BY_ZERO"},    {0xC000008Fu, "EXCEPTION_FLT_INEXACT_RESULT"},
    {0xC0000090u, "EXCEPTION_FLT_INVALID_OPERATION"}, {0xC0000091u, "EXCEPTION_FLT_OVERFLOW"},
    {0xC0000092u, "EXCEPTION_FLT_STACK_CHECK"},       {0xC0000093u, "EXCEPTION_FLT_UNDERFLOW"},
    {0xC0000094u, "EXCEPTION_INT_DIVIDE_BY_ZERO"},    {0xC0000095u, "EXCEPTION_INT_OVERFLOW"},
    {0xC0000096u, "EXCEPTION_PRIV_INSTRUCTION"},      {0xC0000025u, "EXCEPTION_NONCONTINUABLE_EXCEPTION"},
};

// The translators run inside a signal handler: everything they touch is prepared
// beforehand, and the line is built on the stack and written with one write(2).
thread_local DWORD t_threadId = 0;

// Kept small: the handler may run on a small alternate signal stack.
constexpr size_t kCommandLineMax = 1024;
// Not null-terminated: only the first g_commandLineLength characters count.
char g_commandLine[kCommandLineMax];
// Stored with release after the copy and loaded with acquire in the translator, so a non-zero
// length guarantees that the characters are there.
std::atomic<size_t> g_commandLineLength{0};

// The command line as the system shows it: the arguments separated by blanks.
void CaptureCommandLine()
{
    static std::once_flag once;
    // The buffer is shared by all threads; the first one to install the debugging translator fills
    // it, and it never changes afterwards.
    std::call_once(once, [] {
        const char* line = GetCommandLineA();
        std::string args = line != nullptr ? line : "";
        size_t n = args.size() < kCommandLineMax ? args.size() : kCommandLineMax;
        std::memcpy(g_commandLine, args.data(), n);
        g_commandLineLength.store(n, std::memory_order_release);
    });
}

// A fixed-size text without terminator; whatever does not fit in N characters is silently dropped.
template <size_t N>
class LineBuffer
{
public:
    void Add(const char* text, size_t n)
    {
        for (size_t i = 0; i < n && length_ < sizeof buffer_; ++i) {
            buffer_[length_++] = text[i];
        }
    }
    void Add(const char* text) { Add(text, std::strlen(text)); }
    void AddHex(unsigned int value)
    {
        char digits[8];
        // Filled from the right, always eight digits with leading zeros: 0x1F becomes "0000001F".
        for (int i = 7; i >= 0; --i) {
            digits[i] = "0123456789ABCDEF"[value & 0xF];
            value >>= 4;
        }
        Add(digits, 8);
    }
    void AddDecimal(unsigned int value)
    {
        // Ten digits hold the largest 32-bit value, 4294967295.
        char digits[10];
        int n = 0;
        // The digits come out lowest first and are added in reverse: 305 is stored as 5, 0, 3. The
        // do-while makes 0 print as "0".
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value);
        while (n) {
            Add(&digits[--n], 1);
        }
    }
    void WriteToStandardError() const
    {
        size_t done = 0;
        // A write may take only part of the text, so the loop goes on from where it stopped. An
        // interrupted call is retried; any other failure ends the output, as there is nowhere to
        // report it.
        while (done < length_) {
            const int n = _write(2, buffer_ + done, static_cast<unsigned int>(length_ - done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return;
            }
            done += static_cast<size_t>(n);
        }
    }

private:
    char buffer_[N];
    size_t length_ = 0;
};

template <size_t N>
void AddPlainLine(LineBuffer<N>& line, unsigned int code)
{
    line.Add("Structured exception ");
    line.Add(StructuredExceptionName(code));
    line.Add(" (0x");
    line.AddHex(code);
    line.Add(") on thread ");
    // The id is the one stored at installation; a thread that never installed a translator shows
    // 0.
    line.AddDecimal(t_threadId);
    line.Add("\n");
}

} // namespace

se_error::~se_error() = default;

const char* se_error::Description() const noexcept
{
    return name_;
}

const char* StructuredExceptionName(unsigned int code) noexcept
{
    // A linear search that touches only constant data, so the translators can use it; the result
    // is never null.
    for (const SEName& row : kNames) {
        if (row.code == code) {
            return row.name;
        }
    }
    return "Unknown Structured Exception";
}

void PlainSETranslator(unsigned int code, EXCEPTION_POINTERS*)
{
    // The interrupted code may be about to read errno, which the write can change, so it is put
    // back at the end.
    int saved = errno;
    // The longest line, with a 34-character name and a ten-digit thread id, takes 90 characters.
    LineBuffer<128> line;
    AddPlainLine(line, code);
    line.WriteToStandardError();
    errno = saved;
}

void DebuggingSETranslator(unsigned int code, EXCEPTION_POINTERS*)
{
    int saved = errno;
    // A full command line plus 192 characters for the question and the plain line, which need at
    // most 135.
    LineBuffer<kCommandLineMax + 192> line;
    line.Add(g_commandLine, g_commandLineLength.load(std::memory_order_acquire));
    line.Add("\nA Structured-exception has occurred. Debug?\n");
    AddPlainLine(line, code);
    line.WriteToStandardError();
    errno = saved;
}

void InstallStructuredExceptionTranslator()
{
    // Touching the thread's own variable here also allocates its storage outside the
    // signal handler.
    t_threadId = GetCurrentThreadId();

    long level = 0;
    char value[32];
    DWORD n = GetEnvironmentVariableA("QEL_SE_DEBUG", value, sizeof value);
    // 0 means unset or empty, and a value too long for the buffer gives the size it needs; both
    // leave level at 0. So does text that does not start with a number, such as "yes".
    if (n > 0 && n < sizeof value) {
        level = std::strtol(value, nullptr, 10);
    }
    if (level != 0) {
        // Must come before the translator is set, so that the first exception already finds the
        // command line.
        CaptureCommandLine();
        _set_se_translator(DebuggingSETranslator);
    } else {
        _set_se_translator(PlainSETranslator);
    }
}
