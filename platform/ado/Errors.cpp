/*
 * Turns a provider's failure code and text into a thrown _com_error.
 */
#include <com.h>

#include "platform/ado/Provider.h"

namespace Ado::Provider
{

void RaiseError(uint32_t hr, const std::string& description)
{
    throw _com_error(static_cast<HRESULT>(hr), description.c_str());
}

} // namespace Ado::Provider
