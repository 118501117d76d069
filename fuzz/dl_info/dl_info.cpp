// Host packets from the host: arbitrary bytes through the packet header's strict and
// lenient reads, the node-message container in both its header forms, the program a
// message body carries, and the host transaction built from a request. Only the
// header's "Bad Packet", the node-message exceptions and a program's QOXmsg may leave,
// and whatever a lenient read accepts must write back to bytes that read the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "meterbridge/xl/ModbusTranslator.h"
#include "meterbridge/xl/dli.h"
#include "tools/utils/QOXmsg.h"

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

// The program of a body as the plug-in files a request's statements.
void CheckProgram(NodeMessage& body)
{
    static XLKYR::ModbusTranslator* const translator = new XLKYR::ModbusTranslator(1);
    XLKYR::StatementList list;
    try {
        Program* program = translator->ParseProgram(body, list);
        Check(program != nullptr && list.statements.size() == program->Count(), "statements of the program");
    } catch (const QOXmsg&) {
    }
}

template <class Message>
void CheckMessage(const std::string& input)
{
    std::istringstream in(input);
    Message message;
    try {
        message.ReadFrom(in);
    } catch (const VSIN_Exception&) {
        return;
    }
    std::ostringstream out;
    message.WriteTo(out);
    std::istringstream again(out.str());
    Message back;
    back.ReadFrom(again);
    CheckProgram(*message.Body());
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
    CheckMessage<VSINMessage>(input);
    CheckMessage<KYRMessage>(input);
    CheckRequest(input);
    return 0;
}
