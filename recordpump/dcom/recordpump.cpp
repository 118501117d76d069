// recordpump: the server program. -Service, -RegServer and -UnregServer register or
// remove it; otherwise it runs, as a service when started by its unit.
#include <com.h>
#include <suite.h>
#include <zapp.h>

#include <cstdio>
#include <cstdlib>

#include "ServerMain.h"
#include "ServiceModule.h"
#include "Startup.h"

int main()
{
    static zApp application;
    int exitCode = 0;
    if (SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
        RegisterSuiteComponents();
        exitCode = ProgramMain(&ServerMain);
        // The subsystems stop while every static still lives; the router's threads run
        // until the process ends, so its statics are never destroyed under them.
        StopSubsystems();
    }
    std::fflush(nullptr);
    std::_Exit(exitCode);
}
