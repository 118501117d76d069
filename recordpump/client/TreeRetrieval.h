// Tree retrievals: one short-lived thread per node that fetches what the node's
// manager asked for and hands it the node's object list once per pending table. A
// remote node is read through a proxy of its own, checked out of the tree watch
// where it can be; the server's own node from a copy of its own tree.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "nodes/node.h"
#include "nodes/ptmodel.h"
#include "tools/utils/CreatedThread.h"
#include "tools/utils/QOString.h"
#include "tools/utils/QOXmsg.h"

class NodeManager;
class PersistentNodeManager;
struct RequestedObjects;

class TreeRetrievalThread : public SelfTerminatingThread, public PTView
{
public:
    class TreeException : public QOXmsg
    {
    public:
        TreeException(const QOString& text, uint32_t seconds) : QOXmsg(text), seconds_(seconds) {}
        TreeException(const TreeException&) = default;
        ~TreeException() override;
        uint32_t RetrySeconds() const { return seconds_; }

    private:
        uint32_t seconds_;
    };

    // Made and running; it deletes itself when done.
    static TreeRetrievalThread* Start(const QOString& node);

    void Update(PTModel* model, PTModel::Message* message) override { ReceiveMessage(model, message); }
    // The proxy's messages: programs received and communication errors.
    void ReceiveMessage(PTModel* model, PTModel::Message* message);

    const QOString& NodeName() const { return node_; }

    // The time-out of every call to the node, 1200000 ms; tests shorten it.
    static uint32_t CommonTimeout();
    static void SetCommonTimeoutForTesting(uint32_t milliseconds);

protected:
    // Counted among the live retrievals the client's stop waits for.
    explicit TreeRetrievalThread(const QOString& node);
    ~TreeRetrievalThread() override;
    DWORD Main() override;

    // Runs f on the node's manager when one exists; false when none does.
    template <class F>
    bool WithManager(F&& f);
    virtual bool TraceEnabled();
    void Trace(const std::string& text);

    QOString node_;

private:
    void ProbeArbwatch();
    // The failure text (empty on success) and its retry seconds.
    QOString RetrieveTree(uint32_t& seconds);
    QOString RetrieveWithProxy(const NodeRef& proxy, uint32_t& seconds);
    void RetrieveRequisiteObjects(const NodeRef& proxy);
    void RetrieveRequestedObjects(const NodeRef& proxy, const RequestedObjects& table);
    void ReleaseTree(PersistentNodeManager* holder);
    void TimedOut(uint32_t seconds, const QOString& text);

    uint32_t useTreeWatch_ = 0;
    std::atomic<uint32_t> programsReceived_{0};
    std::atomic<uint32_t> commStatus_{0};
};

// The server's own node: every table is answered from a private copy of the own tree.
class LocalTreeRetrievalThread : public TreeRetrievalThread
{
public:
    static LocalTreeRetrievalThread* Start(const QOString& node);

protected:
    explicit LocalTreeRetrievalThread(const QOString& node) : TreeRetrievalThread(node) {}
    DWORD Main() override;
    // Only the node's watch switch 1.
    bool TraceEnabled() override;
};
