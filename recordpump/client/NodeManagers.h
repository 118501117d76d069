// The two concrete node managers: the server's own node, answered from its own
// objects, and every other node, reached through the network and the tree watch.
#pragma once

#include "NodeManager.h"

class LocalNodeManager : public NodeManager
{
public:
    explicit LocalNodeManager(const QOString& node);
    ~LocalNodeManager() override;

    void Stop() override;
    void NotifyTreeDirty() override {}
    KYRRequest* GetLockOwner() override { return poll_.Get(); }
    KYRRequest* NewRequest() override;
    TreeRetrievalThread* NewTreeRetrieval() override;

private:
    KYRRequestRef poll_;
};

class RemoteNodeManager : public NodeManager
{
public:
    // The first one makes the "arbwatch interactions" option.
    explicit RemoteNodeManager(const QOString& node);
    ~RemoteNodeManager() override;

    void Stop() override;
    // Marks the node's tree dirty in the tree watch, unless QEL_NO_ARBWATCH says
    // otherwise; the tree watch's failures pass on.
    void NotifyTreeDirty() override;
    KYRRequest* GetLockOwner() override { return poll_.Get(); }
    KYRRequest* NewRequest() override;
    TreeRetrievalThread* NewTreeRetrieval() override;

private:
    KYRRequestRef poll_;
};
