// The client end of a named pipe for the pipe tests, using the shared framed send and
// receive, and names no other test program uses.
#pragma once

#include <atomic>
#include <string>

#include <windows.h>

#include <gtest/gtest.h>

#include "messaging/IPCPipe.h"

namespace pipetest
{

inline QOString UniqueName(const char* what)
{
    static std::atomic<int> counter{0};
    return QOString(
        ("qel-msgtest-" + std::to_string(GetCurrentProcessId()) + "-" + what + "-" + std::to_string(counter++))
            .c_str());
}

// A client that opened the pipe; Close lets go of it.
class ClientPipe : public IPCClientPipe
{
public:
    explicit ClientPipe(const QOString& pipeName) : IPCClientPipe(PipeName(".", pipeName), pipeName) {}

    // Raw bytes, whole.
    void Write(const std::string& bytes)
    {
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(GetPipe()->GetHandle(), bytes.data(), DWORD(bytes.size()), &written, nullptr));
        ASSERT_EQ(written, bytes.size());
    }
    std::string Read(size_t count)
    {
        std::string out(count, '\0');
        uint32_t read = 0;
        EXPECT_TRUE(ReadExact(out.data(), uint32_t(count), read, nullptr, 10000));
        out.resize(read);
        return out;
    }
};

} // namespace pipetest
