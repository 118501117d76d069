// Object trees for the node tests, one object a call: registers, modules and
// managers with the fields the node layer reads.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"

namespace nodestest
{

// Files the object under its own handle and points it back at the tree. The tree must therefore
// stay at one address while its objects are in use.
template <class T>
T* Add(ObjList& tree, T* object)
{
    object->objectList = &tree;
    tree.Insert(object->handle, object);
    return object;
}

// Gives the register one security level entry, so code that reads the levels finds a non-null
// object.
inline RegisterObj* Reg(ObjList& tree, uint32_t handle, uint32_t parent, const char* name, const char* value)
{
    auto* reg = Add(tree, new RegisterObj(handle, 20, parent, QOString(name), QOString(value)));
    reg->securityLevels = std::make_unique<SecurityLevels>();
    reg->securityLevels->Set(128, 3);
    return reg;
}

// Setups and outputs are lists of handles, not pointers, so they may name registers that are added
// later. The inputs are empty but allocated, and so are the outputs when none are given.
inline ModuleObj* Module(ObjList& tree, uint32_t handle, uint32_t parent, const char* name,
                         std::vector<uint32_t> setups, std::vector<uint32_t> outputs = {})
{
    auto* module = Add(tree, new ModuleObj(handle, 500, parent, QOString(name)));
    module->setups = std::make_unique<std::vector<uint32_t>>(std::move(setups));
    module->outputs = std::make_unique<std::vector<uint32_t>>(std::move(outputs));
    module->inputs = std::make_unique<std::vector<CompleteObjectHandle>>();
    module->state = true;
    return module;
}

// For a manager, setups holds the handles of the objects below it; counter is stored as the
// aggregate setup counter.
inline ManagerObj* Manager(ObjList& tree, uint32_t handle, uint32_t parent, const char* name,
                           std::vector<uint32_t> setups, uint32_t counter)
{
    auto* manager = Add(tree, new ManagerObj(handle, 2000, parent, QOString(name)));
    manager->setups = std::make_unique<std::vector<uint32_t>>(std::move(setups));
    manager->aggregateSetupCounter = counter;
    manager->managedClass = 501;
    return manager;
}

// A meter: feature manager 2 over manager 9; factory module 3 with two registers;
// module 10 below 9 with setup 20 and output 22.
inline std::unique_ptr<ObjList> MeterTree()
{
    // The tree is on the heap so that the back pointers set by Add stay valid when it is returned.
    // Each handle in a list must match an object added below, and that object's parent must name
    // the lister: module 10 lists 20 and 22, and both have parent 10.
    auto tree = std::make_unique<ObjList>();
    Manager(*tree, 2, 0, "Feature Manager", {9}, 1);
    Module(*tree, 3, 2, "Factory", {30, 31});
    Reg(*tree, 30, 3, "Factory 30", "300");
    Reg(*tree, 31, 3, "Factory 31", "310");
    Manager(*tree, 9, 2, "Power Meter Manager", {10}, 5);
    Module(*tree, 10, 9, "Power Meter", {20}, {22});
    Reg(*tree, 20, 10, "Volts Mode", "4");
    Reg(*tree, 22, 10, "Vln a", "230");
    return tree;
}

} // namespace nodestest
