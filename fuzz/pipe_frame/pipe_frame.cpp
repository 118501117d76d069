// Pipe-frame bytes from a peer: written into the client end of a named pipe, which then
// closes; the server end receives frames until it fails. Only the pipe channel's own
// exceptions may come out, and every frame must hold what its header announced.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <windows.h>

#include "messaging/IPCPipe.h"

namespace
{

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "pipe_frame: %s\n", what);
        std::abort();
    }
}

const std::string& PipeName()
{
    static const std::string name = "qel-fuzz-pipe-frame-" + std::to_string(GetCurrentProcessId());
    return name;
}

void Feed(HANDLE client, const uint8_t* data, size_t size)
{
    DWORD written = 0;
    if (size > 0) {
        // The receiver may stop reading early; the rest then fails to write.
        WriteFile(client, data, DWORD(size), &written, nullptr);
    }
    CloseHandle(client);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    IPCServerPipe server(QOString(PipeName().c_str()), 4096);
    const std::string full = "\\\\.\\pipe\\" + PipeName();
    // The instance exists, so the client attaches to it at once.
    HANDLE client = CreateFileA(full.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    Check(client != INVALID_HANDLE_VALUE, "open");
    std::thread feeder(Feed, client, data, size);
    Check(server.WaitConnect(nullptr, 60000), "connect");
    size_t consumed = 0;
    try {
        for (;;) {
            std::unique_ptr<char[]> buffer;
            uint32_t length = 0;
            if (!server.Receive(buffer, length, nullptr, 60000)) {
                break;
            }
            consumed += IPCPipe::kHeaderSize + length;
            Check(consumed <= size, "more frame bytes than were sent");
            Check((length == 0) == (buffer == nullptr), "buffer and length disagree");
            if (length > 0) {
                Check(std::memcmp(buffer.get(), data + consumed - length, length) == 0, "payload differs");
            }
        }
    } catch (const IPCPipeExc&) {
    }
    // Closing before the feeder is done makes its write fail, never block.
    server.Close();
    feeder.join();
    return 0;
}
