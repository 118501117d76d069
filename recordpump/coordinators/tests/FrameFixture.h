// The frame of the object coordinators under test: a recording log-schema component
// registered for the test, a quiet node manager whose setup the test sets, the
// node's tree coordinator, small tree builders and a view that writes down what it
// hears.
#pragma once

#include <gtest/gtest.h>

#include <suite.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CoordinatorFakes.h"
#include "SystemLogCapture.h"
#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "recordpump/coordinators/KYRTreeCoordinator.h"
#include "recordpump/coordinators/LogSchema.h"

namespace frametest
{

// The arguments of one WriteNodeInfo; absent texts are "<none>".
struct NodeInfoCall
{
    std::string dataSource;
    std::string node;
    std::string deviceType;
    uint32_t deviceTypeHandle = 0;
    std::string serialNumber;
    uint32_t serialNumberHandle = 0;
    uint32_t setupCount = 0;
    bool hasTimeZone = false;
    long timeZoneBias = 0;
    std::vector<std::string> factory;
    std::string phaseLabels;
    std::string voltsMode;
};

// What the recording component was told and what it answers next.
struct SchemaScript
{
    std::mutex lock;
    std::vector<NodeInfoCall> calls;
    int32_t status = 0;
    HRESULT result = S_OK;
    std::string error;
    int live = 0;
};
SchemaScript& Script();

// A node manager of the test whose setup fields the test writes.
class SetupNodeManager : public testing::QuietNodeManager
{
public:
    using QuietNodeManager::QuietNodeManager;
    // No network directory in these tests.
    QOString GetSiteName() override { return "SITE-T"; }
    void SetSetup(const char* deviceType, uint32_t deviceTypeHandle, const char* serialNumber,
                  uint32_t serialNumberHandle, int32_t setupCount);
    // The handles the coordinators asked for (sorted), and whether a tree request is
    // pending at all; the request is dropped with ClearRequested.
    std::vector<uint32_t> RequestedHandles();
    bool HasRequest();
    void ClearRequested();
    static NodeManager::Reference For(const char* node);
};

// Registers the component and makes the data source and the node's tree coordinator.
class FrameTest : public ::testing::Test
{
protected:
    static constexpr const char* kNode = "METER-7";
    static constexpr const char* kDataSource = "Data Source=data/frame.db";

    // Before the first fixture's capture: the components' first registration would
    // take the system log from it.
    static void SetUpTestSuite() { RegisterSuiteComponents(); }
    void SetUp() override;
    void TearDown() override;

    SetupNodeManager& Node() { return static_cast<SetupNodeManager&>(*node_.Get()); }

    SystemLogCapture log_;
    IRefPtr<LogSchemaReference> schema_;
    NodeManager::Reference node_;
    KYRTreeCoordinatorReference tree_;

private:
    DWORD cookie_ = 0;
};

// The texts of the captured entries with the given event code.
std::vector<std::string> EntriesWithCode(const SystemLogCapture& log, int32_t code);

// Tree builders: every object enters the list it is built for.
RegisterObj* AddRegister(ObjList& tree, uint32_t handle, uint32_t parent, const char* name, const char* value,
                         uint32_t classId = 20);
ModuleObj* AddModule(ObjList& tree, uint32_t handle, uint32_t parent, std::vector<uint32_t> setups,
                     uint32_t setupCount = 1, uint32_t classId = 500);
ManagerObj* AddManager(ObjList& tree, uint32_t handle, uint32_t parent, std::vector<uint32_t> modules,
                       uint32_t setupCount = 1, uint32_t managedClass = 501);
LogRegisterObj* AddLogRegister(ObjList& tree, uint32_t handle, uint32_t parent, uint32_t rollover);

// Writes each message's name, and an insertion error's text after " ".
class Journal : public PTView
{
public:
    void Update(PTModel* model, PTModel::Message* message) override;
    std::vector<std::string> Lines() const;

private:
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
};

} // namespace frametest
