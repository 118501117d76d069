/*
 * Tests conversion between variant types, first through VariantChangeType and then through the
 * _variant_t and _bstr_t wrappers built around the same values. Small makers build source
 * variants, and Show turns a result into text so that one table can compare every type. The plain
 * function reports a failure by its HRESULT and leaves the destination alone, while the wrappers
 * throw _com_error. Makers that allocate text pass ownership to the test, which has to clear it.
 */
#include <com.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace
{

// Sets the type over an initialised, zeroed value. That is complete for VT_EMPTY and VT_NULL; the
// other makers fill in their own member afterwards.
VARIANT Make(VARTYPE vt)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    return v;
}

VARIANT I4(LONG x)
{
    VARIANT v = Make(VT_I4);
    v.lVal = x;
    return v;
}

VARIANT I8(LONGLONG x)
{
    VARIANT v = Make(VT_I8);
    v.llVal = x;
    return v;
}

// A date is stored as a double in the same member, so passing VT_DATE is enough to build one.
VARIANT R8(double x, VARTYPE vt = VT_R8)
{
    VARIANT v = Make(vt);
    v.dblVal = x;
    return v;
}

VARIANT Bool(bool x)
{
    VARIANT v = Make(VT_BOOL);
    // VARIANT_TRUE is -1, not 1, which is why true shows up as -1 in the conversions below.
    v.boolVal = x ? VARIANT_TRUE : VARIANT_FALSE;
    return v;
}

// The returned variant owns the new BSTR, so the caller has to pass it to VariantClear.
VARIANT Str(const char* s)
{
    VARIANT v = Make(VT_BSTR);
    v.bstrVal = SysAllocString(s);
    return v;
}

// The result as text for the table: "vt:value".
std::string Show(const VARIANT& v)
{
    switch (v.vt) {
    case VT_EMPTY:
        return "EMPTY";
    case VT_NULL:
        return "NULL";
    case VT_I2:
        return "I2:" + std::to_string(v.iVal);
    case VT_I4:
        return "I4:" + std::to_string(v.lVal);
    case VT_I8:
        return "I8:" + std::to_string(v.llVal);
    case VT_UI1:
        return "UI1:" + std::to_string(v.bVal);
    case VT_BOOL:
        return "BOOL:" + std::to_string(v.boolVal);
    case VT_R4: {
        char b[64];
        std::snprintf(b, sizeof b, "R4:%g", static_cast<double>(v.fltVal));
        return b;
    }
    case VT_R8:
    case VT_DATE: {
        char b[64];
        // Seventeen significant digits tell any two doubles apart, so a result that is slightly
        // off can't look equal.
        std::snprintf(b, sizeof b, "%s:%.17g", v.vt == VT_R8 ? "R8" : "DATE", v.dblVal);
        return b;
    }
    case VT_BSTR:
        return "BSTR:" + std::string(v.bstrVal, SysStringLen(v.bstrVal));
    default:
        return "vt" + std::to_string(v.vt);
    }
}

TEST(VariantChangeType, ConvertsAmongTheTypes)
{
    // Reals round to the nearest integer, with halves going to the even one: 2.5 gives 2, 3.5
    // gives 4 and "12.5" gives 12. VT_EMPTY converts as zero or empty text, but VT_NULL converts
    // only to itself. Text may have spaces around a number but nothing else, so "12abc" is a type
    // mismatch, while "2147483648" is a number too large for VT_I4 and overflows.
    const struct
    {
        // A plain function pointer, so the lambdas can't capture. Each call builds a fresh source,
        // which the loop then owns and clears.
        VARIANT (*make)();
        VARTYPE to;
        HRESULT hr;
        // Null marks a conversion that must fail and leave the destination as it was.
        const char* result;
    } cases[] = {
        {[] { return Make(VT_NULL); }, VT_I4, DISP_E_TYPEMISMATCH, nullptr},
        {[] { return Make(VT_NULL); }, VT_BSTR, DISP_E_TYPEMISMATCH, nullptr},
        {[] { return Make(VT_NULL); }, VT_BOOL, DISP_E_TYPEMISMATCH, nullptr},
        {[] { return Make(VT_NULL); }, VT_NULL, S_OK, "NULL"},
        {[] { return Make(VT_EMPTY); }, VT_I4, S_OK, "I4:0"},
        {[] { return Make(VT_EMPTY); }, VT_BSTR, S_OK, "BSTR:"},
        {[] { return Make(VT_EMPTY); }, VT_BOOL, S_OK, "BOOL:0"},
        {[] { return I8(2147483647); }, VT_I4, S_OK, "I4:2147483647"},
        {[] { return I8(2147483648LL); }, VT_I4, DISP_E_OVERFLOW, nullptr},
        {[] { return I8(-2147483649LL); }, VT_I4, DISP_E_OVERFLOW, nullptr},
        {[] { return I4(40000); }, VT_I2, DISP_E_OVERFLOW, nullptr},
        {[] { return I4(-1); }, VT_UI1, DISP_E_OVERFLOW, nullptr},
        {[] { return I4(255); }, VT_UI1, S_OK, "UI1:255"},
        {[] { return I4(-12); }, VT_I8, S_OK, "I8:-12"},
        {[] { return I4(7); }, VT_BOOL, S_OK, "BOOL:-1"},
        {[] { return I4(0); }, VT_BOOL, S_OK, "BOOL:0"},
        {[] { return Bool(true); }, VT_I4, S_OK, "I4:-1"},
        {[] { return Bool(true); }, VT_BSTR, S_OK, "BSTR:-1"},
        {[] { return R8(2.5); }, VT_I4, S_OK, "I4:2"},
        {[] { return R8(3.5); }, VT_I4, S_OK, "I4:4"},
        {[] { return R8(-2.5); }, VT_I4, S_OK, "I4:-2"},
        {[] { return R8(1e10); }, VT_I4, DISP_E_OVERFLOW, nullptr},
        {[] { return R8(1e300); }, VT_R4, DISP_E_OVERFLOW, nullptr},
        {[] { return R8(0.1); }, VT_BSTR, S_OK, "BSTR:0.1"},
        {[] { return R8(1.0 / 3.0); }, VT_BSTR, S_OK, "BSTR:0.3333333333333333"},
        {[] { return R8(0.1 + 0.2); }, VT_BSTR, S_OK, "BSTR:0.30000000000000004"},
        {[] { return R8(123456789012345678.0); }, VT_BSTR, S_OK, "BSTR:123456789012345680"},
        {[] { return R8(1e21); }, VT_BSTR, S_OK, "BSTR:1E+21"},
        {[] { return R8(5e-324); }, VT_BSTR, S_OK, "BSTR:5E-324"},
        {[] { return R8(-0.0); }, VT_BSTR, S_OK, "BSTR:-0"},
        {[] { return R8(1e15); }, VT_BSTR, S_OK, "BSTR:1E+15"},
        {[] { return R8(-1.5); }, VT_BSTR, S_OK, "BSTR:-1.5"},
        {[] { return I4(-42); }, VT_BSTR, S_OK, "BSTR:-42"},
        {[] {
             VARIANT v = Make(VT_UINT);
             // The largest unsigned value would read as -1 if the conversion treated it as signed.
             v.uintVal = 4294967295u;
             return v;
         },
         VT_BSTR, S_OK, "BSTR:4294967295"},
        {[] { return Str(" 42 "); }, VT_I4, S_OK, "I4:42"},
        {[] { return Str("-7"); }, VT_I2, S_OK, "I2:-7"},
        {[] { return Str("9223372036854775807"); }, VT_I8, S_OK, "I8:9223372036854775807"},
        {[] { return Str("2147483648"); }, VT_I4, DISP_E_OVERFLOW, nullptr},
        {[] { return Str("12.5"); }, VT_I4, S_OK, "I4:12"},
        {[] { return Str("1.5e3"); }, VT_R8, S_OK, "R8:1500"},
        {[] { return Str("12abc"); }, VT_I4, DISP_E_TYPEMISMATCH, nullptr},
        {[] { return Str(""); }, VT_R8, DISP_E_TYPEMISMATCH, nullptr},
        {[] { return Str("1,5"); }, VT_R8, DISP_E_TYPEMISMATCH, nullptr},
        {[] { return Str("True"); }, VT_BOOL, S_OK, "BOOL:-1"},
        {[] { return Str("false"); }, VT_BOOL, S_OK, "BOOL:0"},
        {[] { return Str("0"); }, VT_BOOL, S_OK, "BOOL:0"},
        {[] { return Str("2024-01-01 12:00:00"); }, VT_DATE, S_OK, "DATE:45292.5"},
        {[] { return R8(45292.5, VT_DATE); }, VT_BSTR, S_OK, "BSTR:2024-01-01 12:00:00"},
        {[] { return R8(45292.75, VT_DATE); }, VT_R8, S_OK, "R8:45292.75"},
        {[] { return I4(3); }, VT_R8, S_OK, "R8:3"},
        {[] { return I4(3); }, VT_UNKNOWN, DISP_E_TYPEMISMATCH, nullptr},
    };
    for (const auto& c : cases) {
        VARIANT src = c.make();
        SCOPED_TRACE(Show(src) + " -> " + std::to_string(c.to));
        // The 99 makes an untouched destination recognisable after a failure, and a number leaves
        // nothing to free when it is replaced.
        VARIANT dest = I4(99);
        EXPECT_EQ(VariantChangeType(&dest, &src, 0, c.to), c.hr);
        if (c.result != nullptr) {
            EXPECT_EQ(Show(dest), c.result);
        } else {
            EXPECT_EQ(Show(dest), "I4:99"); // left as it was
        }
        VariantClear(&dest);
        VariantClear(&src);
    }
}

TEST(VariantChangeType, ConvertsInPlaceAndNamesBooleansOnRequest)
{
    VARIANT v = Str("17");
    // Source and destination are the same variant, so the text has to be read before the result
    // replaces it.
    EXPECT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);
    EXPECT_EQ(Show(v), "I4:17");
    VARIANT b = Bool(true);
    // Without this flag true converts to "-1", as the table above shows.
    EXPECT_EQ(VariantChangeType(&v, &b, VARIANT_ALPHABOOL, VT_BSTR), S_OK);
    EXPECT_EQ(Show(v), "BSTR:True");
    VariantClear(&v);
    EXPECT_EQ(static_cast<uint32_t>(DISP_E_TYPEMISMATCH), 0x80020005u);
    EXPECT_EQ(static_cast<uint32_t>(DISP_E_OVERFLOW), 0x8002000Au);
}

TEST(VariantT, ConversionsRaiseTheirFailures)
{
    _variant_t null;
    null.vt = VT_NULL;
    const struct
    {
        const char* what;
        // The first three lambdas capture the null variant, so a plain function pointer would not
        // do here.
        std::function<void()> convert;
        HRESULT hr;
    } failures[] = {
        {"NULL as long", [&] { (void)static_cast<long>(null); }, DISP_E_TYPEMISMATCH},
        {"NULL as text", [&] { (void)static_cast<_bstr_t>(null); }, DISP_E_TYPEMISMATCH},
        {"NULL as double", [&] { (void)static_cast<double>(null); }, DISP_E_TYPEMISMATCH},
        {"I8 beyond 32 bits as long", [] { (void)static_cast<long>(_variant_t(1LL << 40)); }, DISP_E_OVERFLOW},
        {"text as long", [] { (void)static_cast<long>(_variant_t("x1")); }, DISP_E_TYPEMISMATCH},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.what);
        try {
            f.convert();
            // Reached only if the conversion did not throw; the loop then goes on to the next row.
            ADD_FAILURE() << "no error";
        } catch (const _com_error& e) {
            EXPECT_EQ(e.Error(), f.hr);
        }
    }
    EXPECT_EQ(static_cast<long>(_variant_t(7LL)), 7);
    EXPECT_EQ(static_cast<long>(_variant_t("12")), 12);
    EXPECT_EQ(static_cast<long long>(_variant_t(5)), 5);
    EXPECT_TRUE(static_cast<bool>(_variant_t(-1L)));
    EXPECT_EQ(static_cast<double>(_variant_t(short(3))), 3.0);
    EXPECT_STREQ(static_cast<_bstr_t>(_variant_t(2.5)), "2.5");
}

TEST(VariantT, ChoosesTheTypeByTheValue)
{
    EXPECT_EQ(_variant_t(5L).vt, VT_I4);
    // A long becomes VT_I4 when its value fits in 32 bits and VT_I8 otherwise, whereas 5LL is
    // VT_I8 however small it is.
    EXPECT_EQ(_variant_t(5000000000L).vt, VT_I8);
    EXPECT_EQ(_variant_t(5LL).vt, VT_I8);
    EXPECT_EQ(_variant_t(5).vt, VT_I4);
    EXPECT_EQ(_variant_t(short(5)).vt, VT_I2);
    EXPECT_EQ(_variant_t(true).boolVal, VARIANT_TRUE);
    EXPECT_EQ(_variant_t(1.0, VT_DATE).vt, VT_DATE);
    EXPECT_EQ(_variant_t("t").vt, VT_BSTR);
}

TEST(BstrT, KeepsBytesAndSharesCopies)
{
    // The explicit size keeps the bytes after the embedded zero; without it the string would end
    // after "a".
    const std::string bytes("a\0b\xc3\xa9", 5);
    _bstr_t b(bytes);
    EXPECT_EQ(b.length(), 5u);
    EXPECT_EQ(b.str(), bytes);
    _bstr_t copy = b;
    // Equal addresses show that a copy shares the BSTR instead of allocating another.
    EXPECT_EQ(copy.GetBSTR(), b.GetBSTR());
    EXPECT_TRUE(copy == b);
    _bstr_t joined = _bstr_t("x") + _bstr_t("y");
    EXPECT_STREQ(joined, "xy");
    // Detaching passes ownership to the caller, so joined becomes empty and the text needs its own
    // SysFreeString.
    BSTR detached = joined.Detach();
    EXPECT_STREQ(detached, "xy");
    EXPECT_EQ(joined.length(), 0u);
    SysFreeString(detached);
    // A default _bstr_t reads as empty text, not as a null pointer.
    EXPECT_STREQ(_bstr_t(), "");
    _variant_t v(b);
    EXPECT_EQ(SysStringLen(v.bstrVal), 5u);
}

} // namespace

namespace
{

TEST(VariantChangeType, RealTextReadsBackToTheSameDouble)
{
    // Includes the largest finite double and the smallest positive one, where lost digits or a
    // wrong exponent would show first.
    const double values[] = {0.1,
                             1.0 / 3.0,
                             2.0 / 3.0,
                             1e-7,
                             123.456,
                             -9.87654321e-300,
                             1.7976931348623157e308,
                             4.9406564584124654e-324,
                             12345678.9,
                             6.02214076e23,
                             -1.5,
                             299792458.0};
    for (const double x : values) {
        VARIANT src = R8(x);
        VARIANT dest;
        VariantInit(&dest);
        ASSERT_EQ(S_OK, VariantChangeType(&dest, &src, 0, VT_BSTR));
        // The exact comparison is intended, since the text must carry enough digits to restore the
        // same double. The C library reads it first, so an error in writing can't be hidden by a
        // matching error in the conversion back.
        EXPECT_EQ(x, std::strtod(dest.bstrVal, nullptr)) << dest.bstrVal;
        VARIANT back;
        VariantInit(&back);
        EXPECT_EQ(S_OK, VariantChangeType(&back, &dest, 0, VT_R8));
        EXPECT_EQ(x, back.dblVal);
        // Only dest owns memory; src and back hold plain doubles.
        VariantClear(&dest);
    }
}

} // namespace
