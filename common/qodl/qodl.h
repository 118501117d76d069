// Starting and stopping the process's in-process debug-log library: its report and
// spy servers, the console endpoint and the library lock.
#pragma once

#include <cstdint>

#include "messaging/ChannelAddress.h"
#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/QOString.h"
#include "tools/utils/RefBase.h"

class SRRThread;

// Starts the library (only the first of several starts does the work). The endpoint
// text is a TCP port on this computer when its low 16 bits are not 0, else the name
// of the pipe "qodebug\<endpoint>". With fileGiven the file worker starts on
// debugFileName; with checkFile the name is checked first (CheckDebugFileName).
void qodl_init(const QOString& applicationName, const QOString& endpoint, const QOString& debugFileName, bool fileGiven,
               bool checkFile);
// The same without a console endpoint: the spy server only serves registrations.
void qodl_init_local(const QOString& applicationName, bool fileGiven, const QOString& debugFileName, bool checkFile);
// Undoes one start; the last one stops the servers and returns once they ended.
void qodl_shutdown();

// Throws QODbgExc "QODL: library not initialized\n" while the library is not running.
void RequireDebugLibrary();

// Not empty, shorter than 260 characters, neither "*" nor "?".
bool IsValidDebugFileName(const QOString& name);
// Throws QODbgExc "Invalid Debug Filename: " + name for an invalid name; then makes
// the debug directory and the file (not truncated). Failures of that are only a
// warning on standard error.
void CheckDebugFileName(const QOString& name);

namespace QODL
{

// Guards the start count, the server pair and the groups' registered flags. Re-entrant.
CriticalSectionDR& LibraryLock();

// True while the server pair exists. Reads no lock, so it may be asked from threads
// that the stopping library waits for.
bool IsRunning();

// The console's address for an endpoint text: the TCP port on this computer
// (resolved as "localhost") when the low 16 bits of its decimal value are not 0,
// else the pipe "qodebug\<endpoint>" on ".". Name-length errors are SRRExc -13.
ChannelAddress ConsoleChannelAddress(const QOString& endpoint);

class ReportServerThread;
class SpyServerThread;

// The library's two server threads, both started and registered when the
// constructor returns; the destructor stops them and waits for their end.
class ServerPair
{
public:
    // consoleAddress: the console's channel address, or null for the local form.
    ServerPair(const QOString& applicationName, const QOString& debugFileName, bool fileGiven,
               const ChannelAddress* consoleAddress);
    ~ServerPair();
    ServerPair(const ServerPair&) = delete;
    ServerPair& operator=(const ServerPair&) = delete;

    ReportServerThread& ReportServer() const { return *report_; }
    SpyServerThread& SpyServer() const { return *spy_; }

private:
    // Signals the thread's stop and waits for its end.
    static void Stop(SRRThread* thread);

    IRefPtr<ReportServerThread> report_;
    IRefPtr<SpyServerThread> spy_;
};

// The running library's server pair, for tests; null while it is not running.
ServerPair* RunningServerPair();

} // namespace QODL
