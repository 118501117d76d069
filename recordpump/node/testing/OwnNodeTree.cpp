/*
 * Builds a fixed tree in the constructor and takes it down in the destructor. Each entry is added
 * to the list first and then an object is adopted over it, because the object is constructed from
 * a handle and that list. The raw pointers kept as members point at objects the fixture holds, so
 * they are good only until UnregisterAll runs.
 */
#include "OwnNodeTree.h"

#include <memory>
#include <vector>

#include "kyr/base/ClassTables.h"
#include "kyr/objects/KYRReg.h"
#include "recordpump/node/KyrSubsystem.h"
#include "recordpump/node/RHKyrRegisterKinds.h"

namespace
{

class PeriodRegister : public RH_EnumeratedRegister
{
public:
    using RH_EnumeratedRegister::RH_EnumeratedRegister;
    std::vector<QOString> Enumerations() override { return {"Hourly", "Daily"}; }
};

// Handles({}) still allocates, so an entry without setups gets an empty list and not a null
// pointer.
std::unique_ptr<std::vector<uint32_t>> Handles(std::vector<uint32_t> handles)
{
    return std::make_unique<std::vector<uint32_t>>(std::move(handles));
}

} // namespace

uint32_t OwnNodeTree::ModuleClass()
{
    // The class comes from the first row of the table, so it follows the table's order.
    return ModuleLongNameIndex[0].classId;
}

OwnNodeTree::OwnNodeTree(const QOString& nodeName)
{
    // The list is installed before the entries below are added to it.
    InstallKyrSubsystemTree(tree_.List(), nodeName);
    auto* root = new ManagerObj(kRoot, ClassId::FeatureManager, kRoot, "Own Node");
    root->state = true;
    // These handles are listed before their own entries exist; both entries are added further
    // down.
    root->setups = Handles({kRegisterModule, kModules});
    tree_.AddEntry(root);
    root_ = &tree_.AddManager(kRoot);

    auto* modules = new ManagerObj(kModules, ClassId::FeatureManager, kRoot, "Test Modules");
    modules->managedClass = ModuleClass();
    modules->capacity = kCapacity;
    modules->state = true;
    modules->setups = Handles({});
    modules->securityLevels = std::make_unique<SecurityLevels>();
    modules->securityLevels->Set(1500, 48);
    modules->securityLevels->Set(1501, 48);
    tree_.AddEntry(modules);
    modules_ = new RecordingManager(KYRPtr<ManagerObj*>(kModules, tree_.List()));
    tree_.Adopt(modules_);

    auto* module = new ModuleObj(kRegisterModule, ClassId::FirstModule, kRoot, "Registers");
    module->state = true;
    module->setups = Handles({kEnumerated, kString, kNumeric, kBounded, kBoolean, kDatabase});
    tree_.AddEntry(module);
    registerModule_ = &tree_.AddModule(kRegisterModule);

    const TimedKyrObjListPtrWithSave& list = tree_.List();
    // The value is kept as text: strings carry their own quotes, numbers such as 7 do not.
    // "Hourly" is one of the names PeriodRegister lists.
    tree_.AddEntry(new RegisterObj(kEnumerated, ClassId::Register, kRegisterModule, "period", QOString("\"Hourly\"")));
    tree_.Adopt(new PeriodRegister(KYRPtr<RegisterObj*>(kEnumerated, list)));
    auto* text = new RegisterObj(kString, ClassId::Register, kRegisterModule, "dsn", QOString("\"pump\""));
    text->securityLevels = std::make_unique<SecurityLevels>();
    text->securityLevels->Set(22, 32);
    tree_.AddEntry(text);
    tree_.Adopt(new RH_StringRegister(KYRPtr<RegisterObj*>(kString, list), 32));
    tree_.AddEntry(new RegisterObj(kNumeric, ClassId::Register, kRegisterModule, "count", QOString("7")));
    tree_.Adopt(new RH_NumericVariableRegister(KYRPtr<RegisterObj*>(kNumeric, list), 32));
    tree_.AddEntry(new RegisterObj(kBounded, ClassId::Register, kRegisterModule, "limit", QOString("5")));
    tree_.Adopt(new RH_NumericBoundedRegister(KYRPtr<RegisterObj*>(kBounded, list)));
    tree_.AddEntry(new BoolObj(kBoolean, ClassId::Register, kRegisterModule, "switch"));
    tree_.Adopt(new RH_BooleanRegister(KYRPtr<BoolObj*>(kBoolean, list), 32));
    tree_.AddEntry(new RegisterObj(kDatabase, ClassId::Register, kRegisterModule, "db"));
    tree_.Adopt(new RH_DatabaseRegister(KYRPtr<RegisterObj*>(kDatabase, list)));
}

OwnNodeTree::~OwnNodeTree()
{
    // Has to come first: UnregisterAll drops the fixture's reference, after which modules_ may no
    // longer point at a live object.
    modules_->DestroyRegisters();
    // The fixture's destructor would do this too, but only after this body, when the tree below
    // has already been replaced. Called here, the objects unregister while their own tree is still
    // installed.
    tree_.UnregisterAll();
    InstallKyrSubsystemTree(TimedKyrObjListPtrWithSave(nullptr), "");
}
