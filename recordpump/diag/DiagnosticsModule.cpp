/*
 * Gives the diagnostics module its three output registers and the process its "diagmod" console
 * group. CreateOutputs makes the registers for a new module, while CheckOutputs verifies those of
 * an existing one and adds two to an old configuration; both end in BindOutputs, which attaches
 * the register objects by position. Constructing the manager also creates the diagnostic tables
 * and the console group, so both exist once a manager does.
 */
#include "recordpump/diag/DiagnosticsModule.h"

#include <memory>
#include <mutex>

#include "kyr/base/ClassTables.h"
#include "kyr/objects/KYRReg.h"
#include "recordpump/diag/DBRegister.h"
#include "recordpump/diag/DiagTables.h"
#include "recordpump/node/ConfigRevision.h"
#include "recordpump/node/ModuleHelpers.h"

namespace
{
// The offset is added to the module's handle to give the register's handle; the label goes into
// its object name.
struct Output
{
    uint32_t offset;
    uint32_t classId;
    uint16_t label;
};

// The order matters: BindOutputs takes the first as the query register, the second as the cache
// efficiency and the third as the cache capacity. A module with handle 4096 gets registers 4112,
// 4128 and 4144.
constexpr Output kOutputs[] = {{16, 45, 19}, {32, 25, 20}, {48, 25, 21}};

struct DiagMod
{
    std::mutex diagmodLock;
    QODiagnosticExt* group = nullptr;
};

DiagMod& TheDiagMod()
{
    static DiagMod* const diagmod = new DiagMod;
    return *diagmod;
}

bool DiagModCommand(DiagCommand& command)
{
    // The group's lock is already released when Execute runs, so an option may call IsWatchLoadOn
    // without blocking on it.
    return DiagModDiagnostics().Execute(command);
}
} // namespace

RH_DiagnosticsModule::RH_DiagnosticsModule(const KYRPtr<ModuleObj*>& entry) : RH_KYRModule(entry)
{
}

RH_DiagnosticsModule::~RH_DiagnosticsModule() = default;

void RH_DiagnosticsModule::CheckSetups()
{
    const auto entry = ModulePointer().Guard();
    if (entry->setups && !entry->setups->empty()) {
        throw QOXmsg("Diagnostic Module should not have setup registers");
    }
}

// Accepts exactly three outputs, or a single one in a tree no newer than 1.4Beta1. None or two are
// refused at any revision.
void RH_DiagnosticsModule::CheckOutputs()
{
    size_t count = 0;
    {
        // The count is copied out so that the guard is not held while registers are added below.
        const auto entry = ModulePointer().Guard();
        count = entry->outputs ? entry->outputs->size() : 0;
    }
    const bool old = count == 1 && TreeRevisionOrdinal(*this) <= CheckConfigRevision("1.4Beta1");
    if (count < (old ? 1u : 3u)) {
        throw QOXmsg("Diagnostic Module outputs missing");
    }
    if (count > 3) {
        throw QOXmsg("Diagnostic Module has too many outputs");
    }
    const uint32_t handle = Handle();
    const auto number = static_cast<uint16_t>(ModuleNumber(handle));
    if (count < 3) {
        // Reached only with the single output of an old tree, so it starts at 1 and adds the
        // second and third; the 2 noted afterwards is the number of registers added.
        for (size_t i = 1; i < 3; ++i) {
            const Output& output = kOutputs[i];
            AddOutputRegister(new RegisterObj(handle + output.offset, output.classId, handle,
                                              ObjectNameFor(kClass, number, output.label)));
        }
        NoteSetupChange(2);
    }
    // Read again after the additions, so that the list includes the two new handles.
    std::vector<uint32_t> handles;
    {
        const auto entry = ModulePointer().Guard();
        handles = *entry->outputs;
    }
    BindOutputs(handles);
}

// Checks all three entries before registering any, so an invalid configuration raises with nothing
// bound. The first entry must also have the query register's class.
void RH_DiagnosticsModule::BindOutputs(const std::vector<uint32_t>& handles)
{
    const auto list = ObjectPointer().List();
    {
        // The list's lock ends with this block, before the registers are constructed from the same
        // list.
        const GuardedKYRObjListPtr guard = list.Lock();
        for (size_t i = 0; i < 3; ++i) {
            const KYRObj* entry = i < handles.size() ? guard->Find(handles[i]) : nullptr;
            if (!entry || (i == 0 && entry->classId != kOutputs[0].classId)) {
                throw QOXmsg("Invalid Configuration");
            }
        }
    }
    RegisterObserved(new RH_DiagMod::DBRegister(KYRPtr<RegisterObj*>(handles[0], list)), nullptr);
    RegisterObserved(new RH_DiagMod::SQLCacheEfficiency(KYRPtr<RegisterObj*>(handles[1], list), kWriteLevel), nullptr);
    RegisterObserved(new RH_DiagMod::SQLCacheCapacity(KYRPtr<RegisterObj*>(handles[2], list), kWriteLevel), nullptr);
}

// Collects the handles in the order of the table above, which is the order BindOutputs expects.
void RH_DiagnosticsModule::CreateOutputs()
{
    const uint32_t handle = Handle();
    const auto number = static_cast<uint16_t>(ModuleNumber(handle));
    std::vector<uint32_t> handles;
    for (const Output& output : kOutputs) {
        AddOutputRegister(new RegisterObj(handle + output.offset, output.classId, handle,
                                          ObjectNameFor(kClass, number, output.label)));
        handles.push_back(handle + output.offset);
    }
    BindOutputs(handles);
}

RH_DiagnosticsManager::RH_DiagnosticsManager(const KYRPtr<ManagerObj*>& entry)
    : RH_GenericKYRManager<RH_DiagnosticsModule>(entry)
{
    RH_DiagMod::CreateDiagTables();
    // Called for its side effect: the first call creates the group, so the console command is
    // there before anything asks for it.
    DiagModDiagnostics();
}

RH_DiagnosticsManager::~RH_DiagnosticsManager() = default;

RH_KYRManager* MakeDiagnosticsManager(const KYRPtr<ManagerObj*>& entry)
{
    return new RH_DiagnosticsManager(entry);
}

// Creation happens under the lock, so simultaneous first calls get the same group.
QODiagnosticExt& DiagModDiagnostics()
{
    DiagMod& diagmod = TheDiagMod();
    const std::lock_guard hold(diagmod.diagmodLock);
    if (!diagmod.group) {
        // Lives as long as the process: the console may still hold it.
        diagmod.group = new QODiagnosticExt("diagmod", DiagModCommand);
        // IsWatchLoadOn looks the option up by this name and casts it to this type; change them
        // together.
        diagmod.group->AddOption("watch_load", std::make_shared<BooleanDiagnosticOption>("watch load calcs"));
    }
    return *diagmod.group;
}

// Does not create the group: before the first DiagModDiagnostics call the answer is false. A
// missing option or one of another type also gives false.
bool IsWatchLoadOn()
{
    DiagMod& diagmod = TheDiagMod();
    const std::lock_guard hold(diagmod.diagmodLock);
    if (!diagmod.group) {
        return false;
    }
    auto option = std::dynamic_pointer_cast<BooleanDiagnosticOption>(diagmod.group->FindOption("watch_load"));
    return option && option->IsOn();
}
