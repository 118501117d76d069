/*
 * Keeps the process-wide node name and diagnostics group behind one lock, starts the debug log for
 * a node, and writes texts that the group's options answer with. OpenDebugLog stores the node name
 * before anything else, because CheckSoftwareNode and WriteNodeInformation read it back instead of
 * taking it as an argument. The lock is held for copying the name and for reading or creating the
 * group, so node lookups and option calls run outside it.
 */
#include "DebugLog.h"

#include <suite.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "messaging/nmm_base.h"
#include "network/NOM.h"
#include "qodl/QODiagnostic.h"
#include "qodl/qodl.h"
#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/VantoroDirectories.h"

namespace
{

CriticalSectionDR& Lock()
{
    // Allocated on first use and never deleted, so code that runs during static destruction can
    // still take the lock.
    static CriticalSectionDR* const lock = new CriticalSectionDR;
    return *lock;
}

QOString& NodeText()
{
    static QOString* const node = new QOString;
    return *node;
}

// Guarded by Lock(). Set once and never reset, so a pointer read under the lock stays valid after
// the lock is released.
QODiagnosticExt* g_group = nullptr;

bool ServerDiagnosticsCommand(DiagCommand& command)
{
    // The lock is already released when Execute runs. The "node" option needs that lock again,
    // through DebugNodeName.
    QODiagnosticExt* group = ServerDiagnostics();
    return group != nullptr && group->Execute(command);
}

void ShutdownAtExit()
{
    qodl_shutdown();
}

} // namespace

QOString DebugNodeName()
{
    const CriticalSectionDR::Acquire hold(Lock());
    return NodeText();
}

void SetDebugNodeName(const QOString& node)
{
    const CriticalSectionDR::Acquire hold(Lock());
    NodeText() = node;
}

QOString DebugFileName(const QOString& node)
{
    QOString directory = VantoroDirectories::Instance().GetDirectoryC();
    return directory + "/recordpump." + node + ".dbg";
}

QOString CheckSoftwareNode()
{
    const QOString node = DebugNodeName();
    NOMSoftwareNode record;
    if (!NOM::Instance()->FindSoftwareNode(node, record)) {
        throw QOXmsg("Node " + node + " is not a SoftwareNode");
    }
    return QOString(std::to_string(record.DiagnosticPort).c_str());
}

void OpenDebugLog(const QOString& node, const QOString& diagnosticsMode)
{
    SetDebugNodeName(node);
    const QOString file = DebugFileName(node);
    // A throw here leaves before the log is started and before the exit handler is registered, but
    // the node name set above stays in place.
    const QOString port = CheckSoftwareNode();
    // Only whether the mode has text matters here; its content is applied in
    // CreateServerDiagnostics.
    qodl_init(node, port, file, !diagnosticsMode.IsEmpty(), false);
    // Opening the log again must not register a second shutdown call, so the flag is shared by
    // every call of this function.
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(&ShutdownAtExit); });
}

std::string BannerText()
{
    try {
        IProductBannerPtr banner;
        if (SUCCEEDED(banner.CreateInstance(CLSID_ProductInformation)) && banner) {
            return std::string(static_cast<const char*>(banner->GetBannerText()));
        }
    } catch (const _com_error&) {
        // Without the product component the debug file has no banner.
    }
    return {};
}

void WriteNodeInformation(std::ostream& out)
{
    const QOString node = DebugNodeName();
    try {
        VSIN_Address address;
        // A node the directory does not find writes nothing, just as a raised QOXmsg does.
        if (NOM::Instance()->AddressOfNode(node, address)) {
            out << "\nnode: \"" << node.Data() << "\" (" << address.GetFlag() << ")";
        }
    } catch (const QOXmsg&) {
        // Without the directory there is nothing to tell.
    }
}

void WriteProcessInformation(std::ostream& out, unsigned long processId)
{
    char text[96];
    // Process 255 gives "processID: 255 (0xff)" on a new line. Even a 64-bit value needs fewer
    // than 60 characters, so the text is not cut.
    std::snprintf(text, sizeof text, "\nprocessID: %lu (0x%lx)", processId, processId);
    out << text;
}

QODiagnosticExt* ServerDiagnostics()
{
    const CriticalSectionDR::Acquire hold(Lock());
    return g_group;
}

QODiagnosticExt& CreateServerDiagnostics(const QOString& diagnosticsMode)
{
    QODiagnosticExt* group = nullptr;
    bool made = false;
    {
        const CriticalSectionDR::Acquire hold(Lock());
        if (g_group == nullptr) {
            // Lives as long as the process: consoles may still ask it at exit.
            g_group = new QODiagnosticExt("recordpump", &ServerDiagnosticsCommand);
            made = true;
        }
        group = g_group;
    }
    // Applied on every call, also when the group already exists. An empty mode leaves the current
    // setting alone.
    if (!diagnosticsMode.IsEmpty()) {
        if (const auto option = group->FindOption("diag")) {
            option->Set(diagnosticsMode, *group);
        }
    }
    // Only the call that created the group adds the options, so later calls do not add them twice.
    if (made) {
        group->AddOption("memory",
                         std::make_shared<GetInfoOption>("memory usage", [](std::ostream&, const QOString&) {}));
        group->AddOption(
            "node", std::make_shared<GetInfoOption>("node name and address", [](std::ostream& out, const QOString&) {
                WriteNodeInformation(out);
            }));
        group->AddOption("processID",
                         std::make_shared<GetInfoOption>("process ID", [](std::ostream& out, const QOString&) {
                             WriteProcessInformation(out, static_cast<unsigned long>(GetCurrentProcessId()));
                         }));
        group->AddOption("version",
                         std::make_shared<GetInfoOption>("version information", [](std::ostream& out, const QOString&) {
                             out << BannerText() << "\n";
                         }));
    }
    return *group;
}
