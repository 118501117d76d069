/*
 * Exercises the Win32 wrappers against real pipes and loopback sockets: name and address helpers,
 * the pipe server, the socket client and the shared WinSock data. The tests play the other end
 * with plain API calls and compare byte counts, event states and the codes of Win32::Exception. An
 * Overlapped record is passed to an operation, waited on, then asked for its result, and may be
 * used again afterwards.
 */
#include "tools/utils/Win32IO.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/BoundPort.h"

namespace
{

// The process id separates parallel runs and the serial separates calls within one: in process
// 4711 the first call with "wrap" gives "wrap-4711-1".
QOString Unique(const char* stem)
{
    static int serial = 0;
    return QOString(
        (std::string(stem) + "-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++serial)).c_str());
}

// Opened without the overlapped flag, so reads and writes on this end block. The caller closes the
// handle.
HANDLE OpenClient(const QOString& name)
{
    return CreateFileA(PipeName(".", name).Data(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

TEST(Win32IO, PipeNameAndPortNumber)
{
    EXPECT_EQ(PipeName(".", "channel"), "\\\\.\\pipe\\channel");
    struct Case
    {
        const char* text;
        u_short port;
    } ports[] = {{"80", 80}, {"13670", 13670}, {"http", 80}};
    for (const Case& c : ports) {
        // The port comes back in network byte order: 80 is 0x0050, which a little-endian machine
        // holds as 0x5000. The name "http" gives the same value as "80".
        EXPECT_EQ(PortNumber(c.text), htons(c.port)) << c.text;
    }
    try {
        PortNumber("no-such-service");
        FAIL() << "unknown service accepted";
    } catch (const Win32::Exception& e) {
        EXPECT_NE(e.Code(), 0u);
    }
}

TEST(Win32IO, HostAddress)
{
    // HostAddress may rewrite its argument, so each case needs a variable of its own rather than a
    // literal.
    QOString empty;
    EXPECT_EQ(HostAddress(empty), 0u);
    QOString loop("127.0.0.1");
    EXPECT_EQ(HostAddress(loop), htonl(0x7F000001));
    QOString dot(".");
    EXPECT_NE(HostAddress(dot), 0u);
    EXPECT_NE(dot, "."); // replaced by the computer name
    QOString unknown("no-such-host.invalid");
    EXPECT_THROW(HostAddress(unknown), Win32::Exception);
}

TEST(Win32IO, ClientConnectedBeforeConnectIsConnected)
{
    QOString name = Unique("wrap");
    IRefPtr<Win32::NPipeServerIO> server(new Win32::NPipeServerIO(name, 4096, 4096, 0, 6));
    // The client opens the pipe before the server calls Connect. Windows then reports the pipe as
    // already connected instead of completing the operation later, so the record must still end up
    // signalled or a waiter would hang.
    HANDLE client = OpenClient(name);
    ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
    Win32::Overlapped record;
    server->Connect(&record);
    EXPECT_TRUE(record.Wait(0));
    EXPECT_EQ(record.GetResult(*server), 0u);
    DWORD n;
    ASSERT_TRUE(WriteFile(client, "hello", 5, &n, nullptr));
    char buf[16];
    // Done at once: the count is stored and the event set.
    DWORD got = server->ReadAsync(buf, sizeof buf, &record);
    EXPECT_TRUE(record.DoneAtOnce());
    EXPECT_EQ(record.GetResult(*server), 5u);
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(std::string(buf, 5), "hello");
    // Pending: the event comes when the client writes.
    EXPECT_EQ(server->ReadAsync(buf, sizeof buf, &record), 0u);
    EXPECT_FALSE(record.DoneAtOnce());
    // The record was signalled by the read before; a new pending read must clear its event, or
    // this wait would return at once with a stale result.
    EXPECT_FALSE(record.Wait(0));
    ASSERT_TRUE(WriteFile(client, "xy", 2, &n, nullptr));
    ASSERT_TRUE(record.Wait(10000));
    EXPECT_EQ(record.GetResult(*server), 2u);
    EXPECT_EQ(server->Write("ok", 2), 2u);
    ASSERT_TRUE(ReadFile(client, buf, 2, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "ok");
    // Both directions have been drained, so the next read finds no data, only the broken pipe.
    CloseHandle(client);
    try {
        server->Read(buf, 1);
        FAIL() << "read after the client went";
    } catch (const Win32::Exception& e) {
        EXPECT_EQ(e.Code(), ERROR_BROKEN_PIPE);
    }
}

TEST(Win32IO, SeventhInstanceIsRefused)
{
    QOString name = Unique("seven");
    IRefPtr<Win32::NPipeServerIO> first(new Win32::NPipeServerIO(name, 512, 512, 0, 6));
    // Holds the references so that the instances stay open: the first and these five make the six
    // given as the limit, and the next must fail.
    std::vector<IRefPtr<Win32::NPipeServerIO>> more;
    for (int i = 0; i < 5; ++i) {
        more.push_back(first->NewInstance());
    }
    try {
        first->NewInstance();
        FAIL() << "seventh instance made";
    } catch (const Win32::Exception& e) {
        EXPECT_EQ(e.Code(), ERROR_PIPE_BUSY);
    }
}

class SocketWrap : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Taken before the first socket call, which needs WinSock started, and held as a member so
        // that it outlasts the closesocket in TearDown.
        sockets_ = Win32::WinSockData::Instance();
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        // Zeroed, so the port is 0 and the system picks a free one; BoundPort then reads which.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(listener_, 4), 0);
        const uint16_t port = testing::BoundPort(listener_);
        ASSERT_NE(port, 0);
        port_ = std::to_string(port);
    }
    void TearDown() override { closesocket(listener_); }

    IRefPtr<Win32::WinSockData> sockets_;
    SOCKET listener_ = INVALID_SOCKET;
    std::string port_;
};

TEST_F(SocketWrap, ReadsAtMost1024AndPeerCloseIs10101)
{
    IRefPtr<Win32::SocketClientIO> client(new Win32::SocketClientIO(port_.c_str(), "127.0.0.1"));
    EXPECT_EQ(client->PortText(), port_.c_str());
    SOCKET peer = accept(listener_, nullptr, nullptr);
    ASSERT_NE(peer, INVALID_SOCKET);
    std::string data(3000, 'd');
    ASSERT_EQ(send(peer, data.data(), int(data.size()), 0), int(data.size()));
    char buf[4096];
    DWORD total = 0;
    // The buffer has room for all 3000 bytes, so the limit of 1024 comes from Read itself. At
    // least three reads are needed, for instance 1024, 1024 and 952, and more if the stream
    // arrives in smaller pieces.
    while (total < data.size()) {
        DWORD n = client->Read(buf, sizeof buf);
        EXPECT_LE(n, 1024u);
        total += n;
    }
    EXPECT_EQ(client->Write("back", 4), 4u);
    // Emptying the peer's receive buffer matters: closing a socket with unread data can reset the
    // connection, and the read below would then fail with another code.
    ASSERT_EQ(recv(peer, buf, 4, 0), 4);
    closesocket(peer);
    try {
        client->Read(buf, sizeof buf);
        FAIL() << "read after the peer closed";
    } catch (const Win32::Exception& e) {
        EXPECT_EQ(e.Code(), 10101u);
    }
}

TEST_F(SocketWrap, AsyncReadAndConnectFailure)
{
    IRefPtr<Win32::SocketClientIO> client(new Win32::SocketClientIO(port_.c_str(), "127.0.0.1"));
    SOCKET peer = accept(listener_, nullptr, nullptr);
    Win32::Overlapped record;
    char buf[8];
    // Nothing has been sent yet, so the read stays pending and returns 0; the count comes from
    // GetResult after the wait.
    EXPECT_EQ(client->ReadAsync(buf, sizeof buf, &record), 0u);
    ASSERT_EQ(send(peer, "abc", 3, 0), 3);
    ASSERT_TRUE(record.Wait(10000));
    EXPECT_EQ(record.GetResult(*client), 3u);
    EXPECT_EQ(std::string(buf, 3), "abc");
    closesocket(peer);
    closesocket(listener_);
    // Keeps TearDown from closing the old handle value a second time, when it might already belong
    // to another socket.
    listener_ = INVALID_SOCKET;
    try {
        Win32::SocketClientIO refused(port_.c_str(), "127.0.0.1");
        FAIL() << "connected to a closed port";
    } catch (const Win32::Exception& e) {
        EXPECT_EQ(e.Code(), DWORD(WSAECONNREFUSED));
        // The message starts with the step that failed; those words are exactly 24 characters
        // long.
        EXPECT_EQ(e.Text().View().substr(0, 24), "Failed to connect socket");
    }
}

TEST(Win32IO, WinSockDataIsSharedWhileHeld)
{
    IRefPtr<Win32::WinSockData> a = Win32::WinSockData::Instance();
    IRefPtr<Win32::WinSockData> b = Win32::WinSockData::Instance();
    // While a holds the instance, a second call returns the same object rather than a new one.
    EXPECT_EQ(a.Get(), b.Get());
    EXPECT_EQ(a->Data().wVersion, MAKEWORD(2, 0));
}

} // namespace
