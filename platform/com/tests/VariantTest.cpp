/*
 * Pins the binary layout of VARIANT and the ownership rules of VariantInit, VariantCopy and
 * VariantClear. A variant owns its BSTR: copying duplicates the text, clearing frees it, and
 * initialising merely overwrites whatever was there. The tests also cover the cases where freeing
 * at the wrong moment would do harm, such as a copy onto itself, a bitwise move and an unsupported
 * type.
 */
#include <com.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace
{

TEST(Variant, IsSixteenBytesWithTheValueAtEight)
{
    EXPECT_EQ(sizeof(VARIANT), 16u);
    EXPECT_EQ(offsetof(VARIANT, vt), 0u);
    EXPECT_EQ(offsetof(VARIANT, lVal), 8u);
    EXPECT_EQ(offsetof(VARIANT, bstrVal), 8u);
    // The type numbers are checked by value because they are part of the binary format.
    const struct
    {
        VARTYPE vt;
        VARTYPE value;
    } types[] = {{VT_EMPTY, 0}, {VT_NULL, 1}, {VT_I2, 2},    {VT_I4, 3},   {VT_R4, 4},   {VT_R8, 5},
                 {VT_DATE, 7},  {VT_BSTR, 8}, {VT_BOOL, 11}, {VT_UI1, 17}, {VT_UI2, 18}, {VT_UI4, 19},
                 {VT_I8, 20},   {VT_UI8, 21}, {VT_INT, 22},  {VT_UINT, 23}};
    for (const auto& t : types) {
        EXPECT_EQ(t.vt, t.value);
    }
}

TEST(Variant, InitEmptiesWithoutFreeing)
{
    VARIANT v;
    // Stands in for uninitialised memory: VariantInit must not act on the old type or pointer,
    // since both are junk.
    std::memset(&v, 0xAB, sizeof v);
    VariantInit(&v);
    EXPECT_EQ(v.vt, VT_EMPTY);
    EXPECT_EQ(v.llVal, 0);
}

VARIANT Make(VARTYPE vt, LONGLONG bits)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    // Writes all eight value bytes, so even a narrow type such as VT_UI1 has defined bytes
    // throughout for the later memcmp.
    v.llVal = bits;
    return v;
}

TEST(Variant, PlainValuesCopyBitForBit)
{
    VARIANT r8 = Make(VT_R8, 0);
    r8.dblVal = 2.5;
    const VARIANT cases[] = {
        Make(VT_EMPTY, 0), Make(VT_NULL, 0),       Make(VT_I4, -7),   Make(VT_UINT, 0xFFFFFFFF), r8,
        Make(VT_BOOL, -1), Make(VT_I8, INT64_MIN), Make(VT_UI1, 0x7F)};
    for (const VARIANT& src : cases) {
        VARIANT dest;
        VariantInit(&dest);
        EXPECT_EQ(VariantCopy(&dest, &src), S_OK) << src.vt;
        // Compares the whole structure, including the bytes between the type and the value.
        EXPECT_EQ(std::memcmp(&dest, &src, sizeof dest), 0) << src.vt;
        EXPECT_EQ(VariantClear(&dest), S_OK);
        EXPECT_EQ(dest.vt, VT_EMPTY);
    }
}

TEST(Variant, CopyDuplicatesTheBstrAndClearFreesIt)
{
    VARIANT src;
    VariantInit(&src);
    src.vt = VT_BSTR;
    // The explicit length of 5 carries the text past its embedded zero; a copy that stopped there
    // would hold just "ab".
    src.bstrVal = SysAllocStringLen("ab\0cd", 5);

    VARIANT dest;
    VariantInit(&dest);
    dest.vt = VT_BSTR;
    dest.bstrVal = SysAllocString("replaced"); // freed by the copy: a leak otherwise
    ASSERT_EQ(VariantCopy(&dest, &src), S_OK);
    EXPECT_EQ(dest.vt, VT_BSTR);
    ASSERT_NE(dest.bstrVal, src.bstrVal);
    EXPECT_EQ(std::string(dest.bstrVal, SysStringLen(dest.bstrVal)), std::string("ab\0cd", 5));

    // The source is cleared first, so the reads from dest below depend on its own text.
    EXPECT_EQ(VariantClear(&src), S_OK);
    EXPECT_EQ(src.vt, VT_EMPTY);
    // The copy outlives its source.
    EXPECT_EQ(dest.bstrVal[3], 'c');
    EXPECT_EQ(VariantClear(&dest), S_OK);
    EXPECT_EQ(VariantClear(&dest), S_OK); // clearing an empty variant frees nothing
}

TEST(Variant, NullBstrCopiesAsNull)
{
    // VT_BSTR with zero bits is a null text, which must stay null instead of turning into an
    // allocated empty one.
    VARIANT src = Make(VT_BSTR, 0);
    VARIANT dest;
    VariantInit(&dest);
    EXPECT_EQ(VariantCopy(&dest, &src), S_OK);
    EXPECT_EQ(dest.vt, VT_BSTR);
    EXPECT_EQ(dest.bstrVal, nullptr);
    EXPECT_EQ(VariantClear(&dest), S_OK);
}

TEST(Variant, CopyOntoItselfKeepsTheValue)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString("self");
    // Clearing the destination first would free the very text about to be copied.
    EXPECT_EQ(VariantCopy(&v, &v), S_OK);
    EXPECT_STREQ(v.bstrVal, "self");
    EXPECT_EQ(VariantClear(&v), S_OK);
}

TEST(Variant, MovedBitwiseOwnsItsBstrOnce)
{
    VARIANT a;
    VariantInit(&a);
    a.vt = VT_BSTR;
    a.bstrVal = SysAllocString("moved");
    VARIANT b;
    std::memcpy(&b, &a, sizeof b);
    // After the memcpy both variants hold the same pointer. Initialising a forgets it without
    // freeing, which leaves b as the only owner; clearing a here instead would free the text under
    // b.
    VariantInit(&a);
    EXPECT_EQ(VariantClear(&a), S_OK);
    EXPECT_STREQ(b.bstrVal, "moved");
    EXPECT_EQ(VariantClear(&b), S_OK);
}

TEST(Variant, RefusesBadArgumentsAndUnknownTypes)
{
    VARIANT v;
    VariantInit(&v);
    EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
    EXPECT_EQ(VariantCopy(nullptr, &v), E_INVALIDARG);
    EXPECT_EQ(VariantCopy(&v, nullptr), E_INVALIDARG);

    VARIANT unknown = Make(72, 1234); // VT_CLSID: not handled here
    EXPECT_EQ(VariantClear(&unknown), DISP_E_BADVARTYPE);
    // A refused clear leaves the type as it was, so the caller can't take the variant for an empty
    // one.
    EXPECT_EQ(unknown.vt, 72);
    VARIANT dest;
    VariantInit(&dest);
    dest.vt = VT_BSTR;
    dest.bstrVal = SysAllocString("kept");
    // The source type has to be checked before the destination is cleared, or "kept" would be lost
    // on failure.
    EXPECT_EQ(VariantCopy(&dest, &unknown), DISP_E_BADVARTYPE);
    EXPECT_STREQ(dest.bstrVal, "kept");
    EXPECT_EQ(VariantClear(&dest), S_OK);
}

} // namespace
