/*
 * Covers one-dimensional safe arrays from creation through element access, locking and copying to
 * destruction, and ends with the task allocator. The main rule tested is ownership: elements go in
 * and come out as copies, so the caller frees what it passed in and what it received, while the
 * array frees its own.
 */
#include <com.h>

#include <gtest/gtest.h>

namespace
{

TEST(SafeArray, VectorOfI4WithBoundsAndIndexChecks)
{
    SAFEARRAY* a = SafeArrayCreateVector(VT_I4, 0, 3);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(SafeArrayGetDim(a), 1u);
    EXPECT_EQ(SafeArrayGetElemsize(a), 4u);
    VARTYPE vt = VT_EMPTY;
    EXPECT_EQ(SafeArrayGetVartype(a, &vt), S_OK);
    EXPECT_EQ(vt, VT_I4);
    LONG lower = -1;
    LONG upper = -1;
    EXPECT_EQ(SafeArrayGetLBound(a, 1, &lower), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(a, 1, &upper), S_OK);
    EXPECT_EQ(lower, 0);
    // The upper bound is the last valid index: 0 + 3 - 1 = 2.
    EXPECT_EQ(upper, 2);
    // Dimensions are numbered from 1, and a vector has only that one.
    EXPECT_EQ(SafeArrayGetLBound(a, 2, &lower), DISP_E_BADINDEX);
    for (LONG i = 0; i < 3; ++i) {
        LONG value = 10 * (i + 1);
        EXPECT_EQ(SafeArrayPutElement(a, &i, &value), S_OK);
    }
    // These are the indices just outside both ends of 0 to 2.
    for (LONG bad : {-1L, 3L}) {
        LONG value = 0;
        EXPECT_EQ(SafeArrayPutElement(a, &bad, &value), DISP_E_BADINDEX);
        EXPECT_EQ(SafeArrayGetElement(a, &bad, &value), DISP_E_BADINDEX);
    }
    LONG* data = nullptr;
    // Gives a direct pointer to the elements and locks the array, so destroying it is refused
    // until the matching SafeArrayUnaccessData.
    EXPECT_EQ(SafeArrayAccessData(a, reinterpret_cast<void**>(&data)), S_OK);
    EXPECT_EQ(data[0], 10);
    EXPECT_EQ(data[2], 30);
    EXPECT_EQ(SafeArrayDestroy(a), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(SafeArrayUnaccessData(a), S_OK);
    EXPECT_EQ(SafeArrayDestroy(a), S_OK);

    SAFEARRAYBOUND two[2] = {{1, 0}, {1, 0}};
    // More than one dimension is refused, even with valid bounds.
    EXPECT_EQ(SafeArrayCreate(VT_I4, 2, two), nullptr);
    EXPECT_EQ(SafeArrayCreateVector(VT_NULL, 0, 1), nullptr);
}

TEST(SafeArray, OwnsItsTextsVariantsAndCopiesThem)
{
    // The lower bound is 5, so the two valid indices are 5 and 6, not 0 and 1.
    SAFEARRAY* texts = SafeArrayCreateVector(VT_BSTR, 5, 2);
    ASSERT_NE(texts, nullptr);
    BSTR hello = SysAllocString("hello");
    LONG i = 5;
    // A BSTR is passed as the pointer itself, whereas a number is passed by its address.
    EXPECT_EQ(SafeArrayPutElement(texts, &i, hello), S_OK);
    SysFreeString(hello); // the array holds a copy
    BSTR out = nullptr;
    EXPECT_EQ(SafeArrayGetElement(texts, &i, &out), S_OK);
    EXPECT_STREQ(out, "hello");
    SysFreeString(out);

    SAFEARRAY* copy = nullptr;
    EXPECT_EQ(SafeArrayCopy(texts, &copy), S_OK);
    // Destroying the source before reading the copy proves that the texts were duplicated, not
    // shared.
    EXPECT_EQ(SafeArrayDestroy(texts), S_OK);
    EXPECT_EQ(SafeArrayGetElement(copy, &i, &out), S_OK);
    EXPECT_STREQ(out, "hello");
    SysFreeString(out);
    EXPECT_EQ(SafeArrayDestroy(copy), S_OK);

    SAFEARRAY* variants = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    _variant_t text("x");
    LONG j = 1;
    EXPECT_EQ(SafeArrayPutElement(variants, &j, &text), S_OK);
    _variant_t back;
    EXPECT_EQ(SafeArrayGetElement(variants, &j, back.GetAddress()), S_OK);
    EXPECT_EQ(back.vt, VT_BSTR);
    EXPECT_STREQ(back.bstrVal, "x");
    // In a variant the array is owned: clearing frees it, copying duplicates it.
    _variant_t holder(variants);
    EXPECT_EQ(holder.vt, VT_ARRAY | VT_VARIANT);
    EXPECT_NE(holder.parray, variants);
    _variant_t second(holder);
    EXPECT_NE(second.parray, holder.parray);
    // Frees just the original; holder and second each release their own duplicate when they go out
    // of scope.
    EXPECT_EQ(SafeArrayDestroy(variants), S_OK);
}

TEST(SafeArray, AnEmptyArrayOfI4InAVariant)
{
    SAFEARRAY* ids = SafeArrayCreateVector(VT_I4, 0, 0);
    ASSERT_NE(ids, nullptr);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_I4;
    v.parray = ids;
    EXPECT_EQ(v.vt, 0x2003);
    LONG upper = 0;
    EXPECT_EQ(SafeArrayGetUBound(v.parray, 1, &upper), S_OK);
    // With no elements the upper bound lies one below the lower: 0 + 0 - 1 = -1.
    EXPECT_EQ(upper, -1);
    // Clearing the variant also destroys the array, so ids must not be destroyed again.
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(v.vt, VT_EMPTY);
}

TEST(TaskMemory, AllocatesForTheOtherSideToFree)
{
    void* p = CoTaskMemAlloc(16);
    ASSERT_NE(p, nullptr);
    // Reallocation may move the block, so only the returned pointer may be used or freed
    // afterwards.
    p = CoTaskMemRealloc(p, 64);
    ASSERT_NE(p, nullptr);
    CoTaskMemFree(p);
    CoTaskMemFree(nullptr);
}

} // namespace
