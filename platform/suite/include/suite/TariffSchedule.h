// "Calendar.Tariff.TariffSchedule": the installation's time-of-use schedules. The
// stand-in answers from a table that tests (and the demo) set.
#pragma once

#include <com.h>

#include <string>

struct ITariffSchedule : IDispatch
{
    static constexpr IID kIID = {0x5E1A7C32, 0x93B4, 0x4C0E, {0xA1, 0x7D, 0x51, 0x45, 0x4C, 0x53, 0x49, 0x12}};

    // The schedule's state now (time -1; state "Active" only, else E_INVALIDARG):
    // *defined whether the schedule exists, *active whether it is in force (both left
    // as preset for an unknown schedule, but *defined false), *changed whether its
    // state changed since it was last asked.
    virtual HRESULT GetScheduleState(BSTR schedule, BSTR state, LONG time, VARIANT_BOOL* defined, VARIANT_BOOL* active,
                                     VARIANT_BOOL* changed) = 0;
};
using ITariffSchedulePtr = _com_ptr_t<ITariffSchedule>;

constexpr CLSID CLSID_TariffSchedule = {0x5E1A7C12, 0x93B4, 0x4C0E, {0xA1, 0x7D, 0x51, 0x45, 0x4C, 0x53, 0x49, 0x12}};
constexpr const char* kTariffScheduleProgId = "Calendar.Tariff.TariffSchedule";

// Process-wide table, empty at start.
namespace TariffScheduleTesting
{

void SetSchedule(const std::string& name, bool active, bool changed);
void RemoveSchedule(const std::string& name);
// Every call fails with hr (S_OK: none) until set back.
void SetFailure(HRESULT hr);
void Reset();

} // namespace TariffScheduleTesting
