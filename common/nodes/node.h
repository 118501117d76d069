// The proxy of one remote node: an observer model over the node's cached object tree
// that reads what the cache lacks through program groups and tells its views.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "nodes/nodecache.h"
#include "nodes/nodecomm.h"
#include "nodes/pgmgroup.h"
#include "nodes/ptmodel.h"
#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/QOString.h"
#include "tools/utils/RefBase.h"

class ObjList;

// The base of the task-completion messages; it has no name of its own.
class LinkPilotTaskComplete : public PTModel::Message
{
public:
    using PTModel::Message::Message;
    ~LinkPilotTaskComplete() override;
};

class RetrieveComplete : public LinkPilotTaskComplete
{
public:
    using LinkPilotTaskComplete::LinkPilotTaskComplete;
    ~RetrieveComplete() override;
    const char* Name() const override;
};

class CommunicationsError : public PTModel::Message
{
public:
    CommunicationsError(void* sender, uint32_t actions, uint32_t code, const QOString& text)
        : PTModel::Message(sender), actions(actions), code(code), text(text)
    {
    }
    ~CommunicationsError() override;
    const char* Name() const override;

    uint32_t actions;
    uint32_t code;
    QOString text;
};

class Node : public PTModel, public NodeCache, public NodeCommunicator
{
public:
    class DirtyKyrsDetermined : public LinkPilotTaskComplete
    {
    public:
        using LinkPilotTaskComplete::LinkPilotTaskComplete;
        ~DirtyKyrsDetermined() override;
        const char* Name() const override;
    };
#define QEL_NODE_MESSAGE(Name_)                                                                                        \
    class Name_ : public PTModel::Message                                                                              \
    {                                                                                                                  \
    public:                                                                                                            \
        using PTModel::Message::Message;                                                                               \
        ~Name_() override;                                                                                             \
        const char* Name() const override;                                                                             \
    };
    QEL_NODE_MESSAGE(ProgramSendStarted)
    QEL_NODE_MESSAGE(ProgramSendFinished)
    QEL_NODE_MESSAGE(ProgramReceiveStarted)
#undef QEL_NODE_MESSAGE
    class ProgramReceiveFinished : public PTModel::Message
    {
    public:
        ProgramReceiveFinished(void* sender, float percent, const QOString& taskId)
            : PTModel::Message(sender), percent(percent), taskId(taskId)
        {
        }
        ~ProgramReceiveFinished() override;
        const char* Name() const override;

        float percent;
        QOString taskId;
    };
    class ExceptionsForNode : public PTModel::Message
    {
    public:
        ExceptionsForNode(void* sender, const ProgramGroup::Results& records, const QOString& nodeName)
            : PTModel::Message(sender), records(records), nodeName(nodeName)
        {
        }
        ~ExceptionsForNode() override;
        const char* Name() const override;

        const ProgramGroup::Results& records;
        QOString nodeName;
    };

    // The list (normally empty) becomes the cache's; the flag is kept, nothing reads it.
    Node(const QOString& name, ObjList* list, PTView* firstView = nullptr, bool known = false);
    ~Node() override;

    QOString NodeName() const override
    {
        return name_;
    }

    void RetrieveKyr(uint32_t handle, uint32_t classId, bool force, const QOString& taskId);
    void RetrieveKyrs(const std::vector<uint32_t>& handles, uint32_t classId, bool force, const QOString& taskId);
    // No class ids means class 1 for every handle.
    void RetrieveKyrs(const std::vector<uint32_t>& handles, const std::vector<uint32_t>* classIds, bool force,
                      const QOString& taskId, bool displayNames);
    void attempt_to_determine_dirty_kyrs(const QOString& taskId);

    bool Known() const
    {
        return known_;
    }

    void OnSendComplete(ProgramGroup* group) override;
    void OnCreateModulesComplete(ProgramGroup* group) override;
    void OnDestroyModulesComplete(ProgramGroup* group) override;
    void OnRetrieveComplete(ProgramGroup* group) override;
    void OnDirtyKyrsDetermined(ProgramGroup* group) override;
    void OnFactoryRegistersRead(ProgramGroup* group) override;
    void OnProgramSendStarted() override;
    void OnProgramSendFinished() override;
    void OnProgramReceiveStarted() override;
    void OnProgramReceiveFinished(float& percent, QOString& taskId) override;
    void OnCommunicationsError(uint32_t code, uint32_t actions) override;

private:
    void ModelLine(const char* text);
    void CacheLine(const QOString& text);
    void RemoveOrphans();
    void PostDirtyKyrsDetermined();

    QOString name_;
    bool known_;
    std::unique_ptr<std::unordered_map<uint32_t, uint32_t>> counters_;
    std::unique_ptr<std::unordered_map<uint32_t, QOString>> factoryValues_;
};

using NodeRef = ReferenceHandle<Node>;

// A counted reference to a new node that owns it.
NodeRef MakeNodeRef(Node* node);

// The process's registry of node proxies by name. The system never creates it.
class VantoroNetwork
{
public:
    VantoroNetwork() = default;
    VantoroNetwork(const VantoroNetwork&) = delete;
    VantoroNetwork& operator=(const VantoroNetwork&) = delete;

    // The node of the name, made when the network model knows the name as a source;
    // else empty.
    NodeRef GetNode(const QOString& name);

    // Null: the registry does not exist.
    static VantoroNetwork* Instance();

private:
    CriticalSectionDR lock_;
    std::unordered_map<std::string, NodeRef> nodes_;
};
