// Byte arrays as VARIANTs (VT_ARRAY | VT_UI1), the form ADO gives binary columns in.
#pragma once

#include <com.h>

#include <string>
#include <string_view>

namespace testing
{

_variant_t ByteArray(std::string_view bytes);
// The bytes of a VT_ARRAY | VT_UI1 value; a test failure and "" for any other type.
std::string BytesOf(const _variant_t& value);

} // namespace testing
