// Captures what the process writes to standard error (file descriptor 2, so C stdio,
// iostreams and raw writes alike) while the object lives.
#pragma once

#include <string>

namespace testing
{

class StderrCapture
{
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Everything written since the capture began.
    std::string Text() const;

private:
    int file_;
    int saved_;
};

} // namespace testing
