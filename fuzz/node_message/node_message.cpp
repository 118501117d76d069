// Node-message bytes from the wire: a whole addressed message, and the same bytes as a
// bare payload. Only the message family's exceptions may come out, and whatever reads
// must write back to bytes that read and write the same again.
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "messaging/nmm_base.h"
#include "messaging/nmm_included.h"
#include "messaging/nmm_mesg.h"

namespace
{

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz_node_message: %s\n", what);
        std::abort();
    }
}

template <class T>
std::string WriteOf(const T& object)
{
    std::ostringstream os(std::ios::binary);
    object.Write(os);
    return os.str();
}

void CheckMessage(const std::string& input)
{
    VSIN_Message message;
    std::istringstream is(input, std::ios::binary);
    try {
        message.Read(is);
    } catch (const VSIN_Exception&) {
        return;
    }
    const std::string written = WriteOf(message);
    const uint32_t length = message.GetLength();
    if (length < 0x8000) {
        Check(length == written.size() + 2, "length value is not the written size plus 2");
    } else {
        Check(length == written.size(), "length value is not the written size");
    }
    Check(message.Payload()->GetLength() + 4 + message.Header()->length == length, "payload length");
    Check(WriteOf(*message.Payload()).size() == message.Payload()->GetLength(), "payload GetLength");

    VSIN_Message again;
    std::istringstream back(written, std::ios::binary);
    again.Read(back);
    Check(WriteOf(again) == written, "second write differs");
    Check(WriteOf(VSIN_Message(message)) == written, "clone writes differently");

    for (uint32_t options : {0x001u, 0x2FFu, 0x3FFu, 0x1A9u, 0x056u}) {
        std::ostringstream os;
        message.Print(os, options);
    }
}

void CheckPayload(const std::string& input)
{
    std::istringstream is(input, std::ios::binary);
    std::unique_ptr<NodeMessage> payload;
    try {
        payload = CreateNodeMessage(is);
    } catch (const VSIN_Exception&) {
        return;
    }
    if (!payload) {
        return;
    }
    const std::string written = WriteOf(*payload);
    Check(written.size() == payload->GetLength(), "payload GetLength");
    std::istringstream back(written, std::ios::binary);
    std::unique_ptr<NodeMessage> again = CreateNodeMessage(back);
    Check(again != nullptr && WriteOf(*again) == written, "payload second write differs");
    Check(WriteOf(*payload->Clone()) == written, "payload clone writes differently");
    std::ostringstream os;
    payload->Print(os, true);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The readers' diagnostics would flood the fuzzer's output.
    static const bool quiet = [] {
        std::cerr.setstate(std::ios::badbit);
        return true;
    }();
    (void)quiet;
    const std::string input(reinterpret_cast<const char*>(data), size);
    CheckMessage(input);
    CheckPayload(input);
    return 0;
}
