#include "PollingControl.h"

#include <windows.h>

#include <fstream>
#include <mutex>

#include "tools/utils/ReportCaught.h"

namespace
{

std::mutex g_instanceLock;
IRefPtr<PollingControl> g_instance;
bool g_exceptionReported = false;
std::mutex g_eventRecorderLock;

void Publish(const IRefPtr<PollingControl>& instance)
{
    IRefPtr<PollingControl> old;
    {
        std::lock_guard<std::mutex> guard(g_instanceLock);
        old = g_instance;
        g_instance = instance;
    }
}

void ReportOnce(const char* what, int line)
{
    if (g_exceptionReported) {
        return;
    }
    g_exceptionReported = true;
    ReportCaught("Record Pump Polling Control", what, "PollingControl", line);
}

PollingControl::RecorderSet& Entry(QOStringDictionary<PollingControl::RecorderSet>& table, const QOString& node)
{
    PollingControl::RecorderSet& set = table.FindOrInsert(node);
    if (set.IsNull()) {
        set = PollingControl::RecorderSet(new Uint32Set());
    }
    return set;
}

bool Holds(const PollingControl::RecorderSet& set, uint32_t recorder)
{
    return !set.IsNull() && set->Contains(recorder);
}

QOString Decimal(uint32_t value)
{
    return QOString(std::to_string(value).c_str());
}

} // namespace

IRefPtr<PollingControl> PollingControl::GetInstance()
{
    std::lock_guard<std::mutex> guard(g_instanceLock);
    return g_instance;
}

IRefPtr<IPollingControl> PollingControl::Source()
{
    return IRefPtr<IPollingControl>(GetInstance());
}

uint32_t PollingControl::PollingIntervalOf(const QOString& node)
{
    const IRefPtr<PollingControl> instance = GetInstance();
    return instance ? instance->Interval(node) : 0;
}

bool PollingControl::IsNodePollingDisabled(const QOString& node)
{
    const IRefPtr<PollingControl> instance = GetInstance();
    return instance && instance->NodeDisabled(node);
}

bool PollingControl::IsRecorderPollingDisabled(const QOString& node, uint32_t recorder, bool isEventRecorder)
{
    const IRefPtr<PollingControl> instance = GetInstance();
    return instance && instance->RecorderPollingDisabled(node, recorder, isEventRecorder);
}

bool PollingControl::IsRecorderDisabled(const QOString& node, uint32_t recorder)
{
    const IRefPtr<PollingControl> instance = GetInstance();
    return instance && instance->RecorderDisabled(node, recorder);
}

int32_t PollingControl::GetPollingInterval(const QOString& node)
{
    const uint32_t seconds = Interval(node);
    return seconds > 0x7FFFFFFFu ? 0x7FFFFFFF : int32_t(seconds);
}

QOStringSet PollingControl::PollingDisabledNodes()
{
    return pollingDisabledNodes;
}

uint32_t PollingControl::Interval(const QOString& node) const
{
    const uint32_t* seconds = intervals.Find(node);
    return seconds != nullptr ? *seconds : 0;
}

bool PollingControl::IsMidnightMinute()
{
    SYSTEMTIME now{};
    GetLocalTime(&now);
    return (now.wHour == 23 && now.wMinute == 59) || (now.wHour == 0 && now.wMinute == 0);
}

bool PollingControl::Update(bool deviceMapChanged, bool definitionReloaded, const RefPtr<NOMDeviceMap>& devices)
{
    bool changed = deviceMapChanged || definitionReloaded;
    const IRefPtr<PollingControlDefinition> definition = CurrentPollingControlDefinition();
    if (!definition) {
        if (!GetInstance() || definitionReloaded) {
            Publish(IRefPtr<PollingControl>(new PollingControl()));
        }
        return changed;
    }
    try {
        if (changed) {
            definition->ResolveNodes(devices);
        }
        if (!IsMidnightMinute()) {
            changed = definition->RefreshSchedules(definitionReloaded) || changed;
        }
        if (changed) {
            Compile(*definition);
            g_exceptionReported = false;
        }
    } catch (...) {
        ReportOnce("Update exception", __LINE__);
        return false;
    }
    return changed;
}

void PollingControl::Compile(const PollingControlDefinition& d)
{
    IRefPtr<PollingControl> made(new PollingControl());
    PollingControl& c = *made;
    try {
        d.nodeInterval.ForEach([&](const QOString& node, uint32_t seconds) {
            uint32_t value = seconds;
            if (const auto* schedules = d.nodeIntervalSchedules.Find(node)) {
                // Of several active schedules the first by name wins, so runs repeat.
                QOString chosen;
                schedules->ForEach([&](const QOString& schedule, uint32_t interval) {
                    if (d.activeIntervalSchedules.Contains(schedule) &&
                        (chosen.IsEmpty() || std::string(schedule.Data()) < std::string(chosen.Data()))) {
                        chosen = schedule;
                        value = interval;
                    }
                });
            }
            c.intervals.Insert(node, value);
        });
        d.nodePolling.ForEach([&](const QOString& node, PollingControlDefinition::PollingOnOff value) {
            if (value == PollingControlDefinition::Off) {
                Entry(c.exceptRecorders, node);
            }
        });
        d.nodePollingSchedule.ForEach([&](const QOString& node, const QOString& schedule) {
            if (!d.openPollingSchedules.Contains(schedule)) {
                Entry(c.exceptRecorders, node);
            }
        });
        d.recorderPolling.ForEach([&](const QOString& node, const PollingControlDefinition::RecorderPolling& inner) {
            inner.ForEach([&](uint32_t recorder, PollingControlDefinition::PollingOnOff value) {
                RecorderSet* except = c.exceptRecorders.Find(node);
                if (value == PollingControlDefinition::On || value == PollingControlDefinition::AlwaysOn) {
                    if (RecorderSet* disabled = c.disabledRecorders.Find(node)) {
                        if (!disabled->IsNull()) {
                            (*disabled)->Remove(recorder);
                        }
                        if (disabled->IsNull() || (*disabled)->IsEmpty()) {
                            c.disabledRecorders.Remove(node);
                        }
                    }
                    if (except != nullptr) {
                        Entry(c.exceptRecorders, node)->Insert(recorder);
                    }
                } else if (value == PollingControlDefinition::Off) {
                    if (except != nullptr && !except->IsNull()) {
                        (*except)->Remove(recorder);
                    }
                    Entry(c.disabledRecorders, node)->Insert(recorder);
                }
            });
        });
        d.recorderPollingSchedule.ForEach(
            [&](const QOString& node, const PollingControlDefinition::RecorderSchedules& inner) {
                inner.ForEach([&](uint32_t recorder, const QOString& schedule) {
                    if (d.openPollingSchedules.Contains(schedule)) {
                        return;
                    }
                    const auto* polling = d.recorderPolling.Find(node);
                    const PollingControlDefinition::PollingOnOff* value = polling != nullptr ? polling->Find(recorder)
                                                                                             : nullptr;
                    if (value != nullptr && *value == PollingControlDefinition::AlwaysOn) {
                        return;
                    }
                    if (RecorderSet* except = c.exceptRecorders.Find(node); except != nullptr && !except->IsNull()) {
                        (*except)->Remove(recorder);
                    }
                    Entry(c.disabledRecorders, node)->Insert(recorder);
                });
            });
        c.exceptRecorders.ForEach([&](const QOString& node, const RecorderSet& set) {
            if (set.IsNull() || set->IsEmpty()) {
                c.pollingDisabledNodes.Insert(node);
            }
        });
        for (const QOString& node : c.pollingDisabledNodes) {
            c.exceptRecorders.Remove(node);
            c.disabledRecorders.Remove(node);
        }
        c.ResizeTables();
        try {
            if (GetDebugDumpLevel() > 0) {
                std::ofstream out(MakeDumpFileName("compiled_").Data(), std::ios::trunc);
                out << c.ToCsv().Data();
            }
        } catch (...) {
            // The dump is a debugging aid: the compiled tables stand without it.
        }
        g_exceptionReported = false;
    } catch (...) {
        ReportOnce("Compile exception", __LINE__);
        c.intervals.Clear();
        c.pollingDisabledNodes.Clear();
        c.exceptRecorders.Clear();
        c.disabledRecorders.Clear();
    }
    Publish(made);
}

void PollingControl::ResizeTables()
{
    intervals.Resize(HashBucketCount(intervals.Entries()));
    pollingDisabledNodes.Resize(HashBucketCount(pollingDisabledNodes.Entries()));
    exceptRecorders.Resize(HashBucketCount(exceptRecorders.Entries()));
    disabledRecorders.Resize(HashBucketCount(disabledRecorders.Entries()));
}

bool PollingControl::DisablesAnything() const
{
    return !pollingDisabledNodes.IsEmpty() || !exceptRecorders.IsEmpty() || !disabledRecorders.IsEmpty();
}

bool PollingControl::TestRecorder(const QOString& node, uint32_t recorder, bool isEventRecorder) const
{
    if (const RecorderSet* except = exceptRecorders.Find(node)) {
        return !(Holds(*except, recorder) || (isEventRecorder && Holds(*except, 0)));
    }
    if (const RecorderSet* disabled = disabledRecorders.Find(node)) {
        return Holds(*disabled, recorder) || (isEventRecorder && Holds(*disabled, 0));
    }
    return false;
}

void PollingControl::NoteRecorderKind(const QOString& node, uint32_t recorder, bool isEventRecorder)
{
    if (!DisablesAnything()) {
        return;
    }
    std::lock_guard<std::mutex> guard(g_eventRecorderLock);
    RecorderSet& set = Entry(eventRecorders, node);
    if (isEventRecorder) {
        set->Insert(recorder);
    } else {
        set->Remove(recorder);
    }
}

bool PollingControl::IsKnownEventRecorder(const QOString& node, uint32_t recorder)
{
    if (!DisablesAnything()) {
        return false;
    }
    std::lock_guard<std::mutex> guard(g_eventRecorderLock);
    const RecorderSet* set = eventRecorders.Find(node);
    return set != nullptr && Holds(*set, recorder);
}

bool PollingControl::RecorderPollingDisabled(const QOString& node, uint32_t recorder, bool isEventRecorder)
{
    NoteRecorderKind(node, recorder, isEventRecorder);
    return pollingDisabledNodes.Contains(node) || TestRecorder(node, recorder, isEventRecorder);
}

bool PollingControl::RecorderDisabled(const QOString& node, uint32_t recorder)
{
    return TestRecorder(node, recorder, IsKnownEventRecorder(node, recorder));
}

QOString PollingControl::ToCsv() const
{
    QOString out("Node,IntervalSec,PollingDisabled,DisabledRecorder,ExceptRecorder");
    intervals.ForEach(
        [&](const QOString& node, uint32_t seconds) { out += "\n" + node + "," + Decimal(seconds) + ",,,"; });
    for (const QOString& node : pollingDisabledNodes) {
        out += "\n" + node + ",,disabled,,";
    }
    exceptRecorders.ForEach([&](const QOString& node, const RecorderSet& set) {
        if (set.IsNull() || set->IsEmpty()) {
            out += "\n" + node + ",,disabled,,";
            return;
        }
        for (const uint32_t recorder : *set) {
            out += "\n" + node + ",,disabled,," + RecorderText(recorder);
        }
    });
    disabledRecorders.ForEach([&](const QOString& node, const RecorderSet& set) {
        if (set.IsNull()) {
            return;
        }
        for (const uint32_t recorder : *set) {
            out += "\n" + node + ",,," + RecorderText(recorder) + ",";
        }
    });
    return out;
}

void ResetPollingControlForTesting()
{
    Publish(IRefPtr<PollingControl>());
    g_exceptionReported = false;
}
