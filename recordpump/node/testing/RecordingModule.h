// A module class of the server's node whose hooks record their calls and can be told
// to raise; it makes one string setup register that it observes.
#pragma once

#include <string>
#include <vector>

#include "recordpump/node/RHKyrModule.h"
#include "recordpump/node/RHKyrRegisterKinds.h"

class RecordingModule : public RH_KYRModule
{
public:
    // Offset of the setup register from the module's handle.
    static constexpr uint32_t SetupOffset = 1;
    static constexpr uint32_t OutputOffset = 2;

    explicit RecordingModule(const KYRPtr<ModuleObj*>& entry);
    ~RecordingModule() override;

    void InputAdded(const CompleteObjectHandle& input) override;
    void InputRemoved(const CompleteObjectHandle& input) override;
    void GoingOffLine() override;
    void GoingOnLine() override;
    void CreateSetups() override;
    void CreateOutputs() override;
    void CheckSetups() override;
    void Refresh() override;

    // What every module of the class does when refreshed: "" nothing, else the kind of
    // error it raises ("com", "qoxmsg", "se", "other"), per handle.
    static std::vector<std::pair<uint32_t, std::string>>& RefreshFailures();
    static std::vector<std::string>& Calls();

private:
    void Note(const std::string& call);
    void MakeRegisters(bool existing);
};

using RecordingManager = RH_GenericKYRManager<RecordingModule>;
