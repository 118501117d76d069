// The test build's extra family rows, added when the library loads.
#include "support/TestFamily.h"

__attribute__((constructor)) static void AddTestFamily()
{
    RegisterTestFamily();
}
