#include "ServerRun.h"

#include <cstdio>
#include <cstdlib>

#include "network/NOM.h"
#include "recordpump/client/ClientSettings.h"
#include "recordpump/client/ClientSubsystem.h"
#include "recordpump/node/KyrSubsystem.h"
#include "recordpump/node/ObjectSubsystem.h"
#include "recordpump/node/ServerSubsystem.h"
#include "recordpump/node/progman.h"
#include "tools/utils/QOXmsg.h"

namespace servertest
{

NodeManager::Reference StartServer(const char* program, const QOString& node, const char* treeFolder)
{
    NodeManager::Reference own;
    try {
        NOM::Instance()->Refresh(true);
        InitClientSubsystem(node, 5000, "");
        HYP_ProgramManager::Start(node, 5000);
        HYP_ProgramManager::CreateInstance(node);
        InitializeKyrSubsystem(node, treeFolder, "", "");
        // The own node's manager comes first: lookups of the own node go through it.
        own = NodeManager::FindLocal(node);
        StartKyrSubsystemThread();
        StartClientSubsystem();
        RH_ServerSubsystemThread::Start();
    } catch (const QOXmsg& failure) {
        // The test that started this server reads its standard error.
        std::fprintf(stderr, "%s: %s\n", program, failure.Text().Data());
        std::fflush(nullptr);
        std::_Exit(1);
    }
    return own;
}

void StopServer(NodeManager::Reference& own)
{
    // As the window's close: the server, client and object-subsystem events in order.
    ServerShutdownEvent().Set();
    ClientShutdownEvent().Set();
    KyrShutdownEvent().Set();
    StopServerSubsystem();
    // The tree is saved before the program layer goes.
    StopKyrSubsystem();
    own.Reset();
    StopClientSubsystem();
    Print("stopped");
    std::fflush(nullptr);
    std::_Exit(0);
}

void Print(const std::string& line)
{
    std::fprintf(stdout, "\n%s\n", line.c_str());
    std::fflush(stdout);
}

} // namespace servertest
