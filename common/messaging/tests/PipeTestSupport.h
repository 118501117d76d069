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
    return QOString(("qel-msgtest-" + std::to_string(GetCurrentProcessId()) + "-" + what + "-" +
                     std::to_string(counter++))
                        .c_str());
}

// A client that opened the pipe; Close lets go of it.
class ClientPipe : public IPCPipe
{
public:
    explicit ClientPipe(const QOString& pipeName)
    {
        HANDLE h = CreateFileA(PipeName(".", pipeName).Data(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            throw Win32::Exception();
        }
        io_ = new Win32::NPipeIO(h, pipeName, false, true);
    }

    bool WaitConnect(const Win32::SyncVector*, DWORD) override { return IsConnected(); }
    void Disconnect() override {}
    void Close() override { io_.Reset(); }
    bool IsConnected() const override { return io_ != nullptr; }
    Win32::NPipeIO* GetPipe() override { return io_.Get(); }

    // Raw bytes, whole.
    void Write(const std::string& bytes)
    {
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(io_->GetHandle(), bytes.data(), DWORD(bytes.size()), &written, nullptr));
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

private:
    IRefPtr<Win32::NPipeIO> io_;
};

} // namespace pipetest
