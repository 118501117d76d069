// demo_setup sql <connection> <file>...: runs each SQL file, whole, on the database.
// demo_setup settings: whether $QEL_INSTALL_DIR/installation.xml parses; else its reason
// and line on standard error, and exit code 1.
// demo_setup device-tree <file>: writes the demo device's object tree: a data recorder
// with its log and an event log controller with its event log.
// demo_setup seal <module>: the stored form of the password on standard input (one
// line), sealed under the installation's password key with the module text.
#include <com.h>
#include <suite.h>

#include <ado.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "kyr/objects/ObjectTreeFile.h"
#include "suite/PasswordProtection.h"

namespace
{

int RunSql(const char* connection, const std::vector<const char*>& files)
{
    try {
        _ConnectionPtr database;
        if (FAILED(database.CreateInstance(CLSID_Connection))) {
            std::fputs("demo_setup: no database connection\n", stderr);
            return 1;
        }
        database->Open(connection, "", "", adConnectUnspecified);
        for (const char* file : files) {
            std::ifstream in(file, std::ios::binary);
            if (!in) {
                std::fprintf(stderr, "demo_setup: cannot read %s\n", file);
                return 1;
            }
            std::ostringstream text;
            text << in.rdbuf();
            database->Execute(text.str().c_str(), nullptr, adCmdText);
        }
        database->Close();
        return 0;
    } catch (const _com_error& e) {
        // The connection text may hold credentials: only the error is told.
        std::fprintf(stderr, "demo_setup: %s\n", static_cast<const char*>(e.Description()));
        return 1;
    }
}

void AddRegister(ObjList& tree, uint32_t handle, uint32_t parent, const char* name, const char* value)
{
    tree.Insert(handle, new RegisterObj(handle, 20, parent, QOString(name), QOString(value)));
}

ManagerObj* AddManager(ObjList& tree, uint32_t handle, uint32_t parent, std::vector<uint32_t> modules,
                       uint32_t managedClass)
{
    auto* manager = new ManagerObj(handle, 2000, parent, QOString("Manager"));
    manager->setups = std::make_unique<std::vector<uint32_t>>(std::move(modules));
    manager->setupCount = 1;
    manager->managedClass = managedClass;
    tree.Insert(handle, manager);
    return manager;
}

// What the server's downloads read of a device: the factory module's texts, a data
// recorder with its depth, source, log and status, and an event log controller with
// its depth and event log.
int WriteDeviceTree(const char* file)
{
    ObjList tree;
    AddManager(tree, 2, 0, {0x10, 0x11}, 2000);
    AddManager(tree, 0x10, 2, {0x100}, 516);
    AddManager(tree, 0x11, 2, {0x120}, 522);
    auto* factory = new ModuleObj(3, 500, 2, QOString("Factory"));
    factory->setups = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{0x30, 0x31, 0x32, 0x33});
    tree.Insert(3, factory);
    AddRegister(tree, 0x30, 3, "Device Type", "\"SIM-7650\"");
    AddRegister(tree, 0x31, 3, "Compliance", "\"KYR_COMPLIANT\"");
    AddRegister(tree, 0x32, 3, "Revision", "\"1.0.0\"");
    AddRegister(tree, 0x33, 3, "Serial Number", "\"DEMO-0001\"");

    auto* meter = new ModuleObj(0x140, 500, 2, QOString("Power Meter"));
    meter->outputs = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{0x400});
    tree.Insert(0x140, meter);
    AddRegister(tree, 0x400, 0x140, "Volts", "1");

    auto* recorder = new ModuleObj(0x100, 516, 0x10, QOString("Data Recorder"));
    recorder->setupCount = 1;
    recorder->setups = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{0x110, 0x111});
    AddRegister(tree, 0x110, 0x100, "Depth", "500");
    AddRegister(tree, 0x111, 0x100, "Mode", "\"circular\"");
    // One source; the last three inputs are the recorder's own.
    recorder->inputs = std::make_unique<std::vector<CompleteObjectHandle>>(
        std::vector<CompleteObjectHandle>{{0x400, QOString()}, {0, QOString()}, {0, QOString()}, {0, QOString()}});
    recorder->outputs = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{0x40, 0x42});
    tree.Insert(0x100, recorder);
    auto* dataLog = new LogRegisterObj(0x40, 30, 0x100, QOString("Data Log"));
    dataLog->depth = 4;
    dataLog->rollover = 100000;
    dataLog->position = 20;
    tree.Insert(0x40, dataLog);
    tree.Insert(0x42, new BoolObj(0x42, 21, 0x100, QOString("Status")));

    auto* controller = new ModuleObj(0x120, 522, 0x11, QOString("Event Log Controller"));
    controller->setupCount = 1;
    controller->setups = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{0x130, 0x41});
    AddRegister(tree, 0x130, 0x120, "Depth", "500");
    tree.Insert(0x120, controller);
    auto* eventLog = new EventLogRegisterObj(0x41, 31, 0x120, QOString("Event Log"));
    eventLog->depth = 4;
    eventLog->rollover = 100000;
    eventLog->position = 10;
    tree.Insert(0x41, eventLog);
    std::ofstream out(file);
    SaveObjectTree(tree, out);
    out.close();
    if (!out) {
        std::fprintf(stderr, "demo_setup: cannot write %s\n", file);
        return 1;
    }
    return 0;
}

// The password comes on standard input so that it never shows in a process list.
int Seal(const char* module)
{
    std::string plain;
    std::getline(std::cin, plain);
    try {
        const std::string key = Suite::ReadPasswordKey();
        if (key.empty()) {
            std::fputs("demo_setup: installation.xml names no password key file, or the file is empty\n", stderr);
            return 1;
        }
        std::printf("%s\n", Suite::EncryptPassword(key, module, plain).c_str());
        return 0;
    } catch (const _com_error& e) {
        std::fprintf(stderr, "demo_setup: %s\n", static_cast<const char*>(e.Description()));
        return 1;
    }
}

} // namespace

int main(int argc, char** argv)
{
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    RegisterSuiteComponents();
    int status = 2;
    if (argc >= 4 && std::strcmp(argv[1], "sql") == 0) {
        status = RunSql(argv[2], std::vector<const char*>(argv + 3, argv + argc));
    } else if (argc == 2 && std::strcmp(argv[1], "settings") == 0) {
        // The suite's settings refuse a file that does not parse, with its reason.
        try {
            ISettingsStorePtr store;
            if (FAILED(store.CreateInstance(CLSID_SettingsStore)) || !store) {
                throw _com_error(E_NOINTERFACE);
            }
            store->GetValue("product");
            status = 0;
        } catch (const _com_error& e) {
            // Standard error is this program's interface to whoever runs it.
            const char* dir = std::getenv("QEL_INSTALL_DIR");
            std::fprintf(stderr, "demo_setup: %s/%s\n", dir != nullptr ? dir : "",
                         static_cast<const char*>(e.Description()));
            status = 1;
        }
    } else if (argc == 3 && std::strcmp(argv[1], "device-tree") == 0) {
        try {
            status = WriteDeviceTree(argv[2]);
        } catch (const _com_error& e) {
            // Standard error is this program's interface to whoever runs it.
            std::fprintf(stderr, "demo_setup: %s\n", static_cast<const char*>(e.Description()));
            status = 1;
        }
    } else if (argc == 3 && std::strcmp(argv[1], "seal") == 0) {
        status = Seal(argv[2]);
    }
    CoUninitialize();
    if (status != 2) {
        return status;
    }
    std::fputs("usage: demo_setup sql <connection> <file>... | demo_setup settings | demo_setup device-tree <file> | "
               "demo_setup seal <module>\n",
               stderr);
    return 2;
}
