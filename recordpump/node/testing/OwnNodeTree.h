// The tests' small own tree, installed as the object subsystem's tree while it lives:
// a manager of managers at 2 holding a manager of recording modules at 0x200
// (capacity 3) and a module at 0x100 with one register of every kind. The module
// manager and the string register carry security tables.
#pragma once

#include <cstdint>

#include "OwnTreeFixture.h"
#include "RecordingModule.h"
#include "tools/utils/QOString.h"

class OwnNodeTree
{
public:
    static constexpr uint32_t kRoot = 2;
    static constexpr uint32_t kModules = 0x200;
    static constexpr uint32_t kCapacity = 3;
    static constexpr uint32_t kRegisterModule = 0x100;
    static constexpr uint32_t kEnumerated = 0x101;
    static constexpr uint32_t kString = 0x102;
    static constexpr uint32_t kNumeric = 0x103;
    static constexpr uint32_t kBounded = 0x104;
    static constexpr uint32_t kBoolean = 0x105;
    static constexpr uint32_t kDatabase = 0x106;

    explicit OwnNodeTree(const QOString& nodeName = "SERVER.NODE");
    ~OwnNodeTree();
    OwnNodeTree(const OwnNodeTree&) = delete;
    OwnNodeTree& operator=(const OwnNodeTree&) = delete;

    OwnTreeFixture& Tree() { return tree_; }
    TestManager& Root() { return *root_; }
    RecordingManager& Modules() { return *modules_; }
    TestModule& RegisterModule() { return *registerModule_; }
    // The module class the manager at 0x200 makes.
    static uint32_t ModuleClass();

private:
    OwnTreeFixture tree_;
    TestManager* root_ = nullptr;
    RecordingManager* modules_ = nullptr;
    TestModule* registerModule_ = nullptr;
};
