// The shared mirror of one node's tree for one data source: it listens to the node
// manager's tree messages, passes them on to its views (node and log module
// coordinators), and on the first clean tree after a setup change writes the node's
// identity to the data source. One per (data source, node) while referenced.
#pragma once

#include <cstdint>
#include <string>

#include "CachedCount.h"
#include "LogSchema.h"
#include "nodes/ptmodel.h"
#include "recordpump/client/NodeManager.h"
#include "recordpump/node/LamInterfaces.h"
#include "tools/utils/QOString.h"

class ObjList;

class KYRTreeCoordinator : public LAM::ITreeCoordinator, public PTView
{
public:
    // The device at the node was replaced: the data source knew another one.
    class NodeSwapout : public PTModel::Message
    {
    public:
        explicit NodeSwapout(KYRTreeCoordinator* tree) : PTModel::Message(static_cast<PTModel*>(tree)) {}
        const char* Name() const override;
    };
    // The node information could not be written.
    class InsertionError : public PTModel::Message
    {
    public:
        InsertionError(KYRTreeCoordinator* tree, const QOString& text)
            : PTModel::Message(static_cast<PTModel*>(tree)), text_(text)
        {
        }
        const char* Name() const override;
        const QOString& Text() const { return text_; }

    private:
        QOString text_;
    };
    static const char kNodeSwapout[]; // "KYRTreeCoordinator::NodeSwapout", compared by identity
    static const char kInsertionError[]; // "KYRTreeCoordinator::InsertionError", compared by identity

    NodeManager::Reference GetNodeManager() override;
    IRefPtr<LogSchemaReference> GetLogSchema();
    QOString GetNodeName();
    // Seconds between the node manager's completed updates, under its lock.
    double GetAverageUpdateInterval();
    // 0 clears the marker: the next clean tree writes the node information again.
    void SetNodeInfoWritten(uint32_t marker);
    bool IsNodeInfoWritten();
    // The node manager's lock, which guards every coordinator of the node.
    CriticalSectionDR& NodeLock();

    void Update(PTModel* model, PTModel::Message* message) override { ReceiveMessage(model, message); }
    // The node manager's Refresh, CleanTree (after the write) and DirtyTree go on to
    // the views; the rest is dropped.
    void ReceiveMessage(PTModel* model, PTModel::Message* message);
    // From a clean tree's objects (null: marks written without a write).
    void WriteNodeInfo(const ObjList* objects);

    // The last release takes the coordinator out of the cache under the cache lock,
    // so a lookup never finds one that is going.
    void AddRef() noexcept override;
    void Release() noexcept override;

private:
    friend class KYRTreeCoordinatorReference;
    KYRTreeCoordinator(const IRefPtr<LogSchemaReference>& schema, const NodeManager::Reference& node,
                       const std::string& key);
    ~KYRTreeCoordinator() override;

    CachedCount count_;
    // Under the node lock.
    uint32_t nodeInfoWritten_ = 0;
    IRefPtr<LogSchemaReference> schema_;
    NodeManager::Reference node_;
    uint32_t lastClockSetupCount_ = 0xFFFFFFFF;
    const std::string key_;
};

// A counted reference to a tree coordinator, and the process-wide cache by (data
// source, node).
class KYRTreeCoordinatorReference : public IRefPtr<KYRTreeCoordinator>
{
public:
    using IRefPtr<KYRTreeCoordinator>::IRefPtr;
    KYRTreeCoordinatorReference(const IRefPtr<KYRTreeCoordinator>& other) : IRefPtr<KYRTreeCoordinator>(other) {}

    // The cached coordinator, made when there is none; a new one becomes a view of the
    // node manager and asks for the node's tree.
    static KYRTreeCoordinatorReference Lookup(const IRefPtr<LogSchemaReference>& schema,
                                              const NodeManager::Reference& node);
    // Tests: the coordinators cached.
    static uint32_t CachedForTesting();
};
