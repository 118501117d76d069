/*
 * Redirects standard error into a file in memory for the object's lifetime, and reads back what
 * was written. The descriptor itself is replaced, so output of C code and of child processes that
 * inherit it is caught too.
 */
#include "testing/StderrCapture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>

namespace testing
{

StderrCapture::StderrCapture()
{
    // Flushed first, so text buffered earlier goes to the real standard error.
    std::cerr.flush();
    std::fflush(stderr);
    file_ = memfd_create("stderr-capture", MFD_CLOEXEC);
    saved_ = file_ < 0 ? -1 : dup(STDERR_FILENO);
    if (saved_ < 0 || dup2(file_, STDERR_FILENO) < 0) {
        if (saved_ >= 0) {
            close(saved_);
        }
        if (file_ >= 0) {
            close(file_);
        }
        throw std::runtime_error("StderrCapture: cannot redirect standard error");
    }
}

StderrCapture::~StderrCapture()
{
    std::cerr.flush();
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(file_);
}

std::string StderrCapture::Text() const
{
    std::cerr.flush();
    std::fflush(stderr);
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
        // pread leaves the file offset alone; descriptor 2 shares it, and moving it would make
        // later output overwrite earlier text.
        ssize_t n = pread(file_, buffer, sizeof buffer, offset);
        if (n <= 0) {
            break;
        }
        text.append(buffer, size_t(n));
        offset += n;
    }
    return text;
}

} // namespace testing
