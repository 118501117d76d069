// The connection without a server: exceptions, the hello, the version text, host and
// port from the directory, the queues, frames on both sides, the capacities.
#include <com.h>
#include <suite.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "NetUserTestSupport.h"
#include "NetworkTestSupport.h"
#include "network/NetUser.h"
#include "network/NetworkPorts.h"
#include "testing/BoundPort.h"
#include "testing/ScopedEnvironment.h"
#include "testing/TestInstallation.h"
#include "testing/Wait.h"
#include "tools/utils/Environment.h"
#include "win32/InstallationSettings.h"

namespace
{

using namespace netusertest;
using nomtest::ScopedClass;

// Only MessagePasser::Exception is turned into text. Anything else leaves through fn and fails the
// test that called it, and the marker returned when nothing is thrown matches none of the expected
// texts.
std::string ExceptionText(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const MessagePasser::Exception& e) {
        return std::string(e.Text().View());
    }
    return "(nothing thrown)";
}

TEST(NetUserExceptionTest, TextsOfTheTable)
{
    EXPECT_EQ(ExceptionText([] { throw NetUser::ManagerNotAvailable(); }),
              "Not able to communicate with communications server, it may not be running.");
    EXPECT_EQ(ExceptionText([] { throw NetUser::DuplicateNodeName("RECORDPUMP.LOCAL"); }),
              "The node RECORDPUMP.LOCAL is already in use by another client.");
    EXPECT_EQ(ExceptionText([] { throw NetUser::InvalidNodeName("X"); }), "The node X is invalid");
    EXPECT_EQ(ExceptionText([] { throw NetUser::Timeout(); }),
              "The connection with the communications server has been timed out.");
    EXPECT_EQ(ExceptionText([] { throw MessagePasser::BrokenConnection(); }),
              "The connection with the communications server is broken.");
    const NetUser::DuplicateNodeName original("N");
    const NetUser::DuplicateNodeName copy(original);
    EXPECT_EQ(copy.Text().Data(), original.Text().Data()); // one shared text
}

// ---------------------------------------------------------------------------------------

struct HelloCase
{
    const char* name;
    size_t nodeLength;
    size_t versionLength;
};

class HelloTest : public ::testing::TestWithParam<HelloCase>
{
};

TEST_P(HelloTest, FieldsAreCutNulTerminatedAndZeroFilled)
{
    const std::string node(GetParam().nodeLength, 'N');
    const std::string version(GetParam().versionLength, 'v');
    NetUser::ConnectInfo info{QOString(node), "1", "localhost", QOString(version)};
    char hello[NetUser::kHelloLength];
    // Filled with a byte that is neither zero nor one of the texts' letters, so a byte that
    // LayOutHello leaves unwritten shows up as a difference.
    std::memset(hello, 0x7E, sizeof hello);
    NetUser::LayOutHello(info, hello);
    // The 128 bytes are a node field of 64, a version field of 60 and a four-byte 255 at 124. Each
    // text gives up its last byte to the NUL: a node of 70 letters fills bytes 0 to 62 and byte 63
    // stays zero. Every replace swaps equal lengths, so the total stays 128.
    std::string expected(128, '\0');
    expected.replace(0, std::min<size_t>(node.size(), 63), node.substr(0, 63));
    expected.replace(64, std::min<size_t>(version.size(), 59), version.substr(0, 59));
    expected.replace(124, 4, U32(255));
    EXPECT_EQ(std::string(hello, sizeof hello), expected);
}

// 63 and 59 are the longest texts kept whole. 64 and 60 fill their fields entirely and must lose
// one character to the terminator.
INSTANTIATE_TEST_SUITE_P(Lengths, HelloTest,
                         ::testing::Values(HelloCase{"Short", 5, 3}, HelloCase{"Name70Version80", 70, 80},
                                           HelloCase{"Exact63And59", 63, 59}, HelloCase{"Limits64And60", 64, 60},
                                           HelloCase{"Empty", 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------

// The real component with version and build texts of the test's choosing.
class VersionTexts : public ComPlatform::Object<ISystemInformation, IVersionInformation>
{
public:
    // The real component has to exist before the class is replaced by this one. Otherwise real
    // would be another of these objects and the forwarded calls would not reach the component.
    VersionTexts(ISystemInformationPtr real, std::string version, std::string build)
        : real_(std::move(real)), version_(std::move(version)), build_(std::move(build))
    {
    }
    _bstr_t GetProduct() override { return real_->GetProduct(); }
    _bstr_t GetVersion() override { return version_.c_str(); }
    _bstr_t GetBuild() override { return build_.c_str(); }
    _bstr_t GetSystemLogConnection() override { return real_->GetSystemLogConnection(); }
    _bstr_t GetWorkstation() override { return real_->GetWorkstation(); }
    _bstr_t GetConfigurationConnection() override { return real_->GetConfigurationConnection(); }
    int32_t GetConfigurationTimeout() override { return real_->GetConfigurationTimeout(); }
    uint32_t GetRefreshInterval() override { return real_->GetRefreshInterval(); }
    int32_t GetDiagnosticPortBase() override { return real_->GetDiagnosticPortBase(); }
    _bstr_t GetVersionInformation() override { return "vi"; }

private:
    ISystemInformationPtr real_;
    std::string version_;
    std::string build_;
};

// An installation without a configuration database: the directory does not load, so
// a connection has no port.
class NoDirectory
{
protected:
    // The member installation_ is set up before this body runs, so the reset is followed by
    // lookups against the empty document. The destructor body resets again while that installation
    // still exists.
    NoDirectory()
    {
        RegisterSuiteComponents();
        NOM::ResetForTests();
    }
    ~NoDirectory() { NOM::ResetForTests(); }

    testing::TestInstallation installation_{testing::TestInstallation::Document("")};
};

// Texts the fake component answers with, and the version text expected from them. With a null
// version the factory returns before it touches build, so build may be null as well.
struct VersionCase
{
    const char* name;
    const char* version; // null: no component
    const char* build;
    const char* text;
};

class ConnectInfoTest : public ::testing::TestWithParam<VersionCase>, protected NoDirectory
{
};

TEST_P(ConnectInfoTest, VersionTextRules)
{
    NetUser user("NODE");
    const VersionCase& c = GetParam();
    // Made before ScopedClass takes over the class id. It is also declared before the fake, so the
    // fake, whose lambda refers to it, goes first at the end of the test.
    ISystemInformationPtr real(CLSID_SystemInformation);
    ScopedClass fake(CLSID_SystemInformation, [&](REFIID riid, void** ppv) -> HRESULT {
        // Stands for a machine where the component is not registered; the version text must then
        // fall back rather than raise the error.
        if (c.version == nullptr) {
            return REGDB_E_CLASSNOTREG;
        }
        // The reference taken here keeps the object alive during QueryInterface. Release then
        // leaves the caller's reference as the only one, or destroys the object when the interface
        // was refused.
        auto* object = new VersionTexts(real, c.version, c.build);
        object->AddRef();
        const HRESULT hr = object->QueryInterface(riid, ppv);
        object->Release();
        return hr;
    });
    const NetUser::ConnectInfo info = user.BuildConnectInfo();
    // A missing build after a version reads "5.1 unknown", but a missing version is dropped
    // without a leading space, giving "204". With both missing there is a single "unknown".
    EXPECT_EQ(info.version.View(), c.text);
    EXPECT_EQ(info.nodeName.View(), "NODE");
}

INSTANTIATE_TEST_SUITE_P(Texts, ConnectInfoTest,
                         ::testing::Values(VersionCase{"VersionAndBuild", "5.1", "204", "5.1 204"},
                                           VersionCase{"VersionOnly", "5.1", "", "5.1 unknown"},
                                           VersionCase{"BuildOnly", "", "204", "204"},
                                           VersionCase{"Neither", "", "", "unknown"},
                                           VersionCase{"NoComponent", nullptr, nullptr, "unknown"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Host and port from the directory.

class NetUserDirectoryTest : public ::testing::Test, protected nomtest::NomEnvironment
{
protected:
    void SetUp() override { StartFixture(testing::DatabaseBackend::SQLite, {}); }
    void TearDown() override { StopFixture(); }

    // The fixture's installation with these further children.
    void Install(const std::string& children)
    {
        // The whole document is replaced, so the fixture's connection and key file are written
        // again each time, and children from an earlier call are gone. The reset makes the next
        // lookup use the new document, so tests call this before they make their NetUser.
        fixture_->Installation().Rewrite(testing::TestInstallation::Document(
            "<configuration connection=\"" + testing::TestInstallation::Escape(Connection()) +
            "\"/><passwordKey file=\"passwordkey\"/>" + children));
        NOM::ResetForTests();
    }
};

// Listening on a port the system picks; INVALID_SOCKET when that fails.
SOCKET LoopbackListener()
{
    const SOCKET listener = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing the address leaves the port at 0, which asks the system for a free one. BoundPort
    // later tells which it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed socket call ends here too, since bind refuses an invalid handle. Callers need to
    // check only the returned value.
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 4) != 0) {
        closesocket(listener);
        return INVALID_SOCKET;
    }
    return listener;
}

TEST_F(NetUserDirectoryTest, WorkstationEqualToTheComputerNameGoesToLocalhost)
{
    Install("");
    NetUser user("RECORDPUMP.LOCAL");
    // With no workstation element the connection is to this computer. Host answers "." for that,
    // and only BuildConnectInfo turns it into "localhost".
    EXPECT_EQ(user.Port().View(), "13666");
    EXPECT_EQ(user.Host().View(), ".");
    const NetUser::ConnectInfo info = user.BuildConnectInfo();
    EXPECT_EQ(info.host.View(), "localhost");
    EXPECT_EQ(info.port.View(), "13666");
}

TEST_F(NetUserDirectoryTest, TheInstallationMovesThePort)
{
    Install("<network commServerPort=\"24001\" treeWatchPort=\"24002\"/>");
    EXPECT_EQ(CommServerPort().View(), "24001");
    EXPECT_EQ(TreeWatchPort().View(), "24002");
    EXPECT_EQ(NetUser("RECORDPUMP.LOCAL").Port().View(), "24001");
    // An empty network element brings the default ports back. It also shows that Install leaves
    // nothing of the former document, since 24001 would otherwise survive.
    Install("<network/>");
    EXPECT_EQ(CommServerPort().View(), "13666");
    EXPECT_EQ(TreeWatchPort().View(), "13670");
}

TEST_F(NetUserDirectoryTest, AnotherMachinesDataServerIsReachedByItsName)
{
    Install("<workstation>host-b</workstation>");
    NetUser user("HYP.B");
    // The port is the default one as for a local server; just the host differs, being the
    // workstation's configured name instead of ".".
    EXPECT_EQ(user.Port().View(), "13666");
    EXPECT_EQ(user.Host().View(), "host-b");
}

TEST_F(NetUserDirectoryTest, TheComputerNameInOtherLettersIsNotThisComputer)
{
    std::string lower = std::string(GetComputerNameText().View());
    for (char& c : lower) {
        // The cast matters because tolower is undefined for negative values, which a plain char
        // can hold for letters outside ASCII.
        c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    std::string upper = lower;
    for (char& c : upper) {
        c = char(std::toupper(static_cast<unsigned char>(c)));
    }
    // Picks a spelling that differs from the real one: "Box" and "BOX" give "box", while "box"
    // gives "BOX". A name such as "123" has no second spelling, and the test is skipped.
    const std::string other = lower != std::string(GetComputerNameText().View()) ? lower : upper;
    if (other == std::string(GetComputerNameText().View())) {
        GTEST_SKIP() << "the computer name has no letters";
    }
    Install("<workstation>" + other + "</workstation>");
    NetUser user("RECORDPUMP.LOCAL");
    // The port is found, so the directory accepts the name in either case. The comparison with
    // this computer's name does not, so the host is the name as written and not ".".
    EXPECT_EQ(user.Port().View(), "13666");
    EXPECT_EQ(user.Host().View(), other);
}

TEST_F(NetUserDirectoryTest, AWorkstationThatIsNoDataServerHasNoManagerAndMakesNoTraffic)
{
    // A listener on the port the connection would use: nothing may reach it.
    IRefPtr<Win32::WinSockData> sockets = Win32::WinSockData::Instance();
    // The connection's configured port is set to this listener's, so a wrongly attempted
    // connection to this machine would arrive here and be noticed.
    const SOCKET listener = LoopbackListener();
    ASSERT_NE(listener, INVALID_SOCKET);
    Install("<workstation>NOWHERE</workstation><network commServerPort=\"" +
            std::to_string(testing::BoundPort(listener)) + "\"/>");
    NetUser user("RECORDPUMP.LOCAL");
    EXPECT_TRUE(user.Port().IsEmpty());
    EXPECT_TRUE(user.Host().IsEmpty());
    // The empty port decides the outcome, so Connect throws at once although its wait is 0, and it
    // is not reported as a timeout.
    EXPECT_THROW(user.Connect(0), NetUser::ManagerNotAvailable);
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(listener, &readable);
    timeval none{0, 0};
    // A zero timeout makes select a mere poll. A listening socket counts as readable when a
    // connection waits to be accepted, so 0 means that none was attempted.
    EXPECT_EQ(select(0, &readable, nullptr, nullptr, &none), 0);
    closesocket(listener);
}

TEST_F(NetUserDirectoryTest, ADirectoryThatCannotBeLoadedLeavesNoPort)
{
    // Install is not used because it would write the fixture's working connection. SQLite creates
    // a missing file but not a missing directory, so opening this path fails.
    fixture_->Installation().Rewrite(testing::TestInstallation::Document(
        "<configuration connection=\"Provider=SQLite; Data Source=" + fixture_->Installation().Directory() +
        "/missing/none.db\"/>"));
    NOM::ResetForTests();
    NetUser user("RECORDPUMP.LOCAL");
    EXPECT_TRUE(user.Port().IsEmpty());
    EXPECT_THROW(user.Connect(0), NetUser::ManagerNotAvailable);
}

// A connection of NetUser to a raw peer of the test's, which writes the frames.
class NetUserRawPeerTest : public NetUserDirectoryTest
{
protected:
    // An upper bound for waits that are expected to succeed. It costs time only when a test fails.
    const DWORD kWaitMs = DWORD(testing::kDefaultWaitBound.count());

    void SetUp() override
    {
        // The base fixture comes first because Install rewrites its installation. The listener
        // must exist before Install, since its port goes into the document.
        NetUserDirectoryTest::SetUp();
        sockets_ = Win32::WinSockData::Instance();
        listener_ = LoopbackListener();
        ASSERT_NE(listener_, INVALID_SOCKET);
        Install("<network commServerPort=\"" + std::to_string(testing::BoundPort(listener_)) + "\"/>");
    }

    void TearDown() override
    {
        // Disconnect waits without limit for the connection's threads, so they are done before the
        // sockets and the fixture go. user_ is null when a test ended before Connected was called.
        if (user_) {
            user_->Disconnect(0xFFFFFFFF);
        }
        closesocket(peer_);
        closesocket(listener_);
        NetUserDirectoryTest::TearDown();
    }

    // Connected, the hello read and accepted.
    NetUser& Connected()
    {
        user_ = std::make_unique<NetUser>("RECORDPUMP.LOCAL");
        // Connect does not return before the peer has answered the hello, so accepting and
        // answering need a thread of their own.
        std::thread server([&] {
            peer_ = accept(listener_, nullptr, nullptr);
            char hello[NetUser::kHelloLength];
            // recv may deliver the hello in pieces, say 100 bytes and then 28, and the loop asks
            // only for the rest. Zero or a negative result, meaning a closed or failed connection,
            // ends it.
            for (int got = 0, n = 1; got < int(sizeof hello) && n > 0; got += n) {
                n = recv(peer_, hello + got, int(sizeof hello) - got, 0);
            }
            // Four zero bytes are the answer that lets Connect succeed.
            const char accepted[4] = {};
            send(peer_, accepted, 4, 0);
        });
        const bool connected = user_->Connect(kWaitMs);
        // Joined before the result is checked. From here on peer_ is set and belongs to the test's
        // own thread, which writes the frames.
        server.join();
        EXPECT_TRUE(connected);
        return *user_;
    }

    void Write(const std::string& bytes)
    {
        // The bytes go out in one send, so frames joined into one string can reach the reader
        // together.
        ASSERT_EQ(send(peer_, bytes.data(), int(bytes.size()), 0), int(bytes.size()));
    }

    // The first frame makes the caller the reader of the socket.
    void ReceiveAFirstFrame(NetUser& user)
    {
        Write(Frame(PicMessage(100, 1)));
        VSIN_Message received;
        ASSERT_TRUE(user.Receive(received, kWaitMs));
        EXPECT_EQ(MessageId(received), 100);
    }

    IRefPtr<Win32::WinSockData> sockets_;
    SOCKET listener_ = INVALID_SOCKET;
    SOCKET peer_ = INVALID_SOCKET;
    std::unique_ptr<NetUser> user_;
};

// A caller whose time runs out while a frame is on its way keeps what came of it, so
// the next call delivers that frame whole and the stream stays in step.
TEST_F(NetUserRawPeerTest, ATimeOutInTheMiddleOfAFrameKeepsWhatCameForTheNextReceive)
{
    NetUser& user = Connected();
    ReceiveAFirstFrame(user);
    const std::string second = Frame(PicMessage(2, 1));
    // Eleven bytes are the 8-byte header and three bytes of the body, so the reader already knows
    // the length when its time runs out.
    Write(second.substr(0, 11));
    VSIN_Message received;
    EXPECT_THROW(user.Receive(received, 100), NetUser::Timeout);
    // The rest of the frame and a further one follow in one write. Had the first eleven bytes been
    // dropped, the reader would take body bytes for a header and both messages would be lost.
    Write(second.substr(11) + Frame(PicMessage(3, 1)));
    for (const uint16_t id : {2, 3}) {
        ASSERT_TRUE(user.Receive(received, kWaitMs));
        EXPECT_EQ(MessageId(received), id);
    }
}

// Frames that came together, more than the receive queue holds, each come out once,
// whoever of the caller and the receive thread reads them.
TEST_F(NetUserRawPeerTest, ABacklogBeyondTheQueueIsDeliveredWhole)
{
    // Must be set before Connected makes the NetUser, because the capacities are read during
    // construction.
    testing::ScopedEnvironment capacity("QEL_NETUSER_RECVQUEUE", "2");
    NetUser& user = Connected();
    ReceiveAFirstFrame(user);
    std::string backlog;
    for (uint16_t id = 1; id <= 5; ++id) {
        backlog += Frame(PicMessage(id, uint8_t(id)));
    }
    Write(backlog);
    std::vector<uint16_t> ids;
    VSIN_Message received;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(user.Receive(received, kWaitMs));
        ids.push_back(MessageId(received));
    }
    // Two readers share the work, so the order of delivery is not part of the promise. Sorting
    // still exposes a lost or doubled frame, as the five ids would no longer be 1 to 5.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<uint16_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(user.ReceiveQueueCount(), 0u);
}

// ---------------------------------------------------------------------------------------
// Queues.

IRefPtr<NetMessage> Item(const VSIN_Message& message)
{
    return IRefPtr<NetMessage>(new NetMessage(message));
}

// As the connection does: a place first, then the item.
bool Put(NetQueueBase<NetMessage>& queue, const VSIN_Message& message)
{
    // The zero wait makes a full queue answer at once. Without a place Put is not even tried, and
    // the result is false.
    return queue.TakePlace(nullptr, 0) == NetWait::Taken && queue.Put(Item(message));
}

std::vector<uint16_t> Drain(NetQueueBase<NetMessage>& queue)
{
    std::vector<uint16_t> ids;
    // Each Take is preceded by a successful TakeItem, and the loop ends when no item can be
    // claimed at once. The id 0xFFFF marks a claim for which Take had nothing to hand over, so
    // counts out of step are visible.
    while (queue.TakeItem(nullptr, 0) == NetWait::Taken) {
        IRefPtr<NetMessage> item = queue.Take();
        ids.push_back(item ? MessageId(item->Message()) : 0xFFFF);
    }
    return ids;
}

TEST(NetQueueTest, TheSortedQueuePutsHigherKeysFirstAndKeepsArrivalOrderOfEqualKeys)
{
    NetSortedQueue<NetMessage> queue(10);
    ASSERT_TRUE(Put(queue, PicMessage(1, 5)));
    ASSERT_TRUE(Put(queue, PicMessage(2, 9)));
    ASSERT_TRUE(Put(queue, PicMessage(3, 9)));
    // The keys are 5, 9 and 9: messages 2 and 3 pass message 1, and between themselves stay as
    // they came.
    EXPECT_EQ(Drain(queue), (std::vector<uint16_t>{2, 3, 1}));
}

TEST(NetQueueTest, KeysAreUnsignedAndANonProgramPayloadCountsZero)
{
    NetSortedQueue<NetMessage> queue(10);
    ASSERT_TRUE(Put(queue, TimeMessage(1)));
    ASSERT_TRUE(Put(queue, PicMessage(2, 0)));
    // As a signed byte 200 would be -56 and sort behind all the others; it has to come first.
    ASSERT_TRUE(Put(queue, PicMessage(3, 200)));
    ASSERT_TRUE(Put(queue, PicMessage(4, 1)));
    ASSERT_TRUE(Put(queue, TimeMessage(5)));
    EXPECT_EQ(Item(TimeMessage(9))->Priority(), 0);
    // The keys in order of arrival are 0, 0, 200, 1 and 0. So 3 and 4 lead, and the time messages
    // 1 and 5 share key 0 with message 2 and keep their arrival order around it.
    EXPECT_EQ(Drain(queue), (std::vector<uint16_t>{3, 4, 1, 2, 5}));
}

TEST(NetQueueTest, TheOrderedQueueIsFirstInFirstOut)
{
    NetOrderedQueue<NetMessage> queue(10);
    // The keys equal the ids, so a queue that sorted would give 4, 3, 1 instead.
    for (uint16_t id : {4, 1, 3}) {
        ASSERT_TRUE(Put(queue, PicMessage(id, uint8_t(id))));
    }
    EXPECT_EQ(queue.Count(), 3u);
    EXPECT_EQ(Drain(queue), (std::vector<uint16_t>{4, 1, 3}));
}

TEST(NetQueueTest, AFullQueueRefusesAndTheCountsOfItemsAndPlacesHold)
{
    NetOrderedQueue<NetMessage> queue(2);
    EXPECT_EQ(queue.TakeItem(nullptr, 0), NetWait::TimedOut);
    ASSERT_TRUE(Put(queue, PicMessage(1, 1)));
    ASSERT_TRUE(Put(queue, PicMessage(2, 1)));
    EXPECT_EQ(queue.TakePlace(nullptr, 0), NetWait::TimedOut);
    // Put without a place taken before it is refused, and the refused item changes neither the
    // count nor the contents.
    EXPECT_FALSE(queue.Put(Item(PicMessage(3, 1))));
    EXPECT_EQ(queue.Count(), 2u);
    EXPECT_EQ(Drain(queue), (std::vector<uint16_t>{1, 2}));
    // On an empty queue Take returns a null pointer instead of waiting. Draining has also given
    // the places back, so one can be taken again.
    EXPECT_FALSE(queue.Take());
    EXPECT_EQ(queue.TakePlace(nullptr, 0), NetWait::Taken);
}

// ---------------------------------------------------------------------------------------
// Frames.

struct FrameCase
{
    const char* name;
    uint32_t length;
    uint32_t frameLength;
    uint32_t zeroTail;
};

class FrameTest : public ::testing::TestWithParam<FrameCase>
{
};

TEST_P(FrameTest, LengthFieldMagicAndTail)
{
    const VSIN_Message message = MessageOfLength(GetParam().length);
    const std::string frame = Frame(message);
    ASSERT_EQ(frame.size(), GetParam().frameLength);
    EXPECT_EQ(frame.substr(0, 4), "VanA");
    // The length field counts the whole frame, its own eight header bytes included, not just the
    // body.
    EXPECT_EQ(frame.substr(4, 4), U32(GetParam().frameLength));
    const std::string encoded = Encoded(message);
    EXPECT_EQ(frame.substr(8, encoded.size()), encoded);
    EXPECT_EQ(frame.substr(8 + encoded.size()), std::string(GetParam().zeroTail, '\0'));
}

TEST_P(FrameTest, ReadBackInReadsOfAnySize)
{
    const VSIN_Message message = MessageOfLength(GetParam().length);
    const std::string frame = Frame(message);
    // One byte at a time splits even the magic and the length field, 7 falls across their
    // boundaries, and 1024 takes the long bodies in many pieces.
    for (DWORD chunk : {1u, 7u, 1024u}) {
        NetMessage received;
        received.BeginReceive();
        size_t at = 0;
        NetMessage::Step step = NetMessage::Step::More;
        while (step == NetMessage::Step::More) {
            // Stops the loop when the reader still wants more after the frame has ended; otherwise
            // it would go on for ever with reads of zero bytes.
            ASSERT_LT(at, frame.size());
            DWORD missing = 0;
            char* buffer = received.ReceiveBuffer(missing);
            // ReceiveBuffer reports how much it can take, and no more than that may be copied. The
            // other two limits are the simulated read size and what is left of the frame.
            const DWORD n = std::min<DWORD>({missing, chunk, DWORD(frame.size() - at)});
            std::memcpy(buffer, frame.data() + at, n);
            at += n;
            step = received.ContinueReceive(n);
        }
        ASSERT_EQ(step, NetMessage::Step::Whole) << chunk;
        // The reader must stop exactly at the end of the frame, or it would eat into the next one
        // on the same stream.
        EXPECT_EQ(at, frame.size());
        EXPECT_EQ(Encoded(received.Message()), Encoded(message));
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, FrameTest,
                         ::testing::Values(FrameCase{"Length100", 100, 108, 2},
                                           FrameCase{"Length7FFF", 0x7FFF, 0x8007, 2},
                                           FrameCase{"Length8000", 0x8000, 0x8008, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The step after the whole of these bytes was received.
NetMessage::Step Receive(const std::string& bytes, NetMessage& received)
{
    // Unlike the chunked test this hands over as much as is asked for. It returns More when the
    // bytes run out first, and stops early at any other step, so a bad length ends it before a
    // body is needed.
    received.BeginReceive();
    size_t at = 0;
    NetMessage::Step step = NetMessage::Step::More;
    while (step == NetMessage::Step::More && at < bytes.size()) {
        DWORD missing = 0;
        char* buffer = received.ReceiveBuffer(missing);
        const DWORD n = std::min<DWORD>(missing, DWORD(bytes.size() - at));
        std::memcpy(buffer, bytes.data() + at, n);
        at += n;
        step = received.ContinueReceive(n);
    }
    return step;
}

TEST(FrameReceiveTest, BadMagicIsStillDecodedByItsLength)
{
    std::string frame = Frame(PicMessage(7, 2));
    frame.replace(0, 4, "XXXX");
    NetMessage received;
    // The four magic bytes are not checked on receipt; the length field alone decides where the
    // frame ends.
    ASSERT_EQ(Receive(frame, received), NetMessage::Step::Whole);
    EXPECT_EQ(MessageId(received.Message()), 7);
}

TEST(FrameReceiveTest, LengthsBelowNineOrAboveTheCapEndTheFrame)
{
    // A length of 8 would be a header without a body, so 9 is the least accepted. The values from
    // 0x80000008 up are negative when read as signed and must still count as too long.
    for (uint32_t length : {0u, 8u, NetMessage::kMaxFrameLength + 1, 0x7FFFFFFFu, 0x80000008u, 0xFFFFFFFFu}) {
        NetMessage received;
        EXPECT_EQ(Receive("VanA" + U32(length), received), NetMessage::Step::BadLength) << length;
    }
    NetMessage nine;
    // Nine passes the length check with one body byte, and only then does decoding fail, which is
    // a different step from BadLength.
    EXPECT_EQ(Receive("VanA" + U32(9) + "x", nine), NetMessage::Step::Undecodable);
}

TEST(FrameReceiveTest, TheBodyBufferGrowsWithWhatArrives)
{
    NetMessage received;
    received.BeginReceive();
    DWORD missing = 0;
    std::memcpy(received.ReceiveBuffer(missing), ("VanA" + U32(NetMessage::kMaxFrameLength)).data(), 8);
    ASSERT_EQ(received.ContinueReceive(8), NetMessage::Step::More);
    received.ReceiveBuffer(missing);
    // The header announces the largest frame, yet only kGrowthLimit bytes are offered. A length
    // that is merely claimed does not make the receiver provide room for all of it.
    EXPECT_EQ(missing, NetMessage::kGrowthLimit);
    EXPECT_EQ(received.ContinueReceive(100), NetMessage::Step::More);
    received.ReceiveBuffer(missing);
    // After 100 bytes the same stretch is continued; the buffer is not extended before it is used
    // up.
    EXPECT_EQ(missing, NetMessage::kGrowthLimit - 100);
}

TEST(FrameReceiveTest, AnUndecodableBodyIsReportedWithItsReason)
{
    // The explicit size of 9 keeps the leading NUL from ending the text. The letter after \x05
    // must not be a hexadecimal digit, or it would become part of the escape.
    const std::string body("\x00\x05garbage", 9);
    NetMessage received;
    EXPECT_EQ(Receive("VanA" + U32(uint32_t(8 + body.size())) + body, received), NetMessage::Step::Undecodable);
    EXPECT_FALSE(received.DecodeError().IsEmpty());
}

TEST(FrameSendTest, AMessageWithoutPartsDoesNotEncode)
{
    // The braces matter: with parentheses this line would declare a function.
    NetMessage empty{VSIN_Message()};
    EXPECT_FALSE(empty.Encode());
    EXPECT_FALSE(empty.EncodeError().IsEmpty());
}

// ---------------------------------------------------------------------------------------
// The connection's calls without a server.

class NetUserQueueTest : public ::testing::Test, protected NoDirectory
{
};

TEST_F(NetUserQueueTest, SendWithTheQueueFullTimesOutAndQueuesNothing)
{
    NetUser user("NODE");
    // Nothing takes messages from the queue before a connection exists, so ten sends use up the
    // ten default places and the eleventh must time out.
    for (uint32_t i = 0; i < NetUser::kDefaultSendCapacity; ++i) {
        ASSERT_TRUE(user.Send(PicMessage(uint16_t(i), 1), 0));
    }
    EXPECT_EQ(user.SendQueueCount(), 10u);
    EXPECT_THROW(user.Send(PicMessage(99, 1), 0), NetUser::Timeout);
    EXPECT_EQ(user.SendQueueCount(), 10u);
    VSIN_Message message;
    // Never having been connected is not the same as broken: Receive reports a timeout here.
    EXPECT_THROW(user.Receive(message, 0), NetUser::Timeout);
}

TEST_F(NetUserQueueTest, AfterDisconnectBrokenWinsOverFreePlacesAndStop)
{
    NetUser user("NODE");
    ASSERT_TRUE(user.Send(PicMessage(1, 1), 0));
    // Never connected: the wait for no threads fails.
    EXPECT_THROW(user.Disconnect(0xFFFFFFFF), Win32::Exception);
    // Nine places are still free, yet Send must refuse. Disconnect has marked the connection
    // broken even though it threw itself.
    EXPECT_THROW(user.Send(PicMessage(2, 1), 0), MessagePasser::BrokenConnection);
    VSIN_Message message;
    // The unlimited wait proves that the broken state is seen at once; a Receive that waited for a
    // message would hang the test.
    EXPECT_THROW(user.Receive(message, 0xFFFFFFFF), MessagePasser::BrokenConnection);
}

TEST_F(NetUserQueueTest, DestroyingANeverConnectedConnectionThrowsNothing)
{
    // Disconnect throws on such a connection, as the test before shows. The destructor must let
    // nothing of the kind out, even with a message still queued.
    EXPECT_NO_THROW({
        NetUser user("NODE");
        user.Send(PicMessage(1, 1), 0);
    });
}

TEST_F(NetUserQueueTest, CapacitiesFromTheEnvironment)
{
    // Set ahead of the construction, which reads it. Three sends then fit where ten would by
    // default.
    testing::ScopedEnvironment send("QEL_NETUSER_SENDQUEUE", "3");
    NetUser user("NODE");
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(user.Send(PicMessage(uint16_t(i), 1), 0));
    }
    EXPECT_THROW(user.Send(PicMessage(3, 1), 0), NetUser::Timeout);
}

struct CapacityCase
{
    const char* name;
    const char* variable;
    const char* value;
};

class NetUserCapacityDeathTest : public ::testing::TestWithParam<CapacityCase>
{
};

TEST_P(NetUserCapacityDeathTest, ACapacityThatIsNotPositiveFailsTheConstruction)
{
    // In this style the child process starts the test program anew instead of going on from a
    // fork, so threads of earlier tests cannot disturb it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const CapacityCase c = GetParam();
    EXPECT_EXIT(
        {
            setenv(c.variable, c.value, 1);
            RegisterSuiteComponents();
            try {
                // The child reports by exit code: 3 when the constructor threw Win32::Exception, 0
                // when it accepted the value. The variable is set only in the child, so later
                // tests do not see it.
                NetUser user("NODE");
            } catch (const Win32::Exception&) {
                std::_Exit(3);
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(3), "");
}

// Text that is no number, such as "many", is refused like zero and negative values and does not
// fall back to the default capacity.
INSTANTIATE_TEST_SUITE_P(Values, NetUserCapacityDeathTest,
                         ::testing::Values(CapacityCase{"SendZero", "QEL_NETUSER_SENDQUEUE", "0"},
                                           CapacityCase{"SendNegative", "QEL_NETUSER_SENDQUEUE", "-4"},
                                           CapacityCase{"ReceiveZero", "QEL_NETUSER_RECVQUEUE", "0"},
                                           CapacityCase{"ReceiveText", "QEL_NETUSER_RECVQUEUE", "many"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------

TEST(VersionInformationTest, ProductVersionAndBuildOnOneLine)
{
    RegisterSuiteComponents();
    testing::TestInstallation installation(testing::TestInstallation::Document("<product>RECORD.PUMP</product>"));
    // Read after the test installation is in place. Version and build come from these settings
    // rather than from literals, so the test holds for whatever they are; 5.1 and 204 would give
    // "RECORD.PUMP 5.1 (build 204)".
    const auto settings = Win32Platform::InstallationSettings::Current();
    std::ostringstream os;
    WriteVersionInformation(os);
    EXPECT_EQ(os.str(), "RECORD.PUMP " + settings->Version() + " (build " + settings->Build() + ")\n");
}

TEST(VersionInformationTest, AComponentThatCannotBeMadeRaisesItsError)
{
    RegisterSuiteComponents();
    // Here the creation error reaches the caller, whereas the connection's version text turns an
    // unregistered component into "unknown".
    ScopedClass missing(CLSID_SystemInformation, [](REFIID, void**) -> HRESULT { return E_OUTOFMEMORY; });
    std::ostringstream os;
    try {
        WriteVersionInformation(os);
        ADD_FAILURE() << "no error";
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), E_OUTOFMEMORY);
    }
    // The values are fetched before anything is written, so a failure leaves no half line in the
    // stream.
    EXPECT_EQ(os.str(), "");
}

} // namespace
