/*
 * Starts the process that runs validators for one node and keeps it alive in a message loop until
 * something asks it to quit. ValidateMain drives the order: options are read first, then the node
 * is checked and connected, then the diagnostic group is set up, and only then are the validators
 * created. The group pointer is the one piece of state shared across these functions, and its
 * readers must accept null. A bad command line leaves through ValidateUsage with code 3, while
 * exceptions during the start end in ValidateMain as exit code 1.
 */
#include "validate/validate.h"

#include <com.h>
#include <winuser.h>
#include <zapp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "network/NOM.h"
#include "nodes/kyrpgm.h"
#include "nodes/security.h"
#include "qodl/DiagStream.h"
#include "qodl/QODiagnostic.h"
#include "qodl/qodl.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/VantoroDirectories.h"
#include "validate/Validator.h"

namespace
{

// These codes link the rows of kOptions to the switch in ReadValidateOptions. A new option needs
// both a row and a case, because a code without a case falls to the default and refuses the whole
// command line.
enum OptionId : int32_t
{
    kServerOption = 1,
    kCountOption = 2,
    kNodeOption = 3,
};

const CommandLineOption kOptions[] = {
    {kServerOption, CommandLineOption::Letter, CommandLineOption::Required, "s", false},
    {kCountOption, CommandLineOption::Letter, CommandLineOption::Required, "v", false},
    {kNodeOption, CommandLineOption::Letter, CommandLineOption::Required, "N", false},
    {0, 0, 0, nullptr, false},
};

// Null until SetUpValidatorDiagnostics succeeds, and never reset or deleted here, so a pointer
// once loaded stays usable.
std::atomic<QODiagnosticExt*> g_diagnostics{nullptr};

void ShutDownDebugLog()
{
    qodl_shutdown();
}

} // namespace

// std::exit does not unwind the stack, so the CoUninitialize at the end of ValidateMain is not
// reached on this path.
[[noreturn]] void ValidateUsage()
{
    const QOString text = QOString("\nUsage:\n\n") + "validate.exe" + " -Nnode_name -sserver_name -vnum_validators \n";
    MessageBoxA(nullptr, text.Data(), "Fatal Error:", MB_SYSTEMMODAL);
    std::exit(3);
}

bool ParseWorkerCount(const QOString& text, int32_t& count)
{
    if (!Validator::IsNumberWord(text.View())) {
        return false;
    }
    // "09" is a decimal word that C base detection reads as octal and stops at the 9:
    // only a reading that takes the whole word counts.
    char* end = nullptr;
    // strtoll reports overflow only through errno and never clears it, so an old value would make
    // a good number look refused.
    errno = 0;
    // Base 0 lets the prefix choose the base: "0x10" gives 16, "16" gives 16 and "010" gives 8.
    const long long value = std::strtoll(text.Data(), &end, 0);
    if (errno != 0 || end == nullptr || *end != '\0' || value < 0 || value > 2147483647LL) {
        return false;
    }
    // Written only once every check has passed, so a refused word leaves the caller's count as it
    // was.
    count = static_cast<int32_t>(value);
    return true;
}

// The node name is part of the file name, so processes for different nodes write to different
// files: node "alpha" with directory "C:/dbg" gives "C:/dbg/validate.alpha.dbg".
QOString ValidatorDebugFilePath(const QOString& nodeName)
{
    return VantoroDirectories::Instance().GetDirectoryC() + "/validate." + nodeName + ".dbg";
}

void ConnectValidator(const QOString& nodeName)
{
    NOMSoftwareNode record;
    // The name reaches the debug path only once the directory knows it.
    if (!NOM::Instance()->FindSoftwareNode(nodeName, record)) {
        throw QOXmsg("Node " + nodeName + " is not a SoftwareNode");
    }
    const QOString path = ValidatorDebugFilePath(nodeName);
    qodl_init("validate", NumberToText(record.DiagnosticPort), path, true, true);
    // Registered only after qodl_init has returned, so an unknown node, which throws earlier,
    // leaves no log to shut down.
    std::atexit(ShutDownDebugLog);
    ArbwatchValidator::UnattendedConnector connector(nodeName, "ARBWATCH");
    connector.RunAndWait();
}

void SetUpValidatorDiagnostics()
{
    // A repeated call keeps the first group. If the allocation fails the pointer stays null, and
    // ValidatorDiagnosticCommand then answers false.
    if (g_diagnostics.load() == nullptr) {
        g_diagnostics = new (std::nothrow) QODiagnosticExt("validator", &ValidatorDiagnosticCommand);
    }
}

bool ValidatorDiagnosticCommand(DiagCommand& command)
{
    QODiagnosticExt* group = g_diagnostics.load();
    return group != nullptr && group->Execute(command);
}

DiagStream* ValidatorDebugOut()
{
    return new DiagStream(g_diagnostics.load());
}

QODiagnosticExt* ValidatorDiagnostics()
{
    return g_diagnostics.load();
}

namespace ArbwatchValidator
{

UnattendedConnector::UnattendedConnector(const QOString& nodeName, const QOString& applicationType)
    : StartupManager(nodeName, applicationType)
{
}

UnattendedConnector::~UnattendedConnector() = default;

// Reports success whenever Initialize returns, so only an exception from it can mark a failed
// start.
bool UnattendedConnector::StartUp(const QOString& nodeName)
{
    KYRProgram::Initialize(connectTimeout, nodeName, nullptr, true);
    return true;
}

} // namespace ArbwatchValidator

namespace
{

// A separate function because the Win32::Sync base needs its handle before the constructor body
// runs. Throwing here means no ShutdownEvent is ever built around a null handle.
HANDLE OpenShutdownEvent()
{
    HANDLE handle = OpenEventA(EVENT_ALL_ACCESS, FALSE, ShutdownEvent::kName);
    if (handle == nullptr) {
        throw Win32::Exception();
    }
    return handle;
}

} // namespace

ShutdownEvent::ShutdownEvent() : Win32::Sync(OpenShutdownEvent())
{
    // The name has 23 characters and its terminator makes 24, exactly the size of name_. A longer
    // name stops the build here instead of overrunning the array.
    static_assert(sizeof "CommServerShutdownEvent" <= sizeof name_);
    std::memcpy(name_, kName, sizeof "CommServerShutdownEvent");
}

ShutdownEvent::~ShutdownEvent() = default;

bool ShutdownEventIsSet()
{
    try {
        ShutdownEvent event;
        return event.Wait(0);
    } catch (...) {
        // Without the event there is no shutdown to wait for, so reports still go out.
        return false;
    }
}

void WriteValidateLog(int priority, int32_t eventCode, const SLMessage& message, const QOString& target)
{
    WriteSystemLog(priority, KYRProgram::LocalNodeName(), eventCode, message, "VALIDATE", target);
}

void QuitValidate(int exitCode)
{
    // Without a current application there is no loop to end, so the call does nothing and the exit
    // code is dropped.
    if (zApp* app = zApp::current()) {
        app->quit(exitCode);
    }
}

bool ReadValidateOptions(const CommandLine& commandLine, ValidateOptions& chosen)
{
    // The flags tell a missing option from a default value: "-v0" is accepted, while leaving out
    // -v is refused although count is 0 in both cases. When an option is repeated, the last one
    // wins.
    bool haveNode = false;
    bool haveCount = false;
    CommandLineOptions options(commandLine, kOptions);
    while (options.Next() != 0) {
        switch (options.Code()) {
        case kNodeOption:
            chosen.node = options.Argument();
            haveNode = true;
            break;
        case kServerOption:
            break;
        case kCountOption:
            if (!ParseWorkerCount(options.Argument(), chosen.count)) {
                // Any node already read stays in chosen, so the caller must not use it after
                // false.
                return false;
            }
            haveCount = true;
            break;
        default:
            return false;
        }
    }
    return haveNode && haveCount;
}

int ValidateMain(const CommandLine& commandLine)
{
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    int exitCode = 0;
    try {
        ValidateOptions chosen;
        if (!ReadValidateOptions(commandLine, chosen)) {
            ValidateUsage();
        }
        const QOString& nodeName = chosen.node;
        const int32_t count = chosen.count;
        NOM* nom = NOM::Instance();
        nom->Refresh(false);
        try {
            // Only a QOXmsg is tolerated here; any other exception goes on to the outer handlers
            // and ends the start.
            GetUnattendedSecurityRetriever();
        } catch (const QOXmsg&) {
            // The workers then skip the security check.
        }
        zAppFrame frame(nullptr, new zSizer, 0, nodeName.Data());
        ConnectValidator(nodeName);
        SetUpValidatorDiagnostics();
        // A count of 0 creates no validator, and the process still enters the message loop.
        for (int32_t i = 0; i < count; ++i) {
            new Validator(nodeName); // lives as long as the process
        }
        zApp* app = zApp::current();
        exitCode = app != nullptr ? app->go() : 0;
    } catch (const QOXmsg& error) {
        // A failure during an orderly server shutdown is expected, so it is neither logged nor
        // printed, but the exit code is still 1.
        if (!ShutdownEventIsSet()) {
            WriteValidateLog(LogPriority::Critical, LogEventCode::Common,
                             SLMessage("Exiting validate.exe. Reason: %s. Consider Restarting communication server",
                                       error.Text().Data()));
            // The system log may be what could not be reached: the reason goes to the
            // standard error too.
            std::fprintf(stderr, "validate: %s\n", error.Text().Data());
        }
        exitCode = 1;
    } catch (...) {
        WriteValidateLog(
            LogPriority::Critical, LogEventCode::Common,
            SLMessage("Caught exception on line %d in file %s. Restart Communication Server", 663, "validate"));
        std::fputs("validate: an unknown failure ended the start\n", stderr);
        exitCode = 1;
    }
    // Placed after the try block so that the frame and other locals are destroyed before COM is
    // closed, on the normal path and after a caught exception alike.
    CoUninitialize();
    return exitCode;
}
