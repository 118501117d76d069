// The compiled polling-control definition: per node the polling interval, whether
// polling is off, and which recorders are skipped. One instance is current at a time;
// it never changes once published except for its event-recorder registry.
#pragma once

#include <cstdint>

#include "PollingControlDefinition.h"
#include "recordpump/client/PollingControl.h"
#include "tools/utils/QOCollections.h"

class PollingControl : public IPollingControl
{
public:
    using RecorderSet = RefPtr<Uint32Set>;

    // Empty before the first Update.
    static IRefPtr<PollingControl> GetInstance();
    // The client's source of its polling control.
    static IRefPtr<IPollingControl> Source();

    // The queries on the current instance; 0 or false without one.
    static uint32_t PollingIntervalOf(const QOString& node);
    static bool IsNodePollingDisabled(const QOString& node);
    static bool IsRecorderPollingDisabled(const QOString& node, uint32_t recorder, bool isEventRecorder);
    static bool IsRecorderDisabled(const QOString& node, uint32_t recorder);

    // Once per cycle of the object subsystem; true when it changed.
    static bool Update(bool deviceMapChanged, bool definitionReloaded, const RefPtr<NOMDeviceMap>& devices);
    // Compiles the definition's resolved tables and publishes the result.
    static void Compile(const PollingControlDefinition& definition);
    static bool IsMidnightMinute();

    // The client's view: the interval up to 2147483647, the disabled nodes.
    int32_t GetPollingInterval(const QOString& node) override;
    QOStringSet PollingDisabledNodes() override;

    uint32_t Interval(const QOString& node) const;
    bool NodeDisabled(const QOString& node) const { return pollingDisabledNodes.Contains(node); }
    bool RecorderPollingDisabled(const QOString& node, uint32_t recorder, bool isEventRecorder);
    bool RecorderDisabled(const QOString& node, uint32_t recorder);
    QOString ToCsv() const;
    void ResizeTables();

    QOStringDictionary<uint32_t> intervals;
    QOStringSet pollingDisabledNodes;
    QOStringDictionary<RecorderSet> exceptRecorders;
    QOStringDictionary<RecorderSet> disabledRecorders;

private:
    bool DisablesAnything() const;
    bool TestRecorder(const QOString& node, uint32_t recorder, bool isEventRecorder) const;
    void NoteRecorderKind(const QOString& node, uint32_t recorder, bool isEventRecorder);
    bool IsKnownEventRecorder(const QOString& node, uint32_t recorder);

    // Under the process-wide event-recorder lock.
    QOStringDictionary<RecorderSet> eventRecorders;
};

// Tests: no instance, nothing reported.
void ResetPollingControlForTesting();
