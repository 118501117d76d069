// coordinator_server <node name> <tree folder>: the server's start-up in a process of
// its own with the real log coordinators, for the end-to-end test. Its system log is
// echoed to standard output; it prints "ready" once it serves, takes commands one a
// line on its standard input and stops (saving a changed tree) when that input ends:
//   fail <operation>   every call of the log-schema operation fails from now on
//   clear              no operation fails any more
//   later <ms>         the tick runs that much ahead from now on (due retries come)
// Each command answers "applied" or "refused".
#include <com.h>
#include <suite.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "ServerRun.h"
#include "network/NOM.h"
#include "recordpump/client/ClientSettings.h"
#include "recordpump/client/ClientSubsystem.h"
#include "recordpump/client/NodeManager.h"
#include "recordpump/coordinators/CoordinatorHooks.h"
#include "recordpump/node/KyrSubsystem.h"
#include "recordpump/node/ObjectSubsystem.h"
#include "recordpump/node/ServerSubsystem.h"
#include "recordpump/node/progman.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/SystemLog.h"
#include "win32/platform_clock.h"

namespace
{

// The real clock with a tick that can be put ahead: waits keep running in real time.
class AheadClock : public Win32Platform::Clock
{
public:
    explicit AheadClock(Win32Platform::Clock& real) : real_(real) {}
    ULONGLONG Tick() override { return real_.Tick() + ahead_.load(); }
    ULONGLONG UtcFileTime() override { return real_.UtcFileTime(); }
    bool RunsInRealTime() const override { return true; }
    void PutAhead(ULONGLONG milliseconds) { ahead_ += milliseconds; }

private:
    Win32Platform::Clock& real_;
    std::atomic<ULONGLONG> ahead_{0};
};

using servertest::Print;

bool Apply(const std::string& line, AheadClock& clock)
{
    std::istringstream words(line);
    std::string command;
    std::string operand;
    words >> command >> operand;
    if (command == "fail" && !operand.empty()) {
        LAMInteropTesting::FailOperation(operand, E_FAIL, "Injected failure of " + operand);
        return true;
    }
    if (command == "clear" && operand.empty()) {
        LAMInteropTesting::ClearFailures();
        return true;
    }
    if (command == "later" && !operand.empty()) {
        clock.PutAhead(std::strtoull(operand.c_str(), nullptr, 10));
        return true;
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fputs("usage: coordinator_server <node name> <tree folder>\n", stderr);
        return 2;
    }
    // Never freed: tick readers do not lock.
    auto* clock = new AheadClock(Win32Platform::CurrentClock());
    Win32Platform::InstallClock(clock);
    SystemLogEchoStream = &std::cout;
    SystemLogFailuresToStandardError = true;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    RegisterSuiteComponents();
    InstallCoordinatorHooks();
    NodeManager::Reference own = servertest::StartServer("coordinator_server", QOString(argv[1]), argv[2]);
    Print("ready");
    for (std::string line; std::getline(std::cin, line);) {
        Print(Apply(line, *clock) ? "applied" : "refused");
    }
    servertest::StopServer(own);
}
