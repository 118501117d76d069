/*
 * Gives each node its manager and supplies the parts in which the local node and the others
 * differ. FindLocal and FindRemote share Lookup and differ in the factory they pass to it. The
 * poll made in the constructor is the request that GetLockOwner hands out, and Stop takes the
 * manager's view off it after stopping the base class.
 */
#include "NodeManagers.h"

#include "Arbwatch.h"
#include "ClientDiagnostics.h"
#include "LocalKYRRequest.h"
#include "RemoteKYRRequest.h"
#include "TreeRetrieval.h"
#include "network/ArbwatchClient.h"
#include "qodl/QODiagnostic.h"

NodeManager::Reference NodeManager::FindLocal(const QOString& node)
{
    return Lookup(node, &NodeManager::CreateLocal);
}

NodeManager::Reference NodeManager::FindRemote(const QOString& node)
{
    return Lookup(node, &NodeManager::CreateRemote);
}

NodeManager* NodeManager::CreateLocal(const QOString& node)
{
    return new LocalNodeManager(node);
}

NodeManager* NodeManager::CreateRemote(const QOString& node)
{
    return new RemoteNodeManager(node);
}

LocalNodeManager::LocalNodeManager(const QOString& node) : NodeManager(node), poll_(new LocalKYRRequest(node, true))
{
}

LocalNodeManager::~LocalNodeManager() = default;

void LocalNodeManager::Stop()
{
    NodeManager::Stop();
    poll_->RemoveView(this);
}

KYRRequest* LocalNodeManager::NewRequest()
{
    return new LocalKYRRequest(nodeName_);
}

TreeRetrievalThread* LocalNodeManager::NewTreeRetrieval()
{
    return LocalTreeRetrievalThread::Start(nodeName_);
}

RemoteNodeManager::RemoteNodeManager(const QOString& node) : NodeManager(node), poll_(new RemoteKYRRequest(node, true))
{
    EnsureArbwatchOption();
}

RemoteNodeManager::~RemoteNodeManager() = default;

void RemoteNodeManager::Stop()
{
    NodeManager::Stop();
    // Replies still on their way must not reach this manager.
    poll_->RemoveView(this);
}

KYRRequest* RemoteNodeManager::NewRequest()
{
    return new RemoteKYRRequest(nodeName_);
}

TreeRetrievalThread* RemoteNodeManager::NewTreeRetrieval()
{
    return TreeRetrievalThread::Start(nodeName_);
}

void RemoteNodeManager::NotifyTreeDirty()
{
    // An empty tree watch node name ends the call here, before a client is made or a trace line
    // written.
    if (ArbwatchNodeName().IsEmpty()) {
        return;
    }
    // Not IsTreeTraceOn: this runs inside the registry's lookup of the new manager.
    const std::shared_ptr<BooleanDiagnosticOption> option = ArbwatchOption();
    // Tracing needs the option on and bit 0 of this manager's watch flags. It is decided once, so
    // the lines before and after MarkDirty come as a pair; if MarkDirty throws, the second is
    // missing.
    const bool traced = option && option->IsOn() && (WatchFlags() & 1) != 0;
    if (traced) {
        RHCSTimeStampedDiagStream stream;
        stream << "Setting tree " << nodeName_.Data() << " dirty";
    }
    ArbwatchClient client(KYRProgram::LocalNodeName(), nodeName_);
    client.MarkDirty();
    if (traced) {
        RHCSTimeStampedDiagStream stream;
        stream << "Tree " << nodeName_.Data() << " dirty";
    }
}
