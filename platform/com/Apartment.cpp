// Apartment initialisation is only counted: nothing here marshals between apartments.
#include "com/apartment.h"

#include "com/classregistry.h"

namespace
{

thread_local unsigned t_apartmentCount = 0;

} // namespace

HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit)
{
    (void)pvReserved;
    (void)dwCoInit;
    ComPlatform::RegisterBuiltInClasses();
    return t_apartmentCount++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize()
{
    if (t_apartmentCount > 0) {
        --t_apartmentCount;
    }
}

namespace ComPlatform
{

unsigned ApartmentCount()
{
    return t_apartmentCount;
}

} // namespace ComPlatform
