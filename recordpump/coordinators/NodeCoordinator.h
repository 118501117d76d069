// The root of what one log acquisition module mirrors of one node for its data source:
// the node's tree coordinator, a manager coordinator per manager that leads to a log,
// and an index of the log coordinators below them. It follows the tree messages and is
// linked and unlinked by the module's linkage thread; which logs it takes is decided
// by its two kinds, the auto and the input node coordinator.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <unordered_map>

#include "SuspendedCoordinatorThread.h"
#include "recordpump/node/LamInterfaces.h"
#include "tools/utils/QOCollections.h"
#include "tools/utils/QOXmsg.h"

class KYRTreeCoordinator;
class ManagerCoordinator;
class LogModuleCoordinator;
class LogRegisterCoordinator;
class ObjList;
struct RequestedObjects;

class NodeCoordinator : public LAM::INodeCoordinator, public RetryTarget
{
public:
    // The log of a restore attempt does not fit its module.
    class CannotRestore : public QOXmsg
    {
    public:
        explicit CannotRestore(const char* text);
    };

    // Restore outcomes by log register handle.
    static constexpr uint32_t kRestored = 85; // "U"
    static constexpr uint32_t kInvalid = 73; // "I"
    using Outcomes = std::unordered_map<uint32_t, uint32_t>;

    explicit NodeCoordinator(const IRefPtr<KYRTreeCoordinator>& tree);
    ~NodeCoordinator() override;

    uint32_t GetLogCount() override;
    void CollectRequestHandles(std::set<uint32_t>& handles) override;
    void AddInput(uint32_t log) override = 0;
    void RemoveInput(uint32_t log) override = 0;
    void AdoptPendingInputs() override = 0;
    virtual void RequestObjects() = 0;
    // Moves every pending handle into a and, when given, into b.
    virtual void TakePendingHandles(Uint32Set& a, Uint32Set* b);
    virtual void RequestInputs();
    virtual void ProcessTree(const ObjList* objects, const RequestedObjects* requested) = 0;
    // Called with the node lock held.
    virtual void ResetAfterSwapout();

    // The tree messages of the node's tree coordinator.
    void Update(PTModel* model, PTModel::Message* message) override { ReceiveMessage(model, message); }
    void ReceiveMessage(PTModel* model, PTModel::Message* message);

    void Link() override;
    void Unlink() override;
    bool IsLinked();
    // Unlinks a linked coordinator and has it linked again 60 s later.
    void SuspendFor(const QOString& text);

    IRefPtr<LAM::ILogCoordinator> FindLogCoordinator(uint32_t log) override;
    IRefPtr<LogRegisterCoordinator> FindLogRegisterCoordinator(uint32_t log);
    // 1 when the node manager's comm status is 3 (late) or 4 (alive), else 0.
    int32_t GetNodeManagerState() override;
    IRefPtr<LAM::ITreeCoordinator> TreeCoordinator() override;
    IRefPtr<KYRTreeCoordinator> GetTreeCoordinator() const { return tree_; }
    QOString GetNodeName();

    void AddLogModule(uint32_t manager, const IRefPtr<LogModuleCoordinator>& module);
    void RemoveLogCoordinator(uint32_t log);
    // Made (and restored when linked) when the manager has none yet.
    IRefPtr<ManagerCoordinator> GetManagerCoordinator(uint32_t manager);
    // Restores a coordinator chain for every handle; each handle's outcome goes to
    // outcomes when given. Logs that do not fit are reported and skipped.
    void RestoreLogs(const ObjList* objects, const Uint32Set& logs, Outcomes* outcomes);
    static IRefPtr<LogModuleCoordinator> CreateLogModuleCoordinator(const IRefPtr<ManagerCoordinator>& manager,
                                                                    uint32_t module, uint32_t moduleClass, uint32_t log,
                                                                    uint32_t logClass);

    // The pending handles, each operation under the node lock.
    void AddPendingHandle(uint32_t log);
    void RemovePendingHandle(uint32_t log);
    void CopyPendingHandles(Uint32Set& out);
    uint32_t PendingHandleCount();
    void CopyLogHandles(Uint32Set& out);
    // Tests: the manager coordinators held.
    uint32_t ManagerCoordinatorCount();

    // The node lock: the node manager's field lock.
    const CriticalSectionDR& Lock() const;

    RefBase* RetryHolder() override { return this; }
    const CriticalSectionDR& RetryNodeLock() override { return Lock(); }
    void Retry() override { Link(); }

protected:
    // Stops the tree messages; every kind's destructor calls it first.
    void DetachFromTree();
    NodeManager::Reference Manager() const { return manager_; }
    // A log handle's progress text: the handle qualified by the node name.
    QOString HandleText(uint32_t handle);
    static void WriteProgress(const QOString& line);
    // A set made on first insertion and deleted once empty.
    static void AddTo(std::unique_ptr<Uint32Set>& set, uint32_t handle);
    static void RemoveFrom(std::unique_ptr<Uint32Set>& set, uint32_t handle);
    static void CopyFrom(const std::unique_ptr<Uint32Set>& set, Uint32Set& out);

    // Under the node lock.
    bool linked_ = false;
    Uint32Dictionary<LogRegisterCoordinator*> logs_;

private:
    void RefreshStep();
    void CleanTreeStep(const ObjList* objects, const RequestedObjects* requested);
    void DirtyTreeStep();
    void SwapoutStep();
    IRefPtr<ManagerCoordinator> FindManagerCoordinator(uint32_t manager);
    std::vector<uint32_t> ManagerHandles();

    IRefPtr<KYRTreeCoordinator> tree_;
    NodeManager::Reference manager_;
    QOString node_;
    bool attached_ = true;
    // Under the node lock.
    std::unique_ptr<Uint32Set> pending_;
    Uint32Dictionary<IRefPtr<ManagerCoordinator>> managers_;
};
