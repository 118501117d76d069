// Captures what the process writes to one of its file descriptors while the object
// lives (C stdio, iostreams and raw writes alike); StderrCapture and StdoutCapture.
#pragma once

#include <string>

namespace testing
{

class DescriptorCapture
{
public:
    DescriptorCapture(const DescriptorCapture&) = delete;
    DescriptorCapture& operator=(const DescriptorCapture&) = delete;

    // Everything written since the capture began.
    std::string Text() const;

protected:
    explicit DescriptorCapture(int descriptor);
    ~DescriptorCapture();

private:
    int descriptor_;
    int file_;
    int saved_;
};

} // namespace testing
