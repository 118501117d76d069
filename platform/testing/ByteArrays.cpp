/*
 * Converts between byte strings and variants holding one-dimensional byte arrays, for use in
 * tests.
 */
#include "testing/ByteArrays.h"

#include <gtest/gtest.h>

#include <cstring>

namespace testing
{

_variant_t ByteArray(std::string_view bytes)
{
    SAFEARRAY* a = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
    void* data = nullptr;
    SafeArrayAccessData(a, &data);
    // An empty view may have a null data pointer, which memcpy must not be given.
    if (!bytes.empty()) {
        std::memcpy(data, bytes.data(), bytes.size());
    }
    SafeArrayUnaccessData(a);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_UI1;
    v.parray = a;
    // False hands the array to the result without a copy, so it is not destroyed here.
    return _variant_t(v, false);
}

std::string BytesOf(const _variant_t& value)
{
    EXPECT_EQ(value.vt, VT_ARRAY | VT_UI1);
    if (value.vt != (VT_ARRAY | VT_UI1)) {
        return {};
    }
    LONG lower = 0;
    LONG upper = -1;
    SafeArrayGetLBound(value.parray, 1, &lower);
    SafeArrayGetUBound(value.parray, 1, &upper);
    void* data = nullptr;
    SafeArrayAccessData(value.parray, &data);
    // Bounds are inclusive: 0 to 4 means five bytes, and 0 to -1 none.
    std::string out(static_cast<const char*>(data), static_cast<size_t>(upper - lower + 1));
    SafeArrayUnaccessData(value.parray);
    return out;
}

} // namespace testing
