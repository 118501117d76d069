/*
 * Sets the default page at ten rows, which derived cursors can override.
 */
#include "recordpump/diag/DiagCursor.h"

namespace RH_DiagMod
{
Cursor::~Cursor() = default;

uint32_t Cursor::PageSize()
{
    return 10;
}
} // namespace RH_DiagMod
