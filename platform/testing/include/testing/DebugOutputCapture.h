// Collects what OutputDebugStringA is given while the object lives, one entry per call.
#pragma once

#include <string>
#include <vector>

#include <windows.h>

namespace testing
{

class DebugOutputCapture
{
public:
    DebugOutputCapture();
    ~DebugOutputCapture();
    DebugOutputCapture(const DebugOutputCapture&) = delete;
    DebugOutputCapture& operator=(const DebugOutputCapture&) = delete;

    // The texts in the order they were output.
    std::vector<std::string> Lines() const;

private:
    Win32Platform::DebugOutputSink previous_;
};

} // namespace testing
