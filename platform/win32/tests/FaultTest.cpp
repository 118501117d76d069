/*
 * Raises real faults on threads that have set a translator with _set_se_translator, and checks
 * that the translator runs first and the signal's previous action after it. The faults happen in
 * death-test children, which report through stderr text and their exit status; g_translated
 * carries the translator's success to PreviousHandler within one child. Two further tests need no
 * fault: one checks the table from signal and cause to exception code, the other that each thread
 * has its own translator.
 */
#include <windows.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

#include "testing/SanitizerReports.h"
#include "testing/Sanitizers.h"

namespace
{

// Opaque to the compiler, so the faulting accesses below are really made.
volatile uintptr_t g_badAddress = 0x10;
volatile int g_zero = 0;
volatile int g_dividend = 1000;
// Written in TestTranslator and read in PreviousHandler while a signal is being handled, hence the
// type. It is set only when the exception record carries the same code as the argument, so exit
// code 43 vouches for the record too.
volatile sig_atomic_t g_translated = 0;

// Counts the length by hand and calls write directly, because buffered stdio must not be used
// inside a signal handler.
void WriteText(const char* text)
{
    size_t length = 0;
    while (text[length] != '\0') {
        ++length;
    }
    ssize_t ignored = write(STDERR_FILENO, text, length);
    (void)ignored;
}

// Async-signal-safe: writes "translated <code in hex>\n".
void TestTranslator(unsigned int code, EXCEPTION_POINTERS* info)
{
    char line[] = "translated 00000000\n";
    for (int i = 0; i < 8; ++i) {
        // "translated " has 11 characters, so the digits start at index 11. The shift runs from 28
        // down to 0, highest digit first: for 0xC0000005, i = 0 gives C and i = 7 gives 5.
        line[11 + i] = "0123456789ABCDEF"[(code >> (28 - 4 * i)) & 0xF];
    }
    WriteText(line);
    if (info != nullptr && info->ExceptionRecord != nullptr && info->ExceptionRecord->ExceptionCode == code) {
        g_translated = 1;
    }
}

// Does nothing; it only supplies a second address that can be told apart from TestTranslator.
void OtherTranslator(unsigned int, EXCEPTION_POINTERS*)
{
}

void WriteToBadAddress()
{
    *reinterpret_cast<volatile int*>(g_badAddress) = 1;
}

#if defined(__clang__)
// Keeps the undefined-behaviour sanitizer from checking this division, so that the fault itself is
// what the test sees.
__attribute__((no_sanitize("integer-divide-by-zero")))
#else
__attribute__((no_sanitize_undefined))
#endif
int DivideByZero()
{
    return g_dividend / g_zero;
}

// The action in place before the translator's handler: exits 43 when the translator ran
// first, 42 when it did not.
void PreviousHandler(int, siginfo_t*, void*)
{
    WriteText("previous handler\n");
    // Returning would repeat a faulting memory access, and exit would run cleanup that is not
    // async-signal-safe; _exit ends the child at once.
    _exit(g_translated ? 43 : 42);
}

void InstallPreviousHandler(int signo)
{
    struct sigaction action
    {
    };
    action.sa_sigaction = PreviousHandler;
    // Without this flag the handler would be taken for the one-argument kind, not the
    // three-argument sa_sigaction.
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(signo, &action, nullptr);
}

// The translator belongs to a thread, so it is set on the same thread that then faults. The join
// keeps the caller waiting until the fault ends the process; should it return, the death test
// fails because its statement finished.
void OnThreadWithTranslator(void (*fault)())
{
    std::thread worker([fault] {
        _set_se_translator(TestTranslator);
        fault();
    });
    worker.join();
}

// Under AddressSanitizer its own report is the action behind ours: it exits non-zero
// instead of dying by the signal.
bool DiedOfFault(int status, int signo)
{
    if (WIFSIGNALED(status)) {
        return WTERMSIG(status) == signo;
    }
#ifdef QEL_TEST_ASAN
    // For SIGTRAP only death by the signal itself counts, even in this build.
    return signo != SIGTRAP && WIFEXITED(status) && WEXITSTATUS(status) != 0;
#else
    return false;
#endif
}

TEST(FaultCode, MapsSignalsAndTheirCauses)
{
    // For SIGBUS and SIGFPE the cause decides: BUS_ADRALN is a misalignment, while BUS_ADRERR is
    // an in-page error. SIGSEGV gives an access violation for all three causes listed, and
    // SIGTERM, which is no fault, gives 0.
    const struct
    {
        int signo;
        int siCode;
        DWORD code;
    } cases[] = {
        {SIGSEGV, SEGV_MAPERR, EXCEPTION_ACCESS_VIOLATION},
        {SIGSEGV, SEGV_ACCERR, EXCEPTION_ACCESS_VIOLATION},
        {SIGSEGV, SI_USER, EXCEPTION_ACCESS_VIOLATION},
        {SIGBUS, BUS_ADRALN, EXCEPTION_DATATYPE_MISALIGNMENT},
        {SIGBUS, BUS_ADRERR, EXCEPTION_IN_PAGE_ERROR},
        {SIGBUS, BUS_OBJERR, EXCEPTION_IN_PAGE_ERROR},
        {SIGFPE, FPE_INTDIV, EXCEPTION_INT_DIVIDE_BY_ZERO},
        {SIGFPE, FPE_INTOVF, EXCEPTION_INT_OVERFLOW},
        {SIGFPE, FPE_FLTDIV, EXCEPTION_FLT_DIVIDE_BY_ZERO},
        {SIGFPE, FPE_FLTOVF, EXCEPTION_FLT_OVERFLOW},
        {SIGFPE, FPE_FLTUND, EXCEPTION_FLT_UNDERFLOW},
        {SIGFPE, FPE_FLTRES, EXCEPTION_FLT_INEXACT_RESULT},
        {SIGFPE, FPE_FLTINV, EXCEPTION_FLT_INVALID_OPERATION},
        {SIGFPE, FPE_FLTSUB, EXCEPTION_ARRAY_BOUNDS_EXCEEDED},
        {SIGILL, ILL_ILLOPC, EXCEPTION_ILLEGAL_INSTRUCTION},
        {SIGILL, ILL_ILLOPN, EXCEPTION_ILLEGAL_INSTRUCTION},
        {SIGILL, ILL_PRVOPC, EXCEPTION_PRIV_INSTRUCTION},
        {SIGILL, ILL_PRVREG, EXCEPTION_PRIV_INSTRUCTION},
        {SIGTRAP, TRAP_BRKPT, EXCEPTION_BREAKPOINT},
        {SIGTRAP, SI_KERNEL, EXCEPTION_BREAKPOINT},
        {SIGTERM, SI_USER, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Win32Platform::FaultCodeFor(c.signo, c.siCode), c.code) << c.signo << "/" << c.siCode;
    }
}

TEST(SeTranslator, IsSetPerThreadAndReturnsThePrevious)
{
    EXPECT_EQ(_set_se_translator(TestTranslator), nullptr);
    // Starts as non-null, so the later check for null proves that the other thread stored its
    // result.
    _se_translator_function seenByOther = TestTranslator;
    std::thread other([&] {
        seenByOther = _set_se_translator(OtherTranslator);
        EXPECT_EQ(_set_se_translator(nullptr), OtherTranslator);
    });
    other.join();
    EXPECT_EQ(seenByOther, nullptr);
    EXPECT_EQ(_set_se_translator(nullptr), TestTranslator);
    // The second clearing call returns null, which confirms that the first one removed the
    // translator and leaves this thread without one.
    EXPECT_EQ(_set_se_translator(nullptr), nullptr);
}

class SeTranslatorDeath : public ::testing::Test
{
protected:
    // The children start afresh: the test program may already run threads. Their
    // faults are made on purpose, and a sanitizer's report of one is expected.
    void SetUp() override
    {
        // The flag is global to the test program, so its old value is kept for TearDown to
        // restore.
        m_style = GTEST_FLAG_GET(death_test_style);
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ::testing::SanitizerReports::ExpectInThisTest();
    }
    void TearDown() override { GTEST_FLAG_SET(death_test_style, m_style); }

private:
    std::string m_style;
};

TEST_F(SeTranslatorDeath, AccessViolationIsReportedThenTakesItsCourse)
{
    // The block runs in the child only. The pattern is matched against the child's stderr, where
    // WriteText writes, and the lambda judges its wait status.
    EXPECT_EXIT(
        {
            signal(SIGSEGV, SIG_DFL);
            OnThreadWithTranslator(WriteToBadAddress);
        },
        [](int status) { return DiedOfFault(status, SIGSEGV); }, "translated C0000005");
}

TEST_F(SeTranslatorDeath, IntegerDivisionByZeroIsReportedThenTakesItsCourse)
{
    // Storing the quotient in a volatile variable keeps the division from being dropped as unused.
    EXPECT_EXIT(
        {
            signal(SIGFPE, SIG_DFL);
            OnThreadWithTranslator([] { g_zero = DivideByZero(); });
        },
        [](int status) { return DiedOfFault(status, SIGFPE); }, "translated C0000094");
}

TEST_F(SeTranslatorDeath, BreakpointIsReportedThenTakesItsCourse)
{
    EXPECT_EXIT(
        {
            signal(SIGTRAP, SIG_DFL);
            OnThreadWithTranslator(DebugBreak);
        },
        [](int status) { return DiedOfFault(status, SIGTRAP); }, "translated 80000003");
}

TEST_F(SeTranslatorDeath, PreviousActionRunsAfterTheTranslator)
{
    const int signals[] = {SIGSEGV, SIGTRAP};
    for (int signo : signals) {
        // Both proofs are needed: the pattern fixes the order of the two lines, and code 43 shows
        // that g_translated was already set when PreviousHandler ran.
        EXPECT_EXIT(
            {
                InstallPreviousHandler(signo);
                OnThreadWithTranslator(signo == SIGSEGV ? WriteToBadAddress : DebugBreak);
            },
            ::testing::ExitedWithCode(43), "translated [0-9A-F]{8}\nprevious handler")
            << signo;
    }
}

TEST_F(SeTranslatorDeath, ThreadWithoutTranslatorGoesStraightToThePreviousAction)
{
    // The translator is set on the starting thread but the fault happens on another, so code 42
    // shows that a new thread does not inherit it.
    EXPECT_EXIT(
        {
            InstallPreviousHandler(SIGSEGV);
            _set_se_translator(TestTranslator);
            std::thread bare(WriteToBadAddress);
            bare.join();
        },
        ::testing::ExitedWithCode(42), "previous handler");
}

} // namespace
