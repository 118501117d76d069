/*
 * Redirects a descriptor into an in-memory file for the object's lifetime; the stderr and stdout
 * captures just choose which descriptor.
 */
#include "testing/DescriptorCapture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "testing/StderrCapture.h"
#include "testing/StdoutCapture.h"

namespace testing
{

namespace
{

// What the streams hold must reach the descriptor it was written for.
void FlushStreams()
{
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
}

} // namespace

DescriptorCapture::DescriptorCapture(int descriptor) : descriptor_(descriptor)
{
    // Text buffered earlier must leave before the switch, or it would land in the capture.
    FlushStreams();
    file_ = memfd_create("descriptor-capture", MFD_CLOEXEC);
    saved_ = file_ < 0 ? -1 : dup(descriptor_);
    // A failed constructor runs no destructor, so whatever was opened is closed here before
    // throwing.
    if (saved_ < 0 || dup2(file_, descriptor_) < 0) {
        if (saved_ >= 0) {
            close(saved_);
        }
        if (file_ >= 0) {
            close(file_);
        }
        throw std::runtime_error("DescriptorCapture: cannot redirect the descriptor");
    }
}

DescriptorCapture::~DescriptorCapture()
{
    // Captured text still buffered must go to the file before the descriptor is restored.
    FlushStreams();
    dup2(saved_, descriptor_);
    close(saved_);
    close(file_);
}

std::string DescriptorCapture::Text() const
{
    FlushStreams();
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
        // Reading at an explicit offset leaves the shared file position alone, so later writes
        // still append.
        ssize_t n = pread(file_, buffer, sizeof buffer, offset);
        if (n <= 0) {
            break;
        }
        text.append(buffer, size_t(n));
        offset += n;
    }
    return text;
}

StderrCapture::StderrCapture() : DescriptorCapture(STDERR_FILENO)
{
}

StdoutCapture::StdoutCapture() : DescriptorCapture(STDOUT_FILENO)
{
}

} // namespace testing
