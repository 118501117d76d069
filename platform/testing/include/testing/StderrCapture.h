// Captures what the process writes to standard error (file descriptor 2, so C stdio,
// iostreams and raw writes alike) while the object lives.
#pragma once

#include "testing/DescriptorCapture.h"

namespace testing
{

class StderrCapture : public DescriptorCapture
{
public:
    StderrCapture();
};

} // namespace testing
