// Bytes a debug console sent, as one received frame payload (SRR header and data) and
// as a bare debug-log buffer, through the courier's decoding. The outcome must agree
// with the frame checks, every refusal is one of the two answers, and no field is
// longer than the room it has in the buffer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "messaging/IPCSRRMessage.h"
#include "qodl/SpyServer.h"

namespace
{

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz_debug_console: %s\n", what);
        std::abort();
    }
}

void CheckDecode(const QODL::ConsoleDecode& decoded, size_t available)
{
    using QODL::ConsoleDecode;
    if (decoded.outcome == ConsoleDecode::Refused) {
        Check(decoded.refusal == "Illegally formatted QODL message" ||
                  decoded.refusal == "SRH::handleRequest: Unknown Message Type",
              "unexpected refusal text");
        return;
    }
    Check(decoded.outcome == ConsoleDecode::Request, "a buffer is never a bad frame");
    Check(available >= 593, "a request from fewer than 593 bytes");
    const QODL::ConsoleRequest& r = decoded.request;
    switch (r.kind) {
    case 0:
        Check(r.key.Length() <= 32, "key longer than its field");
        Check(r.text.Length() + 588 <= available, "text beyond the buffer");
        break;
    case 4:
        break;
    case 5:
        Check(r.key.Length() <= 32, "key longer than its field");
        Check(r.optionName.Length() <= 32, "option name longer than its field");
        Check(r.argument.Length() <= 588 - 73, "argument beyond offset 587");
        break;
    case 7:
        Check(r.fileName.Length() <= 588 - 9, "file name beyond its field");
        break;
    case 8:
        Check(r.host.Length() <= 270 - 9, "host name beyond its field");
        break;
    default:
        Check(false, "a kind the console may not send was served");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);
    const QODL::ConsoleDecode frame = QODL::DecodeConsoleFrame(data, size);
    const bool complete = size > 0 && IsCompleteSRRMessage(bytes, size);
    Check((frame.outcome == QODL::ConsoleDecode::NotSRR) == !complete, "frame check disagrees");
    if (complete) {
        CheckDecode(frame, SRRMessageDataLength(bytes));
    }
    CheckDecode(QODL::DecodeConsoleMessage(data, size), size);
    return 0;
}
