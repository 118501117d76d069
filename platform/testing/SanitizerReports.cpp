/*
 * Turns sanitizer reports of processes a test starts into failures of that test. Install, in a
 * sanitized build, points the sanitizers' log_path into a temporary folder through the environment
 * and adds a listener. At a test's end the listener collects and removes the reports there, and
 * NoneLeft does so once more for those written later.
 */
#include "testing/SanitizerReports.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "testing/Sanitizers.h"

#if defined(QEL_TEST_ASAN) || defined(QEL_TEST_TSAN)
#define QEL_TEST_SANITIZED 1
#endif

namespace testing
{

namespace
{

// A runaway report (a race on every record of a loop) stays readable.
constexpr size_t kShownBytes = 64 * 1024;

// The variable with log_path appended: a later option overrides an earlier one.
[[maybe_unused]] void PointIntoFolder(const char* name, const std::string& folder)
{
    const char* before = std::getenv(name);
    std::string options = before != nullptr ? before : "";
    if (!options.empty()) {
        options += ':';
    }
    options += "log_path=" + folder + "/report";
    // Reaches processes started from now on; the sanitizer runtime of this one read its options
    // when it started.
    setenv(name, options.c_str(), 1);
}

} // namespace

std::string SanitizerReports::folder_;
bool SanitizerReports::expected_ = false;

void SanitizerReports::Install()
{
#ifdef QEL_TEST_SANITIZED
    // A death test's child inherits the parent's variables, so its reports land in the parent's
    // folder without a second one.
    if (!GTEST_FLAG_GET(internal_run_death_test).empty()) {
        return;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "qel-reports.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("qel-reports");
        return;
    }
    folder_ = pattern;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
        PointIntoFolder(name, folder_);
    }
    // googletest owns the listener and calls listeners in reverse order at a test's end, so this
    // one adds its failure before the default printer shows the result.
    UnitTest::GetInstance()->listeners().Append(new SanitizerReports);
#endif
}

void SanitizerReports::ExpectInThisTest()
{
    expected_ = true;
}

std::string SanitizerReports::Take()
{
    std::string reports;
    std::error_code error;
    std::vector<std::filesystem::path> files;
    // Listed in full before the loop below removes files, so that no removal happens during the
    // iteration.
    for (const auto& entry : std::filesystem::directory_iterator(folder_, error)) {
        files.push_back(entry.path());
    }
    for (const std::filesystem::path& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        std::string report = text.str();
        std::filesystem::remove(file, error);
        if (report.size() > kShownBytes) {
            report.resize(kShownBytes);
            report += "\n[...]\n";
        }
        if (!report.empty()) {
            reports += "== " + file.filename().string() + "\n" + report;
        }
    }
    return reports;
}

void SanitizerReports::OnTestEnd(const TestInfo&)
{
    const std::string reports = Take();
    if (!reports.empty() && !expected_) {
        ADD_FAILURE() << "a process the test started wrote a sanitizer report:\n" << reports;
    }
    // The expectation holds for one test; left set, it would hide the next one's reports.
    expected_ = false;
}

bool SanitizerReports::NoneLeft()
{
    if (folder_.empty()) {
        return true;
    }
    const std::string reports = Take();
    std::error_code error;
    // Take has emptied the folder, so a plain remove is enough.
    std::filesystem::remove(folder_, error);
    if (reports.empty()) {
        return true;
    }
    std::fprintf(stderr, "a process the test program started wrote a sanitizer report after its test:\n%s",
                 reports.c_str());
    return false;
}

} // namespace testing
