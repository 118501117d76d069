// One node's tree checked out of the tree watch while a retrieval works on it:
// taken off line, then written back or put back on line.
#pragma once

#include <cstdint>
#include <memory>

#include "nodes/node.h"
#include "tools/utils/QOString.h"

class ArbwatchClient;

// "offline" 1, "clean" 2, "dirty" 3, "not_responding" 4; any other word 0.
uint32_t ArbwatchStateCode(const QOString& word);

struct NodeLinkRecord
{
    QOString localNodeName;
    NodeRef proxy;
    // The tree watch's change cookie of the tree the proxy holds; empty as a fresh
    // proxy's cache would be.
    QOString treeCookie;
};

void FreeNodeLinkRecord(NodeLinkRecord* record);

class PersistentNodeManager
{
public:
    // The tree-watch client's failures pass on.
    PersistentNodeManager(const QOString& localNodeName, const NodeRef& proxy);
    ~PersistentNodeManager();
    PersistentNodeManager(const PersistentNodeManager&) = delete;
    PersistentNodeManager& operator=(const PersistentNodeManager&) = delete;

    // Nonzero when this process now holds the check-out; else the holder's name is in
    // holder. The state code is written only when a tree came back.
    uint32_t RetrieveTreeViaArbwatch(uint32_t& stateCode, QOString& holder);
    // Nonzero when the tree watch took the proxy's tree and put it back on line.
    uint32_t WriteTreeViaArbwatch();
    uint32_t PutTreeOnlineViaArbwatch();

    const QOString& TreeCookie() const { return link_->treeCookie; }
    // Tests: the cookie a new holder's record starts with (empty restores the default).
    static void SetFreshTreeCookieForTesting(const QOString& cookie);

private:
    struct LinkDeleter
    {
        void operator()(NodeLinkRecord* record) const { FreeNodeLinkRecord(record); }
    };
    // Declared first: the client goes before the record.
    std::unique_ptr<NodeLinkRecord, LinkDeleter> link_;
    std::unique_ptr<ArbwatchClient> client_;
};
