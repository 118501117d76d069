// The server's shutdown event: made unset at start, set by an orderly stop.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "CommServer.h"
#include "testing/ScopedEnvironment.h"

namespace
{

// mkdtemp fills in the X's of the local array and returns a pointer to it, so the result must be
// copied into the string before the array goes. A failure gives an empty string.
std::string PrivateRuntime()
{
    char pattern[] = "/tmp/qel-commserver-event-XXXXXX";
    const char* made = mkdtemp(pattern);
    return made != nullptr ? made : "";
}

TEST(CommServerShutdownEvent, IsUnsetWhileServingAndSetByTheStop)
{
    const std::string root = PrivateRuntime();
    testing::ScopedEnvironment runtime("XDG_RUNTIME_DIR", root.c_str());
    EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, "CommServerShutdownEvent"), nullptr);
    {
        commserver::CommServer server;
        server.Start(0);
        // This one handle stays open across Stop and the second Start, so the later waits look at
        // the same event object. It must be closed before the last check, since an open handle
        // keeps a named event alive.
        HANDLE event = OpenEventA(EVENT_ALL_ACCESS, FALSE, "CommServerShutdownEvent");
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
        server.Stop();
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
        // A new start serves again with the event unset.
        server.Start(0);
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
        CloseHandle(event);
    }
    EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, "CommServerShutdownEvent"), nullptr);
    std::filesystem::remove_all(root);
}

} // namespace
