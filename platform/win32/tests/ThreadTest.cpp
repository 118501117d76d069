/*
 * Drives the Win32 thread calls and checks what they report: ids, exit codes, stacks, priorities,
 * suspend counts and errors. Small thread routines hand their findings back through the exit code,
 * which a test reads with GetExitCodeThread after a bounded wait on the thread handle. Where a
 * thread must still be running, it blocks on an event named go that the test sets later, and the
 * test first waits until the thread is really blocked there. Priorities changed on the main thread
 * are put back to normal, because later tests run on that same thread.
 */
#include <windows.h>

#include "testing/Wait.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace
{

// A wait that lasts this long returns WAIT_TIMEOUT, so a thread that never ends fails its test
// instead of hanging the run.
constexpr DWORD kBound = 10000; // ms, real clock

DWORD WINAPI ReturnOwnId(LPVOID)
{
    return GetCurrentThreadId();
}

unsigned CrtReturnOwnId(void*)
{
    return GetCurrentThreadId();
}

// Uses a good part of a small requested stack: it must have got the default.
DWORD WINAPI UseStack(LPVOID)
{
    // 256 KiB is more than the 128, 2048 and 65536 byte stacks asked for, so the routine could not
    // finish on a stack of just the requested size.
    volatile char buffer[256 * 1024];
    std::memset(const_cast<char*>(buffer), 1, sizeof buffer);
    // The buffer holds 1 in every byte, so the exit code is 1 + 41 = 42, which shows that the
    // memory was written and read back.
    return buffer[1000] + 41u;
}

// Ends with 3 once the handle passed in is signalled and with 4 if the wait ends any other way.
// Neither value can be mistaken for STILL_ACTIVE, which is 259.
DWORD WINAPI WaitForParameter(LPVOID p)
{
    return WaitForSingleObject(static_cast<HANDLE>(p), INFINITE) == WAIT_OBJECT_0 ? 3 : 4;
}

// Ends while it still owns the mutex, on purpose. The result of the zero wait becomes the exit
// code, so the creator can tell that the mutex really was taken.
DWORD WINAPI TakeMutexAndEnd(LPVOID p)
{
    return WaitForSingleObject(static_cast<HANDLE>(p), 0);
}

TEST(Threads, IdOutIsTheNewThreadsOwnAndItsExitCodeIsTheResult)
{
    DWORD id = 0;
    HANDLE t = CreateThread(nullptr, 0, ReturnOwnId, nullptr, 0, &id);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(WaitForSingleObject(t, kBound), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    // The routine returned its own id, so the exit code and the id written by CreateThread must be
    // the same number.
    EXPECT_EQ(code, id);
    EXPECT_NE(id, GetCurrentThreadId());
    EXPECT_TRUE(CloseHandle(t));

    unsigned crtId = 0;
    uintptr_t crt = _beginthreadex(nullptr, 0, CrtReturnOwnId, nullptr, 0, &crtId);
    ASSERT_NE(crt, 0u);
    HANDLE ct = reinterpret_cast<HANDLE>(crt);
    ASSERT_EQ(WaitForSingleObject(ct, kBound), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeThread(ct, &code));
    EXPECT_EQ(code, crtId);
    EXPECT_TRUE(CloseHandle(ct));
}

TEST(Threads, CurrentThreadIdIsTheKernelTid)
{
    EXPECT_EQ(GetCurrentThreadId(), DWORD(syscall(SYS_gettid)));
    DWORD other = 0;
    // The join comes before other is read, so the plain variable needs no lock.
    std::thread([&] { other = GetCurrentThreadId(); }).join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, GetCurrentThreadId());
}

TEST(Threads, SmallStackSizesGetTheDefault)
{
    // 0 asks for the default, the next three are smaller than the buffer in UseStack, and 16 MiB
    // is comfortably larger.
    const SIZE_T sizes[] = {0, 128, 2048, 64 * 1024, 16 * 1024 * 1024};
    for (SIZE_T size : sizes) {
        HANDLE t = CreateThread(nullptr, size, UseStack, nullptr, 0, nullptr);
        ASSERT_NE(t, nullptr) << size;
        ASSERT_EQ(WaitForSingleObject(t, kBound), WAIT_OBJECT_0) << size;
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeThread(t, &code));
        EXPECT_EQ(code, 42u) << size;
        EXPECT_TRUE(CloseHandle(t));
    }
}

TEST(Threads, ExitCodeIsStillActiveWhileRunning)
{
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE t = CreateThread(nullptr, 0, WaitForParameter, go, 0, nullptr);
    ASSERT_NE(t, nullptr);
    // Without this the checks below could run before the thread has reached its wait.
    ASSERT_TRUE(testing::WaitUntilBlocked(go));
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    // ResumeThread returns the suspend count from before the call, so 0 means there was nothing to
    // resume.
    EXPECT_EQ(ResumeThread(t), 0u) << "a running thread is not suspended";
    EXPECT_TRUE(SetEvent(go));
    ASSERT_EQ(WaitForSingleObject(t, kBound), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 3u);
    EXPECT_TRUE(CloseHandle(t));
    EXPECT_TRUE(CloseHandle(go));
}

TEST(Threads, ARunningThreadOutlivesItsClosedHandle)
{
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE t = CreateThread(nullptr, 0, WaitForParameter, go, 0, nullptr);
    ASSERT_NE(t, nullptr);
    HANDLE watch = nullptr;
    // A second handle to the same thread is needed to see its end and exit code after t is closed.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), t, GetCurrentProcess(), &watch, 0, FALSE, DUPLICATE_SAME_ACCESS));
    ASSERT_TRUE(testing::WaitUntilBlocked(go));
    EXPECT_TRUE(CloseHandle(t));
    EXPECT_TRUE(SetEvent(go));
    EXPECT_EQ(WaitForSingleObject(watch, kBound), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(watch, &code));
    EXPECT_EQ(code, 3u);
    EXPECT_TRUE(CloseHandle(watch));
    EXPECT_TRUE(CloseHandle(go));
}

TEST(Threads, AMutexOwnedAtTheEndOfACreatedThreadIsAbandoned)
{
    HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
    HANDLE t = CreateThread(nullptr, 0, TakeMutexAndEnd, m, 0, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(WaitForSingleObject(t, kBound), WAIT_OBJECT_0);
    // Starts at 1 because WAIT_OBJECT_0 is 0: a call that wrote nothing would otherwise pass.
    DWORD code = 1;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, WAIT_OBJECT_0);
    // An abandoned result still grants ownership, which is why the ReleaseMutex after it succeeds.
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_ABANDONED_0);
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_TRUE(CloseHandle(t));
    EXPECT_TRUE(CloseHandle(m));
}

TEST(Threads, PrioritiesFromMinus15To15AreRecorded)
{
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Kept suspended so that its priority is set before it has run at all.
    HANDLE t = CreateThread(nullptr, 0, WaitForParameter, go, CREATE_SUSPENDED, nullptr);
    ASSERT_NE(t, nullptr);
    for (HANDLE h : {t, GetCurrentThread()}) {
        EXPECT_EQ(GetThreadPriority(h), THREAD_PRIORITY_NORMAL);
        for (int p : {-15, -7, -2, -1, 0, 1, 2, 3, 15}) {
            EXPECT_TRUE(SetThreadPriority(h, p)) << p;
            EXPECT_EQ(GetThreadPriority(h), p);
        }
        for (int p : {-16, 16, 31, THREAD_PRIORITY_ERROR_RETURN}) {
            SetLastError(0);
            EXPECT_FALSE(SetThreadPriority(h, p)) << p;
            EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
            // 15 is the last value accepted by the loop above, so it must survive each refusal.
            EXPECT_EQ(GetThreadPriority(h), 15) << "a refused priority changes nothing";
        }
        EXPECT_TRUE(SetThreadPriority(h, THREAD_PRIORITY_NORMAL));
    }
    EXPECT_EQ(ResumeThread(t), 1u);
    EXPECT_TRUE(SetEvent(go));
    EXPECT_EQ(WaitForSingleObject(t, kBound), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(t));
    EXPECT_TRUE(CloseHandle(go));
}

TEST(Threads, BadArgumentsAreRefused)
{
    SetLastError(0);
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(_beginthreadex(nullptr, 0, nullptr, nullptr, 0, nullptr), 0u);
    EXPECT_FALSE(GetExitCodeThread(GetCurrentThread(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SetLastError(0);
    // 0xFFFFFFFF is the failure result, distinct from 0, which is a valid former suspend count.
    EXPECT_EQ(ResumeThread(nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Threads, TheMainThreadHasASelfHandleThatIsNotSignalled)
{
    HANDLE self = nullptr;
    // GetCurrentThread gives a pseudo-handle that means whichever thread uses it. Duplicating it
    // yields a real handle that keeps naming the main thread when another thread uses it.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    ASSERT_NE(self, GetCurrentThread());
    EXPECT_EQ(WaitForSingleObject(self, 0), WAIT_TIMEOUT);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(self, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    // Another thread sees the same thread through the handle.
    int priority = 99;
    EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), 2));
    std::thread([&] { priority = GetThreadPriority(self); }).join();
    EXPECT_EQ(priority, 2);
    EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), 0));
    EXPECT_TRUE(CloseHandle(self));
}

} // namespace
