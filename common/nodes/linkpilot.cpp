/*
 * Builds the "linkpilot" diagnostic group on first use and answers its commands and switch
 * queries. A command goes through LinkPilotCommand to the group, whose two node commands both
 * write what LinkPilotNodeReply returns.
 */
#include "nodes/linkpilot.h"

#include <memory>
#include <mutex>
#include <ostream>

#include "qodl/QODiagnostic.h"

namespace
{

// A name that would leave the debug folder or hide itself in the path.
bool IsUnsafeName(const QOString& name)
{
    if (name.Contains("/") || name.Contains("\\") || name.Contains("..")) {
        return true;
    }
    for (const char* c = name.Data(); *c != '\0'; ++c) {
        // As a signed char, a byte such as 0xC3 would be negative and fall below 0x20, so names
        // with non-ASCII letters would be refused.
        const auto byte = static_cast<unsigned char>(*c);
        if (byte < 0x20 || byte == 0x7F) {
            return true;
        }
    }
    return false;
}

} // namespace

QOString LinkPilotNodeReply(const QOString& nodeName)
{
    // The name is checked first, so a bad one gets its own message; neither answer repeats the
    // name.
    if (nodeName.IsEmpty() || IsUnsafeName(nodeName)) {
        return QOString("Bad node name.\n");
    }
    // The system never creates the node registry the commands would read.
    return QOString("VantoroNetwork not created, cannot get node cache.\n");
}

QODiagnosticExt* LinkPilotDiagnostics()
{
    static std::once_flag once;
    static QODiagnosticExt* group = nullptr;
    // Threads that arrive together wait until the group is complete. Nothing inside may call
    // LinkPilotDiagnostics, since entering the same call_once again would deadlock.
    std::call_once(once, [] {
        auto* made = new QODiagnosticExt("linkpilot", &LinkPilotCommand);
        made->AddOption("debug_models", std::make_shared<BooleanDiagnosticOption>("debug model changes & messages"));
        made->AddOption("debug_requests", std::make_shared<BooleanDiagnosticOption>("debug attempt_to... requests"));
        made->AddOption("debug_cache_changes", std::make_shared<BooleanDiagnosticOption>("debug cache changes"));
        const auto reply = [](std::ostream& os, const QOString& name) { os << LinkPilotNodeReply(name).Data(); };
        made->AddOption("cache", std::make_shared<GetInfoOption>("debug cache (node_name)", reply));
        made->AddOption("program_groups", std::make_shared<GetInfoOption>("debug program groups (node_name)", reply));
        // Assigned after all options are added, so an exception on the way leaves the pointer null
        // and the next call tries again.
        group = made;
    });
    return group;
}

bool LinkPilotSwitchOn(const char* key)
{
    // A missing option, or one that is not a boolean switch, casts to null and reads as off.
    const auto option = std::dynamic_pointer_cast<BooleanDiagnosticOption>(LinkPilotDiagnostics()->FindOption(key));
    return option && option->IsOn();
}

bool LinkPilotCommand(DiagCommand& command)
{
    if (!LinkPilotDiagnostics()->Execute(command)) {
        // Clears whatever the result held, and the command still counts as handled, unlike in
        // KYRProgram::DiagnosticCommand, which passes on what Execute returns.
        command.result = QOString();
    }
    return true;
}
