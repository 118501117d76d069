// Host packets from the host: arbitrary bytes through the packet header's strict and
// lenient reads, the node-message container, and the host transaction built from a
// request. Only the header's "Bad Packet" and the node-message exceptions may leave,
// and whatever a lenient read accepts must write back to bytes that read the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "meterbridge/xl/dli.h"

namespace
{

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz_dl_info: %s\n", what);
        std::abort();
    }
}

std::string Written(const DL_Info& info)
{
    std::ostringstream out;
    info.Write(out);
    return out.str();
}

void CheckHeader(const std::string& input, bool strict)
{
    std::istringstream in(input);
    DL_Info info;
    try {
        info.Read(in, strict);
    } catch (const DL_Info::DL_InfoExec&) {
        Check(strict, "a lenient read refused a header");
        return;
    } catch (const UnderflowStream&) {
        return;
    }
    Check(info.PayloadLength == 0 || info.Payload() != nullptr, "a payload length without payload");
    const std::string first = Written(info);
    Check(first.size() == DL_Info::kHeaderSize + info.PayloadLength, "written size");
    std::istringstream again(first);
    DL_Info back;
    back.Read(again, false);
    Check(Written(back) == first, "a header does not write back the same");
}

void CheckMessage(const std::string& input)
{
    std::istringstream in(input);
    VSINMessage message;
    try {
        message.ReadFrom(in);
    } catch (const VSIN_Exception&) {
        return;
    }
    std::ostringstream out;
    message.WriteTo(out);
    std::istringstream again(out.str());
    VSINMessage back;
    back.ReadFrom(again);
}

void CheckRequest(const std::string& input)
{
    std::istringstream in(input);
    try {
        IRefPtr<LegacyDLITransaction> transaction(new LegacyDLITransaction(in, nullptr, nullptr, 0));
        Check(transaction->RequestCount() == 1, "one request");
        Check(transaction->RequestHeader().PayloadLength == 0, "the header keeps a payload");
    } catch (const DL_Info::DL_InfoExec&) {
    } catch (const VSIN_Exception&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    CheckHeader(input, true);
    CheckHeader(input, false);
    CheckMessage(input);
    CheckRequest(input);
    return 0;
}
