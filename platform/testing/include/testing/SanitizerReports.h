// Fails the test during which a process it started (a peer program, a death-test
// child) wrote a sanitizer report. Those processes write to a standard error that
// nobody reads when the test passes, so in a sanitizer build the test program points
// their reports, through the sanitizers' environment options, into a folder of its own
// and looks into it at the end of every test. Without a sanitizer it does nothing.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace testing
{

class SanitizerReports : public EmptyTestEventListener
{
public:
    // Installs the listener unless this process is a death-test child (its parent reads
    // the folder). Before RUN_ALL_TESTS, while the process has one thread.
    static void Install();
    // After RUN_ALL_TESTS: reports that came after the last test ended (of a process a
    // test suite started) are printed; false when there were some.
    static bool NoneLeft();
    // A test that makes a child fault on purpose takes the sanitizer's report of it.
    static void ExpectInThisTest();

    void OnTestEnd(const TestInfo& test) override;

private:
    // The reports in the folder, each removed once read.
    static std::string Take();

    static std::string folder_;
    static bool expected_;
};

} // namespace testing
