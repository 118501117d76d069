// "LogAcquisitionControl.xml" as read: entries keyed by device-type and device-name
// patterns, their resolution against the network's devices into per-node tables, and
// the time-of-use schedules that switch them.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "network/NOMRecords.h"
#include "tools/utils/QOCollections.h"
#include "tools/utils/QOString.h"
#include "tools/utils/RefBase.h"

class PollingControlDefinition : public RefBase
{
public:
    enum PollingOnOff : int32_t
    {
        On = 1,
        Off = 2,
        AlwaysOn = 3
    };

    using RecorderPolling = Uint32Dictionary<PollingOnOff>;
    using RecorderSchedules = Uint32Dictionary<QOString>;
    using IntervalSchedules = QOStringDictionary<uint32_t>;
    template <class V>
    using PatternList = std::vector<std::pair<QOString, V>>;

    // Creates the process-wide schedule component on first use; its failure (other
    // than a missing interface) raises _com_error.
    PollingControlDefinition();
    ~PollingControlDefinition() override;

    // Picks up a new, changed or removed file; true when the current definition is now
    // another object (or none).
    static bool CheckUpdate();

    void ResolveNodes(const RefPtr<NOMDeviceMap>& devices);
    // True when any schedule reported a change; report: tell of undefined schedules.
    bool RefreshSchedules(bool report);
    QOString DefinitionToCsv() const;

    // Resolved per node.
    QOStringDictionary<PollingOnOff> nodePolling;
    QOStringDictionary<RecorderPolling> recorderPolling;
    QOStringDictionary<QOString> nodePollingSchedule;
    QOStringDictionary<RecorderSchedules> recorderPollingSchedule;
    QOStringDictionary<uint32_t> nodeInterval;
    QOStringDictionary<IntervalSchedules> nodeIntervalSchedules;
    QOStringSet scheduleNames;
    QOStringSet activeIntervalSchedules;
    QOStringSet openPollingSchedules;

    // As read, by pattern.
    PatternList<PollingOnOff> typePolling;
    PatternList<PollingOnOff> devicePolling;
    QOStringDictionary<RecorderPolling> typeRecorderPolling;
    QOStringDictionary<RecorderPolling> deviceRecorderPolling;
    PatternList<QOString> typePollingSchedule;
    PatternList<QOString> devicePollingSchedule;
    QOStringDictionary<RecorderSchedules> typeRecorderPollingSchedule;
    QOStringDictionary<RecorderSchedules> deviceRecorderPollingSchedule;
    PatternList<uint32_t> typeInterval;
    PatternList<uint32_t> deviceInterval;
    QOStringDictionary<IntervalSchedules> typeIntervalSchedules;
    QOStringDictionary<IntervalSchedules> deviceIntervalSchedules;

private:
    // What ResolveNodes said of patterns that matched no device.
    QOStringSet unmatchedSaid_;
};

// The definition in force; empty before the first file and after its removal.
IRefPtr<PollingControlDefinition> CurrentPollingControlDefinition();
// A new definition from the file; never empty when it returns.
IRefPtr<PollingControlDefinition> LoadPollingControlDefinition();
// The server's folder + "/" + the name.
QOString DefinitionFilePath(const QOString& fileName);
// One warning entry; the text is written as it stands.
void LogDefinitionMessage(const QOString& text);

// "*" any run, "?" one character, other characters without letter case; whole text.
bool WildcardMatch(const QOString& text, const QOString& pattern);
RefPtr<QOStringSet> MatchDevices(const RefPtr<NOMDeviceMap>& devices, const QOString& pattern, bool byType);
// RP_DebugDumpLogAcquisitionControl; 0 on any failure.
int32_t GetDebugDumpLevel();
QOString MakeDumpFileName(const QOString& prefix);
QOString RecorderText(uint32_t handle);
QOString PollingOnOffText(int32_t value);

// Tests: the server folder in place of the installation's (empty: the installation's
// again), the dump counter back to 0, and the process-wide state back to its start.
void SetPollingControlDirectoryForTesting(const QOString& directory);
void ResetPollingControlDefinitionForTesting();
