// The tree-watch client against the tree-watch stand-in run in process on a port of
// its own, named by the fixture installation's <network treeWatchPort>.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackListener.h"
#include "NetworkTestSupport.h"
#include "TreeWatchPeer.h"
#include "kyr/objects/KYRObj.h"
#include "network/ArbwatchClient.h"
#include "qodl/QODiagnostic.h"
#include "testing/Bounds.h"
#include "testing/StderrCapture.h"
#include "tools/utils/Environment.h"

namespace
{

using nomtest::XmsgText;

// The offline and online requests carry this name as their second line. The dirty, cookie and
// states requests go out without it, as the request table below shows.
const char kLocal[] = "RECORDPUMP.LOCAL";
// Its host is this computer, so clients made for it report the host "." and reach the in-process
// peer over loopback.
const char kWatched[] = "METER-20"; // a device of this computer's data server

// Three more software nodes of this computer, and one of a machine named in lower case.
const char kExtraSql[] =
    "INSERT INTO SoftwareNode (ID, Name, MachineID, SoftwareNodeTypeID) VALUES "
    "(40, 'N1', 1, 2), (41, 'N2', 1, 2), (42, 'N3', 1, 2);"
    "INSERT INTO Machine (ID, Name) VALUES (4, 'host-x');"
    "INSERT INTO DataServer (ID, Enabled) VALUES (4, TRUE);"
    "INSERT INTO SoftwareNode (ID, Name, MachineID, SoftwareNodeTypeID) VALUES (43, 'X.NODE', 4, 2);"
    "INSERT INTO Machine (ID, Name) VALUES (5, 'BAD' || char(9) || 'HOST');"
    "INSERT INTO DataServer (ID, Enabled) VALUES (5, TRUE);"
    "INSERT INTO SoftwareNode (ID, Name, MachineID, SoftwareNodeTypeID) VALUES (44, 'BAD.NODE', 5, 2);";

// Holds one object with id 0x2. That is why a retrieve of this text counts 1 entry and why Find(2)
// gives the name "Node".
const char kTree[] = "REVISION = 1005\nsaved_as_KYR\n0x2\nclassid = KYR\nparent = 0\nname = <4>Node\n$\n";

// Builds the little-endian form by shifting, so the result does not depend on the byte order of
// the machine. Le32(80) is the bytes 0x50, 0, 0, 0.
std::string Le32(uint32_t value)
{
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) {
        bytes[size_t(i)] = char((value >> (8 * i)) & 0xFF);
    }
    return bytes;
}

// The frame the client must send for a request text, built field by field.
std::string ExpectedFrame(const std::string& text)
{
    // The message header is 64 bytes, zero-filled so that the fields left alone below compare as
    // zeros. For "dirty\nMETER-20\n." the text has 6 + 9 + 1 = 16 bytes, so offset 24 holds 16,
    // the frame length is 80 and the whole frame takes 88 bytes.
    std::string message(64, '\0');
    // Four bytes are copied, so the terminator after "SRR" is part of the field.
    std::memcpy(message.data(), "SRR", 4);
    const std::string computer(GetComputerNameText().View());
    // The name field runs from offset 4 to 19. Copying at most 15 bytes leaves at least one zero
    // at its end, even for a longer computer name.
    std::memcpy(message.data() + 4, computer.data(), std::min<size_t>(computer.size(), 15));
    // Each replace swaps 4 bytes for 4, so the message keeps its 64 bytes and the later offsets
    // stay right.
    message.replace(20, 4, Le32(GetCurrentProcessId()));
    message.replace(24, 4, Le32(uint32_t(text.size())));
    // user word 0, send type 0 (send), the rest zero
    return "QELS" + Le32(uint32_t(64 + text.size())) + message + text;
}

// The program folder of every test installation of this process: the directories
// component's answer is kept for the process's life. Its lockerc is a stub that
// appends its arguments, each in brackets, as one line to lockerc.calls.
const std::filesystem::path& ProgramDirectory()
{
    // The lambda runs on the first call only, so the stub is written once and later tests reuse
    // the folder.
    static const std::filesystem::path dir = [] {
        // The process id in the name keeps test processes that run at the same time out of each
        // other's stub and call list.
        const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                           ("qel-arbwatch-bin-" + std::to_string(GetCurrentProcessId()));
        std::filesystem::create_directories(path);
        const std::filesystem::path stub = path / "lockerc";
        // The stream is a temporary, so the script is flushed and closed at the end of this
        // statement, before anything can run it. "$0.calls" puts the list beside the stub, where
        // LockercCalls reads it.
        std::ofstream(stub) << "#!/bin/sh\nline=\nfor a in \"$@\"; do line=\"$line[$a]\"; done\n"
                               "printf '%s\\n' \"$line\" >> \"$0.calls\"\n";
        // A newly written file has no execute permission; without this the stub could not be
        // started as a program.
        std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
        return path;
    }();
    return dir;
}

// Gives one string per start of the stub. A file that does not exist yet reads as an empty list,
// so the tests can poll this before the first start has written anything.
std::vector<std::string> LockercCalls()
{
    std::ifstream file(ProgramDirectory() / "lockerc.calls");
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        lines.push_back(line);
    }
    return lines;
}

class ArbwatchClientTest : public ::testing::Test, protected nomtest::NomEnvironment
{
protected:
    void SetUp() override
    {
        // The extra rows go in with the fixture, so they are there before a test first loads the
        // model.
        StartFixture(testing::DatabaseBackend::SQLite, kExtraSql);
        trees_ = std::filesystem::path(fixture_->Installation().Directory()) / "peer-trees";
        std::filesystem::create_directories(trees_);
        peer_ = std::make_unique<treewatch::TreeWatchPeer>(trees_.string());
        // Port 0 lets the peer pick a free port, and Start returns the one it got. The peer must
        // therefore run before the settings can name its port.
        UsePort(peer_->Start(0));
        // The record of hosts that lockerc was started for outlives a client and a test. Without
        // this a host used by an earlier test would start no lockerc here, and the lockerc tests
        // would wait in vain.
        ArbwatchClient::ForgetStartedHostsForTesting();
        // The program folder is shared by the tests of this process, so lines of earlier tests
        // must go before this one counts its own.
        std::filesystem::remove(ProgramDirectory() / "lockerc.calls");
    }
    void TearDown() override
    {
        // The diagnostics group is shared too, and the stream it writes to is a local of a test. A
        // test that leaves early through an ASSERT skips its own reset, so it is repeated here.
        ArbwatchClient::Diagnostics().SetLocal(nullptr);
        // The peer goes before the fixture, because its tree folder lies inside the fixture's
        // installation directory.
        peer_.reset();
        StopFixture();
    }

    // Points the settings at another port. It can be called in the middle of a test: a client made
    // earlier uses the new port on its next exchange, as the stall test checks.
    void UsePort(uint16_t port)
    {
        // The whole document is written anew, so the connection, the password key and the program
        // folder have to be repeated beside the port. Leaving out the program folder would take
        // the lockerc stub away from the client.
        fixture_->Installation().Rewrite(testing::TestInstallation::Document(
            "<configuration connection=\"" + testing::TestInstallation::Escape(Connection()) +
            "\"/><passwordKey file=\"passwordkey\"/><network treeWatchPort=\"" + std::to_string(port) +
            "\"/><directories program=\"" + testing::TestInstallation::Escape(ProgramDirectory().string()) + "\"/>"));
    }

    // Constructing the client is enough to start lockerc for the watched node's host; the lockerc
    // tests call this and drop the result.
    ArbwatchClient Client(const char* watched = kWatched) { return ArbwatchClient(kLocal, watched); }

    // The folder the peer serves trees from. A test can place "<node>.dat" here before its first
    // request for that node.
    std::filesystem::path trees_;
    std::unique_ptr<treewatch::TreeWatchPeer> peer_;
};

// ---- request bytes ----

struct RequestCase
{
    // Becomes the last part of the test's name, so it must be unique in its table and hold only
    // letters, digits and underscores.
    const char* name;
    // Runs one operation and also checks its answer from a peer that has not been scripted.
    std::function<void(ArbwatchClient&)> operation;
    // The request text alone; ExpectedFrame puts the header and the frame around it.
    std::string text;
};

class ArbwatchRequestTest : public ArbwatchClientTest, public ::testing::WithParamInterface<RequestCase>
{
};

TEST_P(ArbwatchRequestTest, SendsOneSrrMessageInOneFrame)
{
    ArbwatchClient client(kLocal, kWatched);
    GetParam().operation(client);
    const std::vector<std::string> requests = peer_->Requests();
    // Exactly one request must arrive: constructing the client sends nothing, and an operation is
    // a single exchange.
    ASSERT_EQ(1u, requests.size());
    // The frame is compared as a whole, so a stray byte in the zero part of the header fails the
    // test as well.
    EXPECT_EQ(ExpectedFrame(GetParam().text), requests[0]);
}

INSTANTIATE_TEST_SUITE_P(
    AllOperations, ArbwatchRequestTest,
    ::testing::Values(RequestCase{"MarkDirty", [](ArbwatchClient& c) { EXPECT_EQ("TRUE", c.MarkDirty()); },
                                  "dirty\nMETER-20\n."},
                      RequestCase{"GetTreeUpdateCookie",
                                  [](ArbwatchClient& c) {
                                      QOString cookie;
                                      EXPECT_TRUE(c.GetTreeUpdateCookie(cookie));
                                      // An unscripted peer starts a node at cookie 1. The service
                                      // test below sees it rise to 2 after an update.
                                      EXPECT_EQ("1", cookie);
                                  },
                                  "get_tree_update_cookie\nMETER-20\n."},
                      RequestCase{"GetTreeStates",
                                  [](ArbwatchClient& c) {
                                      QOString state, leading;
                                      // The answer of the fresh peer has no pair for METER-20, so
                                      // the result is false. The request names no node: the client
                                      // picks its own out of the reply.
                                      EXPECT_FALSE(c.GetTreeStates(state, leading));
                                  },
                                  "get_tree_states\n."},
                      RequestCase{"TakeOffline",
                                  [](ArbwatchClient& c) {
                                      QOString explanation;
                                      EXPECT_EQ("TRUE", c.TakeOffline(explanation));
                                  },
                                  "offline\nRECORDPUMP.LOCAL\nMETER-20\n86400\n."},
                      RequestCase{"Retrieve",
                                  [](ArbwatchClient& c) {
                                      int accepted = -1;
                                      QOString cookie, state, explanation;
                                      // No tree was stored for the node, yet an accepted retrieve
                                      // returns a list rather than null. The request is the
                                      // TakeOffline text with two more lines, retrieve and
                                      // if_clean, before the closing dot.
                                      EXPECT_NE(nullptr, c.Retrieve(accepted, cookie, state, explanation));
                                      EXPECT_EQ(1, accepted);
                                  },
                                  "offline\nRECORDPUMP.LOCAL\nMETER-20\n86400\nretrieve\nif_clean\n."},
                      RequestCase{"PutOnline", [](ArbwatchClient& c) { EXPECT_EQ("TRUE", c.PutOnline()); },
                                  "online\nRECORDPUMP.LOCAL\nMETER-20\n."},
                      RequestCase{"Update", [](ArbwatchClient& c) { EXPECT_EQ("TRUE", c.Update("tree\ntext")); },
                                  "online\nRECORDPUMP.LOCAL\nMETER-20\nupdate\ntree\ntext\n."}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

// ---- retrieve replies ----

struct RetrieveCase
{
    const char* name;
    // The first line is the verdict. Then comes the state, for offline followed by an explanation
    // up to the line end, then the cookie, and what remains is the tree.
    std::string reply;
    int accepted;
    const char* state;
    const char* cookie;
    const char* explanation;
    // A refusal gives no list, while an accepted reply without a readable tree gives an empty one,
    // so 0 and -1 are different results.
    int entries; // -1: no list
};

class ArbwatchRetrieveTest : public ArbwatchClientTest, public ::testing::WithParamInterface<RetrieveCase>
{
};

TEST_P(ArbwatchRetrieveTest, ParsesTheReply)
{
    const RetrieveCase& c = GetParam();
    // The peer picks a scripted reply by the first word of the request, and a retrieve request
    // begins with "offline".
    peer_->SetReply("offline", c.reply);
    ArbwatchClient client = Client();
    int accepted = -1;
    // The three texts start with known values, which tells an overwritten output from an untouched
    // one. Cookie and state are replaced in every case of the table, while the explanation stays
    // "kept" where the reply offers none.
    QOString cookie = "old cookie";
    QOString state = "old state";
    QOString explanation = "kept";
    const std::unique_ptr<ObjList> tree = client.Retrieve(accepted, cookie, state, explanation);
    EXPECT_EQ(c.accepted, accepted);
    EXPECT_EQ(c.state, std::string(state.View()));
    EXPECT_EQ(c.cookie, std::string(cookie.View()));
    // For "FALSE busy now\noffline held by X\nC7" the reason " busy now" gives way to " held by
    // X", since an offline state brings its own explanation. For "NO reason\nnot_responding C8"
    // there is none, so " reason" stays. The leading blank is kept in both.
    EXPECT_EQ(c.explanation, std::string(explanation.View()));
    if (c.entries < 0) {
        EXPECT_EQ(nullptr, tree);
    } else {
        ASSERT_NE(nullptr, tree);
        EXPECT_EQ(size_t(c.entries), tree->Entries());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ArbwatchRetrieveTest,
    ::testing::Values(
        RetrieveCase{"AcceptedCleanWithTree", "TRUE\nclean C42\n" + std::string(kTree), 1, "clean", "C42", "kept", 1},
        RetrieveCase{"AcceptedWithoutTree", "TRUE\ndirty C5", 1, "dirty", "C5", "kept", 0},
        RetrieveCase{"AcceptedOfflineExplains", "TRUE\noffline by me\nC6\n" + std::string(kTree), 1, "offline", "C6",
                     " by me", 1},
        RetrieveCase{"UnparsableTreeGivesEmptyList", "TRUE\nclean C1\nthis is no tree", 1, "clean", "C1", "kept", 0},
        RetrieveCase{"RefusalTakesTheOfflineExplanation", "FALSE busy now\noffline held by X\nC7", 0, "offline", "C7",
                     " held by X", -1},
        RetrieveCase{"RefusalOfADirtyTreeKeepsTheReason", "NO reason\nnot_responding C8", 0, "not_responding", "C8",
                     " reason", -1}),
    [](const ::testing::TestParamInfo<RetrieveCase>& info) { return std::string(info.param.name); });

TEST_F(ArbwatchClientTest, RetrieveOfAnUnknownStateIsAParseError)
{
    // The other tests have clean, dirty, offline and not_responding accepted as states; "online"
    // is a request word and not one of them.
    peer_->SetReply("offline", "TRUE\nonline C1\n");
    ArbwatchClient client = Client();
    int accepted = -1;
    QOString cookie, state, explanation;
    EXPECT_EQ("Parse error in ArbwatchClient::parse_retrieve_response",
              XmsgText([&] { client.Retrieve(accepted, cookie, state, explanation); }));
}

TEST_F(ArbwatchClientTest, ParseLeavesWhatFollowsTheCookie)
{
    ArbwatchClient client = Client();
    // Blanks before the state and the cookie are skipped, but the explanation is taken as it
    // stands up to the line end, blanks included. The call consumes its first argument: what is
    // left begins right after C9, where a tree would follow.
    QOString text = "  offline  held by X \n C9 rest\nmore";
    QOString cookie, state, explanation = "old";
    client.parse_retrieve_response(text, cookie, state, explanation);
    EXPECT_EQ("offline", state);
    EXPECT_EQ("  held by X ", explanation);
    EXPECT_EQ("C9", cookie);
    EXPECT_EQ(" rest\nmore", text);
}

TEST_F(ArbwatchClientTest, TakeOfflineGivesTheWholeAcceptanceOrTheRefusalWord)
{
    ArbwatchClient client = Client();
    QOString explanation = "kept";
    // On acceptance the return value is the full reply with both lines, and the explanation is not
    // touched.
    peer_->SetReply("offline", "TRUE and more\nsecond");
    EXPECT_EQ("TRUE and more\nsecond", client.TakeOffline(explanation));
    EXPECT_EQ("kept", explanation);
    // On refusal the return value is only the first word. The rest of that line becomes the
    // explanation, and the second line shows up in neither.
    peer_->SetReply("offline", "FALSE the reason\nholder line");
    EXPECT_EQ("FALSE", client.TakeOffline(explanation));
    EXPECT_EQ(" the reason", explanation);
}

TEST_F(ArbwatchClientTest, TreeStatesFindTheWatchedNodesPair)
{
    // The first line is the leading text and each later line a node with its state. N1 stands
    // before N2, so a client that took the first pair would answer "clean".
    peer_->SetReply("get_tree_states", "LEAD\nN1 clean\nN2 dirty\n");
    QOString state = "none";
    QOString leading;
    ArbwatchClient n2 = Client("N2");
    EXPECT_TRUE(n2.GetTreeStates(state, leading));
    EXPECT_EQ("dirty", state);
    EXPECT_EQ("LEAD", leading);

    // N3 has no pair. The state must then stay as the caller set it, although the leading text is
    // filled in all the same.
    state = "none";
    ArbwatchClient n3 = Client("N3");
    EXPECT_FALSE(n3.GetTreeStates(state, leading));
    EXPECT_EQ("none", state);
    EXPECT_EQ("LEAD", leading);
}

TEST_F(ArbwatchClientTest, CookieNeedsTwoWords)
{
    ArbwatchClient client = Client();
    QOString cookie = "old";
    // Here the cookie comes first and the state second, the reverse of a retrieve reply.
    peer_->SetReply("get_tree_update_cookie", "C9 clean");
    EXPECT_TRUE(client.GetTreeUpdateCookie(cookie));
    EXPECT_EQ("C9", cookie);
    // One word without a state is refused, even though it could serve as a cookie. The error
    // carries the same text as a failed retrieve parse.
    peer_->SetReply("get_tree_update_cookie", "C10\n");
    EXPECT_EQ("Parse error in ArbwatchClient::parse_retrieve_response",
              XmsgText([&] { client.GetTreeUpdateCookie(cookie); }));
}

TEST_F(ArbwatchClientTest, ServiceLocksUpdatesAndServesTheTree)
{
    // Gives the peer a stored tree for the watched node before the first request asks about it.
    std::ofstream(trees_ / "METER-20.dat") << kTree;
    ArbwatchClient mine = Client();
    // Both clients watch the same node under different local names, so the peer can tell the
    // holder of the lock from the other one.
    ArbwatchClient other("HYP.OTHER", kWatched);
    QOString cookie;
    ASSERT_TRUE(mine.GetTreeUpdateCookie(cookie));
    EXPECT_EQ("1", cookie);

    int accepted = -1;
    QOString state, explanation;
    // Besides reading the tree, this takes the node offline for RECORDPUMP.LOCAL. The refusal of
    // the other client below depends on that lock.
    std::unique_ptr<ObjList> tree = mine.Retrieve(accepted, cookie, state, explanation);
    EXPECT_EQ(1, accepted);
    EXPECT_EQ("clean", state);
    ASSERT_NE(nullptr, tree);
    ASSERT_NE(nullptr, tree->Find(2));
    EXPECT_EQ("Node", tree->Find(2)->name);

    EXPECT_EQ("FALSE", other.TakeOffline(explanation));
    EXPECT_EQ(" locked", explanation);
    // The update sends the holder's online request together with a tree. The peer stores it and
    // moves the cookie from 1 to 2.
    EXPECT_EQ("TRUE", mine.Update(kTree));
    ASSERT_TRUE(mine.GetTreeUpdateCookie(cookie));
    EXPECT_EQ("2", cookie);
    // Marking dirty needs no lock, and its text names no sender, so the client that was refused
    // above may do it.
    EXPECT_EQ("TRUE", other.MarkDirty());
    EXPECT_EQ("dirty", peer_->Node("METER-20").state);
}

TEST_F(ArbwatchClientTest, LargeTreesTravelWhole)
{
    // 300000 bytes with a line break at every 80th, 3750 in all, beginning at index 0. Such a
    // length need not arrive in one read, so both sides have to collect it until the announced
    // length is reached.
    std::string tree(300000, 'x');
    for (size_t i = 0; i < tree.size(); i += 80) {
        tree[i] = '\n';
    }
    ArbwatchClient client = Client();
    EXPECT_EQ("TRUE", client.Update(QOString(std::string_view(tree))));
    EXPECT_EQ(tree, peer_->Node("METER-20").tree);
    int accepted = -1;
    QOString cookie, state, explanation;
    // The text is not a tree, so the retrieve gives a list without using it. What counts here is
    // that the long reply is received and its first two lines are parsed.
    peer_->SetReply("offline", "TRUE\nclean C1\n" + tree);
    EXPECT_NE(nullptr, client.Retrieve(accepted, cookie, state, explanation));
    EXPECT_EQ("C1", cookie);
}

// ---- host, lockerc and names ----

TEST_F(ArbwatchClientTest, HostOfThisComputerIsDotAndConnectsToLocalhost)
{
    // A host of this computer is shown as "." and other hosts by their machine name. The machine
    // "host-x" was stored in lower case, so the HOST-X below shows that the name is put in upper
    // case.
    EXPECT_EQ(".", Client().Host());
    EXPECT_EQ("HOST-B", Client("HYP.B").Host());
    EXPECT_EQ("HOST-X", Client("X.NODE").Host());
    // NormaliseHostName turns a host into a name to connect to: both "." and this computer's own
    // name, in any letter case, become localhost, and another host stays as it is.
    EXPECT_EQ("localhost", ArbwatchClient::NormaliseHostName("."));
    QOString lower = GetComputerNameText();
    lower.ToLower();
    EXPECT_EQ("localhost", ArbwatchClient::NormaliseHostName(lower));
    EXPECT_EQ("HOST-B", ArbwatchClient::NormaliseHostName("HOST-B"));
    EXPECT_EQ(".", ArbwatchClient::NodeHostName(Nom(), "recordpump.local"));
    // A real exchange shows that the host "." leads to the peer, which listens on loopback.
    EXPECT_EQ("TRUE", Client().MarkDirty());
}

TEST_F(ArbwatchClientTest, LockercStartsOncePerHostWithItsArgumentsQuoted)
{
    const std::string pid = std::to_string(GetCurrentProcessId());
    // The five clients cover three hosts: METER-20 and RECORDPUMP.LOCAL are on this computer,
    // HYP.B and WATCH.B on HOST-B, X.NODE on HOST-X. The second client of a host must add no line.
    Client();
    Client("RECORDPUMP.LOCAL");
    Client("HYP.B");
    Client("WATCH.B");
    // Another machine last: once its line is in, every earlier start has run too.
    ArbwatchClient("HYP LOCAL", "X.NODE");
    ASSERT_TRUE(testing::WaitUntil([] { return LockercCalls().size() >= 3; }));
    // The stubs are processes of their own and may write in any order, so the lines are sorted
    // before they are compared.
    std::vector<std::string> calls = LockercCalls();
    std::sort(calls.begin(), calls.end());
    // The blank in "HYP LOCAL" must stay inside one pair of brackets; two pairs would mean the
    // argument was split on its way. In sorted order "-S." comes before "-SHOST-B".
    const std::vector<std::string> expected = {
        "[-NHYP LOCAL][-SHOST-X][" + pid + "]",
        "[-NRECORDPUMP.LOCAL][-S.][" + pid + "]",
        "[-NRECORDPUMP.LOCAL][-SHOST-B][" + pid + "]",
    };
    EXPECT_EQ(expected, calls);
}

TEST_F(ArbwatchClientTest, HostWithControlCharactersStartsNoLockerc)
{
    // The capture has to begin before the client is made, since the message is written while it is
    // constructed.
    testing::StderrCapture errors;
    EXPECT_EQ("BAD\tHOST", Client("BAD.NODE").Host());
    // This start is allowed and serves as a marker: once its line is there, the comparison of the
    // whole list shows that the host with the tab added none.
    Client("X.NODE");
    ASSERT_TRUE(testing::WaitUntil([] { return !LockercCalls().empty(); }));
    EXPECT_EQ(std::vector<std::string>{"[-NRECORDPUMP.LOCAL][-SHOST-X][" + std::to_string(GetCurrentProcessId()) + "]"},
              LockercCalls());
    EXPECT_NE(std::string::npos,
              errors.Text().find("lockerc not started: a node or host name holds control characters"));
}

TEST_F(ArbwatchClientTest, UnknownWatchedNodeIsRefused)
{
    EXPECT_EQ("NOM Entity is not a Node NO-SUCH", XmsgText([] { ArbwatchClient("L", "NO-SUCH"); }));
}

TEST_F(ArbwatchClientTest, NamesWithControlCharactersAreRefused)
{
    // Both names are checked, the local one here and the watched one below. The message shows the
    // control character as "?", so the line break does not get into the error text.
    EXPECT_EQ("Invalid node name for tree-watch request: A?B", XmsgText([] { ArbwatchClient("A\nB", kWatched); }));
    EXPECT_EQ("Invalid node name for tree-watch request: METER-20?",
              XmsgText([] { ArbwatchClient(kLocal, "METER-20\t"); }));
    // The refusal comes from the constructor, before a request is sent.
    EXPECT_EQ(0u, peer_->RequestCount());
}

// ---- faults ----

struct FaultCase
{
    const char* name;
    treewatch::Fault fault;
    // True when the client must get its answer in spite of the fault. That is so for SplitHeader,
    // where a header arriving in pieces has to be put together.
    bool answered;
};

class ArbwatchFaultTest : public ArbwatchClientTest, public ::testing::WithParamInterface<FaultCase>
{
};

TEST_P(ArbwatchFaultTest, BrokenRepliesCannotContactTheTreeManager)
{
    peer_->SetFault(GetParam().fault);
    ArbwatchClient client = Client();
    if (GetParam().answered) {
        EXPECT_EQ("TRUE", client.MarkDirty());
        return;
    }
    try {
        client.MarkDirty();
        // Reached only when the call returns without throwing, which would otherwise let the test
        // pass.
        ADD_FAILURE() << "no exception";
    } catch (const ArbwatchClientException_CantContactTreeManager& e) {
        // The message names the host in its display form, ".", and not the localhost that was
        // connected to.
        EXPECT_EQ("The communications server is not responding to tree request on . -- the communications server on "
                  ". should be restarted",
                  e.Text());
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, ArbwatchFaultTest,
                         ::testing::Values(FaultCase{"NoReply", treewatch::Fault::NoReply, false},
                                           FaultCase{"BadMagic", treewatch::Fault::BadMagic, false},
                                           FaultCase{"PayloadBeyondFrame", treewatch::Fault::PayloadBeyondFrame, false},
                                           FaultCase{"ShortMessage", treewatch::Fault::ShortMessage, false},
                                           FaultCase{"SplitHeader", treewatch::Fault::SplitHeader, true}),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST_F(ArbwatchClientTest, NoServiceCannotContactTheTreeManager)
{
    // The port must be read before the reset, which leaves the pointer null. After it nobody
    // listens there, and the failed connection has to surface as the same exception as a broken
    // reply.
    const uint16_t port = peer_->Port();
    peer_.reset();
    UsePort(port);
    ArbwatchClient client = Client();
    EXPECT_THROW(client.MarkDirty(), ArbwatchClientException_CantContactTreeManager);
}

// ---- a service that stops answering ----

// Takes one connection at a time, writes its bytes, then reads until the client closes;
// it never closes a connection first.
class StallingPeer
{
public:
    explicit StallingPeer(std::string bytes) : bytes_(std::move(bytes))
    {
        // Port 0 asks for a free port, and the call stores the chosen one in port_.
        listener_ = Peers::ListenOnLoopback("stalling peer", 0, port_);
        // Started in the body and not in the initialiser list, because lock_, stop_ and
        // connection_ are declared after thread_ and must be constructed before Serve uses them.
        thread_ = std::thread([this] { Serve(); });
    }
    ~StallingPeer()
    {
        {
            // Under the lock Serve has either not yet published its connection, and will then see
            // stop_ after the accept, or has published it, and it is shut down here. Without the
            // lock a connection could slip between the two and keep the join waiting.
            std::lock_guard<std::mutex> guard(lock_);
            stop_ = true;
            if (connection_ != INVALID_SOCKET) {
                shutdown(connection_, SD_BOTH);
            }
        }
        try {
            // Wakes the accept.
            Win32::SocketClientIO wake(QOString(std::to_string(port_)), "127.0.0.1");
        } catch (...) {
            // The accept has failed already and its thread is done.
        }
        // The thread still uses the listener until it is joined, so the socket is closed only
        // afterwards.
        thread_.join();
        closesocket(listener_);
    }
    // The running thread holds the address of this object, so it must not be copied.
    StallingPeer(const StallingPeer&) = delete;
    StallingPeer& operator=(const StallingPeer&) = delete;

    uint16_t Port() const { return port_; }
    // Connections the client closed.
    bool WaitForClosed(size_t count)
    {
        // The predicate is tested before the wait begins, so a close that happened earlier is
        // counted too.
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, testing::kEndToEndBound, [&] { return closed_ >= count; });
    }
    // Ends the connection held now, so a client that waits without a bound returns.
    void Release()
    {
        // Serve clears connection_ under this lock before it closes the socket, so the shutdown
        // cannot hit a handle that is closed already.
        std::lock_guard<std::mutex> guard(lock_);
        if (connection_ != INVALID_SOCKET) {
            shutdown(connection_, SD_BOTH);
        }
    }

private:
    void Serve()
    {
        for (;;) {
            const SOCKET connection = accept(listener_, nullptr, nullptr);
            {
                std::lock_guard<std::mutex> guard(lock_);
                // The stop check and the publishing of the connection share one lock, which is
                // what the destructor relies on. The connection made only to wake the accept is
                // closed here.
                if (stop_ || connection == INVALID_SOCKET) {
                    if (connection != INVALID_SOCKET) {
                        closesocket(connection);
                    }
                    return;
                }
                connection_ = connection;
            }
            // With no bytes the peer accepts and then stays silent, which is the NeverAnswers
            // case.
            if (!bytes_.empty()) {
                send(connection, bytes_.data(), int(bytes_.size()), 0);
            }
            char buffer[1024];
            // The request is read and dropped. The loop ends when the client closes, on an error,
            // or when Release or the destructor shuts the connection down.
            while (recv(connection, buffer, sizeof buffer, 0) > 0) {
            }
            std::lock_guard<std::mutex> guard(lock_);
            // Cleared before the close and under the lock, so that no other thread shuts down a
            // handle that has been given back.
            connection_ = INVALID_SOCKET;
            closesocket(connection);
            ++closed_;
            changed_.notify_all();
        }
    }

    std::string bytes_;
    SOCKET listener_ = INVALID_SOCKET;
    uint16_t port_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable changed_;
    SOCKET connection_ = INVALID_SOCKET;
    bool stop_ = false;
    size_t closed_ = 0;
};

// The failure text of an exchange with the stalling peer, which never closes first, so
// only the client's bound ends it. The test's clock moves on by the bound until the
// exchange ends (its wait may begin after a move); a client that waits on is let go
// after the test's bound.
std::string FailureWithin(StallingPeer& stalling, const std::function<void()>& moveClock,
                          const std::function<void()>& exchange)
{
    // The exchange blocks, so it runs on a thread of its own while this one moves the clock. Its
    // references stay valid because the future is waited for before this function returns.
    auto failure = std::async(std::launch::async, [&]() -> std::string {
        try {
            exchange();
            // This text matches none of the expected errors, so an exchange that succeeds fails
            // the comparison.
            return "answered";
        } catch (const QOXmsg& e) {
            return std::string(e.Text().View());
        }
    });
    const bool ended = testing::WaitUntil(
        [&] {
            // The clock moves on every poll, not once: a move made before the exchange has begun
            // to wait would be lost, and the next one makes up for it.
            moveClock();
            return failure.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        },
        testing::kEndToEndBound);
    if (!ended) {
        // Shutting the connection down lets the stuck exchange return. Without it the wait on the
        // next line would not end.
        stalling.Release();
        failure.wait();
        return "waited beyond its bound";
    }
    return failure.get();
}

// The header announces 68 bytes but only 30 follow, so the client is left waiting for the other
// 38.
const std::string kHalfFrame = "QELS" + Le32(64 + 4) + std::string(30, '\0');

struct StallCase
{
    const char* name;
    std::string bytes; // what the service writes before it stops
};

class ArbwatchStallTest : public ArbwatchClientTest, public ::testing::WithParamInterface<StallCase>
{
protected:
    void TearDown() override
    {
        // The reply bound is shared by all clients, so it is set back before the next test. The
        // base class must still run its own part after this.
        ArbwatchClient::SetReplyBoundForTesting(0);
        ArbwatchClientTest::TearDown();
    }
};

TEST_P(ArbwatchStallTest, AnAnswerThatStopsFailsAtTheBoundAndTheNextExchangeWorks)
{
    StallingPeer stalling(GetParam().bytes);
    UsePort(stalling.Port());
    // Set before the exchange begins. It matches the 200 by which the clock moves, so one move
    // made during the wait reaches the bound.
    ArbwatchClient::SetReplyBoundForTesting(200);
    ArbwatchClient client = Client();
    EXPECT_EQ("The communications server is not responding to tree request on . -- the communications server on "
              ". should be restarted",
              FailureWithin(
                  stalling, [&] { Advance(200); }, [&] { client.MarkDirty(); }));
    // The failed exchange must also close its connection, or sockets would pile up with a service
    // that hangs.
    EXPECT_TRUE(stalling.WaitForClosed(1));

    // The same client is used again, which shows that a timeout leaves nothing behind that spoils
    // the next exchange. The count of 1 shows that the failed request was not sent again.
    UsePort(peer_->Port());
    EXPECT_EQ("TRUE", client.MarkDirty());
    EXPECT_EQ(1u, peer_->RequestCount());
}

INSTANTIATE_TEST_SUITE_P(Stalls, ArbwatchStallTest,
                         ::testing::Values(StallCase{"NeverAnswers", ""}, StallCase{"HalfHeader", "QEL"},
                                           StallCase{"HalfFrame", kHalfFrame}),
                         [](const ::testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

TEST_F(ArbwatchClientTest, SocketRequestPastItsBoundShutsTheSocketDown)
{
    StallingPeer stalling(kHalfFrame);
    Win32::SocketClientIO socket(QOString(std::to_string(stalling.Port())), "127.0.0.1");
    // Called directly, the exchange gives its own error text and not the message about the
    // communications server that MarkDirty reports.
    EXPECT_EQ("Message incomplete", FailureWithin(
                                        stalling, [&] { Advance(100); },
                                        [&] { ArbwatchClient::SocketRequest(socket, "dirty\nN1\n.", 100); }));
    // The peer is told the connection ends while its caller still holds the socket.
    EXPECT_TRUE(stalling.WaitForClosed(1));
}

TEST_F(ArbwatchClientTest, SocketRequestRefusesAnAnswerLongerThanAnyAtItsHeader)
{
    // The first length is the smallest one refused. The second is the largest the field can hold;
    // adding a header size to it in 32 bits would wrap round to a small number.
    for (const uint32_t length : {ArbwatchClient::kMaxReplyLength + 1, 0xFFFFFFFFu}) {
        // Only the 8 header bytes are sent, so a client that took the length as valid would wait
        // for the rest and end as "waited beyond its bound".
        StallingPeer stalling("QELS" + Le32(length));
        Win32::SocketClientIO socket(QOString(std::to_string(stalling.Port())), "127.0.0.1");
        // No clock moves: the answer is refused before its bytes are waited for.
        EXPECT_EQ("SRR response is invalid",
                  FailureWithin(
                      stalling, [] {}, [&] { ArbwatchClient::SocketRequest(socket, "dirty\nN1\n.", 100); }))
            << length;
    }
}

// ---- diagnostics ----

TEST_F(ArbwatchClientTest, DiagnosticsWriteOnlyWhileTheGroupIsOn)
{
    ArbwatchClient client = Client();
    std::ostringstream out;
    client.MarkDirty();
    EXPECT_FALSE(ArbwatchClient::Diagnostics().IsEnabled());

    ArbwatchClient::Diagnostics().SetLocal(&out);
    // Read right before the send, because the count is shared by all clients and the entry about
    // to be written must carry the next number.
    const uint32_t entry = ArbwatchClient::SendCount() + 1;
    EXPECT_EQ("TRUE", client.MarkDirty());
    // The sender id goes on after the second underscore with a part this test does not fix, so the
    // head stops there and the entry number is looked for separately.
    const std::string head = "\nArbwatchClient::send process: " + std::to_string(GetCurrentProcessId()) +
                             "\nthread: " + std::to_string(GetCurrentThreadId()) +
                             "\nentry count: " + std::to_string(entry) +
                             "\nsender id: " + std::to_string(GetCurrentProcessId()) + "_" +
                             std::to_string(GetCurrentThreadId()) + "_";
    const std::string text = out.str();
    const size_t received = text.find("\nreceived (First bit of response: <\nTRUE\n>)");
    ASSERT_NE(std::string::npos, received) << text;
    EXPECT_EQ(0u, text.find(head)) << text;
    EXPECT_NE(std::string::npos, text.find("_" + std::to_string(entry) +
                                           " RECORDPUMP.LOCAL METER-20\nsending "
                                           "(First bit of message: <\ndirty\nMETER-20\n.\n>)"))
        << text;
    // The last head in the text must equal the first, entry count included, so what is written
    // about the reply belongs to the same send.
    EXPECT_EQ(head, text.substr(text.rfind("\nArbwatchClient::send"), head.size()));

    peer_->SetFault(treewatch::Fault::NoReply);
    EXPECT_THROW(client.MarkDirty(), ArbwatchClientException_CantContactTreeManager);
    EXPECT_NE(std::string::npos,
              out.str().find("\nSRR threw The communications server is not responding to tree request on . -- the "
                             "communications server on . should be restarted\n"));

    // From here on the text must not grow. The send below succeeds, so an unchanged text means the
    // group is off and not that nothing happened.
    ArbwatchClient::Diagnostics().SetLocal(nullptr);
    const std::string before = out.str();
    peer_->SetFault(treewatch::Fault::None);
    EXPECT_EQ("TRUE", client.MarkDirty());
    EXPECT_EQ(before, out.str());
}

} // namespace
