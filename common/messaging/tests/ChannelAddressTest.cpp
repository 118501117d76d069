/*
 * Pins down the memory image, order, hash and construction of channel addresses, which name a
 * local task, a socket or a pipe. Images are compared over the full size of the object, so stray
 * bytes in unused parts count as differences. Further tests cover the length limits for pipe
 * names, the mapping of this computer's name to localhost, and the lookup of a running thread's
 * channel. The lookup test depends on order: the thread has to be looked up before the one message
 * that ends it.
 */
#include "messaging/ChannelAddress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "messaging/SRRThread.h"
#include "messaging/SocketMgr.h"
#include "testing/FaultInjection.h"
#include "tools/utils/Environment.h"

namespace
{

using Bytes = std::vector<unsigned char>;

// Copies the whole object, unused bytes included, so two images match just when the factories also
// zero what their kind does not use.
Bytes ImageOf(const ChannelAddress& address)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&address);
    return Bytes(p, p + sizeof address);
}

TaskAddress Task(const char* name, uint32_t processId, uint32_t mailboxId)
{
    // The braces zero the ids, and strncpy fills the rest of the name field with zeros, as image
    // comparison requires. The names passed here are far shorter than the field.
    TaskAddress address{};
    std::strncpy(address.computerName, name, sizeof address.computerName);
    address.processId = processId;
    address.mailboxId = mailboxId;
    return address;
}

ChannelAddress Pipe(const char* machine, const char* pipe)
{
    return MakePipeChannelAddress(machine, pipe);
}

// Builds an address of a kind without a factory. Bytes other than the first stay zero from the
// default constructor.
ChannelAddress OtherKind(uint32_t kind, unsigned char fill)
{
    ChannelAddress address;
    address.kind = kind;
    address.bytes[0] = fill;
    return address;
}

TEST(ChannelAddressTest, ImagesOfEachKind)
{
    // The kind takes the first four bytes and its data starts at offset 4. Numbers lie in memory
    // little-endian: port 5000 is 0x1388, hence 88 then 13.
    Bytes socket(260, 0);
    socket[0] = 1;
    socket[4] = 0x01; // 127.0.0.1 as a number in host order
    socket[7] = 0x7F;
    socket[8] = 0x88; // 5000
    socket[9] = 0x13;
    EXPECT_EQ(ImageOf(MakeSocketChannelAddress(0x7F000001u, 5000)), socket);

    Bytes pipe(260, 0);
    pipe[0] = 2;
    pipe[4] = '.';
    const char name[] = "qodebug\\5000";
    std::memcpy(&pipe[20], name, std::strlen(name));
    EXPECT_EQ(ImageOf(Pipe(".", "qodebug\\5000")), pipe);

    // Kind 0 is the local one, so the first four bytes stay zero. The process id follows the
    // 16-byte name at offset 20, the mailbox id at 24.
    Bytes local(260, 0);
    std::memcpy(&local[4], "box", 3);
    local[20] = 0x11;
    local[24] = 0x22;
    local[25] = 0x01;
    EXPECT_EQ(ImageOf(MakeLocalChannelAddress(Task("box", 0x11, 0x122))), local);
    EXPECT_EQ(ImageOf(ChannelAddress{}), Bytes(260, 0));
}

TEST(ChannelAddressTest, OrderAndHash)
{
    // Ascending: every earlier row sorts before every later one.
    const std::vector<ChannelAddress> ascending = {
        MakeLocalChannelAddress(Task("a", 9, 9)),
        MakeLocalChannelAddress(Task("b", 1, 1)),
        MakeLocalChannelAddress(Task("b", 2, 0)),
        MakeLocalChannelAddress(Task("b", 2, 0x80000000u)),
        MakeSocketChannelAddress(1, 0xFFFF),
        MakeSocketChannelAddress(0x7F000001u, 1),
        MakeSocketChannelAddress(0x7F000001u, 0x8000),
        MakeSocketChannelAddress(0xC0A80001u, 0),
        Pipe("", "zzz"),
        Pipe(".", "a"),
        Pipe(".", "b"),
        Pipe("m", "a"),
        OtherKind(7, 1),
        OtherKind(7, 2),
        OtherKind(8, 0),
    };
    for (size_t i = 0; i < ascending.size(); ++i) {
        for (size_t j = 0; j < ascending.size(); ++j) {
            // Yields -1, 0 or 1, so the comparison must return exactly these values and not just
            // the right sign. The table puts kind first, then the fields in turn, compared as
            // unsigned: mailbox 0x80000000 sorts after 0.
            int expected = (i > j) - (i < j);
            EXPECT_EQ(CompareChannelAddress(ascending[i], ascending[j]), expected) << i << " vs " << j;
            EXPECT_EQ(ascending[i] < ascending[j], i < j) << i << " vs " << j;
            EXPECT_EQ(ascending[i] == ascending[j], i == j) << i << " vs " << j;
        }
    }

    // A socket hashes to the sum of address and port modulo 113: 100 + 14 = 114 gives 1, and 0 +
    // 113 wraps to 0. The other kinds listed hash to 0 and so share a bucket; telling them apart
    // is left to equality.
    const struct
    {
        ChannelAddress address;
        uint32_t hash;
    } hashes[] = {
        {MakeSocketChannelAddress(0x7F000001u, 5000), (0x7F000001u + 5000u) % 113u},
        {MakeSocketChannelAddress(0, 0), 0},
        {MakeSocketChannelAddress(0, 113), 0},
        {MakeSocketChannelAddress(100, 14), 1},
        {MakeSocketChannelAddress(0xC0A80001u, 80), (0xC0A80001u + 80u) % 113u},
        {MakeLocalChannelAddress(Task("a", 5, 6)), 0},
        {Pipe(".", "qodebug\\1"), 0},
        {OtherKind(7, 3), 0},
    };
    for (const auto& h : hashes) {
        EXPECT_EQ(HashChannelAddress(h.address), h.hash);
        EXPECT_EQ(std::hash<ChannelAddress>{}(h.address), h.hash);
    }
}

TEST(ChannelAddressTest, ValidateChecksLengthsAndZeroFills)
{
    // The longest accepted names have 14 and 236 characters. When both are too long, the machine
    // name is reported, so it is checked first.
    const struct
    {
        size_t machine;
        size_t pipe;
        const char* error; // null: accepted
    } cases[] = {
        {0, 0, nullptr},
        {14, 236, nullptr},
        {15, 10, "Invalid machine name length"},
        {3, 237, "Invalid pipe name length"},
        {15, 237, "Invalid pipe name length"},
    };
    for (const auto& c : cases) {
        std::string machine(c.machine, 'm');
        std::string pipe(c.pipe, 'p');
        PipeTarget out;
        // The 0xEE filling shows what was written. Success must overwrite the full 254 bytes, with
        // the pipe name at offset 16, and a refusal must leave the first byte as it was.
        std::memset(&out, 0xEE, sizeof out);
        try {
            ValidateChannelAddress(machine.c_str(), pipe.c_str(), out);
            EXPECT_EQ(c.error, nullptr) << c.machine << "/" << c.pipe;
            Bytes expected(254, 0);
            std::memcpy(expected.data(), machine.data(), machine.size());
            std::memcpy(expected.data() + 16, pipe.data(), pipe.size());
            const unsigned char* p = reinterpret_cast<const unsigned char*>(&out);
            EXPECT_EQ(Bytes(p, p + sizeof out), expected);
        } catch (const SRRExc& e) {
            ASSERT_NE(c.error, nullptr) << c.machine << "/" << c.pipe;
            EXPECT_STREQ(e.Text().Data(), c.error);
            EXPECT_EQ(e.Code(), -13);
            EXPECT_EQ(reinterpret_cast<const unsigned char*>(&out)[0], 0xEE);
        }
    }
}

TEST(ChannelAddressTest, ThisComputerBecomesLocalhost)
{
    std::string own = GetComputerNameText().Data();
    ASSERT_FALSE(own.empty());
    std::string swapped = own;
    for (char& ch : swapped) {
        ch = std::isupper(static_cast<unsigned char>(ch)) ? static_cast<char>(std::tolower(ch))
                                                          : static_cast<char>(std::toupper(ch));
    }
    // Resolved here too, so the test follows whatever address this machine gives localhost.
    const ULONG localhost = ResolveIPv4Address("localhost");
    // The swapped spelling shows that the computer name is matched without regard to case.
    for (const std::string& name : {std::string("."), own, swapped}) {
        ChannelAddress address = BuildChannelAddress(name.c_str(), 4242);
        EXPECT_EQ(address.kind, ChannelAddress::Socket) << name;
        EXPECT_EQ(address.socket.ipv4, localhost) << name;
        EXPECT_EQ(address.socket.port, 4242) << name;
        EXPECT_EQ(ImageOf(address), ImageOf(MakeSocketChannelAddress(localhost, 4242))) << name;
    }
    EXPECT_EQ(BuildChannelAddress("10.1.2.3", 1).socket.ipv4, 0x0A010203u);
}

TEST(ChannelAddressTest, ResolverFailurePassesThrough)
{
    Win32Platform::ScopedFaults faults;
    // The injected error spares the test a real lookup, whose result would depend on the network.
    Win32Platform::InjectFault("gethostbyname", 1, WSAHOST_NOT_FOUND);
    EXPECT_THROW(BuildChannelAddress("no-such-host", 1), SocketExc_HostNameNotFound);
}

std::string Unique(const std::string& base)
{
    // The counter gives each call in this process a new name, so a lookup cannot hit a task of
    // another test.
    static std::atomic<int> counter{0};
    return base + "-" + std::to_string(counter.fetch_add(1));
}

// Registers under its name and answers one message, then ends.
class OneShot : public SRRThread
{
public:
    explicit OneShot(const std::string& name) : SRRThread(name.c_str()) {}

protected:
    DWORD Body() override
    {
        TaskAddress me = SRR::MyAddress();
        TaskAddress from{};
        SRRMessage in;
        // Result 0 is a send whose sender waits for a reply; other results are skipped.
        while (SRR::LocalReceive(me, from, in, SRR::Infinite) != 0) {
        }
        SRRMessage reply;
        SRR::LocalReply(me, from, reply);
        return 0;
    }
};

TEST(ChannelAddressTest, LookupTaskChannelByThreadAndByName)
{
    std::string name = Unique("lookup-channel");
    IRefPtr<OneShot> thread(new OneShot(name));
    thread->Start();

    TaskAddress task = SRR::LookupTask(name.c_str());
    ChannelAddress byName = SRR::LookupTaskChannel(name.c_str());
    ChannelAddress byThread = SRR::LookupTaskChannel(*thread);
    EXPECT_EQ(ImageOf(byName), ImageOf(MakeLocalChannelAddress(task)));
    EXPECT_EQ(ImageOf(byThread), ImageOf(byName));

    // Both lookups must come before this send, because the thread ends after its reply. Waiting on
    // its handle then makes sure it has ended before the name is expected to be unknown.
    SRRMessage request;
    SRRMessage reply;
    EXPECT_EQ(SRR::LocalSend(SRR::MyAddress(), task, request, reply), 0);
    EXPECT_EQ(WaitForSingleObject(thread->GetHandle(), 10000), WAIT_OBJECT_0);

    // The name of an ended thread and one that was never registered must fail in the same way.
    for (const std::string& absent : {name, Unique("never-registered")}) {
        try {
            SRR::LookupTaskChannel(absent.c_str());
            ADD_FAILURE() << absent;
        } catch (const SRRExc& e) {
            EXPECT_STREQ(e.Text().Data(), "SRR: target mailbox not found");
            EXPECT_EQ(e.Code(), -6);
        }
    }
}

} // namespace
