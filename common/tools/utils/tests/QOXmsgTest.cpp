/*
 * Checks how error codes become texts and how the exception classes carry them, from Windows,
 * sockets and C error numbers up to structured exceptions. Tables pair a code with its exact text,
 * including the fallback for codes that no source knows. The later tests install a structured
 * exception translator, which belongs to the calling thread and is chosen by an environment
 * variable, and compare what it writes to the error stream. The last one lets a started thread
 * write through a null pointer in a child process and checks both the report and the way the
 * process ends.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <string>
#include <thread>

#include <windows.h>

#include "QOStringText.h"
#include "testing/SanitizerReports.h"
#include "testing/Sanitizers.h"
#include "tools/utils/QOXmsg.h"

namespace
{

struct CodeText
{
    DWORD code;
    const char* text;
};

// A known code gives its symbolic name, two dashes and the message; any other gives a text with
// the number in unsigned decimal. That is why 0x80070005 shows up as 2147942405.
TEST(QOXmsgTest, W32ErrorTextNamesAndMessagesOrNotFound)
{
    const CodeText cases[] = {
        {0, "ERROR_SUCCESS--The operation completed successfully."},
        {2, "ERROR_FILE_NOT_FOUND--The system cannot find the file specified."},
        {5, "ERROR_ACCESS_DENIED--Access is denied."},
        // The sockets codes are in the table, though the system cannot format them.
        {10061, "WSAECONNREFUSED--No connection could be made because the target machine actively refused it."},
        {11004, "WSANO_DATA--Valid name, no data record of requested type."},
        {12345, "WIN32 error code not found: 12345"},
        {4294967295u, "WIN32 error code not found: 4294967295"},
        // A facility-WIN32 result is not itself a Windows error code.
        {0x80070005u, "WIN32 error code not found: 2147942405"},
    };
    for (const CodeText& c : cases) {
        // Clears the last error so that the check after the call can tell whether the lookup left
        // a changed value behind, for instance after a message that couldn't be formatted.
        SetLastError(0);
        EXPECT_EQ(Str(W32ErrorText(c.code)), c.text) << c.code;
        EXPECT_EQ(GetLastError(), 0u) << c.code;
    }
}

// The prefix is joined with a colon and a blank, and Code() keeps the bare number either way.
// Without a prefix there is no separator.
TEST(QOXmsgTest, W32XmsgTextWithAndWithoutPrefix)
{
    W32Xmsg prefixed(QOString("open"), 5);
    EXPECT_EQ(Str(prefixed.Text()), "open: ERROR_ACCESS_DENIED--Access is denied.");
    EXPECT_EQ(prefixed.Code(), 5u);

    W32Xmsg plain(12345);
    EXPECT_EQ(Str(plain.Text()), "WIN32 error code not found: 12345");
    EXPECT_EQ(plain.Code(), 12345u);
}

// The order of the sources shows in the text: system messages come bare, those from the sockets
// table begin with "WSA: ", and what neither knows is printed as a number. 10000 has no entry
// although it is close to the sockets codes. 4000000000 would turn negative if printed as a signed
// 32-bit number.
TEST(QOXmsgTest, Win32ErrorTextSystemThenSocketsTableThenUnknown)
{
    const CodeText cases[] = {
        {2, "The system cannot find the file specified."},
        {5, "Access is denied."},
        // The system has no text for the sockets codes; the table keeps its blanks.
        {10061, "WSA: Connection refused. "},
        {10064, "WSA: Host is down."},
        {10004, "WSA: Interrupted function call. "},
        {10101, "WSA: Graceful shutdown in progress."},
        {11001, "WSA: Host not found."},
        {11004, "WSA: Valid name, no data record of requested type."},
        {10000, "Unknown Error Code: 10000"},
        {4000000000u, "Unknown Error Code: 4000000000"},
    };
    for (const CodeText& c : cases) {
        EXPECT_EQ(Str(Win32ErrorText(c.code)), c.text) << c.code;
    }
}

TEST(QOXmsgTest, Win32ExceptionFromLastErrorOrGivenCode)
{
    // Formatting a sockets code fails inside the constructor and sets a new last
    // error; the code must be the one read before that.
    SetLastError(10061);
    Win32::Exception fromLast;
    EXPECT_EQ(fromLast.Code(), 10061u);
    EXPECT_EQ(Str(fromLast.Text()), "WSA: Connection refused. ");

    Win32::Exception given(5);
    EXPECT_EQ(given.Code(), 5u);
    EXPECT_EQ(Str(given.Text()), "Access is denied.");

    Win32::Exception prefixed("CreateEvent", 4000000000u);
    EXPECT_EQ(prefixed.Code(), 4000000000u);
    EXPECT_EQ(Str(prefixed.Text()), "CreateEvent: Unknown Error Code: 4000000000");

    try {
        // The code must be set right before the throw, since the constructor without arguments
        // picks up whatever the last error is at that moment.
        SetLastError(2);
        throw Win32::Exception();
    } catch (const QOXmsg& e) {
        EXPECT_EQ(Str(e.Text()), "The system cannot find the file specified.");
    }
}

// Negative numbers take the unknown path and keep their sign. The exception class must carry the
// same text as the function and return the number unchanged.
TEST(QOXmsgTest, CErrorTextKnownAndUnknown)
{
    struct Case
    {
        int32_t number;
        const char* text;
    };
    const Case cases[] = {
        {2, "No such file or directory"},
        {12345, "C error code not found: 12345"},
        {-1, "C error code not found: -1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Str(CErrorText(c.number)), c.text) << c.number;
        CERRORXmsg e(c.number);
        EXPECT_EQ(Str(e.Text()), c.text);
        EXPECT_EQ(e.Number(), c.number);
    }
}

TEST(QOXmsgTest, ThrowNullPointerGluesThePath)
{
    try {
        ThrowNullPointer();
        FAIL() << "nothing thrown";
    } catch (const QOXmsg& e) {
        // The message and the path follow each other without a separator, and the test fixes
        // exactly that text.
        EXPECT_EQ(Str(e.Text()), "Null pointertools/utils/acquire2");
    }
}

TEST(QOXmsgTest, CopiesShareTheTextAndSubclassesCatchAsRoot)
{
    QOXmsg original(QOString("something failed"));
    QOXmsg copy(original);
    EXPECT_TRUE(copy.Text().SharesWith(original.Text()));

    try {
        throw QOShutdown(QOString("shutting down"));
    } catch (const QOXmsg& e) {
        // The exception is thrown by value but caught by reference, so the object keeps its
        // derived type. Catching by value would slice it, and the cast below would give null.
        EXPECT_EQ(Str(e.Text()), "shutting down");
        EXPECT_NE(dynamic_cast<const QOShutdown*>(&e), nullptr);
    }
}

TEST(QOXmsgTest, StructuredExceptionNames)
{
    struct Case
    {
        unsigned int code;
        const char* name;
    };
    // One known code stands for the table, which a copy would only restate; codes
    // beside known ones, and 0, are unknown.
    const Case cases[] = {
        {0xC0000005u, "EXCEPTION_ACCESS_VIOLATION"},
        {0xC0000006u, "Unknown Structured Exception"},
        {0xC00000FDu, "Unknown Structured Exception"},
        {0, "Unknown Structured Exception"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(StructuredExceptionName(c.code), c.name) << std::hex << c.code;
    }

    // The name serves as the description as well, so a null name leads to a null description, not
    // to an empty text.
    se_error e(0xC0000005u, StructuredExceptionName(0xC0000005u));
    EXPECT_EQ(e.Code(), 0xC0000005u);
    EXPECT_STREQ(e.Name(), "EXCEPTION_ACCESS_VIOLATION");
    EXPECT_STREQ(e.Description(), "EXCEPTION_ACCESS_VIOLATION");
    EXPECT_EQ(se_error(1, nullptr).Description(), nullptr);
}

// Sets or removes QEL_SE_DEBUG and restores the calling thread's translator.
class TranslatorScope
{
public:
    // A null value removes the variable, which is how the tests ask for the case where it isn't
    // set.
    explicit TranslatorScope(const char* value) { SetEnvironmentVariableA("QEL_SE_DEBUG", value); }
    // Runs also when a failed assertion leaves the test early, so neither the variable nor the
    // translator reaches the next test.
    ~TranslatorScope()
    {
        SetEnvironmentVariableA("QEL_SE_DEBUG", nullptr);
        _set_se_translator(nullptr);
    }
    TranslatorScope(const TranslatorScope&) = delete;
    TranslatorScope& operator=(const TranslatorScope&) = delete;
};

// The value counts as a number: "1", "12" and "-3" are not zero and choose the debugging
// translator. "0", the empty text, "no" and a missing variable choose the plain one.
TEST(QOXmsgTest, InstallChoosesTheTranslatorFromTheEnvironment)
{
    struct Case
    {
        const char* value;
        _se_translator_function expected;
    };
    const Case cases[] = {
        {nullptr, PlainSETranslator},  {"0", PlainSETranslator},     {"", PlainSETranslator},
        {"no", PlainSETranslator},     {"1", DebuggingSETranslator}, {"12", DebuggingSETranslator},
        {"-3", DebuggingSETranslator},
    };
    for (const Case& c : cases) {
        TranslatorScope scope(c.value);
        InstallStructuredExceptionTranslator();
        // Setting a translator returns the one it replaces. This call therefore reads what was
        // installed and clears it in one step.
        EXPECT_EQ(_set_se_translator(nullptr), c.expected) << (c.value ? c.value : "(unset)");
    }
}

// Builds the expected line with the current thread's id, so it fits only a translator called on
// the same thread. The code is passed as eight upper-case hex digits, without the 0x.
std::string PlainLine(const char* name, const char* code)
{
    return std::string("Structured exception ") + name + " (0x" + code + ") on thread " +
           std::to_string(GetCurrentThreadId()) + "\n";
}

TEST(QOXmsgTest, PlainTranslatorWritesOneLine)
{
    TranslatorScope scope(nullptr);
    InstallStructuredExceptionTranslator();
    ::testing::internal::CaptureStderr();
    // Called directly, with no fault behind it and null exception data, the translator writes its
    // line and returns. That makes two calls in a row possible.
    PlainSETranslator(0xC0000094u, nullptr);
    PlainSETranslator(0x12345678u, nullptr);
    std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(written, PlainLine("EXCEPTION_INT_DIVIDE_BY_ZERO", "C0000094") +
                           PlainLine("Unknown Structured Exception", "12345678"));
}

// The command line depends on how the test was started, so only the fixed tail is compared
// exactly. Whatever comes before it just has to contain the name of the test program.
TEST(QOXmsgTest, DebuggingTranslatorWritesTheCommandLineThenTheLine)
{
    TranslatorScope scope("1");
    InstallStructuredExceptionTranslator();
    ::testing::internal::CaptureStderr();
    DebuggingSETranslator(0x80000003u, nullptr);
    std::string written = ::testing::internal::GetCapturedStderr();
    std::string tail = "\nA Structured-exception has occurred. Debug?\n" +
                       PlainLine("EXCEPTION_BREAKPOINT", "80000003");
    // Must stop the test here: with a shorter output the subtraction below would wrap around to a
    // huge unsigned position.
    ASSERT_GT(written.size(), tail.size());
    EXPECT_EQ(written.substr(written.size() - tail.size()), tail);
    std::string commandLine = written.substr(0, written.size() - tail.size());
    EXPECT_NE(commandLine.find("tools_utils_tests"), std::string::npos) << commandLine;
}

// The fault must reach the processor: no sanitizer check may stop the write first.
__attribute__((noinline, no_sanitize("address", "undefined"))) void WriteThroughNull()
{
    // The pointer itself is volatile, so the compiler can't conclude that it is null, and the
    // volatile target keeps the write from being dropped.
    volatile int* volatile target = nullptr;
    *target = 1;
}

// Judges the raw wait status of the child process. In a plain build only death by SIGSEGV counts;
// an ordinary exit, whatever its code, means the fault was swallowed.
bool DiedOfTheFault(int status)
{
    if (WIFSIGNALED(status)) {
        return WTERMSIG(status) == SIGSEGV;
    }
#if defined(QEL_TEST_ASAN) || defined(QEL_TEST_TSAN)
    // A sanitizer reports the re-raised fault and exits instead.
    return WIFEXITED(status) && WEXITSTATUS(status) != 0;
#else
    return false;
#endif
}

TEST(QOXmsgDeathTest, AccessViolationOnAStartedThreadIsReportedAndKills)
{
    // The threadsafe style runs the test program anew for the child instead of going on from a
    // bare fork, which matters for a test that involves threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::testing::SanitizerReports::ExpectInThisTest();
    EXPECT_EXIT(
        {
            SetEnvironmentVariableA("QEL_SE_DEBUG", nullptr);
            std::thread worker([] {
                // The translator belongs to one thread, so it has to be installed on the worker
                // itself. Installing it on the main thread wouldn't cover the fault below.
                InstallStructuredExceptionTranslator();
                WriteThroughNull();
            });
            worker.join();
        },
        DiedOfTheFault, "Structured exception EXCEPTION_ACCESS_VIOLATION \\(0xC0000005\\) on thread [0-9]+");
}

} // namespace
