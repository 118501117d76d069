// The COM task allocator: memory that one side allocates and the other frees.
#pragma once

#include "win32/types.h"

LPVOID CoTaskMemAlloc(SIZE_T cb);
LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb);
// Accepts nullptr.
void CoTaskMemFree(LPVOID pv);
