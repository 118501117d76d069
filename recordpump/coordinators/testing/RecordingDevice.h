// The simulated device of the download tests, as an object-tree file for simnode: a
// recorder of one register with its data log and status, and an event log controller
// with its event log; factory setups are texts, which the device does not count up, so
// the tree's change check holds, and both modules have depth setups.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "kyr/objects/ObjectTreeFile.h"

namespace recordingdevice
{

constexpr uint32_t kRecorders = 0x10;
constexpr uint32_t kControllers = 0x11;
constexpr uint32_t kRecorder = 0x100;
constexpr uint32_t kController = 0x120;
constexpr uint32_t kLog = 0x200;
constexpr uint32_t kStatus = 0x201;
constexpr uint32_t kEventLog = 0x220;
constexpr uint32_t kMeter = 0x140;
constexpr uint32_t kSource = 0x400;
constexpr uint32_t kRecorderDepth = 0x110;
constexpr uint32_t kRecorderMode = 0x111;
constexpr uint32_t kControllerDepth = 0x130;

inline ManagerObj* AddManager(ObjList& tree, uint32_t handle, uint32_t parent, std::vector<uint32_t> modules,
                              uint32_t managedClass)
{
    auto* manager = new ManagerObj(handle, 2000, parent, QOString("Manager"));
    manager->setups = std::make_unique<std::vector<uint32_t>>(std::move(modules));
    manager->setupCount = 1;
    manager->managedClass = managedClass;
    tree.Insert(handle, manager);
    return manager;
}

inline void AddRegister(ObjList& tree, uint32_t handle, uint32_t parent, const char* name, const char* value)
{
    tree.Insert(handle, new RegisterObj(handle, 20, parent, QOString(name), QOString(value)));
}

// A log that holds its depth's records before the position and wraps far away.
template <class Log>
void AddLog(ObjList& tree, Log* log, uint32_t depth, uint32_t position)
{
    log->depth = depth;
    log->rollover = 100000;
    log->position = position;
    tree.Insert(log->handle, log);
}

// What the device's logs hold at its start: records before the position (the data log
// holds number n at position n), and the recorder's and controller's depth setups.
struct Logs
{
    uint32_t records = 5;
    uint32_t recordPosition = 10;
    uint32_t events = 3;
    uint32_t eventPosition = 7;
    const char* depth = "500";
};

inline void WriteTree(const std::string& file, const Logs& logs = {})
{
    ObjList tree;
    AddManager(tree, 2, 0, {kRecorders, kControllers}, 2000);
    AddManager(tree, kRecorders, 2, {kRecorder}, 516);
    AddManager(tree, kControllers, 2, {kController}, 522);
    auto* factory = new ModuleObj(3, 500, 2, QOString("Factory"));
    factory->setups = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{0x30, 0x31, 0x32, 0x33});
    tree.Insert(3, factory);
    for (const uint32_t handle : *factory->setups) {
        // Texts, which the device does not count up: the tree's check compares them.
        AddRegister(tree, handle, 3, "Factory Setup", "\"SIM-7650\"");
    }

    auto* recorder = new ModuleObj(kRecorder, 516, kRecorders, QOString("Data Recorder"));
    recorder->setupCount = 1;
    // Its depth and its mode; the depth counts up with the device's other numbers.
    recorder->setups = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{kRecorderDepth, kRecorderMode});
    AddRegister(tree, kRecorderDepth, kRecorder, "Depth", logs.depth);
    AddRegister(tree, kRecorderMode, kRecorder, "Mode", "\"circular\"");
    // One source; the last three inputs are the recorder's own.
    recorder->inputs = std::make_unique<std::vector<CompleteObjectHandle>>(
        std::vector<CompleteObjectHandle>{{kSource, QOString()}, {0, QOString()}, {0, QOString()}, {0, QOString()}});
    recorder->outputs = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{kLog, kStatus});
    tree.Insert(kRecorder, recorder);
    AddLog(tree, new LogRegisterObj(kLog, 30, kRecorder, QOString("Data Log")), logs.records, logs.recordPosition);
    tree.Insert(kStatus, new BoolObj(kStatus, 21, kRecorder, QOString("Status")));
    // The recorded value belongs to a module of its own, as a meter's reading does.
    auto* meter = new ModuleObj(kMeter, 500, 2, QOString("Power Meter"));
    meter->outputs = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{kSource});
    tree.Insert(kMeter, meter);
    AddRegister(tree, kSource, kMeter, "Volts", "1");

    auto* controller = new ModuleObj(kController, 522, kControllers, QOString("Event Log Controller"));
    controller->setupCount = 1;
    controller->setups = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{kControllerDepth, kEventLog});
    AddRegister(tree, kControllerDepth, kController, "Depth", logs.depth);
    tree.Insert(kController, controller);
    AddLog(tree, new EventLogRegisterObj(kEventLog, 31, kController, QOString("Event Log")), logs.events,
           logs.eventPosition);

    std::ofstream out(file);
    SaveObjectTree(tree, out);
}

} // namespace recordingdevice
