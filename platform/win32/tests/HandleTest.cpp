/*
 * Checks the rules for handles that hold whatever object is behind them: which values they take,
 * when they become invalid, how duplicates share an object and which errors misuse gives. Most
 * tests work on events from NewEvent, since SetEvent and a zero-length wait quickly show whether a
 * handle still reaches its object. Where an error code matters, the tests compare GetLastError
 * right after the failing call, before another call can change it.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <vector>

namespace
{

HANDLE NewEvent()
{
    // Auto-reset and initially unsignalled, so a zero-length wait succeeds only after a SetEvent,
    // and then only once.
    HANDLE h = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    EXPECT_NE(h, nullptr);
    return h;
}

// A failed duplication is recorded but does not stop the caller, which then gets null if nothing
// was stored in copy.
HANDLE Duplicate(HANDLE h, DWORD options = DUPLICATE_SAME_ACCESS)
{
    HANDLE copy = nullptr;
    EXPECT_TRUE(DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, FALSE, options));
    return copy;
}

TEST(Handles, PseudoHandlesHaveTheirWindowsValues)
{
    EXPECT_EQ(GetCurrentProcess(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(reinterpret_cast<intptr_t>(GetCurrentProcess()), -1);
    EXPECT_EQ(reinterpret_cast<intptr_t>(GetCurrentThread()), -2);
    // Closing a pseudo-handle has no effect.
    EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
    EXPECT_TRUE(CloseHandle(GetCurrentThread()));
    // The calling thread is still running, so the wait times out; it also shows that the
    // pseudo-handle works after CloseHandle.
    EXPECT_EQ(WaitForSingleObject(GetCurrentThread(), 0), WAIT_TIMEOUT);
}

TEST(Handles, CloseOfAnUnknownHandleFailsWith6)
{
    HANDLE closed = NewEvent();
    ASSERT_TRUE(CloseHandle(closed));
    // Covers null, a handle closed just before, a value that is no multiple of four (0x12345), one
    // that is and still lies below 2^31 (0x7FFFFFFC), and the address of a real object.
    const HANDLE unknown[] = {nullptr, closed, reinterpret_cast<HANDLE>(0x12345), reinterpret_cast<HANDLE>(0x7FFFFFFC),
                              reinterpret_cast<HANDLE>(&closed)};
    for (HANDLE h : unknown) {
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(h)) << h;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << h;
    }
}

TEST(Handles, ValuesAreSmallDistinctMultiplesOfFourAndStaleOnesAreRefused)
{
    std::vector<HANDLE> live;
    std::set<HANDLE> seen;
    for (int i = 0; i < 100; ++i) {
        HANDLE h = NewEvent();
        uintptr_t v = reinterpret_cast<uintptr_t>(h);
        EXPECT_EQ(v % 4, 0u);
        // Below 2^31 the value stays positive even in a signed 32-bit field, so widening it again
        // gives the same handle.
        EXPECT_LT(v, uintptr_t(1) << 31) << "a handle survives a 32-bit field";
        EXPECT_TRUE(seen.insert(h).second);
        live.push_back(h);
    }
    HANDLE stale = live.back();
    ASSERT_TRUE(CloseHandle(stale));
    live.pop_back();
    HANDLE reused = NewEvent(); // takes the freed slot
    // Reusing a slot must still give a new value; otherwise the stale handle would silently act on
    // the new event.
    EXPECT_NE(reused, stale);
    EXPECT_FALSE(SetEvent(stale));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(stale));
    EXPECT_TRUE(SetEvent(reused));
    // Put back in the list so that the final loop closes it with the other 99.
    live.push_back(reused);
    for (HANDLE h : live) {
        EXPECT_TRUE(CloseHandle(h));
    }
}

TEST(Handles, EitherCopyOfADuplicateMayBeClosedFirst)
{
    for (bool closeOriginalFirst : {true, false}) {
        HANDLE original = NewEvent();
        HANDLE copy = Duplicate(original);
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(copy, original);
        HANDLE first = closeOriginalFirst ? original : copy;
        HANDLE second = closeOriginalFirst ? copy : original;
        ASSERT_TRUE(CloseHandle(first));
        EXPECT_TRUE(SetEvent(second)) << closeOriginalFirst;
        // The event was signalled through the same remaining handle, so success shows that the
        // object outlived the closing of the other one.
        EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0) << closeOriginalFirst;
        EXPECT_FALSE(SetEvent(first));
        ASSERT_TRUE(CloseHandle(second));
        EXPECT_FALSE(CloseHandle(second));
    }
}

TEST(Handles, DuplicateWithCloseSourceClosesTheSource)
{
    HANDLE original = NewEvent();
    HANDLE copy = Duplicate(original, DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE);
    // Fails because the duplication has already closed the source; the copy must still work.
    EXPECT_FALSE(CloseHandle(original));
    EXPECT_TRUE(SetEvent(copy));
    EXPECT_TRUE(CloseHandle(copy));
}

TEST(Handles, DuplicateRefusesBadArguments)
{
    HANDLE ev = NewEvent();
    HANDLE closed = NewEvent();
    ASSERT_TRUE(CloseHandle(closed));
    HANDLE out = nullptr;
    HANDLE self = GetCurrentProcess();
    // Each row spoils one argument and keeps the others valid. The first passes an event where a
    // process is expected; the last passes the process pseudo-handle as the source, which is
    // refused as unsupported rather than as invalid.
    struct Case
    {
        const char* what;
        HANDLE sourceProcess;
        HANDLE source;
        HANDLE targetProcess;
        HANDLE* target;
        DWORD error;
    } cases[] = {
        {"source process", ev, ev, self, &out, ERROR_INVALID_HANDLE},
        {"target process", self, ev, nullptr, &out, ERROR_INVALID_HANDLE},
        {"no target", self, ev, self, nullptr, ERROR_INVALID_PARAMETER},
        {"closed source", self, closed, self, &out, ERROR_INVALID_HANDLE},
        {"null source", self, nullptr, self, &out, ERROR_INVALID_HANDLE},
        {"process itself", self, self, self, &out, ERROR_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        // Reset for each row, so the null check after the call shows that a refused duplication
        // stores no handle.
        out = nullptr;
        EXPECT_FALSE(
            DuplicateHandle(c.sourceProcess, c.source, c.targetProcess, c.target, 0, FALSE, DUPLICATE_SAME_ACCESS))
            << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
        EXPECT_EQ(out, nullptr) << c.what;
    }
    EXPECT_TRUE(CloseHandle(ev));
}

// Events are the one kind that may be named (tests in NamedEventTest).
TEST(Handles, NamedObjectsAreRefusedWith50)
{
    HANDLE unnamed = CreateEventA(nullptr, TRUE, FALSE, "");
    EXPECT_NE(unnamed, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_TRUE(CloseHandle(unnamed));
    const std::function<HANDLE(LPCSTR)> creators[] = {
        [](LPCSTR n) { return CreateSemaphoreA(nullptr, 0, 1, n); },
        [](LPCSTR n) { return CreateMutexA(nullptr, FALSE, n); },
        [](LPCSTR n) { return CreateWaitableTimerA(nullptr, FALSE, n); },
    };
    for (size_t i = 0; i < std::size(creators); ++i) {
        SetLastError(0);
        EXPECT_EQ(creators[i]("Global\\name"), nullptr) << i;
        EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED) << i;
        // An empty name is no name.
        HANDLE h = creators[i]("");
        EXPECT_NE(h, nullptr) << i;
        // The refused creation above left ERROR_NOT_SUPPORTED, so ERROR_SUCCESS here must have
        // been written by the successful one.
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << i;
        EXPECT_TRUE(CloseHandle(h));
    }
}

TEST(Handles, AHandleOfAnotherKindIsRefusedWith6)
{
    HANDLE ev = NewEvent();
    HANDLE sem = CreateSemaphoreA(nullptr, 0, 1, nullptr);
    LARGE_INTEGER due;
    // A negative due time is relative, in units of 100 nanoseconds. It is a valid argument, so
    // only the handle's kind can make SetWaitableTimer fail.
    due.QuadPart = -1;
    struct Case
    {
        const char* what;
        // Returns true when the call failed in its own way: FALSE for most, 0xFFFFFFFF for
        // ResumeThread and THREAD_PRIORITY_ERROR_RETURN for GetThreadPriority.
        std::function<bool()> call;
    } cases[] = {
        {"SetEvent", [&] { return SetEvent(sem) == FALSE; }},
        {"ResetEvent", [&] { return ResetEvent(sem) == FALSE; }},
        {"ReleaseSemaphore", [&] { return ReleaseSemaphore(ev, 1, nullptr) == FALSE; }},
        {"ReleaseMutex", [&] { return ReleaseMutex(ev) == FALSE; }},
        {"SetWaitableTimer", [&] { return SetWaitableTimer(ev, &due, 0, nullptr, nullptr, FALSE) == FALSE; }},
        {"CancelWaitableTimer", [&] { return CancelWaitableTimer(ev) == FALSE; }},
        {"ResumeThread", [&] { return ResumeThread(ev) == 0xFFFFFFFFu; }},
        {"GetThreadPriority", [&] { return GetThreadPriority(ev) == THREAD_PRIORITY_ERROR_RETURN; }},
        {"SetThreadPriority", [&] { return SetThreadPriority(ev, 0) == FALSE; }},
        {"GetExitCodeThread",
         [&] {
             DWORD code;
             return GetExitCodeThread(ev, &code) == FALSE;
         }},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_TRUE(c.call()) << c.what;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << c.what;
    }
    EXPECT_TRUE(CloseHandle(ev));
    EXPECT_TRUE(CloseHandle(sem));
}

} // namespace
