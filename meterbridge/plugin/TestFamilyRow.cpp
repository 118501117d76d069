// The test build's extra family rows, added when the library loads after the shipped
// ones, whichever of the library's load steps runs first.
#include "meterbridge/devices/FamilyTranslators.h"
#include "support/TestFamily.h"

__attribute__((constructor)) static void AddTestFamily()
{
    RegisterDeviceFamilies();
    RegisterTestFamily();
}
