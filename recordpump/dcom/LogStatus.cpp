/*
 * Answers which ports have every log caught up, as a COM array of 32-bit integers. GetIds gathers
 * the ids from a statistics snapshot into a set, and PortIdsVariant copies that set into the
 * array, so ids come out ascending and without duplicates. With no snapshot the answer is an empty
 * array and S_OK.
 */
#include "LogStatus.h"

#include "recordpump/diag/Statistics.h"

HRESULT PortIdsVariant(const std::set<int32_t>& ids, VARIANT* result)
{
    if (result == nullptr) {
        return E_POINTER;
    }
    // The caller must pass an initialised VARIANT, since whatever it holds is released here.
    VariantClear(result);
    SAFEARRAY* array = SafeArrayCreateVector(VT_I4, 0, static_cast<ULONG>(ids.size()));
    if (array == nullptr) {
        // An empty answer would read as "no port caught up".
        return E_OUTOFMEMORY;
    }
    // The variant owns the array before it is filled, so VariantClear frees it if an element
    // cannot be stored.
    result->vt = VT_ARRAY | VT_I4;
    result->parray = array;
    LONG index = 0;
    for (int32_t id : ids) {
        LONG value = id;
        if (FAILED(SafeArrayPutElement(array, &index, &value))) {
            VariantClear(result);
            return E_FAIL;
        }
        ++index;
    }
    return S_OK;
}

HRESULT CLogStatus::GetIds(VARIANT* result)
{
    if (result == nullptr) {
        return E_POINTER;
    }
    try {
        std::set<int32_t> ids;
        const RefPtr<DiagnosticStatistics::PerPortPerformance> snapshot =
            DiagnosticStatistics::CurrentPortPerformance();
        if (snapshot) {
            for (const auto& [port, aggregate] : snapshot->Ports()) {
                if (aggregate && aggregate->AllCaughtUp()) {
                    ids.insert(port);
                }
            }
        }
        return PortIdsVariant(ids, result);
    } catch (...) {
        // A COM method's failure is its result; the caller sees it there.
        return E_FAIL;
    }
}
