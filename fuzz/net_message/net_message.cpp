// The connection's receive side over bytes from the communications server: the first
// byte picks the read sizes, the rest is the stream of frames. Frames are taken as
// the receive thread takes them until a bad length ends the stream or the bytes run
// out; buffers must never run ahead of what arrived by more than the growth limit.
// The same bytes are then the tree watch's answer to the client's request, read in
// the same sizes, and a reply text through the client's tokenizer and its retrieve
// parse: only QOXmsg may leave, and a payload must lie within what arrived. Bytes that
// begin as a SQLite file does are the configuration database the network directory
// loads: a load ends in a status or the directory's QOXmsg, never in another exception.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <com.h>
#include <suite.h>

#include <fstream>
#include <memory>
#include <string>

#include "network/ArbwatchClient.h"
#include "network/NOM.h"
#include "network/NetMessage.h"
#include "testing/ManualClock.h"
#include "testing/NetworkFixture.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/Win32IO.h"

namespace
{

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz_net_message: %s\n", what);
        std::abort();
    }
}

// A connected socket whose peer sends the bytes, at most chunk at a time, and then
// closes; what the client writes is dropped.
class ScriptedSocket : public Win32::SocketIO
{
public:
    ScriptedSocket(const uint8_t* data, size_t size, DWORD chunk) : at_(data), end_(data + size), chunk_(chunk) {}

    DWORD ReadAsync(void* buffer, DWORD length, Win32::Overlapped*) override { return Read(buffer, length); }
    DWORD Read(void* buffer, DWORD length) override
    {
        const DWORD n = DWORD(std::min<size_t>({size_t(length), size_t(chunk_), size_t(end_ - at_)}));
        if (n == 0) {
            throw QOXmsg("closed");
        }
        std::memcpy(buffer, at_, n);
        at_ += n;
        return n;
    }
    DWORD WriteAsync(const void*, DWORD length, Win32::Overlapped*) override { return length; }
    DWORD Write(const void*, DWORD length) override { return length; }
    QOString PortText() const override { return "0"; }

private:
    const uint8_t* at_;
    const uint8_t* end_;
    DWORD chunk_;
};

void CheckTreeWatchAnswer(const uint8_t* data, size_t size, DWORD chunk)
{
    ScriptedSocket socket(data, size, chunk);
    try {
        const QOString payload = ArbwatchClient::SocketRequest(socket, "get_tree_states\n.");
        Check(payload.Length() + 8 + 64 <= size, "a payload longer than the answer");
    } catch (const QOXmsg&) {
    }
}

// The directory's fixture installation on SQLite, and a client of a device it knows.
struct Directory
{
    Directory()
        : fixture((CoInitializeEx(nullptr, COINIT_MULTITHREADED), RegisterSuiteComponents(),
                   testing::DatabaseBackend::SQLite),
                  QEL_NETWORK_FIXTURES)
    {
        NOM::ResetForTests();
        client = std::make_unique<ArbwatchClient>("RECORDPUMP.LOCAL", "METER-20");
    }
    ~Directory()
    {
        client.reset();
        NOM::ResetForTests();
    }

    testing::ManualClock clock;
    testing::NetworkFixture fixture;
    std::unique_ptr<ArbwatchClient> client;
};

Directory& TheDirectory()
{
    static Directory directory;
    return directory;
}

void CheckRetrieveText(const uint8_t* data, size_t size)
{
    QOString text(reinterpret_cast<const char*>(data), size);
    QOString cookie;
    QOString state;
    QOString explanation;
    try {
        TheDirectory().client->parse_retrieve_response(text, cookie, state, explanation);
        Check(state == "clean" || state == "offline" || state == "dirty" || state == "not_responding",
              "a state the parse does not know");
        Check(text.Length() <= size, "more text after the cookie than came in");
    } catch (const QOXmsg&) {
    }
}

// The database file replaced, then a load of a fresh directory and a few lookups.
void CheckDirectory(const uint8_t* data, size_t size)
{
    const std::string& file = TheDirectory().fixture.Database().Name();
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), long(size));
    NOM::ResetForTests();
    try {
        NOM* nom = NOM::Instance();
        (void)nom->Refresh(true);
        NOMDevice device;
        (void)nom->FindDevice("METER-20", device);
        NOMSoftwareNode node;
        (void)nom->FindSoftwareNode("RECORDPUMP.LOCAL", node);
        (void)NOM::GetSourceMap();
    } catch (const QOXmsg&) {
    }
    NOM::ResetForTests();
}

// Words and lines as the client's reply handlers take them: each byte picks which.
void CheckReplyText(const uint8_t* data, size_t size)
{
    const QOString text(reinterpret_cast<const char*>(data), uint32_t(size));
    ArbwatchReplyTokenizer reader(text);
    uint32_t end = 0;
    for (size_t i = 0; i < size; ++i) {
        const QOString token = (data[i] & 1) != 0 ? reader.Line() : reader.Word();
        Check(reader.End() >= end && reader.End() <= text.Length(), "a token past the text");
        Check(token.Length() <= reader.End() - end, "a token longer than what it took");
        end = reader.End();
        if (token.IsEmpty()) {
            break;
        }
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
    CheckTreeWatchAnswer(data + 1, size - 1, chunk);
    CheckReplyText(data + 1, size - 1);
    CheckRetrieveText(data + 1, size - 1);
    static constexpr char kSqliteMagic[] = "SQLite format 3";
    if (size >= sizeof kSqliteMagic && std::memcmp(data, kSqliteMagic, sizeof kSqliteMagic) == 0) {
        CheckDirectory(data, size);
        return 0;
    }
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
