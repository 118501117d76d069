// The class LogStatus: which communication ports have every log caught up. On this
// system it is reached only inside the process.
#pragma once

#include <cstdint>
#include <set>

#include <com.h>

class CLogStatus
{
public:
    // VT_ARRAY | VT_I4 of the ports whose logs are all caught up; E_POINTER for a null
    // result, E_OUTOFMEMORY (the variant cleared) when the array cannot be made.
    HRESULT GetIds(VARIANT* result);
};

// The ids as VT_ARRAY | VT_I4, in the set's order.
HRESULT PortIdsVariant(const std::set<int32_t>& ids, VARIANT* result);
