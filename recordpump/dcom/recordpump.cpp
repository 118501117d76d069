// recordpump: the server program. -Service, -RegServer and -UnregServer register or
// remove it; otherwise it runs, as a service when started by its unit.
#include <com.h>
#include <suite.h>
#include <zapp.h>

#include "ServerMain.h"
#include "ServiceModule.h"

int main()
{
    zApp application;
    int exitCode = 0;
    if (SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
        RegisterSuiteComponents();
        exitCode = ProgramMain(&ServerMain);
        CoUninitialize();
    }
    return exitCode;
}
