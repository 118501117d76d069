/*
 * Exercises named pipes from creation to the last close: refused names, connecting, byte and
 * message transfer, instance limits, pending reads, leftover files and access by another user.
 * Tests build a name with UniqueName, make instances with Server and open them with Client, which
 * wants the full name from Full. Where both ends live in one thread, calls must return or go
 * pending rather than block. PipeDirectory gives a test its own runtime directory, so that what
 * pipes leave on disk can be counted. The race and the other-user tests fork, because they need
 * separate processes.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "testing/Concat.h"
#include "testing/ScopedEnvironment.h"

namespace
{

// The process id keeps test programs that run at once apart, and the counter keeps calls apart: in
// process 812, the first call with talk gives talk-812-1. The counter is a plain int, so call this
// from one thread at a time.
std::string UniqueName(const std::string& stem)
{
    static int serial = 0;
    return testing::Concat({stem, "-", std::to_string(GetCurrentProcessId()), "-", std::to_string(++serial)});
}

std::string Full(const std::string& name)
{
    return "\\\\.\\pipe\\" + name;
}

// Each call adds one instance under the name. The overlapped flag lets a connect or read return as
// pending instead of blocking the test's only thread.
HANDLE Server(const std::string& name, DWORD maxInstances = 6, DWORD mode = PIPE_TYPE_BYTE)
{
    return CreateNamedPipeA(Full(name).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, mode | PIPE_WAIT,
                            maxInstances, 4096, 4096, INFINITE, nullptr);
}

// Takes the full name rather than the bare one, so tests can pass malformed or upper-case names.
HANDLE Client(const std::string& fullName)
{
    return CreateFileA(fullName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

TEST(NamedPipe, NamesThatAreRefused)
{
    struct Case
    {
        const char* name;
        DWORD error;
    } servers[] = {{"\\\\other\\pipe\\x", ERROR_INVALID_NAME},
                   {"\\\\.\\pipe\\", ERROR_INVALID_NAME},
                   {"\\\\.\\nopipe\\x", ERROR_INVALID_NAME},
                   {"pipe\\x", ERROR_INVALID_NAME}};
    for (const Case& c : servers) {
        EXPECT_EQ(CreateNamedPipeA(c.name, PIPE_ACCESS_DUPLEX, 0, 1, 0, 0, 0, nullptr), INVALID_HANDLE_VALUE) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
    // Naming another host is well formed for a client, so it fails as an unreachable path and not
    // as an invalid name.
    Case clients[] = {{"\\\\faraway-host\\pipe\\x", ERROR_BAD_NETPATH},
                      {"\\\\.\\pipe\\never-made-pipe-name", ERROR_FILE_NOT_FOUND},
                      {"\\\\.\\pipe", ERROR_INVALID_NAME}};
    for (const Case& c : clients) {
        EXPECT_EQ(Client(c.name), INVALID_HANDLE_VALUE) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
}

TEST(NamedPipe, ClientBeforeConnectIsConnectedAndTalks)
{
    std::string name = UniqueName("talk");
    HANDLE server = Server(name);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    // I/O before any client: not connected.
    char b;
    DWORD n;
    EXPECT_FALSE(ReadFile(server, &b, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PIPE_NOT_CONNECTED);
    // Case does not matter.
    std::string upper = Full(name);
    for (char& ch : upper) {
        ch = char(toupper(static_cast<unsigned char>(ch)));
    }
    HANDLE client = Client(upper);
    ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // The client came first, so the connect has nothing to wait for: FALSE with
    // ERROR_PIPE_CONNECTED means the pipe is ready.
    EXPECT_FALSE(ConnectNamedPipe(server, &ov));
    EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
    ASSERT_TRUE(WriteFile(client, "ping", 4, &n, nullptr));
    char buf[8] = {};
    ASSERT_TRUE(ReadFile(server, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "ping");
    // Server writes then disconnects: the client takes the bytes, then reads 109.
    ASSERT_TRUE(WriteFile(server, "pong", 4, &n, nullptr));
    // pong is still unread and this same thread reads it below, so the flush must not wait for the
    // client.
    EXPECT_TRUE(FlushFileBuffers(server));
    ASSERT_TRUE(DisconnectNamedPipe(server));
    ASSERT_TRUE(ReadFile(client, buf, 4, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "pong");
    EXPECT_FALSE(ReadFile(client, buf, 4, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    EXPECT_FALSE(WriteFile(server, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PIPE_NOT_CONNECTED);
    CloseHandle(client);
    // After the disconnect, a new client waits for the next connect.
    ASSERT_FALSE(ConnectNamedPipe(server, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    // The pending connect has to leave the reused event unset until the second client arrives.
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_TIMEOUT);
    HANDLE second = Client(Full(name));
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    ASSERT_EQ(WaitForSingleObject(ov.hEvent, 10000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetOverlappedResult(server, &ov, &n, FALSE));
    // The client goes: the server reads 109 and writes 232.
    CloseHandle(second);
    EXPECT_FALSE(ReadFile(server, buf, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    BOOL wrote = TRUE;
    // The failure may take a few writes to show, so up to ten are tried; the loop stops at the
    // first that fails, which keeps its error for the check.
    for (int i = 0; i < 10 && wrote; ++i) {
        wrote = WriteFile(server, "x", 1, &n, nullptr);
    }
    EXPECT_FALSE(wrote);
    EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
    CloseHandle(server);
    CloseHandle(ov.hEvent);
}

TEST(NamedPipe, InstanceLimitAndBusyClients)
{
    std::string name = UniqueName("limit");
    HANDLE instances[6];
    for (HANDLE& h : instances) {
        h = Server(name, 6);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
    }
    EXPECT_EQ(Server(name, 6), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
    HANDLE clients[6];
    for (HANDLE& c : clients) {
        c = Client(Full(name));
        ASSERT_NE(c, INVALID_HANDLE_VALUE) << GetLastError();
    }
    // Every instance is taken now; the name still exists, so the error is busy rather than not
    // found.
    EXPECT_EQ(Client(Full(name)), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
    for (HANDLE c : clients) {
        CloseHandle(c);
    }
    for (HANDLE h : instances) {
        CloseHandle(h);
    }
    // The last instance took the name with it.
    EXPECT_EQ(Client(Full(name)), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(NamedPipe, LongNamesAreHashedAndMessageModeKeepsMessages)
{
    std::string name = UniqueName(testing::Concat({std::string(220, 'n'), "\\odd name"}));
    // 220 letters, nine more characters and at least four from UniqueName's suffix make 233 or
    // more.
    ASSERT_GE(name.size(), 230u);
    HANDLE server = Server(name, 1, PIPE_TYPE_MESSAGE);
    ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE client = Client(Full(name));
    ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD n;
    // Two writes wait unread; in byte mode the first read could return all eight bytes, but here
    // it stops after abc.
    ASSERT_TRUE(WriteFile(client, "abc", 3, &n, nullptr));
    ASSERT_TRUE(WriteFile(client, "defgh", 5, &n, nullptr));
    char buf[16];
    ASSERT_TRUE(ReadFile(server, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "abc");
    // A message longer than the read: the rest stays for the next read.
    EXPECT_FALSE(ReadFile(server, buf, 2, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    // The read reports failure yet delivers two bytes, so ERROR_MORE_DATA must not be treated as
    // lost data.
    EXPECT_EQ(std::string(buf, n), "de");
    ASSERT_TRUE(ReadFile(server, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "fgh");
    CloseHandle(client);
    CloseHandle(server);
}

TEST(NamedPipe, ClosingTheHandleWakesPendingRead)
{
    std::string name = UniqueName("close");
    HANDLE server = Server(name);
    HANDLE client = Client(Full(name));
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    char buf[4];
    DWORD n;
    ASSERT_FALSE(ReadFile(server, buf, sizeof buf, &n, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    ASSERT_TRUE(CloseHandle(server));
    ASSERT_EQ(WaitForSingleObject(ov.hEvent, 10000), WAIT_OBJECT_0);
    // The handle is closed by now, so null is passed; the outcome comes from ov and its event.
    EXPECT_FALSE(GetOverlappedResult(nullptr, &ov, &n, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    CloseHandle(client);
    CloseHandle(ov.hEvent);
}

// A runtime directory of the test's own, removed afterwards.
class PipeDirectory
{
public:
    PipeDirectory() : root_(MakeRoot()), env_("XDG_RUNTIME_DIR", root_.c_str()) {}
    ~PipeDirectory() { std::filesystem::remove_all(root_); }
    // What is left in the folder the pipes live in.
    std::vector<std::string> Left() const
    {
        std::vector<std::string> names;
        // With an error code, a folder that does not exist gives an empty list instead of an
        // exception.
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(root_ + "/qel-pipes", ec)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }
    const std::string& Root() const { return root_; }

private:
    static std::string MakeRoot()
    {
        char dir[] = "/tmp/qel-pipe-dir-XXXXXX";
        return mkdtemp(dir) != nullptr ? dir : "";
    }
    std::string root_;
    testing::ScopedEnvironment env_;
};

TEST(NamedPipe, NothingIsLeftBesideTheNameOnceItsInstancesClose)
{
    PipeDirectory dir;
    ASSERT_FALSE(dir.Root().empty());
    const std::string names[] = {UniqueName("left"), UniqueName(testing::Concat({std::string(220, 'h'), "\\hashed"}))};
    for (const std::string& name : names) {
        HANDLE first = Server(name, 2);
        ASSERT_NE(first, INVALID_HANDLE_VALUE) << GetLastError();
        HANDLE second = Server(name, 2);
        ASSERT_NE(second, INVALID_HANDLE_VALUE) << GetLastError();
        HANDLE client = Client(Full(name));
        ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
        EXPECT_EQ(dir.Left().size(), 2u); // the socket and its lock
        CloseHandle(first);
        EXPECT_EQ(dir.Left().size(), 2u); // one instance still serves the name
        CloseHandle(client);
        CloseHandle(second);
        // front() is evaluated only when the check fails, that is, when the list has an entry.
        EXPECT_TRUE(dir.Left().empty()) << dir.Left().front();
    }
}

// Creators in several processes race for one name while its holders let it go: a
// creator that opened the lock file just before the holder removed it must not take the
// name beside the one that creates the next lock file.
TEST(NamedPipe, ConcurrentCreatorsNeverHoldANameTogether)
{
    const std::string style = GTEST_FLAG_GET(death_test_style);
    // The child starts afresh, so it forks the creators before any thread runs.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            PipeDirectory dir;
            const std::string name = Full(UniqueName("race"));
            struct Shared
            {
                // These live in memory shared across fork. holders counts processes inside their
                // hold, overlaps the times one found another there, and taken the successful
                // creates, at most 4 x 300 = 1200; without any, a count of no overlaps would prove
                // nothing.
                std::atomic<int> holders;
                std::atomic<int> overlaps;
                std::atomic<int> taken;
            };
            void* memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
            if (memory == MAP_FAILED) {
                _exit(3);
            }
            auto* shared = new (memory) Shared{};
            constexpr int kCreators = 4;
            pid_t children[kCreators];
            for (pid_t& child : children) {
                // The directory, variable and name are set up before the fork, so the children all
                // compete for the same pipe.
                child = fork();
                if (child == 0) {
                    for (int round = 0; round < 300; ++round) {
                        HANDLE h = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                                    PIPE_TYPE_BYTE, 1, 0, 0, INFINITE, nullptr);
                        if (h == INVALID_HANDLE_VALUE) {
                            continue;
                        }
                        ++shared->taken;
                        // The count rises after the create and falls before the close, so it lies
                        // within the real hold. If one process holds the name and another also
                        // gets it, the second raises holders from 1 to 2 and records an overlap.
                        if (++shared->holders != 1) {
                            ++shared->overlaps;
                        }
                        sched_yield();
                        --shared->holders;
                        CloseHandle(h);
                    }
                    // _exit keeps the child from running the directory's destructor, which would
                    // remove the directory under the others.
                    _exit(0);
                }
            }
            bool clean = true;
            for (pid_t child : children) {
                int status = -1;
                // waitpid stands first and clean last, so each child is reaped even after an
                // earlier one failed.
                clean = waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0 && clean;
            }
            const size_t left = dir.Left().size();
            std::fprintf(stderr, "taken %d overlaps %d left %zu\n", shared->taken.load(), shared->overlaps.load(),
                         left);
            const bool passed = clean && shared->taken > 0 && shared->overlaps == 0 && left == 0;
            // _exit skips the directory's destructor.
            std::filesystem::remove_all(dir.Root());
            _exit(passed ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "overlaps 0 left 0");
    GTEST_FLAG_SET(death_test_style, style);
}

TEST(NamedPipe, OtherUsersAreRefused)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    char dir[] = "/tmp/qel-pipe-owner-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const char* before = getenv("XDG_RUNTIME_DIR");
    // Copied, because setenv may invalidate the pointer from getenv; before is later used only as
    // a null test.
    std::string saved = before ? before : "";
    setenv("XDG_RUNTIME_DIR", dir, 1);
    std::string name = UniqueName("owner");
    HANDLE server = Server(name);
    ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
    pid_t child = fork();
    if (child == 0) {
        // The group goes first, since the process may no longer change it once it has given up
        // root. Code 2 marks a failed switch, 1 a wrong answer from the pipe.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
            _exit(2);
        }
        HANDLE h = Client(Full(name));
        _exit(h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED ? 0 : 1);
    }
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The owner itself still gets in.
    HANDLE client = Client(Full(name));
    EXPECT_NE(client, INVALID_HANDLE_VALUE);
    CloseHandle(client);
    CloseHandle(server);
    if (before) {
        setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    } else {
        unsetenv("XDG_RUNTIME_DIR");
    }
    std::filesystem::remove_all(dir);
}

} // namespace
