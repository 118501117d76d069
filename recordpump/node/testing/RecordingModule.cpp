/*
 * Writes each hook call into one static list shared by all modules of the class, and raises the
 * error that a second static list names for a module's handle. CreateSetups and CheckSetups both
 * end in MakeRegisters, which differs only in whether the register's entry must be made first.
 * Both lists outlast the modules, so a test has to clear what an earlier one left.
 */
#include "RecordingModule.h"

#include <string>

#include "com/comerror.h"
#include "tools/utils/StructuredException.h"

namespace
{

HypKyrReference Counted(HYP_KYR* object)
{
    HypKyrReference reference;
    ReferenceCount<HYP_KYR>::Create(reference, object);
    return reference;
}

} // namespace

RecordingModule::RecordingModule(const KYRPtr<ModuleObj*>& entry) : RH_KYRModule(entry)
{
}

RecordingModule::~RecordingModule() = default;

std::vector<std::pair<uint32_t, std::string>>& RecordingModule::RefreshFailures()
{
    static std::vector<std::pair<uint32_t, std::string>> failures;
    return failures;
}

std::vector<std::string>& RecordingModule::Calls()
{
    static std::vector<std::string> calls;
    return calls;
}

void RecordingModule::Note(const std::string& call)
{
    // The module's handle comes last and in decimal: input 5 added to module 0x201 reads "added 5
    // 513".
    Calls().push_back(call + " " + std::to_string(ObjectPointer().Handle()));
}

void RecordingModule::InputAdded(const CompleteObjectHandle& input)
{
    Note("added " + std::to_string(input.handle));
}

void RecordingModule::InputRemoved(const CompleteObjectHandle& input)
{
    Note("removed " + std::to_string(input.handle));
}

void RecordingModule::GoingOffLine()
{
    Note("off");
}

void RecordingModule::GoingOnLine()
{
    Note("on");
}

void RecordingModule::MakeRegisters(bool existing)
{
    const uint32_t handle = ObjectPointer().Handle();
    // When setups are only checked, the entry is already in the tree; adding it again would
    // duplicate it. The register object is needed in both cases.
    if (!existing) {
        AddSetupRegister(new RegisterObj(handle + SetupOffset, 20, handle, "setup", QOString("\"x\"")));
    }
    auto* setup = new RH_StringRegister(KYRPtr<RegisterObj*>(handle + SetupOffset, ObjectPointer().List()), 32);
    // The module becomes a view before the register is registered, so it is already observing once
    // others can find the register by handle.
    setup->AddView(this);
    RegisterHypKyr(Counted(setup));
}

void RecordingModule::CreateSetups()
{
    Note("create setups");
    MakeRegisters(false);
}

void RecordingModule::CreateOutputs()
{
    Note("create outputs");
    const uint32_t handle = ObjectPointer().Handle();
    AddOutputRegister(new RegisterObj(handle + OutputOffset, 20, handle, "output"));
}

void RecordingModule::CheckSetups()
{
    Note("check setups");
    MakeRegisters(true);
}

void RecordingModule::Refresh()
{
    const uint32_t handle = ObjectPointer().Handle();
    // Noted before the search, so a refresh that raises is still in the list.
    Note("refresh");
    // The first row with this module's handle decides what is thrown; later rows for it are not
    // reached. Without a row the refresh returns normally.
    for (const auto& [failing, kind] : RefreshFailures()) {
        if (failing != handle) {
            continue;
        }
        if (kind == "com") {
            throw _com_error(E_FAIL, "com failure");
        }
        if (kind == "qoxmsg") {
            throw QOXmsg("refresh failure");
        }
        if (kind == "se") {
            throw se_error(0xC0000005, "access violation");
        }
        throw 7;
    }
}
