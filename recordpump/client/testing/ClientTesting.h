// Test support of the acquisition client: the program layer started over the fake
// connection with the network fixture, a node that answers the programs sent to it
// from a fixture tree (with chosen answers, failures and held replies), and the trees
// of the fixture's nodes. The program layer cannot be reset: run each scenario in a
// process of its own (nodestest::InChild).
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "NodesTestSupport.h"
#include "TreeAnswers.h"
#include "kyr/objects/ObjList.h"
#include "nodes/ptmodel.h"
#include "tools/utils/CriticalSectionDR.h"

class PICType;
class RegisteredMemoryBlob;

namespace clienttest
{

using nodestest::FakePasser;
using nodestest::InChild;
using nodestest::LogEntry;

// Nodes of the network fixture.
constexpr const char* kOwnNode = "RECORDPUMP.LOCAL"; // software node of this computer
constexpr const char* kDevice = "METER-20"; // device on SITE-A1
constexpr const char* kSecondDevice = "METER-26"; // device on SITE-A2
constexpr const char* kUnknownNode = "NO-SUCH-NODE";

// Handles of the device tree.
constexpr uint32_t kFeatureManager = 2;
constexpr uint32_t kFactoryModule = 3;
constexpr uint32_t kDeviceTypeRegister = 30;
constexpr uint32_t kSerialNumberRegister = 34;
constexpr uint32_t kMeterManager = 9;
constexpr uint32_t kMeterModule = 10;
constexpr uint32_t kMeterOutput = 22;

// A device's tree: feature manager 2 with the aggregate setup count over manager 9;
// factory module 3 whose setups 30..34 (texts) start with the device type and end
// with the serial number; module 10 below 9 with setups 20, 21 and output register 22.
std::unique_ptr<ObjList> DeviceTree(uint32_t setupCount = 5, const char* deviceType = "ION7650",
                                    const char* serialNumber = "SN-0001");

// The fixture directory, the recording system log, the fake connection and the
// client's diagnostics group.
class ClientScenario : public nodestest::Scenario
{
public:
    explicit ClientScenario(const std::string& extraSql = {}) : nodestest::Scenario(extraSql) {}
    // The client's diagnostics, then the program layer for the node.
    void Start(const char* node = kOwnNode);
    // installation.xml then names the tree watch's port.
    void UseTreeWatchPort(uint16_t port);
};

// The value a chosen handle answers, made in the reply's arena.
using ValueMaker = std::function<PICType*(RegisteredMemoryBlob* arena, uint32_t method)>;
ValueMaker UnsignedValue(uint32_t value);
ValueMaker TextValue(const std::string& text);
ValueMaker BooleanValue(bool value);
// An ExceptionType with the code.
ValueMaker ExceptionValue(uint32_t code);

// What a view heard, a line per notification: the name, then for a request's
// Failure " <code>/<detail>", for CannotSend " <text>", for a node manager's
// CleanTree " <objects>" (the count, or "none").
class NotificationJournal : public PTView
{
public:
    void Update(PTModel* model, PTModel::Message* message) override;
    void Add(const std::string& line);
    std::vector<std::string> Lines() const;
    size_t Count(const std::string& prefix) const;
    // Bounded: false when fewer than count lines begin with the prefix in time.
    bool WaitFor(const std::string& prefix, size_t count = 1) const;

private:
    mutable CriticalSectionDR lock_;
    std::vector<std::string> lines_;
};

// One per process: answers every program sent through the fake connection, for any
// node, from the tree (not owned).
class ScriptedClientNode
{
public:
    ScriptedClientNode(FakePasser& fake, ObjList* tree);
    ~ScriptedClientNode();
    ScriptedClientNode(const ScriptedClientNode&) = delete;
    ScriptedClientNode& operator=(const ScriptedClientNode&) = delete;

    // Every method on the handle answers the value.
    void SetValue(uint32_t handle, ValueMaker value);
    void ClearValue(uint32_t handle);
    // A program naming the handle fails as a whole.
    void SetBadProgram(uint32_t handle) { answers_.SetBadProgramHandle(handle); }
    void SetTimeout(uint32_t handle) { answers_.SetTimeoutHandle(handle); }

    // While held, replies wait until released (in order).
    void Hold(bool on);
    void Release();
    size_t HeldCount();
    // Programs are recorded but get no reply.
    std::atomic<bool> silent{false};

    // The handles of each program answered (or held), in order.
    std::vector<std::vector<uint32_t>> Programs() const { return answers_.Programs(); }
    size_t ProgramCount() const { return Programs().size(); }
    bool WaitForPrograms(size_t count) const;
    TreeAnswers& Answers() { return answers_; }

    // The hook every statement of a program runs through.
    PICType* Answer(uint32_t handle, uint32_t method, PICType* argument);

private:
    void OnSend(const VSIN_Message& message);

    FakePasser& fake_;
    TreeAnswers answers_;
    mutable CriticalSectionDR lock_;
    std::map<uint32_t, ValueMaker> values_;
    bool holding_ = false;
    std::deque<VSIN_Message> held_;
};

} // namespace clienttest
