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

template <class T>
T* Add(ObjList& tree, T* object)
{
    object->objectList = &tree;
    tree.Insert(object->handle, object);
    return object;
}

inline RegisterObj* Reg(ObjList& tree, uint32_t handle, uint32_t parent, const char* name, const char* value)
{
    auto* reg = Add(tree, new RegisterObj(handle, 20, parent, QOString(name), QOString(value)));
    reg->securityLevels = std::make_unique<SecurityLevels>();
    reg->securityLevels->Set(128, 3);
    return reg;
}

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

inline ManagerObj* Manager(ObjList& tree, uint32_t handle, uint32_t parent, const char* name,
                           std::vector<uint32_t> setups, uint32_t counter)
{
    auto* manager = Add(tree, new ManagerObj(handle, 2000, parent, QOString(name)));
    manager->setups = std::make_unique<std::vector<uint32_t>>(std::move(setups));
    manager->aggregateSetupCounter = counter;
    manager->managedClass = 501;
    return manager;
}

} // namespace nodestest
