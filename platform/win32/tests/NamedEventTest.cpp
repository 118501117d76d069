// Events opened by name, within a process and across the user's processes.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "testing/Concat.h"
#include "testing/ScopedEnvironment.h"
#include "testing/Wait.h"

namespace
{

// Each test gets a runtime directory of its own, so parallel tests never share a name.
class NamedEvent : public ::testing::Test
{
protected:
    NamedEvent() : root_(MakeRoot()), runtime_("XDG_RUNTIME_DIR", root_.c_str()) {}
    // Runs before the members are destroyed, so the variable still names the directory while it is
    // removed.
    ~NamedEvent() override { std::filesystem::remove_all(root_); }

    // mkdtemp fills in the X's of the local array and makes the directory; the string returned is
    // a copy, and is empty if that failed.
    static std::string MakeRoot()
    {
        char pattern[] = "/tmp/qel-named-event-XXXXXX";
        const char* made = mkdtemp(pattern);
        return made != nullptr ? made : "";
    }

    // Runs the peer and waits (bounded) for its end; its exit code.
    static DWORD Peer(const std::string& arguments)
    {
        // CreateProcessA takes a writable command line, hence the named string; the quotes keep a
        // path with spaces in one argument.
        std::string line = testing::Concat({"\"", EVENT_PEER_PATH, "\" ", arguments});
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
            ADD_FAILURE() << "cannot start " << line;
            // 99 is none of the codes the tests expect from the peer (0, 1 and 2), so a failed
            // start cannot pass for an answer.
            return 99;
        }
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0) << line;
        DWORD code = 99;
        GetExitCodeProcess(pi.hProcess, &code);
        // Both handles from CreateProcessA belong to the caller, the thread's as well as the
        // process's.
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        return code;
    }

    // Declared before runtime_, whose constructor reads it; members are built in this order and
    // destroyed in reverse.
    std::string root_;
    testing::ScopedEnvironment runtime_;
};

TEST_F(NamedEvent, TheSecondCreateOpensTheFirstAndBothHandlesSeeOneState)
{
    HANDLE first = CreateEventA(nullptr, TRUE, FALSE, "Shared.One");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    // The second creator's flags do not apply: the event stays manual and unset.
    HANDLE second = CreateEventA(nullptr, FALSE, TRUE, "Shared.One");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(first));
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0) << "manual reset keeps it set";
    HANDLE opened = OpenEventA(EVENT_ALL_ACCESS, FALSE, "Shared.One");
    ASSERT_NE(opened, nullptr);
    // Reset through the third handle and seen through the first: all three share one state.
    ASSERT_TRUE(ResetEvent(opened));
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_TIMEOUT);
    CloseHandle(opened);
    CloseHandle(second);
    CloseHandle(first);
}

TEST_F(NamedEvent, AnAutoResetEventIsTakenByOneWait)
{
    HANDLE h = CreateEventA(nullptr, FALSE, TRUE, "Shared.Auto");
    ASSERT_NE(h, nullptr);
    // Made set, the event satisfies this wait, which also unsets it, so the next one times out.
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
    CloseHandle(h);
}

TEST_F(NamedEvent, OpeningANameNobodyMadeOrEveryoneClosedFails)
{
    // Cleared first, so that the error read below can only come from the open.
    SetLastError(0);
    EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, "Shared.Never"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    HANDLE h = CreateEventA(nullptr, TRUE, TRUE, "Shared.Gone");
    ASSERT_NE(h, nullptr);
    // This is the only handle, so the name goes with it although the event was set.
    CloseHandle(h);
    EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, "Shared.Gone"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // Made again, it starts from its new creator's state.
    h = CreateEventA(nullptr, TRUE, FALSE, "Shared.Gone");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
    CloseHandle(h);
}

TEST_F(NamedEvent, NamesOfAnyTextAreTheirOwnEvents)
{
    // The names hold a backslash, slashes and dots and differ in the last letter; one is made set
    // and the other unset, so mixing them up would show in the waits.
    HANDLE slash = CreateEventA(nullptr, TRUE, TRUE, "Global\\a/../b");
    ASSERT_NE(slash, nullptr);
    HANDLE other = CreateEventA(nullptr, TRUE, FALSE, "Global\\a/../c");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(other, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(slash, 0), WAIT_OBJECT_0);
    CloseHandle(other);
    CloseHandle(slash);
}

// Two installations of one user run side by side: a name counts in its own only.
TEST_F(NamedEvent, TheSameNameInAnotherInstallationIsAnotherEvent)
{
    const std::string first = root_ + "/first";
    const std::string second = root_ + "/second";
    HANDLE held = nullptr;
    {
        testing::ScopedEnvironment installation("QEL_INSTALL_DIR", first.c_str());
        // held stays open through all three blocks, so the event still exists while the second
        // installation fails to find its name.
        held = CreateEventA(nullptr, TRUE, TRUE, "qelitem_NODE");
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    }
    {
        testing::ScopedEnvironment installation("QEL_INSTALL_DIR", second.c_str());
        EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, "qelitem_NODE"), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
        HANDLE other = CreateEventA(nullptr, TRUE, FALSE, "qelitem_NODE");
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "not the first installation's event";
        EXPECT_EQ(WaitForSingleObject(other, 0), WAIT_TIMEOUT);
        CloseHandle(other);
    }
    {
        testing::ScopedEnvironment installation("QEL_INSTALL_DIR", first.c_str());
        HANDLE again = OpenEventA(EVENT_ALL_ACCESS, FALSE, "qelitem_NODE");
        ASSERT_NE(again, nullptr);
        // Set, as held was made; the other installation's event was unset, so this is the first
        // one.
        EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_OBJECT_0);
        CloseHandle(again);
    }
    CloseHandle(held);
}

TEST_F(NamedEvent, AnotherProcessSetsTheEventAThreadHereWaitsFor)
{
    HANDLE h = CreateEventA(nullptr, TRUE, FALSE, "CommServerShutdownEvent");
    ASSERT_NE(h, nullptr);
    // The wait is blocked before the peer runs and ends by its set, well within the bound.
    DWORD result = WAIT_FAILED;
    // Peer blocks this thread until the other process ends, so the wait needs a thread of its own;
    // result is read only after the join.
    std::thread waiter([&] { result = WaitForSingleObject(h, 20000); });
    ASSERT_TRUE(testing::WaitUntilBlocked(h));
    EXPECT_EQ(Peer("set CommServerShutdownEvent"), 0u);
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
    CloseHandle(h);
}

TEST_F(NamedEvent, AnotherProcessSeesTheStateSetHereAndNothingAfterTheLastClose)
{
    HANDLE h = CreateEventA(nullptr, TRUE, FALSE, "Shared.Across");
    ASSERT_NE(h, nullptr);
    // The peer's exit code carries the answer: 1 when the wait times out, 0 when the event is set.
    EXPECT_EQ(Peer("wait Shared.Across 0"), 1u);
    ASSERT_TRUE(SetEvent(h));
    EXPECT_EQ(Peer("wait Shared.Across 0"), 0u);
    CloseHandle(h);
    // h was the last handle, so the peer finds no event to set and ends with 2.
    EXPECT_EQ(Peer("set Shared.Across"), 2u);
    // An event made by a process that has ended is gone with it.
    EXPECT_EQ(Peer("create Shared.Made"), 0u);
    // Peer waits for the process to end, so no handle to the event is left by now.
    EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, "Shared.Made"), nullptr);
}

} // namespace
