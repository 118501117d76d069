// The connection's receive side over bytes from the communications server: the first
// byte picks the read sizes, the rest is the stream of frames. Frames are taken as
// the receive thread takes them until a bad length ends the stream or the bytes run
// out; buffers must never run ahead of what arrived by more than the growth limit.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "network/NetMessage.h"

namespace
{

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz_net_message: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    // 1..1024 bytes per read, as the socket layer hands them.
    const DWORD chunk = DWORD(data[0]) * 4 + 1;
    const uint8_t* at = data + 1;
    const uint8_t* end = data + size;
    while (at < end) {
        NetMessage message;
        message.BeginReceive();
        NetMessage::Step step = NetMessage::Step::More;
        while (step == NetMessage::Step::More && at < end) {
            DWORD missing = 0;
            char* buffer = message.ReceiveBuffer(missing);
            Check(missing > 0, "nothing to read into");
            Check(missing <= NetMessage::kGrowthLimit, "buffer beyond the growth limit");
            const DWORD n = DWORD(std::min<size_t>({size_t(missing), size_t(chunk), size_t(end - at)}));
            std::memcpy(buffer, at, n);
            at += n;
            step = message.ContinueReceive(n);
            Check(message.Transferred() <= message.FrameLength() || step == NetMessage::Step::BadLength,
                  "read past the frame");
        }
        if (step == NetMessage::Step::BadLength) {
            Check(message.FrameLength() < 9 || message.FrameLength() > NetMessage::kMaxFrameLength,
                  "a sound length refused");
            break;
        }
        if (step == NetMessage::Step::Whole) {
            // What decoded goes out again whole or is refused, never half.
            NetMessage again(message.Message());
            if (again.Encode()) {
                Check(again.FrameLength() == again.Message().GetLength() + 8, "frame length");
            }
        }
    }
    return 0;
}
