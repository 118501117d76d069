// The validation worker's entry: its command line, its connection to the network as
// a software node, the "validator" debug group, and what the workers share with the
// entry (the communications server's shutdown-event probe, the system-log texts).
#pragma once

#include <cstdint>

#include "network/StartupManager.h"
#include "tools/utils/CommandLine.h"
#include "tools/utils/QOString.h"
#include "tools/utils/SystemLog.h"
#include "tools/utils/Win32Sync.h"

struct DiagCommand;
class DiagStream;
class QODiagnosticExt;

// Runs the program from its command line; the process's exit code (3 for bad use,
// which exits at once, or the code of the quit that ended the message loop).
int ValidateMain(const CommandLine& commandLine);
struct ValidateOptions
{
    QOString node;
    int32_t count = 0;
};
// The node (-N) and worker count (-v) of the command line; -s is taken and ignored.
// False, with the program's usage then due, for an option not in the table, one
// without its argument, a count ParseWorkerCount refuses, or a missing node or count.
bool ReadValidateOptions(const CommandLine& commandLine, ValidateOptions& chosen);
// The usage box, then exit code 3.
[[noreturn]] void ValidateUsage();
// A worker count as option v takes it: a whole "0x" hexadecimal or decimal word, read
// with C base detection, the whole word taken, at most 2147483647.
bool ParseWorkerCount(const QOString& text, int32_t& count);
// The debug file, the software-node check, the debug log and the start-up
// registration with the program layer. Throws QOXmsg "Node <n> is not a SoftwareNode".
void ConnectValidator(const QOString& nodeName);
// The path of the program's debug file in the debug directory.
QOString ValidatorDebugFilePath(const QOString& nodeName);

void SetUpValidatorDiagnostics();
bool ValidatorDiagnosticCommand(DiagCommand& command);
// A new stream to the "validator" group (none set up: the text goes nowhere); the
// caller writes one message and deletes it.
DiagStream* ValidatorDebugOut();
// The group, null before SetUpValidatorDiagnostics.
QODiagnosticExt* ValidatorDiagnostics();

namespace ArbwatchValidator
{

// Registers the node name for the application word, then starts the program layer
// as that node, unattended.
class UnattendedConnector : public StartupManager
{
public:
    UnattendedConnector(const QOString& nodeName, const QOString& applicationType);
    ~UnattendedConnector() override;

    bool StartUp(const QOString& nodeName) override;
};

} // namespace ArbwatchValidator

// The communications server's "CommServerShutdownEvent", opened, never created; it is
// set while the server shuts down in order. Throws Win32::Exception when there is none.
class ShutdownEvent : public Win32::Sync
{
public:
    static constexpr const char* kName = "CommServerShutdownEvent";

    ShutdownEvent();
    ~ShutdownEvent() override;

private:
    char name_[24];
};

// Tests the shutdown event without waiting; a missing event or a failed test counts as
// not set. Never throws.
bool ShutdownEventIsSet();

// One system-log entry of the program: this node's name, computer "VALIDATE".
void WriteValidateLog(int priority, int32_t eventCode, const SLMessage& message, const QOString& target = QOString());

// Ends the message loop with the exit code (the whole process then ends with it).
void QuitValidate(int exitCode);
