// Captures what the process writes to standard output (file descriptor 1) while the
// object lives.
#pragma once

#include "testing/DescriptorCapture.h"

namespace testing
{

class StdoutCapture : public DescriptorCapture
{
public:
    StdoutCapture();
};

} // namespace testing
