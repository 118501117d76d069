// Bytes from a debug console as probeview reads them: an answer frame (SRR header and
// debug-log message) decoded and printed as an exchange does, and a buffer of socket
// output printed as the watch courier does. Nothing is read past the bytes, an answer
// prints as one text ending with a line feed, and watched output prints each record
// of the buffer once, in order. The bytes are then probeview's endpoint argument and
// its input lines: an endpoint is a channel or refused with the channel's exception,
// and a command line is one kind of command, a message only when it sends one.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "ProbeView.h"
#include "messaging/IPCSRRMessage.h"
#include "messaging/Mailbox.h"
#include "qodl/DbgBaseMsg.h"

namespace
{

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz_probeview_answer: %s\n", what);
        std::abort();
    }
}

void CheckAnswer(const char* bytes, size_t size)
{
    if (size == 0 || !IsCompleteSRRMessage(bytes, size)) {
        return;
    }
    const uint32_t dataLength = SRRMessageDataLength(bytes);
    Check(dataLength <= size - kSRRHeaderLength, "a message longer than its frame");
    const std::unique_ptr<QODL::DbgBaseMsg> answer = QODL::DbgBaseMsg::Parse(bytes + kSRRHeaderLength, dataLength);
    if (!answer) {
        return;
    }
    Check(answer->Length() <= dataLength, "a message beyond its bytes");
    const std::string text = probeview::AnswerText(*answer);
    Check(!text.empty() && text.back() == '\n', "an answer that does not end its line");
    if (answer->Kind() == QODL::NullResp) {
        Check(text == "ok\n", "a null answer that is not ok");
    } else if (answer->Kind() == QODL::CommandResp || answer->Kind() == QODL::ErrorResp) {
        Check(answer->Text().Length() < answer->Length(), "an answer text beyond its message");
        Check(text.compare(0, answer->Text().Length(), answer->Text().View()) == 0, "an answer that is not its text");
    }
}

void CheckWatch(const char* bytes, size_t size)
{
    // An empty buffer arrives as no data at all.
    const std::string text = probeview::WatchText(size == 0 ? nullptr : bytes, size);
    std::string expected;
    const size_t end = std::find(bytes, bytes + size, '\0') - bytes;
    size_t start = 0;
    while (start <= end) {
        size_t stop = start;
        while (stop < end && bytes[stop] != 2) {
            ++stop;
        }
        if (stop > start) {
            expected += "watch: " + std::string(bytes + start, stop - start) + "\n";
        }
        start = stop + 1;
    }
    Check(text == expected, "watched records printed otherwise than the buffer holds them");
}

void CheckOperatorText(const char* bytes, size_t size)
{
    const std::string text(bytes, size);
    try {
        const probeview::Endpoint endpoint = probeview::ParseEndpoint(text.c_str());
        Check(endpoint.tcp || endpoint.port == 0, "a pipe with a port");
    } catch (const SRRExc&) {
    }
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = std::min(text.find('\n', start), text.size());
        const probeview::Command command = probeview::ParseCommand(text.substr(start, end - start));
        Check((command.kind == probeview::Command::Message) == (command.message != nullptr), "a message of no kind");
        start = end + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Copies of exactly the bytes given, so that a read past them is caught.
    const std::unique_ptr<char[]> bytes(new char[size]);
    std::memcpy(bytes.get(), data, size);
    CheckAnswer(bytes.get(), size);
    CheckWatch(bytes.get(), size);
    CheckOperatorText(bytes.get(), size);
    return 0;
}
