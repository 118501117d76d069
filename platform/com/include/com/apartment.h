// COM initialisation of a thread: book-keeping only, a count per thread.
#pragma once

#include "com/hresult.h"

constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;
constexpr DWORD COINIT_SPEED_OVER_MEMORY = 0x8;

// S_OK on the thread's first call, S_FALSE on every further one; each counts.
HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
inline HRESULT CoInitialize(LPVOID pvReserved)
{
    return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED);
}
// Drops one count of the calling thread; nothing when it has none.
void CoUninitialize();

namespace ComPlatform
{

// How many initialisations of the calling thread are not yet undone.
unsigned ApartmentCount();

} // namespace ComPlatform
