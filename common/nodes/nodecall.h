// Blocking calls on a node proxy: one retrieval turned into a wait with a time-out,
// and the utilities that read a node's factory module, feature manager, power meter,
// clock module or a tree's upward paths through it.
#pragma once

#include <atomic>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "nodes/node.h"
#include "nodes/nodeutil.h"
#include "nodes/ptmodel.h"
#include "tools/utils/QOString.h"
#include "tools/utils/SynchronizationMessagesDC.h"

using ClassSet = std::unordered_set<uint32_t>;

// The calling thread's id in hexadecimal.
QOString ThreadTag();

class NodeCall : public PTView
{
public:
    NodeCall(const NodeRef& node, const QOString& tag);
    ~NodeCall();
    NodeCall(const NodeCall&) = delete;
    NodeCall& operator=(const NodeCall&) = delete;

    // True on success; a completion without success throws NodeUtility_NodeError;
    // false on time-out.
    bool Wait(uint32_t timeoutMs);
    // Sets flags and signals only: it runs under the model's lock.
    void Notify(PTModel* model, PTModel::Message* message);
    void Update(PTModel* model, PTModel::Message* message) override { Notify(model, message); }

    const QOString& Tag() const { return tag_; }

    // Ends every wait of the process; run at exit.
    static void CancelAll();

private:
    std::atomic<uint8_t> success_{0};
    std::atomic<uint8_t> done_{0};
    std::atomic<uint8_t> receivedAll_{0};
    QOString tag_;
    EventDC completion_;
    NodeRef node_;
};

// False when nothing needs reading; else the objects are read within the time-out.
bool RetrieveRemoteObjects(const std::vector<uint32_t>& handles, const std::vector<uint32_t>* classIds,
                           uint32_t timeoutMs, bool force, bool displayNames, const NodeRef& node);
bool RetrieveObjectsByClass(const std::vector<uint32_t>& handles, uint32_t timeoutMs, const ClassSet* classes,
                            const NodeRef& node);
// Fills the cache with every object on the paths from the handles up to the feature
// manager; "Validator::AscendTree max_tries exceeded" past eight passes.
bool AscendTree(uint32_t timeoutMs, const ClassSet* classes, const NodeRef& node, const std::vector<uint32_t>& handles);

void GetFactoryModuleSetup(uint32_t timeoutMs, bool force, const NodeRef& node);
void GetFeatureManagerSetup(uint32_t timeoutMs, bool force, const NodeRef& node);
void GetPowerMeterModule(uint32_t timeoutMs, bool force, const NodeRef& node);
void GetClockModuleSetup(uint32_t clockModule, const NodeRef& node);
