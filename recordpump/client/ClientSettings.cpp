/*
 * Keeps the client's settings and shutdown signal, and reads the settings anew from a COM
 * component. RefreshSettings first puts the defaults in place, then makes the component through
 * CreateSettingsObject and lets it overwrite the values named in one table. Each value is an
 * atomic of its own, so other threads can read it without a lock, though not the whole set as of
 * one moment.
 */
#include "ClientSettings.h"

#include <windows.h>

#include <com.h>

#include "NodeManager.h"
#include "nodes/kyrpgm.h"
#include "tools/utils/SynchronizationMessagesDC.h"

std::atomic<uint32_t> ClientTreeRequestLimit{6};

std::atomic<int32_t> RP_LateProgramThreshold_s{600};
std::atomic<int32_t> RP_ExpiredProgramThreshold_s{900};
std::atomic<int32_t> RP_PollingPeriod_s{-1};
std::atomic<int32_t> RP_MaxPollingPeriod_s{450};
std::atomic<int32_t> RP_MaxTreeRequests{6};
std::atomic<int32_t> RP_MaxTreeRequestsPerSite{2};
// At least one device depth of a log (a device keeps some thousands of records), and
// room for many logs at once.
constexpr int32_t kHeldRecordsPerLog = 100000;
// 64 << 20 is 67108864 bytes. The bounds are int32_t, so 2047 << 20 is the largest whole number of
// MiB that fits.
constexpr int32_t kHeldBytesPerLog = 64 << 20;
constexpr int32_t kHeldRecords = 1000000;
constexpr int32_t kHeldBytes = 512 << 20;
std::atomic<int32_t> RP_HeldRecordsPerLog{kHeldRecordsPerLog};
std::atomic<int32_t> RP_HeldBytesPerLog{kHeldBytesPerLog};
std::atomic<int32_t> RP_HeldRecords{kHeldRecords};
std::atomic<int32_t> RP_HeldBytes{kHeldBytes};
std::atomic<int32_t> ProgPriorityPumpHostPoll_0To6{0};
std::atomic<int32_t> ProgPriorityPumpHostOverdue_0To6{0};

namespace
{

std::atomic<DWORD> g_lastRead{0};

// RefreshSettings goes by the table of these alone, so a new setting needs an entry there and, if
// it is to fall back before each read, a line in ResetReadDefaults.
struct Setting
{
    const char* name;
    std::atomic<int32_t>* value;
};

// In the order they are read.
const Setting kSettings[] = {
    {"RP_LateProgramThreshold_s", &RP_LateProgramThreshold_s},
    {"RP_ExpiredProgramThreshold_s", &RP_ExpiredProgramThreshold_s},
    {"RP_PollingPeriod_s", &RP_PollingPeriod_s},
    {"RP_MaxPollingPeriod_s", &RP_MaxPollingPeriod_s},
    {"RP_MaxTreeRequests", &RP_MaxTreeRequests},
    {"RP_MaxTreeRequestsPerSite", &RP_MaxTreeRequestsPerSite},
    {"RP_HeldRecordsPerLog", &RP_HeldRecordsPerLog},
    {"RP_HeldBytesPerLog", &RP_HeldBytesPerLog},
    {"RP_HeldRecords", &RP_HeldRecords},
    {"RP_HeldBytes", &RP_HeldBytes},
    {"ProgPriorityPumpHostPoll_0To6", &ProgPriorityPumpHostPoll_0To6},
    {"ProgPriorityPumpHostOverdue_0To6", &ProgPriorityPumpHostOverdue_0To6},
};

void ResetReadDefaults()
{
    RP_LateProgramThreshold_s = 600;
    RP_ExpiredProgramThreshold_s = 900;
    // Not the -1 of the start: a value other than -1 is what tells RefreshSettings that a read has
    // taken place.
    RP_PollingPeriod_s = 30;
    RP_MaxPollingPeriod_s = 450;
    RP_MaxTreeRequests = int32_t(ClientTreeRequestLimit.load());
    RP_MaxTreeRequestsPerSite = 2;
    RP_HeldRecordsPerLog = kHeldRecordsPerLog;
    RP_HeldBytesPerLog = kHeldBytesPerLog;
    RP_HeldRecords = kHeldRecords;
    RP_HeldBytes = kHeldBytes;
}

} // namespace

EventDC& ClientShutdownEvent()
{
    static EventDC event(true, false);
    return event;
}

bool IsClientShutdownRequested()
{
    // Asked from every client thread: a look at the event, not a Wait, which records
    // the handle for the one thread that waits on it.
    return WaitForSingleObject(ClientShutdownEvent().Handle(), 0) == WAIT_OBJECT_0;
}

void ResetClientShutdownForTesting()
{
    ClientShutdownEvent().Reset();
}

QOString ClientNodeName()
{
    return KYRProgram::LocalNodeName();
}

void ResetClientSettingsForTesting()
{
    ResetReadDefaults();
    RP_PollingPeriod_s = -1;
    ProgPriorityPumpHostPoll_0To6 = 0;
    ProgPriorityPumpHostOverdue_0To6 = 0;
    g_lastRead = 0;
}

HRESULT NodeManager::CreateSettingsObject(IServerSettingsPtr& holder)
{
    // Emptied first and filled only at the end, so a holder that is empty tells the caller of any
    // failure.
    holder = nullptr;
    CLSID clsid{};
    HRESULT hr = CLSIDFromProgID(kServerConfigurationProgId, &clsid);
    if (FAILED(hr)) {
        return hr;
    }
    IUnknown* unknown = nullptr;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&unknown));
    if (FAILED(hr)) {
        return hr;
    }
    hr = OleRun(unknown);
    IServerSettings* settings = nullptr;
    if (SUCCEEDED(hr)) {
        // QueryInterface adds a reference of its own, so the one on unknown can be released on
        // success and failure alike.
        hr = unknown->QueryInterface(IServerSettings::kIID, reinterpret_cast<void**>(&settings));
    }
    unknown->Release();
    if (FAILED(hr)) {
        return hr;
    }
    // Attach takes over that reference without adding one.
    holder.Attach(settings);
    return S_OK;
}

void NodeManager::RefreshSettings()
{
    const DWORD now = GetTickCount();
    // The unsigned difference survives the tick count's wrap: from 0xFFFFFF00 to 0x100 is 512 ms,
    // so nothing is read. The -1 forces the first read even within 30 s of the system's start,
    // when the count is still close to the initial 0.
    if (int32_t(now - g_lastRead.load()) <= 30000 && RP_PollingPeriod_s != -1) {
        return;
    }
    g_lastRead = now;
    ResetReadDefaults();
    try {
        IServerSettingsPtr settings;
        CreateSettingsObject(settings);
        if (!settings) {
            return;
        }
        for (const Setting& setting : kSettings) {
            int32_t value = setting.value->load();
            // An unknown name or a bad text leaves the value as it was.
            settings->ReadInt(_bstr_t(setting.name).GetBSTR(), 0, &value);
            *setting.value = value;
        }
    } catch (...) {
        // No component: the defaults stay; the next refresh is due 30 s later.
    }
}
