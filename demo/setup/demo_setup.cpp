// demo_setup sql <connection> <file>...: runs each SQL file, whole, on the database.
// demo_setup device-tree <file>: writes the demo device's object tree: a data recorder
// and an event recorder, each with its log.
#include <com.h>
#include <suite.h>

#include <ado.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "kyr/objects/ObjectTreeFile.h"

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

int WriteDeviceTree(const char* file)
{
    ObjList tree;
    auto* root = new ManagerObj(2, 2000, 0, QOString("Feature Manager"));
    root->setups = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{0x10, 0x11});
    tree.Insert(2, root);
    auto* data = new ModuleObj(0x10, 500, 2, QOString("Data Recorder"));
    data->outputs = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{0x40});
    tree.Insert(0x10, data);
    auto* dataLog = new LogRegisterObj(0x40, 30, 0x10, QOString("Data Log"));
    dataLog->depth = 4;
    dataLog->rollover = 1000;
    dataLog->position = 20;
    tree.Insert(0x40, dataLog);
    auto* events = new ModuleObj(0x11, 501, 2, QOString("Event Recorder"));
    events->outputs = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{0x41});
    tree.Insert(0x11, events);
    auto* eventLog = new EventLogRegisterObj(0x41, 31, 0x11, QOString("Event Log"));
    eventLog->depth = 4;
    eventLog->rollover = 1000;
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

} // namespace

int main(int argc, char** argv)
{
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    RegisterSuiteComponents();
    int status = 2;
    if (argc >= 4 && std::strcmp(argv[1], "sql") == 0) {
        status = RunSql(argv[2], std::vector<const char*>(argv + 3, argv + argc));
    } else if (argc == 3 && std::strcmp(argv[1], "device-tree") == 0) {
        try {
            status = WriteDeviceTree(argv[2]);
        } catch (const _com_error& e) {
            std::fprintf(stderr, "demo_setup: %s\n", static_cast<const char*>(e.Description()));
            status = 1;
        }
    }
    CoUninitialize();
    if (status != 2) {
        return status;
    }
    std::fputs("usage: demo_setup sql <connection> <file>... | demo_setup device-tree <file>\n", stderr);
    return 2;
}
