/*
 * Presents fixed identification texts as read-only registers under one module. The manager's
 * constructor stores the device type in a process-wide text, and CreateRegisters then builds the
 * module, whose CreateSetups quotes that text. For a loaded tree CheckSetups renews what depends
 * on the tree's age or the installed version before making the register objects. Receive turns
 * down attempts to change a value.
 */
#include "FactoryModule.h"

#include <com.h>
#include <suite/SystemInformation.h>

#include <mutex>

#include "ConfigRevision.h"
#include "ModuleHelpers.h"
#include "RHKyrRegisterKinds.h"
#include "kyr/base/ClassTables.h"
#include "kyr/base/ObjectNumbers.h"

namespace
{

constexpr uint32_t kClass = 527;

// The lock covers the text, which a manager's constructor writes and FactoryDeviceType copies.
struct DeviceType
{
    std::mutex lock;
    QOString text;
};

DeviceType& TheDeviceType()
{
    // Never deleted, so the text and its lock stay usable while static objects are destroyed at
    // exit.
    static DeviceType* const type = new DeviceType;
    return *type;
}

// Position in the setup list to label index.
constexpr uint16_t kLabels[] = {0, 1, 0, 4, 5};

} // namespace

QOString FactoryDeviceType()
{
    DeviceType& type = TheDeviceType();
    const std::lock_guard<std::mutex> hold(type.lock);
    return type.text;
}

// Asks a COM component for the two parts, each in its own try so that losing one keeps the other.
// Version 5.1 and build 20 give "5.1:20" with the quotes; with neither part the text is ":" in
// quotes.
QOString FactoryVersionText()
{
    QOString version;
    QOString build;
    try {
        ISystemInformationPtr information;
        // Creation also fails on a thread where COM is not initialised; both parts then stay
        // empty.
        if (SUCCEEDED(information.CreateInstance(CLSID_SystemInformation))) {
            try {
                version = QOString(information->GetVersion().str());
            } catch (...) {
                // A part the component cannot give stays empty in the text.
            }
            try {
                build = QOString(information->GetBuild().str());
            } catch (...) {
                // As the version.
            }
        }
    } catch (...) {
        // Without the component both parts are empty: the register still answers.
    }
    QOString text = version;
    text += ":";
    text += build;
    return QuotedText(text);
}

RH_FactoryModule::RH_FactoryModule(const KYRPtr<ModuleObj*>& entry) : RH_KYRModule(entry)
{
}

RH_FactoryModule::~RH_FactoryModule() = default;

// Registers are made at read level and observed by this module, so that an attempted update
// reaches Receive.
void RH_FactoryModule::MakeRegister(uint32_t handle)
{
    RegisterObserved(new RH_StringRegister(KYRPtr<RegisterObj*>(handle, ObjectPointer().List()), kReadLevel), this);
}

void RH_FactoryModule::CreateSetups()
{
    const uint32_t h = Handle();
    const QOString values[] = {QuotedText(FactoryDeviceType()), QOString("\"KYR_COMPLIANT\""), QOString(),
                               FactoryVersionText(), QOString("\"n/a\"")};
    // Handles follow the position, not the number of registers made. For the module at 3 they are
    // 4, 5, 7 and 8; position 2 stores 0 and leaves 6 unused.
    for (uint32_t position = 0; position < 5; ++position) {
        if (position == 2) {
            ModulePointer().Guard()->setups->push_back(0);
            continue;
        }
        const uint32_t handle = h + 1 + position;
        // The entry goes into the tree first because MakeRegister looks it up by handle.
        AddSetupRegister(new RegisterObj(handle, ClassId::String_Register, h,
                                         ObjectNameFor(kClass, 1, kLabels[position]), values[position]));
        MakeRegister(handle);
    }
}

void RH_FactoryModule::CreateOutputs()
{
    ModulePointer().Guard()->outputs->push_back(0);
}

void RH_FactoryModule::CheckSetups()
{
    // The handles are copied so that the module's guard is released before each register's entry
    // is guarded.
    std::vector<uint32_t> setups;
    {
        const auto entry = ModulePointer().Guard();
        if (!entry->setups || entry->setups->size() != 5) {
            throw QOXmsg("Invalid Configuration");
        }
        setups = *entry->setups;
    }
    const bool old = TreeBefore(*this, "1.4Alpha2");
    const bool before50 = TreeBefore(*this, "5.0");
    for (uint32_t position = 0; position < 5; ++position) {
        const uint32_t handle = setups[position];
        // An empty slot, such as the one CreateSetups leaves at position 2, has nothing to check.
        if (handle == 0) {
            continue;
        }
        const KYRPtr<RegisterObj*> pointer(handle, ObjectPointer().List());
        uint32_t changes = 0;
        {
            const auto entry = pointer.Guard();
            if (entry.Get() == nullptr) {
                throw QOXmsg("Invalid Configuration");
            }
            if (old) {
                entry->SetName(ObjectNameFor(kClass, 1, kLabels[position]));
                ++changes;
            }
            // The version is read afresh at every check, since the installation may have changed
            // since the tree was saved. A change is counted only when the text differs, so an
            // unchanged installation does not mark the tree as altered.
            if (position == 3) {
                const QOString version = FactoryVersionText();
                if (!entry->valueText || *entry->valueText != version) {
                    ++changes;
                }
                entry->valueText = std::make_unique<QOString>(version);
            }
            // Trees before 5.0 take the device type given to the current manager in place of the
            // stored one.
            if (position == 0 && before50) {
                entry->valueText = std::make_unique<QOString>(QuotedText(FactoryDeviceType()));
            }
        }
        // Reported after the entry's guard has been released.
        if (changes != 0) {
            NoteSetupChange(changes);
        }
        MakeRegister(handle);
    }
}

void RH_FactoryModule::Receive(PTModel*, PTModel::Message* message)
{
    // Throwing from the attempt message is how the write is refused.
    if (message->Name() == RH_KYRRegister::TryValueUpdate::kName) {
        throw HYP_KYR::Xmsg(3, QOString("Cannot change constant"));
    }
}

RH_FactoryManager::RH_FactoryManager(const KYRPtr<ManagerObj*>& entry, const QOString& deviceType)
    : RH_GenericKYRManager<RH_FactoryModule>(entry)
{
    // Stored at construction, before any module of this manager is created or checked and quotes
    // it.
    DeviceType& type = TheDeviceType();
    const std::lock_guard<std::mutex> hold(type.lock);
    type.text = deviceType;
}

RH_FactoryManager::~RH_FactoryManager() = default;

uint32_t RH_FactoryManager::DefaultSecurityLevel(uint32_t method)
{
    // Creating and destroying modules get level 1 here; all other methods keep the base class's
    // level.
    if (method == Method::Manager_create_module || method == Method::Manager_destroy_module) {
        return 1;
    }
    return RH_KYRModuleBase::DefaultSecurityLevel(method);
}

void RH_FactoryManager::CreateRegisters()
{
    const uint32_t parent = Handle();
    // The module's handle is always 3, so this must run only once for a tree.
    auto* entry = new ModuleObj(3, kClass, parent, ModuleClassLongName(kClass, 1));
    entry->state = true;
    // CreateSetups and CreateOutputs append to these lists without testing for null, so they must
    // exist before CreateRegisters is called.
    entry->inputs = std::make_unique<std::vector<CompleteObjectHandle>>();
    entry->outputs = std::make_unique<std::vector<uint32_t>>();
    entry->setups = std::make_unique<std::vector<uint32_t>>();
    AddSetupRegister(entry);
    const HypKyrReference module = CountedObject(new RH_FactoryModule(KYRPtr<ModuleObj*>(3, ObjectPointer().List())));
    // The registers are made before the module is registered, so it is not published half built.
    dynamic_cast<RH_KYRModuleBase&>(*module).CreateRegisters();
    RegisterHypKyr(module);
}
