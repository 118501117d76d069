// The scanners' error line on standard error.
#include <gtest/gtest.h>

#include <string>

#include "testing/StderrCapture.h"
#include "tools/utils/ReportScanError.h"

namespace
{

TEST(ReportScanErrorTest, LineNumberMessageAndNewline)
{
    struct Case
    {
        uint32_t line;
        void (*report)(uint32_t);
        const char* expected;
    };
    const Case cases[] = {
        {1, [](uint32_t n) { ReportScanError(n, "Syntax error"); }, "1: Syntax error\n"},
        {0, [](uint32_t n) { ReportScanError(n, "Syntax error"); }, "Syntax error\n"},
        {12, [](uint32_t n) { ReportScanError(n, "Invalid method.\n"); }, "12: Invalid method.\n\n"},
        {3, [](uint32_t n) { ReportScanError(n, "bad %s at %d", "token", 7); }, "3: bad token at 7\n"},
        // Outside text passes as an argument, so its % signs stay as written.
        {4, [](uint32_t n) { ReportScanError(n, "%s", "100%d %s"); }, "4: 100%d %s\n"},
        {5, [](uint32_t n) { ReportScanError(n, "%s", ""); }, "5: \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // Made anew for each case, so the text compared holds that case's output alone.
        testing::StderrCapture capture;
        c.report(c.line);
        EXPECT_EQ(capture.Text(), c.expected);
    }
}

TEST(ReportScanErrorTest, LongMessageIsWrittenWhole)
{
    // Far longer than a usual fixed buffer, so a cut message would show.
    const std::string text(20000, 'x');
    testing::StderrCapture capture;
    // The largest 32-bit unsigned number; printed as a signed one it would come out as -1.
    ReportScanError(4294967295u, "%s", text.c_str());
    EXPECT_EQ(capture.Text(), "4294967295: " + text + "\n");
}

} // namespace
