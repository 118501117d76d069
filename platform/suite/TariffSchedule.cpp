/*
 * Answers the state of named schedules over COM from a table in memory. The functions in
 * TariffScheduleTesting fill that table and can set a failure code for GetScheduleState to return
 * instead of an answer. Table and code are process-wide, so they are shared by all TariffSchedule
 * objects and outlive them until Reset; one mutex guards both.
 */
#include "suite/TariffSchedule.h"

#include <map>
#include <mutex>

#include "Components.h"

namespace
{

struct Schedule
{
    bool active;
    bool changed;
};

std::mutex g_lock;
std::map<std::string, Schedule> g_schedules;
HRESULT g_failure = S_OK;

} // namespace

namespace TariffScheduleTesting
{

void SetSchedule(const std::string& name, bool active, bool changed)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_schedules[name] = Schedule{active, changed};
}

void RemoveSchedule(const std::string& name)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_schedules.erase(name);
}

void SetFailure(HRESULT hr)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_failure = hr;
}

void Reset()
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_schedules.clear();
    g_failure = S_OK;
}

} // namespace TariffScheduleTesting

namespace Suite
{

namespace
{

class TariffSchedule : public ComPlatform::Object<ITariffSchedule>
{
public:
    HRESULT GetScheduleState(BSTR schedule, BSTR state, LONG /*time*/, VARIANT_BOOL* defined, VARIANT_BOOL* active,
                             VARIANT_BOOL* changed) override
    {
        if (defined == nullptr || active == nullptr || changed == nullptr) {
            return E_POINTER;
        }
        std::lock_guard<std::mutex> guard(g_lock);
        // Checked before the state and the name, so a set failure wins over both. A success code
        // such as S_FALSE has no effect here.
        if (FAILED(g_failure)) {
            return g_failure;
        }
        // "Active" is the one state accepted, and the comparison is case-sensitive: "active" gives
        // E_INVALIDARG.
        if (_bstr_t(state, true).str() != "Active") {
            return E_INVALIDARG;
        }
        *changed = VARIANT_FALSE;
        const auto it = g_schedules.find(_bstr_t(schedule, true).str());
        // An unknown name is not an error: callers learn of it from *defined, not from the
        // HRESULT.
        if (it == g_schedules.end()) {
            *defined = VARIANT_FALSE;
            return S_OK;
        }
        *defined = VARIANT_TRUE;
        *active = it->second.active ? VARIANT_TRUE : VARIANT_FALSE;
        *changed = it->second.changed ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
};

} // namespace

ComPlatform::ClassFactory TariffScheduleFactory()
{
    return ComPlatform::FactoryOf<TariffSchedule>();
}

} // namespace Suite
