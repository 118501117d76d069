// The coordinator of one log register: the data coordinators that download the log
// into named streams, the log's position modulus, and activation and tree updates
// passed on to the streams. What the log acquisition module reads of a log.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "DataCoordinator.h"
#include "RegisterCoordinator.h"
#include "recordpump/node/LamInterfaces.h"

class LogRegisterObj;

class LogRegisterCoordinator : public RegisterCoordinator, public LAM::ILogCoordinator
{
public:
    // Position modulus 0, no data coordinators.
    LogRegisterCoordinator(uint32_t handle, KYRCoordinator* parent);
    // Releases the data coordinators.
    ~LogRegisterCoordinator() override;

    // Both bases count through the object coordinator's count.
    void AddRef() noexcept override;
    void Release() noexcept override;
    // The base operation, then every data coordinator is reset (Suspend) or polled
    // (Restore) under the lock.
    void Suspend() override;
    void Restore() override;
    // The parent module coordinator's answers.
    bool IsNodeAlive() override;
    bool IsConfigured() override;

    // A log register sets the modulus to its rollover plus one (0 for 4294967295).
    void ApplyRegister(const RegisterObj* description) override;
    const RegisterObj* FindRegister(const ObjList* objects) override;
    // Empties the dictionary; outside the lock, detaches each from its input.
    virtual void DropDataCoordinators();
    // The tree message handed to every data coordinator, the last first, outside the
    // lock. refresh: a "NodeManager::Refresh" (no objects); commStatus:
    // RequestStatus::Alive for a clean tree.
    virtual void UpdateDataCoordinators(const QOString& node, bool refresh, const ObjList* objects,
                                        const RequestedObjects* requested, uint32_t commStatus,
                                        const RequestedObjects* passThrough);
    // The module's depth setting; 4294967295 while it is unknown.
    virtual uint32_t GetDepth() = 0;
    // A new, uncounted data coordinator of the stream with this coordinator as owner.
    virtual DataCoordinator* CreateDataCoordinator(const QOString& stream) = 0;
    // FindRegister of the register layer, which must be a log register ("Not a Log
    // Register").
    virtual const LogRegisterObj* FindLogRegister(const ObjList* objects);

    // The stream's coordinator, made by CreateDataCoordinator when there is none.
    IRefPtr<DataCoordinator> GetDataCoordinator(const QOString& stream);
    uint32_t GetPositionModulus();
    // Appends every data coordinator, under the lock.
    void CollectDataCoordinators(std::vector<IRefPtr<DataCoordinator>>& coordinators);
    void CollectDataCoordinators(std::vector<IRefPtr<LAM::IDataCoordinator>>& coordinators) override;

private:
    uint32_t positionModulus_ = 0;
    // Few streams per log: a data recorder has one per input group.
    std::vector<std::pair<QOString, ChildHold<DataCoordinator>>> streams_;
};
