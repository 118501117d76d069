// The tree-watch stand-in in process against malformed frames, and its two programs
// run as child processes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <winsock2.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "TreeWatchPeer.h"
#include "testing/Wait.h"
#include "tools/utils/Win32IO.h"

// POSIX leaves this declaration to the program; it is passed on so that the children inherit the
// environment.
extern char** environ;

namespace
{

// Copies the bytes in host order, as the peer does when it reads them; on a little-endian host 64
// becomes 40 00 00 00 in hex.
std::string Le32(uint32_t value)
{
    std::string bytes(4, '\0');
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

// Builds a 64-byte SRR header that is zero but for the "SRR" mark with its ending zero and the
// text length at byte 24. The frame length leaves out its own 8 bytes: the 17 characters of
// "get_tree_states\n." make a message of 81 bytes and a frame of 89.
std::string RequestFrame(const std::string& text)
{
    std::string message(64, '\0');
    std::memcpy(message.data(), "SRR", 4);
    message.replace(24, 4, Le32(uint32_t(text.size())));
    return "QELS" + Le32(uint32_t(64 + text.size())) + message + text;
}

// A loopback client writing exact bytes and reading until the peer closes.
class Client
{
public:
    explicit Client(uint16_t port) : sockets_(Win32::WinSockData::Instance())
    {
        s_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Only remembered here, because a fatal gtest assertion cannot be used in a constructor; a
        // test checks Connected() itself.
        connected_ = connect(s_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { closesocket(s_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool Connected() const { return connected_; }
    SOCKET Socket() const { return s_; }
    // A failed ASSERT leaves only this function, not the test that called it.
    void Write(const std::string& bytes) { ASSERT_EQ(int(bytes.size()), send(s_, bytes.data(), int(bytes.size()), 0)); }
    // Returns only when the peer closes or the connection breaks, so each test that uses it also
    // checks that the connection ends.
    std::string ReadToEnd()
    {
        std::string all;
        char buffer[1024];
        for (int n; (n = recv(s_, buffer, sizeof buffer, 0)) > 0;) {
            all.append(buffer, size_t(n));
        }
        return all;
    }

private:
    // Declared before the socket, so it is set before the first socket call and released after the
    // destructor has closed the socket.
    IRefPtr<Win32::WinSockData> sockets_;
    SOCKET s_;
    bool connected_ = false;
};

// The reply text of a reply frame, or "" when the frame is not one.
std::string ReplyText(const std::string& frame)
{
    // 72 is the 8 bytes of the frame header plus the 64 of the SRR header.
    if (frame.size() < 72 || frame.compare(0, 4, "QELS") != 0) {
        return {};
    }
    uint32_t size = 0;
    std::memcpy(&size, frame.data() + 8 + 24, 4);
    // If the header claims more than the frame holds, substr stops at the end of the frame.
    return frame.substr(72, size);
}

// The reply text to one request on a connection of its own.
std::string Ask(uint16_t port, const std::string& text)
{
    Client client(port);
    client.Write(RequestFrame(text));
    return ReplyText(client.ReadToEnd());
}

TEST(TreeWatchPeerTest, MalformedFramesCloseTheirConnectionOnly)
{
    treewatch::TreeWatchPeer peer;
    const uint16_t port = peer.Start(0);
    const std::string bad[] = {
        "QELX" + Le32(64) + std::string(64, '\0'), // magic
        "QELS" + Le32(0xFFFFFFFF), // beyond any request; nothing is allocated for it
        "QELS" + Le32(8) + std::string(8, '\0'), // shorter than an SRR header
        "QELS" + Le32(64) + std::string(64, 'x'), // no SRR message
    };
    for (const std::string& bytes : bad) {
        Client client(port);
        ASSERT_TRUE(client.Connected());
        client.Write(bytes);
        // An empty result means closed without a reply.
        EXPECT_EQ("", client.ReadToEnd());
    }
    Client client(port);
    // The same peer must still answer after the bad frames; a node named for the first time is
    // clean with cookie 1.
    client.Write(RequestFrame("get_tree_update_cookie\nNODE\n."));
    const std::string reply = client.ReadToEnd();
    EXPECT_EQ("1 clean", ReplyText(reply));
    // A reply: send type 1.
    ASSERT_GE(reply.size(), 42u);
    EXPECT_EQ(1, reply[8 + 32]);
}

// Clients are served side by side: half a request holds only its own connection.
TEST(TreeWatchPeerTest, HalfSentRequestsHoldOnlyTheirOwnConnections)
{
    treewatch::TreeWatchPeer peer;
    const uint16_t port = peer.Start(0);
    std::vector<std::string> frames;
    std::vector<std::unique_ptr<Client>> slow;
    for (int i = 0; i < 20; ++i) {
        frames.push_back(RequestFrame("get_tree_update_cookie\nNODE" + std::to_string(i) + "\n."));
        slow.push_back(std::make_unique<Client>(port));
        // For NODE0 the frame is 8 + 64 + 30 = 102 bytes, so the first 51 end inside the SRR
        // header, and the pool thread is left waiting for the rest.
        slow.back()->Write(frames.back().substr(0, frames.back().size() / 2));
    }
    // No half request has been answered, so no node has a record yet and the list is empty.
    EXPECT_EQ("TRUE", Ask(port, "get_tree_states\n."));
    for (size_t i = 0; i < slow.size(); ++i) {
        // The rest must arrive within the default bound of ten seconds, counted from the accept.
        slow[i]->Write(frames[i].substr(frames[i].size() / 2));
        EXPECT_EQ("1 clean", ReplyText(slow[i]->ReadToEnd())) << i;
    }
}

// The bound is on the whole request, so a byte now and then does not stretch it.
TEST(TreeWatchPeerTest, AClientTricklingItsRequestIsLetGoAtTheBound)
{
    treewatch::TreeWatchPeer peer;
    // Set before the client connects, because the deadline is fixed when the connection is
    // accepted.
    peer.SetRequestBound(std::chrono::milliseconds(300));
    const uint16_t port = peer.Start(0);
    Client client(port);
    // More bytes than the trickle below sends within the wait's bound.
    client.Write("QELS" + Le32(1000000));
    // Each round sends one more byte until the socket turns readable. The peer sends no reply to
    // an unfinished request, so what can be read is the end of the connection.
    const bool closed = testing::WaitUntil([&] {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(client.Socket(), &readable);
        timeval now{0, 0};
        if (select(0, &readable, nullptr, nullptr, &now) > 0) {
            char byte;
            return recv(client.Socket(), &byte, 1, 0) <= 0;
        }
        send(client.Socket(), "x", 1, 0);
        return false;
    });
    EXPECT_TRUE(closed);
    EXPECT_EQ("TRUE", Ask(port, "get_tree_states\n."));
}

// What it keeps of the requests is bounded in number and bytes; the count is of all.
TEST(TreeWatchPeerTest, KeepsTheNewestRequestsAndCountsThemAll)
{
    treewatch::TreeWatchPeer peer;
    const uint16_t port = peer.Start(0);
    // 261 requests, NODE0 to NODE260; the five oldest fall out, so NODE5 is the first one kept.
    const size_t sent = treewatch::TreeWatchPeer::kKept + 5;
    for (size_t i = 0; i < sent; ++i) {
        Ask(port, "get_tree_update_cookie\nNODE" + std::to_string(i) + "\n.");
    }
    // Exact without a wait: a request is recorded before it is answered, and Ask reads its reply
    // to the end.
    EXPECT_EQ(sent, peer.RequestCount());
    std::vector<std::string> kept = peer.Requests();
    ASSERT_EQ(treewatch::TreeWatchPeer::kKept, kept.size());
    EXPECT_EQ(RequestFrame("get_tree_update_cookie\nNODE5\n."), kept.front());
    EXPECT_EQ(RequestFrame("get_tree_update_cookie\nNODE" + std::to_string(sent - 1) + "\n."), kept.back());

    // Half the byte limit for the tree alone, so two such frames with their headers are over it
    // and only the newest stays. The first limit is on the number, this one on the bytes.
    const std::string tree(treewatch::TreeWatchPeer::kKeptBytes / 2, 't');
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ("TRUE", Ask(port, "online\nME\nBIG\nupdate\n" + tree + "\n."));
    }
    EXPECT_EQ(sent + 3, peer.RequestCount());
    kept = peer.Requests();
    ASSERT_EQ(1u, kept.size());
    EXPECT_EQ(RequestFrame("online\nME\nBIG\nupdate\n" + tree + "\n."), kept.back());
}

TEST(TreeWatchPeerTest, UpdateStoresTheTreeAndChangesTheCookie)
{
    // The process number keeps test runs going on at the same time out of each other's directory.
    const std::filesystem::path trees = std::filesystem::temp_directory_path() /
                                        ("qel-treewatch-" + std::to_string(getpid()));
    std::filesystem::create_directories(trees);
    std::ofstream(trees / "NODE.dat") << "stored tree";
    treewatch::TreeWatchPeer peer(trees.string());
    peer.Start(0);
    // The reply gives the state before the request, the cookie and the tree read from NODE.dat.
    // The node is then held by ME, which the next two refusals depend on.
    EXPECT_EQ("TRUE\nclean\n1\nstored tree", peer.Answer("offline\nME\nNODE\n86400\nretrieve\nif_clean\n."));
    EXPECT_EQ("FALSE locked\noffline held by ME", peer.Answer("offline\nYOU\nNODE\n86400\n."));
    EXPECT_EQ("FALSE held by ME", peer.Answer("online\nYOU\nNODE\n."));
    EXPECT_EQ("TRUE", peer.Answer("online\nME\nNODE\nupdate\nnew\ntree\n."));
    EXPECT_EQ("new\ntree", peer.Node("NODE").tree);
    // Storing the tree moved the cookie from 1 to 2 and gave the node back as clean.
    EXPECT_EQ("2 clean", peer.Answer("get_tree_update_cookie\nNODE\n."));
    EXPECT_EQ("TRUE", peer.Answer("dirty\nNODE\n."));
    EXPECT_EQ("TRUE\nNODE dirty", peer.Answer("get_tree_states\n."));
    // Refused because the closing "." line is missing.
    EXPECT_EQ("FALSE malformed request", peer.Answer("dirty\nNODE"));
    std::filesystem::remove_all(trees);
}

// ---- the validation workers' requests ----

TEST(TreeWatchValidatorTest, ARequestForWorkIsHeldUntilATaskIsQueued)
{
    treewatch::TreeWatchPeer peer;
    const uint16_t port = peer.Start(0);
    Client first(port);
    first.Write(RequestFrame("report_for_validate\n1"));
    // Waiting here fixes the order: the first client must be in the queue before the second
    // connects, as the oldest request gets the first task.
    ASSERT_TRUE(peer.WaitForHeld(1));
    Client second(port);
    second.Write(RequestFrame("report_for_validate\n2"));
    ASSERT_TRUE(peer.WaitForHeld(2));
    peer.QueueTask("update_tree METER1 1 tree");
    EXPECT_EQ("update_tree METER1 1 tree", ReplyText(first.ReadToEnd()));
    EXPECT_EQ(1u, peer.HeldRequests());
    // A queued task waits for the next request; the stop lets the held one go.
    peer.QueueTask("t2");
    EXPECT_EQ("t2", ReplyText(second.ReadToEnd()));
    // Nobody is held now, so the task stays queued and the third client gets it without being
    // held.
    peer.QueueTask("t3");
    Client third(port);
    third.Write(RequestFrame("report_for_validate\n3"));
    EXPECT_EQ("t3", ReplyText(third.ReadToEnd()));
    Client fourth(port);
    fourth.Write(RequestFrame("report_for_validate\n4"));
    ASSERT_TRUE(peer.WaitForHeld(1));
    peer.Stop();
    // The stop closes the held connection without sending a task.
    EXPECT_EQ("", fourth.ReadToEnd());
    // The history can still be read after the stop.
    EXPECT_EQ((std::vector<std::string>{"1", "2", "3", "4"}), peer.ReportingWorkers());
    EXPECT_EQ(4u, peer.RequestCount());
}

TEST(TreeWatchValidatorTest, AnswersAreRecordedAndAValidatedTreeIsStored)
{
    treewatch::TreeWatchPeer peer;
    peer.Start(0);
    // The last "\n." closes the tree and is not part of it; the "$" line before it is.
    EXPECT_EQ("TRUE", peer.Answer("validated_tree\n7\nMETER1\nline one\n$\n."));
    EXPECT_EQ("TRUE", peer.Answer("validate_failed\n8\nMETER2\nInvalid security\n"));
    // A parse-error answer names no node, so the text starts right after the worker number and the
    // node stays empty.
    EXPECT_EQ("TRUE", peer.Answer("validate_failed\n9\nparse_error, stream was \n<check x>"));
    const auto validations = peer.Validations();
    ASSERT_EQ(3u, validations.size());
    EXPECT_EQ("validated_tree", validations[0].kind);
    EXPECT_EQ("7", validations[0].worker);
    EXPECT_EQ("METER1", validations[0].node);
    EXPECT_EQ("line one\n$", validations[0].text);
    EXPECT_EQ("validate_failed", validations[1].kind);
    EXPECT_EQ("METER2", validations[1].node);
    EXPECT_EQ("Invalid security", validations[1].text);
    EXPECT_EQ("", validations[2].node);
    EXPECT_EQ("parse_error, stream was \n<check x>", validations[2].text);
    const treewatch::NodeRecord stored = peer.Node("METER1");
    EXPECT_EQ("line one\n$", stored.tree);
    EXPECT_EQ("clean", stored.state);
    // A new record starts at cookie 1, and storing the validated tree makes it 2.
    EXPECT_EQ(2u, stored.cookie);
}

TEST(TreeWatchValidatorTest, ADirtyNodeQueuesATaskWithItsStateAndTree)
{
    treewatch::TreeWatchPeer peer;
    const uint16_t port = peer.Start(0);
    treewatch::NodeRecord record;
    record.tree = "old\ntree";
    peer.SetNode("METER1", record);
    EXPECT_EQ("TRUE", peer.Answer("dirty\nMETER1\n."));
    EXPECT_EQ(1u, peer.QueuedTasks());
    // The task was already waiting, so the request is answered at once with the state before the
    // mark, then the tree on its own lines.
    EXPECT_EQ("dirty METER1 clean\nold\ntree", Ask(port, "report_for_validate\n1"));

    // Marks of a node that no worker took yet make one task: its tree now, its state
    // before the first mark.
    EXPECT_EQ("TRUE", peer.Answer("dirty\nMETER1\n."));
    EXPECT_EQ("TRUE", peer.Answer("dirty\nMETER2\n."));
    // Changes the record but not the queued task, which takes up the new tree only with the next
    // mark.
    EXPECT_EQ("TRUE", peer.Answer("online\nME\nMETER1\nupdate\nnew\n."));
    EXPECT_EQ("TRUE", peer.Answer("dirty\nMETER1\n."));
    EXPECT_EQ(2u, peer.QueuedTasks());
    // The earlier state is "dirty", left by the mark whose task worker 1 took. The update made the
    // node clean in between, but the waiting task keeps the state it was created with.
    EXPECT_EQ("dirty METER1 dirty\nnew", Ask(port, "report_for_validate\n2"));
    // METER2 has no tree, so nothing follows the newline.
    EXPECT_EQ("dirty METER2 clean\n", Ask(port, "report_for_validate\n3"));
}

// ---- the programs ----

pid_t Spawn(const std::vector<std::string>& args, int* output)
{
    int out[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With O_CLOEXEC both pipe ends close in the child at exec. The copy made on descriptor 1 does
    // not carry the flag, so only standard output stays connected.
    if (output != nullptr && pipe2(out, O_CLOEXEC) == 0) {
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    }
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    // posix_spawn finds the end of the arguments by this null pointer. The others point into args,
    // which outlives the call.
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    if (output != nullptr) {
        // While the parent keeps the write end open, a reader would not see the end of the output
        // when the child exits. The caller has to close the read end.
        close(out[1]);
        *output = out[0];
    }
    return pid;
}

// The exit status, waiting at most the bound; -1 when it has not ended.
int ExitStatus(pid_t pid)
{
    int status = -1;
    // WNOHANG makes each try return at once, so the bound of WaitUntil holds even if the child
    // never ends.
    if (!testing::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
        return -1;
    }
    // A death by signal is given as 128 plus its number, as shells do: SIGTERM, 15, gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(TreeWatchProgramsTest, LockercDoesNothingAndExitsZero)
{
    const pid_t pid = Spawn({LOCKERC_PATH, "-NNODE", "-S.", "123"}, nullptr);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(0, ExitStatus(pid));
}

TEST(TreeWatchProgramsTest, TreewatchAnswersOnThePortItPrints)
{
    int output = -1;
    // The trees directory does not exist, so the node asked for below starts with an empty tree.
    const pid_t pid = Spawn({TREEWATCH_PATH, "--port", "0", "--trees", "/nonexistent"}, &output);
    ASSERT_GT(pid, 0);
    std::string line;
    const bool printed = testing::WaitUntil([&] {
        pollfd item{output, POLLIN, 0};
        char c;
        // Reads a byte at a time, and only when poll says there is one, so the check does not
        // block and nothing after the newline is taken. The text gathered so far is kept between
        // tries.
        while (poll(&item, 1, 0) == 1 && read(output, &c, 1) == 1) {
            if (c == '\n') {
                return true;
            }
            line.push_back(c);
        }
        return false;
    });
    close(output);
    if (printed && line.rfind("listening ", 0) == 0) {
        // "listening " is 10 characters long, so the port number starts at index 10.
        Client client(uint16_t(std::stoi(line.substr(10))));
        client.Write(RequestFrame("dirty\nNODE\n."));
        EXPECT_EQ("TRUE", ReplyText(client.ReadToEnd()));
    } else {
        // Not a fatal assertion, so the child is still stopped below.
        ADD_FAILURE() << "printed: " << line;
    }
    // The program waits for ever once it listens, so only a signal ends it.
    kill(pid, SIGTERM);
    EXPECT_EQ(128 + SIGTERM, ExitStatus(pid));
}

} // namespace
